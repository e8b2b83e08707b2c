/*
 * Builds the short texts that describe a permission prompt's tool call, the answer to it and a
 * phone's key; answerLogLine() puts the call's and the answer's texts together.
 */
#include "PromptAnswer.h"

#include "Secrets.h"

#include <QCryptographicHash>

namespace vantrel {

bool PendingToolCall::operator==(const PendingToolCall &other) const
{
    return id == other.id && tool == other.tool && input == other.input;
}

QString toolCallSummary(const PendingToolCall &call, int limit)
{
    // Blank input leaves the tool's name alone, without a trailing colon.
    const QString input = call.input.trimmed();
    const QString text = input.isEmpty() ? call.tool : call.tool + QStringLiteral(": ") + input;
    return writtenText(text, limit);
}

QString choiceText(PromptChoice choice)
{
    return choice == PromptChoice::AllowOnce ? QStringLiteral("allowed once") : QStringLiteral("denied");
}

QString answerLogLine(const PromptAnswer &answer, const PendingToolCall &call)
{
    // The three strings go into one arg() call, so a "%3" inside a tool's input is not taken for a
    // placeholder.
    return QStringLiteral("✋ [Answer] PID %1: %2 from %3 (%4)")
        .arg(answer.pid)
        .arg(choiceText(answer.choice), writtenText(answer.from, 40), toolCallSummary(call));
}

QString keyFingerprint(const QByteArray &rawPublicKey)
{
    // The first left(4) counts raw bytes, which give the eight digits split below.
    const QByteArray hex = QCryptographicHash::hash(rawPublicKey, QCryptographicHash::Sha256).left(4).toHex().toUpper();
    return QString::fromLatin1(hex.left(4)) + QLatin1Char(' ') + QString::fromLatin1(hex.mid(4, 4));
}

} // namespace vantrel
