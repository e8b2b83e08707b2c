#include "Secrets.h"

#include <QRegularExpression>
#include <QStringList>

namespace vantrel {
namespace {

// Parts of a name (split at "-", "_" and ".") that mark its value as secret.
bool namesASecret(const QString &name)
{
    static const QStringList secretParts{
        QStringLiteral("key"),      QStringLiteral("apikey"),   QStringLiteral("token"),
        QStringLiteral("secret"),   QStringLiteral("password"), QStringLiteral("passwd"),
        QStringLiteral("pwd"),      QStringLiteral("pass"),     QStringLiteral("credential"),
        QStringLiteral("credentials"), QStringLiteral("auth"),  QStringLiteral("cookie"),
    };
    static const QRegularExpression separators(QStringLiteral("[-_.]+"));
    for (const QString &part : name.toLower().split(separators, Qt::SkipEmptyParts)) {
        if (secretParts.contains(part))
            return true;
    }
    return false;
}

} // namespace

QString maskSecrets(const QString &command)
{
    // Word by word, keeping the spacing: a word is a run of non-blank characters.
    static const QRegularExpression word(QStringLiteral("\\S+"));
    static const QRegularExpression option(QStringLiteral("^(-{1,2}[A-Za-z][A-Za-z0-9_.-]*)(=)(.+)$"));
    static const QRegularExpression bareOption(QStringLiteral("^-{1,2}([A-Za-z][A-Za-z0-9_.-]*)$"));
    static const QRegularExpression assignment(QStringLiteral("^([A-Za-z_][A-Za-z0-9_]*)(=)(.+)$"));
    static const QRegularExpression urlPassword(QStringLiteral("(://[^/\\s:@]+:)([^/\\s@]+)(@)"));
    static const QRegularExpression keyShaped(
        QStringLiteral("\\b(sk-[A-Za-z0-9][A-Za-z0-9_-]{7,}|gh[pousr]_[A-Za-z0-9]{16,}|github_pat_[A-Za-z0-9_]{16,}"
                       "|xox[abposr]-[A-Za-z0-9-]{8,}|AKIA[0-9A-Z]{16})"));

    QString result;
    qsizetype copied = 0;
    bool maskNext = false;
    QRegularExpressionMatchIterator words = word.globalMatch(command);
    while (words.hasNext()) {
        const QRegularExpressionMatch match = words.next();
        QString text = match.captured();
        if (maskNext && !text.startsWith(QLatin1Char('-'))) {
            text = kMaskedValue;
            maskNext = false;
        } else {
            maskNext = false;
            QRegularExpressionMatch part;
            if ((part = option.match(text)).hasMatch() && namesASecret(part.captured(1))) {
                text = part.captured(1) + part.captured(2) + kMaskedValue;
            } else if ((part = assignment.match(text)).hasMatch() && namesASecret(part.captured(1))) {
                text = part.captured(1) + part.captured(2) + kMaskedValue;
            } else if ((part = bareOption.match(text)).hasMatch() && namesASecret(part.captured(1))) {
                maskNext = true; // "--token VALUE"
            } else if (text.compare(QLatin1String("Bearer"), Qt::CaseInsensitive) == 0) {
                maskNext = true;
            } else {
                text.replace(urlPassword, QStringLiteral("\\1") + kMaskedValue + QStringLiteral("\\3"));
                text.replace(keyShaped, kMaskedValue);
            }
        }
        result += command.mid(copied, match.capturedStart() - copied);
        result += text;
        copied = match.capturedEnd();
    }
    result += command.mid(copied);
    return result;
}

QString withoutBidiControls(const QString &text)
{
    QString result;
    result.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool control = (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069) || u == 0x200E
                             || u == 0x200F || u == 0x061C;
        if (!control)
            result += c;
    }
    return result;
}

} // namespace vantrel
