#pragma once

#include <QString>

#include <functional>

namespace vantrel {

// Every diagnostic is one line on standard output, flushed at once. Lines from
// different threads never interleave.
void logLine(const QString &line);

// Tests capture the lines instead of (not in addition to) printing them.
using LogSink = std::function<void(const QString &line)>;
void setLogSink(LogSink sink);

// "%.1f" of the diagnostic lines.
QString fixed1(double value);
inline QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

} // namespace vantrel
