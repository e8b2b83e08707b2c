/*
 * Runs a shell pipeline for each listing and turns the shell's outcome into a
 * ProcessListingResult, keeping no state between calls.
 */
#include "ProcessListing.h"

#include "PsOutput.h"
#include "ShellCommand.h"

namespace vantrel {

// The egrep process has the pattern in its own command line, so grep -v grep drops it again. The
// -v filters are case-sensitive and test the whole line, so a path containing "monitor" hides its
// process.
const char *const kProcessPipeline = "ps aux | egrep -i '(claude|anthropic|node.*claude|npx.*claude)' | grep -v grep "
                                     "| grep -v 'Vantrel Monitor' | grep -v monitor | grep -v tracker";

namespace {

class PipelineProcessListing final : public ProcessListing
{
public:
    ProcessListingResult list() override
    {
        const ShellResult shell = runShellCommand(QString::fromLatin1(kProcessPipeline), std::chrono::seconds(1));
        ProcessListingResult result;
        switch (shell.outcome) {
        case ShellResult::Outcome::StartFailed:
            result.outcome = ProcessListingResult::Outcome::StartFailed;
            result.error = shell.error;
            break;
        case ShellResult::Outcome::TimedOut:
            result.outcome = ProcessListingResult::Outcome::TimedOut;
            break;
        // The outcome stays at its default, Listed; no exit status is read here, as grep exits
        // with 1 when no line is left.
        case ShellResult::Outcome::Finished:
            result.text = decodeUtf8(shell.output);
            break;
        }
        return result;
    }
};

} // namespace

std::unique_ptr<ProcessListing> makePipelineProcessListing()
{
    return std::make_unique<PipelineProcessListing>();
}

} // namespace vantrel
