// The built program with its standard output stalled or closed: monitoring and the
// cloud mirror go on. Its output goes into a FIFO the test holds open; the documents
// are read back from the loopback database as the companion reads them. Runs through
// tests/support/with-firebase-server.sh.

#include "ChildProcesses.h"
#include "CompanionDatabase.h"
#include "PairingCode.h"
#include "ProgramRunner.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// The program, paired, headless, mirroring into the test server, printing into a FIFO.
class ProgramIntoFifo
{
public:
    ProgramIntoFifo() : m_code(generatePairingCode(systemRandomSource())), m_program(environment())
    {
        m_fifo = m_folder.filePath(QStringLiteral("stdout"));
        m_program.writePreferences("[General]\npairingCode=" + m_code.toUtf8() + "\nfirstLaunchDone=true\n");
    }
    ~ProgramIntoFifo()
    {
        if (m_readEnd >= 0)
            ::close(m_readEnd);
    }

    // Opens the FIFO's reading end (and keeps it) before the program opens it to write.
    // With `stalled`, its buffer is shrunk to a page and filled: the program's first
    // write already finds it full.
    bool prepare(bool stalled)
    {
        if (::mkfifo(QFile::encodeName(m_fifo).constData(), 0600) != 0)
            return false;
        m_readEnd = ::open(QFile::encodeName(m_fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_readEnd < 0)
            return false;
        if (stalled) {
            const int filler = ::open(QFile::encodeName(m_fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (filler < 0)
                return false;
#ifdef F_SETPIPE_SZ
            ::fcntl(filler, F_SETPIPE_SZ, 4096);
#endif
            const QByteArray bytes(4096, 'x');
            for (ssize_t n; (n = ::write(filler, bytes.constData(), size_t(bytes.size()))) > 0;)
                m_filled += n;
            ::close(filler);
        }
        m_program.process().setStandardOutputFile(m_fifo);
        return m_filled > 0 || !stalled;
    }

    bool start() { return m_program.start(); }

    // Reads what the program printed until `done` holds for it or the time is up.
    QByteArray readUntil(const std::function<bool(const QByteArray &)> &done, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done(m_read) && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{m_readEnd, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            char buffer[65536];
            const ssize_t n = ::read(m_readEnd, buffer, sizeof buffer);
            if (n > 0)
                m_read.append(buffer, n);
        }
        return m_read;
    }
    void closeReadEnd()
    {
        ::close(m_readEnd);
        m_readEnd = -1;
    }

    qsizetype filled() const { return m_filled; }
    QProcess &process() { return m_program.process(); }
    QString node(pid_t pid) const
    {
        return QStringLiteral("users/") + m_code + QStringLiteral("/instances/") + QString::number(pid);
    }

    // The document's timestamp once the program has written it; 0 when it has not.
    double timestampOf(pid_t pid, double after, int timeoutMs) const
    {
        const QJsonValue value = readNodeUntil(
            node(pid),
            [after](const QJsonValue &v) {
                return v.isObject() && v.toObject().value(QStringLiteral("timestamp")).toDouble() > after;
            },
            timeoutMs);
        return value.isObject() ? value.toObject().value(QStringLiteral("timestamp")).toDouble() : 0.0;
    }

    // The machine's heartbeat once it is later than `after` (ms); 0 when none came. The
    // documents are written only when they change: the heartbeat shows the mirror goes on.
    double heartbeatAfter(double after, int timeoutMs) const
    {
        const QJsonValue value = readNodeUntil(
            QStringLiteral("users/") + m_code + QStringLiteral("/machine"),
            [after](const QJsonValue &v) {
                return v.isObject() && v.toObject().value(QStringLiteral("lastSeen")).toDouble() > after;
            },
            timeoutMs);
        return value.isObject() ? value.toObject().value(QStringLiteral("lastSeen")).toDouble() : 0.0;
    }

    QString state()
    {
        if (process().state() == QProcess::Running)
            return QStringLiteral("running");
        return QStringLiteral("ended: %1 %2")
            .arg(process().exitStatus() == QProcess::CrashExit ? QStringLiteral("by signal") : QStringLiteral("with"))
            .arg(process().exitCode());
    }

private:
    static QProcessEnvironment environment()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(QString::fromLatin1(name));
        environment.insert(QStringLiteral("VANTREL_DATABASE_URL"), testEnv("VANTREL_TEST_DATABASE_URL"));
        environment.insert(QStringLiteral("VANTREL_HEARTBEAT_INTERVAL_MS"), QStringLiteral("1000"));
        return environment;
    }

    QTemporaryDir m_folder;
    QString m_code;
    ProgramRunner m_program;
    QString m_fifo;
    int m_readEnd = -1;
    qsizetype m_filled = 0;
    QByteArray m_read;
};

// Nobody reads the program's output from its first line on: the mirror keeps
// writing; once the output is read again, the queued lines follow, whole.
TEST(ProgramOutput, AStalledOutputLeavesTheMirrorRunning)
{
    ASSERT_FALSE(testEnv("VANTREL_TEST_DATABASE_URL").isEmpty()) << "run through tests/support/with-firebase-server.sh";
    ClaudeChildren children;
    const pid_t pid = children.startSleeper();
    ASSERT_GT(pid, 0);
    ProgramIntoFifo program;
    ASSERT_TRUE(program.prepare(true));
    ASSERT_TRUE(program.start());

    const double first = program.timestampOf(pid, 0.0, 40000);
    ASSERT_GT(first, 0.0) << "no document while the output was stalled; the program " << program.state().toStdString();
    const double later = program.heartbeatAfter(first, 20000);
    EXPECT_GT(later, first) << "the mirror stopped while the output was stalled";
    EXPECT_EQ(program.state(), QStringLiteral("running"));

    const QByteArray detected = "✅ New Claude process detected: PID " + QByteArray::number(pid) + '\n';
    const QByteArray out = program.readUntil([&](const QByteArray &d) { return d.contains(detected); }, 20000);
    ASSERT_GE(out.size(), program.filled());
    EXPECT_EQ(out.left(program.filled()), QByteArray(program.filled(), 'x'));
    EXPECT_TRUE(out.contains(detected)) << out.mid(program.filled(), 2000).toStdString();
}

// As `vantrel-monitor | head -1`: the reader takes one line and goes. The program
// goes on without printing, and the mirror with it.
TEST(ProgramOutput, AClosedOutputLeavesTheProgramRunning)
{
    ASSERT_FALSE(testEnv("VANTREL_TEST_DATABASE_URL").isEmpty()) << "run through tests/support/with-firebase-server.sh";
    ClaudeChildren children;
    const pid_t pid = children.startSleeper();
    ASSERT_GT(pid, 0);
    ProgramIntoFifo program;
    ASSERT_TRUE(program.prepare(false));
    ASSERT_TRUE(program.start());

    const QByteArray out = program.readUntil([](const QByteArray &d) { return d.contains('\n'); }, 20000);
    ASSERT_TRUE(out.contains('\n')) << "no first line; the program " << program.state().toStdString();
    program.closeReadEnd();

    // Every tick prints (the child is listed each time): several writes into the closed pipe.
    const double first = program.timestampOf(pid, 0.0, 40000);
    ASSERT_GT(first, 0.0) << "no document after the output closed; the program " << program.state().toStdString();
    const double later = program.heartbeatAfter(first + 4000, 30000);
    EXPECT_GT(later, first + 4000);
    EXPECT_EQ(program.state(), QStringLiteral("running"));
}

} // namespace
