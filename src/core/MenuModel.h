#pragma once

#include "ClaudeProcess.h"
#include "PromptAnswer.h"
#include "SessionFacts.h"

#include <QString>
#include <QVector>

#include <functional>
#include <optional>

namespace vantrel {

// The commands a menu entry can carry.
enum class MenuAction {
    None,
    FocusInstance,
    AnswerPrompt, // the item's answer, to the prompt it names
    RenameInstance,
    KillInstance,
    ToggleNotifications,
    ToggleStartAtLogin,
    ForceDoneStatus,
    ShowPairingCode,
    GenerateNewCode,
    PhoneSettings,
    AlertSettings,
    OpenFeedback,
    Quit,
};

// One item of the status menu, as plain data; the tray renders it.
struct MenuItem
{
    bool separator = false;
    QString title;
    bool enabled = true;
    MenuAction action = MenuAction::None;
    std::optional<qint64> pid; // carried by the per-instance commands
    bool quitShortcut = false; // the platform's standard quit key
    bool checkable = false;    // an on/off setting that shows its state with a check mark
    bool checked = false;
    QVector<MenuItem> submenu;
    std::optional<PromptAnswer> answer; // AnswerPrompt: what it answers, to which prompt

    static MenuItem info(const QString &title);
    static MenuItem command(const QString &title, MenuAction action, std::optional<qint64> pid = std::nullopt);
    static MenuItem separatorItem();
    static MenuItem toggle(const QString &title, MenuAction action, bool checked);
};

// The longest instance name a menu entry shows, in UTF-16 units: a long name is cut
// with "…" so that the menu keeps a readable width.
constexpr int kMenuNameLimit = 40;
// Instances listed in the menu itself; the rest go into a "More instances" submenu, so
// that Settings and Quit stay on screen however many instances run.
constexpr int kMenuInstanceLimit = 15;
// Beyond this many, the submenu holds groups of this many instances each.
constexpr int kMenuGroupSize = 25;

// The menu entry's title: the instance's name (instanceName, cut at kMenuNameLimit),
// then ": " and the status, or "Needs you: <reason>" while the session waits on its user.
QString instanceEntryTitle(const ClaudeProcess &record, const std::optional<QString> &customName,
                           const SessionFacts &facts);

// The command as the menu shows it: whole below 51 user-perceived characters,
// otherwise the first 47 and "...".
QString shownCommand(const QString &command);

// "HH:mm:ss" in the local time zone.
QString startedText(WallTime startTime);

struct MenuInputs
{
    QVector<ClaudeProcess> records; // in table order
    std::function<std::optional<QString>(qint64 pid)> customName;
    // What the instance's session file says (folder, own name, wait); empty: nothing.
    std::function<SessionFacts(qint64 pid)> sessionFacts;
    // Why the instance's permission prompt cannot be answered from here (nullopt: it can),
    // and the line of its last answer; empty functions: no answers from the menu.
    std::function<std::optional<QString>(qint64 pid)> whyNoAnswer;
    std::function<std::optional<QString>(qint64 pid)> lastAnswer;
    bool notificationsEnabled = false;
    bool hasMonitor = true;
    // Whether the program starts at login; nullopt where it cannot (no entry then).
    std::optional<bool> startAtLogin;
    // No database is set: the menu says so, where the user looks first, and the line
    // opens the Phone… settings.
    bool phoneMirrorOff = false;
    // Notifications were never switched on or off (a first run): the menu says they are
    // off, and the line switches them on.
    bool notificationsNeverSet = false;
};

QVector<MenuItem> buildStatusMenu(const MenuInputs &inputs);

// The one line the menu, --pairing-code and --help show while no database is set.
inline QString phoneMirrorOffText()
{
    return QStringLiteral("Phone mirror off: no database set — Settings → Phone…");
}

// The line of a first menu while notifications are off.
inline QString notificationsOffText()
{
    return QStringLiteral("Notifications are off — Settings → Enable Notifications");
}

// "mailto:<address>?subject=Vantrel%20Monitor%20Feedback&body="
QString feedbackMailto(const QString &address);

} // namespace vantrel
