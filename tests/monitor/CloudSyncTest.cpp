// The mirror of the instance table, against a recording database client.

#include "MonitorFakes.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

const QString kCode = QStringLiteral("ABC-123-deadbeef");

class CloudSyncTest : public ::testing::Test
{
protected:
    FakeWorld world;
    CapturedLog log;
    std::unique_ptr<VantrelMonitor> monitor;

    void start(const std::optional<QString> &code = kCode, bool withDatabase = true)
    {
        if (code)
            world.preferences->setString(PreferenceKey::PairingCode, *code);
        monitor = std::make_unique<VantrelMonitor>(nullptr, world.services(withDatabase));
    }
    void tick(const QStringList &psLines)
    {
        world.listing->pushLines(psLines);
        monitor->scanProcesses();
    }
    std::vector<RecordingDatabase::Call> takeCalls()
    {
        auto calls = std::move(world.database->calls);
        world.database->calls.clear();
        return calls;
    }
};

TEST_F(CloudSyncTest, EveryTickWritesOneDocumentPerInstance)
{
    start();
    EXPECT_TRUE(log.lines().contains(QStringLiteral("🔵 [Monitor] Setting up Firebase with pairing code: ")));
    for (const QString &line : log.lines())
        EXPECT_FALSE(line.contains(kCode)) << "the code must never be logged";

    tick({psLine(11, "claude")});
    world.metrics->set(11, 12.25, 512);
    tick({psLine(11, "claude")});
    const auto calls = takeCalls();
    ASSERT_EQ(calls.size(), 3u); // the first sync clears the branch before its document
    const RecordingDatabase::Call &last = calls.back();
    EXPECT_EQ(last.method, QStringLiteral("set"));
    EXPECT_EQ(last.path, QStringLiteral("users/ABC-123-deadbeef/instances/11"));
    EXPECT_EQ(last.document.value("pid").toInteger(), 11);
    EXPECT_EQ(last.document.value("cpu").toDouble(), 12.3);
    EXPECT_EQ(last.document.value("memory").toInteger(), 512);
    EXPECT_EQ(last.document.value("status").toString(), QStringLiteral("idle"));
    EXPECT_EQ(last.document.value("name").toString(), QStringLiteral("Claude #1"));
    EXPECT_EQ(last.document.value("timestamp").toInteger(), qint64(world.clock->now() * 1000));
    EXPECT_TRUE(last.document.contains("stateChangeTime"));
    EXPECT_FALSE(last.document.contains("runningStartTime")); // never running yet
    EXPECT_TRUE(log.lines().contains(QStringLiteral("🔥 [Firebase] Syncing 1 processes to Firebase")));
    EXPECT_TRUE(log.lines().contains(QStringLiteral("🔥 [Firebase] Syncing PID 11: status=idle, cpu=12.2%, memory=512MB")))
        << log.lines().join(QLatin1Char('\n')).toStdString();
}

TEST_F(CloudSyncTest, RemovalDeletesTheDocumentAndAnEmptyTableWritesNothing)
{
    start();
    tick({psLine(11, "claude")});
    takeCalls();
    tick({});
    const auto calls = takeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls.front().method, QStringLiteral("remove"));
    EXPECT_EQ(calls.front().path, QStringLiteral("users/ABC-123-deadbeef/instances/11"));
    EXPECT_TRUE(log.lines().contains(QStringLiteral("🔥 [Firebase] Syncing 0 processes to Firebase")));
}

// A user makes a new code to cut off the phone that holds the old one: the old branch
// goes, and the new one starts out holding exactly the live instances.
TEST_F(CloudSyncTest, NewCodeRemovesTheOldBranchAndMovesEverythingToTheNewOne)
{
    start();
    tick({psLine(11, "claude"), psLine(12, "claude")});
    world.preferences->setString(PreferenceKey::PairingCode, QStringLiteral("XYZ-999-0badf00d"));
    takeCalls();
    monitor->updateFirebaseReference();
    const auto removal = takeCalls();
    ASSERT_EQ(removal.size(), 1u);
    EXPECT_EQ(removal.front().method, QStringLiteral("remove"));
    EXPECT_EQ(removal.front().path, QStringLiteral("users/ABC-123-deadbeef"));

    tick({psLine(11, "claude")}); // 12 has ended meanwhile
    const auto calls = takeCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].method, QStringLiteral("remove"));
    EXPECT_EQ(calls[1].path, QStringLiteral("users/XYZ-999-0badf00d/instances"));
    EXPECT_EQ(calls[2].method, QStringLiteral("set"));
    EXPECT_EQ(calls[2].path, QStringLiteral("users/XYZ-999-0badf00d/instances/11"));
    for (const auto &call : calls)
        EXPECT_TRUE(call.path.startsWith(QStringLiteral("users/XYZ-999-0badf00d/"))) << call.path.toStdString();
}

// Documents of processes that ended while the program was not running would stay for
// good: the first sync after start clears the branch, then the live instances' go.
TEST_F(CloudSyncTest, FirstSyncClearsTheBranchThenDocumentsAreWrittenAsAlways)
{
    start();
    tick({psLine(11, "claude")});
    auto calls = takeCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, QStringLiteral("remove"));
    EXPECT_EQ(calls[0].path, QStringLiteral("users/ABC-123-deadbeef/instances"));
    EXPECT_EQ(calls[1].method, QStringLiteral("set"));
    EXPECT_EQ(calls[1].path, QStringLiteral("users/ABC-123-deadbeef/instances/11"));

    tick({psLine(11, "claude")});
    calls = takeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls.front().path, QStringLiteral("users/ABC-123-deadbeef/instances/11"));
}

TEST_F(CloudSyncTest, ForcedStatusIsSyncedAtOnce)
{
    start();
    tick({psLine(11, "claude")});
    takeCalls();
    monitor->forceProcessStatus(11, Status::Done);
    const auto calls = takeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls.front().document.value("status").toString(), Status::Done);
    EXPECT_EQ(calls.front().document.value("cpu").toDouble(), 0.5);
}

TEST_F(CloudSyncTest, WithoutAUsableCodeOrDatabaseNothingIsWritten)
{
    const struct {
        std::optional<QString> code;
        bool database;
        const char *expectedLine;
    } cases[] = {
        {std::nullopt, true, "⚠️ [Monitor] No pairing code found for Firebase"},
        {QStringLiteral("a.b/c"), true, "⚠️ [Monitor] The stored pairing code cannot name a database node; not syncing"},
        {QStringLiteral(""), true, "⚠️ [Monitor] The stored pairing code cannot name a database node; not syncing"},
        {kCode, false, "⚠️ [Monitor] No database URL configured; the cloud mirror is off"},
    };
    for (const auto &c : cases) {
        world = FakeWorld();
        log.take();
        start(c.code, c.database);
        EXPECT_TRUE(log.lines().contains(QString::fromUtf8(c.expectedLine))) << c.expectedLine;
        EXPECT_FALSE(monitor->hasDatabaseReference());
        tick({psLine(11, "claude")});
        tick({});
        EXPECT_TRUE(world.database->calls.empty());
        // Said each tick while a configured mirror lacks a code; a mirror that is off by
        // configuration was told once, at the start.
        EXPECT_EQ(log.lines().contains(QStringLiteral("⚠️ [Firebase] Firebase ref is nil, cannot sync")), c.database);
    }
}

// Another user's processes (their command lines may hold that user's secrets) are
// neither instances nor logged; so are secrets in the user's own command lines.
TEST_F(CloudSyncTest, OnlyTheUsersOwnProcessesAreWatchedAndSecretsAreMasked)
{
    world.preferences->setString(PreferenceKey::PairingCode, kCode);
    MonitorServices services = world.services();
    services.watchedUserId = 1000;
    monitor = std::make_unique<VantrelMonitor>(nullptr, std::move(services));
    const auto row = [](qint64 pid, std::optional<qint64> user, const char *command) {
        ProcessRow r;
        r.pid = pid;
        r.userId = user;
        r.command = QString::fromUtf8(command);
        return r;
    };
    ProcessSnapshot snapshot;
    snapshot.lineCount = 4;
    snapshot.listed = {row(11, 1000, "claude --api-key=sk-SECRET123"), row(12, 1001, "claude --api-key=sk-OTHERS"),
                       row(13, std::nullopt, "claude")};
    world.listing->push(snapshot);
    monitor->scanProcesses();

    const auto table = monitor->processes();
    EXPECT_EQ(table.keys(), (QList<qint64>{11, 13}));
    EXPECT_EQ(table.value(11).command, QStringLiteral("claude --api-key=•••"));
    const QString lines = log.lines().join(QLatin1Char('\n'));
    EXPECT_TRUE(lines.contains(QStringLiteral("🔵 [Monitor] Found process via ps: PID 11, command: claude --api-key=•••")));
    EXPECT_FALSE(lines.contains(QStringLiteral("SECRET"))) << lines.toStdString();
    EXPECT_FALSE(lines.contains(QStringLiteral("PID 12"))) << lines.toStdString();
    const auto calls = takeCalls();
    QStringList paths;
    for (const auto &call : calls) {
        paths.append(call.path);
        if (call.path.endsWith(QStringLiteral("/11"))) {
            EXPECT_EQ(call.document.value("command").toString(), QStringLiteral("claude --api-key=•••"));
        }
    }
    EXPECT_TRUE(paths.contains(QStringLiteral("users/ABC-123-deadbeef/instances/11"))) << paths.join(' ').toStdString();
    EXPECT_FALSE(paths.contains(QStringLiteral("users/ABC-123-deadbeef/instances/12")));
}

} // namespace
