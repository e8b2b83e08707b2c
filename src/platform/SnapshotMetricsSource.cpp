#include "ProcessListing.h"
#include "ProcessMetricsSource.h"
#include "TreeCpu.h"

#include <QHash>
#include <QtGlobal>

#include <algorithm>
#include <thread>

namespace vantrel {
namespace {

// CPU is the CPU time used between two snapshots over the time between them; `ps` on
// Linux reports for %cpu a lifetime average instead, which barely moves for a
// long-lived process, while the state machine needs recent use.
//
// Where the snapshot follows parent pids, an instance's CPU is that of its whole
// process tree: a claude process runs builds, tests and shell commands as child
// processes and waits for them at almost no CPU of its own, and its task is not done
// while they work. Memory stays the instance's own.
class SnapshotMetricsSource final : public ProcessMetricsSource
{
public:
    SnapshotMetricsSource(std::unique_ptr<ProcessMetricsSource> fallback, bool countTrees)
        : m_fallback(std::move(fallback)), m_countTrees(countTrees)
    {
    }

    void observe(const ProcessSnapshot &snapshot) override
    {
        m_rows.clear();
        m_takenAt = snapshot.takenAt;
        for (const ProcessRow &row : snapshot.listed) {
            if (row.cpuSeconds && row.startTime)
                m_rows.insert(row.pid, Figures{*row.cpuSeconds, *row.startTime, row.residentKilobytes.value_or(0)});
        }
        m_previousTable = std::move(m_table);
        m_table.clear();
        m_trees = m_countTrees && snapshot.treeComplete;
        if (m_trees) {
            for (const std::vector<ProcessRow> *rows : {&snapshot.listed, &snapshot.descendants}) {
                for (const ProcessRow &row : *rows) {
                    if (row.parentPid && row.startTime && row.cpuSeconds)
                        m_table.insert(row.pid, ProcessTimes{row.pid, *row.parentPid, *row.startTime, *row.cpuSeconds,
                                                             row.childrenCpuSeconds.value_or(0.0)});
                }
            }
        }
        m_children = childIndex(m_table); // once for all of this tick's instances
        if (m_fallback)
            m_fallback->observe(snapshot);
    }

    void begin(qint64 pid) override
    {
        m_baselines.remove(pid);
        if (const Figures *row = rowOf(pid)) {
            Reading reading{row->cpuSeconds, row->startTime, m_takenAt, {}};
            if (m_trees && m_table.contains(pid))
                reading.tree.reset(processTree(m_table, m_children, pid));
            m_baselines.insert(pid, reading);
            return;
        }
        if (m_fallback)
            m_fallback->begin(pid);
    }

    ProcessMetrics sample(qint64 pid) override
    {
        const Figures *row = rowOf(pid);
        if (!row)
            return m_fallback ? m_fallback->sample(pid) : ProcessMetrics{};
        ProcessMetrics metrics;
        metrics.memoryMegabytes = kilobytesToMegabytes(row->residentKilobytes);
        Reading current{row->cpuSeconds, row->startTime, m_takenAt, {}};
        // Every instance is sampled every tick: each table is looked up once.
        const auto member = m_trees ? m_table.constFind(pid) : m_table.constEnd();
        const bool inTree = member != m_table.constEnd();
        const auto previous = m_baselines.find(pid);
        // No baseline, or the pid now names another process: this reading is the baseline.
        if (previous != m_baselines.end() && previous->startTime == current.startTime) {
            const double wall = std::chrono::duration<double>(current.at - previous->at).count();
            if (inTree && previous->tree.hasBaseline()) {
                current.tree = std::move(previous->tree);
                const double limit = std::max(0.0, wall) * m_cores;
                // Without children now, the tree is the process alone: counted without
                // building it, when it was alone at the previous reading too.
                std::optional<double> used;
                if (!m_children.contains(pid))
                    used = current.tree.advanceAlone(*member, limit);
                if (!used)
                    used = current.tree.advance(processTree(m_table, m_children, pid), m_table, m_previousTable, limit);
                if (wall > 0.0)
                    metrics.cpu = *used / wall * 100.0;
            } else if (wall > 0.0 && current.cpuSeconds >= previous->cpuSeconds) {
                metrics.cpu = (current.cpuSeconds - previous->cpuSeconds) / wall * 100.0;
            }
        }
        if (inTree && !current.tree.hasBaseline())
            current.tree.reset(processTree(m_table, m_children, pid));
        if (previous != m_baselines.end())
            *previous = std::move(current);
        else
            m_baselines.insert(pid, std::move(current));
        return metrics;
    }

    void forget(qint64 pid) override
    {
        m_baselines.remove(pid);
        if (m_fallback)
            m_fallback->forget(pid);
    }

private:
    struct Figures
    {
        double cpuSeconds;
        quint64 startTime;
        qint64 residentKilobytes;
    };
    struct Reading
    {
        double cpuSeconds;
        quint64 startTime;
        std::chrono::steady_clock::time_point at;
        TreeCpuAccount tree; // with a baseline where the snapshots follow parent pids
    };

    // The figures of pid in this tick's snapshot, when its row carries them.
    const Figures *rowOf(qint64 pid) const
    {
        const auto found = m_rows.constFind(pid);
        return found == m_rows.constEnd() ? nullptr : &*found;
    }

    std::unique_ptr<ProcessMetricsSource> m_fallback;
    const bool m_countTrees;
    QHash<qint64, Figures> m_rows; // this tick's
    std::chrono::steady_clock::time_point m_takenAt{};
    bool m_trees = false;
    ProcessTable m_table;         // this tick's listed processes and their descendants
    ChildIndex m_children;        // of m_table
    ProcessTable m_previousTable; // the previous tick's
    QHash<qint64, Reading> m_baselines;
    const double m_cores = std::max(1u, std::thread::hardware_concurrency());
};

} // namespace

std::unique_ptr<ProcessMetricsSource> makeSnapshotMetricsSource(std::unique_ptr<ProcessMetricsSource> fallback,
                                                                CpuCounted counted)
{
    return std::make_unique<SnapshotMetricsSource>(std::move(fallback), counted == CpuCounted::ProcessTree);
}

std::unique_ptr<ProcessMetricsSource> makeSelectedMetricsSource()
{
    if (qgetenv("VANTREL_PROCESS_METRICS") == "ps")
        return makePsQueryMetricsSource();
    std::unique_ptr<ProcessMetricsSource> fallback = makeNativeMetricsSource();
    if (!fallback)
        fallback = makePsQueryMetricsSource();
    return makeSnapshotMetricsSource(std::move(fallback));
}

} // namespace vantrel
