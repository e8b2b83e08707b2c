#include "StatusMachine.h"

#include "Secrets.h"

#include "Log.h"
#include "Title.h"

#include <numeric>

namespace vantrel {
namespace {

constexpr double kMinTimeSinceStart = 5.0;
constexpr double kStartCpu = 30.0;
constexpr int kMinSamples = 3;
constexpr double kMinTimeInRunning = 5.0;
constexpr double kDoneCpu = 5.0;
constexpr double kMinQuietTime = 3.0;
constexpr double kStillBusyCpu = 25.0;
constexpr double kRestartCpu = 35.0;
constexpr double kNotificationCooldown = 60.0;

QString pidText(qint64 pid)
{
    return QString::number(pid);
}

} // namespace

QString completionMessage(std::optional<double> ranSeconds, const std::optional<QString> &folder)
{
    QString message = QStringLiteral("Claude instance has completed execution");
    if (ranSeconds || folder) {
        message += QStringLiteral(" —");
        if (ranSeconds)
            message += QStringLiteral(" finished after ") + durationText(*ranSeconds);
        if (folder)
            message += QStringLiteral(" in ") + withoutInvisibleControls(*folder);
    }
    return message + QStringLiteral(".");
}

NotificationRequest needsYouNotice(const QString &name, const SessionFacts &facts)
{
    QString body = capitalized(facts.waitingFor.value_or(QStringLiteral("input")).left(1))
        + facts.waitingFor.value_or(QStringLiteral("input")).mid(1);
    if (facts.folder)
        body += QStringLiteral(" in ") + withoutInvisibleControls(*facts.folder);
    return NotificationRequest{withoutInvisibleControls(name) + QStringLiteral(" needs you"), body};
}

NotificationDecision decideNotification(qint64 pid, const ClaudeProcess &record, WallTime now, InstanceTimers &timers,
                                        const NotificationSettings &settings, const LineSink &out,
                                        const SessionFacts &facts, bool sessionReported)
{
    const double elapsed = now - timers.lastNotificationTime.value_or(0.0);
    const bool enabled = settings.enabled;
    const bool notified = timers.taskNotified.value_or(false);
    const bool cooledDown = elapsed > kNotificationCooldown;

    out(QStringLiteral("🔔 [Notification Check] PID ") + pidText(pid));
    out(QStringLiteral("  - Notifications enabled: ") + boolText(enabled));
    out(QStringLiteral("  - Already notified: ") + boolText(notified));
    out(QStringLiteral("  - Time since last notification: ") + fixed1(elapsed) + QStringLiteral("s"));
    out(QStringLiteral("  - Cooldown (60s) passed: ") + boolText(cooledDown));

    if (sessionReported && !cooledDown)
        out(QStringLiteral("  - Reported finished by the session: the cool-down does not apply"));

    NotificationDecision decision;
    if (enabled && !notified && (cooledDown || sessionReported)) {
        const QString name = noticeName(record, settings.customName, facts);
        out(QStringLiteral("🔔 [Notification] SENDING notification for '") + name + QStringLiteral("'"));
        std::optional<double> ran;
        if (timers.runningStartTime) {
            const WallTime end = timers.lastActiveTime && *timers.lastActiveTime >= *timers.runningStartTime
                    && *timers.lastActiveTime <= now
                ? *timers.lastActiveTime
                : now;
            ran = end - *timers.runningStartTime;
        }
        decision.notification = NotificationRequest{withoutInvisibleControls(name) + QStringLiteral(" finished"),
                                                    completionMessage(ran, facts.folder)};
        timers.lastNotificationTime = now;
        timers.taskNotified = true;
        return decision;
    }

    out(QStringLiteral("❌ [Notification] SKIPPED - Reason:"));
    if (!enabled)
        out(QStringLiteral("    - Notifications disabled"));
    if (notified)
        out(QStringLiteral("    - Already notified for this task"));
    if (!cooledDown && !sessionReported)
        out(QStringLiteral("    - Cooldown not passed (") + fixed1(elapsed) + QStringLiteral("s < 60s)"));
    return decision;
}

StatusEffects evaluateStatus(ClaudeProcess &record, qint64 pid, const QVector<double> &history, WallTime now,
                             InstanceTimers &timers, const NotificationSettingsSource &settings, const LineSink &out,
                             const SessionFacts &facts)
{
    const int count = int(history.size());
    const double avgCPU = count == 0 ? 0.0 : std::accumulate(history.begin(), history.end(), 0.0) / count;
    const double timeSinceChange = timers.statusChangeTime ? now - *timers.statusChangeTime : 0.0;
    const double timeSinceStart = now - record.startTime;
    const QString id = pidText(pid);
    StatusEffects effects;

    if (record.status == Status::Idle) {
        out(QStringLiteral("🔍 [Status Check] PID ") + id + QStringLiteral(" in IDLE - CPU: ") + fixed1(avgCPU)
            + QStringLiteral("%, Samples: ") + QString::number(count) + QStringLiteral(", Time since start: ")
            + fixed1(timeSinceStart) + QStringLiteral("s"));
        if (timeSinceStart > kMinTimeSinceStart && avgCPU > kStartCpu && count >= kMinSamples) {
            record.status = Status::Running;
            timers.statusChangeTime = now;
            timers.runningStartTime = now;
            timers.lastActiveTime = now;
            timers.taskNotified = false;
            out(QStringLiteral("📊 Process ") + id + QStringLiteral(" → RUNNING (CPU: ") + fixed1(avgCPU)
                + QStringLiteral("%)"));
            out(QStringLiteral("  ✅ Conditions met: timeSinceStart=") + fixed1(timeSinceStart)
                + QStringLiteral("s, avgCPU=") + fixed1(avgCPU) + QStringLiteral("%, samples=")
                + QString::number(count));
            return effects;
        }
        out(QStringLiteral("  ⏸️ Staying in IDLE - Conditions not met"));
        if (timeSinceStart <= kMinTimeSinceStart)
            out(QStringLiteral("    - Need more time since start (current: ") + fixed1(timeSinceStart)
                + QStringLiteral("s)"));
        if (avgCPU <= kStartCpu)
            out(QStringLiteral("    - CPU too low (current: ") + fixed1(avgCPU) + QStringLiteral("%)"));
        if (count < kMinSamples)
            out(QStringLiteral("    - Need more samples (current: ") + QString::number(count) + QStringLiteral(")"));
        return effects;
    }

    if (record.status == Status::Running) {
        const double timeInRunning = timers.runningStartTime ? now - *timers.runningStartTime : 0.0;
        // The task's end is timed to its last sample at work, not to the quiet ones that
        // the "done" test waits for after it.
        if (count > 0 && history.last() >= kDoneCpu)
            timers.lastActiveTime = now;
        out(QStringLiteral("🔍 [Status Check] PID ") + id + QStringLiteral(" in RUNNING - CPU: ") + fixed1(avgCPU)
            + QStringLiteral("%, Time in running: ") + fixed1(timeInRunning) + QStringLiteral("s"));
        if (timeInRunning > kMinTimeInRunning && avgCPU < kDoneCpu && timeSinceChange > kMinQuietTime) {
            record.status = Status::Done;
            timers.statusChangeTime = now;
            out(QStringLiteral("✅ Process ") + id + QStringLiteral(" → DONE (CPU: ") + fixed1(avgCPU)
                + QStringLiteral("%)"));
            out(QStringLiteral("  ✅ Conditions met: timeInRunning=") + fixed1(timeInRunning)
                + QStringLiteral("s, avgCPU=") + fixed1(avgCPU) + QStringLiteral("%, timeSinceChange=")
                + fixed1(timeSinceChange) + QStringLiteral("s"));
            effects.notification = decideNotification(pid, record, now, timers, settings(), out, facts).notification;
            out(QStringLiteral("⏱️ Scheduling transition to IDLE in 5 seconds"));
            effects.scheduleReturnToIdle = true;
            return effects;
        }
        if (avgCPU > kStillBusyCpu) {
            timers.statusChangeTime = now;
            out(QStringLiteral("  ⚡ CPU still high (") + fixed1(avgCPU) + QStringLiteral("%), staying in RUNNING"));
            return effects;
        }
        out(QStringLiteral("  ⏸️ Staying in RUNNING - Conditions not met"));
        if (timeInRunning <= kMinTimeInRunning)
            out(QStringLiteral("    - Need more time in running (current: ") + fixed1(timeInRunning)
                + QStringLiteral("s)"));
        if (avgCPU >= kDoneCpu)
            out(QStringLiteral("    - CPU still active (current: ") + fixed1(avgCPU) + QStringLiteral("%)"));
        if (timeSinceChange <= kMinQuietTime)
            out(QStringLiteral("    - Need more time with low CPU (current: ") + fixed1(timeSinceChange)
                + QStringLiteral("s)"));
        return effects;
    }

    if (record.status == Status::Done) {
        out(QStringLiteral("🔍 [Status Check] PID ") + id + QStringLiteral(" in DONE - CPU: ") + fixed1(avgCPU)
            + QStringLiteral("%"));
        if (avgCPU > kRestartCpu && count >= kMinSamples) {
            record.status = Status::Running;
            timers.statusChangeTime = now;
            timers.runningStartTime = now;
            timers.lastActiveTime = now;
            out(QStringLiteral("🔄 Process ") + id + QStringLiteral(" → RUNNING (restarted, CPU: ") + fixed1(avgCPU)
                + QStringLiteral("%)"));
            return effects;
        }
        out(QStringLiteral("  ⏸️ Staying in DONE - Waiting for transition to IDLE"));
        return effects;
    }

    // A forced status outside the three values is left alone.
    return effects;
}

StatusEffects evaluateSessionStatus(ClaudeProcess &record, qint64 pid, const SessionState &session, WallTime now,
                                    InstanceTimers &timers, const NotificationSettingsSource &settings,
                                    const LineSink &out)
{
    const QString id = pidText(pid);
    const bool busy = session.activity == SessionState::Activity::Busy;
    const bool waiting = session.activity == SessionState::Activity::Waiting;
    const SessionFacts facts = sessionFactsOf(session);
    // A wait for the user happens within a turn: a task is under way, even when its busy
    // moments fell between two ticks (a permission prompt asked at once).
    const bool working = busy || waiting;
    const QString reported = QStringLiteral("session status=") + session.status;
    StatusEffects effects;
    // A task begins: from idle, or anew before the return to idle (the session says it is
    // a new task, so its end is announced like any other).
    const auto beginTask = [&] {
        record.status = Status::Running;
        timers.statusChangeTime = now;
        timers.runningStartTime = now;
        timers.taskNotified = false;
    };

    if (record.status == Status::Idle) {
        out(QStringLiteral("🔍 [Status Check] PID ") + id + QStringLiteral(" in IDLE - Session: ")
            + session.status);
        if (working) {
            beginTask();
            out(QStringLiteral("📊 Process ") + id + QStringLiteral(" → RUNNING (session: ")
                + session.status + QStringLiteral(")"));
            out(QStringLiteral("  ✅ Conditions met: ") + reported);
            return effects;
        }
        out(QStringLiteral("  ⏸️ Staying in IDLE - Conditions not met"));
        out(QStringLiteral("    - Session neither busy nor waiting (current: ") + session.status
            + QStringLiteral(")"));
        return effects;
    }

    if (record.status == Status::Running) {
        const double timeInRunning = timers.runningStartTime ? now - *timers.runningStartTime : 0.0;
        out(QStringLiteral("🔍 [Status Check] PID ") + id + QStringLiteral(" in RUNNING - Session: ")
            + session.status + QStringLiteral(", Time in running: ") + fixed1(timeInRunning)
            + QStringLiteral("s"));
        if (waiting) {
            // A permission prompt or a question halts the task; it has not finished.
            out(QStringLiteral("  🙋 Session waiting for its user (") + facts.waitingFor.value_or(QString())
                + QStringLiteral("), staying in RUNNING"));
            return effects;
        }
        if (!busy) {
            record.status = Status::Done;
            timers.statusChangeTime = now;
            out(QStringLiteral("✅ Process ") + id + QStringLiteral(" → DONE (session: ")
                + session.status + QStringLiteral(")"));
            out(QStringLiteral("  ✅ Conditions met: timeInRunning=") + fixed1(timeInRunning) + QStringLiteral("s, ")
                + reported);
            effects.notification =
                decideNotification(pid, record, now, timers, settings(), out, facts, true).notification;
            out(QStringLiteral("⏱️ Scheduling transition to IDLE in 5 seconds"));
            effects.scheduleReturnToIdle = true;
            return effects;
        }
        // The running stretch keeps its start: the session itself says it still works.
        out(QStringLiteral("  ⚡ Session still busy, staying in RUNNING"));
        return effects;
    }

    if (record.status == Status::Done) {
        out(QStringLiteral("🔍 [Status Check] PID ") + id + QStringLiteral(" in DONE - Session: ")
            + session.status);
        if (working) {
            beginTask();
            out(QStringLiteral("🔄 Process ") + id + QStringLiteral(" → RUNNING (restarted, session: ")
                + session.status + QStringLiteral(")"));
            return effects;
        }
        out(QStringLiteral("  ⏸️ Staying in DONE - Waiting for transition to IDLE"));
        return effects;
    }

    return effects;
}

} // namespace vantrel
