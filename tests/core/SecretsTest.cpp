// Secrets in command lines are masked before a command is shown, logged or mirrored;
// invisible formatting controls are dropped from everything the program writes.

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
        // Names in camel case, and every word that marks a secret.
        {"claude --accessToken=abc123", "claude --accessToken=•••"},
        {"claude --bearer=abc123 --clientSecret s3 --dbPasswd=p1", "claude --bearer=••• --clientSecret ••• --dbPasswd=•••"},
        {"claude --apiKey xyz --credential=c1 --oauth=o1", "claude --apiKey ••• --credential=••• --oauth=•••"},
        {"claude --accesstoken=lower --refresh.token=dotted", "claude --accesstoken=••• --refresh.token=•••"},
        {"client_secret=abc my.password=x claude", "client_secret=••• my.password=••• claude"},
        // Query parameters of URLs.
        {"claude --mcp https://api.example.com/v1?token=abc123&x=1", "claude --mcp https://api.example.com/v1?token=•••&x=1"},
        {"claude https://h/cb?code=1&access_token=tok9#frag", "claude https://h/cb?code=1&access_token=•••#frag"},
        {"claude --url=https://h/?apiKey=k1&page=2", "claude --url=https://h/?apiKey=•••&page=2"},
        {"REPO=https://h/r?private_token=abc claude", "REPO=https://h/r?private_token=••• claude"},
        // Headers: in one word, after an option, and as separate words.
        {"claude --header=x-api-key:abc123", "claude --header=x-api-key:•••"},
        {"claude --header x-api-key:abc123", "claude --header x-api-key:•••"},
        {"claude -H 'Authorization: Basic dXNlcjpwYXNz'", "claude -H 'Authorization: Basic •••"},
        {"claude -H 'X-Auth-Token: t0k' -v", "claude -H 'X-Auth-Token: ••• -v"},
        {"claude -H Authorization:Bearer abc", "claude -H Authorization:Bearer •••"},
        // JSON, in one word or spread over words.
        {"claude --settings {\"apiKey\":\"abc123\",\"model\":\"opus\"}",
         "claude --settings {\"apiKey\":\"•••\",\"model\":\"opus\"}"},
        {"claude --config '{ \"client_secret\" : \"a b c\", \"n\": 1 }'",
         "claude --config '{ \"client_secret\" : \"•••\", \"n\": 1 }'"},
        {"claude {\"token\":\"with \\\"quote\\\" inside\"}", "claude {\"token\":\"•••\"}"},
        // Not secrets: names that merely contain the letters, values of other options.
        {"claude --keyboard=us --max-tokens 4000 --model opus", "claude --keyboard=us --max-tokens 4000 --model opus"},
        {"claude --resume \"fix the  token parser\"", "claude --resume \"fix the  token parser\""},
        {"vi CLAUDE.md", "vi CLAUDE.md"},
        {"claude --token --verbose", "claude --token --verbose"}, // no value to mask
        {"claude --author=Alice --keyboard-layout us --monkey-patch", "claude --author=Alice --keyboard-layout us --monkey-patch"},
        {"claude https://example.org/search?q=token&page=2", "claude https://example.org/search?q=token&page=2"},
        {"claude {\"model\": \"opus\", \"maxTokens\": \"4000\"}", "claude {\"model\": \"opus\", \"maxTokens\": \"4000\"}"},
        {"claude --remote https://example.org/repo", "claude --remote https://example.org/repo"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(maskSecrets(QString::fromUtf8(c.command)).toStdString(), std::string(c.masked));
    }
}

TEST(Secrets, InvisibleFormattingControlsAreDropped)
{
    const struct
    {
        const char16_t *text;
        const char16_t *written;
    } cases[] = {
        // A right-to-left override makes "evil" + RLO + "gpj.exe" show as "evilexe.jpg".
        {u"evil\u202Egpj.exe", u"evilgpj.exe"},
        // Embeddings, isolates, marks.
        {u"a\u2066b\u2069c\u200Fd\u061Ce\u202Af\u2067g\u2068h\u200Ei", u"abcdefghi"},
        // Zero-width space, word joiner, byte order mark, soft hyphen, invisible times.
        {u"to\u200Bken \u2060x\uFEFFy\u00ADz\u2062", u"token xyz"},
        // A tag character, outside the first plane.
        {u"claude\U000E0041\U000E0042", u"claude"},
        // What stays: right-to-left text, emoji, an emoji sequence with its joiner, a
        // Persian word with its non-joiner, a visible number sign.
        {u"שלום api-server 🚀", u"שלום api-server 🚀"},
        {u"👩\u200D💻 \u0645\u06CC\u200C\u062E\u0648\u0627\u0645 \u0600١", u"👩\u200D💻 \u0645\u06CC\u200C\u062E\u0648\u0627\u0645 \u0600١"},
        {u"", u""},
    };
    for (const auto &c : cases) {
        const QString text = QString::fromUtf16(c.text);
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(withoutInvisibleControls(text).toStdString(), QString::fromUtf16(c.written).toStdString());
    }
}

TEST(Secrets, WrittenTextIsMaskedAndWithoutControls)
{
    // A control inside a name must not hide it from the masking.
    EXPECT_EQ(writtenText(QStringLiteral("claude --api\u200B-key=sk-abcdefgh1234 \u202Edone")),
              QStringLiteral("claude --api-key=••• done"));
    EXPECT_EQ(writtenText(QStringLiteral("🔵 [Monitor] ps command found 3 lines")),
              QStringLiteral("🔵 [Monitor] ps command found 3 lines"));
}

} // namespace
