#include "Log.h"

#include <QStringList>

#include <charconv>
#include <cstdio>
#include <mutex>

namespace vantrel {
namespace {
std::mutex &logMutex()
{
    static std::mutex mutex;
    return mutex;
}
LogSink &sinkSlot()
{
    static LogSink sink;
    return sink;
}

// The lines of the calling thread's open batch.
struct ThreadBatch
{
    int depth = 0;
    QStringList lines;
};
thread_local ThreadBatch t_batch;

// Writes a batch's lines at once. Log mutex held.
void writeLocked(const QStringList &lines)
{
    if (sinkSlot()) {
        for (const QString &line : lines)
            sinkSlot()(line);
        return;
    }
    QByteArray bytes;
    for (const QString &line : lines) {
        bytes += line.toUtf8();
        bytes += '\n';
    }
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}
} // namespace

void logLine(const QString &line)
{
    if (t_batch.depth > 0) {
        t_batch.lines.append(line);
        return;
    }
    std::lock_guard<std::mutex> lock(logMutex());
    if (sinkSlot()) {
        sinkSlot()(line);
        return;
    }
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

LogBatch::LogBatch() : m_outermost(t_batch.depth++ == 0) {}

LogBatch::~LogBatch()
{
    if (m_outermost)
        flush();
    --t_batch.depth;
}

void LogBatch::flush()
{
    if (t_batch.lines.isEmpty())
        return;
    const QStringList lines = std::move(t_batch.lines);
    t_batch.lines.clear();
    std::lock_guard<std::mutex> lock(logMutex());
    writeLocked(lines);
}

void setLogSink(LogSink sink)
{
    std::lock_guard<std::mutex> lock(logMutex());
    sinkSlot() = std::move(sink);
}

QString fixed1(double value)
{
    // "%.1f" as the C locale writes it, whatever the user's locale (no decimal
    // comma), correctly rounded: exact halves go to even (12.25 -> "12.2"), unlike
    // QString::asprintf, which rounds them away from zero.
    char text[512];
    const std::to_chars_result result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
    return QString::fromLatin1(text, result.ptr - text);
}

} // namespace vantrel
