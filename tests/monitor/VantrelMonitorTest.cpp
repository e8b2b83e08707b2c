#include "MachineHeartbeat.h"
#include "MonitorFakes.h"
#include "PushChannel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <functional>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

void processEvents()
{
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

class MonitorTest : public ::testing::Test
{
protected:
    FakeWorld world;
    RecordingStatusItem item;
    CapturedLog log;
    std::unique_ptr<VantrelMonitor> monitor;

    void SetUp() override { monitor = std::make_unique<VantrelMonitor>(&item, world.services()); }

    void tick(const QStringList &psLines)
    {
        world.listing->pushLines(psLines);
        monitor->scanProcesses();
        processEvents();
    }
};

// Numbers come from a counter: one that ended leaves its number unused, so a number
// names one instance for the whole run (menu, notices, phone).
TEST_F(MonitorTest, NumbersAreNeverReusedWhileTheProgramRuns)
{
    tick({psLine(101, "claude"), psLine(102, "claude")});
    tick({psLine(102, "claude")});
    tick({psLine(102, "claude"), psLine(103, "/usr/local/bin/claude --continue")});

    auto table = monitor->processes();
    ASSERT_EQ(table.keys(), (QList<qint64>{102, 103}));
    EXPECT_EQ(table[102].number, 2);
    EXPECT_EQ(table[103].number, 3);
    EXPECT_EQ(table[103].name, QStringLiteral("Claude #3"));
    EXPECT_EQ(table[103].command, QStringLiteral("claude --continue"));
    EXPECT_EQ(table[103].status, QStringLiteral("idle"));
    EXPECT_EQ(table[103].cpu, 0.0);
    EXPECT_EQ(table[103].startTime, world.clock->now());

    // Churn: instances come and go; no two ever share a number, and none comes back.
    QSet<qint64> given{1, 2, 3};
    for (int round = 0; round < 20; ++round) {
        const qint64 pid = 200 + round;
        tick({psLine(102, "claude"), psLine(pid, "claude")});
        const qint64 number = monitor->processes()[pid].number;
        EXPECT_FALSE(given.contains(number)) << number;
        given.insert(number);
    }
    table = monitor->processes();
    EXPECT_EQ(table.size(), 2);
    EXPECT_EQ(table[219].number, 23);
}

TEST_F(MonitorTest, TickPrintsDiscoveryLinesAndSamplesOnlyKnownPids)
{
    tick({psLine(101, "node   /usr/bin/claude  --resume")});
    EXPECT_TRUE(world.metrics->sampled.isEmpty()); // never sampled in the pass that adds it
    EXPECT_EQ(world.metrics->begun, (QList<qint64>{101}));
    const QStringList first = log.take();
    EXPECT_TRUE(first.contains(QStringLiteral("🔵 [Monitor] ps command found 2 lines")));
    EXPECT_TRUE(first.contains(
        QStringLiteral("🔵 [Monitor] Found process via ps: PID 101, command: node /usr/bin/claude --resume")));
    EXPECT_TRUE(first.contains(QStringLiteral("✅ New Claude process detected: PID 101")));
    EXPECT_EQ(item.titles.last(), QStringLiteral("  Claude #1: Idle"));

    world.metrics->set(101, 12.5, 300);
    tick({psLine(101, "node /usr/bin/claude --resume")});
    EXPECT_EQ(world.metrics->sampled, (QList<qint64>{101}));
    EXPECT_EQ(monitor->processes()[101].cpu, 12.5);
    EXPECT_EQ(monitor->processes()[101].memory, 300);
}

TEST_F(MonitorTest, HistoryKeepsTheThreeNewestSamples)
{
    tick({psLine(7, "claude")});
    for (double cpu : {10.0, 20.0, 30.0, 40.0, 50.0}) {
        world.metrics->set(7, cpu);
        tick({psLine(7, "claude")});
    }
    EXPECT_EQ(monitor->cpuHistory(7), (QVector<double>{30, 40, 50}));
}

TEST_F(MonitorTest, EmptyOrUnreadableListingRemovesEveryInstance)
{
    tick({psLine(5, "claude")});
    log.take();
    world.listing->push(ProcessSnapshot{}); // nothing printed, or nothing readable
    monitor->scanProcesses();
    processEvents();
    const QStringList lines = log.take();
    EXPECT_EQ(lines.first(), QStringLiteral("🔵 [Monitor] No processes found via ps command"));
    EXPECT_TRUE(lines.contains(QStringLiteral("❌ Process 5 removed")));
    EXPECT_TRUE(monitor->processes().isEmpty());
    EXPECT_EQ(item.titles.last(), QString());
}

// A listing that cannot start (out of process slots, say) tells nothing about which
// processes ended: nothing is removed, no document deleted, no custom name lost.
TEST_F(MonitorTest, StartFailureEndsTheTickWithoutRemoval)
{
    world.preferences->setString(PreferenceKey::instanceName(5), QStringLiteral("api-server"));
    tick({psLine(5, "claude")});
    const int titles = int(item.titles.size());
    world.database->calls.clear();
    log.take();
    ProcessSnapshot failed;
    failed.outcome = ProcessSnapshot::Outcome::StartFailed;
    failed.error = QStringLiteral("Resource temporarily unavailable");
    world.listing->push(failed);
    monitor->scanProcesses();
    processEvents();
    EXPECT_EQ(log.take(), QStringList{QStringLiteral("Error scanning processes: Resource temporarily unavailable")});
    EXPECT_TRUE(monitor->processes().contains(5));
    EXPECT_EQ(world.preferences->string(PreferenceKey::instanceName(5)), QStringLiteral("api-server"));
    EXPECT_TRUE(world.database->calls.empty());
    EXPECT_EQ(item.titles.size(), titles);
}

TEST_F(MonitorTest, TimedOutListingEndsTheTickWithoutRemovalTitleOrSync)
{
    tick({psLine(5, "claude")});
    const int titles = int(item.titles.size());
    log.take();
    ProcessSnapshot timedOut;
    timedOut.outcome = ProcessSnapshot::Outcome::TimedOut;
    world.listing->push(timedOut);
    monitor->scanProcesses();
    processEvents();
    EXPECT_EQ(log.take(), QStringList{QStringLiteral("Process scan timed out")});
    EXPECT_TRUE(monitor->processes().contains(5));
    EXPECT_EQ(item.titles.size(), titles);
}

TEST_F(MonitorTest, RemovalDeletesTheCustomName)
{
    world.preferences->setString(PreferenceKey::instanceName(5), QStringLiteral("api-server"));
    tick({psLine(5, "claude")});
    tick({});
    EXPECT_FALSE(world.preferences->string(PreferenceKey::instanceName(5)).has_value());
    EXPECT_EQ(world.metrics->forgotten, (QList<qint64>{5}));
}

// Drives pid through idle -> running -> done with the fake clock.
void runToDone(MonitorTest &, FakeWorld &world, VantrelMonitor &monitor, qint64 pid)
{
    const auto tickAt = [&](double cpu) {
        world.clock->advance(2.0);
        world.metrics->set(pid, cpu);
        world.listing->pushLines({psLine(pid, "claude")});
        monitor.scanProcesses();
    };
    world.listing->pushLines({psLine(pid, "claude")});
    monitor.scanProcesses();
    for (int i = 0; i < 3; ++i)
        tickAt(90);
    ASSERT_EQ(monitor.processes()[pid].status, Status::Running);
    for (int i = 0; i < 3; ++i)
        tickAt(90);
    for (int i = 0; i < 4 && monitor.processes()[pid].status != Status::Done; ++i)
        tickAt(0);
    ASSERT_EQ(monitor.processes()[pid].status, Status::Done);
}

TEST_F(MonitorTest, DoneInstanceOutlivesItsProcessForTheGracePeriod)
{
    runToDone(*this, world, *monitor, 9);
    world.scheduler.tasks.clear(); // the return to idle never comes in this test
    world.clock->advance(29.0);
    tick({});
    EXPECT_TRUE(monitor->processes().contains(9));
    world.clock->advance(1.0);
    tick({});
    EXPECT_FALSE(monitor->processes().contains(9));
}

TEST_F(MonitorTest, ReturnToIdleAfterDoneAndThenRemovalOfAVanishedProcess)
{
    world.preferences->setBoolean(PreferenceKey::NotificationsEnabled, true);
    runToDone(*this, world, *monitor, 9);
    ASSERT_EQ(world.scheduler.tasks.size(), 1u);
    EXPECT_EQ(world.scheduler.tasks.front().delayMs, 5000);
    ASSERT_EQ(world.notifier->sent.size(), 1);
    EXPECT_EQ(world.notifier->sent.first().first, QStringLiteral("Claude #1 finished"));
    EXPECT_EQ(world.notifier->instances.first(), std::optional<qint64>(9)); // a click leads to this instance

    log.take();
    world.clock->advance(5.0);
    world.scheduler.runAll();
    EXPECT_EQ(log.take(), QStringList{QStringLiteral("⏸️ Process 9 → IDLE (automatic transition from DONE)")});
    EXPECT_EQ(monitor->processes()[9].status, Status::Idle);
    EXPECT_EQ(monitor->timers(9).taskNotified, false);
    EXPECT_EQ(monitor->timers(9).statusChangeTime, world.clock->now());

    tick({}); // vanished while idle: removed at once
    EXPECT_FALSE(monitor->processes().contains(9));

    monitor->transitionToIdle(9);
    EXPECT_EQ(log.lines().last(), QStringLiteral("⚠️ Could not transition PID 9 to IDLE - Process status: not found"));
}

TEST_F(MonitorTest, ForcedStatusIsKeptByTicksAndShownAtOnce)
{
    tick({psLine(3, "claude")});
    log.take();
    monitor->forceProcessStatus(3, QStringLiteral("waiting for input"));
    processEvents();
    EXPECT_EQ(log.lines().last(), QStringLiteral("🧪 [Monitor] Forced PID 3 to status: waiting for input"));
    EXPECT_EQ(item.titles.last(), QStringLiteral("  Claude #1: Waiting For Input"));
    EXPECT_EQ(monitor->processes()[3].cpu, 0.5);

    world.metrics->set(3, 99);
    log.take();
    tick({psLine(3, "claude")});
    EXPECT_EQ(monitor->processes()[3].status, QStringLiteral("waiting for input"));
    for (const QString &line : log.lines())
        EXPECT_FALSE(line.startsWith(QStringLiteral("🔍"))) << line.toStdString();

    const int lines = int(log.lines().size());
    monitor->forceProcessStatus(404, QStringLiteral("done")); // unknown pid: nothing at all
    EXPECT_EQ(log.lines().size(), lines);
}

// A tick that changes nothing the title shows leaves the main thread asleep; a name, a
// status or a new instance redraws it at the next tick.
TEST_F(MonitorTest, TheTitleIsRedrawnOnlyWhenWhatItShowsChanged)
{
    tick({psLine(3, "claude")});
    ASSERT_FALSE(item.titles.isEmpty());
    const qsizetype drawn = item.titles.size();
    for (int i = 0; i < 3; ++i)
        tick({psLine(3, "claude")});
    EXPECT_EQ(item.titles.size(), drawn);

    const struct
    {
        std::function<void()> change;
        QString title;
    } changes[] = {
        {[&] { world.preferences->setString(PreferenceKey::instanceName(3), QStringLiteral("api")); },
         QStringLiteral("  api: Idle")},
        {[&] { monitor->forceProcessStatus(3, QStringLiteral("waiting for input")); },
         QStringLiteral("  api: Waiting For Input")},
        {[] {}, QStringLiteral("  api: Waiting For Input | Claude #2: Idle")},
    };
    QStringList lines{psLine(3, "claude")};
    for (const auto &each : changes) {
        each.change();
        processEvents();
        if (&each == &changes[2])
            lines.append(psLine(4, "claude"));
        for (int i = 0; i < 4 && item.titles.last() != each.title; ++i)
            tick(lines);
        EXPECT_EQ(item.titles.last(), each.title);
        const qsizetype now = item.titles.size();
        tick(lines);
        EXPECT_EQ(item.titles.size(), now) << each.title.toStdString();
    }
}

TEST_F(MonitorTest, ApplicationsPassAddsThenTheListingSamplesInTheSameTick)
{
    world.applications->apps = {
        {QStringLiteral("com.Anthropic.claudefordesktop"), std::nullopt, 42},
        {QStringLiteral("com.example.editor"), QStringLiteral("Editor"), 43},
        {std::nullopt, QStringLiteral("No bundle"), 44},
    };
    tick({psLine(42, "/Applications/Claude.app/Contents/MacOS/Claude")});
    const auto table = monitor->processes();
    ASSERT_EQ(table.keys(), (QList<qint64>{42}));
    EXPECT_EQ(table[42].command, QStringLiteral("Claude"));
    EXPECT_EQ(world.metrics->sampled, (QList<qint64>{42}));
    EXPECT_TRUE(log.lines().contains(QStringLiteral("🔵 [Monitor] Found app via NSWorkspace: Unknown (PID: 42)")));
}

TEST(MonitorLoop, FirstTickComesOneIntervalAfterStart)
{
    FakeWorld world;
    CapturedLog log;
    VantrelMonitor monitor(nullptr, world.services());
    world.listing->pushLines({psLine(77, "claude")});
    QSignalSpy ticks(&monitor, &VantrelMonitor::tickCompleted);
    QElapsedTimer clock;
    clock.start();
    monitor.startMonitoring();
    QCoreApplication::processEvents();
    EXPECT_TRUE(monitor.processes().isEmpty());
    ASSERT_TRUE(ticks.wait(10000));
    EXPECT_GE(clock.elapsed(), 1500);
    EXPECT_TRUE(monitor.processes().contains(77));
    monitor.stopMonitoring();
}

} // namespace

namespace {

// A metrics source whose next sample waits until the test lets it go.
class LatchedMetrics final : public ProcessMetricsSource
{
public:
    void begin(qint64) override {}
    void forget(qint64) override {}
    ProcessMetrics sample(qint64) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_sampling = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
        return ProcessMetrics{90.0, 10};
    }
    void waitUntilSampling()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_sampling; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_sampling = false;
    bool m_released = false;
};

TEST(MonitorStep, ChangesMadeWhileATickSamplesAreNotOverwritten)
{
    for (const bool forced : {true, false}) {
        FakeWorld world;
        CapturedLog log;
        MonitorServices services = world.services();
        auto metrics = std::make_shared<LatchedMetrics>();
        services.metrics = metrics;
        VantrelMonitor monitor(nullptr, std::move(services));
        world.listing->pushLines({psLine(8, "claude")});
        monitor.scanProcesses();
        monitor.forceProcessStatus(8, Status::Done);

        world.listing->pushLines({psLine(8, "claude")});
        std::thread tick([&monitor] { monitor.scanProcesses(); });
        metrics->waitUntilSampling(); // the tick holds its sample, not yet stored
        if (forced)
            monitor.forceProcessStatus(8, QStringLiteral("paused"));
        else
            monitor.transitionToIdle(8);
        metrics->release();
        tick.join();

        const ClaudeProcess record = monitor.processes()[8];
        EXPECT_EQ(record.status, forced ? QStringLiteral("paused") : Status::Idle);
        EXPECT_EQ(record.cpu, 90.0); // the sample itself is kept
    }
}

TEST_F(MonitorTest, ReturnToIdleFindsARestartedTaskAndLeavesIt)
{
    runToDone(*this, world, *monitor, 9);
    for (int i = 0; i < 3; ++i) {
        world.clock->advance(2.0);
        world.metrics->set(9, 80);
        world.listing->pushLines({psLine(9, "claude")});
        monitor->scanProcesses();
    }
    ASSERT_EQ(monitor->processes()[9].status, Status::Running);
    world.scheduler.runAll();
    EXPECT_EQ(log.lines().last(), QStringLiteral("⚠️ Could not transition PID 9 to IDLE - Process status: running"));
    EXPECT_EQ(monitor->processes()[9].status, Status::Running);
}

// A database whose writes wait at a gate once the test arms it.
class GatedDatabase final : public RealtimeDatabase
{
public:
    void setValue(const QString &path, const QJsonObject &) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_armed) {
            m_entered = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return !m_armed; });
        }
        m_calls.append(QStringLiteral("set ") + path);
    }
    void removeValue(const QString &path) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.append(QStringLiteral("remove ") + path);
    }
    void arm()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = true;
    }
    void waitUntilEntered()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_entered; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = false;
        m_changed.notify_all();
    }
    QStringList calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_armed = false;
    bool m_entered = false;
    QStringList m_calls;
};

TEST(MonitorMirror, AForcedWriteNeverLandsAfterTheRemovalOfItsNode)
{
    FakeWorld world;
    CapturedLog log;
    world.preferences->setString(PreferenceKey::PairingCode, QStringLiteral("ABC-123-deadbeef"));
    MonitorServices services = world.services();
    auto database = std::make_shared<GatedDatabase>();
    services.database = database;
    VantrelMonitor monitor(nullptr, std::move(services));
    world.listing->pushLines({psLine(11, "claude")});
    monitor.scanProcesses();

    // A forced status copies the table, and its write is held up...
    database->arm();
    std::thread force([&monitor] { monitor.forceProcessStatus(11, QStringLiteral("paused")); });
    database->waitUntilEntered();
    // ...while a tick finds the process gone and removes it.
    world.listing->pushLines({});
    std::thread tick([&monitor] { monitor.scanProcesses(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    database->open();
    force.join();
    tick.join();

    const QStringList calls = database->calls();
    ASSERT_GE(calls.size(), 2);
    EXPECT_EQ(calls.last(), QStringLiteral("remove users/ABC-123-deadbeef/instances/11")) << calls.join(", ").toStdString();
    EXPECT_FALSE(monitor.processes().contains(11));
}

} // namespace

namespace {

// A row of a listing that reads parents and start times, as the native one does.
ProcessRow treeRow(qint64 pid, qint64 parent, const QString &command)
{
    ProcessRow row;
    row.pid = pid;
    row.parentPid = parent;
    row.command = command;
    row.startTime = quint64(pid) * 10;
    return row;
}

ProcessSnapshot treeSnapshot(std::vector<ProcessRow> listed, std::vector<ProcessRow> descendants = {})
{
    ProcessSnapshot snapshot;
    snapshot.lineCount = int(listed.size()) + 1;
    snapshot.listed = std::move(listed);
    snapshot.descendants = std::move(descendants);
    snapshot.treeComplete = true;
    return snapshot;
}

// What the monitor hands to the phone alerts' channel.
class RecordingPush final : public PushChannel
{
public:
    void send(const QString &code, const push::PushNotice &notice) override { sent.append({code, notice}); }
    void configure(const PushSettings &) override {}
    bool isOn() const override { return true; }
    bool waitUntilIdle(int) override { return true; }
    QList<QPair<QString, push::PushNotice>> sent;
};

class SessionMonitorTest : public ::testing::Test
{
protected:
    FakeWorld world;
    RecordingStatusItem item;
    CapturedLog log;
    std::shared_ptr<ScriptedSessions> sessions = std::make_shared<ScriptedSessions>();
    std::shared_ptr<ScriptedOutput> output = std::make_shared<ScriptedOutput>();
    std::unique_ptr<VantrelMonitor> monitor;

    void SetUp() override
    {
        world.preferences->setBoolean(PreferenceKey::NotificationsEnabled, true);
        world.preferences->setString(PreferenceKey::PairingCode, QStringLiteral("ABC-123-deadbeef"));
        MonitorServices services = world.services();
        services.sessions = sessions;
        services.output = output;
        monitor = std::make_unique<VantrelMonitor>(&item, services);
    }

    // One tick two seconds after the previous one.
    QStringList tick(ProcessSnapshot snapshot)
    {
        world.clock->advance(2.0);
        world.listing->push(std::move(snapshot));
        monitor->scanProcesses();
        processEvents();
        return log.take();
    }
    static int count(const QStringList &lines, const QString &prefix)
    {
        return int(std::count_if(lines.begin(), lines.end(), [&](const QString &l) { return l.startsWith(prefix); }));
    }
};

} // namespace

TEST_F(SessionMonitorTest, ToolShellsAndWrappersNeverBecomeInstances)
{
    const QString tmux = QStringLiteral("tmux new-session -s work claude");
    const ProcessRow server = treeRow(10, 1, tmux);
    const ProcessRow client = treeRow(11, 900, tmux);
    const ProcessRow session = treeRow(30, 20, QStringLiteral("claude"));
    const ProcessRow paneShell = treeRow(20, 10, QStringLiteral("-bash"));
    const ProcessRow tool = treeRow(40, 30, QStringLiteral("/bin/bash -c source /h/.claude/shell-snapshots/s.sh && eval 'make'"));
    const ProcessRow make = treeRow(41, 40, QStringLiteral("make"));

    tick(treeSnapshot({server, client, session}, {paneShell}));
    const QStringList withTool = tick(treeSnapshot({server, client, session, tool}, {paneShell, make}));
    tick(treeSnapshot({server, client, session}, {paneShell}));

    EXPECT_EQ(monitor->processes().keys(), (QList<qint64>{30}));
    EXPECT_TRUE(withTool.contains(QStringLiteral("🔵 [Monitor] PID 40 is part of the Claude instance PID 30")));
    EXPECT_TRUE(withTool.contains(QStringLiteral("🔵 [Monitor] PID 10 starts the Claude session PID 30")));
    EXPECT_TRUE(withTool.contains(QStringLiteral("🔵 [Monitor] PID 11 starts the Claude session PID 30")));
    EXPECT_EQ(count(withTool, QStringLiteral("✅ New Claude process detected")), 0);
    // The session's own start time goes with it to the session reader.
    EXPECT_TRUE(sessions->reads.contains(qMakePair(qint64(30), quint64(300))));
}

TEST_F(SessionMonitorTest, TheSessionsOwnStatusRunsAndFinishesEachTaskOnce)
{
    const auto snapshot = [] { return treeSnapshot({treeRow(30, 1, QStringLiteral("claude"))}); };
    sessions->set(30, SessionState::Activity::Idle);
    world.metrics->set(30, 2.0); // the CLI waits for the model at a few per cent
    tick(snapshot());
    tick(snapshot());
    sessions->set(30, SessionState::Activity::Busy);
    QStringList lines = tick(snapshot());
    EXPECT_EQ(monitor->processes()[30].status, Status::Running);
    EXPECT_TRUE(lines.contains(QStringLiteral("📊 Process 30 → RUNNING (session: busy)")));
    for (int i = 0; i < 5; ++i)
        tick(snapshot());
    sessions->set(30, SessionState::Activity::Idle);
    lines = tick(snapshot());
    EXPECT_EQ(monitor->processes()[30].status, Status::Done);
    EXPECT_EQ(world.notifier->sent.size(), 1);
    EXPECT_EQ(world.notifier->sent.value(0).first, QStringLiteral("Claude #1 finished"));
    // The document says so at the end of that tick.
    const auto &calls = world.database->calls;
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().document.value(QStringLiteral("status")).toString(), QStringLiteral("done"));

    // Idle at the prompt for minutes: no further "done".
    world.scheduler.runAll();
    for (int i = 0; i < 150; ++i)
        lines.append(tick(snapshot()));
    EXPECT_EQ(count(lines, QStringLiteral("✅ Process 30 → DONE")), 1);
    EXPECT_EQ(monitor->processes()[30].status, Status::Idle);
    EXPECT_EQ(world.notifier->sent.size(), 1);
}

TEST_F(SessionMonitorTest, WithoutASessionFileWhatTheProcessWritesCountsAsWork)
{
    const auto snapshot = [] { return treeSnapshot({treeRow(30, 1, QStringLiteral("claude"))}); };
    world.metrics->set(30, 3.0);
    output->setPerRead(30, 2 * 16, 2 * 2); // the idle prompt, per two-second tick
    QStringList lines;
    for (int i = 0; i < 6; ++i)
        lines.append(tick(snapshot()));
    EXPECT_EQ(monitor->processes()[30].status, Status::Idle);

    output->setPerRead(30, 2 * 450, 2 * 15); // the spinner while the model thinks
    for (int i = 0; i < 4; ++i)
        lines.append(tick(snapshot()));
    EXPECT_EQ(monitor->processes()[30].status, Status::Running);
    EXPECT_EQ(monitor->processes()[30].cpu, 3.0); // the figure shown stays the CPU

    output->setPerRead(30, 2 * 16, 2 * 2);
    int ticksToDone = 0;
    while (monitor->processes()[30].status == Status::Running && ticksToDone < 10) {
        lines.append(tick(snapshot()));
        ++ticksToDone;
    }
    EXPECT_EQ(monitor->processes()[30].status, Status::Done);
    EXPECT_LE(ticksToDone, 5); // within ten seconds of the last output
    EXPECT_EQ(count(lines, QStringLiteral("✅ Process 30 → DONE")), 1);
}

TEST_F(SessionMonitorTest, ASessionFileThatGoesWhileRunningFinishesNothingByItself)
{
    const auto snapshot = [] { return treeSnapshot({treeRow(30, 1, QStringLiteral("claude"))}); };
    world.metrics->set(30, 2.0);
    sessions->set(30, SessionState::Activity::Busy);
    for (int i = 0; i < 6; ++i)
        tick(snapshot());
    ASSERT_EQ(monitor->processes()[30].status, Status::Running);

    // The file goes; the process still writes its spinner: still running.
    sessions->clear(30);
    output->setPerRead(30, 2 * 450, 2 * 13);
    QStringList lines;
    for (int i = 0; i < 5; ++i)
        lines.append(tick(snapshot()));
    EXPECT_EQ(monitor->processes()[30].status, Status::Running);
    EXPECT_EQ(count(lines, QStringLiteral("✅ Process 30 → DONE")), 0);
}

// /rename, /clear, a closed /cost, `!echo hi`: the file is rewritten "idle" with a newer
// time, busy for a moment at most; no turn of the session's ran, so no task finished. A turn
// shorter than a tick is in the ledger, and finishes once.
TEST_F(SessionMonitorTest, OnlyATurnTheSessionRanIsATask)
{
    const auto snapshot = [] { return treeSnapshot({treeRow(30, 1, QStringLiteral("claude"))}); };
    SessionState state;
    state.cwd = QStringLiteral("/home/ann/src/api");
    const auto publish = [&](SessionState::Activity activity, const QString &status, qint64 updatedAt,
                             std::optional<QString> waitingFor = std::nullopt) {
        state.activity = activity;
        state.status = status;
        state.updatedAtMs = updatedAt;
        state.waitingFor = std::move(waitingFor);
        sessions->setState(30, state);
    };
    sessions->setTranscript(30);
    publish(SessionState::Activity::Idle, QStringLiteral("idle"), 1000);
    QStringList lines = tick(snapshot());
    lines += tick(snapshot());
    for (int i = 0; i < 12; ++i) {
        publish(SessionState::Activity::Idle, QStringLiteral("idle"), 2000 + i * 2000);
        lines += tick(snapshot());
    }
    // A command of the CLI's own: busy at one tick, then idle, no turn.
    publish(SessionState::Activity::Busy, QStringLiteral("busy"), 40000);
    lines += tick(snapshot());
    publish(SessionState::Activity::Idle, QStringLiteral("idle"), 40100);
    lines += tick(snapshot());
    EXPECT_EQ(count(lines, QStringLiteral("⏸️ Process 30 → IDLE (no turn ran)")), 1);
    // A dialog the user opened waits on nobody.
    publish(SessionState::Activity::Other, QStringLiteral("waiting"), 41000, QStringLiteral("dialog open"));
    lines += tick(snapshot());
    lines += tick(snapshot());
    // The user's own `!` command: the CLI hands its output to the model, a turn of no task.
    TurnEvent command;
    command.origin = TurnEvent::Origin::Command;
    command.prompt = QStringLiteral("!echo hi");
    command.durationMs = 337;
    sessions->endTurn(30, command);
    publish(SessionState::Activity::Idle, QStringLiteral("idle"), 42000);
    lines += tick(snapshot());
    EXPECT_EQ(count(lines, QStringLiteral("✅ Process 30 → DONE")), 0);
    EXPECT_EQ(count(lines, QStringLiteral("🙋")), 0);
    EXPECT_TRUE(world.notifier->sent.isEmpty());
    EXPECT_EQ(monitor->processes()[30].status, Status::Idle);

    // A turn begun and ended between two ticks.
    TurnEvent quick;
    quick.prompt = QStringLiteral("say hi");
    quick.durationMs = 900;
    quick.lastLine = QStringLiteral("Hi!");
    sessions->endTurn(30, quick);
    publish(SessionState::Activity::Idle, QStringLiteral("idle"), 43000);
    lines = tick(snapshot());
    EXPECT_EQ(count(lines, QStringLiteral("📊 Process 30 → RUNNING")), 1);
    EXPECT_EQ(count(lines, QStringLiteral("✅ Process 30 → DONE")), 1);
    EXPECT_EQ(monitor->processes()[30].status, Status::Done);
    ASSERT_EQ(world.notifier->sent.size(), 1);
    EXPECT_EQ(world.notifier->sent.at(0),
              qMakePair(QStringLiteral("Claude #1 · api finished"), QStringLiteral("“say hi” — finished after less than 1 s in api.\nHi!")));
    EXPECT_EQ(count(tick(snapshot()), QStringLiteral("✅ Process 30 → DONE")), 0);
}

// Turns that end close together, several between two ticks: one "done" and one notice each,
// every one named by its prompt; the phone hears of each, with the prompt only when the user
// shares task titles.
TEST_F(SessionMonitorTest, EachTurnFinishesOnceHoweverCloseTogether)
{
    auto pushes = std::make_shared<RecordingPush>();
    MonitorServices services = world.services();
    services.sessions = sessions;
    services.output = output;
    services.push = pushes;
    monitor = std::make_unique<VantrelMonitor>(&item, services);
    const auto snapshot = [] { return treeSnapshot({treeRow(30, 1, QStringLiteral("claude"))}); };
    SessionState state;
    state.cwd = QStringLiteral("/home/ann/src/api");
    state.name = QStringLiteral("checkout fix");
    state.nameSource = QStringLiteral("user");
    state.activity = SessionState::Activity::Idle;
    state.status = QStringLiteral("idle");
    sessions->setState(30, state);
    sessions->setTranscript(30);
    tick(snapshot());
    tick(snapshot());
    state.activity = SessionState::Activity::Busy;
    state.status = QStringLiteral("busy");
    sessions->setState(30, state);
    sessions->setTranscript(30, true);
    QStringList lines = tick(snapshot());
    EXPECT_EQ(monitor->processes()[30].status, Status::Running);

    const auto turn = [](const QString &prompt, qint64 ms) {
        TurnEvent event;
        event.prompt = prompt;
        event.durationMs = ms;
        event.lastLine = QStringLiteral("Done: ") + prompt;
        return event;
    };
    // Three end before the next tick, the next one already under way; then two more, the
    // file reading busy still at the tick after the last.
    world.preferences->setBoolean(PreferenceKey::ShareTaskTitles, true);
    for (int i = 1; i <= 3; ++i)
        sessions->endTurn(30, turn(QStringLiteral("task %1").arg(i), 3000));
    lines += tick(snapshot());
    EXPECT_EQ(monitor->processes()[30].status, Status::Running);
    EXPECT_EQ(world.database->calls.back().document.value(QStringLiteral("task")).toString(), QStringLiteral("task 3"));
    world.preferences->setBoolean(PreferenceKey::ShareTaskTitles, false);
    sessions->endTurn(30, turn(QStringLiteral("task 4"), 3000));
    sessions->endTurn(30, turn(QStringLiteral("task 5 with --api-key=sk-ant-api03-secretsecret\nand a second line"), 61000));
    sessions->setTranscript(30, false);
    lines += tick(snapshot());
    EXPECT_EQ(monitor->processes()[30].status, Status::Done);
    state.activity = SessionState::Activity::Idle;
    state.status = QStringLiteral("idle");
    sessions->setState(30, state);
    lines += tick(snapshot());

    EXPECT_FALSE(world.database->calls.back().document.contains(QStringLiteral("task"))); // not shared
    EXPECT_EQ(count(lines, QStringLiteral("✅ Process 30 → DONE")), 5);
    ASSERT_EQ(world.notifier->sent.size(), 5);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(world.notifier->sent.at(i).first, QStringLiteral("checkout fix finished"));
        EXPECT_EQ(world.notifier->sent.at(i).second,
                  QStringLiteral("“task %1” — finished after 3 s in api.\nDone: task %1").arg(i + 1));
    }
    const QString last = world.notifier->sent.at(4).second;
    EXPECT_TRUE(last.startsWith(QStringLiteral("“task 5 with --api-key=•••” — finished after 1 min 1 s in api.")))
        << last.toStdString();
    EXPECT_FALSE(last.contains(QStringLiteral("secretsecret")));
    ASSERT_EQ(pushes->sent.size(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(pushes->sent[i].second.state, push::PushNotice::State::Done);
        EXPECT_EQ(pushes->sent[i].second.task, i < 3 ? QStringLiteral("task %1").arg(i + 1) : QString()) << i;
    }
    EXPECT_EQ(pushes->sent[4].second.seconds, 61);
}

// Escape and a refused permission end the task without a notice: the user was at the
// terminal. The instance leaves "running" all the same.
TEST_F(SessionMonitorTest, AnInterruptedOrRefusedTurnEndsWithoutANotice)
{
    const auto snapshot = [] { return treeSnapshot({treeRow(30, 1, QStringLiteral("claude"))}); };
    const struct
    {
        TurnEvent::Ending ending;
        bool asked;
        const char *line;
    } cases[] = {
        {TurnEvent::Ending::Interrupted, false, "⏸️ Process 30 → IDLE (interrupted by the user)"},
        {TurnEvent::Ending::Refused, true, "⏸️ Process 30 → IDLE (a permission refused by the user)"},
        // Escape while a tool runs leaves the same records as a refusal; no prompt was seen.
        {TurnEvent::Ending::Refused, false, "⏸️ Process 30 → IDLE (interrupted by the user)"},
    };
    sessions->setTranscript(30);
    sessions->set(30, SessionState::Activity::Idle);
    tick(snapshot());
    tick(snapshot());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        sessions->set(30, SessionState::Activity::Busy);
        sessions->setTranscript(30, true);
        QStringList lines = tick(snapshot());
        if (c.asked) {
            SessionState waiting;
            waiting.activity = SessionState::Activity::Waiting;
            waiting.status = QStringLiteral("waiting");
            waiting.waitingFor = QStringLiteral("permission prompt");
            sessions->setState(30, waiting);
            lines += tick(snapshot());
        }
        EXPECT_EQ(monitor->processes()[30].status, Status::Running);
        // The file says idle a moment before the transcript has the interrupt.
        sessions->set(30, SessionState::Activity::Idle);
        lines += tick(snapshot());
        EXPECT_EQ(monitor->processes()[30].status, Status::Running);
        TurnEvent stopped;
        stopped.ending = c.ending;
        stopped.prompt = QStringLiteral("@sleep 20");
        sessions->endTurn(30, stopped);
        sessions->setTranscript(30, false);
        lines += tick(snapshot());
        lines += tick(snapshot());
        EXPECT_EQ(monitor->processes()[30].status, Status::Idle);
        EXPECT_EQ(count(lines, QString::fromUtf8(c.line)), 1);
        EXPECT_EQ(count(lines, QStringLiteral("✅ Process 30 → DONE")), 0);
    }
    EXPECT_TRUE(world.notifier->sent.size() == 1 && world.notifier->sent.at(0).first.endsWith(QStringLiteral(" needs you")));
}

// A background shell: the file says "shell" from the launching turn on, for as long as the
// shell lives. Work only while a turn is open; the launching turn and the next finish once each.
TEST_F(SessionMonitorTest, ABackgroundShellIsNoWorkOfItsOwn)
{
    const auto snapshot = [] { return treeSnapshot({treeRow(30, 1, QStringLiteral("claude"))}); };
    const auto publish = [&](SessionState::Activity activity, const QString &status) {
        SessionState state;
        state.activity = activity;
        state.status = status;
        sessions->setState(30, state);
    };
    sessions->setTranscript(30);
    publish(SessionState::Activity::Idle, QStringLiteral("idle"));
    tick(snapshot());
    tick(snapshot());
    publish(SessionState::Activity::Shell, QStringLiteral("shell"));
    sessions->setTranscript(30, true);
    QStringList lines = tick(snapshot());
    EXPECT_EQ(monitor->processes()[30].status, Status::Running);
    TurnEvent launched;
    launched.prompt = QStringLiteral("@background 30");
    sessions->endTurn(30, launched);
    sessions->setTranscript(30, false);
    for (int i = 0; i < 10; ++i) {
        lines += tick(snapshot());
        world.scheduler.runAll();
    }
    EXPECT_EQ(monitor->processes()[30].status, Status::Idle);
    sessions->setTranscript(30, true); // the next prompt, the shell still alive
    lines += tick(snapshot());
    EXPECT_EQ(monitor->processes()[30].status, Status::Running);
    TurnEvent next;
    next.prompt = QStringLiteral("and now?");
    sessions->endTurn(30, next);
    sessions->setTranscript(30, false);
    lines += tick(snapshot());
    lines += tick(snapshot());
    EXPECT_EQ(count(lines, QStringLiteral("✅ Process 30 → DONE")), 2);
    EXPECT_EQ(world.notifier->sent.size(), 2);

    // A status of a newer CLI changes nothing: running stays running, idle stays idle.
    world.scheduler.runAll();
    publish(SessionState::Activity::Other, QStringLiteral("pondering"));
    lines = tick(snapshot());
    EXPECT_EQ(monitor->processes()[30].status, Status::Idle);
    EXPECT_EQ(monitor->sessionFacts(30).folder, std::nullopt);
    EXPECT_EQ(count(lines, QStringLiteral("⚠️")), 0);
}

// A session file that goes for seven seconds while its session works: its last state holds,
// so nothing finishes and nothing restarts; one that stays away longer leaves it to the
// fallback.
TEST_F(SessionMonitorTest, ASessionFileGoneForAMomentHoldsItsState)
{
    const auto snapshot = [] { return treeSnapshot({treeRow(30, 1, QStringLiteral("claude"))}); };
    world.metrics->set(30, 2.0);
    sessions->set(30, SessionState::Activity::Idle);
    tick(snapshot());
    tick(snapshot());
    sessions->set(30, SessionState::Activity::Busy);
    QStringList lines = tick(snapshot());
    ASSERT_EQ(monitor->processes()[30].status, Status::Running);
    sessions->clear(30);
    for (int i = 0; i < 3; ++i) // six seconds; the next tick would be the seventh
        lines += tick(snapshot());
    world.clock->advance(1.0);
    sessions->set(30, SessionState::Activity::Busy);
    lines += tick(snapshot());
    EXPECT_EQ(count(lines, QStringLiteral("🔵 [Monitor] PID 30: its session file is gone while it works")), 1);
    EXPECT_EQ(count(lines, QStringLiteral("✅ Process 30 → DONE")), 0);
    EXPECT_EQ(count(lines, QStringLiteral("🔄 Process 30 → RUNNING (restarted")), 0);
    sessions->set(30, SessionState::Activity::Idle);
    lines += tick(snapshot());
    EXPECT_EQ(count(lines, QStringLiteral("✅ Process 30 → DONE")), 1);

    // Gone for good while working: after the grace the fallback decides, from what it measures.
    world.scheduler.runAll();
    sessions->set(30, SessionState::Activity::Busy);
    tick(snapshot());
    sessions->clear(30);
    lines.clear();
    for (int i = 0; i < 5; ++i)
        lines += tick(snapshot());
    EXPECT_EQ(monitor->processes()[30].status, Status::Running); // held
    EXPECT_EQ(count(lines, QStringLiteral("🔍 [Status Check] PID 30 in RUNNING - CPU")), 0);
    for (int i = 0; i < 6; ++i)
        lines += tick(snapshot());
    EXPECT_GT(count(lines, QStringLiteral("🔍 [Status Check] PID 30 in RUNNING - CPU")), 0);
}

// A session that stops at its permission prompt: one "needs you" notice and the reason in
// the document while it lasts, the status still "running"; both gone once answered; the
// end of the task is "done" as usual, named by folder and timed.
TEST_F(SessionMonitorTest, AWaitForTheUserIsAnnouncedOnceAndTakenBack)
{
    const auto snapshot = [] { return treeSnapshot({treeRow(30, 1, QStringLiteral("claude"))}); };
    SessionState state;
    state.cwd = QStringLiteral("/home/ann/src/api");
    state.name = QStringLiteral("api");
    state.nameSource = QStringLiteral("derived");
    const auto publish = [&](SessionState::Activity activity, const QString &status,
                             std::optional<QString> waitingFor = std::nullopt) {
        state.activity = activity;
        state.status = status;
        state.waitingFor = std::move(waitingFor);
        sessions->setState(30, state);
    };
    const auto document = [&] { return world.database->calls.back().document; };
    publish(SessionState::Activity::Idle, QStringLiteral("idle"));
    tick(snapshot()); // found
    tick(snapshot()); // and read
    EXPECT_EQ(document().value(QStringLiteral("folder")).toString(), QStringLiteral("api"));
    EXPECT_FALSE(document().contains(QStringLiteral("runningSince")));

    publish(SessionState::Activity::Busy, QStringLiteral("busy"));
    tick(snapshot());
    const qint64 runningSince = document().value(QStringLiteral("runningSince")).toInteger();
    EXPECT_GT(runningSince, 0);
    publish(SessionState::Activity::Waiting, QStringLiteral("waiting"), QStringLiteral("permission prompt"));
    QStringList lines;
    for (int i = 0; i < 5; ++i)
        lines += tick(snapshot());
    EXPECT_EQ(monitor->processes()[30].status, Status::Running);
    EXPECT_EQ(count(lines, QStringLiteral("🙋 [Notification] SENDING 'Claude #1 · api needs you': permission prompt")), 1);
    ASSERT_EQ(world.notifier->sent.size(), 1);
    EXPECT_EQ(world.notifier->sent.at(0), qMakePair(QStringLiteral("Claude #1 · api needs you"),
                                                    QStringLiteral("Permission prompt in api")));
    EXPECT_EQ(world.notifier->instances.at(0), 30); // clickable to its terminal
    EXPECT_EQ(document().value(QStringLiteral("waitingFor")).toString(), QStringLiteral("permission prompt"));
    EXPECT_EQ(document().value(QStringLiteral("status")).toString(), QStringLiteral("running"));
    EXPECT_EQ(item.titles.isEmpty() ? QString() : item.titles.last(),
              QStringLiteral("  Claude #1 · api: Needs you: permission prompt"));

    publish(SessionState::Activity::Busy, QStringLiteral("busy"));
    lines = tick(snapshot());
    EXPECT_EQ(world.notifier->withdrawn, (QList<qint64>{30}));
    EXPECT_FALSE(document().contains(QStringLiteral("waitingFor")));
    EXPECT_EQ(document().value(QStringLiteral("runningSince")).toInteger(), runningSince);
    EXPECT_EQ(item.titles.last(), QStringLiteral("  Claude #1 · api: Running"));

    world.preferences->setString(PreferenceKey::instanceName(30), QStringLiteral("my api"));
    publish(SessionState::Activity::Idle, QStringLiteral("idle"));
    tick(snapshot());
    EXPECT_EQ(monitor->processes()[30].status, Status::Done);
    ASSERT_EQ(world.notifier->sent.size(), 2); // the cool-down holds back no finish the session reported
    EXPECT_EQ(world.notifier->sent.at(1),
              qMakePair(QStringLiteral("my api finished"),
                        QStringLiteral("Claude instance has completed execution — finished after 14 s in api.")));
    EXPECT_EQ(document().value(QStringLiteral("customName")).toString(), QStringLiteral("my api"));
    EXPECT_EQ(document().value(QStringLiteral("name")).toString(), QStringLiteral("Claude #1"));
    EXPECT_EQ(document().value(QStringLiteral("runningSince")).toInteger(), runningSince);
    EXPECT_EQ(world.notifier->withdrawn.size(), 1);
}

namespace {

// Phones hear of every wait (once each) and every finish, whatever the desktop notices'
// switch says; never without a mirror, where no phone can have subscribed.
TEST_F(SessionMonitorTest, PhonesHearOfEachWaitAndFinishWithDesktopNoticesOff)
{
    for (const bool withDatabase : {true, false}) {
        SCOPED_TRACE(withDatabase ? "with the mirror" : "without it");
        auto pushes = std::make_shared<RecordingPush>();
        world.preferences->setBoolean(PreferenceKey::NotificationsEnabled, false);
        MonitorServices services = world.services(withDatabase);
        services.sessions = sessions;
        services.output = output;
        services.push = pushes;
        monitor = std::make_unique<VantrelMonitor>(&item, services);

        const auto snapshot = [] { return treeSnapshot({treeRow(30, 1, QStringLiteral("claude"))}); };
        SessionState state;
        state.cwd = QStringLiteral("/home/ann/src/api");
        state.name = QStringLiteral("checkout fix");
        const auto publish = [&](SessionState::Activity activity, const QString &status,
                                 std::optional<QString> waitingFor = std::nullopt) {
            state.activity = activity;
            state.status = status;
            state.waitingFor = std::move(waitingFor);
            sessions->setState(30, state);
        };
        publish(SessionState::Activity::Idle, QStringLiteral("idle"));
        tick(snapshot());
        tick(snapshot());
        publish(SessionState::Activity::Busy, QStringLiteral("busy"));
        tick(snapshot());
        const WallTime runningAt = world.clock->now();
        publish(SessionState::Activity::Waiting, QStringLiteral("waiting"), QStringLiteral("permission prompt"));
        for (int i = 0; i < 3; ++i)
            tick(snapshot());
        const WallTime firstWaitAt = world.clock->now() - 4.0;
        publish(SessionState::Activity::Busy, QStringLiteral("busy"));
        tick(snapshot());
        publish(SessionState::Activity::Waiting, QStringLiteral("waiting"), QStringLiteral("an answer"));
        tick(snapshot());
        publish(SessionState::Activity::Idle, QStringLiteral("idle"));
        tick(snapshot());
        ASSERT_EQ(monitor->processes()[30].status, Status::Done);
        const WallTime doneAt = world.clock->now();
        tick(snapshot());
        tick(snapshot());
        EXPECT_TRUE(world.notifier->sent.isEmpty()); // the desktop's switch is off

        if (!withDatabase) {
            EXPECT_TRUE(pushes->sent.isEmpty());
            continue;
        }
        ASSERT_EQ(pushes->sent.size(), 3);
        for (const auto &[code, notice] : pushes->sent) {
            EXPECT_EQ(code, QStringLiteral("ABC-123-deadbeef"));
            EXPECT_EQ(notice.pid, 30);
            EXPECT_EQ(notice.name, QStringLiteral("checkout fix"));
            EXPECT_EQ(notice.folder, QStringLiteral("api"));
            EXPECT_EQ(notice.host, currentMachineInfo().host);
        }
        const push::PushNotice &wait = pushes->sent[0].second;
        EXPECT_EQ(wait.state, push::PushNotice::State::Waiting);
        EXPECT_EQ(wait.waitingFor, QStringLiteral("permission prompt"));
        EXPECT_EQ(wait.atMs, qint64(firstWaitAt * 1000));
        EXPECT_FALSE(wait.seconds);
        EXPECT_EQ(pushes->sent[1].second.waitingFor, QStringLiteral("an answer"));
        const push::PushNotice &done = pushes->sent[2].second;
        EXPECT_EQ(done.state, push::PushNotice::State::Done);
        EXPECT_EQ(done.seconds, qint64(doneAt - runningAt));
        EXPECT_EQ(done.atMs, qint64(doneAt * 1000));

        // Force Done, the menu's way of trying the phone's alert, sends one like a real finish.
        monitor->forceProcessStatus(30, Status::Running);
        monitor->forceProcessStatus(30, Status::Done);
        monitor->forceProcessStatus(30, Status::Done); // already done: nothing more
        ASSERT_EQ(pushes->sent.size(), 4);
        EXPECT_EQ(pushes->sent[3].second.state, push::PushNotice::State::Done);
        EXPECT_EQ(pushes->sent[3].second.folder, QStringLiteral("api"));
    }
}

} // namespace

namespace {

// Types nothing: says what a terminal would have done, and what the session's files say
// before and after.
class FakeTyping final : public PromptTyping
{
public:
    std::optional<QString> whyNoTyping(qint64, const std::optional<QString> &) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return why;
    }
    std::optional<PromptNow> promptNow(qint64) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return typedChoices.isEmpty() ? before : after;
    }
    TypedAnswer type(qint64, const std::optional<QString> &hint, PromptChoice choice) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (typed.kind == TypedAnswer::Kind::Typed)
            typedChoices.append(choice);
        hints.append(hint);
        return typed;
    }
    void reset(PromptNow now, TypedAnswer result, std::optional<PromptNow> afterwards)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        before = std::move(now);
        typed = std::move(result);
        after = std::move(afterwards);
        typedChoices.clear();
        hints.clear();
    }
    QList<PromptChoice> choices()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return typedChoices;
    }
    std::optional<QString> why;
    QList<std::optional<QString>> hints;

private:
    std::mutex m_mutex;
    std::optional<PromptNow> before, after;
    TypedAnswer typed;
    QList<PromptChoice> typedChoices;
};

PromptNow atPrompt(qint64 updatedAtMs, const QString &toolUseId)
{
    return PromptNow{true, updatedAtMs, PendingToolCall{toolUseId, QStringLiteral("Bash"), QStringLiteral("npm test")}};
}

} // namespace

// A permission prompt: its notice names the call and carries Allow once/Deny; a button types
// its choice once the prompt is read afresh and found the same; every other outcome types
// nothing or says why, one line each.
TEST_F(SessionMonitorTest, APromptIsAnsweredOnlyWhileItIsTheSame)
{
    auto typing = std::make_shared<FakeTyping>();
    MonitorServices services = world.services();
    services.sessions = sessions;
    services.output = output;
    services.typing = typing;
    monitor.reset();
    monitor = std::make_unique<VantrelMonitor>(&item, services);
    const auto snapshot = [] { return treeSnapshot({treeRow(30, 1, QStringLiteral("claude"))}); };
    SessionState state;
    state.cwd = QStringLiteral("/home/ann/src/api");
    state.tmux = QStringLiteral("w:@0.%3");
    state.activity = SessionState::Activity::Busy;
    state.status = QStringLiteral("busy");
    sessions->setState(30, state);
    sessions->setTranscript(30, true);
    tick(snapshot());
    tick(snapshot());
    state.activity = SessionState::Activity::Waiting;
    state.status = QStringLiteral("waiting");
    state.waitingFor = QStringLiteral("permission prompt");
    state.updatedAtMs = 5000;
    sessions->setState(30, state);
    sessions->setPendingCall(30, PendingToolCall{QStringLiteral("toolu_1"), QStringLiteral("Bash"), QStringLiteral("npm test")});
    tick(snapshot());
    tick(snapshot());
    EXPECT_EQ(monitor->sessionFacts(30).promptUpdatedAtMs, 5000);
    EXPECT_EQ(monitor->whyNoAnswer(30), std::nullopt);
    ASSERT_EQ(world.notifier->sent.size(), 1);
    EXPECT_EQ(world.notifier->sent.at(0).second, QStringLiteral("Permission prompt in api\nBash: npm test"));
    ASSERT_TRUE(world.notifier->actions.contains(0));
    const auto [buttons, withoutButtons] = world.notifier->actions.value(0);
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[0].key, QStringLiteral("answer:allow:30:5000:toolu_1"));
    EXPECT_EQ(buttons[0].label, QStringLiteral("Allow once"));
    EXPECT_EQ(buttons[1].key, QStringLiteral("answer:deny:30:5000:toolu_1"));
    EXPECT_EQ(buttons[1].label, QStringLiteral("Deny"));
    EXPECT_EQ(withoutButtons, QStringLiteral("Answer at the terminal: notices here take no answers"));

    QSignalSpy finished(monitor.get(), &VantrelMonitor::answerFinished);
    const auto outcomeOf = [&]() -> std::optional<AnswerOutcome> {
        if (!finished.wait(10000))
            return std::nullopt;
        return finished.takeFirst().value(1).value<AnswerOutcome>();
    };
    TypedAnswer typed;
    typed.kind = TypedAnswer::Kind::Typed;
    typed.where = QStringLiteral("tmux pane %3");
    PromptNow left;
    left.promptUpdatedAtMs = 9000;

    // The notice's button: typed into the pane the session file names, then the session left.
    typing->reset(atPrompt(5000, QStringLiteral("toolu_1")), typed, left);
    log.take();
    ASSERT_TRUE(world.notifier->pressed);
    world.notifier->pressed(30, buttons[0].key);
    EXPECT_EQ(outcomeOf(), AnswerOutcome::Delivered);
    EXPECT_EQ(typing->choices(), QList<PromptChoice>{PromptChoice::AllowOnce});
    EXPECT_EQ(typing->hints, (QList<std::optional<QString>>{QStringLiteral("w:@0.%3")}));
    EXPECT_EQ(log.take().filter(QStringLiteral("✋")),
              QStringList{QStringLiteral("✋ [Answer] PID 30: allowed once from notice (Bash: npm test)")});
    ASSERT_TRUE(monitor->lastAnswer(30));
    EXPECT_EQ(lastAnswerText(*monitor->lastAnswer(30)), QStringLiteral("Last answer: allowed once (Bash: npm test) from notice"));

    struct Case
    {
        const char *what;
        PromptNow before;
        TypedAnswer::Kind kind;
        std::optional<PromptNow> after;
        AnswerOutcome outcome;
        bool typed;
        QString why;
    };
    const QList<Case> cases = {
        {"a later prompt", atPrompt(6000, QStringLiteral("toolu_1")), TypedAnswer::Kind::Typed, left,
         AnswerOutcome::PromptChanged, false, QStringLiteral("the session no longer waits at that prompt")},
        {"another call", atPrompt(5000, QStringLiteral("toolu_2")), TypedAnswer::Kind::Typed, left,
         AnswerOutcome::PromptChanged, false, QStringLiteral("the session no longer waits at that prompt")},
        {"no way into the terminal", atPrompt(5000, QStringLiteral("toolu_1")), TypedAnswer::Kind::NoWay, left,
         AnswerOutcome::NoWayToType, false, QStringLiteral("its terminal takes no typed answers")},
        {"the pane shows something else", atPrompt(5000, QStringLiteral("toolu_1")), TypedAnswer::Kind::NotShown, left,
         AnswerOutcome::PromptChanged, false, QStringLiteral("its pane does not show the permission choices")},
        {"the terminal refused", atPrompt(5000, QStringLiteral("toolu_1")), TypedAnswer::Kind::Failed, left,
         AnswerOutcome::Failed, false, QStringLiteral("tmux pane %3: tmux send-keys: no such pane")},
        {"typed, the prompt stayed", atPrompt(5000, QStringLiteral("toolu_1")), TypedAnswer::Kind::Typed,
         atPrompt(5000, QStringLiteral("toolu_1")), AnswerOutcome::NotConfirmed, true,
         QStringLiteral("typed into tmux pane %3, but the session still shows the prompt")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TypedAnswer result = typed;
        result.kind = c.kind;
        if (c.kind == TypedAnswer::Kind::NoWay)
            result.why = QStringLiteral("its terminal takes no typed answers");
        else if (c.kind == TypedAnswer::Kind::NotShown)
            result.why = QStringLiteral("its pane does not show the permission choices");
        else if (c.kind == TypedAnswer::Kind::Failed)
            result.why = QStringLiteral("tmux send-keys: no such pane");
        typing->reset(c.before, result, c.after);
        monitor->answerPrompt(PromptAnswer{30, PromptChoice::Deny, QStringLiteral("phone 4F2A"), 5000, QStringLiteral("toolu_1")});
        EXPECT_EQ(outcomeOf(), c.outcome);
        EXPECT_EQ(typing->choices().size(), c.typed ? 1 : 0);
        EXPECT_EQ(log.take().filter(QStringLiteral("✋")),
                  QStringList{QStringLiteral("✋ [Answer] PID 30: denied from phone 4F2A not given: %1 (Bash: npm test)").arg(c.why)});
    }

    // A button of another instance's notice, or of another form, answers nothing here.
    EXPECT_FALSE(answerOfNoticeAction(31, buttons[0].key));
    EXPECT_FALSE(answerOfNoticeAction(30, QStringLiteral("answer:allow:30:5000:toolu 1")));
    EXPECT_FALSE(answerOfNoticeAction(30, QStringLiteral("default")));

    // A terminal that takes no typed answers: the next prompt's notice says so, and has no buttons.
    typing->why = QStringLiteral("its terminal takes no typed answers");
    state.activity = SessionState::Activity::Busy;
    state.status = QStringLiteral("busy");
    state.waitingFor.reset();
    sessions->setState(30, state);
    sessions->setPendingCall(30, std::nullopt);
    tick(snapshot());
    state.activity = SessionState::Activity::Waiting;
    state.status = QStringLiteral("waiting");
    state.waitingFor = QStringLiteral("permission prompt");
    state.updatedAtMs = 7000;
    sessions->setState(30, state);
    sessions->setPendingCall(30, PendingToolCall{QStringLiteral("toolu_3"), QStringLiteral("Bash"), QStringLiteral("rm -r build")});
    tick(snapshot());
    EXPECT_EQ(monitor->whyNoAnswer(30), QStringLiteral("its terminal takes no typed answers"));
    EXPECT_EQ(world.notifier->sent.last().second,
              QStringLiteral("Permission prompt in api\nBash: rm -r build\nAnswer at the terminal: its terminal takes no typed answers"));
    EXPECT_FALSE(world.notifier->actions.contains(int(world.notifier->sent.size()) - 1));
}
