/*
 * Turns raw `ps` output into typed values in stages: bytes to text, text to lines, and a line to a
 * process entry or to a pair of metrics. Bad input gives nullopt from decodeUtf8,
 * parseDecimalInteger and parseProcessLine, while parseListingText and parseMetricsLine fall back
 * to empty or zero results. parseListingText takes an optional text, so a failed decode can be
 * handed straight to it. The functions share no state.
 */
#include "PsOutput.h"

#include <QStringDecoder>

namespace vantrel {

std::optional<QString> decodeUtf8(const QByteArray &bytes)
{
    // Stateless makes a sequence cut off at the end of the bytes an error instead of holding it
    // back for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() is lazy: storing its result as a QString runs the conversion, which must happen
    // before hasError() is asked.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QStringList splitLines(const QString &text)
{
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        const bool lineBreak = c == u'\n' || c == u'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028
            || c == 0x2029;
        if (lineBreak) {
            // "a\r\nb" gives "a", "" and "b", as the two characters of the pair each end a line.
            lines.append(text.mid(start, i - start));
            start = i + 1;
        }
    }
    lines.append(text.mid(start));
    return lines;
}

std::optional<qint64> parseDecimalInteger(const QString &text)
{
    qsizetype i = 0;
    if (i < text.size() && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-')))
        ++i;
    if (i == text.size())
        return std::nullopt;
    // Digits are checked here because toLongLong alone would also accept surrounding whitespace.
    for (qsizetype j = i; j < text.size(); ++j) {
        if (text.at(j) < QLatin1Char('0') || text.at(j) > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    // Only a value outside the 64-bit range still fails at this point.
    if (!ok)
        return std::nullopt;
    return value;
}

std::optional<ProcessLine> parseProcessLine(const QString &line)
{
    // Fields are runs of anything but the space character (tabs belong to a field). One
    // pass, without splitting the whole line into strings: it runs for every listed
    // process on every tick.
    const QStringView text(line);
    qsizetype at = 0;
    const auto nextField = [&text, &at]() -> QStringView {
        while (at < text.size() && text.at(at) == QLatin1Char(' '))
            ++at;
        const qsizetype start = at;
        while (at < text.size() && text.at(at) != QLatin1Char(' '))
            ++at;
        return text.mid(start, at - start);
    };
    QStringView pidField;
    QStringView stateField;
    // Counted from 0, field 1 is the pid and field 7 the state.
    for (int field = 0; field < 10; ++field) {
        const QStringView value = nextField();
        if (value.isEmpty())
            return std::nullopt; // ten fields or fewer
        if (field == 1)
            pidField = value;
        else if (field == 7)
            stateField = value;
    }
    // Fields 11 on, joined with single spaces.
    QString command;
    for (QStringView value = nextField(); !value.isEmpty(); value = nextField()) {
        if (!command.isEmpty())
            command += QLatin1Char(' ');
        command += value;
    }
    if (command.isEmpty())
        return std::nullopt;
    const std::optional<qint64> pid = parseDecimalInteger(pidField.toString());
    if (!pid)
        return std::nullopt;
    return ProcessLine{*pid, command, stateField.startsWith(QLatin1Char('Z'))};
}

ListingText parseListingText(const std::optional<QString> &text)
{
    ListingText listing;
    if (!text || text->isEmpty())
        return listing;
    const QStringList lines = splitLines(*text);
    // Counts empty and unparsable lines too, so it can exceed the number of processes: "\n" counts
    // as two lines.
    listing.lineCount = int(lines.size());
    for (const QString &line : lines) {
        if (line.isEmpty())
            continue;
        if (std::optional<ProcessLine> process = parseProcessLine(line))
            listing.processes.append(std::move(*process));
    }
    return listing;
}

ProcessMetrics parseMetricsLine(const QString &text)
{
    const QStringList pieces = text.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (pieces.size() < 3)
        return {};
    ProcessMetrics metrics;
    bool ok = false;
    const double cpu = pieces.at(0).toDouble(&ok);
    metrics.cpu = ok ? cpu : 0.0;
    // "1.5 0.3 2047" gives cpu 1.5 and 1 MB; the middle piece is ignored, and an unreadable number
    // becomes 0 without spoiling the other.
    const std::optional<qint64> rss = parseDecimalInteger(pieces.at(2));
    metrics.memoryMegabytes = rss ? kilobytesToMegabytes(*rss) : 0;
    return metrics;
}

} // namespace vantrel
