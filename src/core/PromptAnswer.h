#pragma once

#include "Clock.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace vantrel {

// The tool call a session waits on at a permission prompt, as its transcript tells it (the
// assistant's tool_use without its result yet). Outside text: made safe only when written.
struct PendingToolCall
{
    QString id;    // the tool_use id the CLI gave it
    QString tool;  // "Bash", "Edit", "Write", …
    QString input; // what a user reads to decide: the command for Bash, the file for an edit, else the input as compact JSON

    bool operator==(const PendingToolCall &other) const;
};

// How a user answers a permission prompt. "Allow once" is the CLI's first choice; "Deny" its
// refusal, which also ends the turn.
enum class PromptChoice { AllowOnce, Deny };

// One answer to one prompt, from wherever it was given: it names the prompt it answers, so
// that an answer for a prompt that has since changed is never typed into the next one.
struct PromptAnswer
{
    qint64 pid = 0;
    PromptChoice choice = PromptChoice::Deny;
    // Where it was given: "notice", "menu", "phone 4F2A" (the key's fingerprint, first group).
    QString from;
    // The prompt answered: the session's statusUpdatedAt when it began to wait, and the
    // tool call it waits on.
    std::optional<qint64> promptUpdatedAtMs;
    QString toolUseId;
};

// How an answer went.
enum class AnswerOutcome {
    Delivered,      // typed into the session's own pane, and the session left the prompt
    NotConfirmed,   // typed, but the session still showed the prompt afterwards
    PromptChanged,  // the session no longer waits on that prompt: nothing typed
    NoWayToType,    // its terminal offers no way to type into the session's pane
    Failed,         // the terminal refused it
};

// "Bash: npm test": the tool and what it is asked to do, made safe to write (writtenText) and
// cut at `limit`.
QString toolCallSummary(const PendingToolCall &call, int limit = 120);

// "allowed once" / "denied".
QString choiceText(PromptChoice choice);

// The one line every answer leaves:
// "✋ [Answer] PID 42: allowed once from phone 4F2A (Bash: npm test)".
QString answerLogLine(const PromptAnswer &answer, const PendingToolCall &call);

// A phone key's fingerprint as both screens show it: the first four bytes of the SHA-256 of
// the key's raw uncompressed P-256 point (65 bytes, 0x04 || X || Y), in upper-case hex, two
// groups of four ("4F2A 91C3").
QString keyFingerprint(const QByteArray &rawPublicKey);

} // namespace vantrel
