#pragma once

#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace vantrel {

struct ListingText;

// What one listing knows of a process. Figures a back-end cannot read stay empty.
struct ProcessRow
{
    qint64 pid = 0;
    std::optional<qint64> parentPid;
    // The command as `ps aux` prints it: its fields from the 11th on, joined by single spaces.
    QString command;
    // Tells two processes under one pid apart: equal for the same process, in whatever
    // unit the back-end reads (clock ticks after boot on Linux).
    std::optional<quint64> startTime;
    // CPU time the process used itself (user + system), and what its reaped children
    // used (their own and their reaped children's), in seconds.
    std::optional<double> cpuSeconds;
    std::optional<double> childrenCpuSeconds;
    std::optional<qint64> residentKilobytes;
    // The real user id of the process's owner.
    std::optional<qint64> userId;
};

// One read of the process table, taken once per tick.
struct ProcessSnapshot
{
    // Incomplete: the table was read, but some process's files could not be, for a
    // reason other than its end (out of descriptors, say): which processes are missing
    // is unknown, so the listing says nothing about which have ended.
    enum class Outcome { StartFailed, TimedOut, Incomplete, Listed };
    Outcome outcome = Outcome::Listed;
    QString error; // why, when StartFailed or Incomplete

    // The listing as the `ps aux | egrep … | grep -v …` pipeline prints it: how many
    // lines its output has (a final line break yields a last, empty line), 0 when it
    // printed nothing or nothing readable as UTF-8.
    int lineCount = 0;
    // The lines that name a live process (more than ten fields and a decimal pid; a
    // zombie, state Z, has ended and is left out), in output order.
    std::vector<ProcessRow> listed;
    // The output itself, as read (nullopt when it was not UTF-8), for diagnosis and for
    // comparing back-ends; the monitor reads the rows.
    std::optional<QString> text;
    // Descendants of the listed processes that are not listed themselves, where the
    // back-end follows parent pids (treeComplete); in no particular order.
    std::vector<ProcessRow> descendants;
    // Every listed row and every descendant carries its parent pid, and no live
    // descendant of a listed process is missing.
    bool treeComplete = false;
    // When the figures were read, on a monotonic clock.
    std::chrono::steady_clock::time_point takenAt{};
};

// Reads the Claude processes out of the process table. Used from the tick thread only.
class ProcessListing
{
public:
    virtual ~ProcessListing() = default;
    virtual ProcessSnapshot snapshot() = 0;
};

// A listing's output as the pipeline prints it, read into a snapshot: its text, line
// count and rows (pid and command). Every back-end reads its output through this, so
// that the same lines give the same rows.
ProcessSnapshot listedSnapshot(std::optional<QString> text);
// The rows of lines read so: each live process's pid and command, in order.
void appendListedRows(const ListingText &listing, std::vector<ProcessRow> &rows);

// The `ps aux | egrep … | grep -v …` pipeline through /bin/bash, one second at most;
// it knows pids and commands only.
extern const char *const kProcessPipeline;
std::unique_ptr<ProcessListing> makePipelineProcessListing();

// The platform's own reading of the process table, which lists exactly what the
// pipeline would and adds the figures; null where there is none, or where it cannot
// reproduce the pipeline's output in this environment.
std::unique_ptr<ProcessListing> makeNativeProcessListing();

// The real user id of the process, where the platform can tell.
std::optional<qint64> realUserIdOf(qint64 pid);

// The real user id the program runs under.
qint64 currentUserId();

// What the program runs with: the native listing unless VANTREL_PROCESS_LISTING=pipeline
// asks for the pipeline (the reference it is measured against), or there is none.
std::unique_ptr<ProcessListing> makeSelectedProcessListing();

} // namespace vantrel
