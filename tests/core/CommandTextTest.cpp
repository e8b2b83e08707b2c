/*
 * Checks how a raw command line is shortened to the part worth showing, with a table of inputs and
 * expected texts. Launchers and directories in front of the program are dropped, its arguments
 * stay, and a line that fits no rule comes back unchanged.
 */
#include "CommandText.h"

#include <gtest/gtest.h>

namespace {

struct Case
{
    const char *raw;
    const char *expected;
};

// Spacing and quotes matter too: "node   /opt/claude    --a   --b" becomes "claude --a --b", and a
// quoted shell command loses its quotes along with the blanks around them. "vim CLAUDE.md" is left
// whole because it starts with no known launcher.
TEST(ExtractMeaningfulCommand, RulesInOrder)
{
    const Case cases[] = {
        // node launcher
        {"node /usr/local/bin/claude --resume", "claude --resume"},
        {"node /usr/lib/node_modules/claude-code/cli.js", "cli.js"},
        {"node   /opt/claude    --a   --b", "claude --a --b"},
        // shell launcher
        {"/bin/zsh -c claude --model opus", "claude --model opus"},
        {"/bin/bash -c 'claude chat'", "claude chat"},
        {"/bin/sh -c \t\"claude\" ", "claude"},
        // "-c" inside another word is no shell flag: the path launcher applies
        {"/bin/zsh /usr/local/bin/claude --continue", "claude --continue"},
        // path launcher
        {"/usr/local/bin/claude --continue", "claude --continue"},
        {"/home/u/.local/bin/claude", "claude"},
        // unchanged
        {"/Applications/Claude.app/Contents/MacOS/Claude", "/Applications/Claude.app/Contents/MacOS/Claude"},
        {"Claude", "Claude"},
        {"vim CLAUDE.md", "vim CLAUDE.md"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vantrel::extractMeaningfulCommand(QString::fromUtf8(c.raw)).toStdString(), c.expected) << c.raw;
}

} // namespace
