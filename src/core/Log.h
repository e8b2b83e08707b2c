#pragma once

#include <QString>

#include <functional>

namespace vantrel {

// Every diagnostic is one line on standard output, flushed at once (within a
// LogBatch, at the batch's flush). Lines from different threads never interleave.
void logLine(const QString &line);

// While one is alive on a thread, that thread's lines are gathered and go out
// together, in order, at flush() and when the batch ends: one write for many
// lines. Lines of other threads go out as before. A batch inside another joins
// it; only the outermost writes when it ends.
class LogBatch
{
public:
    LogBatch();
    ~LogBatch();
    LogBatch(const LogBatch &) = delete;
    LogBatch &operator=(const LogBatch &) = delete;

    // Writes the lines this thread has gathered so far.
    void flush();

private:
    bool m_outermost;
};

// Tests capture the lines instead of (not in addition to) printing them.
using LogSink = std::function<void(const QString &line)>;
void setLogSink(LogSink sink);

// "%.1f" of the diagnostic lines.
QString fixed1(double value);
inline QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

} // namespace vantrel
