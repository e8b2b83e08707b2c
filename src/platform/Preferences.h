#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace vantrel {

// The user's preferences: a few strings and booleans. Safe to use from any thread.
class Preferences
{
public:
    virtual ~Preferences() = default;
    virtual std::optional<QString> string(const QString &key) const = 0;
    virtual bool boolean(const QString &key) const = 0; // absent reads false
    virtual void setString(const QString &key, const QString &value) = 0;
    virtual void setBoolean(const QString &key, bool value) = 0;
    virtual void remove(const QString &key) = 0;
};

namespace PreferenceKey {
inline const QString PairingCode = QStringLiteral("pairingCode");
inline const QString FirstLaunchDone = QStringLiteral("firstLaunchDone");
inline const QString NotificationsEnabled = QStringLiteral("notificationsEnabled");
inline QString instanceName(qint64 pid) { return QStringLiteral("instanceName_") + QString::number(pid); }
} // namespace PreferenceKey

// Whether the user has switched notifications on; off until they do.
inline bool notificationsEnabled(const Preferences &preferences)
{
    return preferences.boolean(PreferenceKey::NotificationsEnabled);
}

// QSettings under organisation "Vantrel", application "vantrel-monitor"
// (on Linux $XDG_CONFIG_HOME/Vantrel/vantrel-monitor.conf).
std::unique_ptr<Preferences> makeUserPreferences();

// Kept in memory only; for tests.
std::unique_ptr<Preferences> makeMemoryPreferences();

} // namespace vantrel
