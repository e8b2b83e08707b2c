#pragma once

#include "ProcessListing.h"

#include <memory>

namespace vantrel {

class ProcessMetricsSource;

#ifdef __linux__
// Reads the process table itself and prints the lines that the `ps aux | egrep … |
// grep -v …` pipeline would print, in the same order and the same layout, without
// starting a process. Null when the program does not run in the locale that ps and
// grep would take from the environment (QCoreApplication sets it so), or when the
// process library cannot be set up.
std::unique_ptr<ProcessListing> makeProcListing();
#endif

// The parts the program runs with. On Linux the native listing and the /proc
// metrics; VANTREL_PROCESS_LISTING=pipeline and VANTREL_PROCESS_METRICS=ps select
// the shell commands instead (they are what the native parts are measured against).
// Elsewhere the shell commands.
std::unique_ptr<ProcessListing> makeSelectedProcessListing();
std::unique_ptr<ProcessMetricsSource> makeSelectedMetricsSource();

} // namespace vantrel
