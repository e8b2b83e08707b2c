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
    EXPECT_EQ(statusTitle({record(5, 2, "idle"), record(9, 2, "done"), record(1, 1, "running")}, false),
              QStringLiteral("  Running | Idle | Done"));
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
    for (const auto &c : cases)
        EXPECT_EQ(statusDisplayWord(QString::fromUtf8(c.status)), QString::fromUtf8(c.word)) << c.status;
}

} // namespace
