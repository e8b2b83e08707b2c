#include "XdgAutostart.h"

#include "ApplicationIdentity.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace vantrel {
namespace {

// The characters that make an Exec argument need quotes.
const QString kReserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");

// A string value's own escapes, applied after the Exec quoting.
QString escapeStringValue(const QString &text)
{
    QString out;
    for (const QChar c : text) {
        if (c == QLatin1Char('\\'))
            out += QLatin1String("\\\\");
        else
            out += c;
    }
    return out;
}

// Whether the [Desktop Entry] group sets `key` to "true" or "false"; nullopt when absent.
std::optional<bool> booleanKey(const QByteArray &text, const QByteArray &key)
{
    bool inEntry = false;
    for (QByteArray line : text.split('\n')) {
        line = line.trimmed();
        if (line.startsWith('[')) {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry || line.startsWith('#'))
            continue;
        const qsizetype equals = line.indexOf('=');
        if (equals < 0 || line.left(equals).trimmed() != key)
            continue;
        const QByteArray value = line.mid(equals + 1).trimmed();
        if (value == "true")
            return true;
        if (value == "false")
            return false;
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> desktopExecArgument(const QString &argument)
{
    for (const QChar c : argument) {
        if (c.category() == QChar::Other_Control)
            return std::nullopt;
    }
    QString word = argument;
    bool quote = word.isEmpty();
    for (const QChar c : word)
        quote = quote || kReserved.contains(c);
    if (quote) {
        QString quoted = QStringLiteral("\"");
        for (const QChar c : word) {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
                quoted += QLatin1Char('\\');
            quoted += c;
        }
        word = quoted + QLatin1Char('"');
    }
    word.replace(QLatin1Char('%'), QLatin1String("%%"));
    return escapeStringValue(word);
}

QString userAutostartFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
}

XdgAutostart::XdgAutostart(QString autostartFolder, QString program)
    : m_folder(std::move(autostartFolder))
    , m_program(std::move(program))
{
}

QString XdgAutostart::entryPath() const
{
    return m_folder + QLatin1Char('/') + applicationId() + QStringLiteral(".desktop");
}

std::optional<QByteArray> XdgAutostart::entryText() const
{
    // A "%" is written "%%" by the rules, but GLib's launcher looks for a program
    // named with the "%%" and skips the entry: no entry is better than one half the
    // desktops ignore.
    const std::optional<QString> program = desktopExecArgument(m_program);
    if (!program || m_program.contains(QLatin1Char('%')))
        return std::nullopt;
    const QString delay = QString::number(kStartDelaySeconds);
    // GNOME delays the start by its own key; elsewhere the program's option waits for
    // the status area, because Qt picks the tray protocol once, when it starts.
    // TryExec: a program that is gone (a removed build) is skipped quietly.
    // --quiet: what a program started at login prints goes to the user's journal, where
    // only its warnings and errors belong.
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=%1\n"
                                        "Comment=Shows the claude processes in the status area\n"
                                        "TryExec=%2\n"
                                        "Exec=%3 --start-delay %4 --quiet\n"
                                        "Icon=%5\n"
                                        "Terminal=false\n"
                                        "X-GNOME-Autostart-enabled=true\n"
                                        "X-GNOME-Autostart-Delay=%4\n")
                             .arg(applicationDisplayName(), escapeStringValue(m_program), *program, delay,
                                  applicationId());
    return text.toUtf8();
}

bool XdgAutostart::isEnabled() const
{
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = file.readAll();
    return !booleanKey(text, "Hidden").value_or(false) && booleanKey(text, "X-GNOME-Autostart-enabled").value_or(true);
}

bool XdgAutostart::setEnabled(bool enabled, QString *error)
{
    const QString path = entryPath();
    if (!enabled) {
        if (!QFile::exists(path) || QFile::remove(path))
            return true;
        if (error)
            *error = QStringLiteral("cannot remove %1").arg(path);
        return false;
    }
    const std::optional<QByteArray> text = entryText();
    if (!text) {
        if (error)
            *error = QStringLiteral("the program's path cannot be written into a desktop entry: %1").arg(m_program);
        return false;
    }
    if (!QDir().mkpath(m_folder)) {
        if (error)
            *error = QStringLiteral("cannot create %1").arg(m_folder);
        return false;
    }
    // Written whole or not at all: a session must never find half an entry.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(*text) != text->size() || !file.commit()) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace vantrel
