// A click on a completion notification brings that instance's terminal forward. The
// built program watches a real claude-named process that works and finishes inside an
// xterm on an X desktop with a window manager (with-x11-desktop.sh); the notification
// goes to dunst on a private session bus (with-session-bus.sh), and `dunstctl action 0`
// clicks it as a person would.

#include "ChildProcesses.h"
#include "ProgramRunner.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

using namespace vantrel::testing;

namespace {

// What a tool printed, trimmed; empty when it failed.
QString toolOutput(const QString &tool, const QStringList &arguments)
{
    const ToolRun run = runToolForOutput(tool, arguments, 15000, QString(), false);
    return run.status == 0 ? run.output.trimmed() : QString();
}

// The id is compared as text with what windowOf returned. An empty result from a failed call
// cannot match, because the test first asserts that both window ids are non-empty, so a poll
// simply tries again.
QString activeWindow()
{
    return toolOutput(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")});
}

// The first window of an X client started by pid, once it is mapped.
QString windowOf(qint64 pid)
{
    // With --sync xdotool itself waits for a match, so no retry loop is needed here. Several
    // matches come one per line, and the section call keeps the first.
    return toolOutput(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                                               QStringLiteral("--pid"), QString::number(pid)})
        .section(QLatin1Char('\n'), 0, 0);
}

// Polls /proc for a direct child of parent whose comm equals name, up to 200 times with 50 ms
// pauses, so about 10 seconds, then returns 0. The kernel cuts comm to 15 characters, so a longer
// name would never match.
qint64 childNamed(qint64 parent, const QByteArray &name)
{
    for (int i = 0; i < 200; ++i) {
        QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(parent));
        if (children.open(QIODevice::ReadOnly)) {
            for (const QByteArray &word : children.readAll().simplified().split(' ')) {
                QFile comm(QStringLiteral("/proc/%1/comm").arg(QString::fromLatin1(word)));
                // An empty children file still splits into one empty word, hence the check. A
                // child that has exited fails to open, and one that has not yet called exec still
                // carries its parent's name; both are left for the next round.
                if (!word.isEmpty() && comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
                    return word.toLongLong();
            }
        }
        QThread::msleep(50);
    }
    return 0;
}


struct Terminal
{
    QProcess process;
    // Runs on early returns from a failed ASSERT too, so no xterm outlives the test. Each wait is
    // limited to 3 seconds, with kill as the fallback when terminate is not enough.
    ~Terminal()
    {
        process.terminate();
        if (!process.waitForFinished(3000)) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
};

TEST(NotificationClick, ClickOnTheCompletionNoticeBringsTheTerminalForward)
{
    ASSERT_FALSE(qgetenv("DISPLAY").isEmpty()) << "run me through with-session-bus.sh and with-x11-desktop.sh";
    // Process discovery skips command lines that mention "monitor" or "tracker".
    QString base = QDir::tempPath();
    // The copied program's path becomes part of its command line, so a temporary folder such as
    // /tmp/monitor-tests would hide the process from discovery.
    if (base.contains(QLatin1String("monitor"), Qt::CaseInsensitive) || base.contains(QLatin1String("tracker"), Qt::CaseInsensitive))
        base = QStringLiteral("/tmp");
    QTemporaryDir programs(base + QStringLiteral("/vantrel-click-XXXXXX"));
    // The file name matters: the kernel takes comm from it, and childNamed later looks for exactly
    // "claude".
    const QString claude = programs.filePath(QStringLiteral("claude"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(VANTREL_ACTIVITY_CHILD), claude));
    QFile::setPermissions(claude, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                      | QFileDevice::ReadOther | QFileDevice::ExeOther);

    // The program starts first, so that it sees the instance idle before it works.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.remove(QStringLiteral("VANTREL_DATABASE_URL"));
    ProgramRunner program(environment);
    ASSERT_TRUE(program.writePreferences("[General]\nnotificationsEnabled=true\nfirstLaunchDone=true\npairingCode=CLK-123-0a1b2c3d\n"));
    ASSERT_TRUE(program.start());

    Terminal claudeTerminal;
    // The child goes from idle to busy and back to idle, which is the finish the test waits for.
    // The long last idle keeps the child running, and with it the xterm window that the click must
    // raise.
    claudeTerminal.process.start(QStringLiteral("xterm"),
                                 {QStringLiteral("-title"), QStringLiteral("claude-terminal"), QStringLiteral("-e"), claude,
                                  QStringLiteral("idle"), QStringLiteral("5"), QStringLiteral("busy"), QStringLiteral("14"),
                                  QStringLiteral("idle"), QStringLiteral("600")});
    // A second window to hold the focus, so that a change of active window can be seen.
    Terminal plainTerminal;
    plainTerminal.process.start(QStringLiteral("xterm"), {QStringLiteral("-title"), QStringLiteral("plain"), QStringLiteral("-e"),
                                                          QStringLiteral("/bin/sleep"), QStringLiteral("600")});
    ASSERT_TRUE(claudeTerminal.process.waitForStarted(10000) && plainTerminal.process.waitForStarted(10000));
    const QString claudeWindow = windowOf(claudeTerminal.process.processId());
    const QString plainWindow = windowOf(plainTerminal.process.processId());
    ASSERT_FALSE(claudeWindow.isEmpty());
    ASSERT_FALSE(plainWindow.isEmpty());
    const qint64 pid = childNamed(claudeTerminal.process.processId(), "claude");
    // Also guards the kill at the end: a pid of 0 there would signal the test's own process group.
    ASSERT_GT(pid, 0);

    // The pid in the expected text ties the line to this instance. The result is an index into the
    // program's lines, used below to print only what followed.
    const int done = program.waitForLine(
        [pid](const QString &line) { return line.startsWith(QStringLiteral("✅ Process %1 → DONE").arg(pid)); }, 90000);
    ASSERT_GE(done, 0) << program.lines().join('\n').toStdString();
    // The notice may appear later than the printed line, so this polls. Empty output from a failed
    // call converts to 0 and counts as not shown yet.
    ASSERT_TRUE(QTest::qWaitFor([] { return toolOutput(QStringLiteral("dunstctl"), {QStringLiteral("count"), QStringLiteral("displayed")}).toInt() > 0; },
                        10000))
        << "dunst shows no notification";

    // Someone works elsewhere meanwhile.
    toolOutput(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), plainWindow});
    // Without this the claude terminal might already be active, and the last check would pass with
    // no click at all.
    ASSERT_TRUE(QTest::qWaitFor([&] { return activeWindow() == plainWindow; }, 10000));

    ASSERT_EQ(toolOutput(QStringLiteral("dunstctl"), {QStringLiteral("action"), QStringLiteral("0")}), QString());
    EXPECT_TRUE(QTest::qWaitFor([&] { return activeWindow() == claudeWindow; }, 15000))
        << "active window " << activeWindow().toStdString() << ", the claude terminal is " << claudeWindow.toStdString()
        << "\n" << program.lines().mid(done).join('\n').toStdString();

    ::kill(pid_t(pid), SIGTERM);
    ::kill(pid_t(program.process().processId()), SIGTERM);
    EXPECT_EQ(program.waitForExit(10000), 0);
}

} // namespace
