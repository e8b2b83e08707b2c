#include "Secrets.h"

#include <QRegularExpression>
#include <QStringList>

namespace vantrel {
namespace {

// The parts of a name, lower case: split at "-", "_", ".", blanks, and where a small
// letter or digit meets a capital ("apiKey", "XApiKey").
QStringList nameParts(const QString &name)
{
    QStringList parts;
    QString part;
    const auto finish = [&] {
        if (!part.isEmpty())
            parts.append(part.toLower());
        part.clear();
    };
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        if (c == QLatin1Char('-') || c == QLatin1Char('_') || c == QLatin1Char('.') || c.isSpace()) {
            finish();
            continue;
        }
        if (c.isUpper() && !part.isEmpty()) {
            const QChar before = part.back();
            const bool nextSmall = i + 1 < name.size() && name.at(i + 1).isLower();
            if (before.isLower() || before.isDigit() || (before.isUpper() && nextSmall))
                finish();
        }
        part += c;
    }
    finish();
    return parts;
}

bool partNamesASecret(const QString &part)
{
    static const QStringList whole{
        QStringLiteral("pass"),         QStringLiteral("pwd"),           QStringLiteral("cookie"),
        QStringLiteral("passphrase"),   QStringLiteral("authorization"), QStringLiteral("authentication"),
        QStringLiteral("credentials"),  QStringLiteral("secrets"),
    };
    static const QStringList endings{
        QStringLiteral("token"), QStringLiteral("secret"),     QStringLiteral("password"), QStringLiteral("passwd"),
        QStringLiteral("key"),   QStringLiteral("auth"),       QStringLiteral("credential"), QStringLiteral("bearer"),
    };
    if (whole.contains(part))
        return true;
    for (const QString &ending : endings) {
        if (part.endsWith(ending))
            return true;
    }
    return false;
}

// Words that name an authentication scheme rather than being its secret.
bool isAuthScheme(QString word)
{
    static const QStringList schemes{QStringLiteral("bearer"), QStringLiteral("basic"), QStringLiteral("digest"),
                                     QStringLiteral("token"),  QStringLiteral("negotiate"), QStringLiteral("ntlm")};
    while (!word.isEmpty() && (word.front() == QLatin1Char('\'') || word.front() == QLatin1Char('"')))
        word.remove(0, 1);
    return schemes.contains(word.toLower());
}

// Every match of `pattern` in `text` whose capture `nameGroup` names a secret has its
// capture `valueGroup` replaced by the mask.
QString maskMatches(const QString &text, const QRegularExpression &pattern, int nameGroup, int valueGroup)
{
    QString result;
    qsizetype copied = 0;
    QRegularExpressionMatchIterator matches = pattern.globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        if (match.capturedLength(valueGroup) == 0 || !namesASecret(match.captured(nameGroup)))
            continue;
        result += QStringView(text).mid(copied, match.capturedStart(valueGroup) - copied);
        result += kMaskedValue;
        copied = match.capturedEnd(valueGroup);
    }
    if (copied == 0)
        return text;
    result += QStringView(text).mid(copied);
    return result;
}

// Secrets inside one word or value that carry their own marks: a header with its
// value ("x-api-key:…"), query parameters, a password in a URL, key-shaped tokens.
// `maskNext` is set when the secret is the next word ("Authorization:Bearer …").
QString maskWithinWord(const QString &word, bool &maskNext)
{
    static const QRegularExpression header(QStringLiteral("^(['\"]?)([A-Za-z][A-Za-z0-9_-]*):(?!//)(.+)$"));
    static const QRegularExpression query(QStringLiteral("[?&;]([^=&#?;\\s]+)=([^&#;\\s'\"]*)"));
    static const QRegularExpression urlPassword(QStringLiteral("(://[^/\\s:@]+:)([^/\\s@]+)(@)"));
    static const QRegularExpression keyShaped(
        QStringLiteral("\\b(sk-[A-Za-z0-9][A-Za-z0-9_-]{7,}|gh[pousr]_[A-Za-z0-9]{16,}|github_pat_[A-Za-z0-9_]{16,}"
                       "|xox[abposr]-[A-Za-z0-9-]{8,}|AKIA[0-9A-Z]{16})"));
    const QRegularExpressionMatch named = header.match(word);
    if (named.hasMatch() && namesASecret(named.captured(2))) {
        if (isAuthScheme(named.captured(3))) {
            maskNext = true;
            return word;
        }
        return named.captured(1) + named.captured(2) + QLatin1Char(':') + kMaskedValue;
    }
    QString text = maskMatches(word, query, 1, 2);
    text.replace(urlPassword, QStringLiteral("\\1") + kMaskedValue + QStringLiteral("\\3"));
    text.replace(keyShaped, kMaskedValue);
    return text;
}

// Quick test for text that cannot hold anything maskSecrets masks: most lines.
bool mayHoldSecrets(const QString &text)
{
    static const QLatin1String marks[] = {
        QLatin1String("key"),  QLatin1String("token"), QLatin1String("secret"), QLatin1String("pass"),
        QLatin1String("pwd"),  QLatin1String("auth"),  QLatin1String("credential"), QLatin1String("bearer"),
        QLatin1String("cookie"), QLatin1String("sk-"), QLatin1String("gh"),     QLatin1String("xox"),
        QLatin1String("akia"), QLatin1String("@"),
    };
    for (const QLatin1String &mark : marks) {
        if (text.contains(mark, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

} // namespace

bool namesASecret(const QString &name)
{
    for (const QString &part : nameParts(name)) {
        if (partNamesASecret(part))
            return true;
    }
    return false;
}

QString maskSecrets(const QString &command)
{
    if (!mayHoldSecrets(command))
        return command;

    // JSON first, as its pairs may span words: {"apiKey": "…"}.
    static const QRegularExpression json(
        QStringLiteral("\"((?:[^\"\\\\]|\\\\.)*)\"\\s*:\\s*\"((?:[^\"\\\\]|\\\\.)*)\""));
    const QString text = maskMatches(command, json, 1, 2);

    // Then word by word, keeping the spacing: a word is a run of non-blank characters.
    static const QRegularExpression word(QStringLiteral("\\S+"));
    static const QRegularExpression option(QStringLiteral("^(-{1,2}[A-Za-z][A-Za-z0-9_.-]*)(=)(.+)$"));
    static const QRegularExpression bareOption(QStringLiteral("^-{1,2}([A-Za-z][A-Za-z0-9_.-]*)$"));
    static const QRegularExpression assignment(QStringLiteral("^([A-Za-z_][A-Za-z0-9_.-]*)(=)(.+)$"));
    static const QRegularExpression headerName(QStringLiteral("^['\"]?([A-Za-z][A-Za-z0-9_-]*):$"));

    QString result;
    qsizetype copied = 0;
    bool maskNext = false;
    QRegularExpressionMatchIterator words = word.globalMatch(text);
    while (words.hasNext()) {
        const QRegularExpressionMatch match = words.next();
        QString current = match.captured();
        if (maskNext && !current.startsWith(QLatin1Char('-'))) {
            // "Authorization: Bearer …": the scheme stays, the word after it goes.
            if (!isAuthScheme(current)) {
                current = kMaskedValue;
                maskNext = false;
            }
        } else {
            maskNext = false;
            QRegularExpressionMatch part;
            if ((part = option.match(current)).hasMatch() || (part = assignment.match(current)).hasMatch()) {
                if (namesASecret(part.captured(1)))
                    current = part.captured(1) + part.captured(2) + kMaskedValue;
                else // "--header=x-api-key:…", "URL=https://…?token=…"
                    current = part.captured(1) + part.captured(2) + maskWithinWord(part.captured(3), maskNext);
            } else if ((part = bareOption.match(current)).hasMatch() && namesASecret(part.captured(1))) {
                maskNext = true; // "--token VALUE"
            } else if ((part = headerName.match(current)).hasMatch() && namesASecret(part.captured(1))) {
                maskNext = true; // "Authorization: …"
            } else if (current.compare(QLatin1String("Bearer"), Qt::CaseInsensitive) == 0) {
                maskNext = true;
            } else {
                current = maskWithinWord(current, maskNext);
            }
        }
        result += QStringView(text).mid(copied, match.capturedStart() - copied);
        result += current;
        copied = match.capturedEnd();
    }
    result += QStringView(text).mid(copied);
    return result;
}

QString withoutInvisibleControls(const QString &text)
{
    const auto invisible = [](char32_t u) {
        if (u < 0xAD)
            return false;
        if (u == 0x200C || u == 0x200D) // joiners: scripts and emoji sequences need them
            return false;
        // Prepended concatenation marks: visible signs, though classed as format characters.
        if ((u >= 0x0600 && u <= 0x0605) || u == 0x06DD || u == 0x070F || u == 0x0890 || u == 0x0891 || u == 0x08E2
            || u == 0x110BD || u == 0x110CD)
            return false;
        return QChar::category(u) == QChar::Other_Format;
    };
    // Code points, a surrogate pair read as one; an unpaired surrogate stands alone.
    const auto codePointAt = [&text](qsizetype at, qsizetype &length) -> char32_t {
        const QChar c = text.at(at);
        if (c.isHighSurrogate() && at + 1 < text.size() && text.at(at + 1).isLowSurrogate()) {
            length = 2;
            return QChar::surrogateToUcs4(c, text.at(at + 1));
        }
        length = 1;
        return c.unicode();
    };
    QString result;
    bool changed = false;
    for (qsizetype at = 0, length = 1; at < text.size(); at += length) {
        const char32_t u = codePointAt(at, length);
        if (invisible(u)) {
            if (!changed) {
                // Most text holds none and is handed back as it is.
                result = text.left(at);
                result.reserve(text.size());
                changed = true;
            }
            continue;
        }
        if (changed)
            result += QStringView(text).mid(at, length);
    }
    return changed ? result : text;
}

QString writtenText(const QString &text)
{
    return maskSecrets(withoutInvisibleControls(text));
}

} // namespace vantrel
