#include "PromptTyping.h"

#include <QRegularExpression>
#include <QStringList>

namespace vantrel {

std::optional<QString> choiceKeyOnScreen(const QString &screen, PromptChoice choice)
{
    // The CLI lists its choices numbered, the selected one behind a pointer:
    //  ❯ 1. Yes
    //    2. Yes, and always allow …
    //    3. No
    // Only the screen's end counts: the prompt is drawn below the conversation.
    // The pointer may be drawn as another character where the terminal lacks it.
    static const QRegularExpression yes(QStringLiteral("^\\s*(?:[^\\s\\d]\\s*)?1\\. Yes\\s*$"));
    static const QRegularExpression no(QStringLiteral("^\\s*(?:[^\\s\\d]\\s*)?([2-9])\\. No\\b"));
    // A tall window's screen ends in blank rows below the prompt (kitty's get-text gives them all).
    QStringList lines = screen.split(QLatin1Char('\n'));
    while (!lines.isEmpty() && lines.constLast().trimmed().isEmpty())
        lines.removeLast();
    if (lines.size() > 40)
        lines = lines.mid(lines.size() - 40);
    bool yesShown = false;
    std::optional<QString> noKey;
    for (const QString &line : std::as_const(lines)) {
        if (yes.match(line).hasMatch())
            yesShown = true;
        else if (const QRegularExpressionMatch match = no.match(line); match.hasMatch() && yesShown)
            noKey = match.captured(1);
    }
    if (!yesShown || !noKey)
        return std::nullopt;
    return choice == PromptChoice::AllowOnce ? QStringLiteral("1") : *noKey;
}

} // namespace vantrel
