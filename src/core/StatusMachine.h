#pragma once

#include "ClaudeProcess.h"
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
} // namespace Status

// The monitor's per-instance timing entries for one pid; an absent entry is nullopt.
struct InstanceTimers
{
    std::optional<WallTime> statusChangeTime;
    std::optional<WallTime> runningStartTime;
    std::optional<WallTime> lastNotificationTime;
    std::optional<bool> taskNotified;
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
NotificationDecision decideNotification(qint64 pid, const ClaudeProcess &record, WallTime now, InstanceTimers &timers,
                                        const NotificationSettings &settings, const LineSink &out);

struct StatusEffects
{
    std::optional<NotificationRequest> notification;
    bool scheduleReturnToIdle = false; // after the automatic-return delay
};

constexpr double kReturnToIdleDelaySeconds = 5.0;

// One evaluation of the activity state machine. Changes record.status and the
// timers in place; the caller stores both back.
StatusEffects evaluateStatus(ClaudeProcess &record, qint64 pid, const QVector<double> &cpuHistory, WallTime now,
                             InstanceTimers &timers, const NotificationSettingsSource &settings, const LineSink &out);

// One evaluation from what the session publishes itself: "busy" is "running", and the
// end of a busy stretch (back to "idle", or waiting for its user) is "done", once per
// task. Same tables, same lines and the same notification rules as evaluateStatus.
StatusEffects evaluateSessionStatus(ClaudeProcess &record, qint64 pid, const SessionState &session, WallTime now,
                                    InstanceTimers &timers, const NotificationSettingsSource &settings,
                                    const LineSink &out);

} // namespace vantrel
