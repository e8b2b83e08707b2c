#pragma once

#include "ProcessMetricsSource.h"

#include <QString>

#include <cstdio>
#include <memory>

namespace vantrel {

class OutputCounterSource;
class SessionStatusSource;
class VantrelMonitor;

// A monitor on the real process table and clock, without status item, notifier or mirror:
// CPU counted as `counted`, with the session status and output readers given (null: none).
std::unique_ptr<VantrelMonitor> detectionMonitor(CpuCounted counted, std::shared_ptr<SessionStatusSource> sessions = {},
                                                 std::shared_ptr<OutputCounterSource> output = {});

// Runs the detection workloads with copies of `child` (the activity child) and prints
// their table to `table`; 0 when the targets are met.
int runDetectionBenchmark(const QString &child, FILE *table);

// Runs the workloads of the real claude CLI (tests/claude) and prints their table;
// 0 when the targets are met. `idleSeconds`: how long a session idles at its prompt.
int runClaudeDetectionBenchmark(FILE *table, int idleSeconds);

} // namespace vantrel
