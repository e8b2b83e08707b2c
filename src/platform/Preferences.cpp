#include "Preferences.h"

#include "Log.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QSettings>
#include <QVariant>

#include <functional>
#include <mutex>

namespace vantrel {
namespace {

const QString kOrganisation = QStringLiteral("Vantrel");
const QString kApplication = QStringLiteral("vantrel-monitor");

// QSettings objects may not be shared between threads, so every call opens its own;
// Qt keeps the parsed file cached and in step between them within the process.
class SettingsPreferences final : public Preferences
{
public:
    SettingsPreferences()
    {
        std::unique_ptr<QSettings> settings = open();
        if (settings->status() == QSettings::FormatError) {
            // Keep the damaged file (it may hold the pairing code) and start from defaults.
            const QString path = settings->fileName();
            settings.reset();
            const QString aside = path + QStringLiteral(".damaged-")
                + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddTHHmmss"));
            if (QFile::rename(path, aside))
                logLine(QStringLiteral("⚠️ Preferences file could not be read; kept it as ") + aside
                        + QStringLiteral(" and started from defaults"));
            else
                logLine(QStringLiteral("⚠️ Preferences file could not be read or moved aside: ") + path);
        }
    }

    std::optional<QString> string(const QString &key) const override
    {
        const QVariant value = open()->value(key);
        if (!value.isValid())
            return std::nullopt;
        return value.toString();
    }

    bool boolean(const QString &key) const override { return open()->value(key, false).toBool(); }

    void setString(const QString &key, const QString &value) override { write([&](QSettings &s) { s.setValue(key, value); }); }
    void setBoolean(const QString &key, bool value) override { write([&](QSettings &s) { s.setValue(key, value); }); }

    void remove(const QString &key) override
    {
        std::unique_ptr<QSettings> settings = open();
        if (!settings->contains(key))
            return;
        write([&](QSettings &s) { s.remove(key); });
    }

private:
    static std::unique_ptr<QSettings> open()
    {
        return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, kOrganisation, kApplication);
    }

    void write(const std::function<void(QSettings &)> &change)
    {
        std::lock_guard<std::mutex> lock(m_writeMutex);
        std::unique_ptr<QSettings> settings = open();
        change(*settings);
        settings->sync();
        // The pairing code in it grants access to the companion's data: owner only.
        QFile::setPermissions(settings->fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    std::mutex m_writeMutex; // read-modify-write of the file, one at a time
};

class MemoryPreferences final : public Preferences
{
public:
    std::optional<QString> string(const QString &key) const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_values.find(key);
        if (it == m_values.end())
            return std::nullopt;
        return it->toString();
    }
    bool boolean(const QString &key) const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values.value(key, false).toBool();
    }
    void setString(const QString &key, const QString &value) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values.insert(key, value);
    }
    void setBoolean(const QString &key, bool value) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values.insert(key, value);
    }
    void remove(const QString &key) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values.remove(key);
    }

private:
    mutable std::mutex m_mutex;
    QHash<QString, QVariant> m_values;
};

} // namespace

std::unique_ptr<Preferences> makeUserPreferences()
{
    return std::make_unique<SettingsPreferences>();
}

std::unique_ptr<Preferences> makeMemoryPreferences()
{
    return std::make_unique<MemoryPreferences>();
}

} // namespace vantrel
