#pragma once

#include "PsOutput.h"

#include <memory>

namespace vantrel {

struct ProcessSnapshot;

// CPU and resident memory of one process: CPU in percent of one core over the
// time since the previous reading of that pid, memory in whole megabytes. A
// process that has gone reads 0.0 and 0. Used from the tick thread only.
class ProcessMetricsSource
{
public:
    virtual ~ProcessMetricsSource() = default;
    // The tick's snapshot of the process table, before that tick's begin() and sample() calls.
    virtual void observe(const ProcessSnapshot &snapshot) { Q_UNUSED(snapshot); }
    // Takes the baseline reading of a newly found process.
    virtual void begin(qint64 pid) = 0;
    virtual ProcessMetrics sample(qint64 pid) = 0;
    virtual void forget(qint64 pid) = 0;
};

// Whose CPU an instance's figure counts: its whole process tree (the instance and its
// descendants, where the snapshot follows parent pids), or the process alone.
enum class CpuCounted { ProcessTree, ProcessAlone };

// Figures from the tick's snapshot, for the processes whose rows carry them; the
// others (a listing that knows only pids and commands) are asked of `fallback`.
std::unique_ptr<ProcessMetricsSource> makeSnapshotMetricsSource(std::unique_ptr<ProcessMetricsSource> fallback,
                                                                CpuCounted counted = CpuCounted::ProcessTree);

// The `ps -p <pid> -o %cpu=,%mem=,rss=` query through the shell, where `ps`
// reports a recent, decaying CPU average (macOS).
std::unique_ptr<ProcessMetricsSource> makePsQueryMetricsSource();

// The platform's own per-process reading, for listings without figures; null where
// there is none.
std::unique_ptr<ProcessMetricsSource> makeNativeMetricsSource();

// What the program runs with: figures from the snapshot, else the native reading,
// else the `ps -p` query; VANTREL_PROCESS_METRICS=ps selects the query alone.
std::unique_ptr<ProcessMetricsSource> makeSelectedMetricsSource();

} // namespace vantrel
