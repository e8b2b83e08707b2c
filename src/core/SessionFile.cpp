#include "SessionFile.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>

namespace vantrel {
namespace {

// Longer texts than any the CLI writes are cut, so that a hostile file cannot make
// the menu, the log or the mirror carry megabytes.
constexpr int kMaxTextLength = 4096;

std::optional<QString> text(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString())
        return std::nullopt;
    return value.toString().left(kMaxTextLength);
}

// A JSON number that is a whole number in range.
std::optional<double> whole(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (!std::isfinite(number) || number < 0 || number > 9.0e15 || std::floor(number) != number)
        return std::nullopt;
    return number;
}

} // namespace

bool SessionState::operator==(const SessionState &other) const
{
    return activity == other.activity && status == other.status && waitingFor == other.waitingFor
        && updatedAtMs == other.updatedAtMs && cwd == other.cwd && name == other.name
        && nameSource == other.nameSource && tmux == other.tmux && sessionId == other.sessionId
        && version == other.version;
}

std::optional<SessionState> parseSessionFile(const QByteArray &bytes, qint64 pid, quint64 startTime)
{
    if (bytes.isEmpty() || bytes.size() > kSessionFileMaxBytes)
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();

    // The file must speak of this very process: a file left behind by an earlier
    // process under the same pid, or copied from elsewhere, says nothing about it.
    const std::optional<double> filePid = whole(object, "pid");
    const std::optional<double> procStart = whole(object, "procStart");
    if (!filePid || qint64(*filePid) != pid)
        return std::nullopt;
    if (!procStart || quint64(*procStart) != startTime) {
        // Some versions write procStart as a string of digits.
        const std::optional<QString> asText = text(object, "procStart");
        bool ok = false;
        if (!asText || asText->toULongLong(&ok) != startTime || !ok)
            return std::nullopt;
    }

    SessionState state;
    const std::optional<QString> status = text(object, "status");
    if (!status)
        return std::nullopt;
    if (*status == QLatin1String("idle"))
        state.activity = SessionState::Activity::Idle;
    else if (*status == QLatin1String("busy"))
        state.activity = SessionState::Activity::Busy;
    else if (*status == QLatin1String("waiting"))
        state.activity = SessionState::Activity::Waiting;
    else if (*status == QLatin1String("shell"))
        state.activity = SessionState::Activity::Shell;
    else
        state.activity = SessionState::Activity::Other; // a newer CLI's: no change
    state.status = *status;
    if (state.activity == SessionState::Activity::Waiting) {
        state.waitingFor = text(object, "waitingFor");
        // A dialog the user opened (/cost, /config) waits on nobody but the user at the
        // terminal already: no need of them, and no end of a task either.
        if (state.waitingFor == QStringLiteral("dialog open"))
            state.activity = SessionState::Activity::Other;
    }
    if (const std::optional<double> updated = whole(object, "statusUpdatedAt"))
        state.updatedAtMs = qint64(*updated);
    state.cwd = text(object, "cwd");
    state.name = text(object, "name");
    state.nameSource = text(object, "nameSource");
    state.tmux = text(object, "tmux");
    state.sessionId = text(object, "sessionId");
    state.version = text(object, "version");
    return state;
}

} // namespace vantrel
