#pragma once

#include "OutputActivity.h"
#include "ProcessEnd.h"
#include "SessionFile.h"
#include "TranscriptLedger.h"

#include <memory>
#include <optional>

namespace vantrel {

// What a session's transcript told at one reading.
struct TranscriptReading
{
    QVector<TurnEvent> turns; // completed since the reading before, oldest first
    bool turnOpen = false;    // a turn has begun and not ended
    std::optional<QString> openPrompt; // the open turn's prompt (outside text)
    std::optional<PendingToolCall> pendingCall; // the open turn's call without its result (outside text)
};

// What a claude session publishes about itself (sessions/<pid>.json in the
// configuration folder its own environment names). Used from the tick thread only.
class SessionStatusSource
{
public:
    virtual ~SessionStatusSource() = default;
    // The state of the process `pid` started at `startTime` (as the process table reads
    // it), or nullopt when it publishes none that can be trusted.
    virtual std::optional<SessionState> read(qint64 pid, quint64 startTime) = 0;
    // The turns the session that `state` (its last read) describes completed since the last
    // call, from its transcript; nullopt when it has none that can be read. Sources without
    // transcripts have none.
    virtual std::optional<TranscriptReading> readTurns(qint64 pid, const SessionState &state)
    {
        (void)pid;
        (void)state;
        return std::nullopt;
    }
    // How the process `pid`, gone from the process table, ended, as its session's own
    // records tell: before forget(pid). Unknown when they do not.
    virtual ProcessEnd endOf(qint64 pid)
    {
        Q_UNUSED(pid);
        return ProcessEnd::Unknown;
    }
    virtual void forget(qint64 pid) = 0;
};

// Running totals of what a process wrote. Used from the tick thread only.
class OutputCounterSource
{
public:
    virtual ~OutputCounterSource() = default;
    // nullopt when the process has gone or its counters cannot be read.
    virtual std::optional<OutputCounters> read(qint64 pid) = 0;
    // The process has left the table: whatever was kept for it goes.
    virtual void forget(qint64 pid) { Q_UNUSED(pid); }
};

// Where a process works: the fallback's notices name the folder, as the session file's do.
// Used from the tick thread only.
class WorkingFolderSource
{
public:
    virtual ~WorkingFolderSource() = default;
    // The process's working folder, nullopt when it cannot be read (gone, another user's).
    virtual std::optional<QString> workingFolder(qint64 pid) = 0;
};

// The platform's readers; null where there is none. VANTREL_SESSION_STATUS=off turns
// the session status off, so that the fallback can be tried and measured alone.
std::unique_ptr<SessionStatusSource> makeSessionStatusSource();
std::unique_ptr<OutputCounterSource> makeOutputCounterSource();
std::unique_ptr<WorkingFolderSource> makeWorkingFolderSource();

} // namespace vantrel
