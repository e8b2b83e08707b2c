/*
 * Drives a process record through idle, running and done with made-up samples and clock values,
 * and checks the new status, the timers, the requested effects and the exact log lines.
 * evaluateStatus infers work from a CPU history, while evaluateSessionStatus goes by the activity
 * the session reports. Both change the record and the timers in place, so a caller must pass the
 * same two objects from tick to tick. Reaching done also runs the notification decision, which
 * reads and updates those timers. Time is passed in as a number, so the tests never wait.
 */
#include "StatusMachine.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace vantrel;

namespace {

constexpr WallTime kStart = 1765900000.0;
constexpr qint64 kPid = 4711;

// Holds one evaluation's results after the call: the record and timers as changed in place, the
// returned effects, and the log lines in the order they were written.
struct Evaluation
{
    ClaudeProcess record;
    InstanceTimers timers;
    StatusEffects effects;
    QStringList lines;
};

// The name matters to the notice tests: "Claude #1" is what a title falls back to when there is
// neither a custom name nor a session name.
ClaudeProcess recordWithStatus(const QString &status)
{
    ClaudeProcess record;
    record.pid = kPid;
    record.status = status;
    record.name = QStringLiteral("Claude #1");
    record.number = 1;
    record.startTime = kStart;
    return record;
}

// Runs a single tick on copies, so the caller's timers stay as they were and can be compared with
// e.timers afterwards. The history runs from oldest to newest sample, and the time is given in
// seconds after kStart.
Evaluation evaluate(const QString &status, QVector<double> history, double secondsSinceStart, InstanceTimers timers,
                    NotificationSettings settings = {})
{
    Evaluation e;
    e.record = recordWithStatus(status);
    e.timers = timers;
    e.effects = evaluateStatus(e.record, kPid, history, kStart + secondsSinceStart, e.timers,
                               [settings] { return settings; },
                               [&e](const QString &line) { e.lines.append(line); });
    return e;
}

// Timers of a process that has not run yet: runningStartTime stays empty. A last notification at
// 0.0 lies far more than 60 s before the times used here, so the cool-down does not get in the way
// unless a test sets it.
InstanceTimers fresh()
{
    InstanceTimers timers;
    timers.statusChangeTime = kStart;
    timers.lastNotificationTime = 0.0;
    timers.taskNotified = false;
    return timers;
}

// Both arguments are seconds after kStart: when the running stretch began, and when the CPU was
// last seen high. The second is what the quiet time is measured from.
InstanceTimers running(double enteredAt, double lastChangeAt)
{
    InstanceTimers timers = fresh();
    timers.runningStartTime = kStart + enteredAt;
    timers.statusChangeTime = kStart + lastChangeAt;
    return timers;
}

TEST(StatusMachine, IdleStartsRunningWhenOldEnoughBusyAndSampledThreeTimes)
{
    // All three conditions hold at once: 6.1 s is more than 5 s, the mean of 40 % is more than 30
    // %, and there are three samples. The same moment must go into both timers, because the
    // running time and the quiet time are counted from them.
    const Evaluation e = evaluate(Status::Idle, {40, 40, 40}, 6.1, fresh());
    EXPECT_EQ(e.record.status, Status::Running);
    EXPECT_EQ(e.timers.statusChangeTime, kStart + 6.1);
    EXPECT_EQ(e.timers.runningStartTime, kStart + 6.1);
    EXPECT_EQ(e.timers.taskNotified, false);
    EXPECT_EQ(e.lines, (QStringList{
                           "🔍 [Status Check] PID 4711 in IDLE - CPU: 40.0%, Samples: 3, Time since start: 6.1s",
                           "📊 Process 4711 → RUNNING (CPU: 40.0%)",
                           "  ✅ Conditions met: timeSinceStart=6.1s, avgCPU=40.0%, samples=3",
                       }));
}

TEST(StatusMachine, IdleStaysIdleWithEveryFailedConditionInOrder)
{
    // The limits themselves do not pass: exactly 5.0 s and exactly 30.0 % are still refused. Each
    // failed condition adds its own line, in the order time, CPU, samples. An empty history counts
    // as a mean of 0.0 %, so it must not lead to a division by zero.
    const struct {
        QVector<double> history;
        double sinceStart;
        QStringList reasons;
    } cases[] = {
        {{40, 40, 40}, 4.0, {"    - Need more time since start (current: 4.0s)"}},
        {{30, 30, 30}, 9.0, {"    - CPU too low (current: 30.0%)"}},
        {{30, 30}, 9.0, {"    - CPU too low (current: 30.0%)", "    - Need more samples (current: 2)"}},
        {{}, 5.0,
         {"    - Need more time since start (current: 5.0s)", "    - CPU too low (current: 0.0%)",
          "    - Need more samples (current: 0)"}},
    };
    for (const auto &c : cases) {
        const Evaluation e = evaluate(Status::Idle, c.history, c.sinceStart, fresh());
        EXPECT_EQ(e.record.status, Status::Idle);
        EXPECT_EQ(e.timers.statusChangeTime, kStart);
        EXPECT_FALSE(e.timers.runningStartTime.has_value());
        ASSERT_GE(e.lines.size(), 2);
        EXPECT_EQ(e.lines.at(1), QStringLiteral("  ⏸️ Staying in IDLE - Conditions not met"));
        EXPECT_EQ(e.lines.mid(2), c.reasons);
    }
}

TEST(StatusMachine, RunningBecomesDoneAfterQuietTimeAndAnnouncesIt)
{
    NotificationSettings settings;
    settings.enabled = true;
    // Running since 20 s and last busy at 26 s, seen at 30 s: that is 10 s of running, over the
    // limit of 5 s, and 4 s of quiet, over the limit of 3 s. The mean of 2, 1 and 0 is 1 %, below
    // 5 %.
    const Evaluation e = evaluate(Status::Running, {2, 1, 0}, 30.0, running(20.0, 26.0), settings);
    EXPECT_EQ(e.record.status, Status::Done);
    EXPECT_EQ(e.timers.statusChangeTime, kStart + 30.0);
    EXPECT_TRUE(e.effects.scheduleReturnToIdle);
    ASSERT_TRUE(e.effects.notification.has_value());
    EXPECT_EQ(e.effects.notification->title, QStringLiteral("Claude #1 finished"));
    EXPECT_EQ(e.effects.notification->message,
              QStringLiteral("Claude instance has completed execution — finished after 10 s."));
    // Sending a notice has to record both its time and the flag. The time starts the cool-down,
    // and the flag keeps the same task from being announced again.
    EXPECT_EQ(e.timers.lastNotificationTime, kStart + 30.0);
    EXPECT_EQ(e.timers.taskNotified, true);
    // The transition, then the decision's lines (their wording is the decision's own
    // test), then the scheduled return to idle.
    ASSERT_GE(e.lines.size(), 5);
    EXPECT_EQ(e.lines.mid(1, 3), (QStringList{
                                     "✅ Process 4711 → DONE (CPU: 1.0%)",
                                     "  ✅ Conditions met: timeInRunning=10.0s, avgCPU=1.0%, timeSinceChange=4.0s",
                                     "🔔 [Notification Check] PID 4711",
                                 }));
    EXPECT_EQ(e.lines.mid(e.lines.size() - 2), (QStringList{
                                                   "🔔 [Notification] SENDING notification for 'Claude #1'",
                                                   "⏱️ Scheduling transition to IDLE in 5 seconds",
                                               }));
}

TEST(StatusMachine, RunningStaysRunningAtTheBoundaries)
{
    // Each limit is tried at its exact value, where a change from < to <= would show. The last two
    // rows mark the band between 5 % and 25 %: a mean of 26 % moves the change time to now, while
    // 10 % neither finishes the task nor restarts the quiet time, so 30 - 28 leaves 2.0 s counted.
    const struct {
        QVector<double> history;
        double now;
        InstanceTimers timers;
        QStringList expected; // lines after the status-check line
        bool changeTimeReset;
    } cases[] = {
        // mean exactly 5.0 %: not quiet yet
        {{5, 5, 5}, 30.0, running(20.0, 20.0),
         {"  ⏸️ Staying in RUNNING - Conditions not met", "    - CPU still active (current: 5.0%)"}, false},
        // quiet for exactly 3.0 s and running exactly 5.0 s
        {{1, 1, 1}, 30.0, running(25.0, 27.0),
         {"  ⏸️ Staying in RUNNING - Conditions not met", "    - Need more time in running (current: 5.0s)",
          "    - Need more time with low CPU (current: 3.0s)"},
         false},
        // still busy: the quiet time starts again
        {{26, 26, 26}, 30.0, running(20.0, 28.0), {"  ⚡ CPU still high (26.0%), staying in RUNNING"}, true},
        // between 5 % and 25 %: the quiet time keeps counting
        {{10, 10, 10}, 30.0, running(20.0, 28.0),
         {"  ⏸️ Staying in RUNNING - Conditions not met", "    - CPU still active (current: 10.0%)",
          "    - Need more time with low CPU (current: 2.0s)"},
         false},
    };
    for (const auto &c : cases) {
        const Evaluation e = evaluate(Status::Running, c.history, c.now, c.timers);
        EXPECT_EQ(e.record.status, Status::Running);
        EXPECT_FALSE(e.effects.scheduleReturnToIdle);
        EXPECT_EQ(e.lines.mid(1), c.expected);
        // When no reset is expected, the change time must equal the one passed in. Moving it on a
        // tick with middling CPU would put off the end of the task again and again.
        EXPECT_EQ(*e.timers.statusChangeTime, c.changeTimeReset ? kStart + c.now : *c.timers.statusChangeTime);
    }
}

TEST(StatusMachine, RunningWithoutStartTimeNeverFinishes)
{
    InstanceTimers timers = fresh(); // forced "running": no runningStartTime
    // With no start time the running time counts as 0.0 s, which cannot exceed the required 5 s.
    // So the record stays in running although the CPU has been quiet for 100 s.
    const Evaluation e = evaluate(Status::Running, {0, 0, 0}, 100.0, timers);
    EXPECT_EQ(e.record.status, Status::Running);
    EXPECT_EQ(e.lines.first(), QStringLiteral("🔍 [Status Check] PID 4711 in RUNNING - CPU: 0.0%, Time in running: 0.0s"));
}

TEST(StatusMachine, DoneRestartsOnlyWhenBusyWithThreeSamples)
{
    InstanceTimers timers = running(10.0, 20.0);
    timers.taskNotified = true;
    // A mean of 36 % passes the restart limit of 35 %, which is higher than the 30 % asked of an
    // idle process. The flag set above must survive the restart here, so a burst of CPU after the
    // end does not bring a second notice.
    const Evaluation restarted = evaluate(Status::Done, {36, 36, 36}, 22.0, timers);
    EXPECT_EQ(restarted.record.status, Status::Running);
    EXPECT_EQ(restarted.timers.runningStartTime, kStart + 22.0);
    EXPECT_EQ(restarted.timers.statusChangeTime, kStart + 22.0);
    EXPECT_EQ(restarted.timers.taskNotified, true); // the task was already announced
    EXPECT_EQ(restarted.lines, (QStringList{"🔍 [Status Check] PID 4711 in DONE - CPU: 36.0%",
                                            "🔄 Process 4711 → RUNNING (restarted, CPU: 36.0%)"}));

    // Each history fails one condition: the first is busy enough but has two samples, the second
    // has three samples but sits exactly on the limit of 35 %.
    for (const QVector<double> &history : {QVector<double>{36, 36}, QVector<double>{35, 35, 35}}) {
        const Evaluation stays = evaluate(Status::Done, history, 22.0, timers);
        EXPECT_EQ(stays.record.status, Status::Done);
        EXPECT_EQ(stays.lines.last(), QStringLiteral("  ⏸️ Staying in DONE - Waiting for transition to IDLE"));
    }
}

TEST(StatusMachine, OtherStatusesAreLeftAlone)
{
    // The CPU, the age and the sample count would all be enough to start running, so it is the
    // status text alone that stops the evaluation, even before the status-check line.
    const Evaluation e = evaluate(QStringLiteral("waiting for input"), {90, 90, 90}, 100.0, fresh());
    EXPECT_EQ(e.record.status, QStringLiteral("waiting for input"));
    EXPECT_TRUE(e.lines.isEmpty());
}

struct Decision
{
    NotificationDecision decision;
    InstanceTimers timers;
    QStringList lines;
};

// Calls the notification decision directly, without a status change. The timers are copied into
// the result first, so a test can see what the decision wrote to them and use its own set again.
Decision decide(double now, InstanceTimers timers, NotificationSettings settings)
{
    Decision d;
    d.timers = timers;
    d.decision = decideNotification(kPid, recordWithStatus(Status::Done), now, d.timers, settings,
                                    [&d](const QString &line) { d.lines.append(line); });
    return d;
}

TEST(NotificationDecision, CustomNameIsAnnounced)
{
    NotificationSettings settings{true, QStringLiteral("api-server")};
    const Decision d = decide(1000.0, fresh(), settings);
    ASSERT_TRUE(d.decision.notification.has_value());
    EXPECT_EQ(d.decision.notification->title, QStringLiteral("api-server finished"));
    EXPECT_EQ(d.lines.last(), QStringLiteral("🔔 [Notification] SENDING notification for 'api-server'"));
}

TEST(NotificationDecision, CooldownIsStrictAndReasonsComeInOrder)
{
    InstanceTimers timers = fresh();
    timers.lastNotificationTime = 1000.0;
    timers.taskNotified = true;
    // 1060 - 1000 is exactly 60.0 s, and the cool-down asks for more than that. With the switch
    // off and the flag set as well, all three reasons apply and must be listed in this order. A
    // refused notice leaves lastNotificationTime alone, otherwise refusals would keep extending
    // the cool-down.
    const Decision d = decide(1060.0, timers, NotificationSettings{false, std::nullopt});
    EXPECT_FALSE(d.decision.notification.has_value());
    EXPECT_EQ(d.timers.lastNotificationTime, 1000.0);
    EXPECT_EQ(d.lines, (QStringList{
                           "🔔 [Notification Check] PID 4711",
                           "  - Notifications enabled: false",
                           "  - Already notified: true",
                           "  - Time since last notification: 60.0s",
                           "  - Cooldown (60s) passed: false",
                           "❌ [Notification] SKIPPED - Reason:",
                           "    - Notifications disabled",
                           "    - Already notified for this task",
                           "    - Cooldown not passed (60.0s < 60s)",
                       }));

    // With the flag cleared and the switch on, the cool-down is the one condition left, so these
    // two calls show its edge: 60.0 s is refused and 60.1 s is let through.
    timers.taskNotified = false;
    EXPECT_FALSE(decide(1060.0, timers, {true, std::nullopt}).decision.notification.has_value());
    EXPECT_TRUE(decide(1060.1, timers, {true, std::nullopt}).decision.notification.has_value());
}

} // namespace

namespace {

SessionState session(SessionState::Activity activity)
{
    SessionState state;
    state.activity = activity;
    state.status = activity == SessionState::Activity::Busy  ? QStringLiteral("busy")
        : activity == SessionState::Activity::Idle           ? QStringLiteral("idle")
                                                             : QStringLiteral("waiting");
    return state;
}

} // namespace

// A whole session as its file tells it, tick by tick: no sample count, no CPU figure, no
// minimum age; each busy stretch is one task, its end one "done".
TEST(SessionStatusMachine, EachBusyStretchRunsAndEndsOnce)
{
    using A = SessionState::Activity;
    // The record and timers live through the whole test, unlike in evaluate(), because each tick
    // depends on what the ticks before it left behind. The order of the calls below therefore
    // matters.
    ClaudeProcess record = recordWithStatus(Status::Idle);
    InstanceTimers timers = fresh();
    NotificationSettings settings;
    settings.enabled = true;
    QStringList lines;
    int notices = 0;
    int returns = 0;
    // Lines are cleared on each tick and hold that tick's output alone, while the two counters add
    // up over the test. A notice or a return to idle that came twice would show in the totals.
    const auto tick = [&](A activity, double at) {
        lines.clear();
        const StatusEffects effects =
            evaluateSessionStatus(record, kPid, session(activity), kStart + at, timers, [settings] { return settings; },
                                  [&lines](const QString &line) { lines.append(line); });
        notices += effects.notification ? 1 : 0;
        returns += effects.scheduleReturnToIdle ? 1 : 0;
    };

    tick(A::Idle, 0.5);
    EXPECT_EQ(record.status, Status::Idle);
    EXPECT_EQ(lines, (QStringList{QStringLiteral("🔍 [Status Check] PID 4711 in IDLE - Session: idle"),
                                  QStringLiteral("  ⏸️ Staying in IDLE - Conditions not met"),
                                  QStringLiteral("    - Session neither busy nor waiting (current: idle)")}));

    tick(A::Busy, 2.5); // at once, though the process was found only now
    EXPECT_EQ(record.status, Status::Running);
    EXPECT_EQ(timers.runningStartTime, kStart + 2.5);
    EXPECT_EQ(lines.value(1), QStringLiteral("📊 Process 4711 → RUNNING (session: busy)"));

    tick(A::Busy, 4.5);
    EXPECT_EQ(lines.value(1), QStringLiteral("  ⚡ Session still busy, staying in RUNNING"));
    EXPECT_EQ(timers.statusChangeTime, kStart + 2.5); // the stretch keeps its start

    tick(A::Idle, 6.5);
    EXPECT_EQ(record.status, Status::Done);
    EXPECT_EQ(lines.value(1), QStringLiteral("✅ Process 4711 → DONE (session: idle)"));
    // 6.5 - 2.5 gives 4.0 s, less than the 5 s the CPU path demands. A finish the session reports
    // needs no minimum running time and no quiet time.
    EXPECT_EQ(lines.value(2), QStringLiteral("  ✅ Conditions met: timeInRunning=4.0s, session status=idle"));
    EXPECT_EQ(lines.value(3), QStringLiteral("🔔 [Notification Check] PID 4711"));
    EXPECT_EQ(lines.last(), QStringLiteral("⏱️ Scheduling transition to IDLE in 5 seconds"));
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(returns, 1);

    tick(A::Idle, 8.5);
    // A second idle tick in done must change nothing. The return to idle was already requested
    // once, and the totals checked further down would reveal a second request or notice.
    EXPECT_EQ(record.status, Status::Done);
    EXPECT_EQ(lines.value(1), QStringLiteral("  ⏸️ Staying in DONE - Waiting for transition to IDLE"));

    // The next prompt before the return to idle: a new task, announced at its end even
    // within the cool-down, since the session itself says it finished.
    tick(A::Busy, 9.5);
    EXPECT_EQ(record.status, Status::Running);
    EXPECT_EQ(lines.value(1), QStringLiteral("🔄 Process 4711 → RUNNING (restarted, session: busy)"));
    // Here a restart clears the flag, unlike the CPU path, which keeps it. A reported busy state
    // means a new task, and without the reset its end would go unannounced.
    EXPECT_EQ(timers.taskNotified, false);
    // Waiting for its user (a permission prompt) is no end of the task.
    tick(A::Waiting, 11.5);
    EXPECT_EQ(record.status, Status::Running);
    EXPECT_EQ(lines.value(1), QStringLiteral("  🙋 Session waiting for its user (input), staying in RUNNING"));
    tick(A::Busy, 13.5);
    EXPECT_EQ(record.status, Status::Running);
    EXPECT_EQ(timers.runningStartTime, kStart + 9.5); // the wait is part of the task's time
    tick(A::Idle, 15.5);
    EXPECT_EQ(record.status, Status::Done);
    EXPECT_TRUE(lines.contains(QStringLiteral("  - Reported finished by the session: the cool-down does not apply")));
    // The first notice went out at 6.5 s and this one at 15.5 s, so 9 s apart, well inside the 60
    // s cool-down.
    EXPECT_EQ(notices, 2);
    EXPECT_EQ(returns, 2);

    // A permission prompt asked at once: the busy moment fell between two ticks, but the
    // wait is a task under way, and its end after the answer is "done".
    record.status = Status::Idle;
    // The evaluation merely asks for the return to idle through its effects. The test carries it
    // out by hand, setting the status and clearing the flag so that the next end can be announced.
    timers.taskNotified = false;
    tick(A::Waiting, 30.0);
    EXPECT_EQ(record.status, Status::Running);
    EXPECT_EQ(lines.value(1), QStringLiteral("📊 Process 4711 → RUNNING (session: waiting)"));
    tick(A::Idle, 32.0);
    EXPECT_EQ(record.status, Status::Done);
    EXPECT_EQ(notices, 3);
    tick(A::Waiting, 33.0);
    EXPECT_EQ(lines.value(1), QStringLiteral("🔄 Process 4711 → RUNNING (restarted, session: waiting)"));

    // A forced status outside the three values is left alone here too.
    record.status = QStringLiteral("paused");
    lines.clear();
    tick(A::Busy, 90.0);
    EXPECT_EQ(record.status, QStringLiteral("paused"));
    EXPECT_TRUE(lines.isEmpty());
}

// What a completion notice says: who (a rename wins over the session's own name, which
// wins over the record's), where, and for how long the task ran.
TEST(NotificationDecision, NoticeNamesTheFolderAndTheDuration)
{
    SessionFacts named;
    named.folder = QStringLiteral("api");
    named.sessionName = QStringLiteral("refactor");
    SessionFacts web;
    web.folder = QStringLiteral("web");
    struct Case
    {
        // An empty customName means no rename, and an empty ranFor means the start of the task is
        // not known. The record's own name gets the folder added, as in "Claude #1 · web", while a
        // custom or session name stands alone in the title.
        std::optional<QString> customName;
        SessionFacts facts;
        std::optional<double> ranFor;
        QString title;
        QString body;
    } cases[] = {
        {std::nullopt, {}, std::nullopt, "Claude #1 finished", "Claude instance has completed execution."},
        {std::nullopt, named, 252.4, "refactor finished",
         "Claude instance has completed execution — finished after 4 min 12 s in api."},
        {QStringLiteral("mine"), named, 9.0, "mine finished",
         "Claude instance has completed execution — finished after 9 s in api."},
        {std::nullopt, web, 3725.0,
         "Claude #1 · web finished", "Claude instance has completed execution — finished after 1 h 02 min in web."},
    };
    for (const Case &c : cases) {
        InstanceTimers timers = fresh();
        // Puts the start ranFor seconds before the decision time of 1000: for 252.4 that is 747.6,
        // which the notice shows as 4 min 12 s. Left unset, the message ends without a duration.
        if (c.ranFor)
            timers.runningStartTime = 1000.0 - *c.ranFor;
        const NotificationDecision d = decideNotification(kPid, recordWithStatus(Status::Done), 1000.0, timers,
                                                          {true, c.customName}, [](const QString &) {}, c.facts);
        ASSERT_TRUE(d.notification.has_value());
        EXPECT_EQ(d.notification->title, c.title);
        EXPECT_EQ(d.notification->message, c.body);
    }
}

// The session's own finish is certain: the cool-down holds back only the fallback's guesses.
TEST(NotificationDecision, SessionReportedFinishIgnoresTheCooldownOnly)
{
    // The last notice lies 1000 - 990 = 10 s back, so the cool-down is still active in each of the
    // calls below.
    InstanceTimers timers = fresh();
    timers.lastNotificationTime = 990.0;
    const auto decideAt = [&](bool sessionReported, bool enabled, bool notified) {
        // Each call works on its own copy. A notice that goes out marks the timers as notified,
        // and with shared timers the later calls would be refused for that reason instead of the
        // one under test.
        InstanceTimers t = timers;
        t.taskNotified = notified;
        return decideNotification(kPid, recordWithStatus(Status::Done), 1000.0, t, {enabled, std::nullopt},
                                  [](const QString &) {}, {}, sessionReported)
            .notification.has_value();
    };
    EXPECT_FALSE(decideAt(false, true, false));
    EXPECT_TRUE(decideAt(true, true, false));
    EXPECT_FALSE(decideAt(true, false, false)); // the switch still rules
    EXPECT_FALSE(decideAt(true, true, true));   // and one notice per task
}

TEST(NeedsYouNotice, NamesTheReasonAndTheFolder)
{
    SessionFacts facts;
    facts.waitingFor = QStringLiteral("permission prompt");
    facts.folder = QStringLiteral("api");
    // The reason opens the message, so its first letter is raised: "permission prompt" becomes
    // "Permission prompt". Without a folder the " in ..." part is left out entirely.
    const NotificationRequest notice = needsYouNotice(QStringLiteral("Claude #2"), facts);
    EXPECT_EQ(notice.title, QStringLiteral("Claude #2 needs you"));
    EXPECT_EQ(notice.message, QStringLiteral("Permission prompt in api"));
    facts.folder.reset();
    EXPECT_EQ(needsYouNotice(QStringLiteral("x"), facts).message, QStringLiteral("Permission prompt"));
}

// The fallback finds a task's end three quiet samples late: its notice times the task to
// its last sample at work, not to that detection.
TEST(StatusMachine, FallbackTimesTheTaskToItsLastActiveSample)
{
    ClaudeProcess record = recordWithStatus(Status::Running);
    InstanceTimers timers = running(10.0, 10.0);
    const NotificationSettingsSource settings = [] { return NotificationSettings{true, {}}; };
    const LineSink quiet = [](const QString &) {};
    // Samples every 2 s: at work until 30 s (a spinner's 60 %, then a tool's 8 %), quiet after.
    const struct
    {
        double at;
        QVector<double> history;
    } ticks[] = {{26.0, {60, 60, 60}}, {28.0, {60, 60, 60}}, {30.0, {60, 60, 8}},
                 {32.0, {60, 8, 1}},   {34.0, {8, 1, 0}},    {36.0, {1, 0, 1}}};
    StatusEffects effects;
    // The newest sample is last. At 30 s the mean is about 42.7 %, above 25 %, which sets the
    // change time. At 32 s it is 23 %, neither high nor quiet. At 34 s it is 3 %, with 4 s since
    // the change and 24 s of running, so the task is done and the row for 36 s is not reached.
    for (const auto &tick : ticks) {
        effects = evaluateStatus(record, kPid, tick.history, kStart + tick.at, timers, settings, quiet);
        if (record.status == Status::Done)
            break;
    }
    ASSERT_EQ(record.status, Status::Done);
    EXPECT_EQ(timers.statusChangeTime, kStart + 34.0); // found two quiet samples later
    // The sample of 8 % at 30 s still counts as work, the 1 % at 32 s does not. The notice
    // therefore reports 30 - 10 = 20 s, not the 24 s up to the detection.
    EXPECT_EQ(timers.lastActiveTime, kStart + 30.0);
    ASSERT_TRUE(effects.notification);
    EXPECT_EQ(effects.notification->message,
              QStringLiteral("Claude instance has completed execution — finished after 20 s."));

    // A restart begins a new stretch: its time of work starts over.
    record.status = Status::Done;
    // The time of last work must move to 38 s with the restart. If the old 30 s stayed, it would
    // lie before the new start and spoil the next duration.
    evaluateStatus(record, kPid, {50, 50, 50}, kStart + 38.0, timers, settings, quiet);
    EXPECT_EQ(record.status, Status::Running);
    EXPECT_EQ(timers.lastActiveTime, kStart + 38.0);
}

namespace {

// A line given as an own line is printed as it is made: none may quote outside text.
TEST(StatusMachine, OwnLinesQuoteNoOutsideText)
{
    // Everything outside text could bring, each carrying the mark "HOSTILE".
    const QString hostile = QStringLiteral("HOSTILE\x1b]0;t\x07 --token sk-abcdefgh12345678");
    NotificationSettings settings;
    settings.enabled = true;
    settings.customName = hostile;
    QVector<QPair<QString, bool>> lines;
    // This kind of sink also receives a flag with each line, telling whether the line is an own
    // one. The test stores both, since the rule differs for the two kinds.
    const LineSink sink = LineSink::telling([&lines](const QString &line, bool own) { lines.append({line, own}); });
    const auto source = [settings] { return settings; };
    SessionFacts facts;
    facts.folder = hostile;
    facts.waitingFor = hostile;

    for (const QString &status : {Status::Idle, Status::Running, Status::Done}) {
        for (const QVector<double> &history : {QVector<double>{0, 0, 0}, QVector<double>{90, 90, 90}}) {
            ClaudeProcess record = recordWithStatus(status);
            // With both times at 0 and the clock at 100 s, the time limits are long met. The CPU
            // history then decides alone, so the two histories take the three statuses through
            // starting, finishing, restarting and staying put.
            InstanceTimers timers = running(0, 0);
            evaluateStatus(record, kPid, history, kStart + 100, timers, source, sink, facts);
        }
        for (SessionState::Activity activity : {SessionState::Activity::Idle, SessionState::Activity::Busy,
                                                SessionState::Activity::Waiting}) {
            SessionState state;
            state.activity = activity;
            // Status, reason and folder path are all marked here, because the session's own words
            // can reach the log through each of them.
            state.status = hostile;
            state.waitingFor = hostile;
            state.cwd = hostile;
            ClaudeProcess record = recordWithStatus(status);
            InstanceTimers timers = running(0, 0);
            evaluateSessionStatus(record, kPid, state, kStart + 100, timers, source, sink);
            TurnEvent finished;
            finished.prompt = hostile;
            finished.lastLine = hostile;
            // The variants are copies of the first event, so they carry the same marked prompt and
            // last line and differ in one field each. Set the texts before copying, or the
            // variants would have nothing to leak.
            TurnEvent refused = finished;
            refused.ending = TurnEvent::Ending::Refused;
            TurnEvent command = finished;
            command.origin = TurnEvent::Origin::Command;
            for (const QVector<TurnEvent> &turns : {QVector<TurnEvent>{}, QVector<TurnEvent>{finished, refused, command}}) {
                // New objects are needed, since evaluateSessionStatus has already changed the
                // outer record and timers. Each list of turns, the empty one included, must start
                // from the status under test.
                ClaudeProcess again = recordWithStatus(status);
                InstanceTimers times = running(0, 0);
                evaluateTurns(again, kPid, state, turns, activity == SessionState::Activity::Busy, true, kStart + 100,
                              times, source, sink);
            }
        }
    }
    int own = 0;
    for (const auto &[line, isOwn] : lines) {
        if (!isOwn)
            continue;
        ++own;
        EXPECT_FALSE(line.contains(QStringLiteral("HOSTILE"))) << line.toStdString();
    }
    // Guards the loop above against passing for nothing: if no line were flagged as own, it would
    // skip them all and check none.
    EXPECT_GT(own, lines.size() / 2); // most lines of a tick are own lines
    // The counterpart: at least one line that is not an own line must carry the mark. Without it
    // the test could pass simply because the marked text never reached the log.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto &each) {
        return !each.second && each.first.contains(QStringLiteral("HOSTILE"));
    })); // and the outside text is there, in lines that are made safe when written
}

} // namespace
