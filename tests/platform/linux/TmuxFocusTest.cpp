// Focus of an instance inside tmux, against a real tmux server on a private socket, an
// xterm attached to it and a window manager (Xvfb and openbox, from with-x11-desktop.sh).
// After focus the xterm is the active window and tmux's active pane is the instance's.

#include "ChildProcesses.h"
#include "TmuxFocus.h"
#include "WindowFocus.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <csignal>
#include <functional>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// The active window and the owner of a window, as a pager reads them.
class Desktop
{
public:
    Desktop()
    {
        m_connection = xcb_connect(nullptr, &m_screen);
        m_ready = !xcb_connection_has_error(m_connection)
            && xcb_ewmh_init_atoms_replies(&m_ewmh, xcb_ewmh_init_atoms(m_connection, &m_ewmh), nullptr);
    }
    ~Desktop()
    {
        if (m_ready)
            xcb_ewmh_connection_wipe(&m_ewmh);
        xcb_disconnect(m_connection);
    }
    bool ready() const { return m_ready; }
    // The pid that owns the active window; 0 when none.
    qint64 activeOwner()
    {
        xcb_window_t window = XCB_NONE;
        if (!xcb_ewmh_get_active_window_reply(&m_ewmh, xcb_ewmh_get_active_window(&m_ewmh, m_screen), &window,
                                              nullptr)
            || window == XCB_NONE)
            return 0;
        uint32_t owner = 0;
        if (!xcb_ewmh_get_wm_pid_reply(&m_ewmh, xcb_ewmh_get_wm_pid(&m_ewmh, window), &owner, nullptr))
            return 0;
        return owner;
    }
    bool hasWindowOf(qint64 pid)
    {
        xcb_ewmh_get_windows_reply_t clients;
        if (!xcb_ewmh_get_client_list_reply(&m_ewmh, xcb_ewmh_get_client_list(&m_ewmh, m_screen), &clients, nullptr))
            return false;
        bool found = false;
        for (uint32_t i = 0; i < clients.windows_len && !found; ++i) {
            uint32_t owner = 0;
            found = xcb_ewmh_get_wm_pid_reply(&m_ewmh, xcb_ewmh_get_wm_pid(&m_ewmh, clients.windows[i]), &owner,
                                              nullptr)
                && owner == pid;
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

bool eventually(const std::function<bool()> &condition, int timeoutMs = 15000)
{
    for (int waited = 0; waited < timeoutMs; waited += 100) {
        if (condition())
            return true;
        QThread::msleep(100);
    }
    return condition();
}

class TmuxDesktop : public ::testing::Test
{
protected:
    QTemporaryDir dir{QStringLiteral("/tmp/vantrel-tmux-XXXXXX")};
    QString socket;
    qint64 server = 0;
    pid_t attached = 0; // the xterm attached to the session
    pid_t other = 0;    // a plain xterm, active before focus

    QString tmux(const QStringList &arguments)
    {
        QProcess process;
        process.start(QStringLiteral("tmux"), QStringList{QStringLiteral("-S"), socket} + arguments);
        process.waitForFinished(5000);
        return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    }

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        socket = dir.filePath(QStringLiteral("sock"));
        // Window "one" holds the instance's pane; window "two", made last, is the active one.
        tmux({QStringLiteral("new-session"), QStringLiteral("-d"), QStringLiteral("-s"), QStringLiteral("work"),
              QStringLiteral("-n"), QStringLiteral("one"), QStringLiteral("-x"), QStringLiteral("80"),
              QStringLiteral("-y"), QStringLiteral("24"), QStringLiteral("sleep 600")});
        server = tmux({QStringLiteral("display-message"), QStringLiteral("-p"), QStringLiteral("#{pid}")}).toLongLong();
        ASSERT_GT(server, 0);
        tmux({QStringLiteral("new-window"), QStringLiteral("-t"), QStringLiteral("work"), QStringLiteral("-n"),
              QStringLiteral("two"), QStringLiteral("sleep 600")});
    }

    void TearDown() override
    {
        if (other)
            stopProcess(other);
        if (attached)
            stopProcess(attached);
        if (server > 0)
            ::kill(pid_t(server), SIGTERM); // the private server ends its panes with it
    }

    // The pid of the process in window "one" and its pane id.
    std::pair<qint64, QString> instancePane()
    {
        const QString line = tmux({QStringLiteral("list-panes"), QStringLiteral("-t"), QStringLiteral("work:one"),
                                   QStringLiteral("-F"), QStringLiteral("#{pane_pid} #{pane_id}")});
        return {line.section(QLatin1Char(' '), 0, 0).toLongLong(), line.section(QLatin1Char(' '), 1, 1)};
    }

    QString activePane()
    {
        return tmux({QStringLiteral("display-message"), QStringLiteral("-p"), QStringLiteral("-t"),
                     QStringLiteral("work"), QStringLiteral("#{window_name} #{pane_id}")});
    }

    void attachXterm(Desktop &desktop)
    {
        attached = spawnProcess({QStringLiteral("xterm"), QStringLiteral("-e"), QStringLiteral("tmux"),
                                 QStringLiteral("-S"), socket, QStringLiteral("attach"), QStringLiteral("-t"),
                                 QStringLiteral("work")});
        ASSERT_TRUE(eventually([&] { return desktop.hasWindowOf(attached); }));
        ASSERT_TRUE(eventually([&] { return !tmux({QStringLiteral("list-clients")}).isEmpty(); }));
        other = spawnProcess({QStringLiteral("xterm")});
        ASSERT_TRUE(eventually([&] { return desktop.activeOwner() == other; }));
    }
};

} // namespace

TEST_F(TmuxDesktop, FocusSelectsThePaneAndRaisesTheAttachedTerminal)
{
    Desktop desktop;
    ASSERT_TRUE(desktop.ready());
    attachXterm(desktop);
    const auto [pid, pane] = instancePane();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(activePane().section(QLatin1Char(' '), 0, 0), QStringLiteral("two"));

    // Found through the pane's own TMUX variables, and through the session file's field.
    for (const std::optional<QString> &hint : {std::optional<QString>(), std::optional<QString>("work:@0." + pane)}) {
        tmux({QStringLiteral("select-window"), QStringLiteral("-t"), QStringLiteral("work:two")});
        const std::unique_ptr<WindowFocus> focus = makeWindowFocus();
        ASSERT_TRUE(eventually([&] { return desktop.activeOwner() == other || focus->focusProcess(other, nullptr); }));
        const TmuxFocusOutcome outcome = selectTmuxPane(pid, hint);
        ASSERT_EQ(outcome.kind, TmuxFocusOutcome::Kind::Selected) << outcome.detail.toStdString();
        EXPECT_EQ(outcome.session, QStringLiteral("work"));
        EXPECT_EQ(activePane(), QStringLiteral("one ") + pane);
        QString error;
        ASSERT_TRUE(focus->focusProcess(outcome.clientPid, &error)) << error.toStdString();
        EXPECT_TRUE(eventually([&] { return desktop.activeOwner() == attached; }));
    }
}

TEST_F(TmuxDesktop, WithoutAnAttachedClientItSaysSo)
{
    const auto [pid, pane] = instancePane();
    const TmuxFocusOutcome outcome = selectTmuxPane(pid, std::nullopt);
    EXPECT_EQ(outcome.kind, TmuxFocusOutcome::Kind::NoClient);
    EXPECT_EQ(outcome.session, QStringLiteral("work"));
    EXPECT_EQ(activePane(), QStringLiteral("one ") + pane); // selected for whoever attaches next
}

TEST(TmuxFocus, AProcessOutsideTmuxIsNotInTmux)
{
    // A child of the test's own: in no pane, unless the tests themselves run inside tmux.
    if (!qgetenv("TMUX").isEmpty())
        GTEST_SKIP() << "the tests run inside tmux";
    const pid_t child = spawnProcess({QStringLiteral("sleep"), QStringLiteral("30")});
    const TmuxFocusOutcome outcome = selectTmuxPane(child, std::nullopt);
    EXPECT_EQ(outcome.kind, TmuxFocusOutcome::Kind::NotInTmux) << outcome.detail.toStdString();
    stopProcess(child);
}
