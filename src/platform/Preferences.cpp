#include "Preferences.h"

#include "Log.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QSettings>
#include <QVariant>

#include <mutex>

namespace vantrel {
namespace {

const QString kOrganisation = QStringLiteral("Vantrel");
const QString kApplication = QStringLiteral("vantrel-monitor");

class SettingsPreferences final : public Preferences
{
public:
    SettingsPreferences()
    {
        auto settings = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, kOrganisation,
                                                    kApplication);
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
            settings = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, kOrganisation,
                                                   kApplication);
        }
        m_settings = std::move(settings);
    }

    std::optional<QString> string(const QString &key) const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const QVariant value = m_settings->value(key);
        if (!value.isValid())
            return std::nullopt;
        return value.toString();
    }

    bool boolean(const QString &key) const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_settings->value(key, false).toBool();
    }

    void setString(const QString &key, const QString &value) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_settings->setValue(key, value);
        m_settings->sync();
    }

    void setBoolean(const QString &key, bool value) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_settings->setValue(key, value);
        m_settings->sync();
    }

    void remove(const QString &key) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_settings->contains(key)) {
            m_settings->remove(key);
            m_settings->sync();
        }
    }

private:
    mutable std::mutex m_mutex;
    std::unique_ptr<QSettings> m_settings;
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
