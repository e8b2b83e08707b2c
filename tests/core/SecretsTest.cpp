// Secrets in command lines are masked before a command is shown, logged or mirrored;
// invisible formatting controls are dropped from everything the program writes.

#include "Secrets.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <random>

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

// Diagnostic lines start with a pictograph and quote commands in any case: a secret in
// them is found wherever it stands.
TEST(Secrets, SecretsAreFoundInLinesOfAnyCaseAndScript)
{
    const struct
    {
        const char *line;
        const char *written;
    } cases[] = {
        {"🔵 [Monitor] Found process via ps: PID 7, command: claude --TOKEN abc", "🔵 [Monitor] Found process via ps: PID 7, command: claude --TOKEN •••"},
        {"✅ PID 7 → claude --Api-Key=x9", "✅ PID 7 → claude --Api-Key=•••"},
        {"Jürgen's claude sk-ant-api03-AbCdEf0123456789", "Jürgen's claude •••"},
        {"🔥 [Firebase] Syncing PID 7: status=idle, cpu=0.0%, memory=12MB", "🔥 [Firebase] Syncing PID 7: status=idle, cpu=0.0%, memory=12MB"},
        {"claude --remote https://ALICE:s3cret@example.org/repo", "claude --remote https://ALICE:•••@example.org/repo"},
        // The Kelvin sign folds to k: its key is a key, after any other character.
        {"🔵 claude {\"api\u212Aey\": \"abc\"}", "🔵 claude {\"api\u212Aey\": \"•••\"}"},
    };
    for (const auto &each : cases)
        EXPECT_EQ(writtenText(QString::fromUtf8(each.line)), QString::fromUtf8(each.written)) << each.line;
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

namespace {

TEST(Secrets, HostileTextIsWrittenWithoutControlsEscapesOrInvisibleFormatting)
{
    const struct
    {
        const char16_t *text;
        const char16_t *written;
    } cases[] = {
        // Escape sequences go whole: a title change (OSC, ended by BEL or ST), a screen
        // clear and colours (CSI), a hyperlink, a DCS, the short escapes.
        {u"\u001B]0;pwned\u0007fix login", u"fix login"},
        {u"\u001B]2;title\u001B\\api", u"api"},
        {u"\u001B[2Jpermission prompt", u"permission prompt"},
        {u"a\u001B[1;31mred\u001B[0m b", u"ared b"},
        {u"\u001B]8;;https://evil.example\u001B\\link\u001B]8;;\u001B\\", u"link"},
        {u"\u001BPq#0;2;0;0;0#0~~\u001B\\after", u"after"},
        {u"\u001Bc\u001B7\u001B(Bz\u001B8", u"z"},
        {u"\u001B_apc\u001B\\\u001B^pm\u001B\\\u001BXsos\u001B\\ok", u"ok"},
        // Their 8-bit forms.
        {u"\u009B2Jx\u009D0;t\u009Cy\u0090dcs\u009Cz", u"xyz"},
        // Unfinished: an OSC without its end runs to the end of the text; a lone ESC goes.
        {u"ok\u001B]0;forever and ever", u"ok"},
        {u"ok\u001B", u"ok"},
        {u"ok\u001B[", u"ok"},
        // Breaks and tabs read as a blank; other controls go.
        {u"line1\nline2\r\nend", u"line1 line2  end"},
        {u"a\tb\u000Bc\u000Cd\u0085e\u2028f\u2029g", u"a b c d e f g"},
        {u"a\u0007b\u007Fc\u0008d\u001Fe\u0080f\u0099g", u"abcdefg"},
        // An 8-bit APC without its end takes the rest with it.
        {u"a\u009Fhidden", u"a"},
        // Invisible formatting: an override that turns "txt.exe" into "exe.txt", isolates,
        // zero-width characters, the byte order mark, tags.
        {u"/tmp/\u202Etxt.exe", u"/tmp/txt.exe"},
        {u"a\u2066b\u2069c\u200Bd\uFEFFe\u200Ef\u200Fg\u202Ah\u2067i", u"abcdefghi"},
        {u"claude\U000E0041\U000E0067", u"claude"},
        // Joiners between Latin letters spoof a name; between emoji or Arabic letters they stay.
        {u"pay\u200Dpal pay\u200Cpal", u"paypal paypal"},
        {u"👩\u200D💻 \u0645\u06CC\u200C\u062E", u"👩\u200D💻 \u0645\u06CC\u200C\u062E"},
        // Secrets masked, also when an escape sequence or a control splits their name.
        {u"--api-\u001B[0mkey=hunter2 sk-ant-api03-abcdefgh1234", u"--api-key=••• •••"},
        {u"to\u200Bken=abc", u"token=•••"},
        // Ordinary text stays as it is.
        {u"🔵 [Monitor] fix the parser · api: Running", u"🔵 [Monitor] fix the parser · api: Running"},
        {u"שלום عربي 中文", u"שלום عربي 中文"},
        {u"", u""},
    };
    for (const auto &c : cases) {
        const QString text = QString::fromUtf16(c.text);
        SCOPED_TRACE(text.toStdString());
        const QString written = writtenText(text);
        EXPECT_EQ(written.toStdString(), QString::fromUtf16(c.written).toStdString());
        for (const QChar ch : written)
            EXPECT_FALSE(ch.unicode() < 0x20 || (ch.unicode() >= 0x7F && ch.unicode() <= 0x9F)) << int(ch.unicode());
        EXPECT_EQ(writtenText(written), written) << "writing twice changes nothing";
    }

    // A NUL inside is dropped too.
    QString withNul = QStringLiteral("a");
    withNul += QChar(0);
    withNul += QStringLiteral("b");
    EXPECT_EQ(writtenText(withNul), QStringLiteral("ab"));
    // An unpaired surrogate would be no valid UTF-8.
    EXPECT_EQ(writtenText(QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b")), QStringLiteral("ab"));
}

TEST(Secrets, WrittenTextIsCutToItsLimitWithAnEllipsis)
{
    const struct
    {
        QString text;
        int limit;
        QString written;
    } cases[] = {
        {QString(300, QLatin1Char('a')), 200, QString(199, QLatin1Char('a')) + QChar(0x2026)},
        {QString(200, QLatin1Char('a')), 200, QString(200, QLatin1Char('a'))},
        // Never half a character: an emoji (two units) or a flag (four) stays whole or goes.
        {QStringLiteral("abc🚀🚀"), 5, QStringLiteral("abc…")},
        {QStringLiteral("ab🇩🇪🇩🇪"), 6, QStringLiteral("ab…")},
        // What is dropped counts for nothing: the escape sequence goes before the cut.
        {QStringLiteral("\u001B]0;") + QString(500, QLatin1Char('x')) + QStringLiteral("\u0007ok"), 10, QStringLiteral("ok")},
        // A secret is masked before the cut, so no prefix of it shows.
        {QStringLiteral("--token=abcdefghijklmnop"), 12, QStringLiteral("--token=•••")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const QString written = writtenText(c.text, c.limit);
        EXPECT_EQ(written.toStdString(), c.written.toStdString());
        EXPECT_LE(written.size(), c.limit);
    }
}

} // namespace

// Most lines are handed back as they are without the full treatment: the text written is
// always the one the full treatment gives, for text built from everything that matters to it.
TEST(Secrets, WrittenTextIsTheFullTreatmentsText)
{
    const QStringList pieces{
        QStringLiteral("a"),      QStringLiteral("Z"),        QStringLiteral(" "),      QStringLiteral("="),
        QStringLiteral("-"),      QStringLiteral(":"),        QStringLiteral("key"),    QStringLiteral("ToKeN"),
        QStringLiteral("pass"),   QStringLiteral("sk-"),      QStringLiteral("abcdefgh12"), QStringLiteral("@"),
        QStringLiteral("gh"),     QStringLiteral("p_"),       QStringLiteral("xox"),    QStringLiteral("AKIA"),
        QStringLiteral("--api-"), QStringLiteral("https://u:"), QStringLiteral("?t="),  QStringLiteral("\""),
        QStringLiteral("🔍"),     QStringLiteral("⏸️"),        QStringLiteral("é"),      QStringLiteral("\u00A0"),
        QStringLiteral("\u200B"), QStringLiteral("\u200D"),   QStringLiteral("\u202E"), QStringLiteral("\u2028"),
        QStringLiteral("\u212A"), QStringLiteral("\u017F"),   QStringLiteral("\u0645"), QStringLiteral("\U000E0041"),
        QStringLiteral("\t"),     QStringLiteral("\x1b[31m"), QStringLiteral("\x7f"),   QString(QChar(0x85)),
        QString(QChar(0x9B)),     QString(QChar(0xD800)),     QString(QChar(0xDC00)),   QStringLiteral("\u00AD"),
    };
    std::mt19937 random(18122026);
    for (int i = 0; i < 20000; ++i) {
        QString text;
        const int count = std::uniform_int_distribution<int>(0, 12)(random);
        for (int j = 0; j < count; ++j)
            text += pieces.at(std::uniform_int_distribution<int>(0, int(pieces.size()) - 1)(random));
        ASSERT_EQ(writtenText(text), maskSecrets(withoutControls(text))) << text.toStdString();
    }
}
