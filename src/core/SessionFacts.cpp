#include "SessionFacts.h"

#include "Secrets.h"

#include <cmath>

namespace vantrel {

bool SessionFacts::operator==(const SessionFacts &other) const
{
    return waitingFor == other.waitingFor && folder == other.folder && sessionName == other.sessionName
        && tmux == other.tmux;
}

std::optional<QString> lastFolderPart(const QString &path)
{
    QString trimmed = path;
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
        const QString reason = state.waitingFor ? withoutInvisibleControls(*state.waitingFor).simplified() : QString();
        facts.waitingFor = reason.isEmpty() ? QStringLiteral("input") : reason;
    }
    if (state.cwd)
        facts.folder = lastFolderPart(*state.cwd);
    if (state.name && !state.name->trimmed().isEmpty() && state.nameSource != QStringLiteral("derived"))
        facts.sessionName = withoutInvisibleControls(*state.name).simplified();
    if (state.tmux && !state.tmux->isEmpty())
        facts.tmux = state.tmux;
    return facts;
}

QString noticeName(const ClaudeProcess &record, const std::optional<QString> &customName, const SessionFacts &facts)
{
    if (customName)
        return withoutInvisibleControls(*customName);
    if (facts.sessionName)
        return *facts.sessionName;
    return record.name;
}

QString durationText(double seconds)
{
    const qint64 whole = seconds > 0 && std::isfinite(seconds) ? qint64(seconds) : 0;
    if (whole < 60)
        return QString::number(whole) + QStringLiteral(" s");
    const qint64 minutes = whole / 60;
    if (minutes < 60)
        return QString::number(minutes) + QStringLiteral(" min ") + QString::number(whole % 60) + QStringLiteral(" s");
    return QString::number(minutes / 60) + QStringLiteral(" h ")
        + QStringLiteral("%1").arg(minutes % 60, 2, 10, QLatin1Char('0')) + QStringLiteral(" min");
}

} // namespace vantrel
