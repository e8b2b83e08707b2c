// The parent-terminal fallback of window focus: which parents name a terminal, and
// what the fallback does with a parent that does or does not.

#include "CapturedLog.h"
#include "WindowFocus.h"

#include <gtest/gtest.h>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// Stands in for the platform side of WindowFocus, so the inherited focusParentTerminal runs for
// real against scripted answers. A test sets parent and problem, calls focusParentTerminal, then
// reads activated and the captured log to see what the fallback did.
class ScriptedParents final : public WindowFocus
{
public:
    bool focusProcess(qint64, QString *) override { return false; }
    bool activateApplication(const QString &name) override
    {
        activated.append(name);
        return true;
    }
    std::optional<Parent> parentOf(qint64, QString *error) override
    {
        // Written on every call, even when a parent is returned; an empty problem therefore stands
        // for "no error".
        if (error)
            *error = problem;
        return parent;
    }

    // Unset by default, which together with an empty problem plays a parent that is gone.
    std::optional<Parent> parent;
    QString problem;
    QStringList activated;
};

TEST(ParentTerminal, NamesAreTestedCaseSensitivelyInOrder)
{
    const struct
    {
        const char *commandName;
        const char *application; // nullptr: none
    } cases[] = {
        {"Terminal", "Terminal"},
        {"gnome-Terminal-server", "Terminal"},
        {"iTerm2", "iTerm"},
        {"Wezterm", "WezTerm"},
        {"WezTerm", nullptr}, // upper-case T is not the third test
        {"wezterm-gui", nullptr},
        {"-zsh", nullptr},    // a login shell
        {"", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.commandName);
        const std::optional<QString> application = terminalApplicationFor(QString::fromUtf8(c.commandName));
        if (c.application)
            EXPECT_EQ(application, QString::fromUtf8(c.application));
        else
            EXPECT_FALSE(application.has_value());
    }
}

TEST(ParentTerminal, ActivatesTheTerminalItsParentNames)
{
    CapturedLog log;
    ScriptedParents focus;
    // The command name and the application name differ in one letter's case, so the check below
    // fails if the raw command name is passed on.
    focus.parent = WindowFocus::Parent{4711, QStringLiteral("Wezterm")};
    focus.focusParentTerminal(4712);
    EXPECT_EQ(focus.activated, QStringList{QStringLiteral("WezTerm")});

    focus.activated.clear();
    focus.parent = WindowFocus::Parent{4711, QStringLiteral("bash")};
    focus.focusParentTerminal(4712);
    EXPECT_TRUE(focus.activated.isEmpty());
    // The log spans both calls: neither a match nor an ordinary shell as parent writes a line.
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST(ParentTerminal, AnUnreadableProcessTableIsReportedAGoneParentIsNot)
{
    CapturedLog log;
    ScriptedParents focus;
    focus.focusParentTerminal(4712);
    EXPECT_TRUE(log.take().isEmpty());

    // The parent stays unset as before; only the error text tells this case from the silent one
    // above.
    focus.problem = QStringLiteral("the process table cannot be read");
    focus.focusParentTerminal(4712);
    EXPECT_EQ(log.take(), QStringList{QStringLiteral("Error finding parent terminal: the process table cannot be read")});
    EXPECT_TRUE(focus.activated.isEmpty());
}

} // namespace
