#pragma once

#include "PairingCode.h"
#include "Preferences.h"

#include <QString>

#include <functional>

namespace vantrel {

// Owns the pairing code: its generation and its place in the preferences
// ("pairingCode"). The mirror reads the same preference directly.
//
// The application calls install() once, before anything touches shared();
// tests construct their own instance over a memory store and a scripted source.
// All calls are meant for the main thread; creation of shared() is thread-safe.
class PairingCodeManager
{
public:
    // Called after every code the manager stores (the first one and each
    // generateNewCode()), on the thread that stored it.
    using CodeStoredHandler = std::function<void(const QString &code)>;

    // Runs the initialiser: stores a fresh code only when none is stored; a
    // stored value of any content is kept as it is.
    PairingCodeManager(Preferences &preferences, RandomSource &random, CodeStoredHandler onCodeStored = {});
    PairingCodeManager(const PairingCodeManager &) = delete;
    PairingCodeManager &operator=(const PairingCodeManager &) = delete;

    // What shared() will be built over. Effective only before the first
    // shared(); returns false (and changes nothing) afterwards. The objects
    // must outlive the process's use of shared(). Without install(), shared()
    // falls back to its own makeUserPreferences() and the system random source.
    static bool install(Preferences &preferences, CodeStoredHandler onCodeStored = {},
                        RandomSource &random = systemRandomSource());
    static PairingCodeManager &shared();

    static const QString &codeKey() { return PreferenceKey::PairingCode; }

    // The stored code; when it has vanished from the store, a fresh code that
    // is not stored (a different one on each call).
    QString getPairingCode() const;
    // Makes a code, stores it (replacing the old one) and returns it.
    QString generateNewCode();

private:
    QString generateCode() const { return generatePairingCode(m_random); }

    Preferences &m_preferences;
    RandomSource &m_random;
    CodeStoredHandler m_onCodeStored;
};

} // namespace vantrel
