#pragma once

#include <QString>

#include <functional>
#include <memory>

class QLocalServer;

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

    // A start from the desktop's menu while a copy runs must show something: the copy
    // holding the lock serves a local socket beside it (in the same private folder),
    // and another start rings it there.
    QString socketPath() const;
    // For the holder, once an event loop exists: onRing runs on its thread at each ring.
    // False (with error()) when the socket cannot be served.
    bool listenForOtherStarts(std::function<void()> onRing);
    // For a start that found the lock held: true when the running copy answered within
    // timeoutMs (a copy from before this doorbell does not answer).
    bool ringRunningCopy(int timeoutMs) const;

    // The folder that holds the program's preferences file (QSettings' place).
    static QString userPreferencesFolder();

private:
    QString m_path;
    QString m_error;
    int m_fd = -1;
    std::unique_ptr<QLocalServer> m_server;
};

} // namespace vantrel
