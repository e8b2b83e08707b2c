#include "Preferences.h"

#include "Log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSettings>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel {

bool strictBoolean(const QVariant &value)
{
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    if (value.typeId() != QMetaType::QString)
        return false;
    // Only what means true reads true: a value that is no boolean reads as the default.
    const QString text = value.toString();
    return text == QLatin1String("1") || text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

namespace {

const QString kOrganisation = QStringLiteral("Vantrel");
const QString kApplication = QStringLiteral("vantrel-monitor");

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
        return strictBoolean(m_values.value(key));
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

bool isOurKey(const QString &key)
{
    return key == PreferenceKey::PairingCode || key == PreferenceKey::FirstLaunchDone
        || key == PreferenceKey::NotificationsEnabled || key == PreferenceKey::CodesToClear
        || key == PreferenceKey::DatabaseUrl || key == PreferenceKey::CompanionUrl || key == PreferenceKey::PushKey
        || key == PreferenceKey::ShareTaskTitles
        || key == PreferenceKey::AlertTargets
        || key.startsWith(QLatin1String("instanceName_"));
}

QString systemError(int error) { return qt_error_string(error); }

// Whether the path itself is a symbolic link, dangling or not.
bool isSymbolicLink(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Creates the missing folders of `path`, each owner-only. Empty, or why not.
QString makeFolders(const QString &path)
{
    QStringList missing;
    QString folder = QDir::cleanPath(path);
    struct stat info;
    while (::stat(QFile::encodeName(folder).constData(), &info) != 0) {
        if (errno != ENOENT)
            return QStringLiteral("the folder could not be created (%1)").arg(systemError(errno));
        missing.prepend(folder);
        const QString parent = QFileInfo(folder).path();
        if (parent == folder)
            break;
        folder = parent;
    }
    if (missing.isEmpty() && !S_ISDIR(info.st_mode))
        return QStringLiteral("the folder could not be created (%1)").arg(systemError(ENOTDIR));
    for (const QString &create : std::as_const(missing)) {
        if (::mkdir(QFile::encodeName(create).constData(), 0700) != 0 && errno != EEXIST)
            return QStringLiteral("the folder could not be created (%1)").arg(systemError(errno));
    }
    return {};
}

// The one line of a run whose preferences cannot be saved.
std::atomic<bool> g_reportedUnsaved{false};

// QSettings objects may not be shared between threads, so every call opens its own;
// Qt keeps the parsed file cached and in step between them within the process.
// Changes that could not be saved are kept here for the rest of the run (Qt forgets
// them with the last QSettings of a file it could not read) and saved with the next
// change that can be.
class SettingsPreferences final : public Preferences
{
public:
    SettingsPreferences()
    {
        std::unique_ptr<QSettings> settings = open();
        m_path = settings->fileName();
        m_folder = QFileInfo(m_path).absolutePath();
        m_name = QFileInfo(m_path).fileName();
        // A link in place of the file is never followed: writing through it would put
        // the pairing code wherever it points, in a file made with the default
        // permissions when it dangles.
        if (isSymbolicLink(m_path)) {
            settings.reset();
            setAside(QStringLiteral("⚠️ Preferences file is a symbolic link, which is not followed; kept it as "));
            return;
        }
        const QFileInfo file(m_path);
        bool damaged = false;
        switch (settings->status()) {
        case QSettings::FormatError:
            damaged = true;
            break;
        case QSettings::AccessError:
            // A file we may not read; a folder in its place is left as it is.
            damaged = file.isFile();
            break;
        case QSettings::NoError:
            damaged = file.isFile() && !holdsOurKeys(*settings) && !blank(m_path);
            break;
        }
        if (!damaged)
            return;
        // Keep the file (it may hold the pairing code) and start from defaults.
        settings.reset();
        setAside(QStringLiteral("⚠️ Preferences file could not be read; kept it as "));
    }

    std::optional<QString> string(const QString &key) const override
    {
        const QVariant value = read(key);
        if (!value.isValid())
            return std::nullopt;
        return value.toString();
    }

    bool boolean(const QString &key) const override { return strictBoolean(read(key)); }

    void setString(const QString &key, const QString &value) override { change(key, QVariant(value)); }
    void setBoolean(const QString &key, bool value) override { change(key, QVariant(value)); }
    void remove(const QString &key) override { change(key, std::nullopt); }

private:
    using Change = std::optional<QVariant>; // nullopt: removed

    // Moves what stands at the file's place aside (a link as the link itself), says so
    // in one line starting with `saying`, and starts from defaults.
    void setAside(const QString &saying)
    {
        const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddTHHmmss"));
        QString aside = m_path + QStringLiteral(".damaged-") + stamp;
        const auto taken = [](const QString &path) {
            struct stat info;
            return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
        };
        for (int n = 2; taken(aside) && n < 100; ++n)
            aside = m_path + QStringLiteral(".damaged-") + stamp + QLatin1Char('-') + QString::number(n);
        // rename() moves a link itself, never what it points to.
        if (::rename(QFile::encodeName(m_path).constData(), QFile::encodeName(aside).constData()) == 0) {
            logLine(saying + aside + QStringLiteral(" and started from defaults"));
            return;
        }
        logLine(QStringLiteral("⚠️ Preferences file could not be read or moved aside: ") + m_path);
        // Never written over, never read: this run keeps its preferences in memory.
        m_neverWrite = QStringLiteral("the unreadable %1 could not be moved aside").arg(m_name);
    }

    static std::unique_ptr<QSettings> open()
    {
        return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, kOrganisation, kApplication);
    }

    static bool holdsOurKeys(const QSettings &settings)
    {
        const QStringList keys = settings.allKeys();
        return std::any_of(keys.begin(), keys.end(), isOurKey);
    }

    static bool blank(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) && file.readAll().trimmed().isEmpty();
    }

    QVariant read(const QString &key) const
    {
        {
            std::lock_guard<std::mutex> lock(m_unsavedMutex);
            const auto unsaved = m_unsaved.constFind(key);
            if (unsaved != m_unsaved.constEnd())
                return unsaved->value_or(QVariant());
            if (!m_neverWrite.isEmpty())
                return {};
        }
        return cachedValue(key);
    }

    // When the file was last read: it is read again once it is another file, or the
    // same one written since (QSettings tells a change by these too).
    struct FileStamp
    {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};
        bool operator==(const FileStamp &other) const
        {
            return exists == other.exists && device == other.device && inode == other.inode && size == other.size
                && modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec
                && changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
        }
    };

    // The monitor reads a name per instance every tick: the file is looked at (one stat)
    // at most every kRecheck, rather than a QSettings opened per read (which looks the
    // file up several times over and takes Qt's locks). This process's own writes are
    // read at once; another program's within kRecheck.
    QVariant cachedValue(const QString &key) const
    {
        static constexpr std::chrono::milliseconds kRecheck{100};
        const int writes = m_writes.load(); // before the stat: a write after it reads anew next time
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(m_readMutex);
        FileStamp stamp = m_stamp;
        if (!m_values || now - m_stampedAt >= kRecheck || writes != m_valuesWrites) {
            struct stat info{};
            stamp = FileStamp{};
            if (::stat(QFile::encodeName(m_path).constData(), &info) == 0)
                stamp = FileStamp{true, info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
            m_stampedAt = now;
        }
        if (!m_values || !(stamp == m_stamp) || writes != m_valuesWrites) {
            const std::unique_ptr<QSettings> settings = open();
            QHash<QString, QVariant> values;
            for (const QString &name : settings->allKeys())
                values.insert(name, settings->value(name));
            m_values = std::move(values);
            m_stamp = stamp;
            m_valuesWrites = writes;
        }
        return m_values->value(key);
    }

    static void apply(QSettings &settings, const QString &key, const Change &change)
    {
        if (change)
            settings.setValue(key, *change);
        else
            settings.remove(key);
    }

    void change(const QString &key, const Change &change)
    {
        // Read-modify-write of the file, one at a time. Only writes change m_unsaved;
        // readers take its own lock for a moment, never this one.
        std::lock_guard<std::mutex> writing(m_writeMutex);
        QHash<QString, Change> unsaved;
        {
            std::lock_guard<std::mutex> lock(m_unsavedMutex);
            unsaved = m_unsaved;
        }
        if (!change && !unsaved.contains(key) && (!m_neverWrite.isEmpty() || !open()->contains(key)))
            return; // nothing to remove
        if (!m_neverWrite.isEmpty()) {
            keepUnsaved(key, change);
            reportUnsaved(m_neverWrite);
            return;
        }
        // A link put in the file's place since the start is not written through either.
        if (isSymbolicLink(m_path)) {
            keepUnsaved(key, change);
            reportUnsaved(QStringLiteral("%1 is a symbolic link, which is not followed").arg(m_name));
            return;
        }
        unsaved.insert(key, change);
        if (const QString reason = write(unsaved); !reason.isEmpty()) {
            keepUnsaved(key, change);
            reportUnsaved(reason);
        }
    }

    bool saveUnsaved() override
    {
        std::lock_guard<std::mutex> writing(m_writeMutex);
        QHash<QString, Change> unsaved;
        {
            std::lock_guard<std::mutex> lock(m_unsavedMutex);
            unsaved = m_unsaved;
        }
        if (unsaved.isEmpty())
            return true;
        if (!m_neverWrite.isEmpty() || isSymbolicLink(m_path))
            return false;
        return write(unsaved).isEmpty();
    }

    // Writes `changes` (the unsaved ones among them) into the file; empty, or why not.
    // Under m_writeMutex.
    QString write(const QHash<QString, Change> &changes)
    {
        // The pairing code in the file grants access to the companion's data: the file
        // and its folder are owner-only from the moment they exist. QSettings keeps an
        // existing file's permissions when it writes it anew.
        const QString reason = prepareFile();
        std::unique_ptr<QSettings> settings = open();
        for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
            apply(*settings, it.key(), it.value());
        settings->sync();
        ++m_writes;
        if (settings->status() == QSettings::AccessError)
            return reason.isEmpty() ? QStringLiteral("%1 could not be written").arg(m_name) : reason;
        std::lock_guard<std::mutex> lock(m_unsavedMutex);
        if (!m_unsaved.isEmpty()) {
            m_unsaved.clear();
            // Saved after all: a later failure is news again.
            g_reportedUnsaved = false;
        }
        return {};
    }

    void keepUnsaved(const QString &key, const Change &change)
    {
        std::lock_guard<std::mutex> lock(m_unsavedMutex);
        m_unsaved.insert(key, change);
    }

    // Creates the folder and the file, owner-only, where they are missing; never
    // changes what is there. Empty, or why the file cannot be written.
    QString prepareFile() const
    {
        if (QString reason = makeFolders(m_folder); !reason.isEmpty())
            return reason;
        const QByteArray folder = QFile::encodeName(m_folder);
        if (::access(folder.constData(), W_OK | X_OK) != 0)
            return QStringLiteral("the folder is not writable (%1)").arg(systemError(errno));
        const QByteArray path = QFile::encodeName(m_path);
        struct stat info;
        if (::lstat(path.constData(), &info) == 0) {
            if (S_ISLNK(info.st_mode))
                return QStringLiteral("%1 is a symbolic link, which is not followed").arg(m_name);
            if (S_ISDIR(info.st_mode))
                return QStringLiteral("%1 is a folder").arg(m_name);
            if (!S_ISREG(info.st_mode))
                return QStringLiteral("%1 is not a file").arg(m_name);
            if (::access(path.constData(), W_OK) != 0)
                return QStringLiteral("%1 is not writable (%2)").arg(m_name, systemError(errno));
            return {};
        }
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
        else if (errno != EEXIST)
            return QStringLiteral("%1 could not be created (%2)").arg(m_name, systemError(errno));
        return {};
    }

    void reportUnsaved(const QString &reason) const
    {
        if (!g_reportedUnsaved.exchange(true))
            logLine(QStringLiteral("⚠️ Preferences cannot be saved in ") + m_folder + QStringLiteral(": ") + reason);
    }

    QString m_path;
    QString m_folder;
    QString m_name;
    QString m_neverWrite; // why, when the file is not to be written at all this run

    std::mutex m_writeMutex;
    mutable std::mutex m_unsavedMutex;
    // The file's values as last read (cachedValue), and the writes of this process.
    mutable std::mutex m_readMutex;
    mutable std::optional<QHash<QString, QVariant>> m_values;
    mutable FileStamp m_stamp;
    mutable std::chrono::steady_clock::time_point m_stampedAt;
    mutable int m_valuesWrites = 0;
    std::atomic<int> m_writes{0};
    QHash<QString, Change> m_unsaved; // changes not saved yet, newest per key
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
