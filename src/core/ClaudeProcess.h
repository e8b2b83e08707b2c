#pragma once

#include "Clock.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace vantrel {

// One monitored instance. A plain value: copied out of the table, changed, stored back.
struct ClaudeProcess
{
    qint64 pid = 0;
    double cpu = 0.0;    // percent of one core
    qint64 memory = 0;   // resident megabytes
    QString status;      // "idle", "running", "done" (or a forced string)
    QString command;     // shortened command line, for display
    QString name;        // "Claude #" + number
    WallTime startTime = 0.0; // when the monitor first saw the process
    qint64 number = 0;   // ordinal of arrival

    bool operator==(const ClaudeProcess &other) const;
    bool operator!=(const ClaudeProcess &other) const { return !(*this == other); }

    // Keyed encoding: all eight keys, in declaration order.
    QJsonObject toJson() const;
    QByteArray toJsonBytes() const;
    // Every key is required and must have the right type; extra keys are ignored.
    static std::optional<ClaudeProcess> fromJson(const QJsonObject &object, QString *error = nullptr);
    static std::optional<ClaudeProcess> fromJsonBytes(const QByteArray &bytes, QString *error = nullptr);
};

} // namespace vantrel
