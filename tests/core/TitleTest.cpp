/*
 * Pins the text statusTitle builds from a set of instances and the word statusDisplayWord gives
 * for one status. The title tests build their input through record(), which sets just pid, number
 * and status, and compare the result with literal text, so the two leading spaces and the
 * separators count too.
 */
#include "Title.h"

#include <gtest/gtest.h>

using namespace vantrel;

namespace {

ClaudeProcess record(qint64 pid, qint64 number, const char *status)
{
    ClaudeProcess r;
    r.pid = pid;
    r.number = number;
    r.status = QString::fromUtf8(status);
    return r;
}

TEST(StatusTitle, WordsInNumberOrder)
{
    // Passed as 3, 1, 2, so keeping the input order would fail here.
    EXPECT_EQ(statusTitle({record(30, 3, "done"), record(10, 1, "running"), record(20, 2, "idle")}, true),
              QStringLiteral("  Running | Idle | Done"));
    EXPECT_EQ(statusTitle({record(1, 1, "idle")}, true), QStringLiteral("  Idle"));
}

TEST(StatusTitle, EmptyTableDependsOnTheImage)
{
    EXPECT_EQ(statusTitle({}, true), QString());
    EXPECT_EQ(statusTitle({}, false), QStringLiteral("□"));
}

TEST(StatusTitle, EqualNumbersBothAppear)
{
    // Pids 5 and 9 share number 2; keying by number alone would lose one of them.
    EXPECT_EQ(statusTitle({record(5, 2, "idle"), record(9, 2, "done"), record(1, 1, "running")}, false),
              QStringLiteral("  Running | Idle | Done"));
}

// With names the tooltip says which instance is which; past fifteen it counts the rest.
TEST(StatusTitle, NamesEachInstanceAndCountsTheRest)
{
    const QHash<qint64, QString> names{{10, QStringLiteral("Claude #1 · api")}, {20, QStringLiteral("fix login")}};
    // The reason is keyed by pid: 20 is idle, yet its entry replaces the status word.
    EXPECT_EQ(statusTitle({record(20, 2, "idle"), record(10, 1, "running")}, true, {{20, QStringLiteral("input")}}, names),
              QStringLiteral("  Claude #1 · api: Running | fix login: Needs you: input"));

    QVector<ClaudeProcess> many;
    QHash<qint64, QString> manyNames;
    for (int n = 1; n <= 40; ++n) {
        many.append(record(n, n, "idle"));
        manyNames.insert(n, QStringLiteral("Claude #") + QString::number(n));
    }
    // 40 instances less the 15 named leave 25.
    const QString title = statusTitle(many, true, {}, manyNames);
    EXPECT_TRUE(title.endsWith(QStringLiteral("Claude #15: Idle | +25 more"))) << title.toStdString();
}

TEST(StatusDisplayWord, ForcedStatusesAreCapitalised)
{
    const struct {
        const char *status;
        const char *word;
    } cases[] = {
        {"idle", "Idle"},
        {"running", "Running"},
        {"done", "Done"},
        {"waiting for input", "Waiting For Input"},
        {"STALLED", "Stalled"},
        {"élan vital", "Élan Vital"},
    };
    // Decoding both sides as UTF-8 lets the accented first letter be compared as one character.
    for (const auto &c : cases)
        EXPECT_EQ(statusDisplayWord(QString::fromUtf8(c.status)), QString::fromUtf8(c.word)) << c.status;
}

} // namespace
