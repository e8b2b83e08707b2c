// The steps inside the terminal, over the environment of real processes: what each
// terminal's command or D-Bus call gets, and that a variable of the wrong form puts
// nothing into a command. kitty and WezTerm are stand-in programs on PATH that record how
// they were called; GNOME Terminal's search provider and Hyprland's hyprctl are stand-ins
// too, as neither runs here. Needs a private session bus (with-session-bus.sh).

#include "ChildProcesses.h"
#include "TerminalStandIns.h"
#include "FocusChain.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QMutex>
#include <QTemporaryDir>
#include <QThread>

using namespace vantrel;
using namespace vantrel::testing;

namespace {


FocusOutcome focusTab(qint64 pid)
{
    return FocusChain(makeTerminalTabSteps(), {}).focus(pid);
}

class StandInPrograms : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    // Read while the fixture is constructed, before SetUp changes PATH, so TearDown can restore it
    // even when SetUp stops at a failed assertion.
    QByteArray savedPath = qgetenv("PATH");

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Each records its name, its arguments one a line, and WEZTERM_UNIX_SOCKET.
        for (const char *name : {"kitty", "kitten", "wezterm"}) {
            const QString path = dir.filePath(QLatin1String(name));
            QFile script(path);
            ASSERT_TRUE(script.open(QIODevice::WriteOnly));
            // The braces send all the echoes through one append. Quoting "$@" keeps an argument
            // with spaces on one line, so a kitten call with five arguments leaves seven lines:
            // the name, the arguments and the socket line, which ends at "=" when the variable is
            // unset.
            script.write(QByteArray("#!/bin/sh\n{ echo \"") + name
                         + "\"; for a in \"$@\"; do echo \"$a\"; done; echo \"socket=$WEZTERM_UNIX_SOCKET\"; } >> \""
                         + dir.filePath(QStringLiteral("calls")).toLocal8Bit() + "\"\n");
            // Closing flushes the text, and Linux refuses to execute a file that is still open for
            // writing.
            script.close();
            script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        qputenv("PATH", dir.path().toLocal8Bit() + ':' + savedPath);
    }
    void TearDown() override { qputenv("PATH", savedPath); }

    QStringList calls()
    {
        QFile file(dir.filePath(QStringLiteral("calls")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'));
        lines.removeAll(QString());
        file.remove();
        return lines;
    }
};

TEST_F(StandInPrograms, EachTerminalGetsOnlyCheckedNumbersAndPaths)
{
    const struct
    {
        const char *name;
        QStringList variables;
        QString tab;          // empty: nothing selected
        QStringList calls;    // what the stand-ins recorded
        QString failure;      // the start of the failure, or empty
    } cases[] = {
        {"kitty: its window id, to its socket",
         {"KITTY_WINDOW_ID=7", "KITTY_LISTEN_ON=unix:/tmp/kitty-ctl"},
         "kitty window 7 is now current",
         {"kitten", "@", "--to=unix:/tmp/kitty-ctl", "focus-window", "--match", "id:7", "socket="},
         {}},
        {"kitty: an abstract socket", {"KITTY_WINDOW_ID=2", "KITTY_LISTEN_ON=unix:@kitty-1234"},
         "kitty window 2 is now current",
         {"kitten", "@", "--to=unix:@kitty-1234", "focus-window", "--match", "id:2", "socket="},
         {}},
        {"kitty: a window id with more after it", {"KITTY_WINDOW_ID=7 --all", "KITTY_LISTEN_ON=unix:/tmp/k"}, {}, {},
         "kitty: KITTY_WINDOW_ID is not a number"},
        {"kitty: a listen address with a second command", {"KITTY_WINDOW_ID=7", "KITTY_LISTEN_ON=unix:/tmp/k;reboot"},
         {}, {}, "kitty: KITTY_LISTEN_ON is not a socket address"},
        {"kitty: an address that reads as an option", {"KITTY_WINDOW_ID=7", "KITTY_LISTEN_ON=--help"}, {}, {},
         "kitty: KITTY_LISTEN_ON is not a socket address"},
        {"kitty: remote control off", {"KITTY_WINDOW_ID=7"}, {}, {}, "kitty: remote control is off"},
        {"WezTerm: pane 0 on the socket of its GUI",
         {"WEZTERM_PANE=0", "WEZTERM_UNIX_SOCKET=/run/user/1000/wezterm/gui-sock-42"},
         "WezTerm pane 0 is now active",
         {"wezterm", "cli", "activate-pane", "--pane-id", "0", "socket=/run/user/1000/wezterm/gui-sock-42"},
         {}},
        {"WezTerm: a negative pane", {"WEZTERM_PANE=-1"}, {}, {}, "WezTerm: WEZTERM_PANE is not a number"},
        {"WezTerm: a relative socket path", {"WEZTERM_PANE=3", "WEZTERM_UNIX_SOCKET=sock $(id)"}, {}, {},
         "WezTerm: WEZTERM_UNIX_SOCKET is not a socket path"},
        {"Konsole: a window path that is not /Windows/<n>",
         {"KONSOLE_DBUS_SERVICE=:1.5", "KONSOLE_DBUS_WINDOW=/Windows/1/../2", "KONSOLE_DBUS_SESSION=/Sessions/3"}, {},
         {}, "Konsole: its D-Bus variables are not in the expected form"},
        {"GNOME Terminal: a screen that is not a uuid",
         {"GNOME_TERMINAL_SCREEN=/org/gnome/Terminal/screen/x", "GNOME_TERMINAL_SERVICE=:1.9"}, {}, {},
         "GNOME Terminal: its screen variables are not in the expected form"},
        {"no terminal's variables: nothing happens", {"TERM=xterm"}, {}, {}, {}},
    };
    for (const auto &c : cases) {
        // Names the row in any failure below, as all rows share the same expectations.
        SCOPED_TRACE(c.name);
        ProcessWith process(c.variables);
        const FocusOutcome outcome = focusTab(process.pid);
        EXPECT_EQ(outcome.tab, c.tab);
        // Needed in every row, also where no call is expected: it proves that a refused value
        // started no program, and it empties the record for the next row.
        EXPECT_EQ(calls(), c.calls);
        if (c.failure.isEmpty()) {
            EXPECT_TRUE(outcome.failures.isEmpty()) << outcome.failures.join(QLatin1Char('|')).toStdString();
        } else {
            // Fatal, because first() below needs an element; a failure here also ends the
            // remaining rows.
            ASSERT_EQ(outcome.failures.size(), 1);
            EXPECT_TRUE(outcome.failures.first().startsWith(c.failure)) << outcome.failures.first().toStdString();
        }
    }
}

// GNOME Terminal presents a tab through its search provider, by the screen's uuid.
TEST(GnomeTerminalStandIn, ActivatesTheScreensUuidThroughTheSearchProvider)
{
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under with-session-bus.sh";
    StandInService provider(QStringLiteral("org.gnome.Terminal"), QStringLiteral("/org/gnome/Terminal/SearchProvider"));
    ASSERT_TRUE(provider.startServing());
    // D-Bus object paths allow no dashes, so the uuid stands here with underscores; the tab text
    // and the identifier expected below have dashes again.
    ProcessWith process({QStringLiteral("GNOME_TERMINAL_SCREEN=/org/gnome/Terminal/screen/"
                                        "0f5c3b1e_8d2a_4c1f_9e7b_2a6d4e8f1c3a"),
                         QStringLiteral("GNOME_TERMINAL_SERVICE=org.gnome.Terminal")});
    const FocusOutcome outcome = focusTab(process.pid);
    EXPECT_EQ(outcome.tab, QStringLiteral("GNOME Terminal tab 0f5c3b1e-8d2a-4c1f-9e7b-2a6d4e8f1c3a is now current"));
    const QList<QDBusMessage> calls = provider.calls();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].interface(), QStringLiteral("org.gnome.Shell.SearchProvider2"));
    EXPECT_EQ(calls[0].member(), QStringLiteral("ActivateResult"));
    // A string, an array of strings and an unsigned 32-bit number: the result's identifier, the
    // search terms and a timestamp.
    EXPECT_EQ(calls[0].signature(), QStringLiteral("sasu"));
    EXPECT_EQ(calls[0].arguments().value(0).toString(), QStringLiteral("0f5c3b1e-8d2a-4c1f-9e7b-2a6d4e8f1c3a"));
}

// Hyprland: hyprctl lists the clients, and the nearest of the process and its ancestors
// that owns one is focused by pid.
TEST_F(StandInPrograms, HyprlandFocusesTheNearestWindowOwnerByPid)
{
    // The background job and wait keep sh alive as the parent of sleep; a shell given only "sleep
    // 600" may replace itself with it and leave no child. Here sh plays the terminal and sleep the
    // process inside it.
    const pid_t terminal = spawnProcess({QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("sleep 600 & wait")});
    qint64 shell = 0;
    // The child appears only once sh has forked, so this polls for up to 100 times 20 ms, about
    // two seconds. An empty list parses as 0 and the loop goes on; with one child the trimmed text
    // is a single number.
    for (int i = 0; i < 100 && shell == 0; ++i) {
        QFile list(QStringLiteral("/proc/%1/task/%1/children").arg(terminal));
        if (list.open(QIODevice::ReadOnly))
            shell = list.readAll().trimmed().toLongLong();
        QThread::msleep(20);
    }
    ASSERT_GT(shell, 0);
    QFile script(dir.filePath(QStringLiteral("hyprctl")));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // A call starting with -j gets the client list and is not recorded; any other is recorded as
    // one line and answered "ok". Pid 1 comes first in the list but normally sits at the far end
    // of the ancestry, so taking the first match instead of the nearest would show up as pid:1.
    script.write(QByteArray("#!/bin/sh\nif [ \"$1\" = -j ]; then echo '[{\"pid\": 1}, {\"pid\": ") + QByteArray::number(terminal)
                 + "}]'; exit 0; fi\necho \"$@\" >> \"" + dir.filePath(QStringLiteral("calls")).toLocal8Bit()
                 + "\"\necho ok\n");
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("HYPRLAND_INSTANCE_SIGNATURE", "stand-in");
    std::vector<std::unique_ptr<FocusStep>> steps = makeCompositorSteps();
    FocusStepResult result;
    // The first step that answers anything but NotHere decides. If none does, the last step's
    // result remains and its reason is printed by the check below.
    for (auto &step : steps) {
        result = step->focus(shell, {});
        if (result.kind != FocusStepResult::Kind::NotHere)
            break;
    }
    // The variable belongs to the whole test process, so it must not outlast this test.
    qunsetenv("HYPRLAND_INSTANCE_SIGNATURE");
    stopProcess(terminal, std::chrono::milliseconds(0));
    EXPECT_EQ(result.what, QStringLiteral("window raised by Hyprland")) << result.why.toStdString();
    // The whole command is one entry, as this script echoes its arguments on one line: for a
    // terminal with pid 4321, "dispatch focuswindow pid:4321". The process is already stopped;
    // only its number is compared.
    EXPECT_EQ(calls(), QStringList{QStringLiteral("dispatch focuswindow pid:%1").arg(terminal)});
}

} // namespace
