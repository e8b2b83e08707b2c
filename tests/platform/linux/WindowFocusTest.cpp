// Window focus against a real X server and window manager (Xvfb and openbox,
// started by with-x11-desktop.sh). The windows are real xterms; the test sets
// the scene with xdotool and reads the outcome from the root window's EWMH
// properties over a connection of its own.

#include "ChildProcesses.h"
#include "WindowFocus.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using namespace std::chrono_literals;
using namespace vantrel::testing;
using Clock = std::chrono::steady_clock;

// A process started by the test, stopped and reaped by pid when it goes.
class Child
{
public:
    explicit Child(const QStringList &arguments) : m_pid(spawnProcess(arguments)) {}
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() { stopProcess(m_pid); }

    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid;
};

QByteArray procFile(qint64 pid, const char *name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Children of parent whose command name is comm.
std::vector<qint64> childrenNamed(qint64 parent, const QByteArray &comm)
{
    std::vector<qint64> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        // The parent pid is the second field after the command name, which
        // may itself hold spaces and parentheses.
        const QByteArray stat = procFile(pid, "stat");
        const int close = stat.lastIndexOf(')');
        const QList<QByteArray> fields = stat.mid(close + 1).simplified().split(' ');
        if (close < 0 || fields.size() < 2 || fields[1].toLongLong() != parent)
            continue;
        if (procFile(pid, "comm").trimmed() == comm)
            found.push_back(pid);
    }
    return found;
}

// The test's own view of the desktop, read the way a pager reads it.
class DesktopView
{
public:
    DesktopView()
    {
        m_connection = xcb_connect(nullptr, &m_screen);
        if (xcb_connection_has_error(m_connection))
            return;
        if (xcb_ewmh_init_atoms_replies(&m_ewmh, xcb_ewmh_init_atoms(m_connection, &m_ewmh),
                                        nullptr))
            m_ready = true;
    }
    ~DesktopView()
    {
        if (m_ready)
            xcb_ewmh_connection_wipe(&m_ewmh);
        xcb_disconnect(m_connection);
    }
    bool ready() const { return m_ready; }

    xcb_window_t activeWindow()
    {
        xcb_window_t window = XCB_NONE;
        if (!xcb_ewmh_get_active_window_reply(
                &m_ewmh, xcb_ewmh_get_active_window(&m_ewmh, m_screen), &window, nullptr))
            return XCB_NONE;
        return window;
    }

    uint32_t currentDesktop()
    {
        uint32_t desktop = 0;
        xcb_ewmh_get_current_desktop_reply(
            &m_ewmh, xcb_ewmh_get_current_desktop(&m_ewmh, m_screen), &desktop, nullptr);
        return desktop;
    }

    std::optional<uint32_t> desktopOf(xcb_window_t window)
    {
        uint32_t desktop = 0;
        if (!xcb_ewmh_get_wm_desktop_reply(&m_ewmh, xcb_ewmh_get_wm_desktop(&m_ewmh, window),
                                           &desktop, nullptr))
            return std::nullopt;
        return desktop;
    }

    bool isHidden(xcb_window_t window)
    {
        xcb_ewmh_get_atoms_reply_t state;
        if (!xcb_ewmh_get_wm_state_reply(&m_ewmh, xcb_ewmh_get_wm_state(&m_ewmh, window), &state,
                                         nullptr))
            return false;
        bool hidden = false;
        for (uint32_t i = 0; i < state.atoms_len; ++i)
            hidden |= state.atoms[i] == m_ewmh._NET_WM_STATE_HIDDEN;
        xcb_ewmh_get_atoms_reply_wipe(&state);
        return hidden;
    }

    // The managed window whose _NET_WM_PID is pid, or XCB_NONE.
    xcb_window_t clientOf(qint64 pid)
    {
        xcb_ewmh_get_windows_reply_t clients;
        if (!xcb_ewmh_get_client_list_reply(
                &m_ewmh, xcb_ewmh_get_client_list(&m_ewmh, m_screen), &clients, nullptr))
            return XCB_NONE;
        xcb_window_t found = XCB_NONE;
        for (uint32_t i = 0; i < clients.windows_len && found == XCB_NONE; ++i) {
            uint32_t owner = 0;
            if (xcb_ewmh_get_wm_pid_reply(
                    &m_ewmh, xcb_ewmh_get_wm_pid(&m_ewmh, clients.windows[i]), &owner, nullptr)
                && owner == pid)
                found = clients.windows[i];
        }
        xcb_ewmh_get_windows_reply_wipe(&clients);
        return found;
    }

private:
    xcb_connection_t *m_connection = nullptr;
    xcb_ewmh_connection_t m_ewmh{};
    int m_screen = 0;
    bool m_ready = false;
};

QString windowId(xcb_window_t window) { return QString::number(window); }

// A directory for stand-in programs. Process discovery skips command lines that
// mention "monitor" or "tracker", so the path holds neither.
std::unique_ptr<QTemporaryDir> makeProgramDir()
{
    QString base = QDir::tempPath();
    if (base.contains(QLatin1String("monitor"), Qt::CaseInsensitive)
        || base.contains(QLatin1String("tracker"), Qt::CaseInsensitive))
        base = QStringLiteral("/tmp");
    return std::make_unique<QTemporaryDir>(base + QStringLiteral("/vantrel-focus-XXXXXX"));
}

bool copyProgram(const QString &from, const QString &to)
{
    // Mode 0755 like an installed program: xterm distrusts one only its owner may run.
    return QFile::copy(from, to)
           && QFile::setPermissions(to, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                            | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                            | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                            | QFileDevice::ExeOther);
}

// Three terminals: one running a stand-in `claude`, an ordinary xterm, and a
// copy of xterm named like WezTerm's binary, for matching by name.
class TerminalDesktop : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_dir = makeProgramDir();
        ASSERT_TRUE(s_dir->isValid());
        s_claudeProgram = s_dir->filePath(QStringLiteral("claude"));
        const QString wezterm = s_dir->filePath(QStringLiteral("wezterm-gui"));
        ASSERT_TRUE(copyProgram(QStringLiteral("/bin/sleep"), s_claudeProgram));
        ASSERT_TRUE(copyProgram(QStringLiteral("/usr/bin/xterm"), wezterm));

        s_claudeTerminal = std::make_unique<Child>(
            QStringList{"xterm", "-title", "claude-terminal", "-e", s_claudeProgram, "600"});
        // The others run sleep rather than a shell: a CI user's login shell
        // may be missing or nologin, which would close the terminal at once.
        s_plainTerminal = std::make_unique<Child>(
            QStringList{"xterm", "-title", "plain", "-e", "/bin/sleep", "600"});
        s_wezterm = std::make_unique<Child>(
            QStringList{wezterm, "-title", "wezterm", "-e", "/bin/sleep", "600"});
        ASSERT_GT(s_claudeTerminal->pid(), 0);
        ASSERT_GT(s_plainTerminal->pid(), 0);
        ASSERT_GT(s_wezterm->pid(), 0);

        DesktopView view;
        ASSERT_TRUE(view.ready()) << "no X display with EWMH atoms";
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                s_claudeWindow = view.clientOf(s_claudeTerminal->pid());
                s_plainWindow = view.clientOf(s_plainTerminal->pid());
                s_weztermWindow = view.clientOf(s_wezterm->pid());
                return s_claudeWindow && s_plainWindow && s_weztermWindow;
            },
            30000))
            << "the terminals' windows did not appear in _NET_CLIENT_LIST";
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const auto found = childrenNamed(s_claudeTerminal->pid(), "claude");
                s_claudePid = found.size() == 1 ? found.front() : 0;
                return s_claudePid > 0;
            },
            10000))
            << "xterm did not start the stand-in claude";
    }

    static void TearDownTestSuite()
    {
        // The stand-in is xterm's child, not ours: signal it, xterm reaps it.
        if (s_claudePid > 0)
            ::kill(static_cast<pid_t>(s_claudePid), SIGTERM);
        s_claudePid = 0;
        s_wezterm.reset();
        s_plainTerminal.reset();
        s_claudeTerminal.reset();
        s_dir.reset();
    }

    // Activates a window as a user would, through xdotool rather than the
    // code under test, and waits until the window manager reports it active.
    static void activateWithXdotool(xcb_window_t window)
    {
        DesktopView view;
        ASSERT_TRUE(runTool({"xdotool", "windowactivate", windowId(window)}));
        ASSERT_TRUE(QTest::qWaitFor([&] { return view.activeWindow() == window; }, 10000));
    }

    static inline std::unique_ptr<QTemporaryDir> s_dir;
    static inline QString s_claudeProgram;
    static inline std::unique_ptr<Child> s_claudeTerminal;
    static inline std::unique_ptr<Child> s_plainTerminal;
    static inline std::unique_ptr<Child> s_wezterm;
    static inline xcb_window_t s_claudeWindow = XCB_NONE;
    static inline xcb_window_t s_plainWindow = XCB_NONE;
    static inline xcb_window_t s_weztermWindow = XCB_NONE;
    static inline qint64 s_claudePid = 0;
};

TEST_F(TerminalDesktop, FocusRaisesTheTerminalHostingAWindowlessProcess)
{
    DesktopView view;
    // Put the claude terminal where activation has the most to do: iconified
    // and on another desktop, with a different window active.
    ASSERT_TRUE(runTool({"xdotool", "windowminimize", "--sync", windowId(s_claudeWindow)}));
    ASSERT_TRUE(runTool({"xdotool", "set_desktop_for_window", windowId(s_claudeWindow), "1"}));
    ASSERT_TRUE(runTool({"xdotool", "set_desktop_for_window", windowId(s_plainWindow), "0"}));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return view.desktopOf(s_claudeWindow) == 1u && view.desktopOf(s_plainWindow) == 0u; },
        10000));
    ASSERT_TRUE(runTool({"xdotool", "set_desktop", "0"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.currentDesktop() == 0u; }, 10000));
    activateWithXdotool(s_plainWindow);
    ASSERT_EQ(view.currentDesktop(), 0u);
    ASSERT_TRUE(view.isHidden(s_claudeWindow));

    QString error;
    EXPECT_TRUE(vantrel::makeWindowFocus()->focusProcess(s_claudePid, &error)) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.activeWindow() == s_claudeWindow; }, 10000))
        << "active window is " << view.activeWindow() << ", expected " << s_claudeWindow;
    EXPECT_EQ(view.currentDesktop(), 1u);
    EXPECT_FALSE(view.isHidden(s_claudeWindow));
}

TEST_F(TerminalDesktop, ActivatesAWindowOfTheNamedProgram)
{
    DesktopView view;
    auto focus = vantrel::makeWindowFocus();
    activateWithXdotool(s_weztermWindow);

    EXPECT_TRUE(focus->activateApplication(QStringLiteral("XTerm")));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const xcb_window_t active = view.activeWindow();
            return active == s_claudeWindow || active == s_plainWindow;
        },
        10000))
        << "active window is " << view.activeWindow();

    // The binary is "wezterm-gui"; the name asked for is the application's.
    EXPECT_TRUE(focus->activateApplication(QStringLiteral("WezTerm")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.activeWindow() == s_weztermWindow; }, 10000))
        << "active window is " << view.activeWindow();

    EXPECT_FALSE(focus->activateApplication(QStringLiteral("NoSuchTerminal")));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(view.activeWindow(), s_weztermWindow);
}

TEST(WindowFocusFailure, ProcessWithoutWindowInItsAncestryIsReported)
{
    // Started by the test: its ancestors are the test and its runners, none of
    // which has a window on this display.
    auto dir = makeProgramDir();
    ASSERT_TRUE(dir->isValid());
    const QString program = dir->filePath(QStringLiteral("claude"));
    ASSERT_TRUE(copyProgram(QStringLiteral("/bin/sleep"), program));
    Child orphan({program, "600"});
    ASSERT_GT(orphan.pid(), 0);

    QString error;
    EXPECT_FALSE(vantrel::makeWindowFocus()->focusProcess(orphan.pid(), &error));
    EXPECT_TRUE(error.contains(QString::number(orphan.pid()))) << error.toStdString();
}

TEST(WindowFocusFailure, MissingOrUnreachableDisplayIsReported)
{
    const QByteArray display = qgetenv("DISPLAY");
    ASSERT_FALSE(display.isEmpty()) << "run through with-x11-desktop.sh";
    auto focus = vantrel::makeWindowFocus();

    qunsetenv("DISPLAY");
    QString unsetError;
    const bool focusedWithoutDisplay = focus->focusProcess(::getpid(), &unsetError);
    const bool activatedWithoutDisplay = focus->activateApplication(QStringLiteral("XTerm"));

    // A local display number nobody serves: the connection is refused at once.
    qputenv("DISPLAY", "unix:65000");
    QString unreachableError;
    const bool focusedUnreachable = focus->focusProcess(::getpid(), &unreachableError);
    qputenv("DISPLAY", display);

    EXPECT_FALSE(focusedWithoutDisplay);
    EXPECT_TRUE(unsetError.contains(QLatin1String("DISPLAY"))) << unsetError.toStdString();
    EXPECT_FALSE(activatedWithoutDisplay);
    EXPECT_FALSE(focusedUnreachable);
    EXPECT_TRUE(unreachableError.contains(QLatin1String("unix:65000")))
        << unreachableError.toStdString();
}

} // namespace
