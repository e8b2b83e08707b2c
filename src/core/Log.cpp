#include "Log.h"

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
    // "%.1f" as the C locale writes it, whatever the user's locale (no decimal
    // comma), correctly rounded: exact halves go to even (12.25 -> "12.2"), unlike
    // QString::asprintf, which rounds them away from zero.
    char text[512];
    const std::to_chars_result result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
    return QString::fromLatin1(text, result.ptr - text);
}

} // namespace vantrel
