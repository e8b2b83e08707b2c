// The end of an instance's process, and the fallback's notices: a headless run
// (`claude -p`) is announced when it exits, unless a signal ended it; the fallback names
// the process's folder and times a task to its last sample at work.

#include "MonitorFakes.h"
#include "VantrelMonitor.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

ProcessRow row(qint64 pid, const QString &command)
{
    ProcessRow r;
    r.pid = pid;
    r.parentPid = 1;
    r.command = command;
    r.startTime = quint64(pid) * 10;
    return r;
}

ProcessSnapshot snapshotOf(std::vector<ProcessRow> listed)
{
    ProcessSnapshot snapshot;
    snapshot.lineCount = int(listed.size()) + 1;
    snapshot.listed = std::move(listed);
    snapshot.treeComplete = true;
    return snapshot;
}

class ProcessEndMonitor : public ::testing::Test
{
protected:
    FakeWorld world;
    RecordingStatusItem item;
    CapturedLog log;
    std::shared_ptr<ScriptedSessions> sessions = std::make_shared<ScriptedSessions>();
    std::shared_ptr<ScriptedOutput> output = std::make_shared<ScriptedOutput>();
    std::shared_ptr<ScriptedFolders> folders = std::make_shared<ScriptedFolders>();
    std::unique_ptr<VantrelMonitor> monitor;

    void make(bool withSessions)
    {
        world.preferences->setBoolean(PreferenceKey::NotificationsEnabled, true);
        MonitorServices services = world.services(false);
        if (withSessions)
            services.sessions = sessions;
        services.output = output;
        services.folders = folders;
        monitor = std::make_unique<VantrelMonitor>(&item, services);
    }

    QStringList tick(std::vector<ProcessRow> listed)
    {
        world.clock->advance(2.0);
        world.listing->push(snapshotOf(std::move(listed)));
        monitor->scanProcesses();
        QCoreApplication::processEvents();
        return log.take();
    }
    static int count(const QStringList &lines, const QString &prefix)
    {
        return int(std::count_if(lines.begin(), lines.end(), [&](const QString &l) { return l.startsWith(prefix); }));
    }
};

const QString kRun = QStringLiteral("claude -p --output-format text write the changelog");

// A 16 s headless run: in the table from its first tick, "running" from its first
// sample whatever its CPU or its file says, then gone.
TEST_F(ProcessEndMonitor, AHeadlessRunIsAnnouncedOnceWhenItExitsUnlessASignalEndedIt)
{
    const struct
    {
        bool withSessions;
        ProcessEnd end;
        bool announced;
    } cases[] = {
        {true, ProcessEnd::Completed, true}, {true, ProcessEnd::Signalled, false},
        {true, ProcessEnd::Unknown, true},   {false, ProcessEnd::Unknown, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.withSessions ? "session file, " : "fallback, ") + processEndText(c.end));
        world = FakeWorld();
        log.take();
        make(c.withSessions);
        SessionState busy;
        busy.activity = SessionState::Activity::Busy;
        busy.status = QStringLiteral("busy");
        busy.cwd = QStringLiteral("/home/me/shop");
        sessions->setState(40, busy);
        sessions->ends.insert(40, c.end);
        folders->folders.insert(40, QStringLiteral("/home/me/shop"));
        world.metrics->set(40, 1.0); // waiting for the model: no CPU to speak of
        output->setPerRead(40, 0, 0); // and -p draws no spinner

        QStringList lines = tick({row(40, kRun)});
        for (int i = 0; i < 8; ++i) {
            lines += tick({row(40, kRun)});
            ASSERT_EQ(monitor->processes()[40].status, Status::Running);
        }
        EXPECT_EQ(count(lines, QStringLiteral("📊 Process 40 → RUNNING (headless run)")), 1);
        EXPECT_EQ(count(lines, QStringLiteral("✅ Process 40 → DONE")), 0);

        lines = tick({});
        if (c.announced) {
            EXPECT_EQ(monitor->processes()[40].status, Status::Done) << lines.join('\n').toStdString();
            ASSERT_EQ(world.notifier->sent.size(), 1);
            EXPECT_EQ(world.notifier->sent[0].first, QStringLiteral("Claude #1 · shop finished"));
            // From its discovery to the last tick it was alive: 8 samples, 16 s.
            EXPECT_EQ(world.notifier->sent[0].second,
                      QStringLiteral("Claude instance has completed execution — finished after 16 s in shop."));
            // Listed as "done" a while, back to "idle", then gone: never announced again.
            lines += tick({});
            world.scheduler.runAll();
            lines += tick({});
            EXPECT_FALSE(monitor->processes().contains(40));
            EXPECT_EQ(count(lines, QStringLiteral("✅ Process 40 → DONE")), 1);
            EXPECT_EQ(world.notifier->sent.size(), 1);
        } else {
            EXPECT_FALSE(monitor->processes().contains(40));
            EXPECT_TRUE(world.notifier->sent.isEmpty());
            EXPECT_TRUE(lines.contains(
                QStringLiteral("🛑 Process 40 (headless run) ended by a signal after 16.0s; not announced")));
        }
        monitor.reset();
    }
}

// A run seen at a single tick, gone before its first sample, has run all the same.
TEST_F(ProcessEndMonitor, AHeadlessRunShorterThanATickIsAnnouncedToo)
{
    make(true);
    sessions->ends.insert(41, ProcessEnd::Completed);
    const QStringList seen = tick({row(41, kRun)});
    EXPECT_TRUE(seen.contains(QStringLiteral("📊 Process 41 → RUNNING (headless run)")));
    EXPECT_EQ(monitor->processes()[41].status, Status::Running);
    tick({});
    EXPECT_EQ(monitor->processes()[41].status, Status::Done);
    ASSERT_EQ(world.notifier->sent.size(), 1);
    EXPECT_EQ(world.notifier->sent[0].second.toStdString(), "Claude instance has completed execution — finished after 0 s.");
}

// An interactive session that ends mid-task was quit by its user: nothing finished.
TEST_F(ProcessEndMonitor, AnInteractiveSessionThatEndsWhileRunningIsNotAnnounced)
{
    make(true);
    sessions->set(30, SessionState::Activity::Busy);
    sessions->ends.insert(30, ProcessEnd::Completed);
    for (int i = 0; i < 5; ++i)
        tick({row(30, QStringLiteral("claude --resume"))});
    ASSERT_EQ(monitor->processes()[30].status, Status::Running);
    tick({});
    EXPECT_FALSE(monitor->processes().contains(30));
    EXPECT_TRUE(world.notifier->sent.isEmpty());
}

// Without a session file: the notice names the process's own folder (read once) and
// times the task to its last sample at work, not to the detection 6-8 s later.
TEST_F(ProcessEndMonitor, TheFallbacksNoticeNamesTheFolderAndTimesTheWork)
{
    make(false);
    folders->folders.insert(50, QStringLiteral("/home/me/api/"));
    world.metrics->set(50, 1.0);
    output->setPerRead(50, 2 * 16, 2 * 2); // at the prompt
    const auto session = [] { return std::vector<ProcessRow>{row(50, QStringLiteral("claude"))}; };
    for (int i = 0; i < 4; ++i)
        tick(session());
    output->setPerRead(50, 2 * 450, 2 * 15); // the spinner: 20 s of work
    QStringList lines;
    for (int i = 0; i < 10; ++i)
        lines += tick(session());
    ASSERT_EQ(monitor->processes()[50].status, Status::Running);
    output->setPerRead(50, 2 * 16, 2 * 2);
    for (int i = 0; i < 6 && monitor->processes()[50].status == Status::Running; ++i)
        lines += tick(session());
    ASSERT_EQ(monitor->processes()[50].status, Status::Done) << lines.join('\n').toStdString();
    ASSERT_EQ(world.notifier->sent.size(), 1);
    // Running from the second busy sample (the mean passes 30 %) to the last busy one.
    EXPECT_EQ(world.notifier->sent[0].second.toStdString(),
              "Claude instance has completed execution — finished after 16 s in api.");
    EXPECT_EQ(monitor->sessionFacts(50).folder, QStringLiteral("api"));
    EXPECT_EQ(folders->reads, 1);
}

} // namespace
