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
    ASSERT_EQ(calls.size(), 2u);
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

TEST_F(CloudSyncTest, NewCodeMovesWritesAndRemovalsToTheNewBranch)
{
    start();
    tick({psLine(11, "claude"), psLine(12, "claude")});
    world.preferences->setString(PreferenceKey::PairingCode, QStringLiteral("XYZ-999-0badf00d"));
    monitor->updateFirebaseReference();
    takeCalls();
    tick({psLine(11, "claude")});
    for (const auto &call : takeCalls())
        EXPECT_TRUE(call.path.startsWith(QStringLiteral("users/XYZ-999-0badf00d/instances/"))) << call.path.toStdString();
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
        EXPECT_TRUE(log.lines().contains(QStringLiteral("⚠️ [Firebase] Firebase ref is nil, cannot sync")));
    }
}

} // namespace
