#include "CommandText.h"

#include <QStringList>

namespace vantrel {
namespace {

QStringList splitAtSpaces(const QString &text)
{
    return text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// First word reduced to its last path component, then the remaining words.
QString nameAndRest(const QStringList &words)
{
    const QString &first = words.first();
    const QStringList pieces = first.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QString name = pieces.isEmpty() ? first : pieces.last();
    const QString rest = words.mid(1).join(QLatin1Char(' '));
    return rest.isEmpty() ? name : name + QLatin1Char(' ') + rest;
}

bool isBlank(QChar c)
{
    // White space that is not a line break.
    if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar(0x0B) || c == QChar(0x0C)
        || c == QChar(0x85) || c == QChar(0x2028) || c == QChar(0x2029))
        return false;
    return c.isSpace();
}

QString trimWhere(const QString &text, bool (*drop)(QChar))
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && drop(text.at(begin)))
        ++begin;
    while (end > begin && drop(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

bool isQuote(QChar c)
{
    return c == QLatin1Char('"') || c == QLatin1Char('\'');
}

// "-c" standing as an argument of its own. A "-c" inside another word
// ("--continue") does not make a shell launcher.
qsizetype findShellCommandFlag(const QString &raw)
{
    const QLatin1String flag("-c");
    for (qsizetype at = raw.indexOf(flag); at >= 0; at = raw.indexOf(flag, at + 1)) {
        const bool startsWord = at == 0 || raw.at(at - 1) == QLatin1Char(' ');
        const qsizetype after = at + flag.size();
        const bool endsWord = after == raw.size() || raw.at(after) == QLatin1Char(' ');
        if (startsWord && endsWord)
            return at;
    }
    return -1;
}

} // namespace

QString extractMeaningfulCommand(const QString &raw)
{
    const QLatin1String claude("claude");

    // From the first "claude" on: the program's name and its arguments.
    const auto fromClaude = [&] {
        const QStringList words = splitAtSpaces(raw.mid(raw.indexOf(claude)));
        return words.isEmpty() ? QString(claude) : nameAndRest(words);
    };

    // A: node launcher.
    if (raw.contains(QLatin1String("node")) && raw.contains(claude))
        return fromClaude();

    // B: shell launcher, "<shell> -c <command>".
    if (raw.contains(QLatin1String("/bin/zsh")) || raw.contains(QLatin1String("/bin/bash"))
        || raw.contains(QLatin1String("/bin/sh"))) {
        const qsizetype flag = findShellCommandFlag(raw);
        if (flag >= 0) {
            QString text = trimWhere(raw.mid(flag + 2), isBlank);
            text = trimWhere(text, isQuote);
            return trimWhere(text, isBlank);
        }
        // A shell running the claude script by path: show the script, not the shell.
        if (raw.contains(claude))
            return fromClaude();
    }

    // C: path launcher.
    if (raw.contains(QLatin1Char('/')) && raw.contains(claude)) {
        const QStringList words = splitAtSpaces(raw);
        return words.isEmpty() ? raw : nameAndRest(words);
    }

    // D.
    return raw;
}

} // namespace vantrel
