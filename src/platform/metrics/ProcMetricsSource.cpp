#include "ProcessMetricsSource.h"
#include "ProcStat.h"

#include <QHash>

#include <chrono>
#include <unistd.h>

namespace vantrel {
namespace {

// `ps` on Linux prints for %cpu the CPU time over the whole life of the process,
// which barely moves for a long-lived process; the state machine needs recent use.
// So CPU is the CPU time used since the previous reading over the wall time between
// the two readings.
class ProcMetricsSource final : public ProcessMetricsSource
{
public:
    void begin(qint64 pid) override
    {
        if (const auto stat = readProcStat(pid))
            m_baselines.insert(pid, Reading{stat->cpuTicks, stat->startTicks, now()});
        else
            m_baselines.remove(pid);
    }

    ProcessMetrics sample(qint64 pid) override
    {
        const auto stat = readProcStat(pid);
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

    void forget(qint64 pid) override { m_baselines.remove(pid); }

private:
    struct Reading
    {
        quint64 cpuTicks;
        quint64 startTicks;
        std::chrono::steady_clock::time_point at;
    };
    static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

    QHash<qint64, Reading> m_baselines;
    const double m_ticksPerSecond = double(sysconf(_SC_CLK_TCK));
    const qint64 m_pageKilobytes = sysconf(_SC_PAGESIZE) / 1024;
};

} // namespace

std::unique_ptr<ProcessMetricsSource> makeProcessMetricsSource()
{
    return std::make_unique<ProcMetricsSource>();
}

} // namespace vantrel
