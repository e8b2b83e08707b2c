#include "ProcessEnd.h"

#include "InstanceSelection.h"
#include "Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace vantrel {

bool isHeadlessCommand(const QString &command)
{
    if (!isClaudeProgram(command))
        return false;
    const QStringList words = command.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (int i = 1; i < words.size(); ++i) {
        const QString &word = words.at(i);
        if (word == QLatin1String("--"))
            return false; // what follows is the prompt's text
        if (word == QLatin1String("-p") || word == QLatin1String("--print"))
            return true;
    }
    return false;
}

namespace {

// Whether a user record is a prompt or a note of the CLI's own (an interrupt), not the
// result of a tool the model called.
bool isPromptOrNote(const QJsonObject &message)
{
    const QJsonValue content = message.value(QLatin1String("content"));
    if (content.isString())
        return true;
    for (const QJsonValue &block : content.toArray()) {
        if (block.toObject().value(QLatin1String("type")).toString() == QLatin1String("text"))
            return true;
    }
    return false;
}

} // namespace

ProcessEnd headlessRunEnd(const QByteArray &tail, bool fromStart)
{
    QList<QByteArray> lines = tail.split('\n');
    if (!fromStart && !lines.isEmpty())
        lines.removeFirst(); // cut off at its start
    enum class Last { None, Answered, Open } last = Last::None;
    for (const QByteArray &line : lines) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty())
            continue;
        // A half-written last line, or a record of a kind we do not know: not ours to judge.
        const QJsonDocument document = QJsonDocument::fromJson(trimmed);
        if (!document.isObject())
            continue;
        const QJsonObject record = document.object();
        // A subagent's records tell of its own turns, not of the run's.
        if (record.value(QLatin1String("isSidechain")).toBool())
            continue;
        const QString type = record.value(QLatin1String("type")).toString();
        const QJsonObject message = record.value(QLatin1String("message")).toObject();
        if (type == QLatin1String("assistant")) {
            const QJsonValue stop = message.value(QLatin1String("stop_reason"));
            const bool ended = stop.isString() && !stop.toString().isEmpty()
                && stop.toString() != QLatin1String("tool_use");
            last = ended ? Last::Answered : Last::Open;
        } else if (type == QLatin1String("user")) {
            if (isPromptOrNote(message) || last == Last::None || last == Last::Answered)
                last = Last::Open;
        }
    }
    switch (last) {
    case Last::Answered:
        return ProcessEnd::Completed;
    case Last::Open:
        return ProcessEnd::Signalled;
    case Last::None:
        break;
    }
    return ProcessEnd::Unknown;
}

const char *processEndText(ProcessEnd end)
{
    switch (end) {
    case ProcessEnd::Completed:
        return "exited";
    case ProcessEnd::Failed:
        return "failed";
    case ProcessEnd::Signalled:
        return "ended by a signal";
    case ProcessEnd::Unknown:
        break;
    }
    return "ended";
}

bool beginHeadlessRun(ClaudeProcess &record, qint64 pid, WallTime startedAt, WallTime now, InstanceTimers &timers,
                      const LineSink &out)
{
    if (record.status != Status::Idle)
        return false;
    record.status = Status::Running;
    timers.statusChangeTime = now;
    timers.runningStartTime = startedAt <= now ? startedAt : now;
    timers.taskNotified = false;
    out(QStringLiteral("📊 Process ") + QString::number(pid) + QStringLiteral(" → RUNNING (headless run)"));
    return true;
}

StatusEffects evaluateProcessEnd(ClaudeProcess &record, qint64 pid, bool headless, ProcessEnd end,
                                 WallTime lastSeen, WallTime now, InstanceTimers &timers, const SessionFacts &facts,
                                 const NotificationSettingsSource &settings, const LineSink &out)
{
    StatusEffects effects;
    if (!headless || record.status != Status::Running)
        return effects;
    const QString id = QString::number(pid);
    const double ran = timers.runningStartTime ? lastSeen - *timers.runningStartTime : 0.0;
    if (end == ProcessEnd::Signalled) {
        // Stopped on purpose (a kill, Ctrl-C, a closed terminal): the user knows. It is
        // removed like any ended process.
        out(QStringLiteral("🛑 Process ") + id + QStringLiteral(" (headless run) ") + QLatin1String(processEndText(end))
            + QStringLiteral(" after ") + fixed1(ran) + QStringLiteral("s; not announced"));
        return effects;
    }
    record.status = Status::Done;
    timers.statusChangeTime = now;
    // The run ended between its last sighting and now: its work is timed to the former.
    timers.lastActiveTime = lastSeen;
    out(QStringLiteral("✅ Process ") + id + QStringLiteral(" → DONE (headless run ")
        + QLatin1String(processEndText(end)) + QStringLiteral(")"));
    out(QStringLiteral("  ✅ Conditions met: ran ") + fixed1(ran) + QStringLiteral("s until its exit"));
    // Its exit is no guess: the cool-down for the CPU fallback's guesses does not hold it back.
    effects.notification = decideNotification(pid, record, now, timers, settings(), out, facts, true).notification;
    out(QStringLiteral("⏱️ Scheduling transition to IDLE in 5 seconds"));
    effects.scheduleReturnToIdle = true;
    return effects;
}

} // namespace vantrel
