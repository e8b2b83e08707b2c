/*
 * Condenses a session's state into short facts fit for display, and chooses the name an instance
 * is shown by. sessionFactsOf cleans, masks and cuts the waiting reason, folder and session name;
 * chosenName and instanceName then work from those facts, a custom name winning over the session
 * name and a numbered label standing in when there is neither. durationText is independent of the
 * rest.
 */
#include "SessionFacts.h"

#include "Secrets.h"

#include <cmath>

namespace vantrel {

// A field left out here can change without making two values unequal.
bool SessionFacts::operator==(const SessionFacts &other) const
{
    return waitingFor == other.waitingFor && folder == other.folder && sessionName == other.sessionName
        && tmux == other.tmux && promptUpdatedAtMs == other.promptUpdatedAtMs && pendingCall == other.pendingCall;
}

std::optional<QString> lastFolderPart(const QString &path)
{
    QString trimmed = path;
    // "/home/a//" gives "a", while "/" is trimmed to nothing and gives nullopt.
    while (trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    const QString part = trimmed.section(QLatin1Char('/'), -1);
    if (part.isEmpty())
        return std::nullopt;
    return part;
}

SessionFacts sessionFactsOf(const SessionState &state)
{
    SessionFacts facts;
    if (state.activity == SessionState::Activity::Waiting) {
        // A reason that is missing or cleans to nothing becomes "input", so a waiting session has
        // waitingFor set in every case.
        const QString reason = state.waitingFor ? writtenText(*state.waitingFor, kFactLimit).simplified() : QString();
        facts.waitingFor = reason.isEmpty() ? QStringLiteral("input") : reason;
    }
    // Controls go before the split, since an escape sequence may itself contain a slash.
    if (state.cwd) {
        // Cut after the last part is taken: the path's start is no part of the name.
        if (const std::optional<QString> folder = lastFolderPart(withoutControls(*state.cwd))) {
            const QString written = writtenText(*folder, kFactLimit).simplified();
            if (!written.isEmpty())
                facts.folder = written;
        }
    }
    // A derived name is passed over, which lets instanceName use its numbered label.
    if (state.name && state.nameSource != QStringLiteral("derived")) {
        const QString name = writtenText(*state.name, kFactLimit).simplified();
        if (!name.isEmpty())
            facts.sessionName = name;
    }
    if (state.tmux && !state.tmux->isEmpty())
        facts.tmux = state.tmux;
    return facts;
}

std::optional<QString> chosenName(const std::optional<QString> &customName, const SessionFacts &facts)
{
    // A custom name that cleans to nothing counts as absent, and the session name is tried next.
    if (customName) {
        const QString name = writtenText(*customName, kFactLimit).simplified();
        if (!name.isEmpty())
            return name;
    }
    if (facts.sessionName) {
        const QString name = writtenText(*facts.sessionName, kFactLimit).simplified();
        if (!name.isEmpty())
            return name;
    }
    return std::nullopt;
}

QString instanceName(const ClaudeProcess &record, const std::optional<QString> &customName, const SessionFacts &facts,
                     int limit)
{
    // The name was already cut to kFactLimit, so a larger limit does not lengthen it.
    if (const std::optional<QString> chosen = chosenName(customName, facts))
        return cutText(*chosen, limit);
    QString name = QStringLiteral("Claude #") + QString::number(record.number);
    if (facts.folder)
        name += QStringLiteral(" · ") + writtenText(*facts.folder, kFactLimit);
    return cutText(name, limit);
}

QString durationText(double seconds)
{
    // NaN, infinities and negative values become 0 before the cast, which is undefined for values
    // qint64 cannot hold.
    const qint64 whole = seconds > 0 && std::isfinite(seconds) ? qint64(seconds) : 0;
    if (whole < 60)
        return QString::number(whole) + QStringLiteral(" s");
    const qint64 minutes = whole / 60;
    if (minutes < 60)
        return QString::number(minutes) + QStringLiteral(" min ") + QString::number(whole % 60) + QStringLiteral(" s");
    // From an hour on the seconds are dropped: 3725 gives 62 minutes, written "1 h 02 min".
    return QString::number(minutes / 60) + QStringLiteral(" h ")
        + QStringLiteral("%1").arg(minutes % 60, 2, 10, QLatin1Char('0')) + QStringLiteral(" min");
}

} // namespace vantrel
