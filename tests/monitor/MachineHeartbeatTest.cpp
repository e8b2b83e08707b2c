// The machine node the companion uses to tell a live machine from a silent one.

#include "MachineHeartbeat.h"
#include "MonitorFakes.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// Checks when MachineHeartbeat writes its document and what the document holds, first directly and
// then through VantrelMonitor. The direct tests pass a branch to beat or stop and compare the
// calls a recording database has kept. The fixture further down puts the same kind of heartbeat
// into the monitor's services, so that a scan causes the beat. Heartbeat time comes from a fake
// clock, which lets the tests place a beat just before or exactly at the 60000 ms interval.
const MachineInfo kInfo{QStringLiteral("workstation"), QStringLiteral("Debian GNU/Linux 12 (bookworm)"),
                        QStringLiteral("1.2.3")};

// Joins method and path with a space, as in "set users/ABC-123-deadbeef/machine", so one
// comparison covers both.
QStringList paths(const std::vector<RecordingDatabase::Call> &calls)
{
    QStringList list;
    for (const auto &call : calls)
        list << call.method + QLatin1Char(' ') + call.path;
    return list;
}

TEST(MachineHeartbeat, WritesAtOnceThenOncePerIntervalAndFollowsTheBranch)
{
    auto clock = std::make_shared<FakeClock>(1765900000.1234);
    auto database = std::make_shared<RecordingDatabase>();
    MachineHeartbeat heartbeat(database, clock, kInfo, 60000);
    const std::optional<QString> first = QStringLiteral("users/ABC-123-deadbeef");

    heartbeat.beat(first);
    ASSERT_EQ(database->calls.size(), 1u);
    EXPECT_EQ(database->calls[0].path, QStringLiteral("users/ABC-123-deadbeef/machine"));
    // The clock's 1765900000.1234 s becomes 1765900000123 ms; what lies below a millisecond is
    // lost.
    EXPECT_EQ(database->calls[0].document,
              (QJsonObject{{"host", "workstation"}, {"os", "Debian GNU/Linux 12 (bookworm)"}, {"version", "1.2.3"},
                           {"lastSeen", QJsonValue(qint64(1765900000123))}}));
    // QJsonValue reports integers as Double too, so this asks for a JSON number as opposed to a
    // string.
    EXPECT_TRUE(database->calls[0].document.value(QStringLiteral("lastSeen")).isDouble());

    // Ticks in between write nothing; the interval passed, one write with the new time.
    for (int tick = 0; tick < 29; ++tick) {
        clock->advance(2.0);
        heartbeat.beat(first);
    }
    // 29 ticks of 2 s make 58 s, just short of the interval. The next advance brings it to 60 s,
    // and reaching the interval is already enough for a write.
    EXPECT_EQ(database->calls.size(), 1u);
    clock->advance(2.0);
    heartbeat.beat(first);
    ASSERT_EQ(database->calls.size(), 2u);
    EXPECT_EQ(database->calls[1].document.value(QStringLiteral("lastSeen")).toInteger(), 1765900060123);

    // A new code: its branch gets the node at once, the old one is left to go stale.
    clock->advance(2.0);
    // Only 2 s have passed since the last write, so it is the changed branch that causes this one,
    // not the interval.
    heartbeat.beat(QStringLiteral("users/XYZ-999-0badf00d"));
    ASSERT_EQ(database->calls.size(), 3u);
    EXPECT_EQ(database->calls[2].path, QStringLiteral("users/XYZ-999-0badf00d/machine"));

    // No mirror: nothing; a clock set back: a beat rather than a long silence.
    heartbeat.beat(std::nullopt);
    EXPECT_EQ(database->calls.size(), 3u);
    // The last write now lies 3600 s in the future. Waiting for the difference to grow to 60 s
    // would mean 3660 s without a beat.
    clock->advance(-3600.0);
    heartbeat.beat(QStringLiteral("users/XYZ-999-0badf00d"));
    EXPECT_EQ(database->calls.size(), 4u);
}

TEST(MachineHeartbeat, StopWritesWhenTheMonitorQuitAndNoBeatFollows)
{
    auto clock = std::make_shared<FakeClock>(1765900000.5);
    auto database = std::make_shared<RecordingDatabase>();
    MachineHeartbeat heartbeat(database, clock, kInfo, 60000);
    const std::optional<QString> node = QStringLiteral("users/ABC-123-deadbeef");
    heartbeat.beat(node);
    clock->advance(10.0);
    // Just 10 s after the beat: stop does not wait for the interval. It writes the whole document
    // again, with stoppedAt equal to lastSeen.
    heartbeat.stop(node);
    ASSERT_EQ(database->calls.size(), 2u);
    EXPECT_EQ(database->calls[1].path, QStringLiteral("users/ABC-123-deadbeef/machine"));
    EXPECT_EQ(database->calls[1].document,
              (QJsonObject{{"host", "workstation"}, {"os", "Debian GNU/Linux 12 (bookworm)"}, {"version", "1.2.3"},
                           {"lastSeen", QJsonValue(qint64(1765900010500))},
                           {"stoppedAt", QJsonValue(qint64(1765900010500))}}));
    // A tick that was under way, or a new code, cannot make it look alive again.
    clock->advance(120.0);
    // Both usual reasons to write are present, 120 s gone by and then a new branch, yet the
    // earlier stop outweighs them. A second stop adds nothing either.
    heartbeat.beat(node);
    heartbeat.beat(QStringLiteral("users/XYZ-999-0badf00d"));
    heartbeat.stop(node);
    EXPECT_EQ(database->calls.size(), 2u);

    // Without a mirror there is nothing to write.
    MachineHeartbeat unmirrored(database, clock, kInfo, 60000);
    // This takes a fresh object, because the first has already stopped and would write nothing
    // whatever branch it was given.
    unmirrored.stop(std::nullopt);
    EXPECT_EQ(database->calls.size(), 2u);
}

TEST(MachineHeartbeat, DocumentStaysWithinTheRulesBounds)
{
    MachineInfo info{QString(300, QLatin1Char('h')), QString(300, QLatin1Char('o')), QString(100, QLatin1Char('v'))};
    const QJsonObject document = machineDocument(info, 1.5);
    // QJsonObject returns its keys sorted, hence the alphabetical order. With only the info and a
    // time passed in, there is no stoppedAt key.
    EXPECT_EQ(document.keys(), (QStringList{"host", "lastSeen", "os", "version"}));
    // Overlong texts are cut, not refused: 300 characters become 255 for host and os, and 100
    // become 64 for the version.
    EXPECT_EQ(document.value(QStringLiteral("host")).toString().size(), 255);
    EXPECT_EQ(document.value(QStringLiteral("os")).toString().size(), 255);
    EXPECT_EQ(document.value(QStringLiteral("version")).toString().size(), 64);
    EXPECT_EQ(document.value(QStringLiteral("lastSeen")).toInteger(), 1500);
}

TEST(MachineHeartbeat, IntervalComesFromTheEnvironmentWhenItIsAPositiveNumber)
{
    const struct {
        const char *value; // nullptr: unset
        int expected;
    } cases[] = {{nullptr, 60000}, {"3000", 3000}, {"0", 60000}, {"-5", 60000}, {"soon", 60000}, {"", 60000}};
    // An empty value is a different state from an unset variable, so both are tried; both fall
    // back to 60000.
    for (const auto &c : cases) {
        if (c.value)
            qputenv("VANTREL_HEARTBEAT_INTERVAL_MS", c.value);
        else
            qunsetenv("VANTREL_HEARTBEAT_INTERVAL_MS");
        EXPECT_EQ(heartbeatIntervalMs(), c.expected) << (c.value ? c.value : "(unset)");
    }
    // The environment belongs to the whole process, and the last case leaves an empty value
    // behind. Removing it lets later tests start with the variable unset.
    qunsetenv("VANTREL_HEARTBEAT_INTERVAL_MS");
}

TEST(MachineHeartbeat, DescribesThisMachineAndProgram)
{
    const MachineInfo info = currentMachineInfo();
    EXPECT_FALSE(info.host.isEmpty());
    EXPECT_FALSE(info.os.isEmpty());
    EXPECT_EQ(info.version, QStringLiteral(VANTREL_EXPECTED_VERSION));
}

class MonitorHeartbeat : public ::testing::Test
{
protected:
    FakeWorld world;
    CapturedLog log;
    std::unique_ptr<VantrelMonitor> monitor;

    void start()
    {
        MonitorServices services = world.services();
        services.heartbeat = std::make_shared<MachineHeartbeat>(world.database, world.clock, kInfo, 60000);
        monitor = std::make_unique<VantrelMonitor>(nullptr, std::move(services));
    }
    void tick()
    {
        world.listing->pushLines({psLine(11, "claude")});
        monitor->scanProcesses();
    }
    QStringList machineWrites() const
    {
        // Keeps the calls whose path contains /machine, so other writes by the monitor do not
        // disturb the counts.
        return paths(world.database->calls).filter(QStringLiteral("/machine"));
    }
};

TEST_F(MonitorHeartbeat, TheTickBeatsUnderTheCurrentCodeWithoutALogLine)
{
    world.preferences->setString(PreferenceKey::PairingCode, QStringLiteral("ABC-123-deadbeef"));
    start();
    const QStringList before = log.lines();
    tick();
    EXPECT_EQ(machineWrites(), QStringList{QStringLiteral("set users/ABC-123-deadbeef/machine")});
    world.clock->advance(2.0);
    tick();
    EXPECT_EQ(machineWrites().size(), 1);
    world.clock->advance(60.0);
    tick();
    EXPECT_EQ(machineWrites().size(), 2);

    // "Generate New Code": the next tick writes the node under the new code.
    world.preferences->setString(PreferenceKey::PairingCode, QStringLiteral("XYZ-999-0badf00d"));
    // Called after the new code is stored, so that the monitor takes up the new branch. With 2 s
    // gone since the last beat, the interval cannot explain the write that follows.
    monitor->updateFirebaseReference();
    world.clock->advance(2.0);
    tick();
    EXPECT_EQ(machineWrites().last(), QStringLiteral("set users/XYZ-999-0badf00d/machine"));
    // The first letter of "eartbeat" is left out so that both Heartbeat and heartbeat match.
    for (const QString &line : log.lines())
        EXPECT_FALSE(line.contains(QLatin1String("machine")) || line.contains(QLatin1String("eartbeat")))
            << line.toStdString();
}

TEST_F(MonitorHeartbeat, NoCodeNoBeat)
{
    start();
    tick();
    EXPECT_TRUE(machineWrites().isEmpty());
}

TEST_F(MonitorHeartbeat, StartingTheMonitorBeatsBeforeTheFirstTick)
{
    world.preferences->setString(PreferenceKey::PairingCode, QStringLiteral("ABC-123-deadbeef"));
    start();
    monitor->startMonitoring();
    QElapsedTimer waited;
    waited.start();
    // The beat runs on the tick thread; RecordingDatabase guards its calls only while writing.
    while (waited.elapsed() < 1500) {
        QCoreApplication::processEvents();
        QThread::msleep(20);
    }
    // Monitoring stops before the calls are read, because the read below takes no lock against the
    // tick thread.
    monitor->stopMonitoring();
    // The fake clock stands still for the whole wait, so one write is expected however many ticks
    // ran, and stopMonitoring adds none of its own.
    EXPECT_EQ(machineWrites(), QStringList{QStringLiteral("set users/ABC-123-deadbeef/machine")});
}

} // namespace
