/*
 * Checks that a process record survives being written to JSON and read back, and that reading is
 * strict about what it needs and lenient about what it does not know. The tests start from one
 * sample record and change a single thing in its JSON, so a refusal can only come from that
 * change. Key order is checked on the raw bytes, while missing, extra and mistyped keys are tried
 * on the parsed object.
 */
#include "ClaudeProcess.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using vantrel::ClaudeProcess;

namespace {

// The fractions 12.5 and .125 are exact in binary, so the round trip can be compared with plain
// equality.
ClaudeProcess sample()
{
    ClaudeProcess record;
    record.pid = 4711;
    record.cpu = 12.5;
    record.memory = 300;
    record.status = QStringLiteral("running");
    record.command = QStringLiteral("claude --resume");
    record.name = QStringLiteral("Claude #2");
    record.startTime = 1765900000.125;
    record.number = 2;
    return record;
}

TEST(ClaudeProcessEncoding, WritesAllEightKeysInDeclarationOrder)
{
    // The text itself is searched, because a QJsonObject sorts its keys and would hide the order
    // in which they were written.
    const QByteArray bytes = sample().toJsonBytes();
    const char *keys[] = {"\"pid\"", "\"cpu\"", "\"memory\"", "\"status\"", "\"command\"", "\"name\"", "\"startTime\"", "\"number\""};
    // Starts below any valid position, so a first key found at 0 would still count as later.
    qsizetype previous = -1;
    for (const char *key : keys) {
        const qsizetype at = bytes.indexOf(key);
        ASSERT_GE(at, 0) << key;
        EXPECT_GT(at, previous) << key;
        previous = at;
    }
}

TEST(ClaudeProcessEncoding, RoundTripGivesAnEqualRecord)
{
    const auto decoded = ClaudeProcess::fromJsonBytes(sample().toJsonBytes());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, sample());
}

TEST(ClaudeProcessEncoding, ExtraKeysAreIgnored)
{
    QJsonObject object = sample().toJson();
    object.insert(QStringLiteral("colour"), QStringLiteral("blue"));
    const auto decoded = ClaudeProcess::fromJson(object);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, sample());
}

// Decoding has no defaults: a record lacking one key is refused as a whole, and the error names
// that key.
TEST(ClaudeProcessEncoding, EveryKeyIsRequiredWithItsType)
{
    for (const char *key : {"pid", "cpu", "memory", "status", "command", "name", "startTime", "number"}) {
        QJsonObject missing = sample().toJson();
        missing.remove(QLatin1String(key));
        QString error;
        EXPECT_FALSE(ClaudeProcess::fromJson(missing, &error).has_value()) << key;
        EXPECT_TRUE(error.contains(QLatin1String(key))) << error.toStdString();
    }
    const struct {
        const char *key;
        // Types are not converted: "4711" is no pid although it reads as one, and 2.5 is a JSON
        // number but not the whole one that "number" needs.
        QJsonValue value;
    } wrongTypes[] = {{"pid", QStringLiteral("4711")}, {"number", 2.5}, {"status", 3}, {"cpu", QStringLiteral("1")}};
    for (const auto &wrong : wrongTypes) {
        QJsonObject object = sample().toJson();
        object.insert(QLatin1String(wrong.key), wrong.value);
        EXPECT_FALSE(ClaudeProcess::fromJson(object).has_value()) << wrong.key;
    }
}

} // namespace
