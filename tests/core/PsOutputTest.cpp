/*
 * Pins how the text of process listings becomes values: bytes are decoded, text is split into
 * lines, and a line is read either as a process or as its metrics. The ways of failing differ.
 * Decoding and process lines give an empty optional for input they cannot use, while a metrics
 * line still gives a value, with 0 for what could not be read.
 */
#include "PsOutput.h"

#include <gtest/gtest.h>

using namespace vantrel;

namespace {

TEST(SplitLines, EveryBreakSeparatesAndAFinalBreakGivesAnEmptyLine)
{
    EXPECT_EQ(splitLines(QStringLiteral("a\nb\n")), (QStringList{"a", "b", ""}));
    // \r and \n each count as a break, so a \r\n pair leaves an empty line between the two texts.
    EXPECT_EQ(splitLines(QStringLiteral("a\r\nb")), (QStringList{"a", "", "b"}));
    EXPECT_EQ(splitLines(QString::fromUtf8("a\u2028b\u0085c")), (QStringList{"a", "b", "c"}));
    EXPECT_EQ(splitLines(QString()), (QStringList{""}));
}

TEST(ParseProcessLine, FieldsSplitAtRunsOfSpaces)
{
    // The first ten fields are the columns and the rest is the command, joined again with single
    // spaces, so its original spacing is lost.
    const auto line = parseProcessLine(
        QStringLiteral("alice   4711  3.0  1.2 123456 65432 pts/1    S+   10:00   0:01 node  /usr/bin/claude   --resume"));
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->pid, 4711);
    EXPECT_EQ(line->command, QStringLiteral("node /usr/bin/claude --resume"));
}

TEST(ParseProcessLine, RejectsShortLinesAndNonIntegerPids)
{
    // exactly ten fields: no command
    EXPECT_FALSE(parseProcessLine(QStringLiteral("alice 4711 3.0 1.2 1 2 pts/1 S 10:00 0:01")).has_value());
    EXPECT_FALSE(parseProcessLine(QStringLiteral("alice 47x1 3.0 1.2 1 2 pts/1 S 10:00 0:01 claude")).has_value());
    EXPECT_FALSE(parseProcessLine(QStringLiteral("alice 4.7 3.0 1.2 1 2 pts/1 S 10:00 0:01 claude")).has_value());
    // tabs are not separators
    EXPECT_FALSE(parseProcessLine(QStringLiteral("alice\t4711 3.0 1.2 1 2 pts/1 S 10:00 0:01 claude")).has_value());
}

TEST(ParseProcessLine, AZombieIsToldByItsState)
{
    const struct
    {
        const char *state;
        bool zombie;
    } cases[] = {{"S+", false}, {"R", false}, {"D<", false}, {"Z", true}, {"Z+", true}, {"Zs", true}, {"Sl", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        // The state is the eighth field and its first letter decides, whatever flags follow. Each
        // row carries <defunct>, even S+, so that mark cannot be what decides.
        const auto line = parseProcessLine(
            QStringLiteral("alice 4711 0.0 0.0 0 0 pts/1 %1 10:00 0:00 [claude] <defunct>").arg(QLatin1String(c.state)));
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(line->zombie, c.zombie);
    }
    // "Z" elsewhere in the line says nothing.
    const auto command = parseProcessLine(QStringLiteral("alice 4711 0.0 0.0 0 0 pts/1 S 10:00 0:00 Z claude Z"));
    ASSERT_TRUE(command.has_value());
    EXPECT_FALSE(command->zombie);
}

TEST(DecodeUtf8, InvalidBytesGiveNoText)
{
    // 0xff and 0xfe never occur in UTF-8, and one bad byte refuses the whole input, readable start
    // included.
    EXPECT_FALSE(decodeUtf8(QByteArray("claude \xff\xfe")).has_value());
    EXPECT_EQ(decodeUtf8(QByteArray("claude ✓")).value(), QString::fromUtf8("claude ✓"));
}

TEST(ParseMetricsLine, ColumnsAndFailures)
{
    const struct {
        const char *text;
        double cpu;
        qint64 memory;
    } cases[] = {
        {"  12.5   0.3   2048\n", 12.5, 2},
        {"0.0 0.1 1023", 0.0, 0},
        {"0.0 0.1 1024", 0.0, 1},
        {"0.0 0.1 2047", 0.0, 1},
        {"12,5 0.3 4096", 0.0, 4},  // decimal comma: CPU unreadable, memory still read
        {"7.5 0.3 lots", 7.5, 0},   // memory unreadable, CPU still read
        {"7.5 0.3", 0.0, 0},        // too few columns
        {"", 0.0, 0},
    };
    for (const auto &c : cases) {
        // Memory is divided by 1024 and rounded down: 2047 gives 1 and 1023 gives 0.
        const ProcessMetrics metrics = parseMetricsLine(QString::fromUtf8(c.text));
        EXPECT_DOUBLE_EQ(metrics.cpu, c.cpu) << c.text;
        EXPECT_EQ(metrics.memoryMegabytes, c.memory) << c.text;
    }
}

} // namespace
