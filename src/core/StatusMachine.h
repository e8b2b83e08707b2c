#pragma once

#include "ClaudeProcess.h"
#include "SessionFacts.h"
#include "SessionFile.h"

#include <QString>
#include <QVector>

#include <functional>
#include <optional>

namespace vantrel {

namespace Status {
inline const QString Idle = QStringLiteral("idle");
inline const QString Running = QStringLiteral("running");
inline const QString Done = QStringLiteral("done");
// Not a status of the record or the document: what the icon and the title show for an
// instance whose session waits on its user.
inline const QString NeedsYou = QStringLiteral("needs you");
} // namespace Status

// The monitor's per-instance timing entries for one pid; an absent entry is nullopt.
struct InstanceTimers
{
    std::optional<WallTime> statusChangeTime;
    std::optional<WallTime> runningStartTime;
    std::optional<WallTime> lastNotificationTime;
    std::optional<bool> taskNotified;
    // The last moment the running task was seen at work (the fallback's last active
    // sample, a headless run's last sighting): a notice times the task to it, not to the
    // later moment its end was detected. Empty: to the detection.
    std::optional<WallTime> lastActiveTime;
};

// What the notification decision reads from the preferences, fetched only when needed.
struct NotificationSettings
{
    bool enabled = false;
    std::optional<QString> customName; // "instanceName_" + pid
};
using NotificationSettingsSource = std::function<NotificationSettings()>;

using LineSink = std::function<void(const QString &line)>;

struct NotificationRequest
{
    QString title;
    QString message;
};

struct NotificationDecision
{
    std::optional<NotificationRequest> notification;
};

// Decides whether the "done" of `record` is announced; writes the timers when it is.
// The notice names the folder in `facts` and says how long the running stretch took.
// A finish the session itself reported (`sessionReported`) is certain and never held
// back by the 60 s cool-down, which is there for the CPU fallback's guesses.
NotificationDecision decideNotification(qint64 pid, const ClaudeProcess &record, WallTime now, InstanceTimers &timers,
                                        const NotificationSettings &settings, const LineSink &out,
                                        const SessionFacts &facts = {}, bool sessionReported = false);

// The completion notice's body: "Claude instance has completed execution — finished
// after 4 min 12 s in api." (the parts that are known).
QString completionMessage(std::optional<double> ranSeconds, const std::optional<QString> &folder);

// The notice while a session waits on its user: "<name> needs you", the reason and the folder.
NotificationRequest needsYouNotice(const QString &name, const SessionFacts &facts);

struct StatusEffects
{
    std::optional<NotificationRequest> notification;
    bool scheduleReturnToIdle = false; // after the automatic-return delay
};

constexpr double kReturnToIdleDelaySeconds = 5.0;

// One evaluation of the activity state machine. Changes record.status and the
// timers in place; the caller stores both back. The notice names the folder in `facts`.
StatusEffects evaluateStatus(ClaudeProcess &record, qint64 pid, const QVector<double> &cpuHistory, WallTime now,
                             InstanceTimers &timers, const NotificationSettingsSource &settings, const LineSink &out,
                             const SessionFacts &facts = {});

// One evaluation from what the session publishes itself: "busy" is "running", and the
// end of a busy stretch (back to "idle") is "done", once per task. A session waiting
// for its user (a permission prompt) has not finished: it is a task under way, "running"
// (from "idle" or "done" too, when its busy moments fell between two ticks), until the
// session is back to "idle". Same tables, same lines and the same notification rules as evaluateStatus.
StatusEffects evaluateSessionStatus(ClaudeProcess &record, qint64 pid, const SessionState &session, WallTime now,
                                    InstanceTimers &timers, const NotificationSettingsSource &settings,
                                    const LineSink &out);

} // namespace vantrel
