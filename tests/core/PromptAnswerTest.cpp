/*
 * Checks the texts built from a prompt's answer, a tool call and a key, feeding them control
 * characters, a secret and overlong input to show that the results stay readable in a log.
 */
#include "PromptAnswer.h"

#include <gtest/gtest.h>

using namespace vantrel;

TEST(PromptAnswer, TheLogLineNamesTheChoiceTheSourceAndTheCallSafely)
{
    PromptAnswer answer;
    answer.pid = 42;
    answer.choice = PromptChoice::AllowOnce;
    answer.from = QStringLiteral("phone 4F2A");
    PendingToolCall call{QStringLiteral("toolu_1"), QStringLiteral("Bash"), QStringLiteral("npm test")};
    EXPECT_EQ(answerLogLine(answer, call), QStringLiteral("✋ [Answer] PID 42: allowed once from phone 4F2A (Bash: npm test)"));

    answer.choice = PromptChoice::Deny;
    answer.from = QStringLiteral("notice");
    // One input holds three things to clean: a terminal title sequence, which must go together
    // with its text "owned", a line break, which must become a space, and a token value, which
    // must be masked.
    call.input = QStringLiteral("echo \x1b]0;owned\x07hi\nrm -rf / --token=abc123");
    const QString line = answerLogLine(answer, call);
    EXPECT_TRUE(line.startsWith(QStringLiteral("✋ [Answer] PID 42: denied from notice (Bash: echo hi rm -rf / --token=•••")))
        << line.toStdString();
    EXPECT_FALSE(line.contains(QChar(0x1b)));
    EXPECT_FALSE(line.contains(QChar('\n')));
}

TEST(PromptAnswer, ASummaryIsCutAndAToolWithoutInputIsItsName)
{
    const PendingToolCall bare{QStringLiteral("t"), QStringLiteral("WebSearch"), QStringLiteral("  ")};
    EXPECT_EQ(toolCallSummary(bare), QStringLiteral("WebSearch"));
    const PendingToolCall longCall{QStringLiteral("t"), QStringLiteral("Bash"), QString(500, QChar('x'))};
    const QString summary = toolCallSummary(longCall, 40);
    // The limit includes the ellipsis, so 40 leaves room for 39 characters of the call's own text.
    EXPECT_EQ(summary.size(), 40);
    EXPECT_TRUE(summary.endsWith(QStringLiteral("…")));
}

TEST(PromptAnswer, AFingerprintIsTheFirstFourBytesOfTheKeysHashInTwoGroups)
{
    // SHA-256("abc") begins ba7816bf.
    EXPECT_EQ(keyFingerprint(QByteArrayLiteral("abc")), QStringLiteral("BA78 16BF"));
}
