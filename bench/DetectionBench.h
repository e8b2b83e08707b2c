#pragma once

#include <QString>

#include <cstdio>

namespace vantrel {

// Runs the detection workloads with copies of `child` (the activity child) and prints
// their table to `table`; 0 when the targets are met.
int runDetectionBenchmark(const QString &child, FILE *table);

} // namespace vantrel
