// The mirror of the instance table, against a recording database client.

#include "InstanceDocument.h"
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
    EXPECT_TRUE(log.lines().contains(QStringLiteral("🔵 [Monitor] Setting up Firebase with pairing code: •••")));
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

    world.metrics->set(11, 4.0, 100);
    tick({psLine(11, "claude")});
    calls = takeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls.front().path, QStringLiteral("users/ABC-123-deadbeef/instances/11"));
}

// Every open companion downloads each write: a document goes only when something a
// reader sees has changed. Its time alone is no change; the machine's heartbeat is
// the proof of life.
TEST_F(CloudSyncTest, ADocumentIsWrittenOnlyWhenWhatTheCompanionShowsChanged)
{
    start();
    world.metrics->set(11, 3.0, 100);
    world.metrics->set(12, 3.0, 100);
    tick({psLine(11, "claude"), psLine(12, "claude")});
    ASSERT_EQ(takeCalls().size(), 3u); // the branch cleared, then both documents
    world.clock->advance(2.0);
    tick({psLine(11, "claude"), psLine(12, "claude")});
    ASSERT_EQ(takeCalls().size(), 2u); // sampled from the second tick on

    const auto pathsWritten = [&] {
        QStringList paths;
        for (const auto &call : takeCalls())
            paths.append(call.method + QLatin1Char(' ') + call.path);
        return paths;
    };
    for (int i = 0; i < 5; ++i) {
        world.clock->advance(2.0);
        tick({psLine(11, "claude"), psLine(12, "claude")});
    }
    EXPECT_EQ(pathsWritten(), QStringList()) << "nothing changed";

    // Below what the companion shows (one decimal, whole megabytes): still nothing.
    world.metrics->set(12, 3.04, 100);
    tick({psLine(11, "claude"), psLine(12, "claude")});
    EXPECT_EQ(pathsWritten(), QStringList());

    const QString document12 = QStringLiteral("set users/ABC-123-deadbeef/instances/12");
    world.metrics->set(12, 3.1, 100);
    tick({psLine(11, "claude"), psLine(12, "claude")});
    EXPECT_EQ(pathsWritten(), QStringList{document12});
    world.metrics->set(12, 3.1, 101);
    tick({psLine(11, "claude"), psLine(12, "claude")});
    EXPECT_EQ(pathsWritten(), QStringList{document12});

    monitor->forceProcessStatus(12, Status::Done);
    EXPECT_EQ(pathsWritten(), QStringList{document12});
    world.preferences->setString(PreferenceKey::instanceName(11), QStringLiteral("Reviewer"));
    tick({psLine(11, "claude"), psLine(12, "claude")});
    EXPECT_TRUE(pathsWritten().contains(QStringLiteral("set users/ABC-123-deadbeef/instances/11")));

    // Every document again now and then, in case the branch was changed elsewhere.
    world.clock->advance(VantrelMonitor::kFullMirrorIntervalSeconds);
    tick({psLine(11, "claude"), psLine(12, "claude")});
    EXPECT_EQ(pathsWritten().size(), 2);

    // A new database starts its branch whole.
    world.metrics->set(11, 3.0, 100);
    monitor->setDatabase(world.database);
    takeCalls();
    tick({psLine(11, "claude"), psLine(12, "claude")});
    const QStringList afterNewDatabase = pathsWritten().filter(QStringLiteral("/instances"));
    EXPECT_EQ(afterNewDatabase.size(), 3) << afterNewDatabase.join(QLatin1String(", ")).toStdString();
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
        bool firstLaunchDone = true;
    } cases[] = {
        {std::nullopt, true, "⚠️ [Monitor] No pairing code found for Firebase"},
        // Before the first launch made a code, none is no fault.
        {std::nullopt, true, "🔵 [Monitor] No pairing code yet: the mirror starts once the pairing window has made one",
         false},
        {QStringLiteral("a.b/c"), true, "⚠️ [Monitor] The stored pairing code cannot name a database node; not syncing"},
        {QStringLiteral(""), true, "⚠️ [Monitor] The stored pairing code cannot name a database node; not syncing"},
        {kCode, false, "⚠️ [Monitor] No database URL configured; the cloud mirror is off"},
    };
    for (const auto &c : cases) {
        world = FakeWorld();
        if (c.firstLaunchDone)
            world.preferences->setBoolean(PreferenceKey::FirstLaunchDone, true);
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

// A command line's invisible controls and secrets never reach the table, the log or a
// document, and a huge one costs each diagnostic line no more than the document's
// 1,000 characters.
TEST_F(CloudSyncTest, CommandsAreWrittenWithoutControlsOrSecretsAndCutInTheLog)
{
    start();
    const QString huge = QStringLiteral("claude --resume ") + QString(100000, QLatin1Char('x'));
    tick({psLine(21, QStringLiteral("claude \u202E--accessToken=abc123 https://h/?token=zz \u2066x")), psLine(22, huge)});

    const auto table = monitor->processes();
    EXPECT_EQ(table.value(21).command, QStringLiteral("claude --accessToken=••• https://h/?token=••• x"));
    const QString found22 = QStringLiteral("🔵 [Monitor] Found process via ps: PID 22, command: ");
    bool sawFound22 = false;
    for (const QString &line : log.lines()) {
        EXPECT_FALSE(line.contains(QChar(0x202E)) || line.contains(QChar(0x2066))) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("abc123")) || line.contains(QStringLiteral("zz"))) << line.toStdString();
        EXPECT_LE(line.size(), found22.size() + kDocumentCommandLimit) << line.left(200).toStdString();
        if (line.startsWith(found22)) {
            sawFound22 = true;
            EXPECT_TRUE(line.endsWith(QChar(0x2026))) << "cut as the document is";
        }
    }
    EXPECT_TRUE(sawFound22);
    for (const auto &call : takeCalls()) {
        if (call.path.endsWith(QStringLiteral("/21"))) {
            EXPECT_EQ(call.document.value("command").toString(), table.value(21).command);
        }
        if (call.path.endsWith(QStringLiteral("/22"))) {
            EXPECT_EQ(call.document.value("command").toString().size(), kDocumentCommandLimit);
        }
    }
}

// A replaced code's branch is deleted; until the database has taken that, the code is
// remembered in the preferences and the deletion asked again at every start and every
// reconnection. The code in use is never cleared, and nothing but a code names a branch.
TEST_F(CloudSyncTest, AReplacedCodeIsRememberedUntilItsBranchIsDeleted)
{
    const QString newCode = QStringLiteral("XYZ-789-0badf00d");
    const auto removals = [this] {
        QStringList paths;
        for (const auto &call : takeCalls()) {
            if (call.method == QStringLiteral("remove"))
                paths.append(call.path);
        }
        return paths;
    };
    start();
    world.database->answerRemovals = false; // unreachable
    world.preferences->setString(PreferenceKey::PairingCode, newCode);
    takeCalls();
    const std::shared_ptr<const CodeClearing> clearing = monitor->updateFirebaseReference();
    ASSERT_TRUE(clearing);
    EXPECT_EQ(clearing->state, CodeClearing::NotYet);
    EXPECT_EQ(removals(), QStringList{QStringLiteral("users/") + kCode});
    EXPECT_EQ(world.preferences->string(PreferenceKey::CodesToClear), kCode);

    // Quit and start again, the database still unreachable: asked again, still remembered.
    monitor.reset();
    monitor = std::make_unique<VantrelMonitor>(nullptr, world.services());
    EXPECT_EQ(removals(), QStringList{QStringLiteral("users/") + kCode});
    EXPECT_EQ(world.preferences->string(PreferenceKey::CodesToClear), kCode);

    // The database is back: asked again, taken, forgotten.
    world.database->answerRemovals = true;
    ASSERT_TRUE(world.database->reconnected);
    world.database->reconnected();
    EXPECT_EQ(removals(), QStringList{QStringLiteral("users/") + kCode});
    EXPECT_EQ(world.preferences->string(PreferenceKey::CodesToClear), std::nullopt);
    EXPECT_TRUE(log.lines().contains(QStringLiteral("🔥 [Firebase] Deleted the data of a replaced pairing code")));

    // What the list may hold besides: the code in use (never cleared, only forgotten)
    // and text that would address another node (never used).
    world.preferences->setString(PreferenceKey::CodesToClear, newCode + QStringLiteral(",users/x,a.b,,") + kCode);
    monitor.reset();
    monitor = std::make_unique<VantrelMonitor>(nullptr, world.services());
    EXPECT_EQ(removals(), QStringList{QStringLiteral("users/") + kCode});
    EXPECT_EQ(world.preferences->string(PreferenceKey::CodesToClear), std::nullopt);
    for (const QString &line : log.lines())
        EXPECT_FALSE(line.contains(kCode) || line.contains(newCode)) << "a code reached the log";

    // Without a database nothing is remembered: there is no branch to clear.
    monitor.reset();
    monitor = std::make_unique<VantrelMonitor>(nullptr, world.services(false));
    world.preferences->setString(PreferenceKey::PairingCode, kCode);
    EXPECT_EQ(monitor->updateFirebaseReference(), nullptr);
    EXPECT_EQ(world.preferences->string(PreferenceKey::CodesToClear), std::nullopt);
}

} // namespace
