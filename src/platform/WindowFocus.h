#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace vantrel {

// Brings windows to the front.
class WindowFocus
{
public:
    virtual ~WindowFocus() = default;
    // Activates the top-level window owned by pid or, failing that, by its nearest
    // ancestor that owns one (the terminal hosting a command-line process).
    // Returns false with a human-readable reason when there is none.
    virtual bool focusProcess(qint64 pid, QString *error) = 0;
    // Activates a window of a running process called `name`; false when none is found.
    virtual bool activateApplication(const QString &name) = 0;

    struct Parent
    {
        qint64 pid = 0;
        QString commandName; // the kernel's short name of the parent, as `ps -o comm=` prints it
    };
    // The direct parent of pid; nullopt when pid or its parent is not running, with
    // `error` set when the process table cannot be read at all.
    virtual std::optional<Parent> parentOf(qint64 pid, QString *error) = 0;

    // The fallback when focusProcess() failed: when the direct parent of pid is a
    // known terminal application (by its command name), activates that application.
    // Only the direct parent is looked at. A process table that cannot be read is
    // reported by one line; anything else that does not match is silent. True when an
    // application was activated.
    bool focusParentTerminal(qint64 pid);
};

// The terminal application that a parent's command name names, by case-sensitive
// tests in this order: "Terminal", "iTerm", "Wezterm" (which activates "WezTerm").
std::optional<QString> terminalApplicationFor(const QString &commandName);

// The platform's window focus (EWMH on X11).
std::unique_ptr<WindowFocus> makeWindowFocus();

} // namespace vantrel
