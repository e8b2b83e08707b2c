#pragma once

#include <QString>

#include <memory>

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
    // Activates a window of a running process called `name` (the terminal
    // fallback); false when none is found.
    virtual bool activateApplication(const QString &name) = 0;
};

std::unique_ptr<WindowFocus> makeWindowFocus();

} // namespace vantrel
