#include "Log.h"

#include "LineWriter.h"
#include "Secrets.h"

#include <QScopeGuard>
#include <QStringConverter>
#include <QStringList>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <cstdlib>
#include <mutex>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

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

// A program started with standard output closed would otherwise print its diagnostics
// into whatever it opens next under descriptor 1 (the preferences, a socket): keep the
// slot taken by /dev/null and print nothing.
const bool g_outputClosedAtStart = [] {
    if (::fcntl(STDOUT_FILENO, F_GETFD) != -1 || errno != EBADF)
        return false;
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0 && null != STDOUT_FILENO) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    return true;
}();

// Standard output, written from the writer's thread. Never destroyed: the thread may
// still be stuck in a write while the program exits.
struct StandardOutput
{
    LineWriter writer{STDOUT_FILENO};
    std::atomic<bool> exiting{false};
    std::chrono::steady_clock::time_point exitDeadline;
};
StandardOutput *g_output = nullptr; // log mutex

void drainAtExit()
{
    StandardOutput *output;
    {
        std::lock_guard<std::mutex> lock(logMutex());
        output = g_output;
    }
    // At most a second for what is queued: a stalled pipe must not hold the exit.
    output->exitDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    output->exiting.store(true);
    output->writer.drain(output->exitDeadline);
}

// Log mutex held.
StandardOutput &standardOutputLocked()
{
    if (!g_output) {
        g_output = new StandardOutput;
        if (g_outputClosedAtStart)
            g_output->writer.giveUp();
        std::atexit(drainAtExit);
    }
    return *g_output;
}

// Lines handed over while the program exits go out before it ends, if they can in time.
void afterSubmit(StandardOutput &output)
{
    if (output.exiting.load())
        output.writer.drain(output.exitDeadline);
}

// The lines of the calling thread's open batch.
struct ThreadBatch
{
    int depth = 0;
    QStringList lines;
    QStringList handed; // the lines being handed over; both keep their room from batch to batch
    bool handedOver = false; // lines given to the writer without waking it
};
thread_local ThreadBatch t_batch;

std::atomic<LogDetail> g_detail{LogDetail::All};
} // namespace

void setLogDetail(LogDetail detail)
{
    g_detail.store(detail, std::memory_order_relaxed);
}

LogDetail logDetail()
{
    return g_detail.load(std::memory_order_relaxed);
}

bool isWarningOrError(const QString &line)
{
    static const QString problems[] = {
        QStringLiteral("⚠️"),
        QStringLiteral("Error"),
        QStringLiteral("Process scan timed out"),
        QStringLiteral("Process scan incomplete"),
    };
    for (const QString &opening : problems)
        if (line.startsWith(opening))
            return true;
    // The database client tags its lines like the mirror's progress; what it says of
    // the connection's health is picked out by what follows the tag.
    static const QString database = QStringLiteral("🔥 [Firebase] Database ");
    if (!line.startsWith(database))
        return false;
    const QStringView rest = QStringView(line).mid(database.size());
    static const QString health[] = {
        QStringLiteral("URL not usable"),  QStringLiteral("client could not start"),
        QStringLiteral("refused a change"), QStringLiteral("connection restored"),
        QStringLiteral("accepts changes again"),
    };
    for (const QString &opening : health)
        if (rest.startsWith(opening))
            return true;
    return rest.startsWith(QLatin1String("at ")) && rest.contains(QLatin1String(" unreachable"));
}

namespace {
void submitLine(const QString &line)
{
    if (t_batch.depth > 0) {
        t_batch.lines.append(line);
        return;
    }
    QByteArray bytes = line.toUtf8();
    bytes += '\n';
    StandardOutput *output;
    {
        std::lock_guard<std::mutex> lock(logMutex());
        if (sinkSlot()) {
            sinkSlot()(line);
            return;
        }
        output = &standardOutputLocked();
        output->writer.submit(std::move(bytes), 1);
    }
    afterSubmit(*output);
}
} // namespace

void logLine(const QString &text)
{
    if (g_detail.load(std::memory_order_relaxed) == LogDetail::WarningsAndErrors && !isWarningOrError(text))
        return;
    // Whatever a line quotes (a command, a name, an answer), it goes out without
    // invisible controls and with secrets masked.
    submitLine(writtenText(text));
}

void logWrittenLine(const QString &line)
{
    if (g_detail.load(std::memory_order_relaxed) == LogDetail::WarningsAndErrors && !isWarningOrError(line))
        return;
    submitLine(line);
}

LogBatch::LogBatch() : m_outermost(t_batch.depth++ == 0) {}

LogBatch::~LogBatch()
{
    if (m_outermost) {
        // The writer wakes once for all the batch's lines (a tick's: once per tick).
        handOver(true);
    }
    --t_batch.depth;
}

void LogBatch::flush()
{
    handOver(false);
}

void LogBatch::handOver(bool last)
{
    if (t_batch.lines.isEmpty()) {
        if (last && t_batch.handedOver) {
            t_batch.handedOver = false;
            std::lock_guard<std::mutex> lock(logMutex());
            if (g_output)
                g_output->writer.wake();
        }
        return;
    }
    // A tick hands over thousands of lines: the two lists trade places rather than grow anew.
    QStringList &lines = t_batch.handed;
    lines.swap(t_batch.lines);
    const auto emptied = qScopeGuard([&lines] { lines.clear(); });
    // One piece for the writer: one wake-up and one write for the whole batch, encoded
    // into one buffer sized once (a tick of a thousand instances is thousands of lines).
    QStringEncoder encoder(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
    qsizetype room = 0;
    for (const QString &line : lines)
        room += encoder.requiredSpace(line.size()) + 1;
    QByteArray bytes(room, Qt::Uninitialized);
    char *end = bytes.data();
    for (const QString &line : lines) {
        end = encoder.appendToBuffer(end, line);
        *end++ = '\n';
    }
    bytes.truncate(end - bytes.constData());
    StandardOutput *output;
    {
        std::lock_guard<std::mutex> lock(logMutex());
        if (sinkSlot()) {
            for (const QString &line : lines)
                sinkSlot()(line);
            return;
        }
        output = &standardOutputLocked();
        output->writer.submit(std::move(bytes), lines.size(), last);
    }
    t_batch.handedOver = !last;
    afterSubmit(*output);
}

void setLogSink(LogSink sink)
{
    std::lock_guard<std::mutex> lock(logMutex());
    sinkSlot() = std::move(sink);
}

Tenths::Tenths(double value)
{
    // "%.1f" as the C locale writes it, whatever the user's locale (no decimal
    // comma), correctly rounded: exact halves go to even (12.25 -> "12.2"), unlike
    // QString::asprintf, which rounds them away from zero.
    if (std::isfinite(value) && std::fabs(value) < 1e14) {
        // The figures of every tick's lines (shares, seconds), at a fraction of to_chars'
        // cost: ten times the value exactly, as hi + lo (8v and 2v are exact, and their
        // sum's error is lo), rounded half to even. Only a hi that lies on a half can
        // round otherwise than the exact value, which lo then decides.
        const double eight = value * 8.0;
        const double two = value * 2.0;
        const double hi = eight + two;
        const double twoPart = hi - eight;
        const double lo = (eight - (hi - twoPart)) + (two - twoPart);
        double rounded = std::rint(hi); // to nearest, halves to even
        if (std::fabs(hi - rounded) == 0.5) {
            if (lo > 0.0 && rounded < hi)
                rounded += 1.0;
            else if (lo < 0.0 && rounded > hi)
                rounded -= 1.0;
        }
        const auto tenths = static_cast<long long>(rounded);
        const unsigned long long magnitude = static_cast<unsigned long long>(tenths < 0 ? -tenths : tenths);
        char digits[32];
        char *const end = digits + sizeof digits;
        char *at = end;
        *--at = char('0' + magnitude % 10);
        *--at = '.';
        unsigned long long whole = magnitude / 10;
        do {
            *--at = char('0' + whole % 10);
            whole /= 10;
        } while (whole);
        if (std::signbit(value))
            *--at = '-';
        m_size = end - at;
        std::memcpy(m_text, at, size_t(m_size));
        return;
    }
    const std::to_chars_result result = std::to_chars(m_text, m_text + sizeof m_text, value, std::chars_format::fixed, 1);
    m_size = result.ec == std::errc() ? result.ptr - m_text : 0;
}

Decimal::Decimal(qint64 value)
{
    m_size = std::to_chars(m_text, m_text + sizeof m_text, value).ptr - m_text;
}

QString fixed1(double value)
{
    const Tenths tenths(value);
    return QString::fromLatin1(tenths.data(), tenths.size());
}

} // namespace vantrel
