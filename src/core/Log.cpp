#include "Log.h"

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
} // namespace

void logLine(const QString &line)
{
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

void setLogSink(LogSink sink)
{
    std::lock_guard<std::mutex> lock(logMutex());
    sinkSlot() = std::move(sink);
}

QString fixed1(double value)
{
    // The C library's "%.1f": exact halves round to even (12.25 -> "12.2"), unlike
    // QString::asprintf, which rounds them away from zero.
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return QString::fromLatin1(text);
}

} // namespace vantrel
