// The built program mirrors a real claude-named process into the database under the
// stored pairing code, as the phone companion reads it through the official JS SDK.
// Runs through tests/support/with-firebase-server.sh.

#include "ChildProcesses.h"
#include "CompanionDatabase.h"
#include "PairingCode.h"
#include "ProgramRunner.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include <cmath>

#include <gtest/gtest.h>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

TEST(ProgramMirror, ClaudeProcessAppearsUnderTheCodeAndGoesWhenItEnds)
{
    ASSERT_FALSE(testEnv("VANTREL_TEST_DATABASE_URL").isEmpty()) << "run through tests/support/with-firebase-server.sh";
    const QString code = generatePairingCode(systemRandomSource());

    // Headless, with the test server as its database.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("VANTREL_DATABASE_URL"), testEnv("VANTREL_TEST_DATABASE_URL"));
    ProgramRunner program(environment);

    // A returning user: the code is stored and the first launch is behind them.
    ASSERT_TRUE(program.writePreferences("[General]\npairingCode=" + code.toUtf8() + "\nfirstLaunchDone=true\n"));

    ASSERT_TRUE(program.start());
    ASSERT_GE(program.waitForLine(QStringLiteral("🔵 [Monitor] Setting up Firebase with pairing code: •••"), 10000), 0)
        << program.lines().join('\n').toStdString();

    ClaudeChildren children;
    const qint64 startedMs = QDateTime::currentMSecsSinceEpoch();
    const pid_t pid = children.startSleeper();
    ASSERT_GT(pid, 0);
    const QString node = QStringLiteral("users/") + code + QStringLiteral("/instances/") + QString::number(pid);

    const QJsonValue value = readNodeUntil(
        node,
        [](const QJsonValue &v) {
            return v.isObject() && v.toObject().value(QStringLiteral("status")) == QStringLiteral("idle");
        },
        30000);
    ASSERT_TRUE(value.isObject()) << "no document for the child; program output:\n"
                                  << program.lines().join('\n').toStdString();
    const QJsonObject document = value.toObject();
    EXPECT_EQ(document.value(QStringLiteral("pid")).toDouble(), double(pid));
    EXPECT_EQ(document.value(QStringLiteral("status")).toString(), QStringLiteral("idle"));
    EXPECT_EQ(document.value(QStringLiteral("command")).toString(), QStringLiteral("claude 600"));
    EXPECT_TRUE(document.value(QStringLiteral("name")).toString().startsWith(QStringLiteral("Claude #")));
    EXPECT_TRUE(document.value(QStringLiteral("cpu")).isDouble());
    EXPECT_TRUE(document.value(QStringLiteral("memory")).isDouble());
    // A sleeping child never runs, so it has no run start.
    EXPECT_EQ(document.keys(), (QStringList{"command", "cpu", "memory", "name", "pid", "stateChangeTime", "status",
                                            "timestamp"}));
    // Times come from this machine's clock, in whole milliseconds.
    const double timestamp = document.value(QStringLiteral("timestamp")).toDouble();
    const double changed = document.value(QStringLiteral("stateChangeTime")).toDouble();
    EXPECT_GE(changed, double(startedMs));
    EXPECT_GE(timestamp, changed);
    EXPECT_LE(timestamp, double(QDateTime::currentMSecsSinceEpoch()));
    EXPECT_EQ(timestamp, std::trunc(timestamp));

    ClaudeChildren::stop(pid);
    const QJsonValue after = readNodeUntil(node, [](const QJsonValue &v) { return v.isNull(); }, 30000);
    EXPECT_TRUE(after.isNull()) << "the document outlived the process";
    EXPECT_GE(program.waitForLine(QStringLiteral("❌ Process %1 removed").arg(pid), 5000), 0);

    program.process().kill();
    program.process().waitForFinished(5000);
    program.waitForLine([](const QString &) { return false; }, 0); // collect what is left
    ASSERT_FALSE(program.lines().isEmpty());
    const QString output = program.lines().join('\n') + QString::fromUtf8(program.process().readAllStandardError());
    // Neither the code nor its random tail may reach the program's output.
    EXPECT_FALSE(output.contains(code)) << "the pairing code reached the program's output";
    EXPECT_FALSE(output.contains(code.right(8))) << "the pairing code reached the program's output";
}

QProcessEnvironment headlessWithDatabase()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("VANTREL_DATABASE_URL"), testEnv("VANTREL_TEST_DATABASE_URL"));
    return environment;
}

// A first launch without a display makes its pairing code at once and mirrors under
// it; the code is stored, never printed.
TEST(ProgramMirror, AHeadlessFirstLaunchMakesACodeAndMirrors)
{
    ASSERT_FALSE(testEnv("VANTREL_TEST_DATABASE_URL").isEmpty()) << "run through tests/support/with-firebase-server.sh";
    ProgramRunner program(headlessWithDatabase());
    ASSERT_TRUE(program.start());
    ASSERT_GE(program.waitForLine(QStringLiteral("🔵 [Monitor] Created a pairing code; show it with: "
                                                 "vantrel-monitor --pairing-code"),
                                  10000),
              0)
        << program.lines().join('\n').toStdString();
    QSettings stored(program.configFolder() + QStringLiteral("/Vantrel/vantrel-monitor.conf"), QSettings::IniFormat);
    const QString code = stored.value(QStringLiteral("pairingCode")).toString();
    ASSERT_TRUE(isWellFormedPairingCode(code)) << code.toStdString();

    ClaudeChildren children;
    const pid_t pid = children.startSleeper();
    const QJsonValue value = readNodeUntil(QStringLiteral("users/%1/instances/%2").arg(code).arg(pid),
                                           [](const QJsonValue &v) { return v.isObject(); }, 30000);
    EXPECT_TRUE(value.isObject()) << program.lines().join('\n').toStdString();
    EXPECT_FALSE(program.lines().join('\n').contains(code.right(8)));
}

// Documents of processes that ended while the program was not running go at its
// first sync; the live ones stay.
TEST(ProgramMirror, DocumentsOfProcessesThatEndedMeanwhileGoAtStart)
{
    ASSERT_FALSE(testEnv("VANTREL_TEST_DATABASE_URL").isEmpty()) << "run through tests/support/with-firebase-server.sh";
    const QString code = generatePairingCode(systemRandomSource());
    ProgramRunner program(headlessWithDatabase());
    ASSERT_TRUE(program.writePreferences("[General]\npairingCode=" + code.toUtf8() + "\nfirstLaunchDone=true\n"));

    // A first run mirrors a process, then ends as by a crash: its document stays.
    ClaudeChildren children;
    const pid_t ended = children.startSleeper();
    const QString endedNode = QStringLiteral("users/%1/instances/%2").arg(code).arg(ended);
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(readNodeUntil(endedNode, [](const QJsonValue &v) { return v.isObject(); }, 30000).isObject());
    program.process().kill();
    program.process().waitForFinished(5000);
    ClaudeChildren::stop(ended);
    ASSERT_TRUE(readNode(endedNode).isObject()) << "the crash should have left the document behind";

    // The next run holds only what lives (of what this test started: other claude
    // processes on the machine are mirrored too).
    const pid_t alive = children.startSleeper();
    ProgramRunner again(headlessWithDatabase());
    again.shareConfigWith(program);
    ASSERT_TRUE(again.start());
    const QString instances = QStringLiteral("users/%1/instances").arg(code);
    const auto onlyTheLiveOne = [&](const QJsonValue &v) {
        return v.isObject() && v.toObject().contains(QString::number(alive))
            && !v.toObject().contains(QString::number(ended));
    };
    const QJsonValue mirror = readNodeUntil(instances, onlyTheLiveOne, 30000);
    EXPECT_TRUE(onlyTheLiveOne(mirror)) << QJsonDocument(mirror.toObject()).toJson().toStdString();
}

// A clean quit (SIGTERM, as the menu's Quit) leaves the machine node saying when the
// monitor stopped, so the phone says so at once; the next start writes it as running.
TEST(ProgramMirror, ACleanQuitMarksTheMachineStoppedAndTheNextStartRunning)
{
    ASSERT_FALSE(testEnv("VANTREL_TEST_DATABASE_URL").isEmpty()) << "run through tests/support/with-firebase-server.sh";
    const QString code = generatePairingCode(systemRandomSource());
    const QString machineNode = QStringLiteral("users/%1/machine").arg(code);
    ProgramRunner program(headlessWithDatabase());
    ASSERT_TRUE(program.writePreferences("[General]\npairingCode=" + code.toUtf8() + "\nfirstLaunchDone=true\n"));
    ASSERT_TRUE(program.start());
    const QJsonValue running = readNodeUntil(machineNode, [](const QJsonValue &v) { return v.isObject(); }, 30000);
    ASSERT_TRUE(running.isObject()) << program.lines().join('\n').toStdString();
    EXPECT_FALSE(running.toObject().contains(QStringLiteral("stoppedAt")));

    const qint64 quitMs = QDateTime::currentMSecsSinceEpoch();
    program.process().terminate();
    ASSERT_TRUE(program.process().waitForFinished(10000));
    EXPECT_EQ(program.process().exitCode(), 0);
    // Written before the program ended: no waiting for it here.
    const QJsonObject stopped = readNode(machineNode).toObject();
    ASSERT_TRUE(stopped.contains(QStringLiteral("stoppedAt"))) << QJsonDocument(stopped).toJson().toStdString();
    const double stoppedAt = stopped.value(QStringLiteral("stoppedAt")).toDouble();
    EXPECT_GE(stoppedAt, double(quitMs));
    EXPECT_LE(stoppedAt, double(QDateTime::currentMSecsSinceEpoch()));
    EXPECT_EQ(stopped.value(QStringLiteral("lastSeen")).toDouble(), stoppedAt);
    EXPECT_EQ(stopped.value(QStringLiteral("host")), running.toObject().value(QStringLiteral("host")));

    ProgramRunner again(headlessWithDatabase());
    again.shareConfigWith(program);
    ASSERT_TRUE(again.start());
    const QJsonValue restarted = readNodeUntil(
        machineNode, [](const QJsonValue &v) { return v.isObject() && !v.toObject().contains(QStringLiteral("stoppedAt")); },
        30000);
    EXPECT_FALSE(restarted.toObject().contains(QStringLiteral("stoppedAt"))) << again.lines().join('\n').toStdString();

    // A crash says nothing: the phone then goes by the lapsed heartbeat.
    again.process().kill();
    again.process().waitForFinished(5000);
    EXPECT_FALSE(readNode(machineNode).toObject().contains(QStringLiteral("stoppedAt")));
}

} // namespace
