#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace vantrel {

class WindowFocus;

// What one way of focusing did for a process.
struct FocusStepResult
{
    enum class Kind {
        NotHere, // its terminal or desktop is not the process's (why says which is missing)
        Done,    // what says what it did
        Failed,  // it applies but did not work (why says how)
    };
    Kind kind = Kind::NotHere;
    QString what; // "tab 3 of Konsole window 2 is now current", "window raised by sway"
    QString why;
    // Tab steps: the process whose window shows the tab (a tmux client's terminal); 0: the
    // process's own.
    qint64 windowPid = 0;
    // tmux: the pane was selected but no terminal has its session attached.
    QString detachedSession;
    // A failed step whose place the process is (it runs in tmux): the later tab steps would
    // read an environment it inherited from elsewhere (the terminal that started the tmux
    // server) and bring some other tab forward.
    bool endsTabSteps = false;

    static FocusStepResult done(QString what, qint64 windowPid = 0)
    {
        FocusStepResult result;
        result.kind = Kind::Done;
        result.what = std::move(what);
        result.windowPid = windowPid;
        return result;
    }
    static FocusStepResult notHere(QString why = {})
    {
        FocusStepResult result;
        result.why = std::move(why);
        return result;
    }
    static FocusStepResult failed(QString why)
    {
        FocusStepResult result;
        result.kind = Kind::Failed;
        result.why = std::move(why);
        return result;
    }
};

// What the chain knows about the instance besides its pid.
struct FocusContext
{
    std::optional<QString> tmuxPane; // as the claude session file says it
};

// One way of bringing a process's tab or window forward.
class FocusStep
{
public:
    virtual ~FocusStep() = default;
    virtual FocusStepResult focus(qint64 pid, const FocusContext &context) = 0;
};

// What the chain did: the tab or pane inside the terminal, then the terminal's window.
struct FocusOutcome
{
    QString tab;             // what was selected inside the terminal; empty when nothing
    QString window;          // how the window was raised; empty when nothing could
    QString detachedSession; // a tmux session no terminal shows
    QStringList failures;    // steps that applied and failed, each "how"
    QStringList notHere;     // why the window steps did not apply
    bool anything() const { return !tab.isEmpty() || !window.isEmpty(); }
};

// Tries the tab steps in order until one selects the process's place inside its terminal,
// then the window steps in order until one raises the terminal's window.
class FocusChain
{
public:
    FocusChain(std::vector<std::unique_ptr<FocusStep>> tabSteps, std::vector<std::unique_ptr<FocusStep>> windowSteps);
    FocusOutcome focus(qint64 pid, const FocusContext &context = {});

private:
    std::vector<std::unique_ptr<FocusStep>> m_tabSteps;
    std::vector<std::unique_ptr<FocusStep>> m_windowSteps;
};

// The X11/EWMH window step over the platform's window focus.
std::unique_ptr<FocusStep> makeWindowFocusStep(std::shared_ptr<WindowFocus> focus);

// The platform's steps: inside the terminal (tmux, kitty, WezTerm, Konsole, GNOME Terminal)
// and through the compositor (KWin, sway, Hyprland), each present only where its terminal
// or desktop is.
std::vector<std::unique_ptr<FocusStep>> makeTerminalTabSteps();
std::vector<std::unique_ptr<FocusStep>> makeCompositorSteps();
// After the window steps: on a Wayland desktop none of them serves (GNOME Shell, an
// unknown compositor), says why no window could be raised.
std::unique_ptr<FocusStep> makeWaylandLimitStep();

} // namespace vantrel
