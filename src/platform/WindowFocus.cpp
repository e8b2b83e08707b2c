/*
 * Maps a parent process's command name to a terminal application and activates that application.
 * focusParentTerminal() chains parentOf(), terminalApplicationFor() and activateApplication(), and
 * returns false at the first step that yields nothing.
 */
#include "WindowFocus.h"

#include "Log.h"

namespace vantrel {

std::optional<QString> terminalApplicationFor(const QString &commandName)
{
    const struct {
        const char *contains;
        const char *application;
    } terminals[] = {{"Terminal", "Terminal"}, {"iTerm", "iTerm"}, {"Wezterm", "WezTerm"}};
    // The first match wins and may sit anywhere in the name: "iTerm2" gives "iTerm".
    for (const auto &terminal : terminals) {
        if (commandName.contains(QLatin1String(terminal.contains)))
            return QString::fromLatin1(terminal.application);
    }
    return std::nullopt;
}

bool WindowFocus::focusParentTerminal(qint64 pid)
{
    QString error;
    const std::optional<Parent> parent = parentOf(pid, &error);
    if (!parent) {
        if (!error.isEmpty())
            logLine(QStringLiteral("Error finding parent terminal: ") + error);
        return false;
    }
    if (const std::optional<QString> application = terminalApplicationFor(parent->commandName.trimmed()))
        return activateApplication(*application);
    return false;
}

} // namespace vantrel
