// The built program, started as a user would, against real claude-named processes.

#include "ChildProcesses.h"
#include "ProgramRunner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace vantrel::testing;

namespace {

QProcessEnvironment headless()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("VANTREL_DATABASE_URL"));
    return environment;
}

TEST(Program, ReportsANewClaudeProcessAndItsRemoval)
{
    ProgramRunner program(headless());
    ASSERT_TRUE(program.start());
    ASSERT_GE(program.waitForLine([](const QString &l) { return l.startsWith(QStringLiteral("🔵 [Monitor]")); }, 8000), 0);

    ClaudeChildren children;
    const pid_t pid = children.startSleeper();
    const int found = program.waitForLine(QStringLiteral("✅ New Claude process detected: PID %1").arg(pid), 6000);
    ASSERT_GE(found, 0) << program.lines().join('\n').toStdString();

    ClaudeChildren::stop(pid);
    EXPECT_GE(program.waitForLine(QStringLiteral("❌ Process %1 removed").arg(pid), 6000, found), 0);
}

TEST(Program, ATaskRunsFinishesAndReturnsToIdle)
{
    ProgramRunner program(headless());
    ASSERT_TRUE(program.start());
    ClaudeChildren children;
    // Idle a while, burn a core for about twelve seconds, then sleep.
    const pid_t pid = children.start(QStringLiteral(VANTREL_ACTIVITY_CHILD), {"idle", "6", "busy", "12", "idle", "600"});
    const QString id = QString::number(pid);

    const int running = program.waitForLine(
        [&](const QString &l) { return l.startsWith(QStringLiteral("📊 Process ") + id + QStringLiteral(" → RUNNING")); },
        30000);
    ASSERT_GE(running, 0) << program.lines().join('\n').toStdString();
    const int done = program.waitForLine(
        [&](const QString &l) { return l.startsWith(QStringLiteral("✅ Process ") + id + QStringLiteral(" → DONE")); },
        40000, running);
    ASSERT_GE(done, 0) << program.lines().mid(running).join('\n').toStdString();
    EXPECT_GE(program.waitForLine(QStringLiteral("⏸️ Process ") + id + QStringLiteral(" → IDLE (automatic transition from DONE)"),
                                  15000, done),
              0);
}

// A task that runs a long tool in a child process (a build, a test run) while the
// instance itself waits: one task, so one RUNNING and one DONE, and no DONE while the
// tool works.
TEST(Program, ATaskWithALongToolFinishesOnceAfterTheToolEnds)
{
    ProgramRunner program(headless());
    ASSERT_TRUE(program.start());
    ASSERT_GE(program.waitForLine([](const QString &l) { return l.startsWith(QStringLiteral("🔵 [Monitor]")); }, 8000), 0);

    // The tool is a copy named like a build tool, in a folder whose path names no claude.
    QTemporaryDir tools(QDir::tempPath() + QStringLiteral("/vantrel-tools-XXXXXX"));
    const QString tool = tools.path() + QStringLiteral("/make");
    ASSERT_TRUE(QFile::copy(QStringLiteral(VANTREL_ACTIVITY_CHILD), tool));
    QFile::setPermissions(tool, QFile::permissions(tool) | QFileDevice::ExeOwner);
    qputenv("VANTREL_ACTIVITY_TOOL", tool.toLocal8Bit());
    ClaudeChildren children;
    QElapsedTimer clock;
    clock.start();
    const pid_t pid = children.start(QStringLiteral(VANTREL_ACTIVITY_CHILD), {"busy", "8", "tool", "25", "busy", "6", "idle", "600"});
    qunsetenv("VANTREL_ACTIVITY_TOOL");
    const QString id = QString::number(pid);
    const auto isDone = [&](const QString &l) { return l.startsWith(QStringLiteral("✅ Process ") + id + QStringLiteral(" → DONE")); };

    const int done = program.waitForLine(isDone, 75000);
    const qint64 doneAfterMs = clock.elapsed();
    ASSERT_GE(done, 0) << program.lines().join('\n').toStdString();
    // The tool works from about 8 s to 33 s; the instance itself until about 39 s.
    EXPECT_GE(doneAfterMs, 33000) << "DONE while the tool still worked";
    // Nothing more follows: no second task is seen in the quiet that comes after.
    QTest::qWait(8000);
    const QStringList lines = program.lines();
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^📊 Process %1 → RUNNING").arg(id))).size(), 1);
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^✅ Process %1 → DONE").arg(id))).size(), 1);
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^🔄 Process %1 → RUNNING").arg(id))).size(), 0);
}

} // namespace

namespace {

TEST(Program, DamagedPreferencesAreKeptAsideAndTheProgramStarts)
{
    ProgramRunner program(headless());
    const QString folder = program.configFolder() + QStringLiteral("/Vantrel");
    QDir().mkpath(folder);
    const QByteArray damaged = "[General\npairingCode=KEEP-ME\n";
    QFile file(folder + QStringLiteral("/vantrel-monitor.conf"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(damaged);
    file.close();

    ASSERT_TRUE(program.start());
    const int aside = program.waitForLine(
        [](const QString &l) { return l.startsWith(QStringLiteral("⚠️ Preferences file could not be read; kept it as ")); },
        8000);
    ASSERT_GE(aside, 0) << program.lines().join('\n').toStdString();
    // Started afresh, as on a first launch: no code yet is no fault.
    EXPECT_GE(program.waitForLine(QStringLiteral("🔵 [Monitor] No pairing code yet: the mirror starts once the pairing "
                                                 "window has made one"),
                                  8000),
              0);

    const QStringList kept = QDir(folder).entryList({QStringLiteral("vantrel-monitor.conf.damaged-*")}, QDir::Files);
    ASSERT_EQ(kept.size(), 1);
    QFile keptFile(folder + QLatin1Char('/') + kept.first());
    ASSERT_TRUE(keptFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(keptFile.readAll(), damaged);
}

} // namespace
