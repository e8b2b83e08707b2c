#pragma once

#include <QString>

#include <cstdio>

namespace vantrel {

// Runs the detection workloads with copies of `child` (the activity child) and prints
// their table to `table`; 0 when the targets are met.
int runDetectionBenchmark(const QString &child, FILE *table);

// Runs the workloads of the real claude CLI (tests/claude) and prints their table;
// 0 when the targets are met. `idleSeconds`: how long a session idles at its prompt.
int runClaudeDetectionBenchmark(FILE *table, int idleSeconds);

} // namespace vantrel
