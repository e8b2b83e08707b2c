// The session files of real processes, found through their own environments.

#include "LinuxBackends.h"
#include "ProcStat.h"
#include "SessionSignals.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <QTemporaryDir>

#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <chrono>
#include <functional>
#include <thread>

using namespace vantrel;

namespace {

// A child that sleeps with the environment the test gives it.
class SleepingChild
{
public:
    explicit SleepingChild(const QProcessEnvironment &environment, const QString &workingFolder = {})
    {
        m_process.setProcessEnvironment(environment);
        if (!workingFolder.isEmpty())
            m_process.setWorkingDirectory(workingFolder);
        m_process.start(QStringLiteral("/bin/sleep"), {QStringLiteral("300")});
        m_process.waitForStarted();
        // Until the child has become sleep, its environment is still this program's: the
        // reader would take the wrong folder for it, and keep it for the process's life.
        const QString exe = QStringLiteral("/proc/%1/exe").arg(pid());
        for (int i = 0; i < 200 && !QFileInfo(exe).symLinkTarget().endsWith(QLatin1String("/sleep")); ++i)
            QThread::msleep(10);
        // Its start time as the process table shows it once it has settled: the file a
        // test writes and the read it makes must name the same one.
        for (int i = 0; i < 100; ++i) {
            const quint64 first = readStartTime();
            QThread::msleep(20);
            m_startTime = readStartTime();
            if (m_startTime == first)
                break;
        }
    }
    ~SleepingChild()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    qint64 pid() const { return m_process.processId(); }
    quint64 startTime() const { return m_startTime; }

private:
    quint64 readStartTime() const
    {
        const int fd = openProcStat(pid());
        const std::optional<ProcStat> stat = preadProcStat(fd);
        ::close(fd);
        return stat ? stat->startTicks : 0;
    }

    QProcess m_process;
    quint64 m_startTime = 0;
};

QByteArray sessionJson(qint64 pid, quint64 start, const char *status)
{
    return "{\"pid\":" + QByteArray::number(pid) + ",\"procStart\":" + QByteArray::number(start)
        + ",\"status\":\"" + status + "\",\"cwd\":\"/src/shop\"}";
}

bool write(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path + QStringLiteral(".tmp"));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    // As the CLI does: the new file takes the old one's place at once.
    return ::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()) == 0;
}

class SessionFiles : public ::testing::Test
{
protected:
    QTemporaryDir home;
    std::unique_ptr<SessionStatusSource> source = makeClaudeSessionFiles();

    QProcessEnvironment environment(const QString &configDir = {}) const
    {
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        environment.insert(QStringLiteral("HOME"), home.path());
        if (!configDir.isEmpty())
            environment.insert(QStringLiteral("CLAUDE_CONFIG_DIR"), configDir);
        return environment;
    }
    QString sessionPath(const QString &folder, qint64 pid) const
    {
        return folder + QStringLiteral("/sessions/") + QString::number(pid) + QStringLiteral(".json");
    }
};

} // namespace

TEST_F(SessionFiles, FollowsTheFileAsTheSessionRewritesItAndRemovesIt)
{
    SleepingChild child(environment());
    const QString path = sessionPath(home.path() + QStringLiteral("/.claude"), child.pid());
    EXPECT_FALSE(source->read(child.pid(), child.startTime())); // none yet

    ASSERT_TRUE(write(path, sessionJson(child.pid(), child.startTime(), "idle")));
    std::optional<SessionState> state = source->read(child.pid(), child.startTime());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->activity, SessionState::Activity::Idle);
    EXPECT_EQ(state->cwd, QStringLiteral("/src/shop"));

    ASSERT_TRUE(write(path, sessionJson(child.pid(), child.startTime(), "busy")));
    state = source->read(child.pid(), child.startTime());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->activity, SessionState::Activity::Busy);

    ASSERT_TRUE(QFile::remove(path));
    EXPECT_FALSE(source->read(child.pid(), child.startTime()));
    // Another process under the pid: the file speaks of the earlier one.
    ASSERT_TRUE(write(path, sessionJson(child.pid(), child.startTime(), "busy")));
    EXPECT_FALSE(source->read(child.pid(), child.startTime() + 1));
}

// An instance without a file is checked through its folder, which a file made there
// changes, looked at no more than every quarter second: whether the folder is new,
// settled long ago or just touched, and whether the file comes at once or a tick later,
// it is found by the next tick (a tick is two seconds).
TEST_F(SessionFiles, AFileThatComesIsFoundAtTheNextRead)
{
    const QString folder = home.path() + QStringLiteral("/.claude");
    const auto age = [&](int seconds) {
        const timespec then[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
        return ::utimensat(AT_FDCWD, QFile::encodeName(folder + QStringLiteral("/sessions")).constData(), then, 0) == 0;
    };
    const struct
    {
        const char *name;
        bool folderFirst; // the sessions folder exists before the file
        int folderAge;    // seconds since it last changed
        int waitMs;       // between the reads that miss it and the write
    } cases[] = {
        {"no folder yet", false, 0, 0},
        {"no folder yet, a tick later", false, 0, 400},
        {"a settled folder", true, 3600, 0},
        {"a settled folder, a tick later", true, 3600, 400},
        {"a folder just touched", true, 0, 400},
    };
    for (const auto &each : cases) {
        SCOPED_TRACE(each.name);
        QDir(folder).removeRecursively();
        SleepingChild child(environment());
        if (each.folderFirst) {
            ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/sessions")));
            ASSERT_TRUE(age(each.folderAge));
        }
        for (int read = 0; read < 3; ++read) {
            EXPECT_FALSE(source->read(child.pid(), child.startTime()));
            std::this_thread::sleep_for(std::chrono::milliseconds(each.waitMs / 3));
        }
        ASSERT_TRUE(write(sessionPath(folder, child.pid()), sessionJson(child.pid(), child.startTime(), "busy")));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::optional<SessionState> state = source->read(child.pid(), child.startTime());
        ASSERT_TRUE(state);
        EXPECT_EQ(state->activity, SessionState::Activity::Busy);
        source->forget(child.pid());
    }
}

// A file found unchanged is not looked at again while its watched folder reports no
// event for it: whatever changes it, or loses the events that would tell, it is read
// again by the next tick.
TEST_F(SessionFiles, AWatchedFileThatChangesIsReadAgainByTheNextTick)
{
    const QByteArray folderA = QFile::encodeName(home.path() + QStringLiteral("/a"));
    const QByteArray folderB = QFile::encodeName(home.path() + QStringLiteral("/b"));
    const QString link = home.path() + QStringLiteral("/config");
    const auto rewriteInPlace = [](const QString &path, const QByteArray &bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    };
    // Events for other files, past what the queue holds: the file's own is lost.
    const auto overflowThen = [](const QString &folder, const std::function<bool()> &change) {
        QFile limit(QStringLiteral("/proc/sys/fs/inotify/max_queued_events"));
        const int events = limit.open(QIODevice::ReadOnly) ? limit.readAll().trimmed().toInt() : 16384;
        const QByteArray names[2] = {QFile::encodeName(folder + QStringLiteral("/sessions/other-1")),
                                     QFile::encodeName(folder + QStringLiteral("/sessions/other-2"))};
        for (const QByteArray &name : names)
            ::close(::open(name.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        for (int i = 0; i < events + 64; ++i)
            ::utimensat(AT_FDCWD, names[i % 2].constData(), nullptr, 0);
        return change();
    };
    const struct
    {
        const char *name;
        std::function<bool(const QString &path, const QString &busy)> change;
    } cases[] = {
        {"replaced by a rename", [](const QString &path, const QString &busy) {
             return write(path, busy.toUtf8());
         }},
        {"rewritten in place", [&](const QString &path, const QString &busy) {
             return rewriteInPlace(path, busy.toUtf8());
         }},
        {"removed", [](const QString &path, const QString &) { return QFile::remove(path); }},
        {"rewritten after the queue overflowed", [&](const QString &path, const QString &busy) {
             return overflowThen(QString::fromUtf8(folderA), [&] { return rewriteInPlace(path, busy.toUtf8()); });
         }},
        {"its configuration folder a link that now leads elsewhere", [&](const QString &, const QString &) {
             const QString next = link + QStringLiteral(".next");
             return QFile::link(QString::fromUtf8(folderB), next)
                 && ::rename(QFile::encodeName(next).constData(), QFile::encodeName(link).constData()) == 0;
         }},
    };
    for (const auto &each : cases) {
        SCOPED_TRACE(each.name);
        QDir(QString::fromUtf8(folderA)).removeRecursively();
        QDir(QString::fromUtf8(folderB)).removeRecursively();
        QFile::remove(link);
        for (const QByteArray &folder : {folderA, folderB})
            ASSERT_TRUE(QDir().mkpath(QString::fromUtf8(folder + "/sessions")));
        ASSERT_TRUE(QFile::link(QString::fromUtf8(folderA), link));
        SleepingChild child(environment(link));
        const QString path = sessionPath(link, child.pid());
        const QByteArray busy = sessionJson(child.pid(), child.startTime(), "busy");
        ASSERT_TRUE(write(path, sessionJson(child.pid(), child.startTime(), "idle")));
        ASSERT_TRUE(write(sessionPath(QString::fromUtf8(folderB), child.pid()), busy));
        // Read, then read again a tick later: from then on it stands unless told otherwise.
        for (int read = 0; read < 3; ++read) {
            const std::optional<SessionState> state = source->read(child.pid(), child.startTime());
            ASSERT_TRUE(state);
            EXPECT_EQ(state->activity, SessionState::Activity::Idle);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        ASSERT_TRUE(each.change(path, QString::fromUtf8(busy)));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::optional<SessionState> state = source->read(child.pid(), child.startTime());
        if (std::string(each.name) == "removed") {
            EXPECT_FALSE(state);
        } else {
            ASSERT_TRUE(state);
            EXPECT_EQ(state->activity, SessionState::Activity::Busy);
        }
        source->forget(child.pid());
    }
}

TEST_F(SessionFiles, TheConfigurationFolderOfTheProcessEnvironmentWins)
{
    QTemporaryDir elsewhere;
    SleepingChild child(environment(elsewhere.path() + QStringLiteral("/")));
    ASSERT_TRUE(write(sessionPath(home.path() + QStringLiteral("/.claude"), child.pid()),
                      sessionJson(child.pid(), child.startTime(), "idle")));
    EXPECT_FALSE(source->read(child.pid(), child.startTime()));
    ASSERT_TRUE(write(sessionPath(elsewhere.path(), child.pid()), sessionJson(child.pid(), child.startTime(), "busy")));
    const std::optional<SessionState> state = source->read(child.pid(), child.startTime());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->activity, SessionState::Activity::Busy);
}

// CLAUDE_CONFIG_DIR=conf is the process's ./conf, not ours; and its working folder is
// what the fallback's notices name.
TEST_F(SessionFiles, ARelativeConfigurationFolderIsTheProcesssOwn)
{
    const QString work = home.path() + QStringLiteral("/work");
    ASSERT_TRUE(QDir().mkpath(work));
    SleepingChild child(environment(QStringLiteral("conf")), work);
    ASSERT_TRUE(write(sessionPath(work + QStringLiteral("/conf"), child.pid()),
                      sessionJson(child.pid(), child.startTime(), "busy")));
    const std::optional<SessionState> state = source->read(child.pid(), child.startTime());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->activity, SessionState::Activity::Busy);

    const std::unique_ptr<WorkingFolderSource> folders = makeProcWorkingFolders();
    EXPECT_EQ(folders->workingFolder(child.pid()), QFileInfo(work).canonicalFilePath());
    EXPECT_FALSE(folders->workingFolder(0));
}

// After the process: a session file still naming it means no exit of its own ran; else
// its transcript tells whether its answer ended.
TEST_F(SessionFiles, TheEndOfAProcessFromItsFileAndItsTranscript)
{
    SleepingChild child(environment());
    const QString folder = home.path() + QStringLiteral("/.claude");
    const QString path = sessionPath(folder, child.pid());
    const QString id = QStringLiteral("c2842d09-09f5-4fa7-8448-ee3f9fb8c03f");
    const QByteArray json = "{\"pid\":" + QByteArray::number(child.pid()) + ",\"procStart\":"
        + QByteArray::number(child.startTime()) + ",\"status\":\"busy\",\"cwd\":\"/src/my shop\",\"sessionId\":\""
        + id.toUtf8() + "\"}";
    EXPECT_EQ(source->endOf(child.pid()), ProcessEnd::Unknown); // never read
    ASSERT_TRUE(write(path, json));
    ASSERT_TRUE(source->read(child.pid(), child.startTime()));
    EXPECT_EQ(source->endOf(child.pid()), ProcessEnd::Signalled); // the file is still there
    ASSERT_TRUE(QFile::remove(path));
    EXPECT_EQ(source->endOf(child.pid()), ProcessEnd::Unknown); // no transcript

    const QString transcript = folder + QStringLiteral("/projects/-src-my-shop/") + id + QStringLiteral(".jsonl");
    const QByteArray prompt = R"({"type":"user","message":{"role":"user","content":"@stream 6"}})";
    const QByteArray answer = R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn"}})";
    const QByteArray padding = "{\"type\":\"attachment\",\"pad\":\"" + QByteArray(300 * 1024, 'x') + "\"}";
    ASSERT_TRUE(write(transcript, padding + '\n' + prompt + '\n' + answer + '\n'));
    EXPECT_EQ(source->endOf(child.pid()), ProcessEnd::Completed);
    ASSERT_TRUE(write(transcript, prompt + '\n'));
    EXPECT_EQ(source->endOf(child.pid()), ProcessEnd::Signalled);

    // A link in its place is not followed.
    QTemporaryDir elsewhere;
    ASSERT_TRUE(write(elsewhere.path() + QStringLiteral("/t.jsonl"), prompt + '\n' + answer + '\n'));
    ASSERT_TRUE(QFile::remove(transcript));
    ASSERT_TRUE(QFile::link(elsewhere.path() + QStringLiteral("/t.jsonl"), transcript));
    EXPECT_EQ(source->endOf(child.pid()), ProcessEnd::Unknown);
}

TEST_F(SessionFiles, LinksOutOfTheFolderAndOversizedFilesAreNoFile)
{
    QTemporaryDir outside;
    SleepingChild child(environment());
    const QString folder = home.path() + QStringLiteral("/.claude");
    const QString path = sessionPath(folder, child.pid());
    const QString target = outside.path() + QStringLiteral("/planted.json");
    ASSERT_TRUE(write(target, sessionJson(child.pid(), child.startTime(), "busy")));

    // The file a link to elsewhere.
    QDir().mkpath(folder + QStringLiteral("/sessions"));
    ASSERT_TRUE(QFile::link(target, path));
    EXPECT_FALSE(source->read(child.pid(), child.startTime()));
    ASSERT_TRUE(QFile::remove(path));

    // The sessions folder a link to elsewhere.
    ASSERT_TRUE(QDir(folder + QStringLiteral("/sessions")).removeRecursively());
    ASSERT_TRUE(QFile::link(outside.path(), folder + QStringLiteral("/sessions")));
    ASSERT_TRUE(QFile::copy(target, outside.path() + QStringLiteral("/") + QString::number(child.pid())
                                        + QStringLiteral(".json")));
    EXPECT_FALSE(source->read(child.pid(), child.startTime()));
    ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/sessions")));

    // Larger than any session file, though well-formed.
    ASSERT_TRUE(write(path, sessionJson(child.pid(), child.startTime(), "busy").chopped(1) + ",\"pad\":\""
                                + QByteArray(kSessionFileMaxBytes, 'x') + "\"}"));
    EXPECT_FALSE(source->read(child.pid(), child.startTime()));
    ASSERT_TRUE(write(path, sessionJson(child.pid(), child.startTime(), "busy")));
    EXPECT_TRUE(source->read(child.pid(), child.startTime()));
}

TEST(ProcIoCounters, CountWhatAProcessWrites)
{
    std::unique_ptr<OutputCounterSource> counters = makeProcIoCounters();
    const std::optional<OutputCounters> before = counters->read(getpid());
    ASSERT_TRUE(before);
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("out")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(file.write(QByteArray(100, 'x')), 100);
    const std::optional<OutputCounters> after = counters->read(getpid());
    ASSERT_TRUE(after);
    EXPECT_GE(after->bytesWritten - before->bytesWritten, 1000u);
    EXPECT_GE(after->writeCalls - before->writeCalls, 10u);
    EXPECT_FALSE(counters->read(0x7ffffff0)); // no such process
}

namespace {

QByteArray isoNow(qint64 offsetMs = 0)
{
    return QDateTime::currentDateTimeUtc().addMSecs(offsetMs).toString(Qt::ISODateWithMs).toUtf8();
}

QByteArray promptRecord(const QByteArray &text)
{
    return R"({"type":"user","origin":{"kind":"human"},"promptSource":"typed","message":{"role":"user","content":")"
        + text + R"("},"timestamp":")" + isoNow() + "\"}\n";
}

QByteArray endRecord(qint64 ms)
{
    return R"({"type":"system","subtype":"turn_duration","durationMs":)" + QByteArray::number(ms)
        + R"(,"timestamp":")" + isoNow() + "\"}\n";
}

bool append(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::Append) && file.write(bytes) == bytes.size();
}

} // namespace

// The transcript projects/<slug of cwd>/<sessionId>.jsonl beside the session file: what it had
// when first seen is history; what is appended later comes out as turns, each once, a
// half-written line when it is whole; a session of its own after /clear is followed; links and
// files of others are no transcript.
TEST_F(SessionFiles, TheTranscriptGivesEachNewTurnOnce)
{
    SleepingChild child(environment());
    const QString folder = home.path() + QStringLiteral("/.claude");
    const QByteArray id = "fd8d1a40-b9e5-4927-9dd2-1335a90736bc";
    const auto session = [&](const QByteArray &sessionId) {
        return "{\"pid\":" + QByteArray::number(child.pid()) + ",\"procStart\":" + QByteArray::number(child.startTime())
            + ",\"status\":\"busy\",\"cwd\":\"/src/my.shop\",\"sessionId\":\"" + sessionId + "\"}";
    };
    ASSERT_TRUE(write(sessionPath(folder, child.pid()), session(id)));
    std::optional<SessionState> state = source->read(child.pid(), child.startTime());
    ASSERT_TRUE(state);
    EXPECT_FALSE(source->readTurns(child.pid(), *state)); // none written yet

    const QString transcript = folder + QStringLiteral("/projects/-src-my-shop/") + QString::fromUtf8(id) + QStringLiteral(".jsonl");
    QFile real(QStringLiteral(VANTREL_TEST_DATA "/claude-2.1.349-turns.jsonl"));
    ASSERT_TRUE(real.open(QIODevice::ReadOnly));
    ASSERT_TRUE(append(transcript, real.readAll() + promptRecord("still running")));
    std::optional<TranscriptReading> reading = source->readTurns(child.pid(), *state);
    ASSERT_TRUE(reading);
    EXPECT_TRUE(reading->turns.isEmpty()); // the turns of before are history
    EXPECT_TRUE(reading->turnOpen);

    const QByteArray end = endRecord(4200);
    ASSERT_TRUE(append(transcript, end.left(20)));
    reading = source->readTurns(child.pid(), *state);
    ASSERT_TRUE(reading);
    EXPECT_TRUE(reading->turns.isEmpty());
    EXPECT_TRUE(reading->turnOpen);
    ASSERT_TRUE(append(transcript, end.mid(20) + promptRecord("next") + endRecord(100)));
    reading = source->readTurns(child.pid(), *state);
    ASSERT_TRUE(reading);
    ASSERT_EQ(reading->turns.size(), 2);
    EXPECT_EQ(reading->turns[0].prompt, QStringLiteral("still running"));
    EXPECT_EQ(reading->turns[0].durationMs, 4200);
    EXPECT_EQ(reading->turns[1].prompt, QStringLiteral("next"));
    EXPECT_FALSE(reading->turnOpen);
    reading = source->readTurns(child.pid(), *state); // nothing new
    ASSERT_TRUE(reading);
    EXPECT_TRUE(reading->turns.isEmpty());

    // /clear: another session id, its transcript written after the last reading, and kept
    // in a folder of another name than the slug says: found all the same.
    const QByteArray cleared = "a26f0d0e-968f-441c-9d0d-195163b5a6a0";
    ASSERT_TRUE(write(sessionPath(folder, child.pid()), session(cleared)));
    state = source->read(child.pid(), child.startTime());
    ASSERT_TRUE(state);
    const QString other = folder + QStringLiteral("/projects/-src-my-shop-long-h4sh/") + QString::fromUtf8(cleared)
        + QStringLiteral(".jsonl");
    ASSERT_TRUE(append(other, promptRecord("after clear") + endRecord(300)));
    reading = source->readTurns(child.pid(), *state);
    ASSERT_TRUE(reading);
    ASSERT_EQ(reading->turns.size(), 1);
    EXPECT_EQ(reading->turns[0].prompt, QStringLiteral("after clear"));

    // A link in place of the transcript, or of its folder, is no transcript.
    QTemporaryDir outside;
    const QString planted = outside.filePath(QStringLiteral("planted.jsonl"));
    ASSERT_TRUE(append(planted, promptRecord("planted") + endRecord(1)));
    ASSERT_TRUE(QFile::remove(other));
    ASSERT_TRUE(QFile::link(planted, other));
    EXPECT_FALSE(source->readTurns(child.pid(), *state));
    ASSERT_TRUE(QDir(QFileInfo(other).path()).removeRecursively());
    ASSERT_TRUE(QFile::link(outside.path(), QFileInfo(other).path()));
    EXPECT_FALSE(source->readTurns(child.pid(), *state));
}
