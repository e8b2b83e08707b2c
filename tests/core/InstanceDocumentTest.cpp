/*
 * Checks the JSON document that describes one instance to the phone, from the small conversions to
 * the finished object. A process record and a wall time go into buildInstanceDocument, optionally
 * with state times and extras, and the tests compare the resulting fields or the exact text.
 * Numbers must be rounded, cut and bounded in a fixed way, texts cleaned and shortened, and
 * unknown fields left out rather than written empty.
 */
#include "InstanceDocument.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QStringList>

#include <cmath>
#include <limits>

using namespace vantrel;

namespace {

ClaudeProcess sampleProcess()
{
    ClaudeProcess process;
    process.pid = 4242;
    process.cpu = 12.34;
    process.memory = 150;
    process.status = QStringLiteral("running");
    process.command = QStringLiteral("claude --resume");
    process.name = QStringLiteral("Claude #2");
    process.startTime = 1700000000.5;
    process.number = 2;
    return process;
}

// Compact form without line breaks or indentation, so expected texts can be written out exactly.
QByteArray jsonText(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

TEST(InstanceDocument, CpuRoundsToOneDecimalWithHalvesAwayFromZero)
{
    const std::pair<double, double> cases[] = {
        {12.34, 12.3}, {12.25, 12.3}, {12.35, 12.4}, {0.04, 0.0},    {0.05, 0.1},     {150.0, 150.0},
        {0.0, 0.0},    {-12.25, -12.3}, {-12.34, -12.3}, {-0.04, 0.0}, {-0.05, -0.1}, {399.96, 400.0},
    };
    for (const auto &[cpu, expected] : cases) {
        const double rounded = roundCpuForDocument(cpu);
        EXPECT_EQ(rounded, expected) << cpu;
        // Compared separately because -0.0 == 0.0 holds, so the equality above would let a
        // negative zero through.
        EXPECT_EQ(std::signbit(rounded), std::signbit(expected)) << cpu; // no "-0" in the document
    }
}

// Cutting differs from rounding and from flooring: 1.9999 s gives 1999 ms and not 2000, and
// -0.0015 s is -1.5 ms and gives -1 and not -2. Not-a-number becomes 0 and values beyond 64 bits
// stop at the nearest limit, since converting such doubles directly is undefined in C++.
TEST(InstanceDocument, MillisecondsCutTowardZero)
{
    const std::pair<double, qint64> cases[] = {
        {1700000000.1239, 1700000000123},
        {1.9999, 1999},
        {0.0, 0},
        {-1.5, -1500},
        {-0.0015, -1},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {1e300, std::numeric_limits<qint64>::max()},
        {-1e300, std::numeric_limits<qint64>::min()},
    };
    for (const auto &[seconds, expected] : cases)
        EXPECT_EQ(toEpochMilliseconds(seconds), expected) << seconds;
}

TEST(InstanceDocument, HoldsTheRecordAndOnlyTheGivenTimes)
{
    const ClaudeProcess process = sampleProcess();
    const double now = 1700000123.4567;
    // The seven keys that are present whatever else is known.
    const QStringList base = {"command", "cpu", "memory", "name", "pid", "status", "timestamp"};
    struct Case
    {
        std::optional<WallTime> stateChange, runningStart;
        QStringList extraKeys;
    };
    // The four combinations of the two optional times, which shows that neither depends on the
    // other.
    const Case cases[] = {
        {std::nullopt, std::nullopt, {}},
        {1700000100.9999, std::nullopt, {"stateChangeTime"}},
        {std::nullopt, 1700000050.25, {"runningStartTime"}},
        {1700000100.9999, 1700000050.25, {"runningStartTime", "stateChangeTime"}},
    };
    for (const Case &c : cases) {
        const QJsonObject document = buildInstanceDocument(process, now, c.stateChange, c.runningStart);
        QStringList expectedKeys = base + c.extraKeys;
        // QJsonObject returns its keys sorted, so the expected list has to be sorted as well.
        expectedKeys.sort();
        EXPECT_EQ(document.keys(), expectedKeys);

        EXPECT_EQ(document.value("pid").toInteger(), 4242);
        EXPECT_EQ(document.value("cpu").toDouble(), 12.3);
        EXPECT_EQ(document.value("memory").toInteger(), 150);
        EXPECT_EQ(document.value("status").toString(), QStringLiteral("running"));
        EXPECT_EQ(document.value("command").toString(), QStringLiteral("claude --resume"));
        EXPECT_EQ(document.value("name").toString(), QStringLiteral("Claude #2"));
        // 1700000123.4567 s is cut to 1700000123456 ms; the remaining 0.7 ms is dropped, not
        // rounded up.
        EXPECT_EQ(document.value("timestamp").toInteger(), 1700000123456);
        if (c.stateChange) {
            EXPECT_EQ(document.value("stateChangeTime").toInteger(), 1700000100999);
        }
        if (c.runningStart) {
            EXPECT_EQ(document.value("runningStartTime").toInteger(), 1700000050250);
        }
    }
}

// The database takes a cpu from 0 to 10,000 (a hundred cores' worth): a tree busier
// than that is written at the bound rather than refused.
TEST(InstanceDocument, CpuStaysWithinWhatTheRulesAccept)
{
    // 9999.96 rounds to 10000.0, which is still accepted, and 25600.4 is brought down to the
    // bound. A negative reading is written as 0.
    const struct
    {
        double cpu;
        double written;
    } cases[] = {{0.0, 0.0}, {9999.96, 10000.0}, {10000.0, 10000.0}, {25600.4, 10000.0}, {-3.0, 0.0}};
    for (const auto &c : cases) {
        ClaudeProcess process = sampleProcess();
        process.cpu = c.cpu;
        EXPECT_EQ(buildInstanceDocument(process, 1700000000.0).value("cpu").toDouble(), c.written) << c.cpu;
    }
}

TEST(InstanceDocument, IntegersAreJsonIntegersInTheText)
{
    ClaudeProcess process = sampleProcess();
    process.pid = 9007199254740993; // 2^53 + 1: lost if it ever passed through a double
    process.memory = 2048;
    process.cpu = 7.0;
    // All three times are whole seconds here, so the expected text shows them simply with three
    // zeros added.
    const QByteArray text = jsonText(buildInstanceDocument(process, 1700000123.0, 1700000100.0, 1700000050.0));
    // Compares the whole text, because reading a value back would not show whether it was written
    // as 7 or 7.0. The keys come in alphabetical order, as QJsonObject keeps them.
    EXPECT_EQ(text,
              QByteArray(R"({"command":"claude --resume","cpu":7,"memory":2048,"name":"Claude #2",)"
                         R"("pid":9007199254740993,"runningStartTime":1700000050000,)"
                         R"("stateChangeTime":1700000100000,"status":"running","timestamp":1700000123000})"));

    // Rounds to zero from below, where a lost sign check would put "-0" into the text.
    process.cpu = -0.04;
    EXPECT_TRUE(jsonText(buildInstanceDocument(process, 0)).contains(R"("cpu":0,)"));
}

// Unlike the document, the log line always shows one decimal: 7.06 becomes 7.1 and 0 becomes 0.0.
TEST(InstanceDocument, SyncLine)
{
    ClaudeProcess process = sampleProcess();
    process.cpu = 7.06;
    EXPECT_EQ(instanceSyncLine(process),
              QStringLiteral("🔥 [Firebase] Syncing PID 4242: status=running, cpu=7.1%, memory=150MB"));
    process.cpu = 0;
    process.status = QStringLiteral("idle");
    EXPECT_EQ(instanceSyncLine(process),
              QStringLiteral("🔥 [Firebase] Syncing PID 4242: status=idle, cpu=0.0%, memory=150MB"));
}

namespace {

// The database rules refuse a longer command; one that fits is kept whole.
TEST(InstanceDocumentCommand, LongCommandsAreCutToWhatTheRulesAccept)
{
    using vantrel::documentCommand;
    using vantrel::kDocumentCommandLimit;
    // Exactly at the limit, the longest text that must come back untouched.
    const QString fits(kDocumentCommandLimit, QLatin1Char('c'));
    EXPECT_EQ(documentCommand(fits), fits);
    // One character too many. The ellipsis counts towards the limit, so the result is limit - 1
    // characters of the text plus the mark.
    const QString cut = documentCommand(fits + QStringLiteral("d"));
    EXPECT_EQ(cut.size(), kDocumentCommandLimit);
    EXPECT_TRUE(cut.endsWith(QChar(0x2026)));
    // A character outside the basic plane is never cut in half.
    const QString emoji = QString(kDocumentCommandLimit - 2, QLatin1Char('c')) + QStringLiteral("🚀🚀");
    // Each rocket takes two UTF-16 units, so the text is two units over the limit. Keeping limit -
    // 1 units would end between the two halves of the first rocket, so the cut has to fall before
    // it and the result may be shorter than the limit.
    const QString cutEmoji = documentCommand(emoji);
    EXPECT_LE(cutEmoji.size(), kDocumentCommandLimit);
    // The last unit is the ellipsis; the one before it must not be the first half of a pair.
    EXPECT_FALSE(cutEmoji.at(cutEmoji.size() - 2).isHighSurrogate());
}

} // namespace

// The added fields go only while known, texts cut where the rules bound them.
TEST(InstanceDocument, AddedFieldsOnlyWhenKnownAndBounded)
{
    ClaudeProcess process;
    process.pid = 42;
    process.status = QStringLiteral("running");
    process.name = QStringLiteral("Claude #1");
    // Called without extras, so a missing value must leave out the key itself and not write an
    // empty text.
    const QJsonObject plain = buildInstanceDocument(process, 1000.0);
    for (const char *key : {"waitingFor", "folder", "customName", "runningSince", "task"})
        EXPECT_FALSE(plain.contains(QLatin1String(key))) << key;

    InstanceDocumentExtras extras;
    extras.waitingFor = QStringLiteral("permission prompt");
    // Longer than kDocumentFieldLimit, so the folder must come back at exactly that size with an
    // ellipsis as its last character.
    extras.folder = QString(300, QLatin1Char('f'));
    extras.customName = QStringLiteral("api");
    extras.runningSince = 990.5;
    extras.task = QStringLiteral("fix the login bug");
    const QJsonObject document = buildInstanceDocument(process, 1000.0, std::nullopt, std::nullopt, extras);
    EXPECT_EQ(document.value(QStringLiteral("waitingFor")).toString(), QStringLiteral("permission prompt"));
    EXPECT_EQ(document.value(QStringLiteral("folder")).toString().size(), kDocumentFieldLimit);
    EXPECT_TRUE(document.value(QStringLiteral("folder")).toString().endsWith(QChar(0x2026)));
    EXPECT_EQ(document.value(QStringLiteral("customName")).toString(), QStringLiteral("api"));
    EXPECT_EQ(document.value(QStringLiteral("runningSince")).toInteger(), 990500);
    EXPECT_EQ(document.value(QStringLiteral("task")).toString(), QStringLiteral("fix the login bug"));
    // A custom name travels beside the generated name and does not replace it.
    EXPECT_EQ(document.value(QStringLiteral("name")).toString(), QStringLiteral("Claude #1"));
    EXPECT_EQ(document.value(QStringLiteral("status")).toString(), QStringLiteral("running"));
}

// Every text of a document is written as everything else is: no escape sequence, break,
// control or invisible formatting reaches the phone.
TEST(InstanceDocument, HostileTextsAreMadeSafe)
{
    ClaudeProcess process;
    process.pid = 42;
    process.status = QStringLiteral("running");
    // The sequence that clears a terminal screen; it must disappear whole, without leaving "[2J"
    // behind.
    process.name = QStringLiteral("Claude #1\u001B[2J");
    // Two things in one text: a window title sequence, which must go together with its title, and
    // a key given as an argument, whose value must be masked while the option's name stays.
    process.command = QStringLiteral("claude \u001B]0;title\u0007--resume --api-key=sk-abcdefgh1234");
    InstanceDocumentExtras extras;
    extras.waitingFor = QStringLiteral("\u001B]0;pwned\u0007permission prompt");
    // Begins with the right-to-left override, which could make a file name read backwards. It is
    // removed, while the line break becomes a space so that the words on either side stay apart.
    extras.folder = QStringLiteral("\u202Etxt.exe\nnext");
    // Colour codes around a word and a zero-width space after it. All of them go, and the ordinary
    // space before "login" stays.
    extras.customName = QStringLiteral("\u001B[31mfix\u001B[0m\u200B login");
    const QJsonObject document = buildInstanceDocument(process, 1000.0, std::nullopt, std::nullopt, extras);
    EXPECT_EQ(document.value(QStringLiteral("name")).toString(), QStringLiteral("Claude #1"));
    EXPECT_EQ(document.value(QStringLiteral("command")).toString(), QStringLiteral("claude --resume --api-key=•••"));
    EXPECT_EQ(document.value(QStringLiteral("waitingFor")).toString(), QStringLiteral("permission prompt"));
    EXPECT_EQ(document.value(QStringLiteral("folder")).toString(), QStringLiteral("txt.exe next"));
    EXPECT_EQ(document.value(QStringLiteral("customName")).toString(), QStringLiteral("fix login"));
}

// The four prompt fields go together or not at all: an id that is not acceptable drops the time,
// the tool and the input with it.
TEST(InstanceDocument, APromptGoesWithAnIdAPhoneCanSignOver)
{
    InstanceDocumentExtras extras;
    extras.promptAtMs = 1765999990000;
    // The input combines a bearer token, a colour sequence and 2000 more characters, so masking,
    // cleaning and cutting all have to work on the same text.
    extras.prompt = PendingToolCall{QStringLiteral("toolu_01ABC"), QStringLiteral("Bash"),
                                    QStringLiteral("curl -H 'Authorization: Bearer abc123def456' \x1b[31mx ") + QString(2000, 'y')};
    QJsonObject document = buildInstanceDocument(sampleProcess(), 1766000000.0, std::nullopt, std::nullopt, extras);
    EXPECT_EQ(document.value(QStringLiteral("promptAt")).toInteger(), 1765999990000);
    EXPECT_EQ(document.value(QStringLiteral("promptId")).toString(), QStringLiteral("toolu_01ABC"));
    EXPECT_EQ(document.value(QStringLiteral("promptTool")).toString(), QStringLiteral("Bash"));
    const QString input = document.value(QStringLiteral("promptInput")).toString();
    // The filler makes the text far too long, so the result must fill the limit exactly.
    EXPECT_EQ(input.size(), kDocumentCommandLimit);
    EXPECT_FALSE(input.contains(QStringLiteral("abc123def456")));
    EXPECT_FALSE(input.contains(QChar(0x1b)));

    // Only the id changes, to one with slashes and dots, so the missing fields below can have no
    // other cause.
    extras.prompt->id = QStringLiteral("toolu/../x");
    document = buildInstanceDocument(sampleProcess(), 1766000000.0, std::nullopt, std::nullopt, extras);
    for (const char *key : {"promptAt", "promptId", "promptTool", "promptInput"})
        EXPECT_FALSE(document.contains(QLatin1String(key))) << key;
}
