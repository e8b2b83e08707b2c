#include "CapturedLog.h"
#include "Log.h"

#include <QFile>
#include <QStringList>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vantrel;
using vantrel::testing::CapturedLog;

namespace {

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

// Without a sink the lines reach standard output, each ended by a newline, in order,
// and nothing is written before the flush.
TEST(LogBatch, StandardOutputGetsTheLinesInOrder)
{
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_GE(dup2(file.handle(), STDOUT_FILENO), 0);

    QByteArray beforeFlush;
    {
        LogBatch batch;
        logLine(QStringLiteral("first"));
        logLine(QStringLiteral("zweite Zeile: ü ✅"));
        logLine(QString());
        logLine(QStringLiteral("last"));
        QFile reader(file.fileName());
        beforeFlush = reader.open(QIODevice::ReadOnly) ? reader.readAll() : QByteArray("unreadable");
    }
    logLine(QStringLiteral("unbatched"));

    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    QFile reader(file.fileName());
    ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
    EXPECT_EQ(beforeFlush, QByteArray());
    EXPECT_EQ(reader.readAll(), QStringLiteral("first\nzweite Zeile: ü ✅\n\nlast\nunbatched\n").toUtf8());
}

} // namespace
