#include "ProcessListing.h"

#include "PsOutput.h"
#include "ShellCommand.h"

#include <QtGlobal>

#include <unistd.h>

namespace vantrel {

const char *const kProcessPipeline = "ps aux | egrep -i '(claude|anthropic|node.*claude|npx.*claude)' | grep -v grep "
                                     "| grep -v 'Vantrel Monitor' | grep -v monitor | grep -v tracker";

ProcessSnapshot listedSnapshot(std::optional<QString> text)
{
    ProcessSnapshot snapshot;
    const ListingText listing = parseListingText(text);
    snapshot.lineCount = listing.lineCount;
    snapshot.listed.reserve(size_t(listing.processes.size()));
    appendListedRows(listing, snapshot.listed);
    snapshot.text = std::move(text);
    snapshot.takenAt = std::chrono::steady_clock::now();
    return snapshot;
}

void appendListedRows(const ListingText &listing, std::vector<ProcessRow> &rows)
{
    for (const ProcessLine &line : listing.processes) {
        // A zombie has ended; only its parent has not yet collected it. The native
        // listing's STAT column is the state libproc2 read.
        if (line.zombie)
            continue;
        ProcessRow row;
        row.pid = line.pid;
        row.command = line.command;
        rows.push_back(std::move(row));
    }
}

namespace {

class PipelineProcessListing final : public ProcessListing
{
public:
    ProcessSnapshot snapshot() override
    {
        const ShellResult shell = runShellCommand(QString::fromLatin1(kProcessPipeline), std::chrono::seconds(1));
        ProcessSnapshot result;
        result.takenAt = std::chrono::steady_clock::now();
        switch (shell.outcome) {
        case ShellResult::Outcome::StartFailed:
            result.outcome = ProcessSnapshot::Outcome::StartFailed;
            result.error = shell.error;
            break;
        case ShellResult::Outcome::TimedOut:
            result.outcome = ProcessSnapshot::Outcome::TimedOut;
            break;
        case ShellResult::Outcome::Finished: {
            // ps's text holds the pid and the command; its %CPU is a lifetime average and
            // its TIME whole seconds, too coarse to serve as figures.
            result = listedSnapshot(decodeUtf8(shell.output));
            for (ProcessRow &row : result.listed)
                row.userId = realUserIdOf(row.pid);
            break;
        }
        }
        return result;
    }
};

} // namespace

std::unique_ptr<ProcessListing> makePipelineProcessListing()
{
    return std::make_unique<PipelineProcessListing>();
}

qint64 currentUserId()
{
    return qint64(getuid());
}

std::unique_ptr<ProcessListing> makeSelectedProcessListing()
{
    if (qgetenv("VANTREL_PROCESS_LISTING") != "pipeline") {
        if (auto native = makeNativeProcessListing())
            return native;
    }
    return makePipelineProcessListing();
}

} // namespace vantrel
