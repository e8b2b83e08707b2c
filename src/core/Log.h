#pragma once

#include <QString>
#include <QStringBuilder>

#include <functional>

namespace vantrel {

// Every diagnostic is one line on standard output, written whole and at once (within
// a LogBatch, at the batch's flush) by a writer thread of its own, so a caller never
// waits for the output: a stalled pipe costs dropped lines (counted in one line once
// it takes lines again), a closed one ends the printing, neither stops the program.
// Lines from different threads never interleave. At exit what is queued still goes
// out, for at most a second. A line is written as writtenText() makes it: without
// invisible formatting controls, secrets masked.
void logLine(const QString &line);
// The same for a line writtenText() has made already: one a caller keeps from tick to
// tick while what it says stays the same.
void logWrittenLine(const QString &line);

// While one is alive on a thread, that thread's lines are gathered and go out
// together, in order, at flush() and when the batch ends: one hand-over to the
// writer and one write for many lines. Lines of other threads go out as before. A batch inside another joins
// it; only the outermost writes when it ends.
class LogBatch
{
public:
    LogBatch();
    ~LogBatch();
    LogBatch(const LogBatch &) = delete;
    LogBatch &operator=(const LogBatch &) = delete;

    // Hands the lines this thread has gathered so far to the writer, ahead of any
    // line handed over later. The writer is woken for them when the outermost batch
    // ends (or by any line written outside a batch): they are in order, not late by
    // more than the batch lasts.
    void flush();

private:
    static void handOver(bool last);
    bool m_outermost;
};

// How much goes out. A program started by the desktop (its menu entry, the login
// start) writes into the user's journal, where a line every tick adds up; there it
// keeps the warnings and errors only.
enum class LogDetail { All, WarningsAndErrors };
void setLogDetail(LogDetail detail);
LogDetail logDetail();

// Whether a line reports a problem, or the end of one: it opens with "⚠️", "Error" or
// "Process scan timed out", or it is one of the database client's lines about an
// unusable address, an unreachable or refusing database and its recovery. The "❌"
// lines are events (a process gone, a notice skipped), not failures.
bool isWarningOrError(const QString &line);

// Tests capture the lines instead of (not in addition to) printing them.
using LogSink = std::function<void(const QString &line)>;
void setLogSink(LogSink sink);

// "%.1f" of the diagnostic lines.
QString fixed1(double value);

// The same, and a whole number, as parts of a line built in one piece: in
// QStringLiteral("CPU: ") + Tenths(cpu) + u'%' the figure takes no string of its own.
template <int Room>
class AsciiFigure
{
public:
    const char *data() const { return m_text; }
    qsizetype size() const { return m_size; }

protected:
    char m_text[Room];
    qsizetype m_size = 0;
};
class Tenths : public AsciiFigure<328> // "%.1f" of the largest double
{
public:
    explicit Tenths(double value);
};
class Decimal : public AsciiFigure<24>
{
public:
    explicit Decimal(qint64 value);
};
inline QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

} // namespace vantrel

// Tenths and Decimal in QStringBuilder expressions: ASCII digits, copied straight in.
template <typename Figure>
struct QAsciiFigureConcatenable
{
    using type = Figure;
    using ConvertTo = QString;
    enum { ExactSize = true };
    static qsizetype size(const Figure &figure) { return figure.size(); }
    static void appendTo(const Figure &figure, QChar *&out)
    {
        for (qsizetype i = 0; i < figure.size(); ++i)
            *out++ = QLatin1Char(figure.data()[i]);
    }
};
template <>
struct QConcatenable<vantrel::Tenths> : QAsciiFigureConcatenable<vantrel::Tenths>
{
};
template <>
struct QConcatenable<vantrel::Decimal> : QAsciiFigureConcatenable<vantrel::Decimal>
{
};
