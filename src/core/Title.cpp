/*
 * Builds the status title from a list of records. statusTitle() walks a sorted copy, picks for
 * each record either the wait reason found under its pid or the display word of its status, puts
 * the name in front when there is one, and joins the results. The functions keep no state between
 * calls.
 */
#include "Title.h"

#include "StatusMachine.h"

#include <algorithm>

namespace vantrel {

QString capitalized(const QString &text)
{
    QString result;
    result.reserve(text.size());
    bool wordStart = true;
    for (const QChar c : text) {
        if (c.isSpace()) {
            result += c;
            wordStart = true;
        } else {
            // Capitals inside a word are lowered too: "waiting FOR input" becomes "Waiting For
            // Input".
            result += wordStart ? c.toUpper() : c.toLower();
            wordStart = false;
        }
    }
    return result;
}

QString statusDisplayWord(const QString &status)
{
    if (status == Status::Idle)
        return QStringLiteral("Idle");
    if (status == Status::Running)
        return QStringLiteral("Running");
    if (status == Status::Done)
        return QStringLiteral("Done");
    return capitalized(status);
}

// Taken by value, so the sort works on its own copy and the caller's order stays as it was.
QVector<ClaudeProcess> sortedByNumber(QVector<ClaudeProcess> records)
{
    std::stable_sort(records.begin(), records.end(),
                     [](const ClaudeProcess &a, const ClaudeProcess &b) { return a.number < b.number; });
    return records;
}

QString needsYouText(const QString &reason)
{
    return QStringLiteral("Needs you: ") + reason;
}

QString statusTitle(const QVector<ClaudeProcess> &records, bool itemHasImage, const QHash<qint64, QString> &waits,
                    const QHash<qint64, QString> &names)
{
    if (records.isEmpty())
        return itemHasImage ? QString() : QStringLiteral("□");
    QStringList words;
    for (const ClaudeProcess &record : sortedByNumber(records)) {
        // Without names the list is not limited. With names, 18 records give 15 words and then "+3
        // more"; exactly 15 end the loop before this test can match.
        if (!names.isEmpty() && words.size() == kTitleInstanceLimit) {
            words.append(QStringLiteral("+") + QString::number(records.size() - kTitleInstanceLimit)
                         + QStringLiteral(" more"));
            break;
        }
        const auto wait = waits.constFind(record.pid);
        QString word = wait != waits.constEnd() ? needsYouText(*wait) : statusDisplayWord(record.status);
        if (const auto name = names.constFind(record.pid); name != names.constEnd())
            word = *name + QStringLiteral(": ") + word;
        words.append(word);
    }
    return QStringLiteral("  ") + words.join(QStringLiteral(" | "));
}

} // namespace vantrel
