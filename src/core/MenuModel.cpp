#include "MenuModel.h"

#include "Secrets.h"

#include "Log.h"
#include "Title.h"

#include <QByteArray>
#include <QDateTime>
#include <QTextBoundaryFinder>
#include <QUrl>

namespace vantrel {
namespace {

const QString kRule = QString(20, QChar(0x2501));

// Offsets of the user-perceived character boundaries, start and end included.
QVector<qsizetype> graphemeBoundaries(const QString &text)
{
    QVector<qsizetype> boundaries{0};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype at = finder.toNextBoundary(); at > 0; at = finder.toNextBoundary())
        boundaries.append(at);
    return boundaries;
}

QString percentEncodeQuery(const QString &text)
{
    // What a query may hold as it is: unreserved marks (never encoded), sub-delimiters, ":@/?".
    return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArrayLiteral("!$&'()*+,;=:@/?")));
}

} // namespace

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

MenuItem MenuItem::toggle(const QString &title, MenuAction action, bool checked)
{
    MenuItem item = command(title, action);
    item.checkable = true;
    item.checked = checked;
    return item;
}

QString instanceDisplayName(const ClaudeProcess &record, const std::optional<QString> &customName)
{
    return customName ? withoutInvisibleControls(*customName) : QStringLiteral("Instance ") + QString::number(record.number);
}

QString instanceEntryTitle(const ClaudeProcess &record, const std::optional<QString> &customName,
                           const SessionFacts &facts)
{
    QString title = !customName && facts.sessionName ? *facts.sessionName : instanceDisplayName(record, customName);
    if (facts.folder)
        title += QStringLiteral(" · ") + withoutInvisibleControls(*facts.folder);
    return title + QStringLiteral(": ")
        + (facts.waitingFor ? needsYouText(*facts.waitingFor) : capitalized(record.status));
}

QString shownCommand(const QString &text)
{
    const QString command = withoutInvisibleControls(text);
    const QVector<qsizetype> boundaries = graphemeBoundaries(command);
    const qsizetype characters = boundaries.size() - 1;
    if (characters < 51)
        return command;
    return command.left(boundaries.at(47)) + QStringLiteral("...");
}

QString startedText(WallTime startTime)
{
    return QDateTime::fromMSecsSinceEpoch(qint64(startTime * 1000.0)).toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

QVector<MenuItem> buildStatusMenu(const MenuInputs &inputs)
{
    QVector<MenuItem> menu;
    if (inputs.hasMonitor && !inputs.records.isEmpty()) {
        for (const ClaudeProcess &record : sortedByNumber(inputs.records)) {
            const qint64 pid = record.pid;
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
                entry.submenu.append(MenuItem::info(QStringLiteral("  Folder: ") + withoutInvisibleControls(*facts.folder)));
            if (facts.sessionName)
                entry.submenu.append(MenuItem::info(QStringLiteral("  Session: ") + *facts.sessionName));
            if (facts.waitingFor)
                entry.submenu.append(MenuItem::info(QStringLiteral("  🙋 ") + needsYouText(*facts.waitingFor)));
            entry.submenu += {
                MenuItem::info(kRule),
                MenuItem::info(QStringLiteral("🎯 Actions:")),
                MenuItem::command(QStringLiteral("  Focus Window"), MenuAction::FocusInstance, pid),
                MenuItem::command(QStringLiteral("  Rename Instance"), MenuAction::RenameInstance, pid),
                MenuItem::command(QStringLiteral("  Quit Instance"), MenuAction::KillInstance, pid),
            };
            menu.append(entry);
        }
        menu.append(MenuItem::separatorItem());
    }

    if (inputs.phoneMirrorOff)
        menu.append(MenuItem::info(phoneMirrorOffText()));

    MenuItem settings;
    settings.title = QStringLiteral("Settings");
    settings.submenu = {
        MenuItem::command(inputs.notificationsEnabled ? QStringLiteral("Disable Notifications")
                                                      : QStringLiteral("Enable Notifications"),
                          MenuAction::ToggleNotifications),
    };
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
    menu.append(settings);

    MenuItem quit = MenuItem::command(QStringLiteral("Quit"), MenuAction::Quit);
    quit.quitShortcut = true;
    menu.append(quit);
    return menu;
}

QString feedbackMailto(const QString &address)
{
    return QStringLiteral("mailto:") + address + QStringLiteral("?subject=")
        + percentEncodeQuery(QStringLiteral("Vantrel Monitor Feedback")) + QStringLiteral("&body=")
        + percentEncodeQuery(QString());
}

} // namespace vantrel
