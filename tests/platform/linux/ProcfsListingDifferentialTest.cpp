// The native process listing against the `ps aux | egrep | grep -v` pipeline it
// replaces: both run over the same live process table, which holds processes this
// test starts to probe every rule that decides whether a line is listed and what
// it says.

#include "LinuxBackends.h"
#include "ProcessListing.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <langinfo.h>
#include <locale.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr char kRoleVariable[] = "VANTREL_LISTING_STAND_IN";
constexpr int kReadyFd = 200;

char *g_arguments = nullptr; // the stand-in's own argument strings, back to back
size_t g_argumentsSize = 0;

// SIGUSR2: writes other arguments over its own, as programs that set their title do.
void rewriteArguments(int)
{
    static const char next[] = "claude\0--watch-monitor";
    if (g_arguments && g_argumentsSize >= sizeof next) {
        std::memset(g_arguments, 0, g_argumentsSize);
        std::memcpy(g_arguments, next, sizeof next);
    }
}

// SIGUSR1: becomes another program under the same pid.
void executeAgain(int)
{
    char name[] = "claude-again";
    char flag[] = "--third";
    char *argv[] = {name, flag, nullptr};
    ::execve("/proc/self/exe", argv, environ);
}

// This program doubles as the stand-in processes: started through a symlink with a
// chosen name and arguments, it either ends at once ("exit", which leaves a zombie
// until the test reaps it) or says it is ready and waits, so that nothing in its
// line moves while the listings read it, until it is stopped or told by a signal
// to change its command line.
const int kStandIn = [] {
    if (const char *role = std::getenv(kRoleVariable)) {
        if (std::strcmp(role, "exit") == 0)
            _exit(0);
        QFile own(QStringLiteral("/proc/self/cmdline"));
        if (own.open(QIODevice::ReadOnly)) {
            g_argumentsSize = size_t(own.readAll().size());
            g_arguments = program_invocation_name;
        }
        ::signal(SIGUSR1, executeAgain);
        ::signal(SIGUSR2, rewriteArguments);
        const char ready = 1;
        (void)!::write(kReadyFd, &ready, 1);
        ::close(kReadyFd);
        for (;;)
            pause();
    }
    return 0;
}();

QByteArray ownExecutable()
{
    return QFile::symLinkTarget(QStringLiteral("/proc/self/exe")).toLocal8Bit();
}

char processState(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close >= 0 && close + 2 < text.size() ? text.at(close + 2) : 0;
}

// Processes started by this test; each is stopped and reaped by pid.
class StandIns
{
public:
    StandIns() : m_dir(QDir::tempPath() + QStringLiteral("/vantrel-diff-XXXXXX"))
    {
        // Other users must reach the links; the folder's path holds none of the words
        // the pipeline looks for or drops.
        QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                                | QFileDevice::ReadOther | QFileDevice::ExeOther);
    }
    ~StandIns()
    {
        for (pid_t pid : m_pids) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }

    QByteArray folder() const { return m_dir.path().toLocal8Bit(); }

    // Starts this program as `folder/name` with the given argument vector (argv[0]
    // included; empty for none at all), as `uid` when given.
    pid_t start(const QByteArray &name, const std::vector<QByteArray> &argv, bool exitAtOnce = false,
                std::optional<uid_t> uid = std::nullopt)
    {
        const QByteArray path = folder() + '/' + name;
        if (!QFile::exists(QString::fromLocal8Bit(path)))
            ::symlink(ownExecutable().constData(), path.constData());
        std::vector<char *> args;
        for (const QByteArray &word : argv)
            args.push_back(const_cast<char *>(word.constData()));
        args.push_back(nullptr);
        const QByteArray role = QByteArray(kRoleVariable) + (exitAtOnce ? "=exit" : "=wait");
        std::vector<char *> env{const_cast<char *>(role.constData())};
        for (char **each = environ; *each; ++each)
            env.push_back(*each);
        env.push_back(nullptr);

        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::dup2(ready[1], kReadyFd) < 0)
                _exit(125);
            if (uid && (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0
                        || ::setresuid(*uid, *uid, *uid) != 0))
                _exit(126);
            ::execve(path.constData(), args.data(), env.data());
            _exit(127);
        }
        ::close(ready[1]);
        if (pid > 0)
            m_pids.push_back(pid);
        bool started = false;
        if (pid > 0 && !exitAtOnce) {
            pollfd entry{ready[0], POLLIN, 0};
            char byte = 0;
            started = ::poll(&entry, 1, 10000) == 1 && ::read(ready[0], &byte, 1) == 1;
        } else if (pid > 0) {
            for (int i = 0; i < 1000 && !started; ++i) {
                started = processState(pid) == 'Z';
                if (!started)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        ::close(ready[0]);
        return started ? pid : -1;
    }

private:
    QTemporaryDir m_dir;
    std::vector<pid_t> m_pids;
};

// One listed line, split the way the monitor and a reader see it.
struct Line
{
    QStringList fields;   // the ten columns before the command
    qsizetype commandColumn = -1;
    QString command;      // the rest, spacing kept
    QString text;
};

QHash<qint64, Line> parse(const vantrel::ProcessSnapshot &result)
{
    QHash<qint64, Line> lines;
    if (!result.text)
        return lines;
    for (const QString &text : result.text->split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        Line line;
        line.text = text;
        qsizetype at = 0;
        while (line.fields.size() < 10 && at < text.size()) {
            while (at < text.size() && text.at(at) == QLatin1Char(' '))
                ++at;
            const qsizetype start = at;
            while (at < text.size() && text.at(at) != QLatin1Char(' '))
                ++at;
            line.fields.append(text.mid(start, at - start));
        }
        if (at < text.size())
            ++at; // the space before the command
        line.commandColumn = at;
        line.command = text.mid(at);
        bool ok = false;
        const qint64 pid = line.fields.value(1).toLongLong(&ok);
        if (ok)
            lines.insert(pid, line);
    }
    return lines;
}

// All of a line but %CPU, which moves between two readings of a process.
QString stableView(const Line &line)
{
    QStringList fields = line.fields;
    if (fields.size() > 2)
        fields[2] = QStringLiteral("*");
    return fields.join(QLatin1Char('|')) + QStringLiteral(" @%1 ").arg(line.commandColumn) + line.command;
}

// Clock ticks since boot, the unit of a process's start time.
unsigned long long ticksSinceBoot()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return (unsigned long long)now.tv_sec * sysconf(_SC_CLK_TCK)
        + (unsigned long long)now.tv_nsec * sysconf(_SC_CLK_TCK) / 1000000000ULL;
}

// Whether the process is gone or was started at `since` or later.
bool changedSince(qint64 pid, unsigned long long since)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 19 && fields.at(19).toULongLong() + 1 >= since;
}

struct Readings
{
    QHash<qint64, Line> before; // pipeline
    QHash<qint64, Line> native;
    QHash<qint64, Line> after;  // pipeline
    unsigned long long startedAt = 0;
};

// Pipeline, native listing, pipeline, in the environment in force. The native
// listing runs on a thread of its own, as on the monitor's worker: the process
// library settles a thread's character handling on its first use.
Readings read(vantrel::ProcessListing &listing)
{
    Readings readings;
    auto pipeline = vantrel::makePipelineProcessListing();
    readings.startedAt = ticksSinceBoot();
    const vantrel::ProcessSnapshot before = pipeline->snapshot();
    vantrel::ProcessSnapshot native;
    std::thread([&native, &listing] { native = listing.snapshot(); }).join();
    const vantrel::ProcessSnapshot after = pipeline->snapshot();
    EXPECT_EQ(before.outcome, vantrel::ProcessSnapshot::Outcome::Listed);
    EXPECT_EQ(native.outcome, vantrel::ProcessSnapshot::Outcome::Listed) << native.error.toStdString();
    EXPECT_EQ(after.outcome, vantrel::ProcessSnapshot::Outcome::Listed);
    // Its rows and line count, kept line by line from pass to pass, are what its text
    // read whole gives.
    const vantrel::ProcessSnapshot whole = vantrel::listedSnapshot(native.text);
    EXPECT_EQ(native.lineCount, whole.lineCount);
    EXPECT_EQ(native.listed.size(), whole.listed.size());
    for (size_t i = 0; i < std::min(native.listed.size(), whole.listed.size()); ++i) {
        EXPECT_EQ(native.listed[i].pid, whole.listed[i].pid);
        EXPECT_EQ(native.listed[i].command, whole.listed[i].command);
    }
    readings.before = parse(before);
    readings.native = parse(native);
    readings.after = parse(after);
    return readings;
}

// Sets environment variables for one scope and, as the program's QCoreApplication
// does at start, takes the locale from them; restores both after.
class Environment
{
public:
    Environment() = default;
    Environment(const Environment &) = delete;
    Environment &operator=(const Environment &) = delete;
    void set(const char *name, const char *value)
    {
        if (!m_saved.contains(name))
            m_saved.insert(name, qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt);
        if (value)
            qputenv(name, value);
        else
            qunsetenv(name);
        setlocale(LC_ALL, "");
    }
    ~Environment()
    {
        for (auto it = m_saved.constBegin(); it != m_saved.constEnd(); ++it) {
            if (it.value())
                qputenv(it.key().constData(), *it.value());
            else
                qunsetenv(it.key().constData());
        }
        setlocale(LC_ALL, "");
    }

private:
    QHash<QByteArray, std::optional<QByteArray>> m_saved;
};

bool usesUtf8()
{
    const locale_t locale = newlocale(LC_ALL_MASK, "", locale_t(0));
    if (!locale)
        return false;
    const bool utf8 = QByteArray(nl_langinfo_l(CODESET, locale)).toUpper() == "UTF-8";
    freelocale(locale);
    return utf8;
}

class ProcListingDifferential : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QByteArray dir = m_standIns.folder();
        const QByteArray rest = "--workspace";
        // An editor on a file whose name holds the word in capitals.
        m_editor = start("vi", {dir + "/vi", dir + "/CLAUDE.md"});
        // Lines holding a dropped word.
        m_dropped = {start("claude", {dir + "/claude", "--watch", "monitor"}),
                     start("claude", {dir + "/claude", "--log=tracker.json"}),
                     start("claude", {dir + "/claude", "--grep"}),
                     start("claude", {dir + "/claude", "Vantrel Monitor"})};
        // The program's name in capitals.
        m_capitals = start("CLAUDE", {dir + "/CLAUDE", rest});
        // Long command lines: the word at the start of 4 KB, and only after 40 KB.
        m_longHead = start("claude", {dir + "/claude", QByteArray(4096, 'x')});
        m_longTail = start("agent", {dir + "/agent", QByteArray(40000, 'y'), "--name=Claude"});
        // A name with spaces and a closing parenthesis (ps's own files put the name in parentheses).
        m_oddName = start("claude x) (y", {dir + "/claude x) (y", rest});
        // A zombie: no command line, so ps shows "[claude] <defunct>".
        m_zombie = start("claude", {dir + "/claude"}, true);
        // Unprintable characters: tab, line feed, control, DEL, a C1 control, a zero-width
        // space, wide characters; then the same with bytes that are not UTF-8.
        m_unprintable = start("claude", {dir + "/claude", "a\tb", "c\nd", "e\x01" "f\x7f", "g\xc2\x85h",
                                          "zw\xe2\x80\x8bsp", "\xe4\xb8\xad\xe6\x96\x87"});
        m_malformed = start("claude", {dir + "/claude", "\xff\xfe", "caf\xc3\xa9", "\xed\xa0\x80", "\xc0\xaf"});
        // Case folding beyond ASCII: the dotless ı folds to I and so matches "anthropic"
        // in a UTF-8 locale; the dotted İ does not.
        m_dotless = start("agent", {dir + "/agent", "ANTHROP\xc4\xb1" "C"});
        m_dotted = start("agent", {dir + "/agent", "ANTHROP\xc4\xb0" "C"});
        // argv[0] naming the program differently from its file; and no argv at all.
        m_renamed = start("agent", {"claude-code", rest});
        m_noArguments = start("claude", {});
        if (geteuid() == 0) {
            // Owners: a user name longer than the USER column, and a uid without a name.
            for (const char *name : {"systemd-network", "systemd-timesync", "messagebus"}) {
                if (const passwd *entry = getpwnam(name); entry && std::strlen(name) > 8) {
                    m_longUser = start("claude", {dir + "/claude", rest}, false, entry->pw_uid);
                    break;
                }
            }
            m_unnamedUid = 54321;
            while (getpwuid(m_unnamedUid))
                ++m_unnamedUid;
            m_unnamedUser = start("claude", {dir + "/claude", rest}, false, m_unnamedUid);
        }
    }

    pid_t start(const QByteArray &name, const std::vector<QByteArray> &argv, bool exitAtOnce = false,
                std::optional<uid_t> uid = std::nullopt)
    {
        const pid_t pid = m_standIns.start(name, argv, exitAtOnce, uid);
        EXPECT_GT(pid, 0) << "could not start " << name.constData();
        if (pid > 0)
            m_own.insert(pid);
        return pid;
    }

    // Both listings agree on every process this test started, in every column but
    // %CPU; and on the rest of the table, up to processes that came, went or changed
    // while the three readings ran. The listing's first reading builds every line,
    // later ones reuse the lines of processes that have not changed: at least two
    // readings are compared.
    void expectSameListings(const char *variant)
    {
        SCOPED_TRACE(variant);
        if (!m_native) {
            m_native = vantrel::makeProcfsProcessListing();
            ASSERT_TRUE(m_native) << "no native listing: the locale is not the environment's";
        }
        QStringList unexplained;
        for (int attempt = 0; attempt < 5; ++attempt) {
            const Readings readings = read(*m_native);
            for (qint64 pid : m_own) {
                const bool before = readings.before.contains(pid);
                const bool native = readings.native.contains(pid);
                const bool after = readings.after.contains(pid);
                EXPECT_EQ(before, after) << "pid " << pid << " changed between two pipeline readings";
                EXPECT_EQ(native, before) << "pid " << pid << (before ? " listed only by the pipeline: "
                                                                      : " listed only natively: ")
                                          << (before ? readings.before : readings.native).value(pid).text.toStdString();
                if (native && before) {
                    EXPECT_EQ(stableView(readings.native.value(pid)).toStdString(),
                              stableView(readings.before.value(pid)).toStdString());
                }
            }
            m_last = readings;

            unexplained.clear();
            for (auto it = readings.native.constBegin(); it != readings.native.constEnd(); ++it) {
                if (!readings.before.contains(it.key()) && !readings.after.contains(it.key())
                    && !changedSince(it.key(), readings.startedAt))
                    unexplained.append(QStringLiteral("only native: ") + it->text);
            }
            for (auto it = readings.before.constBegin(); it != readings.before.constEnd(); ++it) {
                const auto later = readings.after.constFind(it.key());
                if (later == readings.after.constEnd() || later->command != it->command)
                    continue; // came, went or changed in between
                const auto native = readings.native.constFind(it.key());
                if (native == readings.native.constEnd())
                    unexplained.append(QStringLiteral("only pipeline: ") + it->text);
                else if (native->command != it->command)
                    unexplained.append(QStringLiteral("command differs: ") + it->text + QStringLiteral(" / ")
                                       + native->text);
            }
            if (unexplained.isEmpty() && attempt >= 1)
                break;
            // A process of the machine that rewrote its arguments in place without a new
            // name, some seconds after it started, is listed by its old ones for up to
            // fifteen passes: the next attempt reads every command line afresh.
            if (!unexplained.isEmpty())
                m_native = vantrel::makeProcfsProcessListing();
        }
        EXPECT_TRUE(unexplained.isEmpty()) << unexplained.join(QLatin1Char('\n')).toStdString();
    }

    bool listed(pid_t pid) const { return m_last.before.contains(pid) && m_last.native.contains(pid); }
    bool unlisted(pid_t pid) const { return !m_last.before.contains(pid) && !m_last.native.contains(pid); }

    StandIns m_standIns;
    std::unique_ptr<vantrel::ProcessListing> m_native;
    QSet<qint64> m_own;
    Readings m_last;
    pid_t m_editor = -1, m_capitals = -1, m_longHead = -1, m_longTail = -1, m_oddName = -1, m_zombie = -1;
    pid_t m_unprintable = -1, m_malformed = -1, m_dotless = -1, m_dotted = -1, m_renamed = -1, m_noArguments = -1;
    pid_t m_longUser = -1, m_unnamedUser = -1;
    uid_t m_unnamedUid = 0;
    std::vector<pid_t> m_dropped;
};

TEST_F(ProcListingDifferential, SameLinesAsThePipelineInTheUsersLocale)
{
    Environment environment;
    environment.set("COLUMNS", nullptr);
    environment.set("PS_PERSONALITY", nullptr);
    environment.set("CMD_ENV", nullptr);
    expectSameListings("user's locale");

    // The probes reach what they are meant to: both listings take or leave them alike.
    EXPECT_TRUE(listed(m_editor));
    EXPECT_TRUE(listed(m_capitals));
    EXPECT_TRUE(listed(m_longHead));
    EXPECT_TRUE(listed(m_longTail));
    EXPECT_TRUE(listed(m_oddName));
    EXPECT_TRUE(listed(m_zombie));
    EXPECT_TRUE(m_last.native.value(m_zombie).command.endsWith(QStringLiteral("<defunct>")));
    EXPECT_TRUE(listed(m_renamed));
    for (pid_t pid : m_dropped)
        EXPECT_TRUE(unlisted(pid));
    if (m_longUser > 0) {
        EXPECT_TRUE(m_last.native.value(m_longUser).fields.value(0).endsWith(QLatin1Char('+')));
    }
    if (m_unnamedUser > 0) {
        EXPECT_EQ(m_last.native.value(m_unnamedUser).fields.value(0), QString::number(m_unnamedUid));
    }
    if (usesUtf8()) {
        EXPECT_TRUE(listed(m_dotless));
        EXPECT_TRUE(unlisted(m_dotted));
    }
}

// Waits until the process's command line starts with `prefix`.
bool commandLineBecomes(pid_t pid, const QByteArray &prefix)
{
    for (int i = 0; i < 500; ++i) {
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (file.open(QIODevice::ReadOnly) && file.readAll().startsWith(prefix))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Waits until the process sleeps: a program just executed is still loading (its
// state and resident memory move), which the readings would catch half-way.
bool settlesAsleep(pid_t pid)
{
    for (int i = 0; i < 500; ++i) {
        QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray stat = file.readAll();
            const qsizetype close = stat.lastIndexOf(')');
            if (close > 0 && stat.mid(close + 2, 1) == "S")
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(ProcListingDifferential, FollowsAProcessThatChangesItsCommandLine)
{
    Environment environment;
    environment.set("COLUMNS", nullptr);
    environment.set("PS_PERSONALITY", nullptr);
    environment.set("CMD_ENV", nullptr);
    const pid_t changing = start("claude", {m_standIns.folder() + "/claude", "--first"});
    ASSERT_GT(changing, 0);
    expectSameListings("as started");
    EXPECT_TRUE(listed(changing));

    ::kill(changing, SIGUSR2); // new arguments in place, holding a dropped word
    ASSERT_TRUE(commandLineBecomes(changing, QByteArray("claude\0--watch", 14)));
    expectSameListings("arguments rewritten");
    EXPECT_TRUE(unlisted(changing));

    ::kill(changing, SIGUSR1); // another program under the same pid, a Claude one again
    ASSERT_TRUE(commandLineBecomes(changing, "claude-again"));
    ASSERT_TRUE(settlesAsleep(changing));
    expectSameListings("executed again");
    EXPECT_TRUE(listed(changing));
    EXPECT_EQ(m_last.native.value(changing).command, QStringLiteral("claude-again --third"));
}

// A process some seconds old is listed from what its command line made of it, read
// again when its name changes or at every fifteenth pass: one that rewrites its
// arguments alone is seen within fifteen passes, one that executes another program
// (a new name) within a pass.
TEST_F(ProcListingDifferential, FollowsASettledProcessThatChangesItsCommandLine)
{
    Environment environment;
    environment.set("COLUMNS", nullptr);
    const pid_t changing = start("claude", {m_standIns.folder() + "/claude", "--first"});
    ASSERT_GT(changing, 0);
    m_native = vantrel::makeProcfsProcessListing();
    ASSERT_TRUE(m_native);
    const auto listedNow = [this, changing] {
        const vantrel::ProcessSnapshot snapshot = m_native->snapshot();
        EXPECT_EQ(snapshot.outcome, vantrel::ProcessSnapshot::Outcome::Listed);
        return std::any_of(snapshot.listed.begin(), snapshot.listed.end(),
                           [changing](const vantrel::ProcessRow &row) { return row.pid == changing; });
    };
    std::this_thread::sleep_for(std::chrono::seconds(11)); // settled
    for (int pass = 0; pass < 15; ++pass)
        ASSERT_TRUE(listedNow());

    ::kill(changing, SIGUSR2); // new arguments in place, holding a dropped word
    ASSERT_TRUE(commandLineBecomes(changing, QByteArray("claude\0--watch", 14)));
    int passes = 0;
    while (passes < 15 && listedNow())
        ++passes;
    EXPECT_LT(passes, 15) << "still listed after fifteen passes";

    ::kill(changing, SIGUSR1); // another program under the same pid, a Claude one again
    ASSERT_TRUE(commandLineBecomes(changing, "claude-again"));
    ASSERT_TRUE(settlesAsleep(changing)); // its new name comes a moment after its new arguments
    // Seen at the pass after the exec; a name read at the previous pass (with the
    // figures of a listed process) may put it off to the next.
    const bool atOnce = listedNow();
    EXPECT_TRUE(atOnce || listedNow()) << "the process executed anew was not looked at again";
}

TEST_F(ProcListingDifferential, SameLinesAsThePipelineInTheCLocale)
{
    Environment environment;
    environment.set("LC_ALL", "C");
    environment.set("COLUMNS", nullptr);
    environment.set("PS_PERSONALITY", nullptr);
    environment.set("CMD_ENV", nullptr);
    expectSameListings("C locale");
    EXPECT_TRUE(listed(m_editor));
    EXPECT_TRUE(unlisted(m_dotless)); // no case folding beyond ASCII here
}

TEST_F(ProcListingDifferential, SameLinesAsThePipelineWhenColumnsNarrowsTheLines)
{
    Environment environment;
    environment.set("COLUMNS", "140");
    environment.set("PS_PERSONALITY", nullptr);
    environment.set("CMD_ENV", nullptr);
    expectSameListings("COLUMNS=140");
    EXPECT_TRUE(listed(m_editor));
    EXPECT_TRUE(unlisted(m_longTail)); // its "Claude" lies far beyond the last column
}

} // namespace
