// The monitor's cloud mirror end to end: fake process table, metrics and clock, the
// real REST client, and a Firebase-compatible server on loopback (started by
// tests/support/with-firebase-server.sh). Everything is read back through the
// official JS SDK, as the phone companion reads it.

#include "CompanionDatabase.h"
#include "InstanceDocument.h"
#include "MonitorFakes.h"
#include "PairingCode.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// A start time with a fraction of a millisecond, so that whole-millisecond times are checked.
constexpr WallTime kStart = 1765900000.1234;

qint64 ms(WallTime time) { return qint64(std::floor(time * 1000.0)); }

// Waits until the test server's port refuses connections (or accepts them again, with
// `open`): the server acts on its signal a moment after it was sent.
bool serverPortIs(bool open)
{
    const QUrl url(testEnv("VANTREL_TEST_DATABASE_URL"));
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 10000) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(url.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        const int error = errno;
        ::close(fd);
        if (connected == open && (open || error == ECONNREFUSED))
            return true;
        QThread::msleep(20);
    }
    return false;
}

QString instancesOf(const QString &code) { return QStringLiteral("users/") + code + QStringLiteral("/instances"); }

// The companion's view of one document: the keys it may hold and the JSON type of each.
// Integers must arrive as whole numbers, never as strings.
void expectDocumentShape(const QJsonObject &document, bool hasRunningStart)
{
    enum Kind { Integer, Number, Text };
    const struct {
        const char *key;
        Kind kind;
    } keys[] = {
        {"pid", Integer},       {"cpu", Number},          {"memory", Integer},           {"status", Text},
        {"command", Text},      {"name", Text},           {"timestamp", Integer},        {"stateChangeTime", Integer},
        {"runningStartTime", Integer}, {"runningSince", Integer},
    };
    QStringList expectedKeys;
    for (const auto &k : keys) {
        const QString key = QString::fromLatin1(k.key);
        if (key == QLatin1String("runningStartTime") && !hasRunningStart)
            continue;
        // The start of the running stretch, only while it runs or has just finished.
        const QString status = document.value(QStringLiteral("status")).toString();
        if (key == QLatin1String("runningSince")
            && !(hasRunningStart && (status == QLatin1String("running") || status == QLatin1String("done"))))
            continue;
        expectedKeys << key;
        const QJsonValue value = document.value(key);
        if (k.kind == Text) {
            EXPECT_TRUE(value.isString()) << k.key;
        } else {
            EXPECT_TRUE(value.isDouble()) << k.key;
            if (k.kind == Integer) {
                EXPECT_EQ(value.toDouble(), std::trunc(value.toDouble())) << k.key;
            }
        }
    }
    expectedKeys.sort();
    EXPECT_EQ(document.keys(), expectedKeys);
}

class CloudMirror : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(testEnv("VANTREL_TEST_DATABASE_URL").isEmpty())
            << "run through tests/support/with-firebase-server.sh";
        // Only the client's own lines are kept (the per-tick lines would make the
        // memory check measure the log); every line is checked for the code.
        setLogSink([this](const QString &line) {
            std::lock_guard<std::mutex> lock(m_logMutex);
            for (const QString &code : m_codes) {
                if (line.contains(code))
                    m_leaks << line;
            }
            if (line.startsWith(QStringLiteral("🔥 [Firebase] ")) && !line.contains(QLatin1String("Syncing")))
                m_clientLines << line;
        });
    }

    void TearDown() override
    {
        monitor.reset();
        setLogSink(nullptr);
        std::lock_guard<std::mutex> lock(m_logMutex);
        EXPECT_TRUE(m_leaks.isEmpty()) << "the pairing code reached the log: "
                                       << m_leaks.join(QLatin1Char('\n')).toStdString();
    }

    QString newCode()
    {
        const QString code = generatePairingCode(systemRandomSource());
        std::lock_guard<std::mutex> lock(m_logMutex);
        m_codes << code;
        return code;
    }

    // A monitor on fakes, pointed at `code`, writing through a real client; with the
    // given preferences (those of an earlier run), or fresh ones.
    void start(const QString &code, const RealtimeDatabaseOptions &options = RealtimeDatabaseOptions(),
               std::shared_ptr<Preferences> preferences = nullptr)
    {
        monitor.reset();
        world = std::make_unique<FakeWorld>();
        if (preferences)
            world->preferences = std::move(preferences);
        world->clock = std::make_shared<FakeClock>(kStart);
        world->preferences->setString(PreferenceKey::PairingCode, code);
        database = makeRealtimeDatabase(testEnv("VANTREL_TEST_DATABASE_URL"), options);
        ASSERT_NE(database, nullptr);
        MonitorServices services = world->services();
        services.database = database;
        monitor = std::make_unique<VantrelMonitor>(nullptr, services);
        ASSERT_TRUE(monitor->hasDatabaseReference());
    }

    // One tick that lists these pids as `claude` processes (with their command lines),
    // after `advance` seconds of the fake clock; returns how long the tick took in ms.
    qint64 tick(const QList<QPair<qint64, QString>> &listed, double advance = 2.0)
    {
        world->clock->advance(advance);
        QStringList lines;
        for (const auto &[pid, command] : listed)
            lines << psLine(pid, command);
        world->listing->pushLines(lines);
        QElapsedTimer took;
        took.start();
        monitor->scanProcesses();
        const qint64 elapsed = took.elapsed();
        QCoreApplication::processEvents(); // the queued title and tick signals
        return elapsed;
    }

    QJsonObject readInstances(const QString &code)
    {
        EXPECT_TRUE(database->waitUntilIdle(30000)) << "still pending: " << database->pendingCount();
        const QJsonValue value = readNode(instancesOf(code));
        EXPECT_TRUE(value.isObject() || value.isNull()) << "unreadable instances branch";
        return value.toObject();
    }

    // The documents the table holds now, as the last tick wrote them.
    // A document is written when something in it changed, so its "timestamp" is the
    // time of that write, not of the last tick: the rest is compared apart from it.
    static QJsonObject withoutTimestamps(const QJsonObject &mirror)
    {
        QJsonObject result;
        for (auto it = mirror.constBegin(); it != mirror.constEnd(); ++it) {
            QJsonObject document = it->toObject();
            document.remove(QStringLiteral("timestamp"));
            result.insert(it.key(), document);
        }
        return result;
    }

    QJsonObject expectedMirror() const
    {
        QJsonObject mirror;
        const QMap<qint64, ClaudeProcess> table = monitor->processes();
        for (auto it = table.cbegin(); it != table.cend(); ++it) {
            const InstanceTimers timers = monitor->timers(it.key());
            InstanceDocumentExtras extras;
            if (it->status == Status::Running || it->status == Status::Done)
                extras.runningSince = timers.runningStartTime;
            mirror.insert(QString::number(it.key()),
                          buildInstanceDocument(*it, world->clock->now(), timers.statusChangeTime,
                                                timers.runningStartTime, extras));
        }
        return mirror;
    }

    QStringList clientLines()
    {
        std::lock_guard<std::mutex> lock(m_logMutex);
        return m_clientLines;
    }

    std::unique_ptr<FakeWorld> world;
    std::shared_ptr<RealtimeDatabase> database;
    std::unique_ptr<VantrelMonitor> monitor;

private:
    std::mutex m_logMutex;
    QStringList m_codes;
    QStringList m_leaks;
    QStringList m_clientLines;
};

TEST_F(CloudMirror, CompanionReadsTheTableAndFollowsTheCodeToItsNewBranch)
{
    const QString oldCode = newCode();
    start(oldCode);
    world->metrics->set(11, 45.67, 512);
    world->metrics->set(12, 0.04, 300);
    const QString command11 = QStringLiteral("claude");
    const QString command12 = QStringLiteral("claude --model opus");
    const QList<QPair<qint64, QString>> both{{11, command11}, {12, command12}};

    // Discovery: both idle, not yet sampled, never running.
    tick(both, 0.0);
    {
        const QJsonObject mirror = readInstances(oldCode);
        const QJsonObject expected{
            {QStringLiteral("11"),
             QJsonObject{{"pid", 11}, {"cpu", 0}, {"memory", 0}, {"status", "idle"}, {"command", command11},
                         {"name", "Claude #1"}, {"timestamp", ms(kStart)}, {"stateChangeTime", ms(kStart)}}},
            {QStringLiteral("12"),
             QJsonObject{{"pid", 12}, {"cpu", 0}, {"memory", 0}, {"status", "idle"}, {"command", command12},
                         {"name", "Claude #2"}, {"timestamp", ms(kStart)}, {"stateChangeTime", ms(kStart)}}},
        };
        EXPECT_EQ(mirror, expected);
        for (const QJsonValue &document : mirror)
            expectDocumentShape(document.toObject(), false);
    }

    // Three samples above 30 % once older than 5 s: 11 runs. 12's 0.04 % reads as 0.
    for (int i = 0; i < 3; ++i)
        tick(both);
    ASSERT_EQ(monitor->processes().value(11).status, Status::Running);
    const WallTime ranAt = kStart + 6.0;
    {
        const QJsonObject mirror = readInstances(oldCode);
        const QJsonObject expected{
            {QStringLiteral("11"),
             QJsonObject{{"pid", 11}, {"cpu", 45.7}, {"memory", 512}, {"status", "running"}, {"command", command11},
                         {"name", "Claude #1"}, {"timestamp", ms(ranAt)}, {"stateChangeTime", ms(ranAt)},
                         {"runningStartTime", ms(ranAt)}, {"runningSince", ms(ranAt)}}},
            {QStringLiteral("12"),
             QJsonObject{{"pid", 12}, {"cpu", 0}, {"memory", 300}, {"status", "idle"}, {"command", command12},
                         {"name", "Claude #2"}, {"timestamp", ms(kStart + 2.0)}, {"stateChangeTime", ms(kStart)}}},
        };
        EXPECT_EQ(mirror, expected);
        expectDocumentShape(mirror.value(QStringLiteral("11")).toObject(), true);
        expectDocumentShape(mirror.value(QStringLiteral("12")).toObject(), false);
    }

    // 12 ends: its node goes, 11's is rewritten.
    tick({{11, command11}});
    {
        const QJsonObject mirror = readInstances(oldCode);
        EXPECT_EQ(mirror.keys(), QStringList{QStringLiteral("11")});
        EXPECT_EQ(withoutTimestamps(mirror), withoutTimestamps(expectedMirror()));
        EXPECT_EQ(readNode(instancesOf(oldCode) + QStringLiteral("/12")), QJsonValue(QJsonValue::Null));
        // Written only when something in it changes: its time is that of the last change.
        const QJsonObject document11 = mirror.value(QStringLiteral("11")).toObject();
        EXPECT_EQ(document11.value(QStringLiteral("timestamp")).toDouble(),
                  document11.value(QStringLiteral("stateChangeTime")).toDouble());
    }

    // A new code: the old branch goes; writes, and the removal of 11, go to the new branch only.
    const QString newCodeText = newCode();
    world->preferences->setString(PreferenceKey::PairingCode, newCodeText);
    monitor->updateFirebaseReference();
    tick({{11, command11}, {13, command11}});
    EXPECT_EQ(readInstances(newCodeText).keys(), (QStringList{QStringLiteral("11"), QStringLiteral("13")}));
    tick({{13, command11}});
    tick({{13, command11}});
    {
        const QJsonObject mirror = readInstances(newCodeText);
        EXPECT_EQ(mirror.keys(), QStringList{QStringLiteral("13")});
        EXPECT_EQ(withoutTimestamps(mirror), withoutTimestamps(expectedMirror()));
    }
    // Whoever holds the old code reads nothing of this machine any more.
    EXPECT_EQ(readNode(QStringLiteral("users/") + oldCode), QJsonValue(QJsonValue::Null));
}

// The server stalls (requests hang) or closes its port (connections refused) for many
// ticks, while instances come, go and change; then it is back.
TEST_F(CloudMirror, OutageNeitherHoldsUpTicksNorGrowsAndTheMirrorConverges)
{
    const struct {
        const char *name;
        int down;
        int up;
    } faults[] = {
        {"stalled", SIGSTOP, SIGCONT},
        {"port closed", SIGUSR1, SIGUSR2},
    };
    // Short time-outs and retry delays, so the outage sees many failed rounds.
    RealtimeDatabaseOptions options;
    options.transferTimeoutMs = 1000;
    options.requestDeadlineMs = 2000; // a stall is noticed within it, however much was sent before
    options.initialRetryDelayMs = 100;
    options.maxRetryDelayMs = 800;
    constexpr int kTicks = 150;
    constexpr int kNodes = 5; // 21 to 25: every node the run touches

    for (const auto &fault : faults) {
        SCOPED_TRACE(fault.name);
        DatabaseServerRestorer restorer;
        const QString code = newCode();
        start(code, options);
        world->metrics->set(21, 80.0, 400);
        world->metrics->set(22, 1.0, 100);
        world->metrics->set(23, 3.0, 200);
        world->metrics->set(24, 2.0, 150);
        world->metrics->set(25, 0.0, 120);
        const QString claude = QStringLiteral("claude");
        tick({{21, claude}, {22, claude}, {23, claude}}, 0.0);
        ASSERT_EQ(readInstances(code).keys(),
                  (QStringList{QStringLiteral("21"), QStringLiteral("22"), QStringLiteral("23")}));

        ASSERT_TRUE(signalDatabaseServer(fault.down));
        qint64 longestTickMs = 0;
        int mostPending = 0;
        qint64 rssBefore = -1;
        for (int t = 1; t <= kTicks; ++t) {
            // 21 works, then falls quiet and finishes; 22 ends early; 24 comes and goes;
            // 25 arrives late and stays.
            if (t == 20)
                world->metrics->set(21, 1.0, 400);
            QList<QPair<qint64, QString>> listed{{21, claude}, {23, claude}};
            if (t < 10)
                listed << qMakePair(qint64(22), claude);
            if (t >= 40 && t < 80)
                listed << qMakePair(qint64(24), claude);
            if (t >= 120)
                listed << qMakePair(qint64(25), claude);
            longestTickMs = std::max(longestTickMs, tick(listed));
            mostPending = std::max(mostPending, database->pendingCount());
            if (t == 30)
                rssBefore = residentKilobytes();
            QThread::msleep(30);
        }
        const qint64 rssAfter = residentKilobytes();
        fprintf(stderr, "[%s] longest tick %lld ms, most pending %d, resident %lld -> %lld kB\n", fault.name,
                (long long)longestTickMs, mostPending, (long long)rssBefore, (long long)rssAfter);
        EXPECT_GT(database->pendingCount(), 0) << "the outage should have held something back";
        ASSERT_TRUE(signalDatabaseServer(fault.up));

        EXPECT_LT(longestTickMs, 1000) << "a tick waited for the network";
        EXPECT_LE(mostPending, kNodes);
        ASSERT_GT(rssBefore, 0);
        EXPECT_LT(rssAfter - rssBefore, 4096) << "resident memory grew from " << rssBefore << " kB to " << rssAfter
                                               << " kB during the outage";

        // Without another tick, the client delivers the newest state of every node.
        const QMap<qint64, ClaudeProcess> table = monitor->processes();
        ASSERT_EQ(table.keys(), (QList<qint64>{21, 23, 25}));
        ASSERT_EQ(table.value(21).status, Status::Done);
        const QJsonObject mirror = readInstances(code);
        EXPECT_EQ(withoutTimestamps(mirror), withoutTimestamps(expectedMirror()));
        const QJsonObject finished = mirror.value(QStringLiteral("21")).toObject();
        EXPECT_EQ(finished.value(QStringLiteral("status")).toString(), Status::Done);
        // It keeps the start of its run after the run has ended.
        EXPECT_TRUE(finished.contains(QStringLiteral("runningStartTime")));
        // Written when it finished, the last change it had.
        EXPECT_EQ(finished.value(QStringLiteral("timestamp")).toDouble(),
                  finished.value(QStringLiteral("stateChangeTime")).toDouble());
    }
    // The client noticed each outage and its end, once each, not once per tick.
    const QStringList lines = clientLines();
    EXPECT_EQ(lines.filter(QStringLiteral("unreachable")).size(), 2) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.filter(QStringLiteral("connection restored")).size(), 2) << lines.join('\n').toStdString();
}

// A new code made while the database cannot be reached, and the program quit before it
// could be: the old code's branch, its instances and its machine node, is deleted at the
// next start, once the database is back, and the code forgotten then.
TEST_F(CloudMirror, AnOldCodeReplacedWhileUnreachableIsClearedAtTheNextStart)
{
    DatabaseServerRestorer restorer;
    RealtimeDatabaseOptions options;
    options.initialRetryDelayMs = 100;
    options.maxRetryDelayMs = 400;
    const QString oldCode = newCode();
    start(oldCode, options);
    tick({{31, QStringLiteral("claude --resume")}}, 0.0);
    database->setValue(QStringLiteral("users/") + oldCode + QStringLiteral("/machine"),
                       QJsonObject{{"host", "workstation"}, {"os", "Debian"}, {"version", "0.1.0"},
                                   {"lastSeen", ms(kStart)}});
    ASSERT_EQ(readInstances(oldCode).keys(), QStringList{QStringLiteral("31")});
    ASSERT_TRUE(readNode(QStringLiteral("users/") + oldCode + QStringLiteral("/machine")).isObject());

    ASSERT_TRUE(signalDatabaseServer(SIGUSR1)); // the port closes
    ASSERT_TRUE(serverPortIs(false));
    const QString replacement = newCode();
    world->preferences->setString(PreferenceKey::PairingCode, replacement);
    const std::shared_ptr<const CodeClearing> clearing = monitor->updateFirebaseReference();
    ASSERT_TRUE(clearing);
    tick({{31, QStringLiteral("claude --resume")}});
    QElapsedTimer waited;
    waited.start();
    while (clearing->state == CodeClearing::Waiting && waited.elapsed() < 20000)
        QThread::msleep(20);
    EXPECT_EQ(clearing->state, CodeClearing::NotYet);

    // Quit: what the client still held dies with it; the preferences keep the code.
    std::shared_ptr<Preferences> preferences = world->preferences;
    monitor.reset();
    database.reset();
    EXPECT_EQ(preferences->string(PreferenceKey::CodesToClear), oldCode);
    ASSERT_TRUE(signalDatabaseServer(SIGUSR2)); // the port opens again
    ASSERT_TRUE(serverPortIs(true));
    EXPECT_TRUE(readNode(QStringLiteral("users/") + oldCode).isObject()) << "nothing was left to clear";

    start(replacement, options, preferences);
    tick({{31, QStringLiteral("claude --resume")}}, 0.0);
    EXPECT_EQ(readNodeUntil(QStringLiteral("users/") + oldCode, [](const QJsonValue &value) { return value.isNull(); },
                            30000),
              QJsonValue(QJsonValue::Null));
    EXPECT_EQ(readInstances(replacement).keys(), QStringList{QStringLiteral("31")});
    waited.restart(); // the code is forgotten as the removal's outcome arrives
    while (preferences->string(PreferenceKey::CodesToClear) && waited.elapsed() < 5000)
        QThread::msleep(20);
    EXPECT_EQ(preferences->string(PreferenceKey::CodesToClear), std::nullopt);
}

} // namespace
