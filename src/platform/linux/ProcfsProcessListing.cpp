#include "LinuxBackends.h"
#include "ProcessListing.h"

#include "ProcStat.h"
#include "PsOutput.h"

#include <QByteArray>
#include <QtGlobal>

#include <libproc2/pids.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <cwctype>
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vantrel {
namespace {

// Why this file looks the way it does: the pipeline keeps a `ps aux` line when it
// holds "claude" or "anthropic" in any letter case, and drops it when it holds
// "grep", "Vantrel Monitor", "monitor" or "tracker". Which processes count thus
// depends on the exact text ps prints: its user column (cut to eight cells), its
// escaping of unprintable characters, its line width, and on how grep folds case
// in the user's locale. So the lines are built here the way procps 4 builds them,
// from the same library (libproc2) that ps reads the table through.
//
// What it costs is reading /proc, a few system calls per process, every tick. So a
// first pass reads only what can make a line match (the owner, and the command line
// or, when there is none, the name), through descriptors kept open from pass to
// pass, and keeps the few processes that might match. The second pass asks libproc2
// for the full ps fields of those and decides on the finished line; a line is reused
// while the process and what it was built from stay the same, up to an hour.
//
// Kernel threads, often half the table, never get a command line nor another
// owner (root); only their names change (a kworker's tells its current work). Once
// a process is known to be one, only its name is read, through its kept descriptor,
// and while that name matches nothing, only every kSettledLookPasses passes: its
// /proc entry tells meanwhile that it is the same thread. The read fails once the
// thread has exited, even when its pid names a new process by then, which is then
// looked at afresh.

// ps's output line buffer: when its output is not a terminal, a line never exceeds it.
constexpr int kLineCells = 2 * 64 * 1024;
// More of a command line than ever reaches a line; enough for the first pass.
constexpr size_t kCommandLineReadLimit = 2 * size_t(kLineCells);
// The pipeline's own limit for a scan.
constexpr auto kScanLimit = std::chrono::seconds(1);
// libproc2 accepts at most 255 pids per selection.
constexpr size_t kSelectBatch = 128;
// A candidate's finished line serves this many passes (an hour) while what it was
// built from stays the same; only its CPU, memory and time columns age meanwhile (none
// of them can hold a word the pipeline looks for, and the rows take only the pid and
// the command from the line).
constexpr int kLineReusePasses = 1800;
// A process whose command line still reads through its kept descriptor is the same
// process (the descriptor fails once it has ended, whoever has the pid by then); its
// owner, which only a look at /proc/<pid> tells, is looked at again every this many
// passes, at a pass its pid picks.
constexpr unsigned kOwnerCheckPasses = 5;
// A process settles once it is this old (in seconds since it started): from then on
// its command line is read again only when its name changed (an exec changes it, and
// so does a title set the way Node and most others set one, through prctl), while its
// /proc entry stays the same, and at every kSettledLookPasses-th pass, at a pass its pid
// picks, with its owner. The name is the cheaper read (no walk of the process's
// memory), and for a listed process it comes with the figures. A program that rewrites
// its arguments without its name does so in its first moments, or is seen within
// kSettledLookPasses passes (half a minute at the program's tick).
constexpr int kSettledAgeSeconds = 10;
constexpr unsigned kSettledLookPasses = 15;

// The tick runs in the program's locale, which is the one ps and grep take from the
// environment (QCoreApplication sets it so at start; makeProcListing checks). libproc2
// switches the calling thread to that locale anyway.
class GlobalLocaleScope
{
public:
    GlobalLocaleScope() : m_previous(uselocale(LC_GLOBAL_LOCALE)) {}
    ~GlobalLocaleScope() { uselocale(m_previous); }
    GlobalLocaleScope(const GlobalLocaleScope &) = delete;
    GlobalLocaleScope &operator=(const GlobalLocaleScope &) = delete;

private:
    locale_t m_previous;
};

// ps's escaping of a column (its escape_str): characters that are not printable
// become '?' (in an 8-bit locale control characters become '.' and bytes above 127
// '?'), within `maxCells` screen cells and `bufSize` - 1 bytes. Returns the cells used.
int escapeColumn(const char *src, int bufSize, int maxCells, bool utf8, std::string &out)
{
    if (bufSize <= 0 || maxCells <= 0)
        return 0;
    int cells = 0;
    int bytes = 0;
    if (utf8) {
        mbstate_t state{};
        for (;;) {
            if (cells >= maxCells || bytes + 1 >= bufSize)
                break;
            wchar_t wc = 0;
            const int length = int(mbrtowc(&wc, src, MB_CUR_MAX, &state));
            if (length == 0)
                break;
            if (length < 0) {
                state = mbstate_t{};
                out += '?';
                ++src;
                ++cells;
                ++bytes;
            } else if (length == 1) {
                out += isprint(*src) ? *src : '?';
                ++src;
                ++cells;
                ++bytes;
            } else if (!iswprint(wint_t(wc))) {
                out += '?';
                src += length;
                ++cells;
                ++bytes;
            } else {
                const int width = wcwidth(wc);
                if (width > maxCells - cells || length >= bufSize - (bytes + 1))
                    break;
                out.append(src, size_t(length));
                src += length;
                bytes += length;
                if (width > 0)
                    cells += width;
            }
        }
        return cells;
    }
    if (bufSize > maxCells + 1)
        bufSize = maxCells + 1;
    for (;;) {
        if (cells >= maxCells || bytes + 1 >= bufSize)
            break;
        unsigned char c = static_cast<unsigned char>(*src++);
        if (!c)
            break;
        if (c < 0x20 || c == 0x7f)
            c = '.';
        else if (c >= 0x80)
            c = '?';
        out += char(c);
        ++cells;
        ++bytes;
    }
    return cells;
}

// `egrep -i` for "claude" and "anthropic" as GNU grep matches them: a pattern letter
// matches itself and its case-folded counterparts in the current locale (in a UTF-8
// locale, e.g., the dotless ı matches i, the dotted İ does not), and in a multibyte
// locale a line that is not validly encoded is never printed.
class FoldedMatcher
{
public:
    // Built in the locale the listing runs in.
    FoldedMatcher()
    {
        m_multibyte = MB_CUR_MAX > 1;
        for (const char *word : {"claude", "anthropic"}) {
            std::vector<Letter> letters;
            for (const char *p = word; *p; ++p)
                letters.push_back(letterFor(static_cast<unsigned char>(*p)));
            m_words.push_back(std::move(letters));
        }
    }

    // Whether the text holds one of the words. `wellFormed` (optional) is cleared
    // when a multibyte locale cannot decode the text.
    bool matches(const char *text, size_t size, bool *wellFormed = nullptr)
    {
        bool ascii = true;
        for (size_t i = 0; i < size && ascii; ++i)
            ascii = static_cast<unsigned char>(text[i]) < 0x80;
        if (ascii || !m_multibyte) {
            for (const auto &word : m_words) {
                if (findBytes(text, size, word))
                    return true;
            }
            return false;
        }
        m_wide.clear();
        mbstate_t state{};
        for (size_t i = 0; i < size;) {
            wchar_t wc = 0;
            const size_t length = mbrtowc(&wc, text + i, size - i, &state);
            if (length == size_t(-2)) {
                if (wellFormed)
                    *wellFormed = false;
                break;
            }
            if (length == size_t(-1)) {
                if (wellFormed)
                    *wellFormed = false;
                state = mbstate_t{};
                m_wide.push_back(0);
                ++i;
                continue;
            }
            m_wide.push_back(length == 0 ? 0 : wc);
            i += length == 0 ? 1 : length;
        }
        for (const auto &word : m_words) {
            if (findWide(word))
                return true;
        }
        return false;
    }

private:
    struct Letter
    {
        std::array<bool, 256> bytes{};  // single-byte characters that match
        std::vector<wchar_t> wide;      // multibyte locale: every character that matches
    };

    Letter letterFor(unsigned char c) const
    {
        Letter letter;
        if (!m_multibyte) {
            // grep's single-byte case folding: bytes equal after toupper().
            for (int b = 1; b < 256; ++b)
                letter.bytes[size_t(b)] = toupper(b) == toupper(c);
            return letter;
        }
        // grep's case_folded_counterparts().
        static const wchar_t lonesomeLower[] = {0x00B5, 0x0131, 0x017F, 0x01C5, 0x01C8, 0x01CB, 0x01F2,
                                                0x0345, 0x03C2, 0x03D0, 0x03D1, 0x03D5, 0x03D6, 0x03F0,
                                                0x03F1, 0x03F2, 0x03F5, 0x1E9B, 0x1FBE};
        const wint_t wc = btowc(c);
        letter.wide.push_back(wchar_t(wc));
        const wint_t upper = towupper(wc);
        const wint_t lower = towlower(upper);
        if (upper != wc)
            letter.wide.push_back(wchar_t(upper));
        if (lower != upper && lower != wc && towupper(lower) == upper)
            letter.wide.push_back(wchar_t(lower));
        for (wchar_t lonesome : lonesomeLower) {
            if (wint_t(lonesome) != lower && wint_t(lonesome) != upper && wint_t(lonesome) != wc
                && towupper(wint_t(lonesome)) == upper)
                letter.wide.push_back(lonesome);
        }
        for (wchar_t each : letter.wide) {
            if (each > 0 && each < 0x80)
                letter.bytes[size_t(each)] = true;
        }
        return letter;
    }

    static bool findBytes(const char *text, size_t size, const std::vector<Letter> &word)
    {
        const size_t length = word.size();
        for (size_t start = 0; start + length <= size; ++start) {
            size_t k = 0;
            while (k < length && word[k].bytes[static_cast<unsigned char>(text[start + k])])
                ++k;
            if (k == length)
                return true;
        }
        return false;
    }

    bool findWide(const std::vector<Letter> &word) const
    {
        const size_t length = word.size();
        for (size_t start = 0; start + length <= m_wide.size(); ++start) {
            size_t k = 0;
            while (k < length && m_wide[start + k] != 0
                   && std::find(word[k].wide.begin(), word[k].wide.end(), m_wide[start + k]) != word[k].wide.end())
                ++k;
            if (k == length)
                return true;
        }
        return false;
    }

    bool m_multibyte = false;
    std::vector<std::vector<Letter>> m_words;
    std::vector<wchar_t> m_wide;
};

// The `ps aux` columns of one process, as libproc2 delivers them.
enum Field {
    kPid,
    kUser,
    kCommand,
    kCpuTicks,
    kElapsed,
    kResident,
    kVirtual,
    kTerminal,
    kState,
    kNice,
    kLocked,
    kSession,
    kThreads,
    kGroup,
    kTerminalGroup,
    kStarted,
    kUserId,
    kRealUserId,
    kFieldCount
};
enum pids_item kPsItems[kFieldCount] = {PIDS_ID_TGID,    PIDS_ID_EUSER,     PIDS_CMDLINE,      PIDS_TICS_ALL,
                                        PIDS_TIME_ELAPSED, PIDS_VM_RSS,     PIDS_VSIZE_BYTES,  PIDS_TTY_NAME,
                                        PIDS_STATE,      PIDS_NICE,         PIDS_VM_RSS_LOCKED, PIDS_ID_SESSION,
                                        PIDS_NLWP,       PIDS_ID_PGRP,      PIDS_ID_TPGID,     PIDS_TIME_START,
                                        PIDS_ID_EUID,    PIDS_ID_RUID};

const char *textOf(const pids_result &result)
{
    return result.result.str ? result.result.str : "";
}

class ProcfsProcessListing final : public ProcessListing
{
public:
    explicit ProcfsProcessListing(pids_info *info) : m_info(info)
    {
        GlobalLocaleScope scope;
        const char *codeset = nl_langinfo(CODESET);
        m_utf8 = codeset && strcasecmp(codeset, "UTF-8") == 0 && MB_CUR_MAX > 1;
        m_matcher = std::make_unique<FoldedMatcher>();

        // ps sizes its line to the terminal only when writing to one; the pipeline's ps
        // writes into a pipe, so only COLUMNS can narrow it.
        m_lineCells = kLineCells;
        if (const char *columns = getenv("COLUMNS"); columns && *columns) {
            char *end = nullptr;
            const long value = strtol(columns, &end, 0);
            if (!*end && value > 0 && value < kLineCells)
                m_lineCells = int(value);
        }
        m_pidWidth = pidWidth();
        m_hertz = double(sysconf(_SC_CLK_TCK));
        m_memoryTotal = memoryTotalKilobytes();
        m_fileBudget = keptDescriptorBudget();
    }

    ~ProcfsProcessListing() override
    {
        if (m_procDir)
            closedir(m_procDir);
        for (auto &[pid, known] : m_known)
            closeFiles(known);
        procps_pids_unref(&m_info);
    }

    ProcessSnapshot snapshot() override
    {
        GlobalLocaleScope scope;
        const auto deadline = std::chrono::steady_clock::now() + kScanLimit;
        ProcessSnapshot result;

        ++m_pass;
        m_uptimeTicks = uptimeTicks();
        m_candidates.clear();
        m_toBuild.clear();
        m_fault.clear();
        const auto incomplete = [this, &result] {
            result.outcome = ProcessSnapshot::Outcome::Incomplete;
            result.error = QString::fromLocal8Bit(m_fault.data(), qsizetype(m_fault.size()));
            return result;
        };
        switch (collectCandidates(deadline, result.error)) {
        case Pass::Failed:
            result.outcome = ProcessSnapshot::Outcome::StartFailed;
            return result;
        case Pass::TimedOut:
            result.outcome = ProcessSnapshot::Outcome::TimedOut;
            return result;
        case Pass::Incomplete:
            return incomplete();
        case Pass::Done:
            break;
        }
        if (!buildLines(deadline)) {
            result.outcome = ProcessSnapshot::Outcome::TimedOut;
            return result;
        }
        if (!m_fault.empty())
            return incomplete();

        result = listedLines();
        for (ProcessRow &row : result.listed)
            readFigures(row);
        addDescendants(result);
        if (!m_fault.empty())
            return incomplete();
        result.takenAt = std::chrono::steady_clock::now();
        return result;
    }

private:
    enum class Pass { Done, TimedOut, Failed, Incomplete };

    // The pipeline's output, read the way the pipeline's is: the same lines give the
    // same rows. Each line is read once while it stands (a line of the text is one or
    // more of splitLines' lines, with the empty one after the final line break).
    ProcessSnapshot listedLines()
    {
        // Sized as the previous pass's: a thousand instances make some 100 KB of lines.
        QByteArray text;
        text.reserve(m_textSize);
        ProcessSnapshot result;
        result.listed.reserve(m_candidates.size());
        bool readable = true;
        for (unsigned pid : m_candidates) {
            Known &known = m_known[pid];
            if (!known.kept)
                continue;
            text.append(known.line.data(), qsizetype(known.line.size()));
            text.append('\n');
            if (!readable)
                continue;
            if (!known.read) {
                const std::optional<QString> line = decodeUtf8(QByteArray::fromRawData(
                    known.line.data(), qsizetype(known.line.size())));
                known.read = line ? std::optional<ListingText>(parseListingText(line)) : std::nullopt;
            }
            if (!*known.read) {
                readable = false;
                continue;
            }
            const ListingText &lines = **known.read;
            result.lineCount += std::max(1, lines.lineCount);
            appendListedRows(lines, result.listed);
        }
        m_textSize = text.size() + text.size() / 8;
        if (!readable)
            return listedSnapshot(decodeUtf8(text)); // which has no lines, as the pipeline's
        if (result.lineCount > 0)
            ++result.lineCount;
        result.text = decodeUtf8(text);
        return result;
    }

    // Whether a failure to read /proc/<pid>/<file> leaves the listing incomplete: any
    // reason but the process's end (ENOENT, ESRCH) does, such as running out of
    // descriptors, which would otherwise read as every unread process having ended.
    // Permission refused on another user's process (/proc mounted with hidepid) is
    // no fault: that process is no instance, and ps would not show it either. The
    // first fault is kept as the reason.
    bool isFault(int error, const char *pid, const char *file, uid_t owner)
    {
        if (error == 0 || error == ENOENT || error == ESRCH)
            return false;
        if ((error == EACCES || error == EPERM) && owner != m_ownUser)
            return false;
        if (m_fault.empty())
            m_fault = std::string("/proc/") + pid + (*file ? "/" : "") + file + ": " + strerror(error);
        return true;
    }

    enum class Kind : unsigned char { Unknown, KernelThread, Other };
    // What the previous passes learnt about one process.
    struct Known
    {
        ino_t inode = 0;     // of /proc/<pid>: a new process under the same pid has another
        uid_t owner = 0;     // of /proc/<pid>
        int commandFd = -1;  // /proc/<pid>/cmdline, kept open: a read from offset 0 regenerates it
        int nameFd = -1;     // /proc/<pid>/comm, for a process without a command line
        int statFd = -1;     // /proc/<pid>/stat of a listed process or a descendant, for its figures
        qint64 parentPid = -1; // read once, then from the figures of the processes that are read
        Kind kind = Kind::Unknown; // learnt once the process shows no command line
        std::optional<quint64> startTicks; // after boot, from its first stat file read
        bool commandLineRead = false; // the last look read a command line (not a zombie's empty one)
        bool candidate = false;       // that command line could make a matching line
        std::string name;             // its command name when that command line was read
        unsigned figuresReadInPass = 0; // its stat file, which also tells its name, was read then
        unsigned seenInPass = 0;
        // The finished line of a candidate and what it was built from; it stands while
        // those inputs stay the same, for at most kLineReusePasses passes.
        std::string inputs;
        std::string line;
        bool built = false;
        bool kept = false;
        bool roomy = false; // the command was nowhere near the end of the line
        int age = 0;
        uid_t realUser = 0; // read with the line
        // The line read as the pipeline's output is read, made once per line built:
        // nullopt while not made, an empty optional inside when it is no UTF-8.
        std::optional<std::optional<ListingText>> read;
    };

    // First pass: the processes whose line could match. A line's letters come
    // unchanged from the process's user name and command line (ps only replaces
    // characters by '?' or '.' and cuts the end), so a process whose user name,
    // command line or (with no command line) name holds no match cannot match later.
    Pass collectCandidates(std::chrono::steady_clock::time_point deadline, QString &error)
    {
        // /proc stays open from pass to pass: rewound, it lists the processes of now.
        if (!m_procDir)
            m_procDir = opendir("/proc");
        else
            rewinddir(m_procDir);
        DIR *const dir = m_procDir;
        if (!dir) {
            error = QString::fromLocal8Bit(strerror(errno));
            return Pass::Failed;
        }
        const int dirFd = dirfd(dir);
        int seen = 0;
        while (const dirent *entry = readdir(dir)) {
            const char *name = entry->d_name;
            if (name[0] < '1' || name[0] > '9')
                continue;
            char *end = nullptr;
            const unsigned long pid = strtoul(name, &end, 10);
            if (*end)
                continue;
            if (++seen % 64 == 0 && std::chrono::steady_clock::now() > deadline) {
                return Pass::TimedOut;
            }
            Known &known = m_known[unsigned(pid)];
            if (known.kind == Kind::KernelThread && known.nameFd >= 0) {
                // The same thread while its /proc entry is (another under the pid has
                // another), and no candidate: its name is looked at again at its pid's
                // pass for a full look, as a settled process's command line is.
                if (!known.candidate && known.inode != 0 && entry->d_ino == known.inode
                    && (pid + m_pass) % kSettledLookPasses != 0) {
                    known.seenInPass = m_pass;
                    continue;
                }
                if (readProcFile(known.nameFd, dirFd, name, "comm", 256) == 0) {
                    known.seenInPass = m_pass;
                    consider(unsigned(pid), known, true);
                    continue;
                }
                // It has exited; the pid may name another process already.
                closeFiles(known);
                known = Known{};
            }
            // A known process, read through its kept command line: no look at its entry
            // needed but the owner's, every few passes.
            const bool isSettled = known.commandLineRead && settled(known);
            if (known.commandFd >= 0 && known.inode != 0
                && (pid + m_pass) % (isSettled ? kSettledLookPasses : kOwnerCheckPasses) != 0) {
                // A settled one whose entry is the same (a new process under the pid has a
                // new inode) and whose name is the same keeps what its command line made of
                // it until its pass for a full look.
                if (isSettled && entry->d_ino == known.inode && sameName(known, dirFd, name)) {
                    known.seenInPass = m_pass;
                    reconsider(unsigned(pid), known);
                    continue;
                }
                if (readProcFile(known.commandFd, dirFd, name, "cmdline", kCommandLineReadLimit) != 0) {
                    // It has ended; the pid may name another process already.
                    closeFiles(known);
                    known = Known{};
                } else if (!m_buffer.empty()) {
                    known.seenInPass = m_pass;
                    known.commandLineRead = true;
                    consider(unsigned(pid), known, false);
                    continue;
                }
                // Without a command line now (a zombie): the full look below.
            }
            // /proc/<pid> belongs to the process's effective user, which is whom ps names.
            struct stat status;
            if (fstatat(dirFd, name, &status, 0) != 0) {
                if (isFault(errno, name, "", m_ownUser))
                    return Pass::Incomplete;
                continue; // gone
            }
            if (known.inode != status.st_ino) {
                closeFiles(known);
                known = Known{};
                known.inode = status.st_ino;
            }
            known.owner = status.st_uid;
            known.seenInPass = m_pass;

            // Each read that fails ends this pass as incomplete, or passes over a
            // process that has gone.
            const auto unread = [&](int error, const char *file) {
                return isFault(error, name, file, known.owner);
            };
            if (const int error = readProcFile(known.commandFd, dirFd, name, "cmdline", kCommandLineReadLimit)) {
                if (unread(error, "cmdline"))
                    return Pass::Incomplete;
                continue;
            }
            // With no command line ps shows "[name]" (and "<defunct>" for a zombie).
            const bool named = m_buffer.empty();
            known.commandLineRead = !named;
            if (named) {
                if (const int error = readProcFile(known.nameFd, dirFd, name, "comm", 256)) {
                    if (unread(error, "comm"))
                        return Pass::Incomplete;
                    continue;
                }
            }
            // A process's parent changes only when the parent ends, for a reaper that is
            // outside any instance's tree; the figures read of a tree's members tell.
            const bool checkKind = named && known.kind == Kind::Unknown && known.nameFd >= 0;
            if (known.parentPid < 0 || checkKind) {
                int error = 0;
                const std::optional<ProcStat> stat = readStatAt(dirFd, name, error);
                if (!stat) {
                    if (unread(error, "stat"))
                        return Pass::Incomplete;
                    continue;
                }
                known.parentPid = stat->parentPid;
                known.startTicks = stat->startTicks;
                // Only a kept name descriptor can tell a kernel thread's exit.
                if (checkKind) {
                    known.kind = stat->isKernelThread() ? Kind::KernelThread : Kind::Other;
                    if (known.kind == Kind::KernelThread)
                        closeFile(known.commandFd); // never read again
                }
            }
            consider(unsigned(pid), known, named);
        }

        // Processes that have gone.
        for (auto it = m_known.begin(); it != m_known.end();) {
            if (it->second.seenInPass != m_pass) {
                closeFiles(it->second);
                it = m_known.erase(it);
            } else {
                ++it;
            }
        }
        return Pass::Done;
    }

    // A process whose command line or (`named`) name is in m_buffer: one of this
    // pass's candidates when its line could match.
    void consider(unsigned pid, Known &known, bool named)
    {
        std::replace(m_buffer.begin(), m_buffer.end(), '\0', ' ');
        known.candidate = userMayMatch(known.owner) || m_matcher->matches(m_buffer.data(), m_buffer.size());
        if (!known.candidate) {
            known.built = false;
            known.inputs.clear();
            return;
        }

        m_candidates.push_back(pid);
        std::string inputs = std::to_string(known.owner);
        inputs += '\1';
        inputs += m_buffer;
        // A line without a command line also shows the state (a zombie's "<defunct>"),
        // which the name alone does not tell: it is built anew each pass.
        if (named || !known.built || !known.roomy || known.age >= kLineReusePasses || known.inputs != inputs) {
            known.inputs = std::move(inputs);
            m_toBuild.push_back(pid);
        } else {
            ++known.age;
        }
    }

    // As consider() with the command line and owner it was last given.
    void reconsider(unsigned pid, Known &known)
    {
        if (!known.candidate)
            return;
        m_candidates.push_back(pid);
        if (!known.built || !known.roomy || known.age >= kLineReusePasses)
            m_toBuild.push_back(pid);
        else
            ++known.age;
    }

    // Whether the process is old enough for its command line to be read only when its
    // name changed, or at its owner's pass.
    bool settled(const Known &known) const
    {
        return known.startTicks && m_uptimeTicks >= *known.startTicks
            && m_uptimeTicks - *known.startTicks >= quint64(kSettledAgeSeconds * m_hertz);
    }

    // Whether a settled process still has the name it had when its command line was read:
    // from the stat file the previous pass read for its figures, else from its name file.
    // A name not known yet, or not readable, is no proof.
    bool sameName(Known &known, int dirFd, const char *pid)
    {
        if (known.figuresReadInPass + 1 == m_pass)
            return !known.name.empty();
        if (readProcFile(known.nameFd, dirFd, pid, "comm", 256) != 0)
            return false;
        if (!m_buffer.empty() && m_buffer.back() == '\n')
            m_buffer.pop_back();
        // Kept, as read before the command line this pass then reads: a later change of
        // either shows as a new name at the next pass.
        const bool same = !known.name.empty() && m_buffer == known.name;
        known.name = m_buffer;
        return same;
    }

    // The process's stat file, read once; nullopt, and why in `error`, when it could not be.
    static std::optional<ProcStat> readStatAt(int dirFd, const char *pid, int &error)
    {
        const int fd = openProcStatAt(dirFd, pid);
        if (fd < 0) {
            error = errno;
            return std::nullopt;
        }
        std::optional<ProcStat> stat = readStat(fd, error);
        close(fd);
        return stat;
    }

    // A stat file through an open descriptor; nullopt, and why in `error` (ESRCH for an
    // end of file or a text that is no stat file: the process has gone), when not read.
    static std::optional<ProcStat> readStat(int fd, int &error)
    {
        errno = 0;
        std::optional<ProcStat> stat = preadProcStat(fd);
        if (!stat)
            error = errno ? errno : ESRCH;
        return stat;
    }

    // The descendants of the listed processes, with their figures: every process whose
    // chain of parents leads to a listed one, and those that did at the previous pass
    // and live on elsewhere (so that a reader can tell a process that left a tree from
    // one that ended in it). Only their stat files are read.
    void addDescendants(ProcessSnapshot &result)
    {
        // Every process by its parent, in one sorted list kept from pass to pass: a
        // thousand listed processes are looked at every tick.
        m_childOf.clear();
        for (const auto &[pid, known] : m_known) {
            if (known.parentPid > 0 && known.kind != Kind::KernelThread)
                m_childOf.emplace_back(unsigned(known.parentPid), pid);
        }
        std::sort(m_childOf.begin(), m_childOf.end());
        m_listedPids.clear();
        for (const ProcessRow &row : result.listed)
            m_listedPids.push_back(unsigned(row.pid));
        std::sort(m_listedPids.begin(), m_listedPids.end());
        const auto isListed = [this](unsigned pid) {
            return std::binary_search(m_listedPids.begin(), m_listedPids.end(), pid);
        };
        // Breadth first, so that a parent's stat file is read before its children's: a
        // child read alive and reaped before its parent is read would count twice.
        std::unordered_set<unsigned> tree;
        std::vector<unsigned> order;
        std::vector<unsigned> pending;
        for (const ProcessRow &row : result.listed)
            pending.push_back(unsigned(row.pid));
        for (size_t next = 0; next < pending.size(); ++next) {
            const unsigned parent = pending[next];
            auto child = std::lower_bound(m_childOf.begin(), m_childOf.end(), std::make_pair(parent, 0u));
            for (; child != m_childOf.end() && child->first == parent; ++child) {
                if (!isListed(child->second) && tree.insert(child->second).second) {
                    pending.push_back(child->second);
                    order.push_back(child->second);
                }
            }
        }
        std::unordered_set<unsigned> read = tree;
        for (unsigned pid : m_descendants) {
            if (!isListed(pid) && m_known.count(pid) && read.insert(pid).second)
                order.push_back(pid);
        }
        for (unsigned pid : order) {
            ProcessRow row;
            row.pid = pid;
            readFigures(row);
            if (!row.cpuSeconds)
                continue; // gone since the directory was read
            m_known[pid].parentPid = *row.parentPid;
            result.descendants.push_back(std::move(row));
        }
        // Stat files of processes no longer read stay closed until they are again.
        for (auto &[pid, known] : m_known) {
            if (known.statFd >= 0 && !read.count(pid) && !isListed(pid))
                closeFile(known.statFd);
        }
        m_descendants = std::move(tree);
        result.treeComplete = true;
    }

    // Second pass: the full ps line of each candidate whose line is not at hand.
    bool buildLines(std::chrono::steady_clock::time_point deadline)
    {
        if (m_toBuild.empty())
            return true;
        m_now = time(nullptr);
        m_bootTime = bootTime();
        for (size_t first = 0; first < m_toBuild.size(); first += kSelectBatch) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            const int count = int(std::min(kSelectBatch, m_toBuild.size() - first));
            for (int i = 0; i < count; ++i)
                m_known[m_toBuild[first + size_t(i)]].built = false; // unless it is still there
            const pids_fetch *fetch = procps_pids_select(m_info, m_toBuild.data() + first, count, PIDS_SELECT_PID);
            if (!fetch)
                continue; // every one of them has gone
            for (int i = 0; i < fetch->counts->total; ++i) {
                const pids_stack *stack = fetch->stacks[i];
                const auto found = m_known.find(unsigned(stack->head[kPid].result.s_int));
                if (found == m_known.end())
                    continue;
                Known &known = found->second;
                // Processes first seen together (a thousand at start) would all be built
                // again in one pass minutes later: a first line's reuse begins at an age
                // its pid picks, which spreads their rebuilds over the reuse.
                const bool first = known.line.empty();
                known.line = psLine(stack, &known.roomy);
                known.read.reset();
                known.realUser = stack->head[kRealUserId].result.u_int;
                known.kept = keeps(known.line);
                known.built = true;
                known.age = first ? int(found->first % kLineReusePasses) : 0;
            }
        }
        for (unsigned pid : m_toBuild) {
            Known &known = m_known[pid];
            if (!known.built) {
                known.kept = false; // gone before its line was read, or not readable
                known.inputs.clear();
                // libproc2 passes over a process whose files it cannot open, whatever
                // the reason: one that is still there and cannot be opened makes the
                // listing incomplete.
                const std::string name = std::to_string(pid);
                int error = 0;
                if (!readStatAt(AT_FDCWD, ("/proc/" + name).c_str(), error))
                    isFault(error, name.c_str(), "stat", known.owner);
            }
        }
        return true;
    }

    // Reads a whole /proc file into m_buffer through a descriptor kept open across
    // passes (within a budget, so the program never runs short of descriptors).
    // 0, or the error that kept it from being read (ENOENT, ESRCH: the process has gone).
    int readProcFile(int &fd, int dirFd, const char *pid, const char *file, size_t limit)
    {
        m_buffer.clear();
        bool kept = true;
        if (fd < 0) {
            char path[300];
            std::snprintf(path, sizeof path, "%s/%s", pid, file);
            fd = openat(dirFd, path, O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return errno;
            kept = m_openFiles < m_fileBudget;
            if (kept)
                ++m_openFiles;
        }
        // These files come out whole in one read when the buffer is larger than
        // they are; only a longer one takes a second read. The reads go into room kept
        // from pass to pass (a string would clear its room before every read).
        size_t chunk = 4096;
        size_t used = 0;
        bool alive = true;
        int error = 0;
        while (used < limit) {
            if (m_readRoom.size() < used + chunk)
                m_readRoom.resize(used + chunk);
            const ssize_t count = pread(fd, m_readRoom.data() + used, chunk, off_t(used));
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0) {
                error = errno;
                alive = false;
                break;
            }
            used += size_t(count);
            if (size_t(count) < chunk)
                break;
            chunk = std::min<size_t>(chunk * 4, limit - used);
        }
        m_buffer.assign(m_readRoom.data(), used);
        if (!kept || !alive) {
            close(fd);
            fd = -1;
            if (kept)
                --m_openFiles;
        }
        return error;
    }

    // A descriptor that is open is one of the kept ones.
    void closeFile(int &fd)
    {
        if (fd >= 0) {
            close(fd);
            fd = -1;
            --m_openFiles;
        }
    }

    void closeFiles(Known &known)
    {
        closeFile(known.commandFd);
        closeFile(known.nameFd);
        closeFile(known.statFd);
    }

    // The figures of a listed process from its stat file, kept open from tick to tick
    // like its command line. A process that has gone since its line was read keeps
    // its row without figures.
    void readFigures(ProcessRow &row)
    {
        const auto found = m_known.find(unsigned(row.pid));
        if (found == m_known.end())
            return;
        Known &known = found->second;
        std::optional<ProcStat> stat;
        int error = 0;
        if (known.statFd >= 0) {
            stat = readStat(known.statFd, error);
            if (!stat)
                closeFile(known.statFd); // it has exited
        } else {
            const int fd = openProcStat(row.pid);
            if (fd < 0) {
                error = errno;
            } else {
                stat = readStat(fd, error);
                if (stat && m_openFiles < m_fileBudget) {
                    known.statFd = fd;
                    ++m_openFiles;
                } else {
                    close(fd);
                }
            }
        }
        if (!stat) {
            const std::string pid = std::to_string(row.pid);
            isFault(error, pid.c_str(), "stat", known.owner);
            return;
        }
        known.parentPid = stat->parentPid;
        known.startTicks = stat->startTicks;
        // An ended process (a zombie) has no command line any more, and one with a new
        // name may have new arguments: its command line is read at the next pass.
        if (stat->state == 'Z' || (!known.name.empty() && known.name != stat->name))
            known.commandLineRead = false;
        known.name = stat->name;
        known.figuresReadInPass = m_pass;
        row.parentPid = stat->parentPid;
        if (known.built)
            row.userId = qint64(known.realUser);
        row.startTime = stat->startTicks;
        row.cpuSeconds = double(stat->cpuTicks) / m_hertz;
        row.childrenCpuSeconds = double(stat->childrenCpuTicks) / m_hertz;
        row.residentKilobytes = stat->residentPages * m_pageKilobytes;
    }

    bool userMayMatch(uid_t uid)
    {
        const auto known = m_userMatches.find(uid);
        if (known != m_userMatches.end())
            return known->second;
        bool matches = false;
        passwd entry{};
        passwd *found = nullptr;
        std::vector<char> scratch(16384);
        if (getpwuid_r(uid, &entry, scratch.data(), scratch.size(), &found) == 0 && found && found->pw_name)
            matches = m_matcher->matches(found->pw_name, strlen(found->pw_name));
        m_userMatches.emplace(uid, matches);
        return matches;
    }

    // The pipeline's verdict on a finished line.
    bool keeps(const std::string &line)
    {
        bool wellFormed = true;
        if (!m_matcher->matches(line.data(), line.size(), &wellFormed) || !wellFormed)
            return false;
        for (const char *dropped : {"grep", "Vantrel Monitor", "monitor", "tracker"}) {
            if (line.find(dropped) != std::string::npos)
                return false;
        }
        return true;
    }

    // One line of `ps aux`: USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND,
    // laid out as procps lays out its columns (a wide value pushes the rest right
    // until a narrower one takes the excess back), the command cut to the line width.
    std::string psLine(const pids_stack *stack, bool *roomy) const
    {
        const pids_result *r = stack->head;
        struct Column
        {
            int width;
            bool right;
            std::string text;
            int cells;
        };
        std::array<Column, 10> columns;
        char buffer[64];
        const auto number = [&buffer](int width, bool right, int length) {
            length = std::clamp(length, 0, int(sizeof buffer) - 1);
            return Column{width, right, std::string(buffer, size_t(length)), length};
        };

        // A user name wider than its eight cells is cut to seven bytes and '+', or,
        // when the cut would fall inside a multibyte character, replaced by the uid.
        std::string user;
        int userCells = escapeColumn(textOf(r[kUser]), kLineCells, kLineCells, m_utf8, user);
        if (userCells > 8) {
            if (static_cast<unsigned char>(user[7]) < 127) {
                user.resize(7);
                user += '+';
                userCells = 8;
            } else {
                user = std::to_string(r[kUserId].result.u_int);
                userCells = int(user.size());
            }
        }
        columns[0] = Column{8, false, user, userCells};

        columns[1] = number(m_pidWidth, true, std::snprintf(buffer, sizeof buffer, "%d", r[kPid].result.s_int));

        const unsigned long long jiffies = static_cast<unsigned long long>(r[kElapsed].result.real * m_hertz);
        const unsigned cpu = jiffies ? unsigned(r[kCpuTicks].result.ull_int * 1000ULL / jiffies) : 0;
        columns[2] = number(4, true,
                            cpu > 999 ? std::snprintf(buffer, sizeof buffer, "%u", cpu / 10U)
                                      : std::snprintf(buffer, sizeof buffer, "%u.%u", cpu / 10U, cpu % 10U));

        unsigned long memory = m_memoryTotal ? r[kResident].result.ul_int * 1000UL / m_memoryTotal : 0;
        memory = std::min(memory, 999UL);
        columns[3] = number(4, true, std::snprintf(buffer, sizeof buffer, "%lu.%lu", memory / 10, memory % 10));

        columns[4] = number(6, true, std::snprintf(buffer, sizeof buffer, "%lu", r[kVirtual].result.ul_int / 1024));
        columns[5] = number(5, true, std::snprintf(buffer, sizeof buffer, "%lu", r[kResident].result.ul_int));
        columns[6] = number(8, false, std::snprintf(buffer, sizeof buffer, "%s", textOf(r[kTerminal])));

        std::string state(1, char(r[kState].result.s_ch));
        if (r[kNice].result.s_int < 0)
            state += '<';
        if (r[kNice].result.s_int > 0)
            state += 'N';
        if (r[kLocked].result.ul_int)
            state += 'L';
        if (r[kSession].result.s_int == r[kPid].result.s_int)
            state += 's';
        if (r[kThreads].result.s_int > 1)
            state += 'l';
        if (r[kGroup].result.s_int == r[kTerminalGroup].result.s_int)
            state += '+';
        columns[7] = Column{4, false, state, int(state.size())};

        tm today{};
        localtime_r(&m_now, &today);
        const time_t started = time_t(double(m_bootTime) + r[kStarted].result.real);
        tm then{};
        localtime_r(&started, &then);
        const char *format = "%H:%M";
        if (today.tm_yday != then.tm_yday)
            format = "%b%d";
        if (today.tm_year != then.tm_year)
            format = "%Y";
        columns[8] = number(5, true, int(strftime(buffer, sizeof buffer, format, &then)));

        const unsigned seconds = unsigned(r[kCpuTicks].result.ull_int / (unsigned long long)(m_hertz));
        columns[9] = number(6, true, std::snprintf(buffer, sizeof buffer, "%3u:%02u", seconds / 60U, seconds % 60U));

        std::string line;
        int correct = 0; // where the next column should start
        int actual = 0;  // where it would start
        int gap = 0;     // the single space between two columns
        for (const Column &column : columns) {
            const int pad = column.right ? std::max(0, column.width - column.cells) : 0;
            int space = correct - actual + pad;
            if (space < 1)
                space = gap;
            line.append(size_t(space), ' ');
            line += column.text;
            actual += space + column.cells;
            correct += column.width + 1;
            gap = 1;
        }
        int room;
        if (correct - actual < 1)
            room = m_lineCells - actual - gap;
        else
            room = m_lineCells - std::max(correct, actual);
        room = std::clamp(room, 0, kLineCells - 1);
        int space = correct - actual;
        if (space < 1)
            space = gap;
        line.append(size_t(space), ' ');
        const int cells = escapeColumn(textOf(r[kCommand]), kLineCells, room, m_utf8, line);
        // Far from the end, the command cannot be cut however the other columns grow.
        *roomy = room - cells >= 64;
        return line;
    }

    // Digits of the largest pid, as ps sizes its PID column.
    static int pidWidth()
    {
        int width = 5;
        if (FILE *file = std::fopen("/proc/sys/kernel/pid_max", "re")) {
            long pidMax = 0;
            if (std::fscanf(file, "%ld", &pidMax) == 1 && pidMax >= 42) {
                long largest = pidMax - 1;
                width = 0;
                while (largest) {
                    largest /= 10;
                    ++width;
                }
                width = std::max(width, 3); // never narrower than its heading "PID"
            }
            std::fclose(file);
        }
        return width;
    }

    static unsigned long memoryTotalKilobytes()
    {
        unsigned long total = 0;
        if (FILE *file = std::fopen("/proc/meminfo", "re")) {
            char line[256];
            while (std::fgets(line, sizeof line, file)) {
                if (std::sscanf(line, "MemTotal: %lu", &total) == 1)
                    break;
            }
            std::fclose(file);
        }
        return total;
    }

    // The wall time of boot, as /proc/stat's btime gives it to ps: the offset between
    // the wall clock and the clock that counts from boot.
    static unsigned long bootTime()
    {
        timespec real{};
        timespec boot{};
        clock_gettime(CLOCK_REALTIME, &real);
        clock_gettime(CLOCK_BOOTTIME, &boot);
        long long seconds = real.tv_sec - boot.tv_sec;
        if (real.tv_nsec < boot.tv_nsec)
            --seconds;
        return (unsigned long)seconds;
    }

    // Now on the clock the stat files' start times count on (from boot, in clock ticks).
    quint64 uptimeTicks() const
    {
        timespec boot{};
        clock_gettime(CLOCK_BOOTTIME, &boot);
        return quint64((double(boot.tv_sec) + double(boot.tv_nsec) / 1e9) * m_hertz);
    }

    pids_info *m_info;
    bool m_utf8 = false;
    std::unique_ptr<FoldedMatcher> m_matcher;
    int m_lineCells = kLineCells;
    int m_pidWidth = 5;
    double m_hertz = 100.0;
    const qint64 m_pageKilobytes = sysconf(_SC_PAGESIZE) / 1024;
    unsigned long m_memoryTotal = 0;
    time_t m_now = 0;
    unsigned long m_bootTime = 0;
    std::unordered_map<uid_t, bool> m_userMatches;
    std::unordered_map<unsigned, Known> m_known;
    DIR *m_procDir = nullptr;
    unsigned m_pass = 0;
    quint64 m_uptimeTicks = 0; // at this pass, in clock ticks after boot
    int m_openFiles = 0;
    int m_fileBudget = 0;
    std::unordered_set<unsigned> m_descendants; // of the listed processes, at the previous pass
    std::vector<std::pair<unsigned, unsigned>> m_childOf; // (parent, child), sorted; made anew each pass
    std::vector<unsigned> m_listedPids;                   // sorted; the same
    std::vector<unsigned> m_candidates; // this pass, in table order
    qsizetype m_textSize = 0;           // room for the listed lines' text
    std::vector<unsigned> m_toBuild;
    std::string m_buffer;
    std::vector<char> m_readRoom; // what readProcFile reads into, at its largest
    std::string m_fault; // this pass's first failure that was not a process's end
    const uid_t m_ownUser = geteuid();
};

// Whether the program runs in the locale that ps and grep would take from the
// environment: the escaping of characters, grep's case folding and the month names
// of the START column follow it.
bool runsInEnvironmentLocale()
{
    locale_t wanted = newlocale(LC_ALL_MASK, "", locale_t(0)); // failing that, ps and grep use C
    bool same = true;
    for (int category : {LC_CTYPE, LC_TIME}) {
        const char *current = setlocale(category, nullptr);
        const char *expected = wanted ? nl_langinfo_l(_NL_LOCALE_NAME(category), wanted) : "C";
        same = same && current && expected && std::strcmp(current, expected) == 0;
    }
    if (wanted)
        freelocale(wanted);
    return same;
}

} // namespace

std::unique_ptr<ProcessListing> makeProcfsProcessListing()
{
    // Under a ps "personality" ps prints another layout, which only ps itself reproduces.
    if (!qEnvironmentVariableIsEmpty("PS_PERSONALITY") || !qEnvironmentVariableIsEmpty("CMD_ENV"))
        return nullptr;
    if (!runsInEnvironmentLocale())
        return nullptr;
    pids_info *info = nullptr;
    if (procps_pids_new(&info, kPsItems, kFieldCount) < 0 || !info)
        return nullptr;
    return std::make_unique<ProcfsProcessListing>(info);
}

} // namespace vantrel
