#include "LinuxBackends.h"
#include "ProcessFacts.h"
#include "WindowFocus.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QVector>

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdlib>
#include <vector>

// Window focus on X11 through the window manager's EWMH interface: the
// window manager publishes its client windows with their owners' pids, and
// activates one on request, switching desktop and de-iconifying as needed.

namespace vantrel {
namespace {

// Far deeper than any real process tree; it only stops a walk over a
// corrupted or cyclic chain of parents.
constexpr int kMaxAncestors = 64;

// _NET_WM_DESKTOP of a window shown on every desktop.
constexpr uint32_t kAllDesktops = 0xFFFFFFFF;

struct ClientWindow
{
    xcb_window_t window;
    qint64 pid;
};

bool fail(QString *error, const QString &reason)
{
    if (error)
        *error = reason;
    return false;
}

// One connection per request: focusing is a rare user command, and a fresh
// connection always sees the current display and window manager.
class X11Desktop
{
public:
    X11Desktop() = default;
    X11Desktop(const X11Desktop &) = delete;
    X11Desktop &operator=(const X11Desktop &) = delete;

    ~X11Desktop()
    {
        if (m_ewmhReady)
            xcb_ewmh_connection_wipe(&m_ewmh);
        if (m_connection)
            xcb_disconnect(m_connection);
    }

    bool open(QString *error)
    {
        const QByteArray display = qgetenv("DISPLAY");
        if (display.isEmpty())
            return fail(error, QStringLiteral("no X11 display (DISPLAY is not set)"));
        m_connection = xcb_connect(display.constData(), &m_screen);
        if (xcb_connection_has_error(m_connection))
            return fail(error, QStringLiteral("cannot connect to the X11 display %1")
                                   .arg(QString::fromLocal8Bit(display)));

        xcb_intern_atom_cookie_t *cookies = xcb_ewmh_init_atoms(m_connection, &m_ewmh);
        // On failure the library has already released what it allocated.
        if (!cookies || !xcb_ewmh_init_atoms_replies(&m_ewmh, cookies, nullptr))
            return fail(error, QStringLiteral("cannot read the EWMH atoms of the X11 display"));
        m_ewmhReady = true;
        if (m_screen < 0 || m_screen >= m_ewmh.nb_screens)
            return fail(error, QStringLiteral("the X11 display has no screen %1").arg(m_screen));

        // A window manager that quit leaves its root properties behind; only
        // a check window that still names itself proves one is running.
        const xcb_window_t root = m_ewmh.screens[m_screen]->root;
        xcb_window_t check = XCB_NONE;
        xcb_window_t confirmed = XCB_NONE;
        if (!xcb_ewmh_get_supporting_wm_check_reply(
                &m_ewmh, xcb_ewmh_get_supporting_wm_check(&m_ewmh, root), &check, nullptr)
            || !xcb_ewmh_get_supporting_wm_check_reply(
                &m_ewmh, xcb_ewmh_get_supporting_wm_check(&m_ewmh, check), &confirmed, nullptr)
            || confirmed != check)
            return fail(error, QStringLiteral("no EWMH-compliant window manager is running"));

        xcb_ewmh_get_atoms_reply_t supported;
        if (!xcb_ewmh_get_supported_reply(
                &m_ewmh, xcb_ewmh_get_supported(&m_ewmh, m_screen), &supported, nullptr))
            return fail(error, QStringLiteral("the window manager does not support EWMH"));
        bool hasClientList = false;
        bool hasActiveWindow = false;
        for (uint32_t i = 0; i < supported.atoms_len; ++i) {
            hasClientList |= supported.atoms[i] == m_ewmh._NET_CLIENT_LIST;
            hasActiveWindow |= supported.atoms[i] == m_ewmh._NET_ACTIVE_WINDOW;
        }
        xcb_ewmh_get_atoms_reply_wipe(&supported);
        if (!hasClientList || !hasActiveWindow)
            return fail(error, QStringLiteral("the window manager supports neither listing nor "
                                              "activating windows through EWMH"));
        return true;
    }

    // Client windows in the window manager's order (oldest first), each with
    // the pid of the process that created it; windows without one are left out.
    QVector<ClientWindow> clientWindows()
    {
        QVector<ClientWindow> result;
        xcb_ewmh_get_windows_reply_t list;
        if (!xcb_ewmh_get_client_list_reply(
                &m_ewmh, xcb_ewmh_get_client_list(&m_ewmh, m_screen), &list, nullptr))
            return result;
        // All requests first, then the replies: one round trip for any number of windows.
        std::vector<xcb_get_property_cookie_t> cookies;
        cookies.reserve(list.windows_len);
        for (uint32_t i = 0; i < list.windows_len; ++i)
            cookies.push_back(xcb_ewmh_get_wm_pid(&m_ewmh, list.windows[i]));
        for (uint32_t i = 0; i < list.windows_len; ++i) {
            uint32_t pid = 0;
            if (xcb_ewmh_get_wm_pid_reply(&m_ewmh, cookies[i], &pid, nullptr) && pid > 0)
                result.append({list.windows[i], static_cast<qint64>(pid)});
        }
        xcb_ewmh_get_windows_reply_wipe(&list);
        return result;
    }

    void activate(xcb_window_t window)
    {
        auto currentCookie = xcb_ewmh_get_current_desktop(&m_ewmh, m_screen);
        auto desktopCookie = xcb_ewmh_get_wm_desktop(&m_ewmh, window);
        auto activeCookie = xcb_ewmh_get_active_window(&m_ewmh, m_screen);
        uint32_t current = 0;
        uint32_t desktop = 0;
        xcb_window_t active = XCB_NONE;
        const bool haveCurrent =
            xcb_ewmh_get_current_desktop_reply(&m_ewmh, currentCookie, &current, nullptr);
        const bool haveDesktop =
            xcb_ewmh_get_wm_desktop_reply(&m_ewmh, desktopCookie, &desktop, nullptr);
        if (!xcb_ewmh_get_active_window_reply(&m_ewmh, activeCookie, &active, nullptr))
            active = XCB_NONE;

        // Some window managers answer activation of a window on another
        // desktop by only flagging it; switching there first, as a pager
        // does, makes the request unambiguous.
        if (haveCurrent && haveDesktop && desktop != kAllDesktops && desktop != current)
            xcb_ewmh_request_change_current_desktop(&m_ewmh, m_screen, desktop, XCB_CURRENT_TIME);
        // Source "other" (2) marks a pager-like tool acting for the user, which
        // window managers exempt from focus-stealing prevention; they also
        // de-iconify the window for it.
        xcb_ewmh_request_change_active_window(&m_ewmh, m_screen, window,
                                              XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER, XCB_CURRENT_TIME,
                                              active);
        xcb_flush(m_connection);
        // Wait until the server has taken the messages before the connection closes.
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection),
                                            nullptr));
    }

private:
    xcb_connection_t *m_connection = nullptr;
    xcb_ewmh_connection_t m_ewmh{};
    bool m_ewmhReady = false;
    int m_screen = 0;
};

// "XTerm" names xterm, "WezTerm" names wezterm-gui: a program matches a name
// when equal ignoring case, or when it is the name followed by a '-' suffix.
bool programMatches(const QString &program, const QString &lowerName)
{
    const QString lower = program.toLower();
    return !lower.isEmpty()
           && (lower == lowerName || lower.startsWith(lowerName + QLatin1Char('-')));
}

class X11WindowFocus final : public WindowFocus
{
public:
    bool focusProcess(qint64 pid, QString *error) override
    {
        if (pid <= 0)
            return fail(error, QStringLiteral("invalid process id %1").arg(pid));
        X11Desktop desktop;
        if (!desktop.open(error))
            return false;

        QHash<qint64, xcb_window_t> windowOfPid;
        for (const ClientWindow &client : desktop.clientWindows()) {
            if (!windowOfPid.contains(client.pid))
                windowOfPid.insert(client.pid, client.window);
        }

        // A command-line process owns no window; the nearest ancestor that
        // does is the terminal it runs in (through any shells in between).
        ProcessReader processes;
        QSet<qint64> visited;
        qint64 current = pid;
        for (int depth = 0; depth <= kMaxAncestors && current > 0 && !visited.contains(current);
             ++depth) {
            visited.insert(current);
            const auto found = windowOfPid.constFind(current);
            if (found != windowOfPid.constEnd()) {
                desktop.activate(*found);
                return true;
            }
            ProcessFacts facts;
            if (current == 1 || !processes.read(current, &facts)) {
                if (current == pid)
                    return fail(error, QStringLiteral("process %1 is not running").arg(pid));
                break;
            }
            current = facts.parentPid;
        }
        return fail(error, QStringLiteral("no window belongs to process %1 or to any of its "
                                          "parent processes")
                               .arg(pid));
    }

    bool activateApplication(const QString &name) override
    {
        const QString lowerName = name.trimmed().toLower();
        if (lowerName.isEmpty())
            return false;
        X11Desktop desktop;
        if (!desktop.open(nullptr))
            return false;
        ProcessReader processes;
        QHash<qint64, bool> matchOfPid;
        for (const ClientWindow &client : desktop.clientWindows()) {
            auto known = matchOfPid.constFind(client.pid);
            if (known == matchOfPid.constEnd()) {
                ProcessFacts facts;
                // comm is cut at 15 characters; the executable's name is not.
                const bool matches =
                    processes.read(client.pid, &facts)
                    && (programMatches(facts.commandName, lowerName)
                        || programMatches(facts.executableName, lowerName));
                known = matchOfPid.insert(client.pid, matches);
            }
            if (*known) {
                desktop.activate(client.window);
                return true;
            }
        }
        return false;
    }

    std::optional<Parent> parentOf(qint64 pid, QString *error) override
    {
        ProcessReader processes;
        if (!processes.usable()) {
            if (error)
                *error = QStringLiteral("the process table cannot be read");
            return std::nullopt;
        }
        ProcessFacts child;
        ProcessFacts parent;
        if (!processes.read(pid, &child) || child.parentPid <= 0 || !processes.read(child.parentPid, &parent))
            return std::nullopt;
        return Parent{child.parentPid, parent.commandName};
    }
};

} // namespace

std::unique_ptr<WindowFocus> makeX11WindowFocus()
{
    return std::make_unique<X11WindowFocus>();
}

} // namespace vantrel
