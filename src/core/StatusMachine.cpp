/*
 * Moves one instance's record between idle, running and done, and builds the notices that go with
 * it. Three evaluators do this from different evidence: averaged CPU samples, the status a session
 * reports, or the turns its transcript saw end. Each changes record.status and the timers in place
 * and returns effects to carry out; the fall from done back to idle is only requested there,
 * through scheduleReturnToIdle. Every finish goes through decideNotification, which relies on the
 * status having been set to done and on taskNotified having been cleared when the task began. The
 * settings are fetched only at a finish, so an ordinary tick never reads them.
 */
#include "StatusMachine.h"

#include "Secrets.h"

#include "Log.h"
#include "Title.h"

#include <numeric>

namespace vantrel {
namespace {

// Limits for evaluateStatus: times in seconds, CPU as the average of the history in percent. The
// gap between the start limit (30) and the done limit (5) keeps an average that hovers around one
// value from flipping the status back and forth.
constexpr double kMinTimeSinceStart = 5.0;
constexpr double kStartCpu = 30.0;
constexpr int kMinSamples = 3;
constexpr double kMinTimeInRunning = 5.0;
constexpr double kDoneCpu = 5.0;
constexpr double kMinQuietTime = 3.0;
// Above this average the quiet time starts over. An average from 5 to 25 neither ends the task nor
// restarts the quiet time.
constexpr double kStillBusyCpu = 25.0;
// Higher than kStartCpu: an average of 32 starts a task from idle but does not restart one from
// done.
constexpr double kRestartCpu = 35.0;
constexpr double kNotificationCooldown = 60.0;

QString pidText(qint64 pid)
{
    return QString::number(pid);
}

} // namespace

// The dash appears only when something follows it: with neither value known the text is "Claude
// instance has completed execution.", and with only a folder it ends in "execution — in api."
QString completionMessage(std::optional<double> ranSeconds, const std::optional<QString> &folder)
{
    QString message = QStringLiteral("Claude instance has completed execution");
    if (ranSeconds || folder) {
        message += QStringLiteral(" —");
        if (ranSeconds)
            message += QStringLiteral(" finished after ") + durationText(*ranSeconds);
        if (folder)
            message += QStringLiteral(" in ") + writtenText(*folder, kFactLimit);
    }
    return message + QStringLiteral(".");
}

// Trimming comes before the split, so leading blank lines cannot make the first line empty:
// "\n\nfix  the bug\nthanks" gives "fix the bug". Text made of white space alone reaches
// writtenText as an empty string, which callers must expect.
QString noticeLine(const QString &text, int limit)
{
    // Its first line only; writtenText drops escapes and controls, masks secrets and cuts.
    return writtenText(text.trimmed().section(QLatin1Char('\n'), 0, 0).simplified(), limit);
}

// The failure always shows in the title, since the body without a prompt is completionMessage's
// and says nothing of it. The limits apply to the prompt, the folder and the answer separately, so
// the whole body can be longer than any one of them.
NotificationRequest finishedNotice(const QString &name, const FinishedTask &task)
{
    constexpr int kPromptLimit = 80;
    constexpr int kAnswerLimit = 120;
    const QString title = writtenText(name, kFactLimit) + (task.failed ? QStringLiteral(" failed") : QStringLiteral(" finished"));
    const QString prompt = task.prompt ? noticeLine(*task.prompt, kPromptLimit) : QString();
    QString body;
    // Tested after cleaning, not on task.prompt itself: a prompt that is present but blank takes
    // the same path as a missing one, instead of giving empty quotation marks.
    if (prompt.isEmpty()) {
        body = completionMessage(task.seconds, task.folder);
    } else {
        body = QStringLiteral("“") + prompt + QStringLiteral("” — ")
            + (task.failed ? QStringLiteral("failed") : QStringLiteral("finished"));
        // A turn of 0.4 s reads "after less than 1 s". This also covers the 0 s that evaluateTurns
        // arrives at for a turn without a duration that began and ended in one evaluation.
        if (task.seconds)
            body += *task.seconds < 1.0 ? QStringLiteral(" after less than 1 s")
                                        : QStringLiteral(" after ") + durationText(*task.seconds);
        if (task.folder)
            body += QStringLiteral(" in ") + noticeLine(*task.folder, kPromptLimit);
        body += QLatin1Char('.');
    }
    const QString answer = task.lastLine ? noticeLine(*task.lastLine, kAnswerLimit) : QString();
    // A blank last line adds no line break, so the body does not end in an empty line.
    if (!answer.isEmpty())
        body += QLatin1Char('\n') + answer;
    return NotificationRequest{title, body};
}

// Without a stated reason the body starts with "Input".
NotificationRequest needsYouNotice(const QString &name, const SessionFacts &facts)
{
    const QString reason = writtenText(facts.waitingFor.value_or(QStringLiteral("input")), kFactLimit);
    // Only the first character goes through capitalized, so the rest of the reason keeps its case:
    // "permission prompt" becomes "Permission prompt". An empty reason stays empty, as left and
    // mid accept it.
    QString body = capitalized(reason.left(1)) + reason.mid(1);
    if (facts.folder)
        body += QStringLiteral(" in ") + writtenText(*facts.folder, kFactLimit);
    return NotificationRequest{writtenText(name, kFactLimit) + QStringLiteral(" needs you"), body};
}

// Logs the tests first, then sends only when notices are enabled, this task has not been
// announced, and either the cool-down has passed or the session reported the finish. A skipped
// notice leaves the timers untouched, so it neither starts a new cool-down nor marks the task as
// announced.
NotificationDecision decideNotification(qint64 pid, const ClaudeProcess &record, WallTime now, InstanceTimers &timers,
                                        const NotificationSettings &settings, const LineSink &out,
                                        const SessionFacts &facts, bool sessionReported,
                                        const std::optional<FinishedTask> &task)
{
    // With no earlier notice, elapsed is `now` itself, so a first notice is not held back as long
    // as `now` is above 60. The comparison is strict: exactly 60 s after the last notice still
    // counts as too early.
    const double elapsed = now - timers.lastNotificationTime.value_or(0.0);
    const bool enabled = settings.enabled;
    const bool notified = timers.taskNotified.value_or(false);
    const bool cooledDown = elapsed > kNotificationCooldown;

    out.own(QStringLiteral("🔔 [Notification Check] PID ") + pidText(pid));
    out.own(QStringLiteral("  - Notifications enabled: ") + boolText(enabled));
    out.own(QStringLiteral("  - Already notified: ") + boolText(notified));
    out.own(QStringLiteral("  - Time since last notification: ") + Tenths(elapsed) + QStringLiteral("s"));
    out.own(QStringLiteral("  - Cooldown (60s) passed: ") + boolText(cooledDown));

    if (sessionReported && !cooledDown)
        out.own(QStringLiteral("  - Reported finished by the session: the cool-down does not apply"));

    NotificationDecision decision;
    if (enabled && !notified && (cooledDown || sessionReported)) {
        const QString name = instanceName(record, settings.customName, facts);
        out(QStringLiteral("🔔 [Notification] SENDING notification for '") + name + QStringLiteral("'"));
        std::optional<double> ran;
        if (timers.runningStartTime) {
            // The last active moment is used only when it lies between the start of this stretch
            // and now. The session evaluators do not update it, so a value left from an earlier
            // stretch is older than the start and `now` is taken instead. Example: started at 100,
            // last active at 160, detected at 170 gives 60 s, not 70.
            const WallTime end = timers.lastActiveTime && *timers.lastActiveTime >= *timers.runningStartTime
                    && *timers.lastActiveTime <= now
                ? *timers.lastActiveTime
                : now;
            ran = end - *timers.runningStartTime;
        }
        // What the transcript told of the task replaces `ran` and the folder in facts; those serve
        // only the plain notice.
        if (task)
            decision.notification = finishedNotice(name, *task);
        else
            decision.notification = NotificationRequest{writtenText(name, kFactLimit) + QStringLiteral(" finished"),
                                                        completionMessage(ran, facts.folder)};
        // Also written for a finish the session reported. Such a notice skips the cool-down itself
        // but starts one for the CPU fallback: a guessed finish within the next 60 s is held back.
        timers.lastNotificationTime = now;
        timers.taskNotified = true;
        return decision;
    }

    out.own(QStringLiteral("❌ [Notification] SKIPPED - Reason:"));
    if (!enabled)
        out.own(QStringLiteral("    - Notifications disabled"));
    if (notified)
        out.own(QStringLiteral("    - Already notified for this task"));
    if (!cooledDown && !sessionReported)
        out.own(QStringLiteral("    - Cooldown not passed (") + Tenths(elapsed) + QStringLiteral("s < 60s)"));
    return decision;
}

// Makes at most one transition per call, since each status branch returns. Starting, finishing and
// restarting therefore each take a separate evaluation, and a task that begins here cannot end in
// the same call.
StatusEffects evaluateStatus(ClaudeProcess &record, qint64 pid, const QVector<double> &history, WallTime now,
                             InstanceTimers &timers, const NotificationSettingsSource &settings, const LineSink &out,
                             const SessionFacts &facts)
{
    const int count = int(history.size());
    // An empty history averages to 0 instead of dividing by zero. That is too low to start a task,
    // but it counts as quiet for one that is running.
    const double avgCPU = count == 0 ? 0.0 : std::accumulate(history.begin(), history.end(), 0.0) / count;
    // A missing change time reads as no time passed, so the quiet-time test below cannot succeed
    // until some branch has set it.
    const double timeSinceChange = timers.statusChangeTime ? now - *timers.statusChangeTime : 0.0;
    const double timeSinceStart = now - record.startTime;
    const Decimal id(pid);
    StatusEffects effects;

    if (record.status == Status::Idle) {
        out.own(QStringLiteral("🔍 [Status Check] PID ") + id + QStringLiteral(" in IDLE - CPU: ") + Tenths(avgCPU)
            + QStringLiteral("%, Samples: ") + Decimal(count) + QStringLiteral(", Time since start: ")
            + Tenths(timeSinceStart) + QStringLiteral("s"));
        // All three must hold. Samples of 20, 40 and 45 average 35 and start a task once the
        // process is older than 5 s; two samples of 90 do not, whatever their average.
        if (timeSinceStart > kMinTimeSinceStart && avgCPU > kStartCpu && count >= kMinSamples) {
            record.status = Status::Running;
            timers.statusChangeTime = now;
            timers.runningStartTime = now;
            timers.lastActiveTime = now;
            // Arms the notice for the new task. Left at true from the task before,
            // decideNotification would skip this one as already announced.
            timers.taskNotified = false;
            out.own(QStringLiteral("📊 Process ") + id + QStringLiteral(" → RUNNING (CPU: ") + Tenths(avgCPU)
                + QStringLiteral("%)"));
            out.own(QStringLiteral("  ✅ Conditions met: timeSinceStart=") + Tenths(timeSinceStart)
                + QStringLiteral("s, avgCPU=") + Tenths(avgCPU) + QStringLiteral("%, samples=")
                + Decimal(count));
            return effects;
        }
        out.own(QStringLiteral("  ⏸️ Staying in IDLE - Conditions not met"));
        if (timeSinceStart <= kMinTimeSinceStart)
            out.own(QStringLiteral("    - Need more time since start (current: ") + Tenths(timeSinceStart)
                + QStringLiteral("s)"));
        if (avgCPU <= kStartCpu)
            out.own(QStringLiteral("    - CPU too low (current: ") + Tenths(avgCPU) + QStringLiteral("%)"));
        if (count < kMinSamples)
            out.own(QStringLiteral("    - Need more samples (current: ") + Decimal(count) + QStringLiteral(")"));
        return effects;
    }

    if (record.status == Status::Running) {
        const double timeInRunning = timers.runningStartTime ? now - *timers.runningStartTime : 0.0;
        // The task's end is timed to its last sample at work, not to the quiet ones that
        // the "done" test waits for after it.
        if (count > 0 && history.last() >= kDoneCpu)
            timers.lastActiveTime = now;
        out.own(QStringLiteral("🔍 [Status Check] PID ") + id + QStringLiteral(" in RUNNING - CPU: ") + Tenths(avgCPU)
            + QStringLiteral("%, Time in running: ") + Tenths(timeInRunning) + QStringLiteral("s"));
        // Quiet time is counted from the last status change or the last average above 25. With a
        // start at 0 and the average last above 25 at 10, an average of 3 at 12 is too soon (2 s),
        // while at 14 it ends the task (4 s quiet, 14 s running).
        if (timeInRunning > kMinTimeInRunning && avgCPU < kDoneCpu && timeSinceChange > kMinQuietTime) {
            record.status = Status::Done;
            timers.statusChangeTime = now;
            out.own(QStringLiteral("✅ Process ") + id + QStringLiteral(" → DONE (CPU: ") + Tenths(avgCPU)
                + QStringLiteral("%)"));
            out.own(QStringLiteral("  ✅ Conditions met: timeInRunning=") + Tenths(timeInRunning)
                + QStringLiteral("s, avgCPU=") + Tenths(avgCPU) + QStringLiteral("%, timeSinceChange=")
                + Tenths(timeSinceChange) + QStringLiteral("s"));
            // Comes after the status is done and the change time is set, so the record handed over
            // already describes the finished task. The cool-down applies here, as sessionReported
            // keeps its default of false.
            effects.notification = decideNotification(pid, record, now, timers, settings(), out, facts).notification;
            out.own(QStringLiteral("⏱️ Scheduling transition to IDLE in 5 seconds"));
            effects.scheduleReturnToIdle = true;
            return effects;
        }
        // Pushes the change time forward, not the start of the stretch: the quiet period begins
        // again while the task's duration keeps growing.
        if (avgCPU > kStillBusyCpu) {
            timers.statusChangeTime = now;
            out.own(QStringLiteral("  ⚡ CPU still high (") + Tenths(avgCPU) + QStringLiteral("%), staying in RUNNING"));
            return effects;
        }
        out.own(QStringLiteral("  ⏸️ Staying in RUNNING - Conditions not met"));
        if (timeInRunning <= kMinTimeInRunning)
            out.own(QStringLiteral("    - Need more time in running (current: ") + Tenths(timeInRunning)
                + QStringLiteral("s)"));
        if (avgCPU >= kDoneCpu)
            out.own(QStringLiteral("    - CPU still active (current: ") + Tenths(avgCPU) + QStringLiteral("%)"));
        if (timeSinceChange <= kMinQuietTime)
            out.own(QStringLiteral("    - Need more time with low CPU (current: ") + Tenths(timeSinceChange)
                + QStringLiteral("s)"));
        return effects;
    }

    if (record.status == Status::Done) {
        out.own(QStringLiteral("🔍 [Status Check] PID ") + id + QStringLiteral(" in DONE - CPU: ") + Tenths(avgCPU)
            + QStringLiteral("%"));
        // taskNotified is left as it is, unlike in the start from idle: renewed CPU load before
        // the return to idle counts as more of the same task. If its finish was announced, the
        // next one is not; if that notice was skipped, the next finish can still send it.
        if (avgCPU > kRestartCpu && count >= kMinSamples) {
            record.status = Status::Running;
            timers.statusChangeTime = now;
            timers.runningStartTime = now;
            timers.lastActiveTime = now;
            out.own(QStringLiteral("🔄 Process ") + id + QStringLiteral(" → RUNNING (restarted, CPU: ") + Tenths(avgCPU)
                + QStringLiteral("%)"));
            return effects;
        }
        // Nothing here leaves done for idle. That step belongs to the return requested through
        // scheduleReturnToIdle when the task finished.
        out.own(QStringLiteral("  ⏸️ Staying in DONE - Waiting for transition to IDLE"));
        return effects;
    }

    // A forced status outside the three values is left alone.
    return effects;
}

// Trusts the reported status without minimum times, sample counts or quiet periods, so a task can
// end on the first evaluation after it began. Lines that quote session.status or facts go through
// out(...) and not own(), because that text comes from the session file.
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
        // lastActiveTime is not set here, so the notice times the task to the moment its end is
        // detected. Clearing taskNotified is what lets a task begun from done be announced again.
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
        out.own(QStringLiteral("  ⏸️ Staying in IDLE - Conditions not met"));
        out(QStringLiteral("    - Session neither busy nor waiting (current: ") + session.status
            + QStringLiteral(")"));
        return effects;
    }

    if (record.status == Status::Running) {
        const double timeInRunning = timers.runningStartTime ? now - *timers.runningStartTime : 0.0;
        out(QStringLiteral("🔍 [Status Check] PID ") + id + QStringLiteral(" in RUNNING - Session: ")
            + session.status + QStringLiteral(", Time in running: ") + Tenths(timeInRunning)
            + QStringLiteral("s"));
        // Has to come before the !busy test, which a waiting session would also meet and so be
        // marked done. No timer changes, so the wait counts as running time: started at 100,
        // waiting from 120 to 150 and finished at 180 is reported as 80 s.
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
            out(QStringLiteral("  ✅ Conditions met: timeInRunning=") + Tenths(timeInRunning) + QStringLiteral("s, ")
                + reported);
            // The `true` marks the finish as reported by the session, which lifts the cool-down; a
            // disabled setting or an earlier notice for this task still stops it.
            effects.notification =
                decideNotification(pid, record, now, timers, settings(), out, facts, true).notification;
            out.own(QStringLiteral("⏱️ Scheduling transition to IDLE in 5 seconds"));
            effects.scheduleReturnToIdle = true;
            return effects;
        }
        // The running stretch keeps its start: the session itself says it still works.
        out.own(QStringLiteral("  ⚡ Session still busy, staying in RUNNING"));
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
        out.own(QStringLiteral("  ⏸️ Staying in DONE - Waiting for transition to IDLE"));
        return effects;
    }

    return effects;
}

// Works in two steps: first it plays through the turns that ended, in the order given, then it
// settles the status on what the session is doing now. Notices are returned in effects.finishes,
// one entry per finished turn, and effects.notification stays empty.
StatusEffects evaluateTurns(ClaudeProcess &record, qint64 pid, const SessionState &session,
                            const QVector<TurnEvent> &turns, bool turnOpen, bool permissionAsked, WallTime now,
                            InstanceTimers &timers, const NotificationSettingsSource &settings, const LineSink &out)
{
    const QString id = pidText(pid);
    const SessionFacts facts = sessionFactsOf(session);
    StatusEffects effects;
    if (record.status != Status::Idle && record.status != Status::Running && record.status != Status::Done)
        return effects; // a forced status outside the three values is left alone

    out(QStringLiteral("🔍 [Status Check] PID ") + id + QStringLiteral(" in ") + record.status.toUpper()
        + QStringLiteral(" - Session: ") + session.status + QStringLiteral(", turn ")
        + (turnOpen ? QStringLiteral("open") : QStringLiteral("closed")) + QStringLiteral(", turns ended: ")
        + QString::number(turns.size()));
    // The old status is read before it is overwritten, because the log line differs for a restart
    // from done. `why` may carry session.status, so the line goes through out(...); endQuietly
    // gets only fixed texts and can use own().
    const auto beginTask = [&](const QString &why) {
        const bool restarted = record.status == Status::Done;
        record.status = Status::Running;
        timers.statusChangeTime = now;
        timers.runningStartTime = now;
        timers.taskNotified = false;
        out((restarted ? QStringLiteral("🔄 Process ") : QStringLiteral("📊 Process ")) + id
            + (restarted ? QStringLiteral(" → RUNNING (restarted, ") : QStringLiteral(" → RUNNING ("))
            + why + QStringLiteral(")"));
    };
    // Goes straight to idle without done, so no notice is decided and no return to idle is
    // requested.
    const auto endQuietly = [&](const QString &why) {
        record.status = Status::Idle;
        timers.statusChangeTime = now;
        timers.taskNotified = false;
        out.own(QStringLiteral("⏸️ Process ") + id + QStringLiteral(" → IDLE (") + why + QStringLiteral(")"));
    };

    for (const TurnEvent &turn : turns) {
        // A turn shorter than a tick, or one of several that ended since the last: its task
        // begins here, so that it ends like any other.
        if (record.status != Status::Running)
            beginTask(QStringLiteral("session: a turn ran"));
        // The transcript's duration is preferred, as 1500 ms gives 1.5 s. Without one the time
        // since the stretch began is used, which is 0 for a turn whose task was begun just above
        // in this same evaluation.
        const double ran = turn.durationMs ? double(*turn.durationMs) / 1000.0
                                           : now - timers.runningStartTime.value_or(now);
        // Checked before the ending, so a turn from the user's own command is dropped even if it
        // ended on an API error.
        if (turn.origin == TurnEvent::Origin::Command) {
            endQuietly(QStringLiteral("the user's own command, no task"));
            continue;
        }
        if (turn.ending == TurnEvent::Ending::Interrupted || turn.ending == TurnEvent::Ending::Refused) {
            // Only the wording of the log line depends on this; a refusal and an interruption end
            // the task in the same way. A refusal without a permission prompt during the task is
            // logged as an interruption.
            const bool refused = turn.ending == TurnEvent::Ending::Refused && permissionAsked;
            endQuietly(refused ? QStringLiteral("a permission refused by the user")
                               : QStringLiteral("interrupted by the user"));
            continue;
        }
        const bool failed = turn.ending == TurnEvent::Ending::ApiError;
        record.status = Status::Done;
        timers.statusChangeTime = now;
        out.own(QStringLiteral("✅ Process ") + id + QStringLiteral(" → DONE (session: ")
            + (failed ? QStringLiteral("turn ended on an API error") : QStringLiteral("turn finished"))
            + QStringLiteral(")"));
        out.own(QStringLiteral("  ✅ Conditions met: turn of ") + Tenths(ran) + QStringLiteral("s in the transcript"));
        if (turn.prompt)
            out(QStringLiteral("  📝 Task: “") + noticeLine(*turn.prompt, 80) + QStringLiteral("”"));
        StatusEffects::Finish finish;
        finish.task.seconds = ran;
        finish.task.folder = facts.folder;
        finish.task.prompt = turn.prompt;
        finish.task.lastLine = turn.lastLine;
        finish.task.failed = failed;
        // Decided once per finished turn. Each later turn in the list finds the status at done or
        // idle, so beginTask clears taskNotified again and two turns that end in one tick give two
        // notices when notices are enabled.
        finish.notification =
            decideNotification(pid, record, now, timers, settings(), out, facts, true, finish.task).notification;
        effects.finishes.append(finish);
        out.own(QStringLiteral("⏱️ Scheduling transition to IDLE in 5 seconds"));
        // Says that some turn finished in this evaluation, not that the status is still done: a
        // later turn in the list, or one still open, may already have moved the record on.
        effects.scheduleReturnToIdle = true;
    }

    const bool busy = session.activity == SessionState::Activity::Busy;
    const bool waiting = session.activity == SessionState::Activity::Waiting;
    // The state file may still say busy a moment after the turn it speaks of has ended; a
    // new turn shows in the transcript.
    const bool working = turnOpen || waiting || (busy && turns.isEmpty());
    // Also covers a new turn that opened in the same tick in which the last one ended: the record
    // goes from done back to running, with a fresh start time.
    if (working && record.status != Status::Running) {
        beginTask(QStringLiteral("session: ") + session.status);
    } else if (!working && record.status == Status::Running && turns.isEmpty()) {
        // Busy for a moment with no turn behind it: a command of the CLI's own (/rename).
        endQuietly(QStringLiteral("no turn ran"));
    } else if (turns.isEmpty()) {
        out.own(record.status == Status::Running ? QStringLiteral("  ⚡ Session still working, staying in RUNNING")
            : record.status == Status::Done  ? QStringLiteral("  ⏸️ Staying in DONE - Waiting for transition to IDLE")
                                             : QStringLiteral("  ⏸️ Staying in IDLE - no turn open"));
    }
    return effects;
}

} // namespace vantrel
