#pragma once

#include "PromptAnswer.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <optional>

namespace vantrel {

// One turn a claude session completed, as its transcript tells it.
struct TurnEvent
{
    enum class Ending {
        Finished,    // the model ended its turn
        Interrupted, // the user stopped it (Escape)
        // Stopped at a tool the user did not let run. The transcript writes the same records
        // when Escape stops a running tool: only a permission prompt seen during the turn tells.
        Refused,
        ApiError, // the turn ended on an error of the model's API
    };
    // What started the turn.
    enum class Origin {
        Prompt,     // a prompt the user handed over
        Background, // the notice of a background task the session had started
        Command,    // the user's own `!` shell command, run at the terminal
    };
    Ending ending = Ending::Finished;
    Origin origin = Origin::Prompt;
    std::optional<qint64> durationMs;     // the CLI's own measure of the turn
    std::optional<QString> prompt;        // as written in the transcript: outside text, not yet made safe
    std::optional<QString> lastLine;      // the last line of the answer's text, same
    std::optional<qint64> endedAtMs;      // the record's time, ms since the epoch

    bool operator==(const TurnEvent &other) const;
};

// Texts kept from a transcript are cut to this many characters: a hostile file cannot make a
// notice, the log or the mirror carry megabytes.
constexpr int kTranscriptTextLimit = 2000;
// A record longer than this is skipped unread (the CLI's largest, the request copies it keeps,
// are tens of KB; none that a turn's outcome depends on comes near it).
constexpr qint64 kTranscriptLineLimit = 4 * 1024 * 1024;

// The ledger of a session's turns, read from its transcript (projects/<folder slug>/<session
// id>.jsonl in the configuration folder: one JSON record a line, appended as the session
// goes). Fed the bytes as they are appended, in any pieces: a half-written last line waits
// for its end. The format is the CLI's, not ours: records of unknown types, unknown fields and
// malformed lines are passed over, never an error.
//
// A turn opens with the user's prompt (or a background task's notice, or a `!` command) and
// ends with the CLI's turn_duration record, or with the record of an interrupt.
class TranscriptLedger
{
public:
    // Turns that ended before `historyBeforeMs` (ms since the epoch) are history: read, so
    // that the state is known, but not reported.
    explicit TranscriptLedger(std::optional<qint64> historyBeforeMs = std::nullopt);

    // The turns completed in `bytes`, appended to what was fed before, oldest first.
    QVector<TurnEvent> feed(const QByteArray &bytes);

    // Whether a turn has opened and not ended yet.
    bool turnOpen() const { return m_open; }
    // The prompt of the open turn.
    std::optional<QString> openPrompt() const { return m_open ? m_prompt : std::nullopt; }
    // The oldest tool call of the open turn whose result has not come yet: what a
    // permission prompt asks about (the CLI asks about its calls in order).
    std::optional<PendingToolCall> pendingCall() const;

private:
    void record(const QByteArray &line, QVector<TurnEvent> &events);
    void open(TurnEvent::Origin origin, std::optional<QString> prompt);
    void close(TurnEvent event, QVector<TurnEvent> &events);

    std::optional<qint64> m_historyBefore;
    QByteArray m_pending;    // the start of a line whose end has not been written yet
    bool m_skipping = false; // inside an over-long line: dropped up to its end
    bool m_open = false;
    bool m_justClosed = false; // a turn ended and no other has opened since
    TurnEvent::Origin m_origin = TurnEvent::Origin::Prompt;
    std::optional<QString> m_prompt;
    std::optional<QString> m_answer; // the newest text of the assistant in this turn
    bool m_apiError = false;
    bool m_toolRefused = false;
    QVector<PendingToolCall> m_calls; // the open turn's calls without a result, oldest first
};

// At most this many unanswered calls are kept: a turn's parallel calls are a handful.
constexpr int kPendingCallsKept = 64;

// The folder name the CLI gives a working folder under projects/: every character but an
// ASCII letter or digit becomes "-" ("/home/me/my.app" -> "-home-me-my-app").
QString projectFolderSlug(const QString &workingFolder);

// The last non-empty line of `text`, trimmed; nullopt when there is none.
std::optional<QString> lastLineOf(const QString &text);

} // namespace vantrel
