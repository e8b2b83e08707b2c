// A second start while the program runs, as the desktop's menu entry does it (--quiet):
// the running copy brings up its pairing window, so the start visibly answers, and the
// second copy exits. The built program on a private X desktop (with-x11-desktop.sh).

#include "ChildProcesses.h"
#include "ProgramRunner.h"

#include <QProcessEnvironment>
#include <QThread>

#include <gtest/gtest.h>

using namespace vantrel::testing;

namespace {

// The ids of the visible windows titled "Pair a phone" of the process, newest last.
QStringList pairingWindowsOf(qint64 pid)
{
    const ToolRun run = runToolForOutput(QStringLiteral("xdotool"),
                                         {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                          QString::number(pid), QStringLiteral("--name"), QStringLiteral("^Pair a phone$")},
                                         10000, QString(), false);
    return run.status == 0 ? run.output.trimmed().split(QLatin1Char('\n'), Qt::SkipEmptyParts) : QStringList();
}

TEST(SecondStart, TheRunningCopyShowsItsPairingWindow)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "run through tests/support/with-x11-desktop.sh";
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("VANTREL_DATABASE_URL"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    ProgramRunner first(environment);
    // A returning user: no pairing window opens by itself.
    ASSERT_TRUE(first.writePreferences("[General]\nfirstLaunchDone=true\n"));
    ASSERT_TRUE(first.start());
    // Its first tick: the program is up.
    const auto ticked = [](const QString &line) {
        return line.startsWith(QStringLiteral("🔵 [Monitor] ps command found"))
            || line == QStringLiteral("🔵 [Monitor] No processes found via ps command");
    };
    ASSERT_GE(first.waitForLine(ticked, 15000), 0)
        << first.lines().join('\n').toStdString();
    const qint64 pid = first.process().processId();
    EXPECT_TRUE(pairingWindowsOf(pid).isEmpty());

    ProgramRunner second(environment);
    second.shareConfigWith(first);
    ASSERT_TRUE(second.start({QStringLiteral("--quiet")}));
    EXPECT_EQ(second.waitForExit(10000), 0);
    EXPECT_TRUE(second.lines().isEmpty()) << second.lines().join('\n').toStdString(); // quiet: nothing on its output
    EXPECT_GE(first.waitForLine(QStringLiteral("🔵 [Monitor] Started again: showing the pairing window"), 10000), 0)
        << first.lines().join('\n').toStdString();
    QStringList windows;
    for (int i = 0; i < 40 && windows.isEmpty(); ++i) {
        windows = pairingWindowsOf(pid);
        if (windows.isEmpty())
            QThread::msleep(250);
    }
    EXPECT_EQ(windows.size(), 1) << "no pairing window came up";

    // Once more: still one window, not a second one beside it.
    ProgramRunner third(environment);
    third.shareConfigWith(first);
    ASSERT_TRUE(third.start({QStringLiteral("--quiet")}));
    EXPECT_EQ(third.waitForExit(10000), 0);
    EXPECT_GE(first.waitForLine(QStringLiteral("🔵 [Monitor] Started again: showing the pairing window"), 10000,
                                first.lines().indexOf(QStringLiteral("🔵 [Monitor] Started again: showing the pairing window")) + 1),
              0);
    QThread::msleep(1000);
    EXPECT_EQ(pairingWindowsOf(pid).size(), 1);
    EXPECT_EQ(first.process().state(), QProcess::Running);
}

} // namespace
