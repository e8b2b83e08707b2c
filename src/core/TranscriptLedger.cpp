/*
 * Turns a transcript's bytes into events for completed turns. feed() splits the bytes into lines
 * and passes them to record(), which parses a line and moves the turn state on through open() and
 * close(); close() adds the event to the list that feed() returns. The state outlives a call, so
 * bytes must come in file order and without gaps. The answer text and the unanswered tool calls
 * gather in members while a turn runs, and pendingCall() reads the latter between feeds.
 */
#include "TranscriptLedger.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <cmath>

namespace vantrel {
namespace {

// What the CLI writes as the user's own words when a turn is stopped.
const QString kInterruptedMark = QStringLiteral("[Request interrupted by user");
// The tool result of a call the user did not let run.
const QString kRejectedResult = QStringLiteral("User rejected tool use");

// A missing, non-string or unparsable timestamp gives nullopt. close() can't place such a turn in
// the history, so it reports it.
std::optional<qint64> timeOf(const QJsonObject &record)
{
    const QJsonValue value = record.value(QLatin1String("timestamp"));
    if (!value.isString())
        return std::nullopt;
    const QDateTime time = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    if (!time.isValid())
        return std::nullopt;
    return time.toMSecsSinceEpoch();
}

// The text of a message's content: a string, or the text blocks of a list of blocks.
// `onlyTools` tells a list that held tool results and no text.
QString textOf(const QJsonValue &content, bool *onlyTools = nullptr)
{
    // Set before the early returns, so that plain string content is not taken for a list of tool
    // results.
    if (onlyTools)
        *onlyTools = false;
    if (content.isString())
        return content.toString();
    if (!content.isArray())
        return QString();
    QStringList parts;
    bool tools = false;
    for (const QJsonValue &block : content.toArray()) {
        const QJsonObject object = block.toObject();
        const QString type = object.value(QLatin1String("type")).toString();
        if (type == QLatin1String("text") && object.value(QLatin1String("text")).isString())
            parts.append(object.value(QLatin1String("text")).toString());
        else if (type == QLatin1String("tool_result"))
            tools = true;
    }
    // Text beside a tool result makes this false, and record() then goes on to read that text.
    if (onlyTools)
        *onlyTools = tools && parts.isEmpty();
    return parts.join(QLatin1Char('\n'));
}

QString cut(const QString &text)
{
    return text.left(kTranscriptTextLimit);
}

// "<summary>Background command … completed</summary>" of a background task's notice.
std::optional<QString> summaryOf(const QString &notice)
{
    const qsizetype start = notice.indexOf(QLatin1String("<summary>"));
    const qsizetype end = notice.indexOf(QLatin1String("</summary>"));
    // The second test also covers a missing closing tag, where end is -1, and a closing tag that
    // stands before the opening one.
    if (start < 0 || end <= start)
        return std::nullopt;
    // 9 is the length of "<summary>": with start 4 and end 20, the 7 characters from position 13
    // are taken.
    return cut(notice.mid(start + 9, end - start - 9).trimmed());
}

// "<bash-input>make test</bash-input>" -> "!make test".
std::optional<QString> shellCommandOf(const QString &text)
{
    if (!text.startsWith(QLatin1String("<bash-input>")))
        return std::nullopt;
    QString command = text.mid(12);
    const qsizetype end = command.indexOf(QLatin1String("</bash-input>"));
    // Without a closing tag the whole rest of the text counts as the command.
    if (end >= 0)
        command.truncate(end);
    return cut(QStringLiteral("!") + command);
}

// What a user reads to decide on a call: the command of a shell call, the file of a file
// tool, else the whole input as compact JSON.
QString callInputOf(const QString &tool, const QJsonValue &input)
{
    const QJsonObject object = input.toObject();
    if (tool == QLatin1String("Bash") && object.value(QLatin1String("command")).isString())
        return cut(object.value(QLatin1String("command")).toString());
    // The tool's name plays no part here: whichever tool has one of these fields shows it,
    // file_path first.
    for (const char *key : {"file_path", "notebook_path"}) {
        if (object.value(QLatin1String(key)).isString())
            return cut(object.value(QLatin1String(key)).toString());
    }
    if (input.isObject())
        return cut(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
    if (input.isArray())
        return cut(QString::fromUtf8(QJsonDocument(input.toArray()).toJson(QJsonDocument::Compact)));
    // A number, a boolean, null or a missing input gives an empty string.
    return input.isString() ? cut(input.toString()) : QString();
}

} // namespace

bool TurnEvent::operator==(const TurnEvent &other) const
{
    return ending == other.ending && origin == other.origin && durationMs == other.durationMs
        && prompt == other.prompt && lastLine == other.lastLine && endedAtMs == other.endedAtMs;
}

TranscriptLedger::TranscriptLedger(std::optional<qint64> historyBeforeMs)
    : m_historyBefore(historyBeforeMs)
{
}

QVector<TurnEvent> TranscriptLedger::feed(const QByteArray &bytes)
{
    QVector<TurnEvent> events;
    qsizetype from = 0;
    while (from < bytes.size()) {
        const qsizetype end = bytes.indexOf('\n', from);
        const qsizetype stop = end < 0 ? bytes.size() : end;
        if (!m_skipping) {
            m_pending.append(bytes.constData() + from, stop - from);
            // Checked against all that has gathered for the line, over several calls if need be,
            // so what is held between calls stays within the limit. A line of exactly the limit is
            // still read.
            if (m_pending.size() > kTranscriptLineLimit) {
                m_pending.clear();
                m_skipping = true;
            }
        }
        // m_pending and m_skipping keep their values for the next call: a record fed as two halves
        // is read once, when the piece with its newline arrives.
        if (end < 0)
            break; // the rest of this line comes later
        if (!m_skipping && !m_pending.isEmpty())
            record(m_pending, events);
        // The newline ends a skip as well, so the line after an over-long one is read normally.
        m_pending.clear();
        m_skipping = false;
        from = end + 1;
    }
    return events;
}

// Clears what was gathered before the turn, so that text or a refusal from outside it can't show
// up in its event.
void TranscriptLedger::open(TurnEvent::Origin origin, std::optional<QString> prompt)
{
    m_open = true;
    m_justClosed = false;
    m_origin = origin;
    m_prompt = std::move(prompt);
    m_answer.reset();
    m_apiError = false;
    m_toolRefused = false;
    m_calls.clear();
}

// Calls are appended as they come and removed by id, which keeps the rest in order, so the first
// is the oldest.
std::optional<PendingToolCall> TranscriptLedger::pendingCall() const
{
    if (!m_open || m_calls.isEmpty())
        return std::nullopt;
    return m_calls.first();
}

// The caller sets the ending, time and duration; the origin, prompt and last line come from the
// members, and must be copied before these are reset.
void TranscriptLedger::close(TurnEvent event, QVector<TurnEvent> &events)
{
    event.origin = m_origin;
    event.prompt = m_prompt;
    if (m_answer)
        event.lastLine = lastLineOf(*m_answer);
    // The comparison is strict: a turn that ended exactly at the limit is reported. The state
    // below is reset for history too, since only the event is held back.
    const bool history = m_historyBefore && event.endedAtMs && *event.endedAtMs < *m_historyBefore;
    m_open = false;
    m_justClosed = true;
    m_origin = TurnEvent::Origin::Prompt;
    m_prompt.reset();
    m_answer.reset();
    m_apiError = false;
    m_toolRefused = false;
    m_calls.clear();
    if (!history)
        events.append(std::move(event));
}

void TranscriptLedger::record(const QByteArray &line, QVector<TurnEvent> &events)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return;
    const QJsonObject record = document.object();
    // A subagent's records speak of its own work inside the turn, not of the turn.
    if (record.value(QLatin1String("isSidechain")).toBool())
        return;
    const QString type = record.value(QLatin1String("type")).toString();

    if (type == QLatin1String("system")) {
        if (record.value(QLatin1String("subtype")).toString() != QLatin1String("turn_duration"))
            return;
        // A turn already ended by an error or an interrupt is not ended twice.
        if (!m_open && m_justClosed)
            return;
        // Also reached with no open turn as long as none has been opened or closed, as when
        // reading starts in the middle of one. The event then has no prompt and the default
        // origin.
        TurnEvent event;
        event.ending = m_apiError ? TurnEvent::Ending::ApiError : TurnEvent::Ending::Finished;
        const QJsonValue duration = record.value(QLatin1String("durationMs"));
        // Converting a double outside the range of qint64 is undefined behaviour, hence the bounds
        // before the cast, which drops fractions: 1234.9 becomes 1234. A value that fails leaves
        // the duration empty, and the turn is still reported.
        if (duration.isDouble() && std::isfinite(duration.toDouble()) && duration.toDouble() >= 0
            && duration.toDouble() < 9.0e15)
            event.durationMs = qint64(duration.toDouble());
        event.endedAtMs = timeOf(record);
        close(std::move(event), events);
        return;
    }

    const QJsonObject message = record.value(QLatin1String("message")).toObject();

    if (type == QLatin1String("assistant")) {
        const QString text = textOf(message.value(QLatin1String("content")));
        // The end of the answer is kept, not its start, because lastLineOf() needs it: of 5000
        // characters the last 2000 stay. A record without text, such as one with tool calls alone,
        // leaves the earlier answer in place.
        if (!text.trimmed().isEmpty())
            m_answer = cut(text.right(kTranscriptTextLimit));
        const QJsonValue content = message.value(QLatin1String("content"));
        if (m_open && content.isArray()) {
            for (const QJsonValue &block : content.toArray()) {
                const QJsonObject object = block.toObject();
                if (object.value(QLatin1String("type")).toString() != QLatin1String("tool_use"))
                    continue;
                const QString id = object.value(QLatin1String("id")).toString();
                const QString tool = object.value(QLatin1String("name")).toString();
                // A call without an id could not be matched to its result and would stay pending
                // until the turn ends. Once the list is full, newer calls are passed over and the
                // oldest stay.
                if (id.isEmpty() || tool.isEmpty() || m_calls.size() >= kPendingCallsKept)
                    continue;
                m_calls.append(PendingToolCall{cut(id), cut(tool), callInputOf(tool, object.value(QLatin1String("input")))});
            }
        }
        // Comes after the text was stored above, so the error's own text supplies the event's last
        // line. A turn_duration that follows before another turn opens is ignored through
        // m_justClosed.
        if (record.value(QLatin1String("isApiErrorMessage")).toBool()) {
            // The CLI has given up its retries: the turn ends here, with no turn_duration.
            TurnEvent event;
            event.ending = TurnEvent::Ending::ApiError;
            event.endedAtMs = timeOf(record);
            close(std::move(event), events);
        }
        return;
    }

    if (type != QLatin1String("user") || record.value(QLatin1String("isMeta")).toBool())
        return;
    // A call's result, run or refused, ends its wait.
    const QJsonValue content = message.value(QLatin1String("content"));
    // Has to come before the returns below, which leave on most tool results. With calls A and B
    // waiting, the result of A makes B the one pendingCall() gives.
    if (!m_calls.isEmpty() && content.isArray()) {
        for (const QJsonValue &block : content.toArray()) {
            const QJsonObject object = block.toObject();
            if (object.value(QLatin1String("type")).toString() != QLatin1String("tool_result"))
                continue;
            const QString id = object.value(QLatin1String("tool_use_id")).toString();
            m_calls.erase(std::remove_if(m_calls.begin(), m_calls.end(),
                                         [&id](const PendingToolCall &call) { return call.id == id; }),
                          m_calls.end());
        }
    }
    const QJsonValue result = record.value(QLatin1String("toolUseResult"));
    // Undefined means the field is absent; a field holding null counts as a result and stops here
    // too.
    if (!result.isUndefined()) {
        // A refusal doesn't end the turn by itself. The flag waits for the interrupt record, which
        // then gives Refused instead of Interrupted.
        if (result.isString() && result.toString().startsWith(kRejectedResult))
            m_toolRefused = true;
        return;
    }
    bool onlyTools = false;
    const QString text = textOf(message.value(QLatin1String("content")), &onlyTools);
    if (onlyTools)
        return;
    // The mark has no closing bracket, so longer wordings with the same start match as well.
    if (text.startsWith(kInterruptedMark)) {
        if (!m_open)
            return;
        TurnEvent event;
        event.ending = m_toolRefused ? TurnEvent::Ending::Refused : TurnEvent::Ending::Interrupted;
        event.endedAtMs = timeOf(record);
        close(std::move(event), events);
        return;
    }
    const QJsonObject origin = record.value(QLatin1String("origin")).toObject();
    const QString kind = origin.value(QLatin1String("kind")).toString();
    // A notice that arrives during a turn changes nothing. One without a readable summary still
    // opens a turn, with no prompt.
    if (kind == QLatin1String("task-notification")) {
        if (!m_open)
            open(TurnEvent::Origin::Background, summaryOf(text));
        return;
    }
    // Must stand before the "<bash-" test below, which would also match "<bash-input>" and drop
    // the command.
    if (const std::optional<QString> command = shellCommandOf(text)) {
        if (!m_open)
            open(TurnEvent::Origin::Command, command);
        return;
    }
    // What the CLI records around local commands and `!` output opens no turn.
    if (text.startsWith(QLatin1String("<command-")) || text.startsWith(QLatin1String("<local-command"))
        || text.startsWith(QLatin1String("<bash-")) || text.trimmed().isEmpty())
        return;
    // A prompt typed while a turn runs joins that turn; the turn keeps its first prompt.
    if (!origin.isEmpty() && kind != QLatin1String("human") && m_open)
        return;
    // A prompt keeps its first 2000 characters, where an answer keeps its last.
    if (!m_open)
        open(TurnEvent::Origin::Prompt, cut(text));
}

// The slug can't be turned back into a path, and two folders can share one: "/a/b" and "/a-b" both
// give "-a-b".
QString projectFolderSlug(const QString &workingFolder)
{
    QString slug = workingFolder;
    for (QChar &c : slug) {
        const char16_t u = c.unicode();
        // Spelled out as ASCII ranges because QChar's own letter test would accept "é", which has
        // to become "-".
        const bool alnum = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
        if (!alnum)
            c = QLatin1Char('-');
    }
    return slug;
}

// Walks from the end, so trailing blank lines are passed over: "Done\n  ok \n\n" gives "ok".
std::optional<QString> lastLineOf(const QString &text)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QString line = it->trimmed();
        if (!line.isEmpty())
            return line;
    }
    return std::nullopt;
}

} // namespace vantrel
