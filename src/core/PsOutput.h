#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>

namespace vantrel {

// Strict UTF-8 decoding: bytes that are not valid UTF-8 give no text.
std::optional<QString> decodeUtf8(const QByteArray &bytes);

// Splits at every line-break character, each one a separator of its own;
// a final line break yields a last, empty line.
QStringList splitLines(const QString &text);

struct ProcessLine
{
    qint64 pid = 0;
    QString command; // fields 11.. joined with single spaces
    bool zombie = false; // its STAT field (the 8th) starts with "Z": the process has ended
};

// One line of `ps aux`: more than ten space-separated fields and a decimal pid.
std::optional<ProcessLine> parseProcessLine(const QString &line);

// The output of the process-table pipeline: how many lines it has (0 when there is no
// text or it is empty), and the lines that name a process, in order.
struct ListingText
{
    int lineCount = 0;
    QVector<ProcessLine> processes;
};
ListingText parseListingText(const std::optional<QString> &text);

// Parses a decimal integer ("+12", "-3", "0042"); nothing else.
std::optional<qint64> parseDecimalInteger(const QString &text);

struct ProcessMetrics
{
    double cpu = 0.0;
    qint64 memoryMegabytes = 0;
    bool operator==(const ProcessMetrics &o) const { return cpu == o.cpu && memoryMegabytes == o.memoryMegabytes; }
};

// The "%cpu %mem rss" line of the per-process `ps` query.
ProcessMetrics parseMetricsLine(const QString &text);

// Kilobytes to whole megabytes, fraction dropped.
inline qint64 kilobytesToMegabytes(qint64 kilobytes) { return kilobytes / 1024; }

} // namespace vantrel
