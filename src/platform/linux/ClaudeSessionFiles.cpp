// The session files of claude processes, found through each process's own environment.

#include "LinuxBackends.h"
#include "ProcStat.h"
#include "SessionSignals.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel {
namespace {

// An environment larger than this is read no further; HOME and CLAUDE_CONFIG_DIR are
// set early by a login and a terminal, so they are near the start.
constexpr qint64 kEnvironmentReadLimit = 256 * 1024;

// Reads at most `limit` bytes of an open file; false on a read error.
bool readAtMost(int fd, qint64 limit, QByteArray &out)
{
    out.clear();
    char buffer[8192];
    while (out.size() < limit) {
        const ssize_t got = ::read(fd, buffer, size_t(std::min<qint64>(sizeof buffer, limit - out.size())));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            break;
        out.append(buffer, int(got));
    }
    return true;
}

// The configuration folder the process `pid` uses: $CLAUDE_CONFIG_DIR, else $HOME/.claude,
// as its own environment says. Only the user's own processes' environments can be read.
std::optional<QByteArray> configFolderOf(qint64 pid)
{
    const QByteArray path = "/proc/" + QByteArray::number(pid) + "/environ";
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info{};
    QByteArray environment;
    const bool ours = ::fstat(fd, &info) == 0 && info.st_uid == ::getuid();
    const bool read = ours && readAtMost(fd, kEnvironmentReadLimit, environment);
    ::close(fd);
    if (!read)
        return std::nullopt;
    QByteArray home;
    QByteArray configDir;
    for (const QByteArray &entry : environment.split('\0')) {
        if (entry.startsWith("HOME="))
            home = entry.mid(5);
        else if (entry.startsWith("CLAUDE_CONFIG_DIR="))
            configDir = entry.mid(18);
    }
    QByteArray folder = !configDir.isEmpty() ? configDir : (home.isEmpty() ? QByteArray() : home + "/.claude");
    // A relative folder would be taken from our own working directory, not the process's.
    if (!folder.startsWith('/'))
        return std::nullopt;
    while (folder.size() > 1 && folder.endsWith('/'))
        folder.chop(1);
    return folder;
}

struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const FileIdentity &other) const
    {
        return device == other.device && inode == other.inode && size == other.size
            && modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec
            && changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

FileIdentity identityOf(const struct stat &info)
{
    return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

// The file's bytes, read without following a link out of the configuration folder:
// the folder itself may be a link (dotfile managers make it one), but "sessions" and
// the file must be what they are. Only a regular file of the user's, of bounded size.
std::optional<QByteArray> readSessionFile(const QByteArray &folder, const QByteArray &fileName,
                                          FileIdentity *identity)
{
    const int folderFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        return std::nullopt;
    const int sessionsFd = ::openat(folderFd, "sessions", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(folderFd);
    if (sessionsFd < 0)
        return std::nullopt;
    const int fd = ::openat(sessionsFd, fileName.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ::close(sessionsFd);
    if (fd < 0)
        return std::nullopt;
    struct stat info{};
    QByteArray bytes;
    const bool usable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::getuid()
        && info.st_size <= kSessionFileMaxBytes && readAtMost(fd, kSessionFileMaxBytes + 1, bytes);
    ::close(fd);
    if (!usable)
        return std::nullopt;
    *identity = identityOf(info);
    return bytes;
}

// Once per tick and instance: one lstat of the session file; it is read and parsed again
// only when it changed. The environment is read once per process.
class ClaudeSessionFiles final : public SessionStatusSource
{
public:
    std::optional<SessionState> read(qint64 pid, quint64 startTime) override
    {
        Entry &entry = m_entries[pid];
        if (!entry.known || entry.startTime != startTime) {
            entry = Entry{};
            entry.known = true;
            entry.startTime = startTime;
            if (const std::optional<QByteArray> folder = configFolderOf(pid)) {
                entry.fileName = QByteArray::number(pid) + ".json";
                entry.folder = *folder;
                entry.path = *folder + "/sessions/" + entry.fileName;
            }
        }
        if (entry.path.isEmpty())
            return std::nullopt;
        struct stat info{};
        if (::lstat(entry.path.constData(), &info) != 0 || !S_ISREG(info.st_mode)) {
            entry.state.reset();
            entry.identity.reset();
            return std::nullopt;
        }
        if (entry.identity && *entry.identity == identityOf(info))
            return entry.state;
        FileIdentity identity;
        const std::optional<QByteArray> bytes = readSessionFile(entry.folder, entry.fileName, &identity);
        const std::optional<SessionState> state = bytes ? parseSessionFile(*bytes, pid, startTime) : std::nullopt;
        if (state) {
            entry.state = state;
            entry.identity = identity;
            entry.failedReads = 0;
            return entry.state;
        }
        // The CLI rewrites the file in place (truncate, write), so a read can catch it
        // empty or half-written: it is read again at the next tick, and meanwhile the
        // last state read stands, for a few ticks at most.
        entry.identity.reset();
        if (entry.state && ++entry.failedReads <= kFailedReadsBridged)
            return entry.state;
        entry.state.reset();
        return std::nullopt;
    }

    void forget(qint64 pid) override { m_entries.remove(pid); }

private:
    struct Entry
    {
        bool known = false;
        quint64 startTime = 0;
        QByteArray folder;
        QByteArray fileName;
        QByteArray path; // empty: the process names no usable folder
        std::optional<FileIdentity> identity;
        std::optional<SessionState> state;
        int failedReads = 0;
    };
    static constexpr int kFailedReadsBridged = 2;
    QHash<qint64, Entry> m_entries;
};

// wchar and syscw of /proc/<pid>/io: what the process wrote, to terminals and files alike.
// The file stays open from one tick to the next, each read one pread: an open procfs
// file keeps to the process it was opened for, and reads fail once that has gone, so a
// later process under the same pid is never read through it.
class ProcIoCounters final : public OutputCounterSource
{
public:
    ~ProcIoCounters() override
    {
        for (const int fd : std::as_const(m_files))
            ::close(fd);
    }

    std::optional<OutputCounters> read(qint64 pid) override
    {
        int fd = m_files.value(pid, -1);
        if (fd >= 0) {
            if (const std::optional<OutputCounters> counters = readFrom(fd))
                return counters;
            forget(pid); // gone, or another process now: opened anew below
        }
        const QByteArray path = "/proc/" + QByteArray::number(pid) + "/io";
        fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return std::nullopt;
        const std::optional<OutputCounters> counters = readFrom(fd);
        if (!counters) {
            ::close(fd);
            return std::nullopt;
        }
        if (m_files.size() < m_budget)
            m_files.insert(pid, fd);
        else
            ::close(fd); // past the budget for kept descriptors: opened at each read
        return counters;
    }

    void forget(qint64 pid) override
    {
        const auto it = m_files.constFind(pid);
        if (it == m_files.constEnd())
            return;
        ::close(*it);
        m_files.erase(it);
    }

private:
    static std::optional<OutputCounters> readFrom(int fd)
    {
        char buffer[1024];
        ssize_t got;
        do {
            got = ::pread(fd, buffer, sizeof buffer - 1, 0);
        } while (got < 0 && errno == EINTR);
        if (got <= 0)
            return std::nullopt;
        std::optional<quint64> bytes;
        std::optional<quint64> calls;
        for (const QByteArray &line : QByteArray::fromRawData(buffer, int(got)).split('\n')) {
            bool ok = false;
            if (line.startsWith("wchar:")) {
                const quint64 value = line.mid(6).trimmed().toULongLong(&ok);
                if (ok)
                    bytes = value;
            } else if (line.startsWith("syscw:")) {
                const quint64 value = line.mid(6).trimmed().toULongLong(&ok);
                if (ok)
                    calls = value;
            }
        }
        if (!bytes || !calls)
            return std::nullopt;
        return OutputCounters{*bytes, *calls};
    }

    QHash<qint64, int> m_files;
    const int m_budget = keptDescriptorBudget();
};

} // namespace

std::unique_ptr<SessionStatusSource> makeClaudeSessionFiles()
{
    return std::make_unique<ClaudeSessionFiles>();
}

std::unique_ptr<OutputCounterSource> makeProcIoCounters()
{
    return std::make_unique<ProcIoCounters>();
}

} // namespace vantrel
