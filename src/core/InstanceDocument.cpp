#include "InstanceDocument.h"

#include "Log.h"
#include "Secrets.h"
#include "StatusMachine.h"

#include <QJsonValue>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantrel {

QString documentCommand(const QString &command)
{
    return writtenText(command, kDocumentCommandLimit);
}

QString loggedCommand(const QString &command)
{
    // Masked before the cut, so that no cut leaves a secret too short to be known as
    // one; twice the limit is all a cut line can show.
    return documentCommand(writtenText(command.left(2 * kDocumentCommandLimit)));
}

double roundCpuForDocument(double cpu)
{
    // "+ 0.0" turns a -0 (from e.g. -0.04) into +0, which JSON prints as 0.
    return std::round(cpu * 10.0) / 10.0 + 0.0;
}

qint64 toEpochMilliseconds(WallTime time)
{
    const double ms = std::trunc(time * 1000.0);
    if (std::isnan(ms))
        return 0;
    // 2^63 is exactly representable; anything at or beyond it would overflow the cast.
    constexpr double limit = 9223372036854775808.0;
    if (ms >= limit)
        return std::numeric_limits<qint64>::max();
    if (ms < -limit)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(ms);
}

bool InstanceDocumentExtras::operator==(const InstanceDocumentExtras &other) const
{
    return waitingFor == other.waitingFor && folder == other.folder && customName == other.customName
        && runningSince == other.runningSince && task == other.task && promptAtMs == other.promptAtMs
        && prompt == other.prompt;
}

QJsonObject buildInstanceDocument(const ClaudeProcess &process, WallTime now,
                                  std::optional<WallTime> stateChangeTime,
                                  std::optional<WallTime> runningStartTime, const InstanceDocumentExtras &extras)
{
    QJsonObject document;
    // qint64 values stay JSON integers (Qt keeps them apart from doubles), so
    // the phone never sees "42.0" or a rounded large integer.
    document.insert(QStringLiteral("pid"), QJsonValue(process.pid));
    // The rules take 0 to 10,000 percent of one core; a tree busier still is written at the bound.
    document.insert(QStringLiteral("cpu"), QJsonValue(std::clamp(roundCpuForDocument(process.cpu), 0.0, 10000.0) + 0.0));
    document.insert(QStringLiteral("memory"), QJsonValue(process.memory));
    document.insert(QStringLiteral("status"), writtenText(process.status, kDocumentFieldLimit));
    document.insert(QStringLiteral("command"), documentCommand(process.command));
    // Every text is made safe here, whatever its writer did: the phone shows them.
    document.insert(QStringLiteral("name"), writtenText(process.name, kDocumentFieldLimit));
    document.insert(QStringLiteral("timestamp"), QJsonValue(toEpochMilliseconds(now)));
    if (stateChangeTime)
        document.insert(QStringLiteral("stateChangeTime"), QJsonValue(toEpochMilliseconds(*stateChangeTime)));
    if (runningStartTime)
        document.insert(QStringLiteral("runningStartTime"), QJsonValue(toEpochMilliseconds(*runningStartTime)));
    const auto text = [&document](const char *key, const std::optional<QString> &value) {
        if (!value)
            return;
        const QString written = writtenText(*value, kDocumentFieldLimit);
        if (!written.isEmpty())
            document.insert(QLatin1String(key), written);
    };
    text("waitingFor", extras.waitingFor);
    text("folder", extras.folder);
    text("customName", extras.customName);
    text("task", extras.task);
    if (extras.runningSince)
        document.insert(QStringLiteral("runningSince"), QJsonValue(toEpochMilliseconds(*extras.runningSince)));
    // The id is signed over as it is: one that writing would change could never be answered.
    static const QRegularExpression idShape(QStringLiteral("^[A-Za-z0-9_-]{1,100}$"));
    if (extras.promptAtMs && extras.prompt && *extras.promptAtMs >= 0 && idShape.match(extras.prompt->id).hasMatch()) {
        document.insert(QStringLiteral("promptAt"), QJsonValue(*extras.promptAtMs));
        document.insert(QStringLiteral("promptId"), extras.prompt->id);
        document.insert(QStringLiteral("promptTool"), writtenText(extras.prompt->tool, kDocumentFieldLimit));
        document.insert(QStringLiteral("promptInput"), documentCommand(extras.prompt->input));
    }
    return document;
}

QString instanceSyncLine(const ClaudeProcess &process)
{
    const QString line = QStringLiteral("🔥 [Firebase] Syncing PID ") + Decimal(process.pid)
        + QStringLiteral(": status=") + process.status + QStringLiteral(", cpu=") + Tenths(process.cpu)
        + QStringLiteral("%, memory=") + Decimal(process.memory) + QStringLiteral("MB");
    // One of the three statuses makes a line of the program's own words and numbers; any
    // other (a forced one) has the whole line made safe.
    const bool known = process.status == Status::Idle || process.status == Status::Running
        || process.status == Status::Done;
    return known ? line : writtenText(line);
}

} // namespace vantrel
