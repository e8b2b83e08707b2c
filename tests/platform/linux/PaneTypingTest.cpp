// Answers typed into a session's pane, over the environments of real processes: what each
// terminal's command or D-Bus call gets, that only the choice's digit is ever sent, that a
// variable of the wrong form puts nothing into a command, and that nothing is typed into a
// pane that does not show the permission choices. kitty and WezTerm are stand-in programs
// on PATH that record how they were called, Konsole a stand-in service on a private session
// bus (with-session-bus.sh); tmux is real, on a private socket.

#include "ChildProcesses.h"
#include "TerminalStandIns.h"
#include "PromptTyping.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// What the CLI draws at a permission prompt (2.1.349), as a terminal shows it.
const QByteArray kChoicesScreen = " Bash command\n touch ./asked-file\n\n Do you want to proceed?\n ❯ 1. Yes\n"
                                  "   2. Yes, and always allow access to /tmp/w from this project\n   3. No\n\n"
                                  " tab to amend · esc to cancel\n";

// A stand-in Konsole session object on its own connection and thread: records the calls.
class KonsoleStandIn final : public StandInService
{
public:
    KonsoleStandIn() : StandInService(QStringLiteral("org.kde.konsole-4242"), QStringLiteral("/Sessions/7")) {}
};

class PaneTyping : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    QByteArray savedPath = qgetenv("PATH");
    std::unique_ptr<PromptTyping> typing = makePromptTyping();

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(typing);
        // Each records its name and its arguments one a line; asked for the pane's text, it
        // prints the file "screen".
        for (const char *name : {"kitty", "kitten", "wezterm"}) {
            QFile script(dir.filePath(QLatin1String(name)));
            ASSERT_TRUE(script.open(QIODevice::WriteOnly));
            script.write(QByteArray("#!/bin/sh\n{ echo \"") + name + "\"; for a in \"$@\"; do echo \"$a\"; done; "
                         + "echo \"socket=$WEZTERM_UNIX_SOCKET\"; } >> \"" + dir.filePath("calls").toLocal8Bit()
                         + "\"\nfor a in \"$@\"; do [ \"$a\" = get-text ] && cat \"" + dir.filePath("screen").toLocal8Bit()
                         + "\"; done\nexit 0\n");
            script.close();
            script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        setScreen(kChoicesScreen);
        qputenv("PATH", dir.path().toLocal8Bit() + ':' + savedPath);
    }
    void TearDown() override { qputenv("PATH", savedPath); }

    void setScreen(const QByteArray &text)
    {
        QFile screen(dir.filePath("screen"));
        ASSERT_TRUE(screen.open(QIODevice::WriteOnly));
        screen.write(text);
    }
    QStringList takeCalls()
    {
        QFile file(dir.filePath("calls"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'));
        lines.removeAll(QString());
        file.remove();
        return lines;
    }
};

} // namespace

TEST(ChoiceKeyOnScreen, TheDigitOfTheChoiceTheCliShows)
{
    struct Case
    {
        const char *what;
        QByteArray screen;
        std::optional<QString> allow, deny;
    };
    const QList<Case> cases = {
        {"the CLI's three choices", kChoicesScreen, QStringLiteral("1"), QStringLiteral("3")},
        {"two choices, the pointer drawn otherwise", "Do you want to make this edit?\n > 1. Yes\n   2. No, and tell Claude\n",
         QStringLiteral("1"), QStringLiteral("2")},
        {"no choices: the input prompt", "❯ \n  ⏸ manual mode on · ? for shortcuts\n", std::nullopt, std::nullopt},
        {"a Yes without a No", " ❯ 1. Yes\n", std::nullopt, std::nullopt},
        {"the choices high on a tall screen, blank rows below", kChoicesScreen + QByteArray(60, '\n'), QStringLiteral("1"),
         QStringLiteral("3")},
        {"text merely mentioning them", "echo '1. Yes 3. No'\n", std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(choiceKeyOnScreen(QString::fromUtf8(c.screen), PromptChoice::AllowOnce), c.allow);
        EXPECT_EQ(choiceKeyOnScreen(QString::fromUtf8(c.screen), PromptChoice::Deny), c.deny);
    }
}

// kitty and WezTerm: the pane is read, then only the digit is sent to the process's own
// window or pane, with the socket its environment names.
TEST_F(PaneTyping, KittyAndWezTermGetTheDigitForTheirOwnPane)
{
    struct Case
    {
        const char *what;
        QStringList environment;
        PromptChoice choice;
        QString where;
        QStringList calls;
    };
    const QString sep = QStringLiteral("socket=");
    const QList<Case> cases = {
        {"kitty, allow once",
         {"KITTY_WINDOW_ID=4", "KITTY_LISTEN_ON=unix:/tmp/kitty-sock"},
         PromptChoice::AllowOnce,
         "kitty window 4",
         {"kitten", "@", "--to", "unix:/tmp/kitty-sock", "get-text", "--match", "id:4", sep,
          "kitten", "@", "--to", "unix:/tmp/kitty-sock", "send-text", "--match", "id:4", "1", sep}},
        {"kitty, deny",
         {"KITTY_WINDOW_ID=12", "KITTY_LISTEN_ON=/tmp/k"},
         PromptChoice::Deny,
         "kitty window 12",
         {"kitten", "@", "--to", "/tmp/k", "get-text", "--match", "id:12", sep,
          "kitten", "@", "--to", "/tmp/k", "send-text", "--match", "id:12", "3", sep}},
        {"WezTerm with its socket, deny",
         {"WEZTERM_PANE=3", "WEZTERM_UNIX_SOCKET=/run/user/1/wezterm/gui-sock-9"},
         PromptChoice::Deny,
         "WezTerm pane 3",
         {"wezterm", "cli", "get-text", "--pane-id", "3", "socket=/run/user/1/wezterm/gui-sock-9",
          "wezterm", "cli", "send-text", "--pane-id", "3", "--no-paste", "3", "socket=/run/user/1/wezterm/gui-sock-9"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ProcessWith process(c.environment);
        EXPECT_EQ(typing->whyNoTyping(process.pid, std::nullopt), std::nullopt);
        const TypedAnswer typed = typing->type(process.pid, std::nullopt, c.choice);
        EXPECT_EQ(typed.kind, TypedAnswer::Kind::Typed) << typed.why.toStdString();
        EXPECT_EQ(typed.where, c.where);
        EXPECT_EQ(takeCalls(), c.calls);
    }

    // A pane that no longer shows the choices: read, nothing typed.
    setScreen("❯ \n");
    ProcessWith process({"KITTY_WINDOW_ID=4", "KITTY_LISTEN_ON=/tmp/k"});
    const TypedAnswer typed = typing->type(process.pid, std::nullopt, PromptChoice::AllowOnce);
    EXPECT_EQ(typed.kind, TypedAnswer::Kind::NotShown);
    const QStringList calls = takeCalls();
    EXPECT_FALSE(calls.contains(QStringLiteral("send-text"))) << calls.join(QLatin1Char(' ')).toStdString();
}

// Values not of their whole expected form reach no command; a terminal without remote
// control says so in a short phrase.
TEST_F(PaneTyping, VariablesOfTheWrongFormTypeNothing)
{
    struct Case
    {
        const char *what;
        QStringList environment;
        QString why;
    };
    const QList<Case> cases = {
        {"kitty: an option for a socket", {"KITTY_WINDOW_ID=4", "KITTY_LISTEN_ON=--to=/tmp/x"},
         "its kitty variables are not in their expected form"},
        {"kitty: a window that is no number", {"KITTY_WINDOW_ID=4 --match all", "KITTY_LISTEN_ON=/tmp/k"},
         "its kitty variables are not in their expected form"},
        {"kitty: remote control off", {"KITTY_WINDOW_ID=4"}, "kitty's remote control is off"},
        {"WezTerm: a pane that is no number", {"WEZTERM_PANE=3;kill"}, "its WezTerm variables are not in their expected form"},
        {"Konsole: a session path with more in it", {"KONSOLE_DBUS_SERVICE=org.kde.konsole-4242", "KONSOLE_DBUS_SESSION=/Sessions/7/x"},
         "its Konsole variables are not in their expected form"},
        {"tmux: a socket that is an option", {"TMUX=-f/tmp/evil.conf,1,0", "TMUX_PANE=%1"},
         "its tmux variables are not in their expected form"},
        {"tmux: a pane with a second command", {"TMUX=/tmp/tmux-1/default,1,0", "TMUX_PANE=%1;kill-server"},
         "its tmux variables are not in their expected form"},
        {"a terminal without remote control", {"TERM=xterm"}, "its terminal takes no typed answers"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ProcessWith process(c.environment);
        EXPECT_EQ(typing->whyNoTyping(process.pid, std::nullopt), std::optional<QString>(c.why));
        const TypedAnswer typed = typing->type(process.pid, std::nullopt, PromptChoice::AllowOnce);
        EXPECT_EQ(typed.kind, TypedAnswer::Kind::NoWay);
        EXPECT_EQ(typed.why, c.why);
        EXPECT_EQ(takeCalls(), QStringList());
    }
}

// Konsole cannot be read: the digit goes to the session object its variables name.
TEST_F(PaneTyping, KonsoleGetsTheDigitThroughItsSessionObject)
{
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under with-session-bus.sh";
    KonsoleStandIn konsole;
    ASSERT_TRUE(konsole.startServing());
    ProcessWith process({"KONSOLE_DBUS_SERVICE=org.kde.konsole-4242", "KONSOLE_DBUS_SESSION=/Sessions/7",
                         "KONSOLE_DBUS_WINDOW=/Windows/1"});
    for (const PromptChoice choice : {PromptChoice::AllowOnce, PromptChoice::Deny}) {
        const TypedAnswer typed = typing->type(process.pid, std::nullopt, choice);
        EXPECT_EQ(typed.kind, TypedAnswer::Kind::Typed) << typed.why.toStdString();
        EXPECT_EQ(typed.where, QStringLiteral("Konsole session 7"));
    }
    const QList<QDBusMessage> calls = konsole.calls();
    ASSERT_EQ(calls.size(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(calls[i].path(), QStringLiteral("/Sessions/7"));
        EXPECT_EQ(calls[i].interface(), QStringLiteral("org.kde.konsole.Session"));
        EXPECT_EQ(calls[i].member(), QStringLiteral("sendText"));
        EXPECT_EQ(calls[i].signature(), QStringLiteral("s"));
    }
    EXPECT_EQ(calls[0].arguments().value(0).toString(), QStringLiteral("1"));
    EXPECT_EQ(calls[1].arguments().value(0).toString(), QStringLiteral("3"));
}

// tmux for real: a pane that shows the choices and then reads one key gets the digit, with
// the pane named by the session file's hint; a pane showing something else gets nothing.
TEST_F(PaneTyping, TmuxTypesTheDigitIntoThePaneItShows)
{
    const QString socket = dir.filePath("tmux.sock");
    const QString got = dir.filePath("got");
    QFile choices(dir.filePath("choices"));
    ASSERT_TRUE(choices.open(QIODevice::WriteOnly));
    choices.write(kChoicesScreen);
    choices.close();
    auto tmux = [&socket](const QStringList &arguments) {
        QProcess process;
        process.start(QStringLiteral("tmux"), QStringList{"-S", socket, "-f", "/dev/null"} + arguments);
        process.waitForFinished(5000);
        return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    };
    // The pane's own process prints the choices, then takes one key, as the CLI would.
    const QString program = QStringLiteral("cat '%1'; stty -icanon -echo; head -c 1 > '%2'; exec sleep 600")
                                .arg(choices.fileName(), got);
    tmux({"new-session", "-d", "-s", "answers", "-x", "120", "-y", "30", "sh", "-c", program});
    const qint64 pid = tmux({"display-message", "-p", "-t", "answers:", "#{pane_pid}"}).toLongLong();
    const QString pane = tmux({"display-message", "-p", "-t", "answers:", "#{pane_id}"});
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 100 && !tmux({"capture-pane", "-p", "-t", pane}).contains(QStringLiteral("3. No")); ++i)
        QThread::msleep(50);
    EXPECT_EQ(typing->whyNoTyping(pid, std::nullopt), std::nullopt);

    const TypedAnswer typed = typing->type(pid, QStringLiteral("answers:@0.") + pane, PromptChoice::Deny);
    EXPECT_EQ(typed.kind, TypedAnswer::Kind::Typed) << typed.why.toStdString();
    EXPECT_EQ(typed.where, QStringLiteral("tmux pane ") + pane);
    QFile answer(got);
    for (int i = 0; i < 100 && answer.size() == 0; ++i)
        QThread::msleep(50);
    ASSERT_TRUE(answer.open(QIODevice::ReadOnly));
    EXPECT_EQ(answer.readAll(), QByteArray("3"));

    // The pane's process has gone and the pane shows nothing of the prompt: nothing typed.
    tmux({"respawn-pane", "-k", "-t", pane, "sh", "-c", "echo busy; exec sleep 600"});
    const qint64 next = tmux({"display-message", "-p", "-t", "answers:", "#{pane_pid}"}).toLongLong();
    for (int i = 0; i < 100 && !tmux({"capture-pane", "-p", "-t", pane}).contains(QStringLiteral("busy")); ++i)
        QThread::msleep(50);
    EXPECT_EQ(typing->type(next, std::nullopt, PromptChoice::AllowOnce).kind, TypedAnswer::Kind::NotShown);
    tmux({"kill-server"});
}
