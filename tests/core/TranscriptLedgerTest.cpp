// The turn ledger over transcripts the real CLI (2.1.349) wrote against the scripted API of
// tests/claude: a plain answer, a tool run, Escape while a tool ran and while the answer
// streamed, a refused permission, a background shell and the turn its end started, /rename,
// `!echo hi`; then, in the session /clear opened, a plain answer and an API error after the
// CLI's retries. The large records (the requests the CLI keeps, the context attachments)
// were left out of the files; the rest is as written.

#include "TranscriptLedger.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace vantrel;
using Ending = TurnEvent::Ending;
using Origin = TurnEvent::Origin;

namespace {

QByteArray fixture(const char *name)
{
    QFile file(QStringLiteral(VANTREL_TEST_DATA "/") + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

struct Expected
{
    Ending ending;
    Origin origin;
    QString prompt;
    std::optional<qint64> durationMs;
    QString lastLine;
};

const QList<Expected> kTurns = {
    {Ending::Finished, Origin::Prompt, QStringLiteral("hello plain"), 186, QStringLiteral("Scripted answer.")},
    {Ending::Finished, Origin::Prompt, QStringLiteral("@sleep 3"), 3387, QStringLiteral("The command finished.")},
    // Escape while the tool ran: the CLI records it as a tool the user rejected.
    {Ending::Refused, Origin::Prompt, QStringLiteral("@sleep 20"), std::nullopt, QString()},
    {Ending::Interrupted, Origin::Prompt, QStringLiteral("@stream 10"), std::nullopt,
     QStringLiteral("The quick brown fox jumps over the lazy dog while the scripted model keeps talking.")},
    {Ending::Refused, Origin::Prompt, QStringLiteral("@ask"), std::nullopt, QString()},
    {Ending::Finished, Origin::Prompt, QStringLiteral("@background 12"), 354, QStringLiteral("The command finished.")},
    {Ending::Finished, Origin::Background,
     QStringLiteral("Background command \"Sleep 12 seconds in the background\" completed (exit code 0)"), 251,
     QStringLiteral("The command finished.")},
    {Ending::Finished, Origin::Command, QStringLiteral("!echo hi"), 337, QStringLiteral("Scripted answer.")},
};

void expectTurns(const QVector<TurnEvent> &events, const QList<Expected> &expected)
{
    ASSERT_EQ(events.size(), expected.size());
    for (int i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(expected[i].prompt.toStdString());
        EXPECT_EQ(events[i].ending, expected[i].ending);
        EXPECT_EQ(events[i].origin, expected[i].origin);
        EXPECT_EQ(events[i].prompt, std::optional<QString>(expected[i].prompt));
        EXPECT_EQ(events[i].durationMs, expected[i].durationMs);
        EXPECT_EQ(events[i].lastLine.value_or(QString()), expected[i].lastLine);
        EXPECT_TRUE(events[i].endedAtMs.has_value());
    }
}

} // namespace

TEST(TranscriptLedger, EachTurnOfARealSessionOnceWithHowItEnded)
{
    TranscriptLedger ledger;
    expectTurns(ledger.feed(fixture("claude-2.1.349-turns.jsonl")), kTurns);
    EXPECT_FALSE(ledger.turnOpen());

    // /clear opens a session of its own, with a transcript of its own: the command opens no
    // turn there; an API error that outlasted the retries ends one with no turn_duration.
    TranscriptLedger cleared;
    const QVector<TurnEvent> events = cleared.feed(fixture("claude-2.1.349-after-clear.jsonl"));
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[0].prompt, QStringLiteral("after clear"));
    EXPECT_EQ(events[0].ending, Ending::Finished);
    EXPECT_EQ(events[1].prompt, QStringLiteral("@fail"));
    EXPECT_EQ(events[1].ending, Ending::ApiError);
    EXPECT_TRUE(events[1].lastLine->startsWith(QStringLiteral("API Error: 500 Scripted failure.")));
    EXPECT_FALSE(cleared.turnOpen());
}

// The file is read as it grows, in whatever pieces a read returns: a half-written line waits
// for its end, and the turns come out the same, each once, as soon as their end is written.
TEST(TranscriptLedger, PiecesOfAnyLengthGiveTheSameTurns)
{
    const QByteArray whole = fixture("claude-2.1.349-turns.jsonl");
    for (const qsizetype piece : {qsizetype(1), qsizetype(7), qsizetype(500), qsizetype(4096)}) {
        SCOPED_TRACE(piece);
        TranscriptLedger ledger;
        QVector<TurnEvent> events;
        for (qsizetype at = 0; at < whole.size(); at += piece)
            events += ledger.feed(whole.mid(at, piece));
        expectTurns(events, kTurns);
    }

    // While a turn runs, the ledger knows it is open, and its prompt.
    const qsizetype prompt = whole.indexOf("\"content\":\"@sleep 20\"");
    ASSERT_GT(prompt, 0);
    TranscriptLedger ledger;
    EXPECT_EQ(ledger.feed(whole.left(whole.indexOf('\n', prompt) + 1)).size(), 2);
    EXPECT_TRUE(ledger.turnOpen());
    EXPECT_EQ(ledger.openPrompt(), QStringLiteral("@sleep 20"));
}

// What was written before the ledger started (the session was already running when the
// monitor found it) is history: it tells whether a turn is open, but reports nothing.
TEST(TranscriptLedger, TurnsEndedBeforeItsStartAreHistory)
{
    const QByteArray whole = fixture("claude-2.1.349-turns.jsonl");
    TranscriptLedger everything;
    const QVector<TurnEvent> all = everything.feed(whole);
    ASSERT_EQ(all.size(), kTurns.size());
    TranscriptLedger late(*all[5].endedAtMs);
    expectTurns(late.feed(whole), kTurns.mid(5));
    TranscriptLedger afterAll(*all.last().endedAtMs + 1);
    EXPECT_TRUE(afterAll.feed(whole).isEmpty());
}

// The file is the CLI's: unknown records, broken lines, over-long lines, hostile texts and
// numbers are passed over or cut, never an error, and never end or open a turn by themselves.
TEST(TranscriptLedger, WhatItCannotReadIsPassedOver)
{
    const QByteArray prompt =
        R"({"type":"user","origin":{"kind":"human"},"message":{"role":"user","content":"fix it"},"timestamp":"2026-12-17T21:15:00.057Z"})"
        "\n";
    const QByteArray end =
        R"({"type":"system","subtype":"turn_duration","durationMs":1500,"timestamp":"2026-12-17T21:15:01.557Z"})"
        "\n";
    const struct
    {
        const char *what;
        QByteArray between;
    } cases[] = {
        {"an unknown record type", R"({"type":"hologram","subtype":"turn_duration"})"
                                   "\n"},
        {"broken JSON", "{\"type\":\"system\",\"subtype\":\"turn_dur\n"},
        {"a JSON array", "[1,2,3]\n"},
        {"an over-long line",
         "{\"type\":\"system\",\"subtype\":\"turn_duration\",\"pad\":\"" + QByteArray(kTranscriptLineLimit + 10, 'x')
             + "\"}\n"},
        {"a subagent's end of turn", R"({"type":"system","subtype":"turn_duration","isSidechain":true})"
                                     "\n"},
        {"a request copy holding an interrupt",
         R"({"type":"api-request-blob","message":{"role":"user","content":[{"type":"text","text":"[Request interrupted by user]"}]}})"
         "\n"},
        {"a meta record", R"({"type":"user","isMeta":true,"message":{"content":"[Request interrupted by user]"}})"
                          "\n"},
        {"empty lines", "\n\n\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TranscriptLedger ledger;
        EXPECT_TRUE(ledger.feed(prompt + c.between).isEmpty());
        EXPECT_TRUE(ledger.turnOpen());
        const QVector<TurnEvent> events = ledger.feed(end);
        ASSERT_EQ(events.size(), 1);
        EXPECT_EQ(events[0].prompt, QStringLiteral("fix it"));
        EXPECT_EQ(events[0].durationMs, 1500);
    }

    // Texts are cut; a negative or absurd duration is no duration.
    TranscriptLedger ledger;
    const QString longPrompt(100000, QLatin1Char('p'));
    const QVector<TurnEvent> events = ledger.feed(
        R"({"type":"user","origin":{"kind":"human"},"message":{"content":")" + longPrompt.toUtf8() + "\"}}\n"
        + R"({"type":"system","subtype":"turn_duration","durationMs":-5})" + "\n");
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].prompt->size(), kTranscriptTextLimit);
    EXPECT_FALSE(events[0].durationMs);
    EXPECT_FALSE(events[0].endedAtMs);
}

TEST(TranscriptLedger, FolderSlugAndLastLine)
{
    EXPECT_EQ(projectFolderSlug(QStringLiteral("/tmp/exp/h/my.project_x")), QStringLiteral("-tmp-exp-h-my-project-x"));
    EXPECT_EQ(projectFolderSlug(QStringLiteral("/home/ann/Café 2")), QStringLiteral("-home-ann-Caf--2"));
    EXPECT_EQ(projectFolderSlug(QStringLiteral("/x/../é")), QStringLiteral("-x-----"));
    EXPECT_EQ(lastLineOf(QStringLiteral("All done.\n\n  Tests pass.  \n\n")), QStringLiteral("Tests pass."));
    EXPECT_FALSE(lastLineOf(QStringLiteral(" \n\n")));
}

// A permission prompt of the real CLI (tests/claude's @ask in the default mode): the
// assistant's tool_use is written before the prompt shows, its tool_result only once it was
// answered. The answered file holds the same prompt allowed (the call ran, the turn finished),
// then asked again and refused with "3".
TEST(TranscriptLedger, TheCallARealPromptWaitsOnUntilItsResultComes)
{
    const PendingToolCall asked{QStringLiteral("toolu_b22927712387634d6210bfbc"), QStringLiteral("Bash"),
                                QStringLiteral("touch ./asked-file")};
    TranscriptLedger waiting;
    EXPECT_TRUE(waiting.feed(fixture("claude-2.1.349-permission-pending.jsonl")).isEmpty());
    EXPECT_EQ(waiting.pendingCall(), std::optional<PendingToolCall>(asked));
    EXPECT_EQ(toolCallSummary(*waiting.pendingCall()), QStringLiteral("Bash: touch ./asked-file"));

    TranscriptLedger answered;
    const QVector<TurnEvent> events = answered.feed(fixture("claude-2.1.349-permission-answered.jsonl"));
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[0].ending, Ending::Finished);
    EXPECT_EQ(events[1].ending, Ending::Refused);
    EXPECT_FALSE(answered.pendingCall());
}

TEST(TranscriptLedger, PendingCallOfEachTool)
{
    const QByteArray prompt = R"({"type":"user","origin":{"kind":"human"},"message":{"content":"go"}})" "\n";
    auto use = [](const char *id, const char *tool, const char *input) {
        return QByteArray(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":")") + id
            + R"(","name":")" + tool + R"(","input":)" + input + "}]}}\n";
    };
    auto result = [](const char *id) {
        return QByteArray(R"({"type":"user","toolUseResult":"ok","message":{"content":[{"type":"tool_result","tool_use_id":")")
            + id + R"(","content":"ok"}]}})" "\n";
    };
    struct Case
    {
        const char *what;
        QByteArray records;
        std::optional<PendingToolCall> expected;
    };
    const QList<Case> cases = {
        {"a shell call: its command", prompt + use("t1", "Bash", R"({"command":"npm test","description":"Run"})"),
         PendingToolCall{"t1", "Bash", "npm test"}},
        {"an edit: its file", prompt + use("t2", "Edit", R"({"file_path":"/src/a.c","old_string":"x","new_string":"y"})"),
         PendingToolCall{"t2", "Edit", "/src/a.c"}},
        {"a write: its file", prompt + use("t3", "Write", R"({"file_path":"/src/b.c","content":"z"})"),
         PendingToolCall{"t3", "Write", "/src/b.c"}},
        {"a read: its file", prompt + use("t4", "Read", R"({"file_path":"/etc/hosts"})"),
         PendingToolCall{"t4", "Read", "/etc/hosts"}},
        {"another tool: its input as compact JSON", prompt + use("t5", "WebFetch", R"({ "url" : "https://x.test" })"),
         PendingToolCall{"t5", "WebFetch", R"({"url":"https://x.test"})"}},
        {"two calls, the first answered: the second",
         prompt + use("a", "Read", R"({"file_path":"/a"})") + use("b", "Bash", R"({"command":"ls"})") + result("a"),
         PendingToolCall{"b", "Bash", "ls"}},
        {"every call answered: none", prompt + use("a", "Bash", R"({"command":"ls"})") + result("a"), std::nullopt},
        {"the turn ended: none",
         prompt + use("a", "Bash", R"({"command":"ls"})") + R"({"type":"system","subtype":"turn_duration","durationMs":5})" "\n",
         std::nullopt},
        {"no turn open: none", use("a", "Bash", R"({"command":"ls"})"), std::nullopt},
        {"a call without an id: none", prompt + use("", "Bash", R"({"command":"ls"})"), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TranscriptLedger ledger;
        ledger.feed(c.records);
        EXPECT_EQ(ledger.pendingCall(), c.expected);
    }

    // A hostile command is kept raw, cut, and made safe only when shown.
    TranscriptLedger ledger;
    ledger.feed(prompt + use("h", "Bash", R"({"command":"echo \u001b]0;x\u0007 )" + QByteArray(5000, 'a') + R"("})"));
    ASSERT_TRUE(ledger.pendingCall());
    EXPECT_EQ(ledger.pendingCall()->input.size(), kTranscriptTextLimit);
    EXPECT_FALSE(toolCallSummary(*ledger.pendingCall()).contains(QChar(0x1b)));
}
