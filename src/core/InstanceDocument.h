#pragma once

#include "ClaudeProcess.h"
#include "Clock.h"
#include "PromptAnswer.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace vantrel {

// The document the phone app reads for one instance, at
// users/<code>/instances/<pid>. Keys: "pid", "cpu", "memory", "status",
// "command", "name", "timestamp", and "stateChangeTime" / "runningStartTime"
// only when the time is given. Times are whole milliseconds since the epoch;
// "pid", "memory" and the times are JSON integers, "cpu" a number.
//
// Added fields, each only while known: "waitingFor" (why the session waits on its
// user; "status" keeps its three values), "folder" (the last part of its working
// folder, never the path), "customName" (the name given with Rename Instance; "name"
// stays the record's), "runningSince" (start of the running stretch, while running or
// done, so that a reader can say how long a task ran). Every text is written as
// writtenText makes it (no control, escape sequence or invisible formatting, secrets
// masked) and cut at 200 units.
//
// While the instance waits at a permission prompt whose tool call is known, and the user lets
// phones answer (Settings → Phone…): "promptAt" (the prompt's statusUpdatedAt, ms), "promptId"
// (the tool call's id, [A-Za-z0-9_-]{1,100}, else none of these fields), "promptTool" (200
// units) and "promptInput" (what the call is asked to do, cut as "command" is, 1000 units).
// A phone signs its answer over promptAt and promptId.
struct InstanceDocumentExtras
{
    std::optional<QString> waitingFor;
    std::optional<QString> folder;
    std::optional<QString> customName;
    std::optional<WallTime> runningSince;
    // What the user asked of the running or just finished task; only where the user shares
    // task titles (Settings → Phone…).
    std::optional<QString> task;
    std::optional<qint64> promptAtMs;
    std::optional<PendingToolCall> prompt;

    // Every field: the mirror builds a document again only when its inputs differ.
    bool operator==(const InstanceDocumentExtras &other) const;
    bool operator!=(const InstanceDocumentExtras &other) const { return !(*this == other); }
};

QJsonObject buildInstanceDocument(const ClaudeProcess &process, WallTime now,
                                  std::optional<WallTime> stateChangeTime = std::nullopt,
                                  std::optional<WallTime> runningStartTime = std::nullopt,
                                  const InstanceDocumentExtras &extras = {});

// The longest added text field ("waitingFor", "folder", "customName") a document
// carries, in UTF-16 code units, as the database rules bound them.
constexpr int kDocumentFieldLimit = 200;

// The longest "command" a document carries, in UTF-16 code units (what the database
// rules count); a longer one is cut there and ends in "…".
constexpr int kDocumentCommandLimit = 1000;
QString documentCommand(const QString &command);

// A command for a diagnostic line: secrets masked, then cut as a document's is, so
// that a huge command line costs the log no more than a document.
QString loggedCommand(const QString &command);

// One decimal place, halves away from zero (12.25 -> 12.3, -12.25 -> -12.3);
// a result of zero is always +0.
double roundCpuForDocument(double cpu);

// Seconds since the epoch to milliseconds, fraction cut toward zero. Values
// outside the 64-bit range saturate; NaN reads as 0.
qint64 toEpochMilliseconds(WallTime time);

// "🔥 [Firebase] Syncing PID 42: status=running, cpu=12.3%, memory=150MB", safe to write as it is
QString instanceSyncLine(const ClaudeProcess &process);

} // namespace vantrel
