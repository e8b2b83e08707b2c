#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace vantrel {

// One pass over the process table: the `ps aux` lines of Claude processes.
struct ProcessListingResult
{
    enum class Outcome { StartFailed, TimedOut, Listed };
    Outcome outcome = Outcome::Listed;
    std::optional<QString> text; // when Listed; nullopt when the output was not UTF-8
    QString error;               // when StartFailed
};

class ProcessListing
{
public:
    virtual ~ProcessListing() = default;
    virtual ProcessListingResult list() = 0;
};

// The `ps aux | egrep … | grep -v …` pipeline through /bin/bash, one second at most.
extern const char *const kProcessPipeline;
std::unique_ptr<ProcessListing> makePipelineProcessListing();

} // namespace vantrel
