// The built program watching the real claude CLI: sessions in tmux against a scripted
// Messages API on loopback. Two copies of the program watch the same sessions, one
// reading the sessions' own status, one with it turned off (the fallback: the process
// tree's CPU and what the CLI writes).

#include "ClaudeCli.h"
#include "ProgramRunner.h"

#include <QThread>

#include <gtest/gtest.h>

using namespace vantrel::testing;

namespace {

// How long after the CLI's end of turn each source must say "done".
constexpr qint64 kSessionDoneWithinMs = 3000;
constexpr qint64 kFallbackDoneWithinMs = 10000;

QProcessEnvironment programEnvironment(bool sessionStatus)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("VANTREL_DATABASE_URL"));
    if (!sessionStatus)
        environment.insert(QStringLiteral("VANTREL_SESSION_STATUS"), QStringLiteral("off"));
    return environment;
}

struct Event
{
    QString line;
    qint64 at; // ms since the epoch
};

class RealClaude : public ::testing::Test
{
protected:
    MessagesApi api;
    ProgramRunner sessionWatcher{programEnvironment(true)};
    ProgramRunner fallbackWatcher{programEnvironment(false)};
    std::unique_ptr<ClaudeSessions> sessions;
    QSet<qint64> ourProcesses; // every process seen in our sessions' trees
    QList<qint64> roots;       // whose trees to follow

    void SetUp() override
    {
        ASSERT_TRUE(claudeCliInstalled()) << "the pinned claude CLI is missing: run scripts/setup";
        ASSERT_TRUE(api.running());
        sessions = std::make_unique<ClaudeSessions>(api.url());
        ASSERT_TRUE(sessionWatcher.start());
        ASSERT_TRUE(fallbackWatcher.start());
    }
    void TearDown() override { sessions.reset(); } // before the watchers go

    QList<ProgramRunner *> watchers() { return {&sessionWatcher, &fallbackWatcher}; }

    // Lets `ms` pass while the watchers' lines come in and our trees are followed.
    void pump(int ms)
    {
        QElapsedTimer timer;
        timer.start();
        QElapsedTimer sinceFollow;
        sinceFollow.start();
        follow();
        while (timer.elapsed() < ms) {
            for (ProgramRunner *watcher : watchers())
                watcher->poll();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (sinceFollow.elapsed() > 250) {
                follow();
                sinceFollow.restart();
            }
            QThread::msleep(30);
        }
    }
    void follow()
    {
        for (qint64 root : roots)
            ourProcesses.unite(processTreeOf(root));
    }

    // Starts a session and waits until both watchers have it as an instance.
    qint64 startSession(const QString &name) { return startSession(name, ClaudeSessions::Options()); }
    qint64 startSession(const QString &name, const ClaudeSessions::Options &options)
    {
        const std::optional<qint64> pid = sessions->start(name, options);
        EXPECT_TRUE(pid) << "session " << name.toStdString() << " did not start";
        if (!pid)
            return 0;
        // The tmux server holds the whole session: its wrappers and, later, its tools.
        qint64 server = *pid;
        for (qint64 up = parentOf(*pid); up > 1; up = parentOf(up))
            server = up;
        roots.append(server);
        for (ProgramRunner *watcher : watchers()) {
            EXPECT_GE(watcher->waitForLine(QStringLiteral("✅ New Claude process detected: PID %1").arg(*pid), 15000), 0)
                << watcher->lines().join('\n').toStdString();
        }
        return *pid;
    }

    // The watcher's lines about `pid` that start with `prefix`, with their arrival.
    static QList<Event> events(ProgramRunner &watcher, const QString &prefix, qint64 pid, qint64 since = 0)
    {
        QList<Event> found;
        const QString head = prefix.arg(pid);
        for (int i = 0; i < watcher.lines().size(); ++i) {
            if (watcher.arrival(i) >= since && watcher.lines().at(i).startsWith(head))
                found.append({watcher.lines().at(i), watcher.arrival(i)});
        }
        return found;
    }
    static QList<Event> running(ProgramRunner &watcher, qint64 pid, qint64 since)
    {
        return events(watcher, QStringLiteral("📊 Process %1 → RUNNING"), pid, since)
            + events(watcher, QStringLiteral("🔄 Process %1 → RUNNING"), pid, since);
    }
    static QList<Event> done(ProgramRunner &watcher, qint64 pid, qint64 since)
    {
        return events(watcher, QStringLiteral("✅ Process %1 → DONE"), pid, since);
    }

    // Waits for the next end of turn after `turnsBefore` were seen; its time, or 0.
    qint64 waitForTurnEnd(int turnsBefore, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (api.turnEnds().size() <= turnsBefore && timer.elapsed() < timeoutMs)
            pump(200);
        const QList<qint64> ends = api.turnEnds();
        return ends.size() > turnsBefore ? ends.last() : 0;
    }

    // One task: running while it works, "done" once after the end of its turn, in time.
    void expectOneTask(qint64 pid, const QString &prompt, qint64 promptedAt, qint64 turnEnd)
    {
        SCOPED_TRACE(prompt.toStdString());
        ASSERT_GT(turnEnd, 0) << "the turn did not end";
        const struct
        {
            ProgramRunner *watcher;
            const char *source;
            qint64 within;
        } expectations[] = {{&sessionWatcher, "session status", kSessionDoneWithinMs},
                            {&fallbackWatcher, "fallback", kFallbackDoneWithinMs}};
        for (const auto &e : expectations) {
            SCOPED_TRACE(e.source);
            const QList<Event> started = running(*e.watcher, pid, promptedAt);
            const QList<Event> finished = done(*e.watcher, pid, promptedAt);
            EXPECT_FALSE(started.isEmpty());
            if (!started.isEmpty()) {
                EXPECT_LT(started.first().at, turnEnd) << "not running while it worked";
            }
            ASSERT_EQ(finished.size(), 1) << e.watcher->lines().join('\n').toStdString();
            std::printf("%s, %s: running %.1f s after the prompt, done %.1f s after the end of the turn\n",
                        qPrintable(prompt), e.source,
                        started.isEmpty() ? -1.0 : (started.first().at - promptedAt) / 1000.0,
                        (finished.first().at - turnEnd) / 1000.0);
            EXPECT_GE(finished.first().at, turnEnd) << "done before the end of the turn";
            EXPECT_LE(finished.first().at - turnEnd, e.within) << "done too late";
        }
    }

    // No process of our sessions but the claude processes became an instance.
    void expectInstancesOnly(const QSet<qint64> &claudes)
    {
        for (ProgramRunner *watcher : watchers()) {
            for (qint64 pid : ourProcesses) {
                if (claudes.contains(pid))
                    continue;
                EXPECT_TRUE(events(*watcher, QStringLiteral("✅ New Claude process detected: PID %1"), pid).isEmpty())
                    << "PID " << pid << " became an instance";
            }
        }
    }
};

} // namespace

TEST_F(RealClaude, EachTaskRunsAndFinishesOnceAndItsToolsAreNoInstances)
{
    const qint64 pid = startSession(QStringLiteral("tasks"));
    ASSERT_GT(pid, 0);
    pump(8000); // idle at its prompt for a while first

    const QStringList tasks{QStringLiteral("@sleep 12"), QStringLiteral("@stream 12"), QStringLiteral("@burn 8")};
    for (const QString &task : tasks) {
        const int turnsBefore = int(api.turnEnds().size());
        const qint64 promptedAt = QDateTime::currentMSecsSinceEpoch();
        ASSERT_TRUE(sessions->prompt(QStringLiteral("tasks"), task));
        const qint64 turnEnd = waitForTurnEnd(turnsBefore, 90000);
        pump(int(kFallbackDoneWithinMs) + 6000); // past "done" and back to "idle"
        expectOneTask(pid, task, promptedAt, turnEnd);
    }
    expectInstancesOnly({pid});
    // The Bash tool's shell was seen, and counted as part of the session.
    bool toolSeen = false;
    for (const QString &line : sessionWatcher.lines())
        toolSeen = toolSeen || line.endsWith(QStringLiteral(" is part of the Claude instance PID %1").arg(pid));
    EXPECT_TRUE(toolSeen);
}

TEST_F(RealClaude, TwoSessionsAtOnceOneStartedThroughAShell)
{
    const qint64 first = startSession(QStringLiteral("first"));
    ClaudeSessions::Options throughShell;
    throughShell.wrapper = QStringLiteral("bash");
    const qint64 second = startSession(QStringLiteral("second"), throughShell);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    pump(8000);

    const int turnsBefore = int(api.turnEnds().size());
    const qint64 promptedAt = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(sessions->prompt(QStringLiteral("first"), QStringLiteral("@sleep 10")));
    ASSERT_TRUE(sessions->prompt(QStringLiteral("second"), QStringLiteral("@stream 14")));
    const qint64 firstEnd = waitForTurnEnd(turnsBefore, 90000);
    const qint64 secondEnd = waitForTurnEnd(turnsBefore + 1, 90000);
    pump(int(kFallbackDoneWithinMs) + 2000);
    ASSERT_GT(firstEnd, 0);
    ASSERT_GT(secondEnd, 0);

    for (ProgramRunner *watcher : watchers()) {
        for (qint64 pid : {first, second}) {
            EXPECT_FALSE(running(*watcher, pid, promptedAt).isEmpty())
                << pid << (watcher == &sessionWatcher ? " session status" : " fallback");
            const QList<Event> finished = done(*watcher, pid, promptedAt);
            ASSERT_EQ(finished.size(), 1) << pid << "\n" << watcher->lines().join('\n').toStdString();
            EXPECT_GE(finished.first().at, firstEnd) << pid;
        }
        // The shell between tmux and the second session starts it, and is no instance.
        const qint64 shell = parentOf(second);
        EXPECT_FALSE(events(*watcher, QStringLiteral("🔵 [Monitor] PID %1 starts the Claude session PID"), shell).isEmpty());
    }
    // The session that ends first finishes first in each watcher, in time.
    EXPECT_LE(done(sessionWatcher, first, promptedAt).first().at - firstEnd, kSessionDoneWithinMs);
    EXPECT_LE(done(sessionWatcher, second, promptedAt).first().at - secondEnd, kSessionDoneWithinMs);
    expectInstancesOnly({first, second});
}

// Minutes at the prompt: nothing runs, nothing finishes (ctest runs it on its own).
TEST_F(RealClaude, IdleAtThePromptForMinutes)
{
    const int seconds = qEnvironmentVariableIntValue("VANTREL_IDLE_SECONDS") > 0
        ? qEnvironmentVariableIntValue("VANTREL_IDLE_SECONDS")
        : 300;
    const qint64 pid = startSession(QStringLiteral("idle"));
    ASSERT_GT(pid, 0);
    const qint64 from = QDateTime::currentMSecsSinceEpoch();
    pump(seconds * 1000);
    for (ProgramRunner *watcher : watchers()) {
        EXPECT_TRUE(running(*watcher, pid, from).isEmpty());
        EXPECT_TRUE(done(*watcher, pid, from).isEmpty());
        // It was watched all along.
        EXPECT_GE(events(*watcher, QStringLiteral("🔍 [Status Check] PID %1 in IDLE"), pid, from).size(), seconds / 2 - 5);
    }
    expectInstancesOnly({pid});
}

// A session in the default permission mode asked to run a command stops at its
// permission prompt: it needs its user once, is no finished task while it waits, and the
// wait is over once the prompt is answered; the task then finishes once.
TEST_F(RealClaude, APermissionPromptNeedsYouOnceUntilAnswered)
{
    ClaudeSessions::Options options;
    options.skipPermissions = false;
    const qint64 pid = startSession(QStringLiteral("asks"), options);
    ASSERT_GT(pid, 0);
    const qint64 promptedAt = QDateTime::currentMSecsSinceEpoch();
    const int turnsBefore = int(api.turnEnds().size());
    ASSERT_TRUE(sessions->prompt(QStringLiteral("asks"), QStringLiteral("@ask")));
    const QString waits = QStringLiteral("🙋 [Notification] PID %1 needs you: permission prompt").arg(pid);
    ASSERT_GE(sessionWatcher.waitForLine([&](const QString &line) { return line.startsWith(waits); }, 60000), 0)
        << sessionWatcher.lines().join('\n').toStdString() << sessions->screen(QStringLiteral("asks")).toStdString();
    pump(6000); // three ticks at the prompt
    EXPECT_EQ(events(sessionWatcher, QStringLiteral("🙋 [Notification] PID %1 needs you"), pid).size(), 1);
    EXPECT_TRUE(done(sessionWatcher, pid, promptedAt).isEmpty()) << "a wait for the user is no finished task";

    const qint64 answeredAt = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(sessions->approve(QStringLiteral("asks")));
    EXPECT_GE(sessionWatcher.waitForLine(
                  QStringLiteral("🙋 [Notification] PID %1 no longer needs you; notice withdrawn").arg(pid), 30000),
              0);
    const qint64 turnEnd = waitForTurnEnd(turnsBefore, 60000);
    ASSERT_GT(turnEnd, 0) << "the turn did not end";
    pump(4000);
    const QList<Event> finished = done(sessionWatcher, pid, answeredAt);
    ASSERT_EQ(finished.size(), 1) << sessionWatcher.lines().join('\n').toStdString();
    EXPECT_GE(finished.first().at, turnEnd);
    EXPECT_EQ(events(sessionWatcher, QStringLiteral("🙋 [Notification] PID %1 needs you"), pid).size(), 1);
}

// The ledger of a real session's turns through the session path: ten turns back to back,
// Escape, a refused permission, /rename and /clear, then a background shell's launching turn
// and the turn after it. One "done" for each turn that ran, none for the rest, each named by
// its prompt.
TEST_F(RealClaude, EveryTurnOfASessionFinishesOnceAndByName)
{
    ClaudeSessions::Options options;
    options.skipPermissions = false; // so that the CLI asks, and can be refused
    const QString name = QStringLiteral("ledger");
    const qint64 pid = startSession(name, options);
    ASSERT_GT(pid, 0);
    pump(4000);
    const auto doneCount = [&](qint64 since) { return int(done(sessionWatcher, pid, since).size()); };
    const auto tasks = [&](qint64 since) {
        QStringList named; // one session only here, so every task line is its
        for (int i = 0; i < sessionWatcher.lines().size(); ++i) {
            if (sessionWatcher.arrival(i) >= since && sessionWatcher.lines().at(i).startsWith(QStringLiteral("  📝 Task: “")))
                named.append(sessionWatcher.lines().at(i));
        }
        return named;
    };
    const auto runTurn = [&](const QString &prompt) {
        const int before = int(api.turnEnds().size());
        EXPECT_TRUE(sessions->prompt(name, prompt));
        return waitForTurnEnd(before, 60000);
    };
    const auto waitFor = [&](const QString &head, int timeoutMs) {
        return sessionWatcher.waitForLine([&](const QString &line) { return line.startsWith(head); }, timeoutMs,
                                          int(sessionWatcher.lines().size()));
    };
    const auto log = [&] { return sessionWatcher.lines().join('\n').toStdString(); };

    // Ten turns, each prompt sent a second after the turn before ended.
    qint64 from = QDateTime::currentMSecsSinceEpoch();
    for (int i = 1; i <= 10; ++i) {
        ASSERT_GT(runTurn(QStringLiteral("@sleep 1 #%1").arg(i)), 0) << i;
        pump(1000);
    }
    pump(3000);
    EXPECT_EQ(doneCount(from), 10) << log();
    for (int i = 1; i <= 10; ++i)
        EXPECT_TRUE(tasks(from).contains(QStringLiteral("  📝 Task: “@sleep 1 #%1”").arg(i))) << i;

    // Escape while a tool runs, and a permission refused: the user was there, no notice.
    from = QDateTime::currentMSecsSinceEpoch();
    int mark = int(sessionWatcher.lines().size());
    ASSERT_TRUE(sessions->prompt(name, QStringLiteral("@sleep 30")));
    ASSERT_GE(sessionWatcher.waitForLine(
                  [&](const QString &line) {
                      return line.startsWith(QStringLiteral("📊 Process %1 → RUNNING").arg(pid))
                          || line.startsWith(QStringLiteral("🔄 Process %1 → RUNNING").arg(pid));
                  },
                  20000, mark),
              0);
    pump(3000);
    ASSERT_TRUE(sessions->keys(name, QStringLiteral("Escape")));
    EXPECT_GE(waitFor(QStringLiteral("⏸️ Process %1 → IDLE (interrupted by the user)").arg(pid), 20000), 0) << log();
    pump(2000);
    mark = int(sessionWatcher.lines().size());
    ASSERT_TRUE(sessions->prompt(name, QStringLiteral("@ask")));
    ASSERT_GE(sessionWatcher.waitForLine(
                  [&](const QString &line) {
                      return line.startsWith(QStringLiteral("🙋 [Notification] PID %1 needs you: permission prompt").arg(pid));
                  },
                  30000, mark),
              0)
        << log();
    ASSERT_TRUE(sessions->keys(name, QStringLiteral("3"))); // "No"
    EXPECT_GE(waitFor(QStringLiteral("⏸️ Process %1 → IDLE (a permission refused by the user)").arg(pid), 20000), 0)
        << log();

    // The CLI's own commands run no turn.
    ASSERT_TRUE(sessions->prompt(name, QStringLiteral("/rename ledger test")));
    pump(4000);
    ASSERT_TRUE(sessions->prompt(name, QStringLiteral("/clear")));
    pump(6000);
    EXPECT_EQ(doneCount(from), 0) << log();

    // The session /clear opened has a transcript of its own, followed as well; a background
    // shell outlives its launching turn, and the next turn runs beside it.
    from = QDateTime::currentMSecsSinceEpoch();
    ASSERT_GT(runTurn(QStringLiteral("@background 600")), 0);
    pump(4000);
    EXPECT_EQ(doneCount(from), 1) << log();
    ASSERT_GT(runTurn(QStringLiteral("@sleep 2")), 0);
    pump(4000);
    EXPECT_EQ(doneCount(from), 2) << log();
    EXPECT_TRUE(tasks(from).contains(QStringLiteral("  📝 Task: “@background 600”")));
    EXPECT_TRUE(tasks(from).contains(QStringLiteral("  📝 Task: “@sleep 2”")));
}

// `claude -p`: a headless run is "running" from its start and announced once when it
// exits. One stopped on purpose (Ctrl-C, SIGKILL) is not, where its session file and
// transcript are read; the fallback cannot tell the two apart (it announces both).
TEST_F(RealClaude, AHeadlessRunIsAnnouncedOnceWhenItEndsAndAStoppedOneIsNot)
{
    const auto now = [] { return QDateTime::currentMSecsSinceEpoch(); };
    const auto waitUntilEnded = [&](HeadlessRun &run, int timeoutMs) {
        QElapsedTimer timer;
        timer.start();
        while (!run.finished() && timer.elapsed() < timeoutMs)
            pump(200);
        return run.finished();
    };
    const auto seenByBoth = [&](qint64 pid) {
        for (ProgramRunner *watcher : watchers()) {
            EXPECT_GE(watcher->waitForLine(QStringLiteral("✅ New Claude process detected: PID %1").arg(pid), 15000), 0)
                << watcher->lines().join('\n').toStdString();
        }
    };

    const qint64 startedAt = now();
    HeadlessRun run(api.url(), QStringLiteral("print"), QStringLiteral("@stream 15"));
    ASSERT_TRUE(run.running());
    const qint64 pid = run.pid();
    seenByBoth(pid);
    ASSERT_TRUE(waitUntilEnded(run, 90000));
    const qint64 exitedAt = now();
    EXPECT_EQ(run.process().exitCode(), 0) << run.process().readAll().toStdString();
    pump(5000);
    for (ProgramRunner *watcher : watchers()) {
        const QList<Event> started = running(*watcher, pid, startedAt);
        ASSERT_FALSE(started.isEmpty()) << watcher->lines().join('\n').toStdString();
        EXPECT_LT(started.first().at, exitedAt - 8000) << "not running while it worked";
        const QList<Event> finished = done(*watcher, pid, startedAt);
        ASSERT_EQ(finished.size(), 1) << watcher->lines().join('\n').toStdString();
        EXPECT_TRUE(finished.first().line.contains(QStringLiteral("headless run"))) << finished.first().line.toStdString();
        EXPECT_LE(finished.first().at - exitedAt, 3000) << "announced too late";
        // Its duration: from its discovery to the last tick it was alive.
        const QString marker = QStringLiteral("  ✅ Conditions met: ran ");
        const QStringList lines = watcher->lines();
        const int at = int(std::find_if(lines.begin(), lines.end(), [&](const QString &l) { return l.startsWith(marker); })
                           - lines.begin());
        ASSERT_LT(at, lines.size());
        const double ran = lines.at(at).mid(marker.size()).section(QLatin1Char('s'), 0, 0).toDouble();
        EXPECT_GE(ran, 10.0) << lines.at(at).toStdString();
        EXPECT_LE(ran, 18.0) << lines.at(at).toStdString();
        std::printf("claude -p of 15 s: done %.1f s after its exit, %s\n", (finished.first().at - exitedAt) / 1000.0,
                    qPrintable(lines.at(at).trimmed()));
    }

    // Two runs stopped half-way: Ctrl-C (the CLI tidies up and exits 0) and SIGKILL.
    const qint64 stoppedFrom = now();
    HeadlessRun interrupted(api.url(), QStringLiteral("interrupted"), QStringLiteral("@stream 40"));
    HeadlessRun killed(api.url(), QStringLiteral("killed"), QStringLiteral("@stream 40"));
    seenByBoth(interrupted.pid());
    seenByBoth(killed.pid());
    pump(6000);
    const qint64 interruptedPid = interrupted.pid();
    const qint64 killedPid = killed.pid();
    interrupted.signal(SIGINT);
    killed.signal(SIGKILL);
    ASSERT_TRUE(waitUntilEnded(interrupted, 30000));
    ASSERT_TRUE(waitUntilEnded(killed, 30000));
    pump(6000);
    for (qint64 stopped : {interruptedPid, killedPid}) {
        SCOPED_TRACE(stopped == killedPid ? "SIGKILL" : "SIGINT");
        EXPECT_FALSE(running(sessionWatcher, stopped, stoppedFrom).isEmpty());
        EXPECT_TRUE(done(sessionWatcher, stopped, stoppedFrom).isEmpty()) << sessionWatcher.lines().join('\n').toStdString();
        EXPECT_EQ(events(sessionWatcher, QStringLiteral("🛑 Process %1 (headless run) ended by a signal"), stopped,
                         stoppedFrom)
                      .size(),
                  1);
        std::printf("stopped claude -p (%s): the fallback %s\n", stopped == killedPid ? "SIGKILL" : "SIGINT",
                    done(fallbackWatcher, stopped, stoppedFrom).isEmpty() ? "announced nothing" : "announced it");
    }
}

// A stream that stalls for 90 s: after about 45 s the CLI shows "Waiting for API response
// · will retry in …" and writes little; the fallback must not take that for the end of
// the task. One "done" each, after the answer finally came.
TEST_F(RealClaude, AStalledConnectionEndsNoTaskEarly)
{
    const qint64 pid = startSession(QStringLiteral("stalls"));
    ASSERT_GT(pid, 0);
    // The start's own output may read as a task to the fallback: prompted only once that
    // has ended in both, so that the task measured is the prompt's.
    QElapsedTimer settling;
    settling.start();
    const auto busy = [&](ProgramRunner &watcher) {
        const QList<Event> started = running(watcher, pid, 0);
        const QList<Event> finished = done(watcher, pid, 0);
        return !started.isEmpty() && (finished.isEmpty() || finished.last().at < started.last().at);
    };
    do
        pump(2000);
    while ((busy(sessionWatcher) || busy(fallbackWatcher)) && settling.elapsed() < 40000);
    const int turnsBefore = int(api.turnEnds().size());
    const qint64 promptedAt = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(sessions->prompt(QStringLiteral("stalls"), QStringLiteral("@stall 90")));
    const qint64 turnEnd = waitForTurnEnd(turnsBefore, 150000);
    pump(int(kFallbackDoneWithinMs) + 2000);
    expectOneTask(pid, QStringLiteral("@stall 90"), promptedAt, turnEnd);
}
