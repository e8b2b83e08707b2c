/*
 * Turns a snapshot of the monitored instances and settings into a tree of menu items, which are
 * plain values: title, action, pid, submenu. Building runs in one pass: the records are sorted,
 * each becomes an entry with details, an answer to an open prompt and actions, the overflow is
 * folded into submenus, then reminders, settings and quit follow. Extra facts about an instance
 * come from callbacks in the inputs, asked by pid while the menu is built. Nothing is carried out
 * here; an item names its action and whoever shows the menu must act on it. The small text helpers
 * shorten and format what the items show.
 */
#include "MenuModel.h"

#include "Secrets.h"

#include "Log.h"
#include "Title.h"

#include <QByteArray>
#include <QDateTime>
#include <QTextBoundaryFinder>
#include <QUrl>

#include <algorithm>

namespace vantrel {
namespace {

// Filled in during static initialization, so no menu may be built from another file's static
// initializer.
const QString kRule = QString(20, QChar(0x2501));

// Offsets of the user-perceived character boundaries, start and end included.
QVector<qsizetype> graphemeBoundaries(const QString &text)
{
    // The start is put in by hand because the finder reports only the boundaries after its
    // position. Empty text therefore gives just {0}, and the number of characters is the list's
    // size minus one.
    QVector<qsizetype> boundaries{0};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    // At the end of the text the finder returns -1, which stops the loop after the end offset has
    // been added.
    for (qsizetype at = finder.toNextBoundary(); at > 0; at = finder.toNextBoundary())
        boundaries.append(at);
    return boundaries;
}

// Encodes as UTF-8 percent escapes, so the result is plain ASCII and Latin-1 loses nothing. A
// space becomes %20, while '&' and '=' stay as they are.
QString percentEncodeQuery(const QString &text)
{
    // What a query may hold as it is: unreserved marks (never encoded), sub-delimiters, ":@/?".
    return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArrayLiteral("!$&'()*+,;=:@/?")));
}

} // namespace

// A line to read, not to click: it is disabled and gets no action.
MenuItem MenuItem::info(const QString &title)
{
    MenuItem item;
    item.title = title;
    item.enabled = false;
    return item;
}

MenuItem MenuItem::command(const QString &title, MenuAction action, std::optional<qint64> pid)
{
    MenuItem item;
    item.title = title;
    item.action = action;
    item.pid = pid;
    return item;
}

MenuItem MenuItem::separatorItem()
{
    MenuItem item;
    item.separator = true;
    return item;
}

// The check mark is the state at the time of building. Nothing here flips it, so a change shows
// once the menu is built again.
MenuItem MenuItem::toggle(const QString &title, MenuAction action, bool checked)
{
    MenuItem item = command(title, action);
    item.checkable = true;
    item.checked = checked;
    return item;
}

// What the session waits for takes precedence over the status, so an instance that needs the user
// says so without its submenu being opened.
QString instanceEntryTitle(const ClaudeProcess &record, const std::optional<QString> &customName,
                           const SessionFacts &facts)
{
    return instanceName(record, customName, facts, kMenuNameLimit) + QStringLiteral(": ")
        + (facts.waitingFor ? needsYouText(writtenText(*facts.waitingFor, kMenuNameLimit))
                            : capitalized(writtenText(record.status, kMenuNameLimit)));
}

QString shownCommand(const QString &text)
{
    // Masking comes before cutting: a secret cut in half first might no longer be recognized.
    const QString command = writtenText(text);
    const QVector<qsizetype> boundaries = graphemeBoundaries(command);
    const qsizetype characters = boundaries.size() - 1;
    // Up to 50 characters stay whole. From 51 on, the first 47 and three dots make 50 again; index
    // 47 is the offset just after the 47th character, so no emoji or accented letter is split.
    if (characters < 51)
        return command;
    return command.left(boundaries.at(47)) + QStringLiteral("...");
}

// Seconds since the epoch become whole milliseconds (1.5 gives 1500), shown in local time without
// the date.
QString startedText(WallTime startTime)
{
    return QDateTime::fromMSecsSinceEpoch(qint64(startTime * 1000.0)).toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

QVector<MenuItem> buildStatusMenu(const MenuInputs &inputs)
{
    QVector<MenuItem> menu;
    if (inputs.hasMonitor && !inputs.records.isEmpty()) {
        MenuItem more;
        const QVector<ClaudeProcess> records = sortedByNumber(inputs.records);
        if (records.size() > kMenuInstanceLimit)
            more.title = QStringLiteral("More instances (") + QString::number(records.size() - kMenuInstanceLimit)
                + QStringLiteral(")");
        for (const ClaudeProcess &record : records) {
            const qint64 pid = record.pid;
            // A callback may be unset; it is tested before the call and then counts as having
            // nothing to say.
            const std::optional<QString> custom = inputs.customName ? inputs.customName(pid) : std::nullopt;
            const QString status = capitalized(record.status);
            const SessionFacts facts = inputs.sessionFacts ? inputs.sessionFacts(pid) : SessionFacts{};
            MenuItem entry;
            entry.title = instanceEntryTitle(record, custom, facts);
            entry.submenu = {
                MenuItem::info(kRule),
                MenuItem::info(QStringLiteral("📊 Details:")),
                MenuItem::info(QStringLiteral("  PID: ") + QString::number(pid)),
                MenuItem::info(QStringLiteral("  Status: ") + status),
                MenuItem::info(QStringLiteral("  CPU: ") + fixed1(record.cpu) + QStringLiteral("%")),
                MenuItem::info(QStringLiteral("  Memory: ") + QString::number(record.memory) + QStringLiteral(" MB")),
                MenuItem::info(QStringLiteral("  Started: ") + startedText(record.startTime)),
                MenuItem::info(QStringLiteral("  Command: ") + shownCommand(record.command)),
            };
            if (facts.folder)
                entry.submenu.append(MenuItem::info(QStringLiteral("  Folder: ") + writtenText(*facts.folder, kMenuNameLimit)));
            if (facts.sessionName)
                entry.submenu.append(
                    MenuItem::info(QStringLiteral("  Session: ") + writtenText(*facts.sessionName, kMenuNameLimit)));
            if (facts.waitingFor)
                entry.submenu.append(
                    MenuItem::info(QStringLiteral("  🙋 ") + needsYouText(writtenText(*facts.waitingFor, kMenuNameLimit))));
            // Its permission prompt, answered here as at the terminal: the answer names the
            // prompt it was offered for, so that a later one is never answered by it.
            if (facts.waitingFor && facts.promptUpdatedAtMs && facts.pendingCall && inputs.whyNoAnswer) {
                const QString summary = toolCallSummary(*facts.pendingCall, 50);
                // A returned text is the reason why the prompt can't be answered from here, shown
                // in place of the two choices.
                if (const std::optional<QString> why = inputs.whyNoAnswer(pid)) {
                    entry.submenu.append(MenuItem::info(QStringLiteral("  Answer at the terminal: ") + writtenText(*why, 60)));
                } else {
                    for (const PromptChoice choice : {PromptChoice::AllowOnce, PromptChoice::Deny}) {
                        MenuItem item = MenuItem::command(choice == PromptChoice::AllowOnce
                                                              ? QStringLiteral("  Allow once — ") + summary
                                                              : QStringLiteral("  Deny"),
                                                          MenuAction::AnswerPrompt, pid);
                        item.answer = PromptAnswer{pid, choice, QStringLiteral("menu"), facts.promptUpdatedAtMs,
                                                   facts.pendingCall->id};
                        entry.submenu.append(item);
                    }
                }
            }
            // Independent of the block above: the last answer is shown whether or not a prompt is
            // open now.
            if (const std::optional<QString> last = inputs.lastAnswer ? inputs.lastAnswer(pid) : std::nullopt) {
                MenuItem item = MenuItem::info(QStringLiteral("  ") + *last);
                item.enabled = false;
                entry.submenu.append(item);
            }
            entry.submenu += {
                MenuItem::info(kRule),
                MenuItem::info(QStringLiteral("🎯 Actions:")),
                MenuItem::command(QStringLiteral("  Focus Window"), MenuAction::FocusInstance, pid),
                MenuItem::command(QStringLiteral("  Rename Instance"), MenuAction::RenameInstance, pid),
                MenuItem::command(QStringLiteral("  Quit Instance"), MenuAction::KillInstance, pid),
            };
            // The menu holds nothing but instance entries at this point, so its size counts them.
            // An item added before the loop would take an instance's place.
            if (menu.size() < kMenuInstanceLimit)
                menu.append(entry);
            else
                more.submenu.append(entry);
        }
        if (!more.submenu.isEmpty()) {
            // However many there are, no submenu outgrows a screen either: past a
            // screenful they go in groups ("Instances 16–40").
            if (more.submenu.size() > kMenuGroupSize) {
                QVector<MenuItem> groups;
                // The titles count places in the sorted list. With a limit of 15 and groups of 25,
                // 30 overflowing entries give "16–40" and "41–45"; the minimum keeps the last
                // group within the list.
                for (qsizetype first = 0; first < more.submenu.size(); first += kMenuGroupSize) {
                    MenuItem group;
                    const qsizetype last = std::min<qsizetype>(first + kMenuGroupSize, more.submenu.size());
                    group.title = QStringLiteral("Instances ") + QString::number(kMenuInstanceLimit + first + 1)
                        + QStringLiteral("–") + QString::number(kMenuInstanceLimit + last);
                    group.submenu = more.submenu.mid(first, last - first);
                    groups.append(group);
                }
                more.submenu = groups;
            }
            menu.append(more);
        }
        menu.append(MenuItem::separatorItem());
    }

    // The reminder goes away once notifications are on or a choice has been made; the switch under
    // Settings stays.
    if (inputs.notificationsNeverSet && !inputs.notificationsEnabled)
        menu.append(MenuItem::command(notificationsOffText(), MenuAction::ToggleNotifications));
    if (inputs.phoneMirrorOff)
        menu.append(MenuItem::command(phoneMirrorOffText(), MenuAction::PhoneSettings));

    MenuItem settings;
    settings.title = QStringLiteral("Settings");
    // The label names what a click will do, the opposite of the present state.
    settings.submenu = {
        MenuItem::command(inputs.notificationsEnabled ? QStringLiteral("Disable Notifications")
                                                      : QStringLiteral("Enable Notifications"),
                          MenuAction::ToggleNotifications),
    };
    // Without a value the entry is left out altogether, rather than shown unchecked.
    if (inputs.startAtLogin)
        settings.submenu.append(
            MenuItem::toggle(QStringLiteral("Start at Login"), MenuAction::ToggleStartAtLogin, *inputs.startAtLogin));
    settings.submenu += {
        MenuItem::command(QStringLiteral("🧪 Test: Force Done Status"), MenuAction::ForceDoneStatus),
        MenuItem::separatorItem(),
        MenuItem::command(QStringLiteral("📱 Show Pairing Code"), MenuAction::ShowPairingCode),
        MenuItem::command(QStringLiteral("🔄 Generate New Code"), MenuAction::GenerateNewCode),
        MenuItem::command(QStringLiteral("Phone…"), MenuAction::PhoneSettings),
        MenuItem::command(QStringLiteral("Alerts…"), MenuAction::AlertSettings),
        MenuItem::separatorItem(),
        MenuItem::command(QStringLiteral("Feedback"), MenuAction::OpenFeedback),
    };
    // Settings and Quit are added unconditionally, so the menu is usable even with no monitor or
    // no instances.
    menu.append(settings);

    MenuItem quit = MenuItem::command(QStringLiteral("Quit"), MenuAction::Quit);
    quit.quitShortcut = true;
    menu.append(quit);
    return menu;
}

// The address goes in unencoded, so it must already be fit for a URL.
QString feedbackMailto(const QString &address)
{
    return QStringLiteral("mailto:") + address + QStringLiteral("?subject=")
        + percentEncodeQuery(QStringLiteral("Vantrel Monitor Feedback")) + QStringLiteral("&body=")
        + percentEncodeQuery(QString());
}

} // namespace vantrel
