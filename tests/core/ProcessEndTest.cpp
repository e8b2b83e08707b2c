/*
 * Checks how the end of a headless CLI run is recognised, judged and announced. The command text
 * decides whether a process is such a run, the tail of its transcript tells how it ended, and that
 * verdict, together with the status and the timers, decides on the new status, the notice and the
 * log line. The tests drive each step on its own with literal records and fixed times, so no
 * process is started and no clock is read. The last test covers the other end, where a run is set
 * to running and its timers are prepared for the later notice.
 */
#include "ProcessEnd.h"

#include <gtest/gtest.h>

using namespace vantrel;

namespace {

// Seconds; the other times are offsets from this one, which makes the expected durations exact.
constexpr WallTime kStart = 1765900000.0;
constexpr qint64 kPid = 5150;

// Records as the CLI 2.1.349 writes them in a `claude -p` run's transcript, trimmed.
const QByteArray kPrompt = R"({"parentUuid":null,"isSidechain":false,"type":"user","message":{"role":"user","content":"@stream 6"},"uuid":"u1","entrypoint":"sdk-cli"})";
// Two things make this the run's own final answer: it is outside a sidechain and its stop_reason
// is end_turn. The other assistant records below each miss one of them.
const QByteArray kAnswer = R"({"parentUuid":"u1","isSidechain":false,"message":{"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"Done streaming."}],"stop_reason":"end_turn","stop_sequence":null},"type":"assistant","uuid":"a1"})";
const QByteArray kBrokenAnswer = R"({"parentUuid":"u1","isSidechain":false,"message":{"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"The quick"}],"stop_reason":null},"isAbortedMidStream":true,"type":"assistant","uuid":"a1"})";
const QByteArray kInterruptNote = R"({"parentUuid":"a1","isSidechain":false,"type":"user","message":{"role":"user","content":[{"type":"text","text":"[Request interrupted by user]"}]},"interruptedByCancel":true,"uuid":"u2"})";
const QByteArray kToolCall = R"({"isSidechain":false,"message":{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"sleep 5"}}],"stop_reason":"tool_use"},"type":"assistant","uuid":"a0"})";
// Tool results carry the type "user" just as prompts do, and like a prompt one leaves the turn
// open until an answer follows.
const QByteArray kToolResult = R"({"isSidechain":false,"type":"user","message":{"role":"user","content":[{"tool_use_id":"t1","type":"tool_result","content":""}]},"uuid":"u3"})";
const QByteArray kSubagentAnswer = R"({"isSidechain":true,"message":{"role":"assistant","content":[{"type":"text","text":"sub"}],"stop_reason":"end_turn"},"type":"assistant"})";
// This record and the cost-state one belong to no turn: after an answer they leave the verdict as
// it is, and alone they give Unknown.
const QByteArray kLastPrompt = R"({"type":"last-prompt","lastPrompt":"@stream 6","sessionId":"s"})";
const QByteArray kCostState = R"({"type":"cost-state","whatever":[1,2,3]})";

// The last record gets its newline too, so a fragment appended to the result is the one unfinished
// line in it.
QByteArray lines(std::initializer_list<QByteArray> records)
{
    QByteArray out;
    for (const QByteArray &record : records)
        out += record + '\n';
    return out;
}

TEST(HeadlessCommand, PrintOptionBeforeThePromptMarksAHeadlessRun)
{
    // The option must belong to the CLI itself. It may follow other options and the CLI may be
    // started through node, but a shell or tmux that merely has the same words in its arguments
    // does not count. The match is on the whole option, so -pc is not -p.
    const struct
    {
        const char *command;
        bool headless;
    } cases[] = {
        {"claude -p summarize the diff", true},
        {"claude --print --output-format json hello", true},
        {"claude --dangerously-skip-permissions -p @stream 15", true},
        {"node /usr/lib/node_modules/@anthropic-ai/claude-code/cli.js -p hi", true},
        {"claude", false},
        {"claude --resume", false},
        {"claude -- explain what -p does", false},  // after `--` it is the prompt's text
        {"bash -c claude -p hi", false},             // a shell that starts one is no run
        {"tmux new-session -d claude -p hi", false},
        {"claude -pc", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isHeadlessCommand(QString::fromUtf8(c.command)), c.headless) << c.command;
}

TEST(HeadlessRunEnd, TheTranscriptTellsACompletedRunFromOneBrokenOff)
{
    // The last record of the run's own turn decides. An end_turn answer gives Completed; an open
    // prompt, tool call, tool result or interrupt note gives Signalled, even with an earlier
    // answer before it. Without any turn record the verdict is Unknown, which keeps an unreadable
    // tail apart from a killed run.
    const struct
    {
        const char *name;
        QByteArray tail;
        ProcessEnd end;
    } cases[] = {
        {"answered", lines({kPrompt, kAnswer, kLastPrompt, kCostState}), ProcessEnd::Completed},
        {"answered after a tool", lines({kPrompt, kToolCall, kToolResult, kAnswer}), ProcessEnd::Completed},
        {"answered, half-written line after", lines({kPrompt, kAnswer}) + R"({"type":"cost-st)", ProcessEnd::Completed},
        {"Ctrl-C mid-answer", lines({kPrompt, kBrokenAnswer, kInterruptNote}), ProcessEnd::Signalled},
        {"killed while its tool ran", lines({kPrompt, kToolCall}), ProcessEnd::Signalled},
        {"killed after the tool", lines({kPrompt, kToolCall, kToolResult}), ProcessEnd::Signalled},
        {"killed before any answer", lines({kPrompt, kLastPrompt}), ProcessEnd::Signalled},
        {"a new prompt after an answer", lines({kPrompt, kAnswer, kPrompt}), ProcessEnd::Signalled},
        {"a subagent's answer is not the run's", lines({kPrompt, kToolCall, kSubagentAnswer}), ProcessEnd::Signalled},
        {"nothing of a turn", lines({kLastPrompt, kCostState}), ProcessEnd::Unknown},
        {"empty", QByteArray(), ProcessEnd::Unknown},
        {"garbage", QByteArray("\x01\x02{not json\n[1,2]\n\"x\"\n"), ProcessEnd::Unknown},
    };
    for (const auto &c : cases)
        EXPECT_EQ(headlessRunEnd(c.tail, true), c.end) << c.name;

    // A tail cut inside a record: its first, partial line is no record, even if it parses.
    EXPECT_EQ(headlessRunEnd(lines({kAnswer, kLastPrompt}), false), ProcessEnd::Unknown);
    // Only the first line is dropped, so the second answer still counts.
    EXPECT_EQ(headlessRunEnd(lines({kAnswer, kAnswer}), false), ProcessEnd::Completed);
}

// Everything one evaluation can change or produce, kept together so that a test can check the
// record, the timers, the effects and the log lines of the same call.
struct End
{
    ClaudeProcess record;
    InstanceTimers timers;
    StatusEffects effects;
    QStringList lines;
};

// Runs one evaluation for a process last seen at kStart + 16 and found gone at kStart + 18. Record
// and timers are changed in place inside the returned End, and the log lines are gathered there as
// well.
End endRun(const QString &status, bool headless, ProcessEnd end, NotificationSettings settings = {true, {}},
           InstanceTimers timers = {})
{
    End e;
    e.record.pid = kPid;
    e.record.status = status;
    e.record.name = QStringLiteral("Claude #2");
    e.record.number = 2;
    e.record.startTime = kStart;
    // Timers without a running start get the defaults of a task begun at kStart + 1 and not yet
    // announced. A caller that sets runningStartTime keeps its own values, taskNotified included.
    if (!timers.runningStartTime) {
        timers.runningStartTime = kStart + 1.0;
        timers.statusChangeTime = kStart + 1.0;
        timers.lastNotificationTime = kStart + 10.0; // a notice 20 s ago: the cool-down does not hold an exit back
        timers.taskNotified = false;
    }
    e.timers = timers;
    SessionFacts facts;
    facts.folder = QStringLiteral("api");
    e.effects = evaluateProcessEnd(e.record, kPid, headless, end, kStart + 16.0, kStart + 18.0, e.timers, facts,
                                   [settings] { return settings; },
                                   [&e](const QString &line) { e.lines.append(line); });
    return e;
}

TEST(HeadlessRunEnd, ARunningRunIsAnnouncedOnceUnlessASignalEndedIt)
{
    // Unknown is announced like a completed run, so a transcript that tells nothing does not
    // swallow the notice. Only Signalled, checked below, keeps it back.
    for (const ProcessEnd end : {ProcessEnd::Completed, ProcessEnd::Failed, ProcessEnd::Unknown}) {
        SCOPED_TRACE(processEndText(end));
        const End e = endRun(QStringLiteral("running"), true, end);
        EXPECT_EQ(e.record.status, QStringLiteral("done"));
        // ASSERT rather than EXPECT, because the lines below dereference the notification.
        ASSERT_TRUE(e.effects.notification);
        EXPECT_EQ(e.effects.notification->title, QStringLiteral("Claude #2 · api finished"));
        // From its start to its last sighting, not to the tick that found it gone.
        EXPECT_EQ(e.effects.notification->message,
                  QStringLiteral("Claude instance has completed execution — finished after 15 s in api."));
        // The two times differ on purpose: the notice counts from kStart + 1 to the last sighting
        // at kStart + 16, which is 15 s, while the status change is stamped with the tick at
        // kStart + 18.
        EXPECT_TRUE(e.effects.scheduleReturnToIdle);
        EXPECT_EQ(e.timers.taskNotified, true);
        EXPECT_EQ(e.timers.statusChangeTime, kStart + 18.0);
        EXPECT_TRUE(e.lines.first().startsWith(QStringLiteral("✅ Process 5150 → DONE (headless run")));
    }

    // A signalled run keeps the status "running" and schedules no return to idle; the log line is
    // its only trace.
    const End killed = endRun(QStringLiteral("running"), true, ProcessEnd::Signalled);
    EXPECT_EQ(killed.record.status, QStringLiteral("running"));
    EXPECT_FALSE(killed.effects.notification);
    EXPECT_FALSE(killed.effects.scheduleReturnToIdle);
    EXPECT_EQ(killed.lines, QStringList{QStringLiteral(
                                "🛑 Process 5150 (headless run) ended by a signal after 15.0s; not announced")});

    // Notifications off: "done" all the same, nothing sent, the task not marked notified.
    const End quiet = endRun(QStringLiteral("running"), true, ProcessEnd::Completed, {false, {}});
    EXPECT_EQ(quiet.record.status, QStringLiteral("done"));
    EXPECT_FALSE(quiet.effects.notification);
    EXPECT_EQ(quiet.timers.taskNotified, false);
}

TEST(HeadlessRunEnd, NothingIsToldOfSessionsOrOfRunsNotRunning)
{
    // The first case is a session that is running but not headless, the others are headless runs
    // in a status other than running. Both conditions must hold before anything is changed, sent
    // or logged.
    const struct
    {
        const char *status;
        bool headless;
    } cases[] = {{"running", false}, {"idle", true}, {"done", true}, {"forced", true}};
    for (const auto &c : cases) {
        const End e = endRun(QString::fromUtf8(c.status), c.headless, ProcessEnd::Completed);
        EXPECT_EQ(e.record.status, QString::fromUtf8(c.status)) << c.status;
        EXPECT_FALSE(e.effects.notification) << c.status;
        EXPECT_TRUE(e.lines.isEmpty()) << c.status;
    }
    // Already announced (its file said it finished before it ended): not twice.
    InstanceTimers notified;
    // Must be set, or endRun would put in its default timers and clear taskNotified again.
    notified.runningStartTime = kStart;
    notified.taskNotified = true;
    const End again = endRun(QStringLiteral("running"), true, ProcessEnd::Completed, {true, {}}, notified);
    EXPECT_FALSE(again.effects.notification);
}

TEST(HeadlessRun, BeginsRunningFromItsStartWhateverItsCpu)
{
    ClaudeProcess record;
    record.status = QStringLiteral("idle");
    InstanceTimers timers;
    // Left over from an earlier task; beginning a run has to clear it, or the end of this run
    // would count as already announced.
    timers.taskNotified = true;
    QStringList out;
    const LineSink sink = [&out](const QString &line) { out.append(line); };
    // The run is noticed two seconds after it started. Its running time counts from the start,
    // while the status change takes the time of the call.
    EXPECT_TRUE(beginHeadlessRun(record, kPid, kStart, kStart + 2.0, timers, sink));
    EXPECT_EQ(record.status, QStringLiteral("running"));
    EXPECT_EQ(timers.runningStartTime, kStart);
    EXPECT_EQ(timers.statusChangeTime, kStart + 2.0);
    EXPECT_EQ(timers.taskNotified, false);
    EXPECT_EQ(out, QStringList{QStringLiteral("📊 Process 5150 → RUNNING (headless run)")});
    // The record is already running, so a second call returns false and leaves the start time
    // alone.
    EXPECT_FALSE(beginHeadlessRun(record, kPid, kStart, kStart + 4.0, timers, sink));
    EXPECT_EQ(timers.runningStartTime, kStart);
    // A start time ahead of the clock is not believed.
    ClaudeProcess fresh;
    fresh.status = QStringLiteral("idle");
    InstanceTimers freshTimers;
    // The start lies 7 s after the current time, so the current time is taken instead and the
    // run's duration cannot come out negative.
    beginHeadlessRun(fresh, kPid, kStart + 9.0, kStart + 2.0, freshTimers, sink);
    EXPECT_EQ(freshTimers.runningStartTime, kStart + 2.0);
}

} // namespace
