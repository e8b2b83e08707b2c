// The user's preferences on disk: owner-only from creation, never chmodded, damaged
// files kept aside before anything is written, one line when they cannot be saved,
// booleans read strictly. Each case has a preferences folder of its own; cases that
// need permissions to bind, or a run of their own, run in a child process (as the
// unprivileged user "nobody" when the tests run as root).

#include "CapturedLog.h"
#include "Preferences.h"
#include "SeededRandom.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QVariant>

#include <gtest/gtest.h>
#include <chrono>
#include <thread>

#include <cstring>
#include <functional>
#include <optional>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#include <sys/mount.h>
#endif

using namespace vantrel;
using vantrel::testing::CapturedLog;

namespace {

const QString kName = QStringLiteral("vantrel-monitor.conf");
const QString kSavedAside = QStringLiteral("⚠️ Preferences file could not be read; kept it as ");
// Serves as user and as group. The mount options of the full disk test spell out the same number
// and have to change with it.
const uid_t kNobody = 65534;

// The placeholder keeps a file that cannot be opened apart from an empty one, so a comparison with
// empty content does not pass by accident.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Opening for writing only truncates, so the file holds these bytes and nothing of what it held
// before. Its permissions stay if it exists; a new one gets those the umask leaves.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// With lstat a symbolic link is described itself and not its target. The result includes the bits
// of the file type, so callers mask it with 07777; 0 stands for a failed call.
mode_t modeOf(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode : 0;
}

// A preferences root of its own: $XDG_CONFIG_HOME as the program would see it.
class PreferencesRoot
{
public:
    // The umask of 022 is set on purpose: a file made with default permissions would come out as
    // 0644 and a folder as 0755, so the checks for 0600 and 0700 can tell whether the program
    // asked for less.
    PreferencesRoot() : m_previousMask(::umask(022))
    {
        // This is global to the process. Each new root moves the path to its own folder, so a test
        // has to hold a PreferencesRoot before it calls makeUserPreferences(), and only the latest
        // one is in use.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_root.path());
    }
    ~PreferencesRoot() { ::umask(m_previousMask); }

    QString root() const { return m_root.path(); }
    // Only named here, not created: some tests need the program to create the folder, others put a
    // file in its place.
    QString folder() const { return m_root.path() + QStringLiteral("/Vantrel"); }
    QString file() const { return folder() + QLatin1Char('/') + kName; }
    QStringList setAside() const
    {
        // The System filter is what lists a dangling link, which Files alone would leave out; a
        // link kept aside may be one.
        return QDir(folder()).entryList({kName + QStringLiteral(".damaged-*")}, QDir::Files | QDir::System);
    }

    // Hands everything to "nobody" when running as root, so a child can use it unprivileged.
    void handOver() const
    {
        // Without root the child runs as the same user, who owns the files already.
        if (::geteuid() != 0)
            return;
        ::lchown(QFile::encodeName(root()).constData(), kNobody, kNobody);
        // Hidden and System take in dot files and dangling links. The calls are lchown, so a link
        // changes its owner and its target is not touched through it.
        QDirIterator it(root(), QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            ::lchown(QFile::encodeName(it.next()).constData(), kNobody, kNobody);
    }

private:
    QTemporaryDir m_root;
    mode_t m_previousMask;
};

// Runs `body` in a child process: a run of the program of its own (the one line of a
// run), and, when this runs as root, as "nobody", so permissions bind. Returns what
// the body returned, or nullopt when the child failed.
std::optional<QStringList> inChild(const std::function<QStringList()> &body)
{
    int ends[2];
    if (::pipe(ends) != 0)
        return std::nullopt;
    // A child inherits what stdio has not written yet; flushing first keeps that text from being
    // printed by both processes.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        return std::nullopt;
    if (pid == 0) {
        ::close(ends[0]);
        // The order matters: after setuid the process may no longer change its groups. If one of
        // the calls fails the child exits with 3, as going on as root would make the permission
        // cases meaningless.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            ::_exit(3);
        // The result travels as lines of text, so an entry with a newline arrives as two. An
        // EXPECT that fails in the body is counted in the child's memory only, which is why bodies
        // return what they saw and the parent compares it.
        const QByteArray out = body().join(QLatin1Char('\n')).toUtf8();
        qsizetype done = 0;
        // A pipe may take fewer bytes than offered, so the rest is offered again. The child leaves
        // through _exit and so skips the destructors and exit handlers it shares with the parent,
        // among them those that remove temporary folders.
        while (done < out.size()) {
            const ssize_t n = ::write(ends[1], out.constData() + done, size_t(out.size() - done));
            if (n <= 0)
                ::_exit(4);
            done += n;
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    // Reading ends only when no process holds the write end any more, so the parent has closed its
    // own. It reads before it waits: a child with more output than the pipe holds would block in
    // write, and waiting first would never return.
    QByteArray out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, n);
    ::close(ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and counts as failed, as one that left with 3
    // or 4 does.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    // Splitting an empty string would give a list with one empty line, so a body that returned
    // nothing is handled apart.
    return out.isEmpty() ? QStringList() : QString::fromUtf8(out).split(QLatin1Char('\n'));
}

#ifdef __linux__
// The names in `folder` whose attributes (permissions among them) change while it lives.
class AttributeWatch
{
public:
    // Non-blocking, so that changed() can empty the queue and return instead of waiting for the
    // next event. The folder has to exist when the watch is made.
    explicit AttributeWatch(const QString &folder)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd >= 0)
            ::inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), IN_ATTRIB);
    }
    ~AttributeWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool valid() const { return m_fd >= 0; }
    // Takes the waiting events out of the queue, so a second call returns only what came after the
    // first. The loop ends when read finds nothing and returns -1.
    QStringList changed()
    {
        QStringList names;
        // The bytes are read as inotify_event structures below, so the buffer needs their
        // alignment.
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(m_fd, buffer, sizeof buffer)) > 0;) {
            for (char *p = buffer; p < buffer + n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(p);
                // A length of 0 means that the event is about the watched folder itself, which has
                // no name here.
                if (event->len > 0)
                    names.append(QString::fromUtf8(event->name));
                // Events differ in size: the name follows the structure, filled up with NUL bytes
                // to len. With a structure of 16 bytes and a len of 32 the next event starts 48
                // bytes further on.
                p += sizeof(inotify_event) + event->len;
            }
        }
        return names;
    }

private:
    int m_fd;
};
#endif

// ---- Owner-only from creation, and never a chmod ----

TEST(UserPreferences, AFirstSaveCreatesTheFolderAndFileOwnerOnly)
{
    PreferencesRoot root;
    CapturedLog log;
    auto preferences = makeUserPreferences();
    preferences->setString(PreferenceKey::PairingCode, QStringLiteral("ABC-123-first"));
    preferences->setBoolean(PreferenceKey::FirstLaunchDone, true);

    // The umask of PreferencesRoot would have allowed 0755 and 0644, so these modes come from the
    // program.
    EXPECT_EQ(modeOf(root.folder()) & 07777, mode_t(0700));
    EXPECT_EQ(modeOf(root.file()) & 07777, mode_t(0600));
    // A second object has only the file to read from, which shows that the value was saved and not
    // just held in memory.
    EXPECT_EQ(makeUserPreferences()->string(PreferenceKey::PairingCode), QStringLiteral("ABC-123-first"));
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
}

#ifdef __linux__
// The file never exists under its name with wider permissions: the program changes no
// permissions of it at all, neither when it creates it nor when it writes it anew.
TEST(UserPreferences, TheFileIsNeverChmodded)
{
    PreferencesRoot root;
    // The folder is made before the watch, which cannot be set on a path that does not exist.
    ASSERT_TRUE(QDir().mkpath(root.folder()));
    AttributeWatch watch(root.folder());
    ASSERT_TRUE(watch.valid());
    auto preferences = makeUserPreferences();
    preferences->setString(PreferenceKey::PairingCode, QStringLiteral("ABC-123-watched"));
    preferences->setBoolean(PreferenceKey::NotificationsEnabled, true);
    // Removing a key writes the file once more, so creating, changing and removing all happen
    // under the watch.
    preferences->remove(PreferenceKey::NotificationsEnabled);

    // Events are matched by name: what counts is a change made while the file has the name kName,
    // not one to another file in the folder.
    EXPECT_FALSE(watch.changed().contains(kName));
    EXPECT_EQ(modeOf(root.file()) & 07777, mode_t(0600));
}
#endif

// What was there before the program keeps its permissions.
struct ExistingCase
{
    const char *name;
    mode_t folderMode;
    std::optional<mode_t> fileMode; // nullopt: no file yet
    mode_t expectedFileMode;
};

const ExistingCase kExistingCases[] = {
    {"a folder of the user's, open to others, stays so; the new file is owner-only", 0755, std::nullopt, 0600},
    {"a file the user made group-readable stays so", 0700, 0640, 0640},
    {"an owner-only file stays owner-only", 0755, 0600, 0600},
};

TEST(UserPreferences, WhatExistedKeepsItsPermissions)
{
    for (const ExistingCase &c : kExistingCases) {
        SCOPED_TRACE(c.name);
        PreferencesRoot root;
        ASSERT_TRUE(QDir().mkpath(root.folder()));
        ::chmod(QFile::encodeName(root.folder()).constData(), c.folderMode);
        // The content holds one of the program's keys; a file with none would be moved aside, and
        // its permissions could not be compared. The mode is set with chmod afterwards, so the
        // umask plays no part in it.
        if (c.fileMode) {
            ASSERT_TRUE(writeFile(root.file(), "[General]\nfirstLaunchDone=true\n"));
            ::chmod(QFile::encodeName(root.file()).constData(), *c.fileMode);
        }
        CapturedLog log;
        auto preferences = makeUserPreferences();
        preferences->setString(PreferenceKey::PairingCode, QStringLiteral("ABC-123-kept"));

        EXPECT_EQ(modeOf(root.folder()) & 07777, c.folderMode);
        EXPECT_EQ(modeOf(root.file()) & 07777, c.expectedFileMode);
        // The new value must be in the file too, or a program that wrote nothing would keep the
        // permissions just as well.
        EXPECT_TRUE(readFile(root.file()).contains("pairingCode=ABC-123-kept"));
        EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
    }
}

// ---- Preferences that cannot be saved: one line, nothing changed ----

struct UnsavedCase
{
    const char *name;
    std::function<void(const PreferencesRoot &)> prepare; // run as this test's user
    QString reason;                                      // after "<folder>: "
    std::function<void(const PreferencesRoot &)> check;   // what must be as it was
};

// Valid content with keys of the program, so the permissions are the only thing in the way of
// saving.
const QByteArray kReadOnlyContent = "[General]\npairingCode=ABC-123-readonly\nfirstLaunchDone=true\n";

// The text in brackets is the system's message for the error, and each reason must match to the
// letter. Root would pass over the permission cases, so they depend on inChild giving up its
// rights.
const UnsavedCase kUnsavedCases[] = {
    {"a folder in place of the file",
     [](const PreferencesRoot &root) {
         // Called with the path of the file, so the folder gets the name of the preferences file.
         QDir().mkpath(root.file());
         ::chmod(QFile::encodeName(root.file()).constData(), 0755);
     },
     QStringLiteral("vantrel-monitor.conf is a folder"),
     [](const PreferencesRoot &root) {
         EXPECT_TRUE(QFileInfo(root.file()).isDir());
         EXPECT_EQ(modeOf(root.file()) & 07777, mode_t(0755));
         EXPECT_TRUE(QDir(root.file()).isEmpty());
     }},
    {"a read-only file",
     [](const PreferencesRoot &root) {
         QDir().mkpath(root.folder());
         writeFile(root.file(), kReadOnlyContent);
         ::chmod(QFile::encodeName(root.file()).constData(), 0400);
     },
     QStringLiteral("vantrel-monitor.conf is not writable (Permission denied)"),
     [](const PreferencesRoot &root) {
         EXPECT_EQ(modeOf(root.file()) & 07777, mode_t(0400));
         EXPECT_EQ(readFile(root.file()), kReadOnlyContent);
     }},
    {"a folder that cannot be written",
     [](const PreferencesRoot &root) {
         // Mode 0500 lets the owner list and enter the folder but create nothing in it.
         QDir().mkpath(root.folder());
         ::chmod(QFile::encodeName(root.folder()).constData(), 0500);
     },
     QStringLiteral("the folder is not writable (Permission denied)"),
     [](const PreferencesRoot &root) {
         EXPECT_EQ(modeOf(root.folder()) & 07777, mode_t(0500));
         EXPECT_TRUE(QDir(root.folder()).isEmpty());
     }},
    {"a file in place of the folder",
     [](const PreferencesRoot &root) { writeFile(root.folder(), "not a folder\n"); },
     QStringLiteral("the folder could not be created (Not a directory)"),
     [](const PreferencesRoot &root) { EXPECT_EQ(readFile(root.folder()), QByteArray("not a folder\n")); }},
};

TEST(UserPreferences, WhatCannotBeSavedIsSaidOnceAndKeptForTheRun)
{
    for (const UnsavedCase &c : kUnsavedCases) {
        SCOPED_TRACE(c.name);
        PreferencesRoot root;
        c.prepare(root);
        root.handOver();
        // Three changes fail in one run and only one line may come of it. That is per run of the
        // program, so each case needs a child of its own.
        const std::optional<QStringList> reported = inChild([] {
            CapturedLog log;
            auto preferences = makeUserPreferences();
            preferences->setString(PreferenceKey::PairingCode, QStringLiteral("ABC-123-memory"));
            preferences->setBoolean(PreferenceKey::NotificationsEnabled, true);
            preferences->setString(PreferenceKey::instanceName(42), QStringLiteral("Mine"));
            QStringList lines = log.lines();
            // Appended after the log was taken, so it follows the warning. It reads the same
            // object, which has to serve the values that never reached the disk.
            lines << QStringLiteral("read: ") + preferences->string(PreferenceKey::PairingCode).value_or(QString())
                         + QLatin1Char(' ') + (notificationsEnabled(*preferences) ? "on" : "off");
            return lines;
        });
        ASSERT_TRUE(reported.has_value());
        // The whole text is compared: a second warning, or a value lost from memory, changes it.
        EXPECT_EQ(reported->join('\n').toStdString(),
                  (QStringLiteral("⚠️ Preferences cannot be saved in ") + root.folder() + QStringLiteral(": ")
                   + c.reason + QStringLiteral("\nread: ABC-123-memory on"))
                      .toStdString());
        c.check(root);
    }
}

// What could not be saved goes into the file with the next change that can be.
TEST(UserPreferences, UnsavedChangesAreSavedOnceTheFolderTakesThem)
{
    PreferencesRoot root;
    ASSERT_TRUE(QDir().mkpath(root.folder()));
    ::chmod(QFile::encodeName(root.folder()).constData(), 0500);
    root.handOver();
    const QString folder = root.folder();
    const std::optional<QStringList> reported = inChild([folder] {
        CapturedLog log;
        auto preferences = makeUserPreferences();
        preferences->setString(PreferenceKey::PairingCode, QStringLiteral("ABC-123-later"));
        // Set and removed while nothing can be saved: the later save must not bring the name back.
        preferences->setString(PreferenceKey::instanceName(7), QStringLiteral("Gone"));
        preferences->remove(PreferenceKey::instanceName(7));
        ::chmod(QFile::encodeName(folder).constData(), 0700);
        // This change goes through, because the child owns the folder and has just made it
        // writable again. It has to take the pairing code set earlier along with it.
        preferences->setBoolean(PreferenceKey::FirstLaunchDone, true);
        return log.lines();
    });
    ASSERT_TRUE(reported.has_value());
    EXPECT_EQ(reported->size(), 1) << reported->join('\n').toStdString();
    // The keys stand in alphabetical order, not in the order they were set, and instance 7 has
    // left no trace.
    EXPECT_EQ(readFile(root.file()), QByteArray("[General]\nfirstLaunchDone=true\npairingCode=ABC-123-later\n"));
    EXPECT_EQ(modeOf(root.file()) & 07777, mode_t(0600));
}

// A full disk at the first start: nothing can be saved, the code lives in memory, and it
// is saved by the next try once space returns, without another change. A small tmpfs as
// the preferences folder, in the private mount namespace of with-private-mounts.sh.
TEST(UserPreferences, WhatAFullDiskRefusedIsSavedOnceSpaceReturns)
{
    // A mount made outside a private namespace would be seen by the whole system, so without the
    // variable the test is skipped.
    if (qEnvironmentVariable("VANTREL_TEST_PRIVATE_MOUNTS").isEmpty())
        GTEST_SKIP() << "needs tests/support/with-private-mounts.sh (run as root)";
    PreferencesRoot root;
    ASSERT_TRUE(QDir().mkpath(root.folder()));
    const QByteArray folder = QFile::encodeName(root.folder());
    // The 16k are room for four blocks of 4096 bytes. The folder belongs to uid 65534 from the
    // start, as the child runs as that user and must be able to write here.
    ASSERT_EQ(::mount("tmpfs", folder.constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                      "size=16k,mode=0700,uid=65534,gid=65534"),
              0)
        << std::strerror(errno);
    root.handOver();
    const QString path = root.folder();
    const std::optional<QStringList> reported = inChild([path] {
        // Fill the disk.
        QFile filler(path + QStringLiteral("/filler"));
        if (!filler.open(QIODevice::WriteOnly))
            return QStringList{QStringLiteral("no filler")};
        const QByteArray block(4096, 'x');
        // The flush belongs to the condition: QFile buffers, so a write can succeed although the
        // disk has no room left. The loop ends with the first block that does not fit.
        while (filler.write(block) == block.size() && filler.flush()) {
        }
        filler.close();
        CapturedLog log;
        auto preferences = makeUserPreferences();
        preferences->setString(PreferenceKey::PairingCode, QStringLiteral("ABC-123-first"));
        QStringList lines = log.lines();
        lines << QStringLiteral("read: ") + preferences->string(PreferenceKey::PairingCode).value_or(QString());
        // Still full: the try must report failure and keep the value for the next one.
        lines << QStringLiteral("while full: ") + (preferences->saveUnsaved() ? "saved" : "unsaved");
        // Deleting the filler gives the space back. Nothing is set after this, so what gets saved
        // next is the change kept from before.
        QFile::remove(path + QStringLiteral("/filler"));
        lines << QStringLiteral("space again: ") + (preferences->saveUnsaved() ? "saved" : "unsaved");
        // With nothing left to save, another call still reports success.
        lines << QStringLiteral("then: ") + (preferences->saveUnsaved() ? "saved" : "unsaved");
        QFile file(path + QStringLiteral("/vantrel-monitor.conf"));
        file.open(QIODevice::ReadOnly);
        lines << QStringLiteral("file: ") + QString::fromUtf8(file.readAll()).trimmed();
        return lines;
    });
    ::umount2(folder.constData(), MNT_DETACH);
    // The mount is taken off before the first ASSERT, so a failed check cannot leave it behind and
    // the temporary folder can be removed.
    ASSERT_TRUE(reported.has_value());
    // Seven lines: the warning, the value read, three tries, and two from the file, whose content
    // has a line for the group and one for the key.
    ASSERT_EQ(reported->size(), 7) << reported->join('\n').toStdString();
    EXPECT_TRUE(reported->at(0).startsWith(QStringLiteral("⚠️ Preferences cannot be saved in ") + root.folder()))
        << reported->join('\n').toStdString();
    EXPECT_EQ(reported->mid(1).join('\n').toStdString(),
              "read: ABC-123-first\nwhile full: unsaved\nspace again: saved\nthen: saved\n"
              "file: [General]\npairingCode=ABC-123-first");
}

// ---- Damaged files kept aside before anything is written ----

QByteArray randomBytes(int size)
{
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    vantrel::testing::SeededSource source(20240611);
    QByteArray bytes;
    while (bytes.size() < size) {
        const std::uint64_t word = source.next64();
        bytes.append(reinterpret_cast<const char *>(&word), sizeof word);
    }
    // Whole words of 8 bytes are appended, which can overshoot: a size of 10 collects 16 bytes and
    // is cut to 10, while 600 is exactly 75 words.
    return bytes.left(size);
}

// Content found at the start, and whether it has to be moved out of the way before the program
// writes.
struct DamagedCase
{
    const char *name;
    QByteArray content;
    bool keptAside;
};

// A file is kept aside when it has content but no key of the program in the General group. Broken
// syntax counts as damage even with a known key in it. Blank files hold nothing worth keeping, and
// one known key is enough for a file to stay, whatever stands next to it.
const DamagedCase kDamagedCases[] = {
    {"a format error", "[General\npairingCode=KEEP-ME\n", true},
    {"random bytes", randomBytes(600), true},
    {"a file of NUL bytes", QByteArray(512, '\0'), true},
    {"someone else's keys only", "[General]\nwindowGeometry=1\nlastOpened=today\n", true},
    {"our key names in another group", "[Other]\npairingCode=ABC-123-other\n", true},
    {"an empty file", "", false},
    {"blank lines", "\n  \n\t\n", false},
    {"our keys among others", "[General]\npairingCode=ABC-123-mine\nsomethingElse=1\n", false},
    {"only the push key", "[General]\npushKey=secret-half-of-the-pair\n", false},
};

TEST(UserPreferences, AFileWithNoneOfOurKeysIsKeptAsideBeforeTheFirstWrite)
{
    for (const DamagedCase &c : kDamagedCases) {
        SCOPED_TRACE(c.name);
        PreferencesRoot root;
        ASSERT_TRUE(QDir().mkpath(root.folder()));
        ASSERT_TRUE(writeFile(root.file(), c.content));
        CapturedLog log;
        auto preferences = makeUserPreferences();
        // Read before anything is set, to see what the run starts from: nothing for a damaged
        // file, the stored code for one that is accepted.
        const std::optional<QString> codeBefore = preferences->string(PreferenceKey::PairingCode);
        preferences->setString(PreferenceKey::PairingCode, QStringLiteral("ABC-123-new"));

        const QStringList aside = root.setAside();
        if (!c.keptAside) {
            EXPECT_TRUE(aside.isEmpty());
            EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
            // Only one of the cases holds this code. There the stored value is read, and a key the
            // program does not know survives the rewrite.
            if (c.content.contains("ABC-123-mine")) {
                EXPECT_EQ(codeBefore, QStringLiteral("ABC-123-mine"));
                EXPECT_TRUE(readFile(root.file()).contains("somethingElse=1"));
            }
            continue;
        }
        ASSERT_EQ(aside.size(), 1);
        const QString asidePath = root.folder() + QLatin1Char('/') + aside.first();
        // Compared byte for byte, since the content may be all that is left of the user's
        // settings.
        EXPECT_EQ(readFile(asidePath), c.content) << "the damaged file changed";
        EXPECT_EQ(log.lines(), QStringList{kSavedAside + asidePath + QStringLiteral(" and started from defaults")});
        EXPECT_EQ(codeBefore, std::nullopt) << "not started from defaults";
        // The new file holds just what was set in this run; nothing of the damaged one is carried
        // over.
        EXPECT_EQ(readFile(root.file()), QByteArray("[General]\npairingCode=ABC-123-new\n"));
    }
}

// A file the program may not read is kept aside too; as long as the folder takes
// the new one, the run saves its preferences.
TEST(UserPreferences, AFileThatCannotBeReadIsKeptAside)
{
    PreferencesRoot root;
    ASSERT_TRUE(QDir().mkpath(root.folder()));
    const QByteArray content = "[General]\npairingCode=ABC-123-hidden\n";
    ASSERT_TRUE(writeFile(root.file(), content));
    ::chmod(QFile::encodeName(root.file()).constData(), 0200);
    root.handOver();
    // Needs the child: root could read the file in spite of its mode 0200, and it would not count
    // as unreadable.
    const std::optional<QStringList> reported = inChild([] {
        CapturedLog log;
        auto preferences = makeUserPreferences();
        preferences->setString(PreferenceKey::PairingCode, QStringLiteral("ABC-123-new"));
        return log.lines();
    });
    ASSERT_TRUE(reported.has_value());
    const QStringList aside = root.setAside();
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(*reported, QStringList{kSavedAside + root.folder() + QLatin1Char('/') + aside.first()
                                     + QStringLiteral(" and started from defaults")});
    EXPECT_EQ(readFile(root.folder() + QLatin1Char('/') + aside.first()), content);
    // Being kept aside changes the name of the file and not its permissions.
    EXPECT_EQ(modeOf(root.folder() + QLatin1Char('/') + aside.first()) & 07777, mode_t(0200));
    EXPECT_EQ(readFile(root.file()), QByteArray("[General]\npairingCode=ABC-123-new\n"));
}

// A symbolic link in place of the file is never followed, neither a dangling one (its
// target would be created with the default permissions, holding the pairing code) nor
// one to an existing file: it is kept aside as a damaged file is, said in one line,
// and the run starts from defaults in a file of its own. A link put there later is not
// written through either.
TEST(UserPreferences, ALinkInPlaceOfTheFileIsKeptAsideAndNeverFollowed)
{
    const QString kLinkAside = QStringLiteral("⚠️ Preferences file is a symbolic link, which is not followed; kept it as ");
    for (const bool dangling : {true, false}) {
        SCOPED_TRACE(dangling ? "a dangling link" : "a link to an existing file");
        PreferencesRoot root;
        ASSERT_TRUE(QDir().mkpath(root.folder()));
        const QString target = root.root() + QStringLiteral("/elsewhere.conf");
        const QByteArray targetContent = "[General]\npairingCode=ABC-123-target\n";
        if (!dangling) {
            ASSERT_TRUE(writeFile(target, targetContent));
        }
        // symlink does not ask whether the target exists, which is how the dangling case comes
        // about.
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(root.file()).constData()), 0);

        CapturedLog log;
        auto preferences = makeUserPreferences();
        // For the link to an existing file the target holds ABC-123-target, so a value here would
        // show that the link was followed on reading.
        const std::optional<QString> codeBefore = preferences->string(PreferenceKey::PairingCode);
        preferences->setString(PreferenceKey::PairingCode, QStringLiteral("ABC-123-new"));

        const QStringList aside = root.setAside();
        ASSERT_EQ(aside.size(), 1);
        const QString asidePath = root.folder() + QLatin1Char('/') + aside.first();
        // The entry moved aside must still be a link with the same target, not a copy of what it
        // points to.
        EXPECT_EQ(QFile::symLinkTarget(asidePath), target) << "the link itself is kept aside";
        EXPECT_EQ(log.lines(), QStringList{kLinkAside + asidePath + QStringLiteral(" and started from defaults")});
        EXPECT_EQ(codeBefore, std::nullopt) << "not started from defaults";
        if (dangling)
            EXPECT_FALSE(QFileInfo::exists(target)) << "the link's target was created";
        else
            EXPECT_EQ(readFile(target), targetContent);
        EXPECT_FALSE(QFileInfo(root.file()).isSymLink());
        EXPECT_EQ(modeOf(root.file()) & 07777, mode_t(0600));
        EXPECT_EQ(readFile(root.file()), QByteArray("[General]\npairingCode=ABC-123-new\n"));
    }

    // The second part puts the link in place during the run, after a first save made a regular
    // file. It runs in a child because the warning comes once per run.
    PreferencesRoot root;
    const QString target = root.root() + QStringLiteral("/later.conf");
    // The root folder goes to the child's user as well, so the child would be able to create the
    // target. Only then does its absence at the end say something.
    root.handOver();
    const std::optional<QStringList> reported = inChild([&root, &target] {
        CapturedLog log;
        auto preferences = makeUserPreferences();
        preferences->setString(PreferenceKey::PairingCode, QStringLiteral("ABC-123-first"));
        QFile::remove(root.file());
        QFile::link(target, root.file());
        // This save finds the link. It must be refused with one line, and the new value lives on
        // in memory, which the last line returned shows.
        preferences->setString(PreferenceKey::PairingCode, QStringLiteral("ABC-123-second"));
        QStringList lines = log.lines();
        lines.append(preferences->string(PreferenceKey::PairingCode).value_or(QString()));
        return lines;
    });
    ASSERT_TRUE(reported.has_value());
    EXPECT_EQ(*reported, (QStringList{QStringLiteral("⚠️ Preferences cannot be saved in ") + root.folder()
                                          + QStringLiteral(": vantrel-monitor.conf is a symbolic link, which is not followed"),
                                      QStringLiteral("ABC-123-second")}));
    EXPECT_FALSE(QFileInfo::exists(target)) << "written through a link";
}

// ---- Booleans read strictly ----

struct BooleanCase
{
    const char *stored; // nullptr: absent
    bool expected;
};

// Only "true", in upper or lower case, and "1" are true; "yes", "on" and "2" are not. The comma in
// "true ,x" makes QSettings read a list from the file, while the memory preferences get it as one
// string; both must give false.
const BooleanCase kBooleanCases[] = {
    {"true", true},   {"TRUE", true},  {"True", true},   {"1", true},      {"false", false},
    {"FALSE", false}, {"0", false},    {"maybe", false}, {"yes", false},   {"on", false},
    {"", false},      {"2", false},    {"-1", false},    {"true ,x", false}, {nullptr, false},
};

TEST(UserPreferences, BooleansAreReadStrictly)
{
    for (const BooleanCase &c : kBooleanCases) {
        SCOPED_TRACE(c.stored ? c.stored : "(absent)");
        PreferencesRoot root;
        ASSERT_TRUE(QDir().mkpath(root.folder()));
        // The pairing code makes the file one of the program's own, so it is not moved aside when
        // the boolean is absent.
        QByteArray content = "[General]\npairingCode=ABC-123-bool\n";
        if (c.stored)
            content += QByteArray("notificationsEnabled=") + c.stored + '\n';
        ASSERT_TRUE(writeFile(root.file(), content));
        EXPECT_EQ(notificationsEnabled(*makeUserPreferences()), c.expected);

        // The same text goes into the memory preferences as a string, so both kinds have to read
        // it by the same rule.
        auto memory = makeMemoryPreferences();
        if (c.stored)
            memory->setString(PreferenceKey::NotificationsEnabled, QString::fromUtf8(c.stored));
        EXPECT_EQ(notificationsEnabled(*memory), c.expected) << "in memory";
    }
}

TEST(UserPreferences, BooleansWrittenReadBack)
{
    PreferencesRoot root;
    for (bool value : {true, false, true}) {
        // A new object for writing and another for reading, so the value has to pass through the
        // file each time. The sequence covers both directions of change.
        makeUserPreferences()->setBoolean(PreferenceKey::FirstLaunchDone, value);
        EXPECT_EQ(makeUserPreferences()->boolean(PreferenceKey::FirstLaunchDone), value);
        auto memory = makeMemoryPreferences();
        memory->setBoolean(PreferenceKey::FirstLaunchDone, value);
        EXPECT_EQ(memory->boolean(PreferenceKey::FirstLaunchDone), value);
    }
    EXPECT_TRUE(readFile(root.file()).contains("firstLaunchDone=true"));
}

// Reads are served from the file as last read: this run's own changes show at once,
// another program's once the file has changed (looked at no more than every 100 ms).
TEST(UserPreferences, ChangesAreReadAtOnceAndTheFilesChangesSoonAfter)
{
    PreferencesRoot root;
    const auto preferences = makeUserPreferences();
    const QString key = PreferenceKey::instanceName(42);
    // There is no file yet: an absent key reads as nullopt and not as an empty string.
    EXPECT_EQ(preferences->string(key), std::nullopt);
    // The steps build on each other and run in this order. The ASSERTs inside them leave only the
    // lambda, not the test.
    const struct
    {
        std::function<void()> change;
        std::optional<QString> read;
        bool soon; // written by another program: seen after the next look at the file
    } steps[] = {
        {[&] { preferences->setString(key, QStringLiteral("api")); }, QStringLiteral("api"), false},
        {[&] { preferences->setString(key, QStringLiteral("web")); }, QStringLiteral("web"), false},
        {[&] { ASSERT_TRUE(writeFile(root.file(), "[General]\npairingCode=ABC-123-cafe\ninstanceName_42=docs\n")); }, QStringLiteral("docs"), true},
        {[&] { preferences->remove(key); }, std::nullopt, false},
        {[&] { ASSERT_TRUE(writeFile(root.file(), "[General]\npairingCode=ABC-123-cafe\ninstanceName_42=cli\n")); },
         QStringLiteral("cli"), true},
    };
    for (const auto &step : steps) {
        step.change();
        if (step.soon)
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(preferences->string(key), step.read);
        // A new object has no earlier state to serve from, so it shows what the file itself holds
        // after the step.
        EXPECT_EQ(makeUserPreferences()->string(key), step.read) << "a fresh reader";
    }
}

TEST(StrictBoolean, TypedValues)
{
    EXPECT_TRUE(strictBoolean(QVariant(true)));
    EXPECT_FALSE(strictBoolean(QVariant(false)));
    EXPECT_FALSE(strictBoolean(QVariant()));
    // QVariant converts a list with a single string to that string, so a plain conversion to text
    // would see "true" here. A list must not count as a boolean.
    EXPECT_FALSE(strictBoolean(QVariant(QStringList{QStringLiteral("true")})));
}

} // namespace
