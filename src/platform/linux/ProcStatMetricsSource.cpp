#include "LinuxBackends.h"
#include "ProcessMetricsSource.h"
#include "ProcStat.h"

#include <QHash>

#include <algorithm>
#include <chrono>
#include <unistd.h>

namespace vantrel {
namespace {

// The figures of processes that a listing without figures (the ps pipeline) lists.
// `ps` on Linux prints for %cpu the CPU time over the whole life of the process,
// which barely moves for a long-lived process; the state machine needs recent use.
// So CPU is the CPU time used since the previous reading over the wall time between
// the two readings.
//
// Each pid's stat file stays open from sample to sample (a read from offset 0
// regenerates it), within a quarter of the descriptor limit; beyond that it is
// opened for each reading. A kept descriptor of a process that has gone never reads
// again, so the pid's file is then opened afresh: another process may have the pid
// by now, which its start time tells.
class ProcMetricsSource final : public ProcessMetricsSource
{
public:
    ProcMetricsSource() : m_fileBudget(keptDescriptorBudget()) {}

    ~ProcMetricsSource() override
    {
        for (int fd : std::as_const(m_statFiles))
            ::close(fd);
    }

    ProcMetricsSource(const ProcMetricsSource &) = delete;
    ProcMetricsSource &operator=(const ProcMetricsSource &) = delete;

    void begin(qint64 pid) override
    {
        closeStatFile(pid); // a new baseline, perhaps of a new process under an old pid
        if (const auto stat = readStat(pid))
            m_baselines.insert(pid, Reading{stat->cpuTicks, stat->startTicks, now()});
        else
            m_baselines.remove(pid);
    }

    ProcessMetrics sample(qint64 pid) override
    {
        const auto stat = readStat(pid);
        if (!stat) {
            m_baselines.remove(pid);
            return {};
        }
        const Reading current{stat->cpuTicks, stat->startTicks, now()};
        ProcessMetrics metrics;
        metrics.memoryMegabytes = kilobytesToMegabytes(stat->residentPages * m_pageKilobytes);
        const auto previous = m_baselines.constFind(pid);
        // No baseline, or the pid now belongs to another process: this reading is the baseline.
        if (previous != m_baselines.constEnd() && previous->startTicks == current.startTicks
            && current.cpuTicks >= previous->cpuTicks) {
            const double wall = std::chrono::duration<double>(current.at - previous->at).count();
            if (wall > 0.0)
                metrics.cpu = double(current.cpuTicks - previous->cpuTicks) / m_ticksPerSecond / wall * 100.0;
        }
        m_baselines.insert(pid, current);
        return metrics;
    }

    void forget(qint64 pid) override
    {
        m_baselines.remove(pid);
        closeStatFile(pid);
    }

private:
    struct Reading
    {
        quint64 cpuTicks;
        quint64 startTicks;
        std::chrono::steady_clock::time_point at;
    };
    static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

    // /proc/<pid>/stat of whichever process has the pid now; nullopt when none has.
    std::optional<ProcStat> readStat(qint64 pid)
    {
        if (const auto kept = m_statFiles.constFind(pid); kept != m_statFiles.constEnd()) {
            if (auto stat = preadProcStat(*kept))
                return stat;
            closeStatFile(pid); // that process has gone
        }
        const int fd = openProcStat(pid);
        if (fd < 0)
            return std::nullopt;
        auto stat = preadProcStat(fd);
        if (stat && m_statFiles.size() < m_fileBudget)
            m_statFiles.insert(pid, fd);
        else
            ::close(fd);
        return stat;
    }

    void closeStatFile(qint64 pid)
    {
        if (const auto kept = m_statFiles.constFind(pid); kept != m_statFiles.constEnd()) {
            ::close(*kept);
            m_statFiles.erase(kept);
        }
    }

    QHash<qint64, Reading> m_baselines;
    QHash<qint64, int> m_statFiles; // kept open, one per pid
    const int m_fileBudget;
    const double m_ticksPerSecond = double(sysconf(_SC_CLK_TCK));
    const qint64 m_pageKilobytes = sysconf(_SC_PAGESIZE) / 1024;
};

} // namespace

std::unique_ptr<ProcessMetricsSource> makeProcStatMetricsSource()
{
    return std::make_unique<ProcMetricsSource>();
}

} // namespace vantrel
