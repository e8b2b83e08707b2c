#pragma once

#include <QString>

#include <memory>
#include <optional>

class QVariant;

namespace vantrel {

// The user's preferences: a few strings and booleans. Safe to use from any thread.
class Preferences
{
public:
    virtual ~Preferences() = default;
    virtual std::optional<QString> string(const QString &key) const = 0;
    // Absent, or anything but "true" (any case) and "1", reads false.
    virtual bool boolean(const QString &key) const = 0;
    virtual void setString(const QString &key, const QString &value) = 0;
    virtual void setBoolean(const QString &key, bool value) = 0;
    virtual void remove(const QString &key) = 0;
    // Saves what earlier changes could not (a full disk, a folder that was not
    // writable); each change tries it too. True when nothing waits to be saved.
    virtual bool saveUnsaved() { return true; }
};

// How often the running program tries again to save preferences that could not be saved.
constexpr int kUnsavedPreferencesRetryMs = 60 * 1000;

namespace PreferenceKey {
inline const QString PairingCode = QStringLiteral("pairingCode");
inline const QString FirstLaunchDone = QStringLiteral("firstLaunchDone");
inline const QString NotificationsEnabled = QStringLiteral("notificationsEnabled");
// Replaced pairing codes whose branch the database has not yet deleted, separated by ",".
inline const QString CodesToClear = QStringLiteral("codesToClear");
// The phone companion's addresses as set in Settings → Phone…; absent: the environment's or the build's.
inline const QString DatabaseUrl = QStringLiteral("databaseUrl");
inline const QString CompanionUrl = QStringLiteral("companionUrl");
// The deployment's VAPID private key for phone alerts (Settings → Phone…): a secret,
// never logged or shown back.
inline const QString PushKey = QStringLiteral("pushKey");
// Whether the phone document and the phone alerts carry what the user asked (Settings →
// Phone… → Share task titles); off unless set: prompts can be private.
inline const QString ShareTaskTitles = QStringLiteral("shareTaskTitles");
// The alert targets of Settings → Alerts… (JSON): secrets, never logged or mirrored.
inline const QString AlertTargets = QStringLiteral("alertTargets");
// Whether phones whose key the user allowed at this computer may answer permission prompts
// (Settings → Phone… → Let paired phones answer prompts); off unless set.
inline const QString AnswerFromPhone = QStringLiteral("answerFromPhone");
// The phone keys allowed to answer (JSON list of {"key": raw P-256 point in base64url,
// "fingerprint", "label", "allowedAt"}); listed and revocable in Settings → Phone….
inline const QString PhoneKeys = QStringLiteral("phoneKeys");
inline QString instanceName(qint64 pid) { return QStringLiteral("instanceName_") + QString::number(pid); }
} // namespace PreferenceKey

// Whether the user has switched notifications on; off until they do.
inline bool notificationsEnabled(const Preferences &preferences)
{
    return preferences.boolean(PreferenceKey::NotificationsEnabled);
}

// A stored value as a boolean, strictly: true, "true" in any case or "1" read true;
// false, "false", "0" and anything that is no boolean read false (the default).
bool strictBoolean(const QVariant &value);

// QSettings under organisation "Vantrel", application "vantrel-monitor"
// (on Linux $XDG_CONFIG_HOME/Vantrel/vantrel-monitor.conf). The folder and the file
// are created owner-only and never chmodded. A file that cannot be read, or is not
// blank and holds none of our keys, is moved aside at construction, before anything
// is written. A run whose preferences cannot be saved says so once and goes on with
// them in memory, saving them with the next change or saveUnsaved() that can.
std::unique_ptr<Preferences> makeUserPreferences();

// Kept in memory only; for tests.
std::unique_ptr<Preferences> makeMemoryPreferences();

} // namespace vantrel
