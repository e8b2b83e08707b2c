#pragma once

#include <QString>

namespace vantrel {

class Preferences;

// Where one of the phone companion's two addresses comes from. What the user set in
// Settings → Phone… wins over the environment, which wins over the build.
enum class AddressSource { None, Settings, Environment, Build };

struct PhoneAddress
{
    QString url; // empty: none anywhere
    AddressSource source = AddressSource::None;
    bool isSet() const { return !url.isEmpty(); }
};

// The Realtime Database the instances are mirrored to: the preference "databaseUrl",
// else VANTREL_DATABASE_URL from the environment, else the build's.
PhoneAddress databaseAddress(const Preferences &preferences);
// The web companion's address: the preference "companionUrl", else
// VANTREL_COMPANION_URL from the environment, else the build's.
PhoneAddress companionAddress(const Preferences &preferences);
// What each of them would be without a value in the preferences.
PhoneAddress databaseAddressDefault();
PhoneAddress companionAddressDefault();

// Why `text` cannot serve as either address, in a short sentence for the user; empty
// when it can: https, or plain http to this machine only (the mirror's documents and
// the page that reads them travel encrypted otherwise), with a host, and without a
// user name, a password or a '#' part (the companion's link puts the code there).
QString phoneAddressProblem(const QString &text);

// Whether a label of `host` (in Unicode or ACE form) mixes letters of several scripts,
// as a look-alike of another name does ("exаmple.com" with a Cyrillic "а"); Latin with
// Han and the Japanese kana, with Han and Bopomofo, or with Han and Hangul is one
// writing, not a mix.
bool hostMixesScripts(const QString &host);

// `text` with its host in ASCII form ("xn--…", punycode) when the host mixes scripts,
// so that it shows what it is; `text` itself otherwise.
QString withAsciiHostWhereMixed(const QString &text);

// "localhost" or a loopback address: traffic that never leaves this machine.
bool isLoopbackHost(const QString &host);

// The address without its query and user name, as it may be shown in a help text or
// the log: a query may carry a credential.
QString shownAddress(const QString &url);

// "Settings → Phone…", "the environment (VANTREL_DATABASE_URL)", "the build".
QString sourceText(AddressSource source, const char *environmentVariable);

// The link a phone's camera opens: "<companion>#code=<code>", or the bare code
// without a companion address.
QString pairingLink(const QString &companionUrl, const QString &code);

} // namespace vantrel
