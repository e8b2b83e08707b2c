#include "Secrets.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QtAlgorithms>
#include <QStringList>

#include <array>
#include <iterator>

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

// What every mark of a secret that maskSecrets looks for begins with, lower case: text
// without any of them (in either case) holds nothing it masks.
constexpr QLatin1String kSecretMarks[] = {
    QLatin1String("key"),  QLatin1String("token"), QLatin1String("secret"), QLatin1String("pass"),
    QLatin1String("pwd"),  QLatin1String("auth"),  QLatin1String("credential"), QLatin1String("bearer"),
    QLatin1String("cookie"), QLatin1String("sk-"), QLatin1String("gh"),     QLatin1String("xox"),
    QLatin1String("akia"), QLatin1String("@"),
};

char16_t foldAscii(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
}

// Which marks an ASCII character, either case, begins.
const std::array<quint16, 128> &marksBegunBy()
{
    static const auto table = [] {
        std::array<quint16, 128> table{};
        for (size_t m = 0; m < std::size(kSecretMarks); ++m) {
            const char first = kSecretMarks[m].front().toLatin1();
            table[size_t(first)] |= quint16(1u << m);
            if (first >= 'a' && first <= 'z')
                table[size_t(first - 32)] |= quint16(1u << m);
        }
        return table;
    }();
    return table;
}

// Whether one of the marks that `unit` (ASCII) begins starts at units[i].
bool markAt(const char16_t *units, qsizetype size, qsizetype i, quint16 begun)
{
    for (; begun != 0; begun &= quint16(begun - 1)) {
        const QLatin1String &mark = kSecretMarks[qCountTrailingZeroBits(begun)];
        if (mark.size() > size - i)
            continue;
        qsizetype j = 1;
        while (j < mark.size() && foldAscii(units[i + j]) == char16_t(mark.at(j).unicode()))
            ++j;
        if (j == mark.size())
            return true;
    }
    return false;
}

// Quick test for text that cannot hold anything maskSecrets masks: most lines.
bool mayHoldSecrets(const QString &text)
{
    // Every diagnostic line passes here, every tick: one pass with ASCII folding instead
    // of a case-insensitive search per mark. Most characters of a line begin no mark and
    // are passed over with one look-up; the rest try only their own.
    const char16_t *units = reinterpret_cast<const char16_t *>(text.constData());
    const qsizetype size = text.size();
    const std::array<quint16, 128> &begins = marksBegunBy();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = units[i];
        if (unit > 127) {
            // Outside ASCII only the Kelvin sign and the long s fold to a mark's
            // letters: text holding either takes the full search.
            if (unit == 0x212A || unit == 0x017F) {
                for (const QLatin1String &mark : kSecretMarks) {
                    if (text.contains(mark, Qt::CaseInsensitive))
                        return true;
                }
                return false;
            }
            continue;
        }
        if (begins[unit] && markAt(units, size, i, begins[unit]))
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

namespace {

// Code points, a surrogate pair read as one; an unpaired surrogate stands alone.
char32_t codePointAt(const QString &text, qsizetype at, qsizetype &length)
{
    const QChar c = text.at(at);
    if (c.isHighSurrogate() && at + 1 < text.size() && text.at(at + 1).isLowSurrogate()) {
        length = 2;
        return QChar::surrogateToUcs4(c, text.at(at + 1));
    }
    length = 1;
    return c.unicode();
}

bool isPictographic(char32_t u)
{
    return (u >= 0x1F000 && u <= 0x1FAFF) || (u >= 0x2600 && u <= 0x27BF) || (u >= 0x2300 && u <= 0x23FF)
        || (u >= 0x2B00 && u <= 0x2BFF) || u == 0xFE0F || u == 0x2640 || u == 0x2642 || u == 0x2695;
}

// Scripts whose letters join, where a (non-)joiner between two letters changes how the
// word is drawn: Arabic, Syriac, N'Ko, the Indic scripts, Mongolian.
bool isJoiningScriptLetter(char32_t u)
{
    return (u >= 0x0600 && u <= 0x08FF && QChar::isLetterOrNumber(u)) || (u >= 0x0600 && u <= 0x08FF && QChar::isMark(u))
        || (u >= 0x0900 && u <= 0x0DFF) || (u >= 0x1800 && u <= 0x18AF) || (u >= 0xFB50 && u <= 0xFDFF)
        || (u >= 0xFE70 && u <= 0xFEFC);
}

// Characters that no reader sees but that change what a text reads as: the format
// characters (bidirectional embeddings, overrides, isolates and marks, zero-width
// spaces, word joiners, the byte order mark, soft hyphens, tags) and the invisible
// separators.
bool isInvisible(char32_t u)
{
    if (u < 0xAD)
        return false;
    // Prepended concatenation marks: visible signs, though classed as format characters.
    if ((u >= 0x0600 && u <= 0x0605) || u == 0x06DD || u == 0x070F || u == 0x0890 || u == 0x0891 || u == 0x08E2
        || u == 0x110BD || u == 0x110CD)
        return false;
    if (u >= 0x200B && u <= 0x200F)
        return true;
    return QChar::category(u) == QChar::Other_Format;
}

// Line and paragraph breaks and tabs read as a blank: the text stays one line.
bool isBreak(char32_t u)
{
    return u == 0x09 || u == 0x0A || u == 0x0B || u == 0x0C || u == 0x0D || u == 0x85 || u == 0x2028 || u == 0x2029;
}

bool isControl(char32_t u)
{
    return u < 0x20 || (u >= 0x7F && u <= 0x9F);
}

// Where the escape sequence starting at `at` (ESC, or an 8-bit introducer) ends: the
// index after it. A string sequence (OSC, DCS, SOS, PM, APC) runs to its terminator
// (BEL, ESC \ or ST), and without one to the end of the text; a control sequence (CSI)
// to its final byte; any other escape takes its intermediates and final byte.
qsizetype escapeEnd(const QString &text, qsizetype at)
{
    const qsizetype size = text.size();
    char16_t kind = text.at(at).unicode();
    qsizetype i = at + 1;
    if (kind == 0x1B) {
        if (i >= size)
            return size;
        const char16_t next = text.at(i).unicode();
        if (next == u'[' || next == u']' || next == u'P' || next == u'X' || next == u'^' || next == u'_') {
            kind = next == u'[' ? 0x9B : next == u']' ? 0x9D : next == u'P' ? 0x90 : next == u'X' ? 0x98
                : next == u'^' ? 0x9E : 0x9F;
            ++i;
        } else {
            // nF/Fp/Fe/Fs escapes: intermediates 0x20-0x2F, then one final byte.
            while (i < size && text.at(i).unicode() >= 0x20 && text.at(i).unicode() <= 0x2F)
                ++i;
            if (i < size && text.at(i).unicode() >= 0x30 && text.at(i).unicode() <= 0x7E)
                ++i;
            return i;
        }
    }
    if (kind == 0x9B) {
        while (i < size && text.at(i).unicode() >= 0x30 && text.at(i).unicode() <= 0x3F)
            ++i;
        while (i < size && text.at(i).unicode() >= 0x20 && text.at(i).unicode() <= 0x2F)
            ++i;
        if (i < size && text.at(i).unicode() >= 0x40 && text.at(i).unicode() <= 0x7E)
            ++i;
        return i;
    }
    if (kind == 0x9D || kind == 0x90 || kind == 0x98 || kind == 0x9E || kind == 0x9F) {
        for (; i < size; ++i) {
            const char16_t c = text.at(i).unicode();
            if (c == 0x07 || c == 0x9C)
                return i + 1;
            if (c == 0x1B)
                return i + 1 < size && text.at(i + 1).unicode() == u'\\' ? i + 2 : i + 1;
        }
        return size;
    }
    return i; // a lone 8-bit control
}

bool isEscapeIntroducer(char32_t u)
{
    return u == 0x1B || u == 0x9B || u == 0x9D || u == 0x90 || u == 0x98 || u == 0x9E || u == 0x9F;
}

// The text without invisible characters; with `controlsToo` also without control
// characters and whole escape sequences, and with breaks turned into blanks.
QString filtered(const QString &text, bool controlsToo)
{
    QString result;
    bool changed = false;
    const auto startChange = [&](qsizetype at) {
        if (!changed) {
            // Most text holds nothing to drop and is handed back as it is.
            result = text.left(at);
            result.reserve(text.size());
            changed = true;
        }
    };
    char32_t previous = 0;
    for (qsizetype at = 0, length = 1; at < text.size(); at += length) {
        // Printable ASCII, most of every line, is kept as it is without a closer look.
        if (const char16_t unit = text.at(at).unicode(); unit >= 0x20 && unit < 0x7F) {
            length = 1;
            previous = unit;
            if (changed)
                result += QChar(unit);
            continue;
        }
        const char32_t u = codePointAt(text, at, length);
        if (controlsToo && isEscapeIntroducer(u)) {
            startChange(at);
            length = escapeEnd(text, at) - at;
            continue;
        }
        if (controlsToo && isBreak(u)) {
            startChange(at);
            result += QLatin1Char(' ');
            previous = ' ';
            continue;
        }
        bool drop = (controlsToo && isControl(u)) || QChar::isSurrogate(u);
        if (!drop && isInvisible(u)) {
            drop = true;
            // Joiners stay where a script or an emoji sequence needs them: between two
            // pictographs (ZWJ), or two letters of a joining script (ZWNJ, ZWJ).
            if ((u == 0x200C || u == 0x200D) && at + 1 < text.size()) {
                qsizetype nextLength = 1;
                const char32_t next = codePointAt(text, at + 1, nextLength);
                if ((u == 0x200D && isPictographic(previous) && isPictographic(next))
                    || (isJoiningScriptLetter(previous) && isJoiningScriptLetter(next)))
                    drop = false;
            }
        }
        if (drop) {
            startChange(at);
            continue;
        }
        previous = u;
        if (changed)
            result += QStringView(text).mid(at, length);
    }
    return changed ? result : text;
}

} // namespace

QString withoutInvisibleControls(const QString &text)
{
    return filtered(text, false);
}

QString withoutControls(const QString &text)
{
    return filtered(text, true);
}

QString cutText(const QString &text, int limit)
{
    if (limit <= 0)
        return QString();
    if (text.size() <= limit)
        return text;
    // The last user-perceived character boundary that leaves room for the ellipsis.
    qsizetype keep = 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype at = finder.toNextBoundary(); at > 0 && at <= limit - 1; at = finder.toNextBoundary())
        keep = at;
    return text.left(keep) + QChar(0x2026);
}

namespace {

// Whether writtenText would hand `text` back as it is: nothing in it to drop, turn into a
// blank or mask. One pass, for the lines most text is (printable ASCII and pictographs
// without a mark of a secret); whatever takes a closer look makes it false, and the full
// treatment decides.
bool isWrittenAlready(const QString &text)
{
    const char16_t *units = reinterpret_cast<const char16_t *>(text.constData());
    const qsizetype size = text.size();
    const std::array<quint16, 128> &begins = marksBegunBy();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = units[i];
        if (unit < 0x80) {
            if (unit < 0x20 || unit == 0x7F)
                return false; // a control or an escape
            if (begins[unit] && markAt(units, size, i, begins[unit]))
                return false;
            continue;
        }
        if (unit <= 0x9F)
            return false; // C1 controls
        if (unit < 0xAD)
            continue;
        char32_t u = unit;
        if (QChar::isHighSurrogate(unit) && i + 1 < size && QChar::isLowSurrogate(units[i + 1])) {
            u = QChar::surrogateToUcs4(unit, units[i + 1]);
            ++i;
        } else if (QChar::isSurrogate(unit)) {
            return false; // unpaired
        }
        // Breaks, letters that fold to a mark's, and anything invisible (joiners too).
        if (u == 0x2028 || u == 0x2029 || u == 0x212A || u == 0x017F || isInvisible(u))
            return false;
    }
    return true;
}

} // namespace

QString writtenText(const QString &text)
{
    if (isWrittenAlready(text))
        return text;
    return maskSecrets(withoutControls(text));
}

QString writtenText(const QString &text, int limit)
{
    // Masked and stripped before the cut, so that no cut leaves a secret too short to
    // be known as one nor half an escape sequence. Beyond 64 Ki units (far past any
    // cut) nothing is looked at.
    constexpr qsizetype kLook = 64 * 1024;
    return cutText(writtenText(text.size() > kLook ? text.left(kLook) : text), limit);
}

} // namespace vantrel
