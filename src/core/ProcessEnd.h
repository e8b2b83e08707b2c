#pragma once

#include "StatusMachine.h"

#include <QString>

#include <optional>

namespace vantrel {

// Whether a claude command line runs one task and exits: `claude -p …` / `--print`,
// the CLI's headless form, which has no prompt to return to. Only options before a
// lone `--` count, and only on a command whose program is claude or a runtime running it.
bool isHeadlessCommand(const QString &command);

// How a process ended, as far as can be told from outside after the fact.
enum class ProcessEnd {
    Unknown,   // nothing tells
    Completed, // it ran its own exit (status 0, or the CLI's own tidying-up done)
    Failed,    // it exited with a non-zero status
    Signalled, // a signal ended it: a kill, an interrupt, a hang-up
};

const char *processEndText(ProcessEnd end);

// How a headless run ended, from the end of its transcript (`tail`: the file's last
// bytes, `fromStart`: whether they are the whole file). The CLI records the model's
// answer with its stop reason: a run whose last answer ended the turn (and no prompt or
// interrupt note came after it) completed; one whose last record is a prompt, a tool's
// call or an answer broken off did not, whatever its exit status (Ctrl-C exits with 0):
// Signalled. Unknown when the tail holds neither. Unknown record types are skipped.
ProcessEnd headlessRunEnd(const QByteArray &tail, bool fromStart);

// The instance `record` is gone from the process table. A headless run that was
// "running" has finished with its process: it becomes "done" and is announced once, the
// duration running from its start to `lastSeen` (the last tick it was alive), unless a
// signal ended it (someone stopped it on purpose). An interactive session that ends is
// the user quitting it: nothing to announce. A run that failed (a non-zero status) is
// announced too: it has ended, and its user waits for it. The caller keeps a "done"
// instance listed for a while, as any other.
StatusEffects evaluateProcessEnd(ClaudeProcess &record, qint64 pid, bool headless, ProcessEnd end,
                                 WallTime lastSeen, WallTime now, InstanceTimers &timers, const SessionFacts &facts,
                                 const NotificationSettingsSource &settings, const LineSink &out);

// A headless run is a task from its first moment to its exit: it is "running" as soon
// as it is seen (from `startedAt`, the process's own start where known), whatever its CPU.
// Returns true when it began here.
bool beginHeadlessRun(ClaudeProcess &record, qint64 pid, WallTime startedAt, WallTime now, InstanceTimers &timers,
                      const LineSink &out);

} // namespace vantrel
