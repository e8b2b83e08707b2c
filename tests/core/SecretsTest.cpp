// Secrets in command lines are masked before a command is shown, logged or mirrored;
// bidirectional controls are dropped from what the menu shows.

#include "Secrets.h"

#include <gtest/gtest.h>

using namespace vantrel;

namespace {

TEST(Secrets, ValuesOfSecretsAreMaskedAndTheRestKept)
{
    const struct
    {
        const char *command;
        const char *masked;
    } cases[] = {
        {"claude --api-key=sk-SECRET123", "claude --api-key=•••"},
        {"claude --token abc123 --resume", "claude --token ••• --resume"},
        {"claude --password=hunter2", "claude --password=•••"},
        {"node cli.js --auth-token=xyz -c", "node cli.js --auth-token=••• -c"},
        {"env ANTHROPIC_API_KEY=sk-ant-api03-abcdef claude", "env ANTHROPIC_API_KEY=••• claude"},
        {"GITHUB_TOKEN=ghp_x claude", "GITHUB_TOKEN=••• claude"},
        {"claude chat sk-ant-api03-AbCdEf0123456789", "claude chat •••"},
        {"claude --header 'Authorization: Bearer abc.def.ghi'", "claude --header 'Authorization: Bearer •••"},
        {"claude --remote https://alice:s3cret@example.org/repo", "claude --remote https://alice:•••@example.org/repo"},
        {"claude ghp_0123456789abcdefABCD and AKIAABCDEFGHIJKLMNOP", "claude ••• and •••"},
        // Not secrets: names that merely contain the letters, values of other options.
        {"claude --keyboard=us --max-tokens 4000 --model opus", "claude --keyboard=us --max-tokens 4000 --model opus"},
        {"claude --resume \"fix the  token parser\"", "claude --resume \"fix the  token parser\""},
        {"vi CLAUDE.md", "vi CLAUDE.md"},
        {"claude --token --verbose", "claude --token --verbose"}, // no value to mask
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(maskSecrets(QString::fromUtf8(c.command)).toStdString(), std::string(c.masked));
    }
}

TEST(Secrets, BidirectionalControlsAreDropped)
{
    // A right-to-left override makes "evil" + RLO + "gpj.exe" show as "evilexe.jpg".
    EXPECT_EQ(withoutBidiControls(QStringLiteral("evil\u202Egpj.exe")), QStringLiteral("evilgpj.exe"));
    EXPECT_EQ(withoutBidiControls(QStringLiteral("a\u2066b\u2069c\u200Fd\u061Ce\u202Af")), QStringLiteral("abcdef"));
    EXPECT_EQ(withoutBidiControls(QStringLiteral("שלום api-server 🚀")), QStringLiteral("שלום api-server 🚀"));
}

} // namespace
