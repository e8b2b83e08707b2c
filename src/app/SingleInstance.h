#pragma once

#include <QString>

namespace vantrel {

// One running copy per user and preferences folder: an exclusive flock(2) on a file in
// $XDG_RUNTIME_DIR named after the application id and the preferences folder. The
// kernel drops the lock when the holder ends, however it ends, so a crashed copy
// never blocks the next start; the file itself stays.
class SingleInstance
{
public:
    enum class Outcome { Acquired, HeldByAnother, Unavailable };

    // The lock for the preferences in `preferencesFolder`.
    explicit SingleInstance(const QString &preferencesFolder);
    ~SingleInstance();
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance &operator=(const SingleInstance &) = delete;

    // Takes the lock without waiting. Unavailable (with error()) when the lock file
    // cannot be opened at all.
    Outcome tryAcquire();
    void release();

    QString lockPath() const { return m_path; }
    QString error() const { return m_error; }

    // The folder that holds the program's preferences file (QSettings' place).
    static QString userPreferencesFolder();

private:
    QString m_path;
    QString m_error;
    int m_fd = -1;
};

} // namespace vantrel
