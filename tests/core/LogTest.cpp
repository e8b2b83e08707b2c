#include "CapturedLog.h"
#include "ChildProcesses.h"
#include "LineWriter.h"
#include "Log.h"

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vantrel;
using vantrel::testing::CapturedLog;
using vantrel::testing::ChildOutput;
using vantrel::testing::spawnProcess;
using vantrel::testing::stopProcess;
using vantrel::testing::waitForExit;

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("unreadable");
}

// A pipe whose ends are not inherited by the children the tests start.
int makePipe(int ends[2])
{
    if (::pipe(ends) != 0)
        return -1;
    fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    fcntl(ends[1], F_SETFD, FD_CLOEXEC);
    return 0;
}


// One step of a script: open a batch, end the innermost, flush the innermost, or log a line.
struct Step
{
    enum Kind { Open, End, Flush, Log } kind;
    QString line;
    QStringList expected; // everything delivered once the step is done
};

struct BatchCase
{
    const char *name;
    std::vector<Step> steps;
};

Step open(QStringList expected) { return {Step::Open, {}, std::move(expected)}; }
Step end(QStringList expected) { return {Step::End, {}, std::move(expected)}; }
Step flush(QStringList expected) { return {Step::Flush, {}, std::move(expected)}; }
Step log(const QString &line, QStringList expected) { return {Step::Log, line, std::move(expected)}; }

const BatchCase kBatchCases[] = {
    {"without a batch each line goes out at once",
     {log("a", {"a"}), log("b", {"a", "b"})}},
    {"a batch holds its lines until it ends",
     {open({}), log("a", {}), log("b", {}), log("c", {}), end({"a", "b", "c"})}},
    {"a flush writes what has gathered and the batch goes on gathering",
     {open({}), log("a", {}), flush({"a"}), log("b", {"a"}), log("c", {"a"}), flush({"a", "b", "c"}),
      log("d", {"a", "b", "c"}), end({"a", "b", "c", "d"})}},
    {"a flush with nothing gathered writes nothing",
     {open({}), flush({}), end({}), log("a", {"a"})}},
    {"lines after the batch ends go out at once",
     {open({}), log("a", {}), end({"a"}), log("b", {"a", "b"})}},
    {"an inner batch ending leaves the lines to the outer one",
     {open({}), log("a", {}), open({}), log("b", {}), end({}), log("c", {}), end({"a", "b", "c"})}},
    {"an inner flush writes everything the thread has gathered",
     {open({}), log("a", {}), open({}), log("b", {}), flush({"a", "b"}), log("c", {"a", "b"}), end({"a", "b"}),
      end({"a", "b", "c"})}},
};

TEST(LogBatch, ScriptedBatches)
{
    for (const BatchCase &c : kBatchCases) {
        SCOPED_TRACE(c.name);
        CapturedLog captured;
        std::vector<std::unique_ptr<LogBatch>> batches;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step &step = c.steps[i];
            switch (step.kind) {
            case Step::Open:
                batches.push_back(std::make_unique<LogBatch>());
                break;
            case Step::End:
                ASSERT_FALSE(batches.empty());
                batches.pop_back();
                break;
            case Step::Flush:
                ASSERT_FALSE(batches.empty());
                batches.back()->flush();
                break;
            case Step::Log:
                logLine(step.line);
                break;
            }
            EXPECT_EQ(captured.lines().join(QLatin1Char('|')).toStdString(),
                      step.expected.join(QLatin1Char('|')).toStdString())
                << "after step " << i;
        }
        ASSERT_TRUE(batches.empty()) << "a script leaves a batch open";
    }
}

TEST(LogBatch, OtherThreadsLinesGoOutAtOnce)
{
    CapturedLog captured;
    LogBatch batch;
    logLine(QStringLiteral("held"));
    std::thread other([] {
        logLine(QStringLiteral("other 1"));
        logLine(QStringLiteral("other 2"));
    });
    other.join();
    EXPECT_EQ(captured.lines(), (QStringList{"other 1", "other 2"}));
    batch.flush();
    EXPECT_EQ(captured.lines(), (QStringList{"other 1", "other 2", "held"}));
}

TEST(LogBatch, AnotherThreadsBatchIsItsOwn)
{
    CapturedLog captured;
    LogBatch batch;
    logLine(QStringLiteral("main"));
    std::thread other([] {
        LogBatch own;
        logLine(QStringLiteral("other"));
        own.flush();
    });
    other.join();
    EXPECT_EQ(captured.lines(), QStringList{"other"});
}

// Standard output into a temporary file for the life of the object.
class StandardOutputToFile
{
public:
    StandardOutputToFile()
    {
        if (!m_file.open())
            return;
        std::fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        m_redirected = m_saved >= 0 && dup2(m_file.handle(), STDOUT_FILENO) >= 0;
    }
    ~StandardOutputToFile()
    {
        if (m_saved >= 0) {
            dup2(m_saved, STDOUT_FILENO);
            close(m_saved);
        }
    }
    bool redirected() const { return m_redirected; }
    QByteArray written() const { return readFile(m_file.fileName()); }
    // What the writer's thread has written once it holds `expected`, or after 10 s.
    QByteArray waitFor(const QByteArray &expected) const
    {
        QByteArray now;
        (void)QTest::qWaitFor([&] { return (now = written()) == expected; }, 10000);
        return now;
    }

private:
    QTemporaryFile m_file;
    int m_saved = -1;
    bool m_redirected = false;
};

// Without a sink the lines reach standard output, each ended by a newline, in order,
// and nothing is written before the flush.
TEST(LogBatch, StandardOutputGetsTheLinesInOrder)
{
    StandardOutputToFile output;
    ASSERT_TRUE(output.redirected());
    const QByteArray expected = QStringLiteral("first\nzweite Zeile: ü ✅\n\nlast\nunbatched\n").toUtf8();
    QByteArray beforeFlush;
    {
        LogBatch batch;
        logLine(QStringLiteral("first"));
        logLine(QStringLiteral("zweite Zeile: ü ✅"));
        logLine(QString());
        logLine(QStringLiteral("last"));
        beforeFlush = output.written();
    }
    logLine(QStringLiteral("unbatched"));
    EXPECT_EQ(output.waitFor(expected), expected);
    EXPECT_EQ(beforeFlush, QByteArray());
}

// Whatever a line quotes goes out as everything the program writes: without invisible
// controls, secrets masked; in a batch and out of one, on standard output and to a sink.
TEST(LogBatch, LinesAreWrittenWithoutControlsAndSecrets)
{
    const QString line = QStringLiteral("⚠️ name \u202Eevil\u2066, command: claude --accessToken=abc123 -H 'x-api-key: k1'");
    const QString written = QStringLiteral("⚠️ name evil, command: claude --accessToken=••• -H 'x-api-key: •••");
    {
        CapturedLog captured;
        logLine(line);
        {
            LogBatch batch;
            logLine(line);
        }
        EXPECT_EQ(captured.lines(), (QStringList{written, written}));
    }
    StandardOutputToFile output;
    ASSERT_TRUE(output.redirected());
    logLine(line);
    const QByteArray expected = (written + QLatin1Char('\n')).toUtf8();
    EXPECT_EQ(output.waitFor(expected), expected);
}

// A flush inside a batch hands its lines over: they go out ahead of lines other
// threads write later, and no later than the batch's end.
TEST(LogBatch, AFlushTakesItsPlaceBeforeLaterLines)
{
    StandardOutputToFile output;
    ASSERT_TRUE(output.redirected());
    {
        LogBatch batch;
        logLine(QStringLiteral("tick 1"));
        batch.flush();
        std::thread([] { logLine(QStringLiteral("other thread")); }).join();
        EXPECT_EQ(output.waitFor("tick 1\nother thread\n"), QByteArray("tick 1\nother thread\n"));
        logLine(QStringLiteral("tick 2"));
        batch.flush();
        logLine(QStringLiteral("tick 3"));
        batch.flush();
    }
    EXPECT_EQ(output.waitFor("tick 1\nother thread\ntick 2\ntick 3\n"),
              QByteArray("tick 1\nother thread\ntick 2\ntick 3\n"));
}

// ---- The writer against real pipes, terminals and descriptors ----

// A pipe whose buffer is one page, filled up: a reader that has stopped reading.
struct StalledPipe
{
    int readEnd = -1;
    int writeEnd = -1;
    qsizetype filled = 0; // bytes of filler before anything written to it

    StalledPipe()
    {
        int ends[2];
        if (makePipe(ends) != 0)
            return;
        readEnd = ends[0];
        writeEnd = ends[1];
#ifdef F_SETPIPE_SZ
        fcntl(writeEnd, F_SETPIPE_SZ, 4096);
#endif
        fcntl(writeEnd, F_SETFL, O_NONBLOCK);
        const QByteArray filler(4096, 'x');
        for (ssize_t n; (n = write(writeEnd, filler.constData(), size_t(filler.size()))) > 0;)
            filled += n;
        fcntl(writeEnd, F_SETFL, 0);
    }
    ~StalledPipe()
    {
        closeReadEnd();
        if (writeEnd >= 0)
            close(writeEnd);
    }
    void closeReadEnd()
    {
        if (readEnd >= 0)
            close(readEnd);
        readEnd = -1;
    }
};

// Reads `fd` until `done` holds for what has been read, or the time is up.
QByteArray readUntil(int fd, const std::function<bool(const QByteArray &)> &done, int timeoutMs)
{
    QByteArray data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done(data) && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0)
            continue;
        char buffer[65536];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        data.append(buffer, n);
    }
    return data;
}

QByteArray numbered(int i, int width)
{
    QByteArray line = "line " + QByteArray::number(i);
    line += QByteArray(std::max(0, width - 1 - int(line.size())), '.');
    return line + '\n';
}

struct StallCase
{
    const char *name;
    LineWriterLimits limits;
    int lineWidth; // bytes, newline included
};

const StallCase kStallCases[] = {
    {"the bound in lines holds", {50, 1024 * 1024}, 40},
    {"the bound in bytes holds", {100000, 8192}, 1000},
};

// With the output stalled, callers go on at once, the queue stays within its bounds,
// and once the output is read again everything that was queued goes out in order,
// then one line counting what was dropped, then what comes after.
TEST(LineWriter, StalledOutputNeverBlocksAndCountsWhatItDrops)
{
    for (const StallCase &c : kStallCases) {
        SCOPED_TRACE(c.name);
        StalledPipe pipe;
        ASSERT_GE(pipe.readEnd, 0);
        ASSERT_GT(pipe.filled, 0);
        LineWriter writer(pipe.writeEnd, c.limits);

        writer.submit("first\n", 1);
        // Once the writer has taken it, it is stuck in the write.
        ASSERT_TRUE(QTest::qWaitFor([&] { return writer.queued().lines == 0; }, 10000));

        const int total = 1000;
        std::atomic<bool> submitted{false};
        std::thread caller([&] {
            for (int i = 0; i < total; ++i)
                writer.submit(numbered(i, c.lineWidth), 1);
            submitted = true;
        });
        const bool returned = QTest::qWaitFor([&] { return submitted.load(); }, 10000);
        EXPECT_TRUE(returned) << "a caller waited for the stalled output";
        const LineWriter::Queued held = writer.queued();
        EXPECT_LE(held.lines, c.limits.lines);
        EXPECT_LE(held.bytes, c.limits.bytes);
        EXPECT_EQ(held.lines + held.dropped, total);
        EXPECT_GT(held.dropped, 0);

        // Read again: the filler, "first", the queued lines, the count.
        const QByteArray notice = droppedLinesNotice(held.dropped);
        QByteArray out = readUntil(pipe.readEnd, [&](const QByteArray &d) { return d.endsWith(notice); }, 10000);
        caller.join();
        writer.submit("after\n", 1);
        out += readUntil(pipe.readEnd, [](const QByteArray &d) { return d.endsWith("after\n"); }, 10000);

        ASSERT_GE(out.size(), pipe.filled);
        EXPECT_EQ(out.left(pipe.filled), QByteArray(pipe.filled, 'x'));
        QByteArray expected = "first\n";
        for (int i = 0; i < held.lines; ++i)
            expected += numbered(i, c.lineWidth);
        expected += notice + "after\n";
        EXPECT_EQ(out.mid(pipe.filled).toStdString(), expected.toStdString());
        EXPECT_EQ(writer.queued().dropped, 0);
    }
}

TEST(LineWriter, TheDroppedCountReadsAsOneLine)
{
    EXPECT_EQ(droppedLinesNotice(1),
              QByteArray("⚠️ [Monitor] 1 diagnostic line was dropped while standard output was blocked\n"));
    EXPECT_EQ(droppedLinesNotice(1234),
              QByteArray("⚠️ [Monitor] 1234 diagnostic lines were dropped while standard output was blocked\n"));
}

// An output that fails is given up for good, quietly: no crash (SIGPIPE included,
// ignored or not), no waiting, nothing queued any more.
struct BrokenCase
{
    const char *name;
    std::function<int(std::vector<int> &keep)> open; // the descriptor to write to; `keep` is closed afterwards
    void (*pipeSignal)(int);
};

int closedPipe(std::vector<int> &keep)
{
    int ends[2];
    if (makePipe(ends) != 0)
        return -1;
    close(ends[0]);
    keep.push_back(ends[1]);
    return ends[1];
}

const BrokenCase kBrokenCases[] = {
    {"a pipe whose reader has gone, SIGPIPE ignored", closedPipe, SIG_IGN},
    {"a pipe whose reader has gone, SIGPIPE left as it comes", closedPipe, SIG_DFL},
    {"a closed descriptor", [](std::vector<int> &) { return -1; }, SIG_DFL},
    {"a terminal that has hung up",
     [](std::vector<int> &keep) {
         const int master = posix_openpt(O_RDWR | O_NOCTTY);
         if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
             return -1;
         const int terminal = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
         close(master);
         keep.push_back(terminal);
         return terminal;
     },
     SIG_DFL},
};

TEST(LineWriter, ABrokenOutputIsGivenUp)
{
    for (const BrokenCase &c : kBrokenCases) {
        SCOPED_TRACE(c.name);
        struct sigaction previous;
        struct sigaction wanted = {};
        wanted.sa_handler = c.pipeSignal;
        sigaction(SIGPIPE, &wanted, &previous);
        std::vector<int> keep;
        const int fd = c.open(keep);
        {
            LineWriter writer(fd);
            for (int i = 0; i < 100; ++i)
                writer.submit(numbered(i, 30), 1);
            EXPECT_TRUE(writer.drain(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
            EXPECT_TRUE(writer.isGone());
            writer.submit("later\n", 1);
            EXPECT_EQ(writer.queued().lines, 0);
            EXPECT_EQ(writer.queued().dropped, 0);
        }
        for (int kept : keep)
            close(kept);
        sigaction(SIGPIPE, &previous, nullptr);
    }
}

// Many threads at once: every line whole, each thread's lines in its order.
TEST(LineWriter, LinesOfManyThreadsStayWholeAndInOrder)
{
    int ends[2];
    ASSERT_EQ(makePipe(ends), 0);
    const int threads = 4;
    const int perThread = 500;
    QByteArray out;
    {
        LineWriter writer(ends[1], {100000, 64 * 1024 * 1024});
        std::vector<std::thread> callers;
        for (int t = 0; t < threads; ++t) {
            callers.emplace_back([&writer, t] {
                for (int i = 0; i < perThread; ++i) {
                    const QByteArray line = "thread " + QByteArray::number(t) + " line " + QByteArray::number(i) + ' '
                        + QByteArray(200 + (i % 7) * 300, char('a' + t)) + '\n';
                    writer.submit(line, 1);
                }
            });
        }
        out = readUntil(ends[0], [&](const QByteArray &d) { return d.count('\n') == threads * perThread; }, 30000);
        for (std::thread &caller : callers)
            caller.join();
    }
    close(ends[0]);
    close(ends[1]);

    std::vector<int> next(threads, 0);
    const QList<QByteArray> lines = out.split('\n');
    ASSERT_EQ(lines.size(), threads * perThread + 1);
    for (int n = 0; n < threads * perThread; ++n) {
        const QList<QByteArray> words = lines[n].split(' ');
        ASSERT_EQ(words.size(), 5) << "line " << n << " is not whole";
        const int t = words[1].toInt();
        ASSERT_TRUE(t >= 0 && t < threads);
        EXPECT_EQ(words[3].toInt(), next[t]++) << "thread " << t << " out of order";
        EXPECT_EQ(words[4], QByteArray(200 + (words[3].toInt() % 7) * 300, char('a' + t)));
    }
}

// ---- The program's standard output at exit: a child that logs and ends ----

struct ExitRun
{
    std::optional<int> status; // nullopt: still running after the wait
    QByteArray output;
};

// Starts the log child with standard output `stdoutFd` (closed when -1) and waits for it.
ExitRun runLogChild(const QStringList &arguments, int stdoutFd, int readFd, int waitMs)
{
    const pid_t pid = spawnProcess(QStringList{QStringLiteral(VANTREL_LOG_EXIT_CHILD)} + arguments,
                                   stdoutFd >= 0 ? ChildOutput{ChildOutput::Descriptor, stdoutFd}
                                                 : ChildOutput{ChildOutput::Closed});
    const bool failed = pid < 0;
    ExitRun run;
    if (failed)
        return run;
    if (readFd >= 0)
        run.output = readUntil(readFd, [](const QByteArray &d) { return d.endsWith("last\n"); }, waitMs);
    run.status = waitForExit(pid, std::chrono::milliseconds(waitMs));
    if (!run.status)
        stopProcess(pid, std::chrono::milliseconds(0));
    return run;
}

// What is still queued when the program ends goes out before it ends. (Within the
// queue's bound: the child logs faster than any output takes it.)
TEST(LogAtExit, QueuedLinesGoOutBeforeTheProgramEnds)
{
    int ends[2];
    ASSERT_EQ(makePipe(ends), 0);
    const ExitRun run = runLogChild({QStringLiteral("1500")}, ends[1], -1, 20000);
    close(ends[1]);
    const QByteArray out = readUntil(ends[0], [](const QByteArray &d) { return d.endsWith("last\n"); }, 20000);
    close(ends[0]);
    EXPECT_EQ(run.status, std::optional<int>(0));
    QByteArray expected;
    for (int i = 0; i < 1500; ++i)
        expected += "line " + QByteArray::number(i) + '\n';
    expected += "last\n";
    EXPECT_EQ(out.size(), expected.size());
    EXPECT_TRUE(out == expected) << out.right(300).toStdString();
}

// A stalled output holds the exit for about a second, not for good.
TEST(LogAtExit, AStalledOutputDoesNotHoldTheExit)
{
    StalledPipe pipe;
    ASSERT_GT(pipe.filled, 0);
    const ExitRun run = runLogChild({QStringLiteral("100")}, pipe.writeEnd, -1, 15000);
    EXPECT_EQ(run.status, std::optional<int>(0)) << "the child did not end while its output was stalled";
}

// Started with standard output closed, the program prints nothing, and least of all
// into the file it opens next, which the system hands descriptor 1.
TEST(LogAtExit, AClosedOutputAtStartTakesNoFileOfTheProgram)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString kept = folder.filePath(QStringLiteral("kept"));
    const ExitRun run = runLogChild({QStringLiteral("10"), kept}, -1, -1, 15000);
    EXPECT_EQ(run.status, std::optional<int>(0));
    EXPECT_EQ(readFile(kept), QByteArray("kept\n"));
}

// Started by the desktop the program keeps what a journal reader needs: the lines that
// report a problem or its end. The table holds lines the program writes.
TEST(LogDetail, WarningsAndErrorsKeepProblemsAndDropTheRest)
{
    const struct
    {
        const char *line;
        bool kept;
    } cases[] = {
        {"⚠️ [Monitor] No system tray is running; monitoring and notifications go on", true},
        {"⚠️ Preferences cannot be saved in /x: read-only", true},
        {"Error scanning processes: listing failed", true},
        {"Error focusing instance: no window", true},
        {"Process scan timed out", true},
        {"🔥 [Firebase] Database at 127.0.0.1:9 unreachable: connection refused; retrying", true},
        {"🔥 [Firebase] Database refused a change (HTTP 401): its rules do not allow the write", true},
        {"🔥 [Firebase] Database URL not usable (https, or http on this machine only); not syncing", true},
        {"🔥 [Firebase] Database connection restored", true},
        {"🔥 [Firebase] Database accepts changes again", true},
        // Every tick, or every event of an instance.
        {"🔥 [Firebase] Syncing 2 processes to Firebase", false},
        {"🔥 [Firebase] Connected to the database at 127.0.0.1:9", false},
        {"🔍 [Status Check] PID 42", false},
        {"🔵 [Monitor] Found process via ps: PID 42", false},
        {"✅ New Claude process detected: PID 42", false},
        {"❌ Process 42 removed", false},
        {"❌ [Notification] SKIPPED - Reason:", false},
        {"📊 Process 42: idle -> running (avg CPU: 50.0%)", false},
        {"  - Time since last notification: 0.0s", false},
        {"a line that merely mentions an Error", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isWarningOrError(QString::fromUtf8(c.line)), c.kept) << c.line;

    CapturedLog log;
    setLogDetail(LogDetail::WarningsAndErrors);
    {
        LogBatch batch; // a tick's lines go through a batch
        for (const auto &c : cases)
            logLine(QString::fromUtf8(c.line));
    }
    setLogDetail(LogDetail::All);
    logLine(QStringLiteral("✅ New Claude process detected: PID 43"));
    QStringList expected;
    for (const auto &c : cases)
        if (c.kept)
            expected.append(QString::fromUtf8(c.line));
    expected.append(QStringLiteral("✅ New Claude process detected: PID 43"));
    EXPECT_EQ(log.lines(), expected);
}

} // namespace

// The figures of the lines read as "%.1f" in the C locale, correctly rounded: the same
// text as std::to_chars gives, over every magnitude the lines carry and the exact halves.
TEST(Fixed1, WritesWhatToCharsWrites)
{
    const auto reference = [](double value) {
        char text[512];
        const std::to_chars_result result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
        return QString::fromLatin1(text, result.ptr - text);
    };
    std::vector<double> values{0.0,  -0.0, 0.05, 0.15, 0.25, 0.35, -0.04, -0.05, -0.06, 12.25, 12.35, 99.95, 100.0,
                               1e14, -1e14, 999999999999999.9, 1e15, 1e300, -1e300, 5e-324,
                               std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()};
    std::mt19937_64 random(20261218);
    std::uniform_real_distribution<double> shares(0.0, 400.0);
    std::uniform_real_distribution<double> seconds(-1e7, 1e9);
    for (int i = 0; i < 20000; ++i) {
        values.push_back(shares(random));
        values.push_back(seconds(random));
        values.push_back(double(std::uniform_int_distribution<int>(0, 99999)(random)) / 100.0 + 0.005); // near halves
        values.push_back(double(std::uniform_int_distribution<int>(0, 9999)(random)) / 20.0);            // exact halves
    }
    for (double value : values)
        ASSERT_EQ(fixed1(value), reference(value)) << value;
}
