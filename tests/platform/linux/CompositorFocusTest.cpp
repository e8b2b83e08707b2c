// Focus Window against real Wayland compositors and terminals, headless, each on a private
// runtime directory: sway with two foot windows (one shows a real claude session through
// tmux), kitty with two tabs under sway, and kwin_wayland with a Konsole holding two tabs
// behind another Konsole window.
// After focus the compositor reports the session's window focused and the terminal its tab.
// Typed answers in the same real kitty and Konsole: a script in the window draws the CLI's
// choices and records the key it reads.
// Runs on a private session bus (with-session-bus.sh); skips what is not installed.

#include "ChildProcesses.h"
#include "ClaudeCli.h"
#include "FocusChain.h"
#include "PromptTyping.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <functional>
#include <unistd.h>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// Polls the condition with 100 ms sleeps between tries, so the default 30000 ms gives 300 tries
// and then a last one. Only the sleeps count as waiting: a condition that itself blocks, such as
// one that runs swaymsg, makes the real wait longer. The condition must be harmless to repeat;
// variables it captures keep what its last run stored.
bool eventually(const std::function<bool()> &condition, int timeoutMs = 30000)
{
    for (int waited = 0; waited < timeoutMs; waited += 100) {
        if (condition())
            return true;
        // No event loop runs in a test body, so events posted to this thread are handled here
        // between two tries.
        QCoreApplication::processEvents();
        QThread::msleep(100);
    }
    // Catches a condition that came true during the last sleep; with a timeout of 0 this is the
    // only try.
    return condition();
}

bool installed(const char *program)
{
    // findExecutable searches PATH and gives an empty string when it finds nothing.
    return !QStandardPaths::findExecutable(QLatin1String(program)).isEmpty();
}

// Asks the kernel for the children of the process's main thread; a child forked by another of its
// threads is not in this list. A process that is gone gives an empty list, the same as one without
// children.
QList<qint64> childrenOf(qint64 pid)
{
    QList<qint64> children;
    QFile list(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (list.open(QIODevice::ReadOnly)) {
        // The kernel puts a space after the pids, so "101 102 " splits into "101", "102" and an
        // empty piece, which converts to 0 and is dropped.
        for (const QByteArray &child : list.readAll().split(' '))
            if (child.trimmed().toLongLong() > 0)
                children.append(child.trimmed().toLongLong());
    }
    return children;
}

// Arguments end in NUL bytes in /proc: "sleep\0600\0" becomes "sleep 600 " and, trimmed, "sleep
// 600". A space inside an argument looks the same as a space between two. Empty when the process
// is gone.
QByteArray commandLineOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    return file.open(QIODevice::ReadOnly) ? file.readAll().replace('\0', ' ').trimmed() : QByteArray();
}

// The child of `parent` whose command line is `command`, its program named by path or
// not; 0 when none.
qint64 childRunning(qint64 parent, const QByteArray &command)
{
    // The first match wins, so two children with the same command line can't be told apart; the
    // tests give them different arguments, such as 600 and 601. A child that has forked but not
    // yet run its program still carries its parent's command line, so callers poll.
    for (const qint64 child : childrenOf(parent)) {
        const QByteArray line = commandLineOf(child);
        // With "sleep 600" this accepts "/usr/bin/sleep 600", while the slash keeps out a program
        // whose name merely ends in "sleep".
        if (line == command || line.endsWith('/' + command))
            return child;
    }
    return 0;
}

// Builds a new chain for the call, with the terminal's tab steps and the compositor's steps. The
// outcome carries a text for the tab, one for the window and the list of failures, which the tests
// print when an expectation fails.
FocusOutcome focusWithTheChain(qint64 pid)
{
    return FocusChain(makeTerminalTabSteps(), makeCompositorSteps()).focus(pid);
}

// What the CLI draws at a permission prompt, as its pane shows it.
const QByteArray kChoicesScreen = " Do you want to proceed?\n \xe2\x9d\xaf 1. Yes\n"
                                  "   2. Yes, and don't ask again this session\n   3. No\n";

// A script for a terminal's window: it prints the file named by its first argument, then
// writes the first key it reads into the file named by its second, as the CLI takes a choice.
QString answeringScript(const QString &folder)
{
    // The path comes back even if the file could not be written; bash then has no script to run
    // and the test fails while it waits. After the key is stored the script replaces bash with
    // sleep, so the window stays open, but its process no longer answers to the bash command line
    // that childRunning looks for.
    const QString path = folder + QStringLiteral("/answer.sh");
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write("cat \"$1\"\nread -rsn1 key\nprintf %s \"$key\" > \"$2\"\nexec sleep 600\n");
    return path;
}

// A missing file and an empty one both give empty bytes, so tests that care whether a key arrived
// check that the file exists as well.
QByteArray contentsOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces what the file held. The data is flushed when the QFile goes out of scope, so a process
// started after this call reads the whole contents.
void writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(contents);
}

// A runtime directory of the tests' own (mode 0700, as compositors require).
class Runtime
{
public:
    // The directory already exists here, since members are built before the constructor's body
    // runs. It is removed with the fixture, which happens after TearDown has stopped the processes
    // using it.
    Runtime()
    {
        dir.setAutoRemove(true);
        QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // The path is only 18 characters long. Sockets are created under it, and Linux limits a Unix
    // socket's path to 108 bytes including its end.
    QTemporaryDir dir{QStringLiteral("/tmp/vtl-wl-XXXXXX")};
    QString path() const { return dir.path(); }
};

// --- sway, with foot and kitty windows.
class Sway : public ::testing::Test
{
protected:
    // GoogleTest builds a new fixture object for each test, so a test gets its own directory, its
    // own sway and an empty list of clients.
    Runtime runtime;
    pid_t sway = 0;
    QList<pid_t> clients;
    QString socket, display;
    // Read while the fixture is built, before SetUp overwrites the variable. A null value means it
    // was not set at all, which TearDown tells apart from set but empty.
    QByteArray savedSwaySock = qgetenv("SWAYSOCK");

    // Starts sway and returns only once its two sockets exist, because clients need the Wayland
    // one and swaymsg and the focus chain need the IPC one. A skip or a failed assertion leaves
    // early, and GoogleTest then still calls TearDown.
    void SetUp() override
    {
        if (!installed("sway") || !installed("swaymsg") || !installed("foot"))
            GTEST_SKIP() << "sway, swaymsg or foot is not installed (scripts/setup installs them)";
        // Passing a config of its own keeps sway from loading the user's. The file is closed
        // before the start, so sway finds the line in it.
        const QString config = runtime.path() + QStringLiteral("/config");
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("output HEADLESS-1 resolution 1280x800\n");
        file.close();
        QStringList command;
        // sway refuses to run as root; in a user namespace without a mapping it is not.
        if (::geteuid() == 0)
            command << QStringLiteral("unshare") << QStringLiteral("--user");
        // Variables of the desktop the tests may run in are removed, and sway puts its sockets in
        // the private directory. The headless backend needs no screen, pixman draws in software
        // without a GPU, and sway may start with no input devices.
        command << QStringLiteral("env") << QStringLiteral("-u") << QStringLiteral("DISPLAY") << QStringLiteral("-u")
                << QStringLiteral("WAYLAND_DISPLAY") << QStringLiteral("-u") << QStringLiteral("SWAYSOCK")
                << QStringLiteral("XDG_RUNTIME_DIR=") + runtime.path() << QStringLiteral("WLR_BACKENDS=headless")
                << QStringLiteral("WLR_LIBINPUT_NO_DEVICES=1") << QStringLiteral("WLR_RENDERER=pixman")
                << QStringLiteral("sway") << QStringLiteral("-c") << config;
        sway = spawnProcess(command, true);
        ASSERT_GT(sway, 0);
        ASSERT_TRUE(eventually([&] {
            const QDir dir(runtime.path());
            // QDir counts sockets as system entries, so without this filter they would not be
            // listed.
            const QStringList sockets = dir.entryList({QStringLiteral("sway-ipc.*.sock")}, QDir::System);
            const QStringList displays = dir.entryList({QStringLiteral("wayland-*")}, QDir::System);
            // Beside a socket wayland-1 lies its lock file wayland-1.lock; skipping that leaves
            // "wayland-1", the name clients need in WAYLAND_DISPLAY.
            for (const QString &name : displays)
                if (!name.endsWith(QLatin1String(".lock")))
                    display = name;
            if (!sockets.isEmpty())
                socket = dir.filePath(sockets.first());
            // The two sockets need not appear at the same moment. A name found in one try is kept
            // for the next.
            return !socket.isEmpty() && !display.isEmpty();
        })) << "sway did not come up";
        // The chain finds sway as the program does inside its session.
        qputenv("SWAYSOCK", socket.toLocal8Bit());
    }

    void TearDown() override
    {
        // Clients go before the compositor they are connected to.
        for (const pid_t client : clients)
            stopProcess(client);
        // Still 0 when SetUp skipped or failed before the start.
        if (sway > 0)
            stopProcess(sway);
        // The variable belongs to the whole test process, so leaving it set would point later
        // tests at a sway that has stopped.
        if (savedSwaySock.isNull())
            qunsetenv("SWAYSOCK");
        else
            qputenv("SWAYSOCK", savedSwaySock);
    }

    // A Wayland client of this sway.
    pid_t startClient(const QStringList &command)
    {
        // env replaces itself with the command, so the pid returned here is the client's own. The
        // tests rely on that when they compare it with the pid in sway's tree. Without DISPLAY a
        // client cannot fall back to an X server outside.
        const pid_t pid = spawnProcess(QStringList{QStringLiteral("env"), QStringLiteral("-u"), QStringLiteral("DISPLAY"),
                                                   QStringLiteral("XDG_RUNTIME_DIR=") + runtime.path(),
                                                   QStringLiteral("WAYLAND_DISPLAY=") + display}
                                           + command,
                                       true);
        // A failed start is returned to the caller but not kept, so TearDown handles only real
        // processes.
        if (pid > 0)
            clients.append(pid);
        return pid;
    }

    // Runs swaymsg once for the call and parses its raw JSON. If it fails or takes longer than 10
    // seconds, the result is an empty object, in which focusedIn finds 0; a polling caller just
    // tries again.
    QJsonObject tree()
    {
        QProcess swaymsg;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("SWAYSOCK"), socket);
        swaymsg.setProcessEnvironment(environment);
        swaymsg.start(QStringLiteral("swaymsg"), {QStringLiteral("-r"), QStringLiteral("-t"), QStringLiteral("get_tree")});
        swaymsg.waitForFinished(10000);
        return QJsonDocument::fromJson(swaymsg.readAllStandardOutput()).object();
    }

    // The pid of the focused window, and whether a window of `pid` is on screen; 0: none.
    static qint64 focusedIn(const QJsonObject &node)
    {
        // A workspace can hold the focus too, but it has no pid. With an empty workspace focused
        // the search therefore goes on and ends at 0.
        if (node.value(QStringLiteral("focused")).toBool() && node.contains(QStringLiteral("pid")))
            return node.value(QStringLiteral("pid")).toInteger();
        // Sway lists tiled and floating windows in separate arrays, so both are searched, depth
        // first.
        for (const char *children : {"nodes", "floating_nodes"})
            for (const QJsonValue &child : node.value(QLatin1String(children)).toArray())
                if (const qint64 pid = focusedIn(child.toObject()))
                    return pid;
        return 0;
    }
    // The pid must be positive: nodes without a pid, such as the root, read as 0 and would match a
    // 0.
    static bool hasWindow(const QJsonObject &node, qint64 pid)
    {
        if (node.value(QStringLiteral("pid")).toInteger() == pid)
            return true;
        for (const char *children : {"nodes", "floating_nodes"})
            for (const QJsonValue &child : node.value(QLatin1String(children)).toArray())
                if (hasWindow(child.toObject(), pid))
                    return true;
        return false;
    }
    // Asks sway anew on each call, so the pid printed in a failure message is read later than the
    // one that was compared.
    qint64 focusedPid() { return focusedIn(tree()); }
    bool shows(qint64 pid) { return hasWindow(tree(), pid); }
};

// Two foot windows: the first shows a real claude session (through tmux), the second a
// shell command. Each comes forward when its session is focused.
TEST_F(Sway, FocusRaisesTheFootWindowOfEachSession)
{
    if (!claudeCliInstalled())
        GTEST_SKIP() << "the claude CLI is not installed (scripts/setup runs npm ci in tests/claude)";
    // Declared before the sessions that are given its address, so it is destroyed after them.
    MessagesApi api;
    ASSERT_TRUE(api.running());
    ClaudeSessions sessions(api.url());
    ClaudeSessions::Options options;
    options.wrapper = QStringLiteral("none");
    const std::optional<qint64> claude = sessions.start(QStringLiteral("swayone"), options);
    ASSERT_TRUE(claude.has_value());

    // tmux runs claude under its server, not under this foot, so going up claude's parent
    // processes does not lead to the window; the chain has to find the attached tmux client. The
    // "=" makes tmux match the session's name exactly instead of by prefix.
    const pid_t first = startClient({QStringLiteral("foot"), QStringLiteral("--term=xterm-256color"), QStringLiteral("tmux"),
                                     QStringLiteral("-L"), sessions.socket(), QStringLiteral("attach"), QStringLiteral("-t"),
                                     QStringLiteral("=swayone")});
    ASSERT_TRUE(eventually([&] { return shows(first); })) << "the first foot window did not appear";
    // Started only after the first window is on screen. It then takes the focus, so raising the
    // first window later is a visible change and not the state the test began with.
    const pid_t second = startClient({QStringLiteral("foot"), QStringLiteral("sleep"), QStringLiteral("600")});
    ASSERT_TRUE(eventually([&] { return focusedPid() == second; })) << "the second foot window did not take focus";
    // The pid of the shell command inside the second foot, which stands for a session without
    // tmux. It is polled for because the window may have the focus before the command runs.
    qint64 plain = 0;
    ASSERT_TRUE(eventually([&] { return (plain = childRunning(second, "sleep 600")) > 0; }));

    FocusOutcome outcome = focusWithTheChain(*claude);
    // tmux numbers its panes itself, so the id after "%" is left open and only the text around it
    // is checked.
    EXPECT_TRUE(outcome.tab.startsWith(QStringLiteral("pane %")) && outcome.tab.endsWith(QStringLiteral(" of tmux session 'swayone' selected")))
        << outcome.tab.toStdString();
    EXPECT_EQ(outcome.window, QStringLiteral("window raised by sway")) << outcome.failures.join(QLatin1Char('|')).toStdString();
    // The outcome says what the chain did; this asks sway for the result, which may come a little
    // later.
    EXPECT_TRUE(eventually([&] { return focusedPid() == first; }, 10000)) << "focused: " << focusedPid();

    // The first window has the focus now, so this is a change again. No tmux and no tabs are
    // involved, hence the empty tab text.
    outcome = focusWithTheChain(plain);
    EXPECT_TRUE(outcome.tab.isEmpty());
    EXPECT_EQ(outcome.window, QStringLiteral("window raised by sway"));
    EXPECT_TRUE(eventually([&] { return focusedPid() == second; }, 10000)) << "focused: " << focusedPid();
}

// kitty with remote control on, two tabs: focus selects the tab of the session (kitty @ ls
// says so) and sway raises kitty's window over a foot window.
TEST_F(Sway, KittyTabComesForward)
{
    if (!installed("kitty"))
        GTEST_SKIP() << "kitty is not installed (scripts/setup installs it)";
    const QString sessionFile = runtime.path() + QStringLiteral("/kitty-session");
    QFile file(sessionFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The two commands differ only in 600 and 601, which lets childRunning tell the tabs apart.
    file.write("new_tab one\nlaunch sleep 600\nnew_tab two\nlaunch sleep 601\nfocus\n");
    file.close();
    // kitty listens on this socket, and the test's own "kitty @" calls are sent to it.
    const QString control = QStringLiteral("unix:") + runtime.path() + QStringLiteral("/kitty-control");
    // --config=NONE keeps the user's kitty settings out, so remote control is on only through the
    // option given here.
    const pid_t kitty = startClient({QStringLiteral("kitty"), QStringLiteral("--config=NONE"), QStringLiteral("-o"),
                                     QStringLiteral("allow_remote_control=yes"), QStringLiteral("--listen-on"), control,
                                     QStringLiteral("--session"), sessionFile});
    ASSERT_TRUE(eventually([&] { return shows(kitty); })) << "kitty's window did not appear";
    // Takes the focus from kitty, so that both the tab and the window have to change when the
    // session is focused.
    const pid_t foot = startClient({QStringLiteral("foot"), QStringLiteral("sleep"), QStringLiteral("600")});
    ASSERT_TRUE(eventually([&] { return focusedPid() == foot; })) << "the foot window did not take focus";
    // foot also runs "sleep 600", but only kitty's children are searched, so the two are not mixed
    // up.
    qint64 inFirstTab = 0;
    ASSERT_TRUE(eventually([&] { return (inFirstTab = childRunning(kitty, "sleep 600")) > 0; }));

    // The title of kitty's current tab and the pid in its current window (kitty focuses
    // none of them while another program's window has the focus).
    const auto focusedKittyWindow = [&]() -> QString {
        // Gives for example "one 4711", or an empty string when kitty does not answer or has no
        // active window. It asks for the active tab and window because those stay marked while
        // foot has the focus.
        QProcess ls;
        ls.start(QStringLiteral("kitty"), {QStringLiteral("@"), QStringLiteral("--to=") + control, QStringLiteral("ls")});
        ls.waitForFinished(10000);
        for (const QJsonValue &osWindow : QJsonDocument::fromJson(ls.readAllStandardOutput()).array())
            for (const QJsonValue &tab : osWindow.toObject().value(QStringLiteral("tabs")).toArray())
                if (tab.toObject().value(QStringLiteral("is_active_tab")).toBool())
                    for (const QJsonValue &window : tab.toObject().value(QStringLiteral("windows")).toArray())
                        if (window.toObject().value(QStringLiteral("is_active_window")).toBool())
                            return tab.toObject().value(QStringLiteral("title")).toString() + QLatin1Char(' ')
                                + QString::number(window.toObject().value(QStringLiteral("pid")).toInteger());
        return {};
    };
    // If the first tab were current already, the check after focusing would pass without any tab
    // having changed.
    ASSERT_TRUE(focusedKittyWindow().endsWith(QString::number(childRunning(kitty, "sleep 601"))))
        << "the second tab is current at first: " << focusedKittyWindow().toStdString();

    const FocusOutcome outcome = focusWithTheChain(inFirstTab);
    EXPECT_TRUE(outcome.tab.startsWith(QStringLiteral("kitty window ")) && outcome.tab.endsWith(QStringLiteral(" is now current")))
        << outcome.tab.toStdString() << " / " << outcome.failures.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(outcome.window, QStringLiteral("window raised by sway"));
    // The space before the pid makes the whole number match: "one 4711" ends with "711" but not
    // with " 711".
    EXPECT_TRUE(eventually([&] { return focusedKittyWindow().endsWith(QLatin1Char(' ') + QString::number(inFirstTab)); }, 10000))
        << focusedKittyWindow().toStdString();
    // Selecting the tab and raising the window are separate steps, so a right tab in a window left
    // behind fails here.
    EXPECT_TRUE(eventually([&] { return focusedPid() == kitty; }, 10000)) << "focused: " << focusedPid();
}

// kitty with remote control on, typing answers: the window showing the CLI's choices gets
// the key of "No" ("3"); a window showing something else gets nothing.
TEST_F(Sway, KittyTypesTheChoiceOnlyWhereItsWindowShowsIt)
{
    if (!installed("kitty") || !installed("bash"))
        GTEST_SKIP() << "kitty or bash is not installed (scripts/setup installs them)";
    const QString script = answeringScript(runtime.path());
    const QString choices = runtime.path() + QStringLiteral("/choices"), other = runtime.path() + QStringLiteral("/other");
    writeFile(choices, kChoicesScreen);
    writeFile(other, "$ make\nall done\n");
    // Each script writes its own file, and only after it has read a key. The existence of the file
    // thus shows whether a key reached that window.
    const QString asked = runtime.path() + QStringLiteral("/asked-key"), plain = runtime.path() + QStringLiteral("/plain-key");
    const QString sessionFile = runtime.path() + QStringLiteral("/kitty-session");
    // The arguments are filled in together in one pass: %1 is the script in both tabs, %2 and %3
    // are the choices and their key file, %4 and %5 the other text and its key file.
    writeFile(sessionFile, QStringLiteral("new_tab asked\nlaunch bash %1 %2 %3\nnew_tab plain\nlaunch bash %1 %4 %5\n")
                               .arg(script, choices, asked, other, plain)
                               .toUtf8());
    const QString control = QStringLiteral("unix:") + runtime.path() + QStringLiteral("/kitty-control");
    const pid_t kitty = startClient({QStringLiteral("kitty"), QStringLiteral("--config=NONE"), QStringLiteral("-o"),
                                     QStringLiteral("allow_remote_control=yes"), QStringLiteral("--listen-on"), control,
                                     QStringLiteral("--session"), sessionFile});
    ASSERT_TRUE(eventually([&] { return shows(kitty); })) << "kitty's window did not appear";
    qint64 askedPid = 0, plainPid = 0;
    ASSERT_TRUE(eventually([&] {
        // Both windows run the same script, so the whole command line is needed to tell them
        // apart. This works only before a key arrives, since the script then turns into sleep.
        askedPid = childRunning(kitty, QStringLiteral("bash %1 %2 %3").arg(script, choices, asked).toUtf8());
        plainPid = childRunning(kitty, QStringLiteral("bash %1 %2 %3").arg(script, other, plain).toUtf8());
        return askedPid > 0 && plainPid > 0;
    })) << "kitty did not start its windows";
    // Both windows have drawn what their scripts print before anything is typed.
    const auto textOf = [&](qint64 pid) {
        // Reads the screen of the window holding this pid through kitty's control socket; empty
        // when kitty does not answer.
        QProcess getText;
        getText.start(QStringLiteral("kitty"), {QStringLiteral("@"), QStringLiteral("--to=") + control, QStringLiteral("get-text"),
                                                QStringLiteral("--match"), QStringLiteral("pid:%1").arg(pid)});
        getText.waitForFinished(10000);
        return getText.readAllStandardOutput();
    };
    // Each text waited for is in the last line its script prints, so once it is there the lines
    // above it are too. A choice typed earlier could meet a half-drawn screen.
    ASSERT_TRUE(eventually([&] { return textOf(askedPid).contains("3. No") && textOf(plainPid).contains("all done"); }))
        << textOf(askedPid).toStdString() << " / " << textOf(plainPid).toStdString();

    const std::unique_ptr<PromptTyping> typing = makePromptTyping();
    ASSERT_TRUE(typing);
    // "No" is the third row on the screen, so denying has to send "3".
    const TypedAnswer denied = typing->type(askedPid, std::nullopt, PromptChoice::Deny);
    EXPECT_EQ(denied.kind, TypedAnswer::Kind::Typed) << denied.why.toStdString();
    EXPECT_TRUE(denied.where.startsWith(QStringLiteral("kitty window "))) << denied.where.toStdString();
    EXPECT_TRUE(eventually([&] { return QFile::exists(asked); }, 10000)) << "the key did not reach the window";
    EXPECT_EQ(contentsOf(asked), "3");

    // The same choice for a window that shows "all done". Its script is waiting for a key as well,
    // so a key sent by mistake would be recorded, and the missing file below means something.
    const TypedAnswer none = typing->type(plainPid, std::nullopt, PromptChoice::Deny);
    EXPECT_EQ(none.kind, TypedAnswer::Kind::NotShown) << none.why.toStdString();
    // A key, had one gone, would be written within this grace.
    QThread::msleep(500);
    EXPECT_FALSE(QFile::exists(plain)) << contentsOf(plain).toStdString();
}

// --- kwin_wayland with Konsole.

// Runs a KWin script that reports the pid of the active window over D-Bus.
class ActiveWindowProbe final : public QDBusVirtualObject
{
public:
    // Empty until KWin has reported; a report of 0 means that no window is active.
    std::optional<qint64> pid;
    QEventLoop loop;
    // Called for a message sent to the registered path; its interface and member are not looked
    // at. Returning true tells Qt that the message was handled.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        pid = message.arguments().value(0).toLongLong();
        if (message.isReplyRequired())
            connection.send(message.createReply());
        // Ends the wait in activePid. Quitting a loop that is not running does nothing and is not
        // remembered, so activePid checks the pid before it enters the loop.
        loop.quit();
        return true;
    }
    QString introspect(const QString &) const override { return {}; }

    // Loads a one-off script into KWin, runs it, waits for it to call back to this connection and
    // unloads it. Without a report in time the result is empty, which equals no pid, so a polling
    // test tries again.
    static std::optional<qint64> activePid(const QString &folder)
    {
        // Gives each call its own object path, file and script name, for example probe3.js and
        // test-probe-3. A late report from an earlier script then cannot be taken for this one's
        // answer.
        static int serial = 0;
        ++serial;
        QDBusConnection bus = QDBusConnection::sessionBus();
        ActiveWindowProbe probe;
        const QString path = QStringLiteral("/test/ActiveWindow%1").arg(serial);
        if (!bus.registerVirtualObject(path, &probe))
            return std::nullopt;
        const QString script = folder + QStringLiteral("/probe%1.js").arg(serial);
        QFile file(script);
        file.open(QIODevice::WriteOnly);
        // Plasma 6 calls the property activeWindow, Plasma 5 activeClient. The script sends its
        // answer to the connection's unique bus name, so the test needs no registered service
        // name.
        file.write(QStringLiteral("var w = workspace.activeWindow !== undefined ? workspace.activeWindow : workspace.activeClient;\n"
                                  "callDBus(\"%1\", \"%2\", \"test.Probe\", \"active\", w ? w.pid : 0);\n")
                       .arg(bus.baseService(), path)
                       .toUtf8());
        file.close();
        const QString name = QStringLiteral("test-probe-%1").arg(serial);
        QDBusMessage load = QDBusMessage::createMethodCall(QStringLiteral("org.kde.KWin"), QStringLiteral("/Scripting"),
                                                           QStringLiteral("org.kde.kwin.Scripting"), QStringLiteral("loadScript"));
        load << script << name;
        const QDBusMessage loaded = bus.call(load, QDBus::Block, 10000);
        const int id = loaded.arguments().value(0).toInt();
        // KWin versions put the script object at different paths: for id 3 either
        // /Scripting/Script3 or /3. The first path that replies ends the loop, so the script is
        // not run twice.
        for (const QString &objectPath : {QStringLiteral("/Scripting/Script%1").arg(id), QStringLiteral("/%1").arg(id)}) {
            const QDBusMessage ran = bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.kde.KWin"), objectPath,
                                                                             QStringLiteral("org.kde.kwin.Script"), QStringLiteral("run")),
                                              QDBus::Block, 10000);
            if (ran.type() == QDBusMessage::ReplyMessage)
                break;
        }
        // The timer is bound to the loop, which is destroyed with the probe on return, so a timer
        // still pending then does not fire.
        if (!probe.pid) {
            QTimer::singleShot(10000, &probe.loop, &QEventLoop::quit);
            probe.loop.exec();
        }
        QDBusMessage unload = QDBusMessage::createMethodCall(QStringLiteral("org.kde.KWin"), QStringLiteral("/Scripting"),
                                                             QStringLiteral("org.kde.kwin.Scripting"), QStringLiteral("unloadScript"));
        unload << name;
        bus.call(unload, QDBus::Block, 10000);
        // The probe lives on the stack, so the bus must forget it before the function returns.
        bus.unregisterObject(path);
        return probe.pid;
    }
};

// KWin runs on a private runtime directory but is reached over the test's session bus, where it
// has the fixed name org.kde.KWin. Both the focus chain and the probe find it there, so only one
// may be on that bus at a time.
class KWinKonsole : public ::testing::Test
{
protected:
    Runtime runtime;
    // In order of start, with KWin first.
    QList<pid_t> started;

    // kwin_wayland on a private runtime directory; the start of its clients' command lines.
    QStringList base, wayland;

    void SetUp() override
    {
        if (!installed("kwin_wayland") || !installed("konsole"))
            GTEST_SKIP() << "kwin_wayland or konsole is not installed (scripts/setup installs them)";
        QDBusConnection bus = QDBusConnection::sessionBus();
        ASSERT_TRUE(bus.isConnected()) << "run under with-session-bus.sh";
        // With another KWin there, the wait below would find the name taken at once, and the probe
        // would ask the wrong compositor.
        ASSERT_FALSE(bus.interface()->isServiceRegistered(QStringLiteral("org.kde.KWin")).value()) << "a KWin on the test bus";

        // A copy of kwin_wayland without the file capability Debian gives it, which a container
        // may refuse to grant (exec then fails); KWin only uses it to raise its limits.
        const QString kwin = runtime.path() + QStringLiteral("/kwin_wayland");
        ASSERT_TRUE(QFile::copy(QStandardPaths::findExecutable(QStringLiteral("kwin_wayland")), kwin));
        // The configuration, data and cache directories of KWin and Konsole are moved here, so the
        // user's settings have no effect and are not changed.
        const QString home = runtime.path() + QStringLiteral("/home");
        QDir().mkpath(home);
        // env changes only the variables named here; the address of the session bus is passed on,
        // which KWin needs to register its name. QT_QPA_PLATFORM is removed for KWin itself and
        // set again for its clients below.
        base = QStringList{QStringLiteral("env"), QStringLiteral("-u"), QStringLiteral("DISPLAY"), QStringLiteral("-u"),
                           QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("XDG_RUNTIME_DIR=") + runtime.path(),
                           QStringLiteral("XDG_CONFIG_HOME=") + home + QStringLiteral("/.config"),
                           QStringLiteral("XDG_DATA_HOME=") + home + QStringLiteral("/.local/share"),
                           QStringLiteral("XDG_CACHE_HOME=") + home + QStringLiteral("/.cache")};
        ASSERT_GT(start(base + QStringList{kwin, QStringLiteral("--virtual"), QStringLiteral("--no-lockscreen"),
                                           QStringLiteral("--socket"), QStringLiteral("vtl-kwin")}),
                  0);
        // The bus name serves the probe and the chain, the socket serves the clients; either may
        // come first.
        ASSERT_TRUE(eventually([&] {
            return bus.interface()->isServiceRegistered(QStringLiteral("org.kde.KWin")).value()
                && QFile::exists(runtime.path() + QStringLiteral("/vtl-kwin"));
        })) << "kwin_wayland did not come up";
        // Ends in assignments for env, so a test only has to append the program and its arguments.
        wayland = base + QStringList{QStringLiteral("WAYLAND_DISPLAY=vtl-kwin"), QStringLiteral("QT_QPA_PLATFORM=wayland")};
    }

    void TearDown() override
    {
        // Backwards, so the Konsole windows stop before the KWin they are drawn by, which was
        // started first.
        for (auto pid = started.rbegin(); pid != started.rend(); ++pid)
            stopProcess(*pid);
    }

    // env replaces itself with the program, so for a Konsole the pid returned is the one KWin
    // reports for its window and the parent of its tabs' commands.
    pid_t start(const QStringList &command)
    {
        const pid_t pid = spawnProcess(command, true);
        if (pid > 0)
            started.append(pid);
        return pid;
    }
};

TEST_F(KWinKonsole, FocusMakesTheTabCurrentAndKonsolesWindowActive)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString tabs = runtime.path() + QStringLiteral("/tabs");
    QFile file(tabs);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("title: one;; command: sleep 600\ntitle: two;; command: sleep 601\n");
    file.close();
    // --separate makes Konsole a process of its own instead of handing the tabs to one already
    // running, so the tabs' commands are children of this pid.
    const pid_t konsole = start(wayland + QStringList{QStringLiteral("konsole"), QStringLiteral("--separate"),
                                                      QStringLiteral("--tabs-from-file"), tabs});
    ASSERT_GT(konsole, 0);
    qint64 firstTab = 0;
    // The second tab is looked for only once the first is found; firstTab then holds the pid to
    // focus.
    ASSERT_TRUE(eventually([&] { return (firstTab = childRunning(konsole, "sleep 600")) > 0 && childRunning(konsole, "sleep 601") > 0; }))
        << "Konsole did not start its tabs";
    ASSERT_TRUE(eventually([&] { return ActiveWindowProbe::activePid(runtime.path()) == konsole; }))
        << "Konsole's window did not become active";

    // Another window takes the focus (a Konsole of its own: foot stops on KWin's virtual
    // output); the last tab of the first (Konsole's own shell) is current.
    const pid_t other = start(wayland + QStringList{QStringLiteral("konsole"), QStringLiteral("--separate"),
                                                    QStringLiteral("-e"), QStringLiteral("sleep"), QStringLiteral("600")});
    ASSERT_TRUE(eventually([&] { return ActiveWindowProbe::activePid(runtime.path()) == other; }))
        << "the other window did not become active";
    // Asks Konsole which session is current in its first window. The bus name comes from the
    // environment Konsole gave the tab's command, where entries are separated by NUL bytes.
    const auto currentSession = [&]() {
        QFile environ(QStringLiteral("/proc/%1/environ").arg(firstTab));
        environ.open(QIODevice::ReadOnly);
        QString service;
        // The name with its "=" is 21 characters long, so mid(21) leaves just the value.
        for (const QByteArray &entry : environ.readAll().split('\0'))
            if (entry.startsWith("KONSOLE_DBUS_SERVICE="))
                service = QString::fromLatin1(entry.mid(21));
        const QDBusMessage reply = bus.call(QDBusMessage::createMethodCall(service, QStringLiteral("/Windows/1"),
                                                                           QStringLiteral("org.kde.konsole.Window"),
                                                                           QStringLiteral("currentSession")),
                                            QDBus::Block, 10000);
        // A call that fails reads as 0, which is not the number of the first tab.
        return reply.arguments().value(0).toInt();
    };
    // The first tab must not be current yet, or focusing it would prove nothing.
    ASSERT_NE(currentSession(), 1);

    const FocusOutcome outcome = focusWithTheChain(firstTab);
    // The exact text can be expected here because this Konsole has just started as a process of
    // its own, so its window and its first tab are both number 1.
    EXPECT_EQ(outcome.tab, QStringLiteral("tab 1 of Konsole window 1 is now current"))
        << outcome.failures.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(outcome.window, QStringLiteral("window raised by KWin"));
    EXPECT_TRUE(eventually([&] { return ActiveWindowProbe::activePid(runtime.path()) == konsole; }, 10000));
    // Konsole's current session follows the keyboard focus, which its view gets once the
    // window is active.
    EXPECT_TRUE(eventually([&] { return currentSession() == 1; }, 10000)) << "current: " << currentSession();
}

// Konsole, typing answers over its D-Bus: each tab's script reads the key of the choice
// typed into it ("3" for "No", "1" for "Yes"). Konsole's panes cannot be read, so the key is
// the CLI's usual one.
TEST_F(KWinKonsole, TypedChoicesReachEachTab)
{
    if (!installed("bash"))
        GTEST_SKIP() << "bash is not installed";
    const QString script = answeringScript(runtime.path());
    const QString choices = runtime.path() + QStringLiteral("/choices");
    writeFile(choices, kChoicesScreen);
    const QString denied = runtime.path() + QStringLiteral("/denied-key"), allowed = runtime.path() + QStringLiteral("/allowed-key");
    const QString tabs = runtime.path() + QStringLiteral("/tabs");
    // Both tabs run the same script on the same screen text and differ only in the file for their
    // key: %3 in the first, %4 in the second.
    writeFile(tabs, QStringLiteral("title: one;; command: bash %1 %2 %3\ntitle: two;; command: bash %1 %2 %4\n")
                        .arg(script, choices, denied, allowed)
                        .toUtf8());
    const pid_t konsole = start(wayland + QStringList{QStringLiteral("konsole"), QStringLiteral("--separate"),
                                                      QStringLiteral("--tabs-from-file"), tabs});
    ASSERT_GT(konsole, 0);
    qint64 first = 0, second = 0;
    // The key file is the last argument, and it alone tells the two commands apart. Both pids must
    // be known before typing, since a script that has read its key no longer runs as bash.
    ASSERT_TRUE(eventually([&] {
        first = childRunning(konsole, QStringLiteral("bash %1 %2 %3").arg(script, choices, denied).toUtf8());
        second = childRunning(konsole, QStringLiteral("bash %1 %2 %3").arg(script, choices, allowed).toUtf8());
        return first > 0 && second > 0;
    })) << "Konsole did not start its tabs";

    const std::unique_ptr<PromptTyping> typing = makePromptTyping();
    ASSERT_TRUE(typing);
    const TypedAnswer no = typing->type(first, std::nullopt, PromptChoice::Deny);
    EXPECT_EQ(no.kind, TypedAnswer::Kind::Typed) << no.why.toStdString();
    EXPECT_TRUE(no.where.startsWith(QStringLiteral("Konsole session "))) << no.where.toStdString();
    // A different choice for the other tab, so that keys sent to the wrong tabs show up as swapped
    // contents.
    const TypedAnswer yes = typing->type(second, std::nullopt, PromptChoice::AllowOnce);
    EXPECT_EQ(yes.kind, TypedAnswer::Kind::Typed) << yes.why.toStdString();
    // The two answers must name different Konsole sessions, although both tabs belong to one
    // window and one process.
    EXPECT_NE(no.where, yes.where);
    // Both files are waited for together, since typing only hands the key over and the script
    // writes it afterwards.
    EXPECT_TRUE(eventually([&] { return QFile::exists(denied) && QFile::exists(allowed); }, 10000))
        << "a key did not reach its tab";
    // Row 3 of the choices is "No" and row 1 is "Yes", so the denied tab must hold "3" and the
    // allowed one "1".
    EXPECT_EQ(contentsOf(denied), "3");
    EXPECT_EQ(contentsOf(allowed), "1");
}

} // namespace
