// The session files of claude processes, found through each process's own environment.

#include "LinuxBackends.h"
#include "ProcStat.h"
#include "PromptTyping.h"
#include "SessionSignals.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QRegularExpression>
#include <QString>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/inotify.h>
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

// The process's working folder, the target of /proc/<pid>/cwd; only the user's own
// processes' can be read. nullopt for a folder that was deleted or is out of reach.
std::optional<QByteArray> workingFolderOf(qint64 pid)
{
    const QByteArray link = "/proc/" + QByteArray::number(pid) + "/cwd";
    char target[4096];
    const ssize_t length = ::readlink(link.constData(), target, sizeof target);
    if (length <= 0 || size_t(length) >= sizeof target || target[0] != '/')
        return std::nullopt;
    const QByteArray folder(target, int(length));
    if (folder.endsWith(" (deleted)"))
        return std::nullopt;
    return folder;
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
    if (folder.isEmpty())
        return std::nullopt;
    // A relative folder is the process's, from its own working folder (ours would be
    // somewhere else): the CLI resolves it there when it starts and does not move.
    if (!folder.startsWith('/')) {
        const std::optional<QByteArray> cwd = workingFolderOf(pid);
        if (!cwd)
            return std::nullopt;
        folder = (*cwd == "/" ? QByteArray() : *cwd) + '/' + folder;
    }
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

// A transcript is read at most this much a tick; the rest follows at the next ones.
constexpr qint64 kTranscriptReadPerTick = 8 * 1024 * 1024;
// Of a transcript that was already long when it was first seen, only its end is read: the
// turns before are history, and the state of the current one is near the end.
constexpr qint64 kTranscriptFirstRead = 4 * 1024 * 1024;
// The folders under projects/ looked through for a transcript not where its slug says.
constexpr int kProjectFoldersSearched = 4096;

// A session id names a file: letters, digits and dashes only (the CLI writes UUIDs).
bool isSessionId(const QString &id)
{
    static const QRegularExpression form(QStringLiteral("\\A[A-Za-z0-9-]{1,128}\\z"));
    return form.match(id).hasMatch();
}

// Opens `name` in the folder `dirFd` without following a link; -1 when it cannot.
int openBelow(int dirFd, const QByteArray &name, int flags)
{
    if (name.isEmpty() || name.contains('/') || name == "." || name == "..")
        return -1;
    return ::openat(dirFd, name.constData(), flags | O_NOFOLLOW | O_CLOEXEC);
}

// The folder under projects/ that holds `fileName`: `slug` where the CLI's rule puts it, else
// found by looking (a rule of a newer CLI, a working folder too long for one name).
QByteArray projectFolderHolding(int projectsFd, const QByteArray &slug, const QByteArray &fileName)
{
    struct stat info{};
    if (slug.size() < 256 && ::fstatat(projectsFd, (slug + "/" + fileName).constData(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return slug;
    const int listFd = ::openat(projectsFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return QByteArray();
    DIR *dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return QByteArray();
    }
    QByteArray found;
    int seen = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (++seen > kProjectFoldersSearched)
            break;
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        if (::fstatat(projectsFd, (name + "/" + fileName).constData(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            found = name;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// The transcripts' end is read this far back: enough for the last few records.
constexpr qint64 kTranscriptTailBytes = 256 * 1024;

// The last bytes of projects/<project>/<file> below the configuration folder, through
// no symbolic link below it; only a regular file of the user's.
std::optional<QByteArray> readTranscriptTail(const QByteArray &folder, const QByteArray &project,
                                             const QByteArray &fileName, bool *fromStart)
{
    int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const QByteArray &step : {QByteArray("projects"), project}) {
        if (fd < 0)
            return std::nullopt;
        const int next = ::openat(fd, step.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    if (fd < 0)
        return std::nullopt;
    const int file = ::openat(fd, fileName.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ::close(fd);
    if (file < 0)
        return std::nullopt;
    struct stat info{};
    QByteArray bytes;
    bool usable = ::fstat(file, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::getuid();
    if (usable) {
        const off_t from = info.st_size > kTranscriptTailBytes ? info.st_size - kTranscriptTailBytes : 0;
        *fromStart = from == 0;
        usable = ::lseek(file, from, SEEK_SET) == from && readAtMost(file, kTranscriptTailBytes, bytes);
    }
    ::close(file);
    if (!usable)
        return std::nullopt;
    return bytes;
}

// Once per tick and instance: one lstat of the session file; it is read and parsed again
// only when it changed. The environment is read once per process. Where the sessions
// folder can be watched (inotify), a file found unchanged needs no lstat while no event
// names it: the events are taken at most every quarter second, like the folder's look,
// so a change is seen by the next tick. A lost event (the queue overflowed) or a folder
// no longer the one watched sends every file of it back to its lstat.
class ClaudeSessionFiles final : public SessionStatusSource
{
public:
    ClaudeSessionFiles() = default;
    ~ClaudeSessionFiles() override
    {
        if (m_inotify >= 0)
            ::close(m_inotify);
    }
    ClaudeSessionFiles(const ClaudeSessionFiles &) = delete;
    ClaudeSessionFiles &operator=(const ClaudeSessionFiles &) = delete;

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
        // An instance without a file (an older CLI) costs one look at its folder, shared
        // by every instance of the tick, instead of one lstat each: no file can have come
        // while the folder, looked at after the last lstat, is unchanged.
        // The folder's look must be one taken after that lstat, and the same as before it.
        if (!entry.folderStamp)
            entry.folderStamp = &m_folders[entry.folder];
        const Stamped &folder = sessionsFolderStamp(entry.folder, *entry.folderStamp);
        if (!entry.state && entry.absentWhile && folder.stamp && folder.serial > entry.absentSerial
            && *folder.stamp == *entry.absentWhile)
            return std::nullopt;
        takeEvents();
        // Unchanged since an lstat taken while the folder was watched and before the
        // events last taken, none of which named the file.
        if (entry.state && entry.identity && entry.watched && !entry.touched && m_eventSerial > entry.lookedSerial
            && entry.failedReads == 0)
            return entry.state;
        entry.watched = watch(entry.folder);
        entry.touched = false;
        entry.lookedSerial = m_eventSerial;
        struct stat info{};
        if (::lstat(entry.path.constData(), &info) != 0 || !S_ISREG(info.st_mode)) {
            entry.state.reset();
            entry.identity.reset();
            entry.absentWhile = folder.stamp;
            entry.absentSerial = folder.serial;
            return std::nullopt;
        }
        entry.absentWhile.reset();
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

    std::optional<TranscriptReading> readTurns(qint64 pid, const SessionState &state) override
    {
        const auto found = m_entries.find(pid);
        if (found == m_entries.end() || found->folder.isEmpty() || !state.sessionId || !isSessionId(*state.sessionId))
            return std::nullopt;
        Transcript &transcript = found->transcript;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (transcript.sessionId != *state.sessionId) {
            // A session of its own (/clear, /resume): what it wrote since the last reading of
            // the one before is news; the first one's past is history.
            const qint64 historyBefore = transcript.ledger ? transcript.lastReadMs : now;
            transcript = Transcript{};
            transcript.sessionId = *state.sessionId;
            transcript.historyBefore = historyBefore;
        }
        const std::optional<bool> grew = readOn(found->folder, state, transcript);
        transcript.lastReadMs = now;
        if (!grew)
            return std::nullopt;
        TranscriptReading reading;
        reading.turns = std::move(transcript.pending);
        transcript.pending.clear();
        reading.turnOpen = transcript.ledger && transcript.ledger->turnOpen();
        if (transcript.ledger) {
            reading.openPrompt = transcript.ledger->openPrompt();
            reading.pendingCall = transcript.ledger->pendingCall();
        }
        return reading;
    }

    ProcessEnd endOf(qint64 pid) override
    {
        const auto it = m_entries.constFind(pid);
        if (it == m_entries.constEnd() || it->path.isEmpty() || !it->state)
            return ProcessEnd::Unknown;
        // The CLI removes its file on its way out, on Ctrl-C, a hang-up and SIGTERM too:
        // a file still naming the process means no exit of its own ran (SIGKILL, a crash).
        FileIdentity identity;
        if (const std::optional<QByteArray> bytes = readSessionFile(it->folder, it->fileName, &identity)) {
            if (parseSessionFile(*bytes, pid, it->startTime))
                return ProcessEnd::Signalled;
        }
        // Whether its answer ended is in its transcript: an exit status would not tell
        // (Ctrl-C exits with 0), and is not ours to read anyway.
        const SessionState &state = *it->state;
        if (!state.sessionId || !state.cwd || !isSessionId(*state.sessionId) || !state.cwd->startsWith(QLatin1Char('/')))
            return ProcessEnd::Unknown;
        bool fromStart = false;
        const std::optional<QByteArray> tail = readTranscriptTail(
            it->folder, projectFolderSlug(*state.cwd).toUtf8(), state.sessionId->toUtf8() + ".jsonl", &fromStart);
        return tail ? headlessRunEnd(*tail, fromStart) : ProcessEnd::Unknown;
    }

    void forget(qint64 pid) override { m_entries.remove(pid); }

private:
    struct Transcript
    {
        QString sessionId;
        QByteArray slug; // the folder under projects/ that holds it, once found
        dev_t device = 0;
        ino_t inode = 0;
        qint64 offset = 0;
        qint64 historyBefore = 0;
        qint64 lastReadMs = 0;
        std::optional<TranscriptLedger> ledger;
        QVector<TurnEvent> pending;
    };

    // Reads what the transcript gained since the last reading into its ledger. nullopt when
    // there is no usable transcript; false when it did not grow.
    static std::optional<bool> readOn(const QByteArray &folder, const SessionState &state, Transcript &transcript)
    {
        const QByteArray fileName = transcript.sessionId.toUtf8() + ".jsonl";
        if (transcript.ledger && !transcript.slug.isEmpty()) {
            // Most ticks: one lstat says it has not grown, and nothing is opened.
            struct stat info{};
            const QByteArray path = folder + "/projects/" + transcript.slug + "/" + fileName;
            if (::lstat(path.constData(), &info) == 0 && S_ISREG(info.st_mode) && info.st_dev == transcript.device
                && info.st_ino == transcript.inode && info.st_size == transcript.offset)
                return false;
        }
        const int folderFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderFd < 0)
            return std::nullopt;
        const int projectsFd = openBelow(folderFd, "projects", O_RDONLY | O_DIRECTORY);
        ::close(folderFd);
        if (projectsFd < 0)
            return std::nullopt;
        if (transcript.slug.isEmpty())
            transcript.slug = projectFolderHolding(projectsFd, projectFolderSlug(state.cwd.value_or(QString())).toUtf8(),
                                                   fileName);
        const int slugFd = transcript.slug.isEmpty() ? -1 : openBelow(projectsFd, transcript.slug, O_RDONLY | O_DIRECTORY);
        ::close(projectsFd);
        if (slugFd < 0) {
            transcript.slug.clear(); // looked for again next time: the CLI writes it at its first prompt
            return std::nullopt;
        }
        const int fd = openBelow(slugFd, fileName, O_RDONLY | O_NONBLOCK);
        ::close(slugFd);
        if (fd < 0)
            return std::nullopt;
        struct stat info{};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()) {
            ::close(fd);
            return std::nullopt;
        }
        if (!transcript.ledger || info.st_dev != transcript.device || info.st_ino != transcript.inode
            || info.st_size < transcript.offset) {
            // A first reading, or the file was replaced or cut: read anew, its past as history.
            if (transcript.ledger)
                transcript.historyBefore = transcript.lastReadMs;
            transcript.ledger.emplace(transcript.historyBefore);
            transcript.device = info.st_dev;
            transcript.inode = info.st_ino;
            transcript.offset = std::max<qint64>(0, info.st_size - kTranscriptFirstRead);
        }
        if (info.st_size == transcript.offset) {
            ::close(fd);
            return false;
        }
        const qint64 want = std::min<qint64>(info.st_size - transcript.offset, kTranscriptReadPerTick);
        QByteArray bytes(want, Qt::Uninitialized);
        qint64 got = 0;
        while (got < want) {
            const ssize_t n = ::pread(fd, bytes.data() + got, size_t(want - got), off_t(transcript.offset + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += n;
        }
        ::close(fd);
        bytes.truncate(got);
        transcript.offset += got;
        transcript.pending += transcript.ledger->feed(bytes);
        return true;
    }

    // The sessions folder as one stat sees it: any file made, renamed or removed in it
    // changes its times.
    struct FolderStamp
    {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        timespec modified{};
        timespec changed{};
        bool operator==(const FolderStamp &other) const
        {
            return exists == other.exists && device == other.device && inode == other.inode
                && modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec
                && changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
        }
    };
    // A tick reads every instance within this: one stat of a folder serves them all.
    static constexpr qint64 kFolderStampReuseMs = 250;
    // A folder changed this recently may change again within the file system's clock
    // step without its times moving: it is no proof of anything yet.
    static constexpr qint64 kFolderSettledMs = 2000;

    struct Stamped
    {
        qint64 takenMs = 0;
        quint64 serial = 0; // later looks have higher serials
        std::optional<FolderStamp> stamp; // nullopt: the folder proves nothing
    };

    const Stamped &sessionsFolderStamp(const QByteArray &configFolder, Stamped &stamped)
    {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (stamped.takenMs == 0 || now - stamped.takenMs >= kFolderStampReuseMs || now < stamped.takenMs) {
            stamped.takenMs = now;
            stamped.serial = ++m_stampSerial;
            stamped.stamp.reset();
            struct stat info{};
            const QByteArray path = configFolder + "/sessions";
            if (::stat(path.constData(), &info) != 0) {
                if (errno == ENOENT)
                    stamped.stamp = FolderStamp{};
            } else if (S_ISDIR(info.st_mode)) {
                const qint64 modifiedMs = qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
                const qint64 changedMs = qint64(info.st_ctim.tv_sec) * 1000 + info.st_ctim.tv_nsec / 1000000;
                if (now - std::max(modifiedMs, changedMs) >= kFolderSettledMs)
                    stamped.stamp = FolderStamp{true, info.st_dev, info.st_ino, info.st_mtim, info.st_ctim};
            }
        }
        return stamped;
    }

    std::map<QByteArray, Stamped> m_folders; // node-based: an entry keeps a pointer to its folder's
    quint64 m_stampSerial = 0;

    // The sessions folder of a configuration folder, watched; what it was when the watch
    // was set, so that a folder put in its place (the configuration folder a link that
    // now leads elsewhere) is told.
    struct Watched
    {
        int wd = -1;
        dev_t device = 0;
        ino_t inode = 0;
        quint64 failedSerial = ~quint64(0); // could not be watched at this taking of events
    };
    static constexpr qint64 kEventsReuseMs = 250;

    // Whether the sessions folder of `configFolder` is watched now; sets the watch once.
    bool watch(const QByteArray &configFolder)
    {
        if (m_inotify == -2) {
            m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (m_inotify < 0)
                m_inotify = -1; // unavailable: every file is looked at
        }
        if (m_inotify < 0)
            return false;
        Watched &watched = m_watched[configFolder];
        if (watched.wd >= 0)
            return true;
        if (watched.failedSerial == m_eventSerial)
            return false;
        const QByteArray path = configFolder + "/sessions";
        struct stat info{};
        const int wd = ::inotify_add_watch(m_inotify, path.constData(),
                                           IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO
                                               | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
        if (wd < 0 || ::stat(path.constData(), &info) != 0) {
            if (wd >= 0)
                ::inotify_rm_watch(m_inotify, wd);
            watched.failedSerial = m_eventSerial;
            return false;
        }
        // The same folder watched under two names shares one watch: both names are kept.
        watched = Watched{wd, info.st_dev, info.st_ino};
        m_watchedFolders[wd].append(configFolder);
        return true;
    }

    // Every instance of `configFolder` (every one, when empty) looks at its file again.
    void touchAll(const QByteArray &configFolder)
    {
        for (Entry &entry : m_entries) {
            if (configFolder.isEmpty() || entry.folder == configFolder)
                entry.touched = true;
        }
    }

    void unwatch(int wd)
    {
        for (const QByteArray &folder : m_watchedFolders.take(wd)) {
            m_watched.remove(folder);
            touchAll(folder);
        }
    }

    // Takes the events that came since the last taking, at most every quarter second.
    void takeEvents()
    {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (m_inotify < 0 || (m_eventsTakenMs != 0 && now - m_eventsTakenMs < kEventsReuseMs && now >= m_eventsTakenMs))
            return;
        m_eventsTakenMs = now;
        ++m_eventSerial;
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t got = ::read(m_inotify, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                if (got < 0 && errno != EAGAIN) {
                    // The watches can no longer be trusted: back to an lstat each.
                    ::close(m_inotify);
                    m_inotify = -1;
                    m_watched.clear();
                    m_watchedFolders.clear();
                    touchAll({});
                }
                break;
            }
            for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW) {
                    touchAll({});
                    continue;
                }
                if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                    if (!(event->mask & IN_IGNORED))
                        ::inotify_rm_watch(m_inotify, event->wd);
                    unwatch(event->wd);
                    continue;
                }
                if (event->len == 0)
                    continue;
                const QByteArray name(event->name);
                if (!name.endsWith(".json"))
                    continue;
                bool ok = false;
                const qint64 pid = name.chopped(5).toLongLong(&ok);
                const auto found = ok ? m_entries.find(pid) : m_entries.end();
                if (found == m_entries.end())
                    continue;
                if (m_watchedFolders.value(event->wd).contains(found->folder))
                    found->touched = true;
            }
        }
        // A folder put in the place of the one watched sends no event of its own.
        if (m_inotify < 0)
            return;
        QList<int> replaced;
        for (auto it = m_watched.cbegin(); it != m_watched.cend(); ++it) {
            struct stat info{};
            const QByteArray path = it.key() + "/sessions";
            if (it->wd >= 0
                && (::stat(path.constData(), &info) != 0 || info.st_dev != it->device || info.st_ino != it->inode))
                replaced.append(it->wd);
        }
        for (int wd : replaced) {
            ::inotify_rm_watch(m_inotify, wd);
            unwatch(wd);
        }
    }

    int m_inotify = -2; // -2: not set up yet; -1: unavailable
    QHash<QByteArray, Watched> m_watched;
    QHash<int, QByteArrayList> m_watchedFolders;
    qint64 m_eventsTakenMs = 0;
    quint64 m_eventSerial = 0;

    struct Entry
    {
        bool known = false;
        quint64 startTime = 0;
        QByteArray folder;
        QByteArray fileName;
        QByteArray path; // empty: the process names no usable folder
        std::optional<FileIdentity> identity;
        std::optional<SessionState> state;
        std::optional<FolderStamp> absentWhile; // the folder when the file was last found missing
        quint64 absentSerial = 0;
        int failedReads = 0;
        bool watched = false;     // its folder was watched when it was last looked at
        bool touched = false;     // an event named it since
        quint64 lookedSerial = 0; // the taking of events before that look
        Stamped *folderStamp = nullptr; // its sessions folder's look, in m_folders
        Transcript transcript;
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
        // Read in place, line by line: every instance without a session file is read every tick.
        std::optional<quint64> bytes;
        std::optional<quint64> calls;
        const QByteArray text = QByteArray::fromRawData(buffer, int(got));
        for (qsizetype at = 0; at < text.size();) {
            qsizetype end = text.indexOf('\n', at);
            if (end < 0)
                end = text.size();
            const QByteArray line = QByteArray::fromRawData(text.constData() + at, end - at);
            at = end + 1;
            std::optional<quint64> *target = line.startsWith("wchar:") ? &bytes : line.startsWith("syscw:") ? &calls : nullptr;
            if (!target)
                continue;
            bool ok = false;
            const quint64 value = line.mid(6).trimmed().toULongLong(&ok);
            if (ok)
                *target = value;
        }
        if (!bytes || !calls)
            return std::nullopt;
        return OutputCounters{*bytes, *calls};
    }

    QHash<qint64, int> m_files;
    const int m_budget = keptDescriptorBudget();
};

class ProcWorkingFolders final : public WorkingFolderSource
{
public:
    std::optional<QString> workingFolder(qint64 pid) override
    {
        const std::optional<QByteArray> folder = workingFolderOf(pid);
        if (!folder)
            return std::nullopt;
        return QString::fromUtf8(*folder);
    }
};

} // namespace

std::unique_ptr<WorkingFolderSource> makeProcWorkingFolders()
{
    return std::make_unique<ProcWorkingFolders>();
}

std::unique_ptr<SessionStatusSource> makeClaudeSessionFiles()
{
    return std::make_unique<ClaudeSessionFiles>();
}

std::unique_ptr<OutputCounterSource> makeProcIoCounters()
{
    return std::make_unique<ProcIoCounters>();
}

std::optional<PromptNow> readPromptNow(qint64 pid)
{
    // Read whole each time, nothing kept: an answer must act on what the files say now.
    const int statFd = openProcStat(pid);
    const std::optional<ProcStat> stat = statFd >= 0 ? preadProcStat(statFd) : std::nullopt;
    if (statFd >= 0)
        ::close(statFd);
    const std::optional<QByteArray> folder = stat ? configFolderOf(pid) : std::nullopt;
    if (!folder)
        return std::nullopt;
    FileIdentity identity;
    const std::optional<QByteArray> bytes = readSessionFile(*folder, QByteArray::number(pid) + ".json", &identity);
    const std::optional<SessionState> state = bytes ? parseSessionFile(*bytes, pid, stat->startTicks) : std::nullopt;
    if (!state)
        return std::nullopt;
    PromptNow now;
    now.atPermissionPrompt = state->activity == SessionState::Activity::Waiting
        && state->waitingFor == QStringLiteral("permission prompt");
    now.promptUpdatedAtMs = state->updatedAtMs;
    if (!now.atPermissionPrompt || !state->sessionId || !state->cwd || !isSessionId(*state->sessionId))
        return now;
    const QByteArray fileName = state->sessionId->toUtf8() + ".jsonl";
    QByteArray project = projectFolderSlug(*state->cwd).toUtf8();
    const int folderFd = ::open(folder->constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int projectsFd = folderFd >= 0 ? openBelow(folderFd, "projects", O_RDONLY | O_DIRECTORY) : -1;
    if (folderFd >= 0)
        ::close(folderFd);
    if (projectsFd < 0)
        return now;
    project = projectFolderHolding(projectsFd, project, fileName);
    ::close(projectsFd);
    bool fromStart = false;
    const std::optional<QByteArray> tail =
        project.isEmpty() ? std::nullopt : readTranscriptTail(*folder, project, fileName, &fromStart);
    if (!tail)
        return now;
    // The tail may begin inside a record: the ledger passes over that half line, and the
    // prompt's call is among the last records.
    TranscriptLedger ledger;
    if (!fromStart)
        ledger.feed(R"({"type":"user","origin":{"kind":"human"},"message":{"content":"…"}})" "\n");
    ledger.feed(*tail);
    now.call = ledger.pendingCall();
    return now;
}

} // namespace vantrel
