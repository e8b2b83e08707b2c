// The order of Focus Window's chain: tab steps until one selects, then window steps until one
// raises, for the process whose terminal shows the tab; what the outcome reports.

#include "FocusChain.h"

#include <gtest/gtest.h>

#include <QHash>

using namespace vantrel;

namespace {

// Answers from a table keyed by pid and records the pids it was asked about.
class ScriptedStep final : public FocusStep
{
public:
    // The record of asked pids stays with the test: the chain takes ownership of its steps, and
    // what a step held itself could not be read once the chain is gone. The list must outlive the
    // step.
    explicit ScriptedStep(QHash<qint64, FocusStepResult> answers, QList<qint64> *asked)
        : m_answers(std::move(answers))
        , m_asked(asked)
    {
    }
    // The pid is recorded before the answer is looked up, so a question without an answer counts
    // as asked. A pid that is not in the table gets notHere without a reason, which makes {} a
    // step that never applies.
    FocusStepResult focus(qint64 pid, const FocusContext &) override
    {
        m_asked->append(pid);
        return m_answers.value(pid, FocusStepResult::notHere());
    }

private:
    QHash<qint64, FocusStepResult> m_answers;
    QList<qint64> *m_asked;
};

// Builds what a tab step returns when it selected a pane that no terminal shows: detached("night")
// reports "pane night selected" and names the session night.
FocusStepResult detached(const QString &session)
{
    FocusStepResult result = FocusStepResult::done(QStringLiteral("pane %1 selected").arg(session));
    result.detachedSession = session;
    return result;
}

// One run of the chain for pid 10: the answers of each step, then the outcome expected. The
// position in a list is the position of the step in the chain.
struct Case
{
    const char *name;
    QList<QHash<qint64, FocusStepResult>> tabs;
    QList<QHash<qint64, FocusStepResult>> windows;
    QString tab, window, detached;
    QStringList failures, notHere;
    // An empty inner list says that the chain never came to that step.
    QList<QList<qint64>> askedTabs, askedWindows; // per step
};

TEST(FocusChain, TriesTabsThenWindowsAndReportsWhatItDid)
{
    const FocusStepResult konsoleTab = FocusStepResult::done(QStringLiteral("tab 3 of Konsole window 2 is now current"));
    // The 50 is the pid the chain goes on with: in the third case the first tab step is asked
    // about 10, the second one and the window step about 50.
    const FocusStepResult tmuxPane = FocusStepResult::done(QStringLiteral("pane %3 of tmux session 'a' selected"), 50);
    const FocusStepResult sway = FocusStepResult::done(QStringLiteral("window raised by sway"));
    const FocusStepResult x11 = FocusStepResult::done(QStringLiteral("window raised through X11"));
    const FocusStepResult noKwin = FocusStepResult::failed(QStringLiteral("KWin: its script did not answer"));
    FocusStepResult tmuxFailed = FocusStepResult::failed(QStringLiteral("tmux: no answer"));
    // This failure also ends the tab steps. In the last case the second step would have had an
    // answer for 10 but is never asked, while the window step still is.
    tmuxFailed.endsTabSteps = true;
    // A reason given with notHere ends up in the notHere list of the outcome, apart from the
    // failures.
    const FocusStepResult gnome = FocusStepResult::notHere(QStringLiteral("GNOME Shell lets no other program raise"));

    const std::vector<Case> cases = {
        {"the first window step that works ends the chain",
         {{}, {}},
         {{}, {{10, sway}}, {{10, x11}}},
         {}, "window raised by sway", {}, {}, {},
         {{10}, {10}}, {{10}, {10}, {}}},
        {"a selected tab stops the tab steps; the window of the same process is raised",
         {{{10, konsoleTab}}, {{10, konsoleTab}}},
         {{{10, x11}}},
         "tab 3 of Konsole window 2 is now current", "window raised through X11", {}, {}, {},
         {{10}, {}}, {{10}}},
        {"a tmux pane: the client's terminal is raised, its own tab looked for after tmux",
         {{{10, tmuxPane}}, {{50, konsoleTab}}},
         {{{50, sway}}},
         "pane %3 of tmux session 'a' selected, tab 3 of Konsole window 2 is now current", "window raised by sway", {},
         {}, {},
         {{10}, {50}}, {{50}}},
        {"a detached tmux session: no window is looked for",
         {{{10, detached(QStringLiteral("night"))}}},
         {{{10, x11}}},
         "pane night selected", {}, "night", {}, {},
         {{10}}, {{}}},
        {"failures are collected and the chain goes on; the reasons of a missing raise are kept",
         {{{10, FocusStepResult::failed(QStringLiteral("kitty: remote control is off"))}}, {{10, konsoleTab}}},
         {{{10, noKwin}}, {{10, FocusStepResult::failed(QStringLiteral("no X11 display"))}}, {{10, gnome}}},
         "tab 3 of Konsole window 2 is now current", {}, {},
         {"kitty: remote control is off", "KWin: its script did not answer", "no X11 display"},
         {"GNOME Shell lets no other program raise"},
         {{10}, {10}}, {{10}, {10}, {10}}},
        {"a process in tmux whose pane could not be selected: no other tab step reads its inherited environment",
         {{{10, tmuxFailed}}, {{10, konsoleTab}}},
         {{{10, x11}}},
         {}, "window raised through X11", {}, {"tmux: no answer"}, {},
         {{10}, {}}, {{10}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One list per step, at its full length before the steps are made: each step keeps a
        // pointer to its element, which growing the list later could leave dangling.
        QList<QList<qint64>> askedTabs(c.tabs.size()), askedWindows(c.windows.size());
        std::vector<std::unique_ptr<FocusStep>> tabs, windows;
        for (int i = 0; i < c.tabs.size(); ++i)
            tabs.push_back(std::make_unique<ScriptedStep>(c.tabs[i], &askedTabs[i]));
        for (int i = 0; i < c.windows.size(); ++i)
            windows.push_back(std::make_unique<ScriptedStep>(c.windows[i], &askedWindows[i]));
        // The chain is a temporary and is gone after this line together with its steps. The
        // outcome is kept by value, and the records live outside the chain.
        const FocusOutcome outcome = FocusChain(std::move(tabs), std::move(windows)).focus(10);
        EXPECT_EQ(outcome.tab, c.tab);
        EXPECT_EQ(outcome.window, c.window);
        EXPECT_EQ(outcome.detachedSession, c.detached);
        EXPECT_EQ(outcome.failures, c.failures);
        EXPECT_EQ(outcome.notHere, c.notHere);
        // The records show what the outcome cannot: that no step was asked twice, about another
        // pid, or after the chain should have ended.
        EXPECT_EQ(askedTabs, c.askedTabs);
        EXPECT_EQ(askedWindows, c.askedWindows);
    }
}

} // namespace
