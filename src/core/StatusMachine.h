#pragma once

#include "ClaudeProcess.h"
#include "SessionFacts.h"
#include "SessionFile.h"
#include "TranscriptLedger.h"

#include <QString>
#include <QVector>

#include <functional>
#include <type_traits>
#include <optional>

namespace vantrel {

namespace Status {
inline const QString Idle = QStringLiteral("idle");
inline const QString Running = QStringLiteral("running");
inline const QString Done = QStringLiteral("done");
// Not a status of the record or the document: what the icon and the title show for an
// instance whose session waits on its user.
inline const QString NeedsYou = QStringLiteral("needs you");
} // namespace Status

// The monitor's per-instance timing entries for one pid; an absent entry is nullopt.
struct InstanceTimers
{
    std::optional<WallTime> statusChangeTime;
    std::optional<WallTime> runningStartTime;
    std::optional<WallTime> lastNotificationTime;
    std::optional<bool> taskNotified;
    // The last moment the running task was seen at work (the fallback's last active
    // sample, a headless run's last sighting): a notice times the task to it, not to the
    // later moment its end was detected. Empty: to the detection.
    std::optional<WallTime> lastActiveTime;
};

// What the notification decision reads from the preferences, fetched only when needed.
struct NotificationSettings
{
    bool enabled = false;
    std::optional<QString> customName; // "instanceName_" + pid
};
using NotificationSettingsSource = std::function<NotificationSettings()>;

// Where the state machine's diagnostic lines go. A line may quote outside text (a name,
// what a session file says, a prompt), and is made safe where it is written out; a line
// made of the machine's own words and numbers alone is given with own(), and needs no
// such look (most lines of every tick are of that kind).
class LineSink
{
public:
    using Write = std::function<void(const QString &line, bool own)>;
    // Every line to one function, own or not.
    template <typename Function, std::enable_if_t<std::is_invocable_v<Function &, const QString &>, int> = 0>
    LineSink(Function write)
        : m_write([write = std::move(write)](const QString &line, bool) mutable { write(line); })
    {
    }
    // Each line with whether it is an own line.
    static LineSink telling(Write write)
    {
        LineSink sink;
        sink.m_write = std::move(write);
        return sink;
    }
    void operator()(const QString &line) const { m_write(line, false); }
    void own(const QString &line) const { m_write(line, true); }

private:
    LineSink() = default;
    Write m_write;
};

struct NotificationRequest
{
    QString title;
    QString message;
};

// What a finished task was, as far as it is known: the source of every channel's notice.
struct FinishedTask
{
    std::optional<double> seconds;     // how long it ran
    std::optional<QString> folder;     // the last part of its working folder
    std::optional<QString> prompt;     // what the user asked (outside text: made safe by the notice)
    std::optional<QString> lastLine;   // the answer's last line (the same)
    bool failed = false;               // it ended on an error of the model's API
};

// The notice of a finished task, one text for every channel (desktop, phone, others):
// title "<name> finished" ("<name> failed" after an API error); body the prompt's first line,
// cut to about 80 characters, then how long and where ("“fix the login bug” — finished after
// 4 min 12 s in api."), and the answer's last line on a line of its own where it is known.
// Without a prompt the body is completionMessage's. Every outside text goes through
// writtenText and loses its control characters.
NotificationRequest finishedNotice(const QString &name, const FinishedTask &task);

// The first line of outside text, made safe and cut to `limit` characters (an ellipsis
// marks the cut).
QString noticeLine(const QString &text, int limit);

struct NotificationDecision
{
    std::optional<NotificationRequest> notification;
};

// Decides whether the "done" of `record` is announced; writes the timers when it is.
// The notice names the folder in `facts` and says how long the running stretch took.
// A finish the session itself reported (`sessionReported`) is certain and never held
// back by the 60 s cool-down, which is there for the CPU fallback's guesses.
// `task`, when given, is what the session's transcript told of the task that finished.
NotificationDecision decideNotification(qint64 pid, const ClaudeProcess &record, WallTime now, InstanceTimers &timers,
                                        const NotificationSettings &settings, const LineSink &out,
                                        const SessionFacts &facts = {}, bool sessionReported = false,
                                        const std::optional<FinishedTask> &task = std::nullopt);

// The completion notice's body: "Claude instance has completed execution — finished
// after 4 min 12 s in api." (the parts that are known).
QString completionMessage(std::optional<double> ranSeconds, const std::optional<QString> &folder);

// The notice while a session waits on its user: "<name> needs you", the reason and the folder.
NotificationRequest needsYouNotice(const QString &name, const SessionFacts &facts);

struct StatusEffects
{
    std::optional<NotificationRequest> notification;
    bool scheduleReturnToIdle = false; // after the automatic-return delay
    // Every task the session's transcript saw finish in this evaluation, oldest first
    // (back-to-back turns end several in one tick), each with its notice when one goes out.
    struct Finish
    {
        FinishedTask task;
        std::optional<NotificationRequest> notification;
    };
    QVector<Finish> finishes;
};

constexpr double kReturnToIdleDelaySeconds = 5.0;

// One evaluation of the activity state machine. Changes record.status and the
// timers in place; the caller stores both back. The notice names the folder in `facts`.
StatusEffects evaluateStatus(ClaudeProcess &record, qint64 pid, const QVector<double> &cpuHistory, WallTime now,
                             InstanceTimers &timers, const NotificationSettingsSource &settings, const LineSink &out,
                             const SessionFacts &facts = {});

// One evaluation from what the session publishes itself: "busy" is "running", and the
// end of a busy stretch (back to "idle") is "done", once per task. A session waiting
// for its user (a permission prompt) has not finished: it is a task under way, "running"
// (from "idle" or "done" too, when its busy moments fell between two ticks), until the
// session is back to "idle". Same tables, same lines and the same notification rules as evaluateStatus.
StatusEffects evaluateSessionStatus(ClaudeProcess &record, qint64 pid, const SessionState &session, WallTime now,
                                    InstanceTimers &timers, const NotificationSettingsSource &settings,
                                    const LineSink &out);

} // namespace vantrel

namespace vantrel {

// One evaluation from the session's state and the ledger of its turns (its transcript):
// each turn that ended is one end of a task, however close together. A finished turn (or one
// ended by an API error) is "done", announced with its prompt, its duration and the answer's
// last line; a turn the user interrupted, or stopped by refusing a permission, and a turn of
// the user's own `!` command end the task without a notice ("idle": the user was at the
// terminal). "Running" while the session is busy, waits for its user or has a turn open; a
// background shell alone is no work. A running stretch with no turn behind it (/rename) ends
// without a trace. `permissionAsked`: the session waited at a permission prompt during the
// task, which tells a refusal from an interrupt.
StatusEffects evaluateTurns(ClaudeProcess &record, qint64 pid, const SessionState &session,
                            const QVector<TurnEvent> &turns, bool turnOpen, bool permissionAsked, WallTime now,
                            InstanceTimers &timers, const NotificationSettingsSource &settings, const LineSink &out);

} // namespace vantrel
