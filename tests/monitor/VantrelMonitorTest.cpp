#include "MonitorFakes.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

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

TEST_F(MonitorTest, NumberingCountsTheTableAndRepeatsAfterARemoval)
{
    tick({psLine(101, "claude"), psLine(102, "claude")});
    tick({psLine(102, "claude")});
    tick({psLine(102, "claude"), psLine(103, "/usr/local/bin/claude --continue")});

    const auto table = monitor->processes();
    ASSERT_EQ(table.keys(), (QList<qint64>{102, 103}));
    EXPECT_EQ(table[102].number, 2);
    EXPECT_EQ(table[103].number, 2);
    EXPECT_EQ(table[103].name, QStringLiteral("Claude #2"));
    EXPECT_EQ(table[103].command, QStringLiteral("claude --continue"));
    EXPECT_EQ(table[103].status, QStringLiteral("idle"));
    EXPECT_EQ(table[103].cpu, 0.0);
    EXPECT_EQ(table[103].startTime, world.clock->now());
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
    EXPECT_EQ(item.titles.last(), QStringLiteral("  Idle"));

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
    world.listing->push(ProcessListingResult{ProcessListingResult::Outcome::Listed, std::nullopt, {}});
    monitor->scanProcesses();
    processEvents();
    const QStringList lines = log.take();
    EXPECT_EQ(lines.first(), QStringLiteral("🔵 [Monitor] No processes found via ps command"));
    EXPECT_TRUE(lines.contains(QStringLiteral("❌ Process 5 removed")));
    EXPECT_TRUE(monitor->processes().isEmpty());
    EXPECT_EQ(item.titles.last(), QString());
}

TEST_F(MonitorTest, StartFailureStillRunsTheRemovalPass)
{
    tick({psLine(5, "claude")});
    log.take();
    world.listing->push(ProcessListingResult{ProcessListingResult::Outcome::StartFailed, std::nullopt,
                                             QStringLiteral("No such file or directory")});
    monitor->scanProcesses();
    const QStringList lines = log.take();
    EXPECT_EQ(lines.first(), QStringLiteral("Error scanning processes: No such file or directory"));
    EXPECT_TRUE(monitor->processes().isEmpty());
}

TEST_F(MonitorTest, TimedOutListingEndsTheTickWithoutRemovalTitleOrSync)
{
    tick({psLine(5, "claude")});
    const int titles = int(item.titles.size());
    log.take();
    world.listing->push(ProcessListingResult{ProcessListingResult::Outcome::TimedOut, std::nullopt, {}});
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
    EXPECT_EQ(item.titles.last(), QStringLiteral("  Waiting For Input"));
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
