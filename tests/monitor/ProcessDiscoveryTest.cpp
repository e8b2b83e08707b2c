// Discovery through the ps pipeline, sampling and the shell runner against real processes.

#include "ChildProcesses.h"
#include "MonitorFakes.h"
#include "ShellCommand.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <thread>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// Gives the monitor the ps pipeline, real metrics and the system clock, and leaves its other
// services to FakeWorld. The discovery tests start real children, call scanProcesses themselves
// and compare the process table and the log; one of them puts its own ps first in PATH to force a
// time-out. The last test calls the shell runner directly, without a monitor.
std::unique_ptr<VantrelMonitor> realMonitor(FakeWorld &world)
{
    MonitorServices services = world.services();
    services.listing = makePipelineProcessListing();
    services.metrics = makeSelectedMetricsSource();
    services.clock = std::make_shared<SystemClock>();
    return std::make_unique<VantrelMonitor>(nullptr, std::move(services));
}

TEST(ProcessDiscovery, RealClaudeChildIsFoundAndRemovedAfterItExits)
{
    FakeWorld world;
    CapturedLog log;
    auto monitor = realMonitor(world);
    ClaudeChildren children;
    const pid_t pid = children.startSleeper();
    ASSERT_GT(pid, 0);

    monitor->scanProcesses();
    ASSERT_TRUE(monitor->processes().contains(pid));
    EXPECT_EQ(monitor->processes()[pid].command, QStringLiteral("claude 600"));
    EXPECT_TRUE(log.lines().contains(QStringLiteral("✅ New Claude process detected: PID %1").arg(pid)));

    ClaudeChildren::stop(pid);
    monitor->scanProcesses();
    EXPECT_FALSE(monitor->processes().contains(pid));
    EXPECT_TRUE(log.lines().contains(QStringLiteral("❌ Process %1 removed").arg(pid)));
}

TEST(ProcessDiscovery, OnlyClaudeItselfIsAnInstanceNeverWhatNamesItOrMonitorOrTracker)
{
    FakeWorld world;
    CapturedLog log;
    auto monitor = realMonitor(world);
    ClaudeChildren children;
    const pid_t plain = children.startSleeper();
    const QString activity = QStringLiteral(VANTREL_ACTIVITY_CHILD);
    const pid_t monitorArg = children.start(activity, {"idle", "600", "monitor", "0"}, QStringLiteral("claude-agent"));
    const pid_t trackerArg = children.start(activity, {"idle", "600", "tracker", "0"}, QStringLiteral("claude-agent"));
    const pid_t upperCase = children.start(activity, {"idle", "600"}, QStringLiteral("CLAUDE"));
    // Programs that merely name claude in an argument are candidates, never instances.
    const pid_t tail = children.start(activity, {"idle", "600", "CLAUDE.md", "0"}, QStringLiteral("tail"));
    const pid_t editor = children.start(activity, {"idle", "600", "claude-notes", "0"}, QStringLiteral("vim"));
    // No argument plays a part here: a name that merely begins with claude is not enough.
    const pid_t helper = children.start(activity, {"idle", "600"}, QStringLiteral("claude-helper"));
    monitor->scanProcesses();
    const auto table = monitor->processes();
    EXPECT_TRUE(table.contains(plain));
    EXPECT_TRUE(table.contains(upperCase)); // any letter case
    EXPECT_FALSE(table.contains(monitorArg));
    EXPECT_FALSE(table.contains(trackerArg));
    EXPECT_FALSE(table.contains(tail));
    EXPECT_FALSE(table.contains(editor));
    EXPECT_FALSE(table.contains(helper));
}

TEST(ProcessDiscovery, SlowListingTimesOutWithoutRemovalAndLeavesNoChildBehind)
{
    QTemporaryDir fakeBin(QDir::tempPath() + QStringLiteral("/vantrel-slow-ps-XXXXXX"));
    const QString pidFile = fakeBin.path() + QStringLiteral("/ps.pid");
    QFile script(fakeBin.path() + QStringLiteral("/ps"));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // bash writes its own PID, and exec then turns that same process into sleep, so the number in
    // the file stays valid for the process that has to disappear.
    script.write(QStringLiteral("#!/bin/bash\necho $$ > '%1'\nexec sleep 30\n").arg(pidFile).toUtf8());
    script.close();
    // A newly written file has no execute permission, and without it the script could not be run
    // as ps.
    script.setPermissions(script.permissions() | QFileDevice::ExeOwner);

    FakeWorld world;
    CapturedLog log;
    auto monitor = realMonitor(world);
    ClaudeChildren children;
    const pid_t pid = children.startSleeper();
    // This scan still finds the real ps, because PATH is changed only further down. It puts the
    // child into the table that the timed-out scan must leave alone.
    monitor->scanProcesses();
    ASSERT_TRUE(monitor->processes().contains(pid));
    ClaudeChildren::stop(pid); // gone, but a timed-out tick must not remove it
    log.take();

    const QByteArray path = qgetenv("PATH");
    // Child processes inherit this PATH and find the slow ps first. The old directories stay
    // behind it, so bash, sleep and other commands are still found.
    qputenv("PATH", fakeBin.path().toLocal8Bit() + ':' + path);
    QElapsedTimer elapsed;
    elapsed.start();
    monitor->scanProcesses();
    const qint64 tookMs = elapsed.elapsed();
    qputenv("PATH", path);

    // Comparing the whole log also proves that no removal line was written.
    EXPECT_EQ(log.take(), QStringList{QStringLiteral("Process scan timed out")});
    // Shows that the scan really waited for the listing and did not fail at once.
    EXPECT_GE(tookMs, 900);
    EXPECT_TRUE(monitor->processes().contains(pid));

    QFile pidText(pidFile);
    ASSERT_TRUE(pidText.open(QIODevice::ReadOnly));
    const qint64 slowPs = pidText.readAll().trimmed().toLongLong();
    // toLongLong gives 0 for empty or unreadable text, so this catches a script that never
    // recorded its PID.
    ASSERT_GT(slowPs, 0);
    // The end of a process may show a little late, so it is polled. Five seconds is well below the
    // script's 30 s sleep, so the process cannot pass by simply finishing.
    EXPECT_TRUE(QTest::qWaitFor([slowPs] { return !processExists(slowPs); }, 5000))
        << "the pipeline's ps survived the time-out";
}

TEST(ShellCommand, StandardErrorCannotBlockTheChild)
{
    // Far more than a pipe holds, written to standard error.
    const ShellResult result = runShellCommand(
        QStringLiteral("head -c 1000000 /dev/zero >&2; echo done"), std::chrono::seconds(5));
    // If standard error went into a pipe that nobody emptied, head would block, echo would never
    // run, and the five seconds would pass without Finished.
    ASSERT_EQ(result.outcome, ShellResult::Outcome::Finished);
    // The output holds standard output alone; none of the million zero bytes is mixed in.
    EXPECT_EQ(result.output, QByteArray("done\n"));
}

} // namespace
