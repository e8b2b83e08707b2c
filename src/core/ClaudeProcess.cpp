/*
 * Converts a process record to and from JSON, and compares records field by field. Writing starts
 * in toJson, whose object toJsonBytes re-emits key by key to fix the order. Reading runs the other
 * way: fromJsonBytes parses the bytes and hands the object to fromJson, which pulls each field
 * through a typed reader. The first reader to fail ends the read with an error text, so a caller
 * gets a complete record or none.
 */
#include "ClaudeProcess.h"

#include <QJsonDocument>

#include <cmath>

namespace vantrel {
namespace {

// Order matters twice: toJson picks keys by index, and toJsonBytes writes them in this sequence.
// fromJson spells the same keys out itself, so a renamed key must change in both places.
const char *const kKeys[] = {"pid", "cpu", "memory", "status", "command", "name", "startTime", "number"};

// The result is always false, so a reader can report and give up in one statement; error may be
// null.
bool fail(QString *error, const QString &message)
{
    if (error)
        *error = message;
    return false;
}

// JSON numbers are doubles; an integer key must hold an integral value in range.
bool readInteger(const QJsonObject &object, const char *key, qint64 &out, QString *error)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined())
        return fail(error, QStringLiteral("missing key \"%1\"").arg(QLatin1String(key)));
    if (!value.isDouble())
        return fail(error, QStringLiteral("key \"%1\" is not an integer").arg(QLatin1String(key)));
    const double number = value.toDouble();
    // 42.0 passes, 42.5 does not. The bound is 2^53, beyond which a double cannot hold every
    // integer; it also keeps the cast to qint64 in range.
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 9007199254740992.0)
        return fail(error, QStringLiteral("key \"%1\" is not an integer").arg(QLatin1String(key)));
    out = qint64(number);
    return true;
}

bool readDouble(const QJsonObject &object, const char *key, double &out, QString *error)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined())
        return fail(error, QStringLiteral("missing key \"%1\"").arg(QLatin1String(key)));
    if (!value.isDouble())
        return fail(error, QStringLiteral("key \"%1\" is not a number").arg(QLatin1String(key)));
    out = value.toDouble();
    return true;
}

bool readString(const QJsonObject &object, const char *key, QString &out, QString *error)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined())
        return fail(error, QStringLiteral("missing key \"%1\"").arg(QLatin1String(key)));
    if (!value.isString())
        return fail(error, QStringLiteral("key \"%1\" is not a string").arg(QLatin1String(key)));
    out = value.toString();
    return true;
}

} // namespace

// The doubles are compared exactly, so the smallest change in cpu makes two records differ.
bool ClaudeProcess::operator==(const ClaudeProcess &o) const
{
    return pid == o.pid && cpu == o.cpu && memory == o.memory && status == o.status && command == o.command
        && name == o.name && startTime == o.startTime && number == o.number;
}

QJsonObject ClaudeProcess::toJson() const
{
    QJsonObject object;
    object.insert(QLatin1String(kKeys[0]), double(pid));
    object.insert(QLatin1String(kKeys[1]), cpu);
    object.insert(QLatin1String(kKeys[2]), double(memory));
    object.insert(QLatin1String(kKeys[3]), status);
    object.insert(QLatin1String(kKeys[4]), command);
    object.insert(QLatin1String(kKeys[5]), name);
    object.insert(QLatin1String(kKeys[6]), startTime); // seconds since the Unix epoch
    object.insert(QLatin1String(kKeys[7]), double(number));
    return object;
}

QByteArray ClaudeProcess::toJsonBytes() const
{
    // QJsonObject sorts its keys; write the keys in declaration order by hand.
    const QJsonObject object = toJson();
    QByteArray out = "{";
    bool first = true;
    for (const char *key : kKeys) {
        if (!first)
            out += ',';
        first = false;
        QJsonObject single;
        single.insert(QLatin1String(key), object.value(QLatin1String(key)));
        QByteArray pair = QJsonDocument(single).toJson(QJsonDocument::Compact);
        // Strips the braces of the one-key object: {"pid":42} is 10 bytes, and mid(1, 8) leaves
        // "pid":42. QJsonDocument still does the string escaping.
        out += pair.mid(1, pair.size() - 2);
    }
    out += '}';
    return out;
}

std::optional<ClaudeProcess> ClaudeProcess::fromJson(const QJsonObject &object, QString *error)
{
    ClaudeProcess record;
    // The chain stops at its first failure, so error names the first bad key in this order.
    if (!readInteger(object, "pid", record.pid, error) || !readDouble(object, "cpu", record.cpu, error)
        || !readInteger(object, "memory", record.memory, error) || !readString(object, "status", record.status, error)
        || !readString(object, "command", record.command, error) || !readString(object, "name", record.name, error)
        || !readDouble(object, "startTime", record.startTime, error)
        || !readInteger(object, "number", record.number, error))
        return std::nullopt;
    return record;
}

std::optional<ClaudeProcess> ClaudeProcess::fromJsonBytes(const QByteArray &bytes, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    // A top-level array parses without error yet has no keys, so it is refused here with its own
    // message.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        if (error)
            *error = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                  : QStringLiteral("not a keyed document");
        return std::nullopt;
    }
    return fromJson(document.object(), error);
}

} // namespace vantrel
