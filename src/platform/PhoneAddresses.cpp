/*
 * Resolves two web addresses from layered sources, then checks, displays and links them. Each
 * lookup tries the stored preference first and otherwise returns the environment or build result,
 * with the winning source travelling alongside the text. Nothing is cached, so a changed
 * preference shows at the next call. The lookups only pick and trim; whether an address is
 * acceptable is a separate question for phoneAddressProblem. Display runs through the script
 * check, so a host that mixes alphabets appears in punycode.
 */
#include "PhoneAddresses.h"

#include "Preferences.h"

#include <QHostAddress>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <initializer_list>

#ifndef VANTREL_BUILD_DATABASE_URL
#define VANTREL_BUILD_DATABASE_URL ""
#endif
#ifndef VANTREL_BUILD_COMPANION_URL
#define VANTREL_BUILD_COMPANION_URL ""
#endif

namespace vantrel {
namespace {

// Blank counts as unset at both levels: a variable holding only spaces falls through to the
// build's value. With neither, the result has an empty url and source None.
PhoneAddress fallback(const char *environmentVariable, const QString &built)
{
    const QString fromEnvironment = qEnvironmentVariable(environmentVariable).trimmed();
    if (!fromEnvironment.isEmpty())
        return {fromEnvironment, AddressSource::Environment};
    if (!built.trimmed().isEmpty())
        return {built.trimmed(), AddressSource::Build};
    return {};
}

// A stored value of only spaces does not hide the lower levels; `otherwise` is then returned
// whole, with its own source.
PhoneAddress chosen(const Preferences &preferences, const QString &key, const PhoneAddress &otherwise)
{
    const QString stored = preferences.string(key).value_or(QString()).trimmed();
    if (!stored.isEmpty())
        return {stored, AddressSource::Settings};
    return otherwise;
}

} // namespace

PhoneAddress databaseAddressDefault()
{
    return fallback("VANTREL_DATABASE_URL", QStringLiteral(VANTREL_BUILD_DATABASE_URL));
}

PhoneAddress companionAddressDefault()
{
    return fallback("VANTREL_COMPANION_URL", QStringLiteral(VANTREL_BUILD_COMPANION_URL));
}

PhoneAddress databaseAddress(const Preferences &preferences)
{
    return chosen(preferences, PreferenceKey::DatabaseUrl, databaseAddressDefault());
}

PhoneAddress companionAddress(const Preferences &preferences)
{
    return chosen(preferences, PreferenceKey::CompanionUrl, companionAddressDefault());
}

bool hostMixesScripts(const QString &host)
{
    // Going to ACE and back gives both spellings of a host the same Unicode form. Without
    // IgnoreIDNWhitelist, Qt may leave "xn--" labels encoded, and those would look purely Latin.
    const QString unicode = QUrl::fromAce(QUrl::toAce(host), QUrl::IgnoreIDNWhitelist);
    // Labels are judged separately, so a wholly Cyrillic name under "com" is no mix.
    for (const QString &label : unicode.split(QLatin1Char('.'))) {
        QSet<QChar::Script> scripts;
        // Code points, not UTF-16 units: half of a surrogate pair has no useful script.
        for (const uint c : label.toUcs4()) {
            const QChar::Script script = QChar::script(c);
            // Digits and hyphens are Common, so "shop-24" counts as Latin alone.
            if (script != QChar::Script_Common && script != QChar::Script_Inherited && script != QChar::Script_Unknown)
                scripts.insert(script);
        }
        const auto within = [&scripts](std::initializer_list<QChar::Script> allowed) {
            for (const QChar::Script script : scripts) {
                if (std::find(allowed.begin(), allowed.end(), script) == allowed.end())
                    return false;
            }
            return true;
        };
        // Latin with Cyrillic fits none of the three sets and is a mix; Han with Hiragana fits the
        // first and passes. Hiragana with Hangul is a mix too, as no single set holds both.
        if (scripts.size() > 1
            && !within({QChar::Script_Latin, QChar::Script_Han, QChar::Script_Hiragana, QChar::Script_Katakana})
            && !within({QChar::Script_Latin, QChar::Script_Han, QChar::Script_Bopomofo})
            && !within({QChar::Script_Latin, QChar::Script_Han, QChar::Script_Hangul}))
            return true;
    }
    return false;
}

QString withAsciiHostWhereMixed(const QString &text)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !hostMixesScripts(url.host(QUrl::FullyDecoded)))
        return text;
    const QString ace = QString::fromLatin1(QUrl::toAce(url.host(QUrl::FullyDecoded)));
    if (ace.isEmpty())
        return text;
    // The rest as typed: only the host changes.
    const QString typed = text.trimmed();
    const int start = typed.indexOf(QStringLiteral("://"));
    // QUrl lowercases the host, hence the case-insensitive search. If the typed spelling still
    // differs from the decoded one, the result is -1 and the whole URL is returned encoded
    // instead.
    const int hostAt = start < 0 ? -1 : typed.indexOf(url.host(QUrl::FullyDecoded), start + 3, Qt::CaseInsensitive);
    if (hostAt >= 0)
        return typed.left(hostAt) + ace + typed.mid(hostAt + url.host(QUrl::FullyDecoded).size());
    return url.toString(QUrl::FullyEncoded);
}

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

QString phoneAddressProblem(const QString &text)
{
    const QString trimmed = text.trimmed();
    const QUrl url(trimmed, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (trimmed.isEmpty() || !url.isValid() || url.host().isEmpty()
        || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        return QStringLiteral("Not a web address: write it as https://…");
    if (scheme == QLatin1String("http") && !isLoopbackHost(url.host()))
        return QStringLiteral("Plain http only to this machine (localhost, 127.0.0.1): use https://");
    if (!url.userInfo().isEmpty())
        return QStringLiteral("An address without a user name or password");
    if (url.hasFragment() || trimmed.contains(QLatin1Char('#')))
        return QStringLiteral("An address without a '#' part");
    return {};
}

QString shownAddress(const QString &url)
{
    const QUrl parsed(url.trimmed());
    // Unparsable text is replaced rather than echoed, since it could still contain a credential.
    // Empty input ends here too.
    if (!parsed.isValid())
        return QStringLiteral("(not a web address)");
    const QString shown = parsed.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
    // A look-alike host shows as what it is.
    return hostMixesScripts(parsed.host(QUrl::FullyDecoded)) ? withAsciiHostWhereMixed(shown) : shown;
}

QString sourceText(AddressSource source, const char *environmentVariable)
{
    switch (source) {
    case AddressSource::Settings:
        return QStringLiteral("Settings → Phone…");
    case AddressSource::Environment:
        return QStringLiteral("the environment (%1)").arg(QLatin1String(environmentVariable));
    case AddressSource::Build:
        return QStringLiteral("the build");
    case AddressSource::None:
        break;
    }
    return QStringLiteral("not set");
}

QString pairingLink(const QString &companionUrl, const QString &code)
{
    const QString address = companionUrl.trimmed();
    if (address.isEmpty())
        return code;
    // Needs an address without its own '#', or the code would land inside the existing fragment.
    // Browsers keep the fragment out of the request they send.
    return address + QStringLiteral("#code=") + code;
}

} // namespace vantrel
