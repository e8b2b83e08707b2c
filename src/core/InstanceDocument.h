#pragma once

#include "ClaudeProcess.h"
#include "Clock.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace vantrel {

// The document the phone app reads for one instance, at
// users/<code>/instances/<pid>. Keys: "pid", "cpu", "memory", "status",
// "command", "name", "timestamp", and "stateChangeTime" / "runningStartTime"
// only when the time is given. Times are whole milliseconds since the epoch;
// "pid", "memory" and the times are JSON integers, "cpu" a number.
QJsonObject buildInstanceDocument(const ClaudeProcess &process, WallTime now,
                                  std::optional<WallTime> stateChangeTime = std::nullopt,
                                  std::optional<WallTime> runningStartTime = std::nullopt);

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

// "🔥 [Firebase] Syncing PID 42: status=running, cpu=12.3%, memory=150MB"
QString instanceSyncLine(const ClaudeProcess &process);

} // namespace vantrel
