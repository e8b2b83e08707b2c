/*
 * Brings a process's terminal forward in two passes: tab steps select its place inside the
 * terminal, then window steps raise the window around it. The first pass decides which pid the
 * second one gets, since a tab step may name another process as the window's owner. Failures are
 * collected on the way and do not stop the window pass. The X11 step at the end adapts a shared
 * WindowFocus to the step interface.
 */
#include "FocusChain.h"

#include "WindowFocus.h"

namespace vantrel {

FocusChain::FocusChain(std::vector<std::unique_ptr<FocusStep>> tabSteps,
                       std::vector<std::unique_ptr<FocusStep>> windowSteps)
    : m_tabSteps(std::move(tabSteps))
    , m_windowSteps(std::move(windowSteps))
{
}

FocusOutcome FocusChain::focus(qint64 pid, const FocusContext &context)
{
    FocusOutcome outcome;
    qint64 windowPid = pid;
    for (auto step = m_tabSteps.begin(); step != m_tabSteps.end(); ++step) {
        const FocusStepResult result = (*step)->focus(pid, context);
        if (result.kind == FocusStepResult::Kind::Failed)
            outcome.failures.append(result.why);
        // Ends the tab pass only: the window steps still run, with the caller's pid.
        if (result.kind == FocusStepResult::Kind::Failed && result.endsTabSteps)
            break;
        if (result.kind != FocusStepResult::Kind::Done)
            continue;
        outcome.tab = result.what;
        if (!result.detachedSession.isEmpty()) {
            outcome.detachedSession = result.detachedSession;
            return outcome; // no terminal window shows it
        }
        // For pid 100 and a step answering windowPid 200, the remaining tab steps and the window
        // steps work on 200; an answer of 0 or 100 keeps 100.
        if (result.windowPid > 0 && result.windowPid != pid) {
            // A tmux client runs in a terminal of its own, maybe in one of its tabs.
            windowPid = result.windowPid;
            // Continues with the same iterator, so the step that just answered is not asked again.
            for (++step; step != m_tabSteps.end(); ++step) {
                const FocusStepResult outer = (*step)->focus(windowPid, context);
                if (outer.kind == FocusStepResult::Kind::Done) {
                    outcome.tab += QStringLiteral(", ") + outer.what;
                    break;
                }
                if (outer.kind == FocusStepResult::Kind::Failed)
                    outcome.failures.append(outer.why);
            }
        }
        // Also keeps the outer ++step from running past end(), where the inner loop may have left
        // it.
        break;
    }
    for (const auto &step : m_windowSteps) {
        const FocusStepResult result = step->focus(windowPid, context);
        switch (result.kind) {
        case FocusStepResult::Kind::Done:
            outcome.window = result.what;
            return outcome;
        case FocusStepResult::Kind::Failed:
            outcome.failures.append(result.why);
            break;
        case FocusStepResult::Kind::NotHere:
            if (!result.why.isEmpty())
                outcome.notHere.append(result.why);
            break;
        }
    }
    return outcome;
}

namespace {

class WindowFocusStep final : public FocusStep
{
public:
    explicit WindowFocusStep(std::shared_ptr<WindowFocus> focus)
        : m_focus(std::move(focus))
    {
    }
    FocusStepResult focus(qint64 pid, const FocusContext &) override
    {
        QString error;
        // A null m_focus leaves error empty, which selects the fallback text below.
        if (m_focus && m_focus->focusProcess(pid, &error))
            return FocusStepResult::done(QStringLiteral("window raised through X11"));
        return FocusStepResult::failed(error.isEmpty() ? QStringLiteral("no window focus on this system") : error);
    }

private:
    std::shared_ptr<WindowFocus> m_focus;
};

} // namespace

std::unique_ptr<FocusStep> makeWindowFocusStep(std::shared_ptr<WindowFocus> focus)
{
    return std::make_unique<WindowFocusStep>(std::move(focus));
}

} // namespace vantrel
