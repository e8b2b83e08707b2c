#include "PairingCodeManager.h"

#include <memory>
#include <mutex>

namespace vantrel {
namespace {

struct SharedSetup
{
    std::mutex mutex;
    bool created = false;
    Preferences *preferences = nullptr;
    RandomSource *random = nullptr;
    PairingCodeManager::CodeStoredHandler onCodeStored;
};

SharedSetup &sharedSetup()
{
    static SharedSetup setup;
    return setup;
}

PairingCodeManager &createShared()
{
    SharedSetup &setup = sharedSetup();
    std::unique_lock<std::mutex> lock(setup.mutex);
    setup.created = true;
    if (!setup.preferences) {
        // Nobody installed a store: use the user's real preferences, so the
        // code still lands where the mirror looks for it.
        static std::unique_ptr<Preferences> fallback = makeUserPreferences();
        setup.preferences = fallback.get();
    }
    Preferences &preferences = *setup.preferences;
    RandomSource &random = setup.random ? *setup.random : systemRandomSource();
    PairingCodeManager::CodeStoredHandler handler = setup.onCodeStored;
    // The initialiser may call the handler; it must not run under our lock.
    lock.unlock();
    static PairingCodeManager instance(preferences, random, std::move(handler));
    return instance;
}

} // namespace

PairingCodeManager::PairingCodeManager(Preferences &preferences, RandomSource &random,
                                       CodeStoredHandler onCodeStored)
    : m_preferences(preferences)
    , m_random(random)
    , m_onCodeStored(std::move(onCodeStored))
{
    if (!m_preferences.string(codeKey()))
        generateNewCode();
}

bool PairingCodeManager::install(Preferences &preferences, CodeStoredHandler onCodeStored, RandomSource &random)
{
    SharedSetup &setup = sharedSetup();
    std::lock_guard<std::mutex> lock(setup.mutex);
    if (setup.created)
        return false;
    setup.preferences = &preferences;
    setup.random = &random;
    setup.onCodeStored = std::move(onCodeStored);
    return true;
}

PairingCodeManager &PairingCodeManager::shared()
{
    // Function-local static: one-time, thread-safe construction.
    static PairingCodeManager &instance = createShared();
    return instance;
}

QString PairingCodeManager::getPairingCode() const
{
    if (const std::optional<QString> stored = m_preferences.string(codeKey()))
        return *stored;
    // Removed behind our back: hand out a usable code but leave the store
    // alone; only generateNewCode() decides what the mirror follows.
    return generateCode();
}

QString PairingCodeManager::generateNewCode()
{
    const QString code = generateCode();
    m_preferences.setString(codeKey(), code);
    if (m_onCodeStored)
        m_onCodeStored(code);
    return code;
}

} // namespace vantrel
