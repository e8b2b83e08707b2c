#pragma once

#include "PsOutput.h"

#include <memory>

namespace vantrel {

// CPU and resident memory of one process: CPU in percent of one core over the
// time since the previous reading of that pid, memory in whole megabytes. A
// process that has gone reads 0.0 and 0. Used from the tick thread only.
class ProcessMetricsSource
{
public:
    virtual ~ProcessMetricsSource() = default;
    // Takes the baseline reading of a newly found process.
    virtual void begin(qint64 pid) = 0;
    virtual ProcessMetrics sample(qint64 pid) = 0;
    virtual void forget(qint64 pid) = 0;
};

// The platform's source, chosen at build time: /proc deltas on Linux, the
// per-process `ps` query elsewhere.
std::unique_ptr<ProcessMetricsSource> makeProcessMetricsSource();

// The `ps -p <pid> -o %cpu=,%mem=,rss=` query through the shell, as on macOS,
// where `ps` reports a recent, decaying CPU average.
std::unique_ptr<ProcessMetricsSource> makePsQueryMetricsSource();

} // namespace vantrel
