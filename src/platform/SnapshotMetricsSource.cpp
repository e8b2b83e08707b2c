#include "ProcessListing.h"
#include "ProcessMetricsSource.h"

#include <QHash>
#include <QtGlobal>

namespace vantrel {
namespace {

// CPU is the CPU time a process used between two snapshots over the time between
// them; `ps` on Linux reports for %cpu a lifetime average instead, which barely moves
// for a long-lived process, while the state machine needs recent use.
class SnapshotMetricsSource final : public ProcessMetricsSource
{
public:
    explicit SnapshotMetricsSource(std::unique_ptr<ProcessMetricsSource> fallback) : m_fallback(std::move(fallback))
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
        if (m_fallback)
            m_fallback->observe(snapshot);
    }

    void begin(qint64 pid) override
    {
        m_baselines.remove(pid);
        if (const Figures *row = rowOf(pid)) {
            m_baselines.insert(pid, Reading{row->cpuSeconds, row->startTime, m_takenAt});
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
        const Reading current{row->cpuSeconds, row->startTime, m_takenAt};
        const auto previous = m_baselines.constFind(pid);
        // No baseline, or the pid now names another process: this reading is the baseline.
        if (previous != m_baselines.constEnd() && previous->startTime == current.startTime
            && current.cpuSeconds >= previous->cpuSeconds) {
            const double wall = std::chrono::duration<double>(current.at - previous->at).count();
            if (wall > 0.0)
                metrics.cpu = (current.cpuSeconds - previous->cpuSeconds) / wall * 100.0;
        }
        m_baselines.insert(pid, current);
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
    };

    // The figures of pid in this tick's snapshot, when its row carries them.
    const Figures *rowOf(qint64 pid) const
    {
        const auto found = m_rows.constFind(pid);
        return found == m_rows.constEnd() ? nullptr : &*found;
    }

    std::unique_ptr<ProcessMetricsSource> m_fallback;
    QHash<qint64, Figures> m_rows; // this tick's
    std::chrono::steady_clock::time_point m_takenAt{};
    QHash<qint64, Reading> m_baselines;
};

} // namespace

std::unique_ptr<ProcessMetricsSource> makeSnapshotMetricsSource(std::unique_ptr<ProcessMetricsSource> fallback)
{
    return std::make_unique<SnapshotMetricsSource>(std::move(fallback));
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
