// The Linux process-table back-ends against real processes: /proc/<pid>/stat, the
// per-process figures, and the figures the native listing puts in its snapshot.

#include "ChildProcesses.h"
#include "LinuxBackends.h"
#include "ProcStat.h"
#include "ProcessListing.h"
#include "ProcessMetricsSource.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <linux/sched.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

TEST(ProcStat, CommandNamesWithSpacesAndParenthesesParse)
{
    const auto stat = parseProcStat("1234 (my ) (claude) x) S 77 1234 1234 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 1 0 "
                                    "5000 10000000 2048 18446744073709551615");
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->parentPid, 77);
    EXPECT_EQ(stat->cpuTicks, 300u);
    EXPECT_EQ(stat->startTicks, 5000u);
    EXPECT_EQ(stat->residentPages, 2048);
    EXPECT_EQ(stat->flags, 4194560u);
    EXPECT_FALSE(parseProcStat("1234 (truncated").has_value());
}

// The fields are read in place: every kind of blank separates them, and a line that
// lacks one or holds something other than a number there is no stat line.
TEST(ProcStat, FieldsAreWholeNumbersBetweenBlanks)
{
    // The fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt
    // cmajflt utime stime cutime cstime priority nice threads itrealvalue starttime vsize rss rsslim.
    const QList<QByteArray> fields = QByteArray("S 77 1 1 0 -1 4194560 100 0 0 0 250 50 7 3 20 0 1 0 5000 10000000 2048 "
                                                "18446744073709551615")
                                         .split(' ');
    const auto line = [&](const QByteArray &blank, int replaced = -1, const QByteArray &with = {}, int count = 23) {
        QByteArray text = "1 (a)";
        for (int i = 0; i < count; ++i)
            text += blank + (i == replaced ? with : fields.at(i));
        return text;
    };
    struct Case
    {
        QByteArray line;
        bool parses;
    };
    const Case cases[] = {
        {line(" "), true},
        {line("\t \n "), true},
        {line(" ", -1, {}, 21), false},          // no rss
        {line(" ", 1, "7x"), false},             // ppid
        {line(" ", 11, "-250"), false},          // utime
        {line(" ", 11, "99999999999999999999999"), false},
        {line(" ", 19, ""), false},              // a field missing in the middle
    };
    for (const Case &each : cases) {
        const std::optional<ProcStat> stat = parseProcStat(each.line);
        EXPECT_EQ(stat.has_value(), each.parses) << each.line.constData();
        if (stat && each.parses) {
            EXPECT_EQ(stat->parentPid, 77);
            EXPECT_EQ(stat->cpuTicks, 300u);
            EXPECT_EQ(stat->childrenCpuTicks, 10u);
            EXPECT_EQ(stat->startTicks, 5000u);
            EXPECT_EQ(stat->residentPages, 2048);
            EXPECT_EQ(stat->flags, 4194560u);
        }
    }
}

TEST(ProcStat, KernelThreadFlag)
{
    const struct
    {
        const char *text;
        bool kernelThread;
    } cases[] = {
        {"2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 3 0 0 20 0 1 0 10 0 0 18446744073709551615", true},
        // The flag's field counted from the last ")": a name holding ") S 0 0 0 0 -1 2129984".
        {"77 (a) S 0 0 0 0 -1 2129984) S 1 77 77 0 -1 4194560 0 0 0 0 0 3 0 0 20 0 1 0 10 0 0 0", false},
        {"80 (kworker/0:1-events) I 2 0 0 0 -1 69238880 0 0 0 0 0 3 0 0 20 0 1 0 10 0 0 0", true},
        {"81 (x) S 1 81 81 0 -1 2097152 0 0 0 0 0 3 0 0 20 0 1 0 10 0 0 0", true},   // the flag alone
        {"82 (x) S 1 82 82 0 -1 2097151 0 0 0 0 0 3 0 0 20 0 1 0 10 0 0 0", false},  // every flag below it
        {"83 (x) Z 1 83 83 0 -1 4227084 0 0 0 0 0 3 0 0 20 0 1 0 10 0 0 0", false},  // a zombie
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto stat = parseProcStat(c.text);
        ASSERT_TRUE(stat.has_value());
        EXPECT_EQ(stat->isKernelThread(), c.kernelThread);
    }

    // The live table: this process is none; kthreadd, where pid 2 is it, is one.
    const int self = openProcStat(getpid());
    ASSERT_GE(self, 0);
    const auto own = preadProcStat(self);
    close(self);
    ASSERT_TRUE(own.has_value());
    EXPECT_FALSE(own->isKernelThread());
    QFile name(QStringLiteral("/proc/2/comm"));
    if (name.open(QIODevice::ReadOnly) && name.readAll() == "kthreadd\n") {
        const int fd = openProcStat(2);
        ASSERT_GE(fd, 0);
        const auto kthreadd = preadProcStat(fd);
        close(fd);
        ASSERT_TRUE(kthreadd.has_value());
        EXPECT_TRUE(kthreadd->isKernelThread());
    }
}

TEST(ProcMetrics, RecentUseNotLifetimeAverage)
{
    ClaudeChildren children;
    const QString activity = QStringLiteral(VANTREL_ACTIVITY_CHILD);
    // One burns a core and then sleeps, the other sleeps and then burns a core.
    const pid_t wasBusy = children.start(activity, {"busy", "1.5", "idle", "600"});
    const pid_t nowBusy = children.start(activity, {"idle", "1.5", "busy", "600"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));

    auto metrics = makeProcStatMetricsSource();
    metrics->begin(wasBusy);
    metrics->begin(nowBusy);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const ProcessMetrics quiet = metrics->sample(wasBusy);
    const ProcessMetrics busy = metrics->sample(nowBusy);
    EXPECT_LT(quiet.cpu, 5.0);
    EXPECT_GT(busy.cpu, 50.0); // one core, less whatever the machine takes from it
    EXPECT_LT(busy.cpu, 130.0);

    ClaudeChildren::stop(nowBusy);
    EXPECT_EQ(metrics->sample(nowBusy), ProcessMetrics{}); // gone: zeros
}

// The native listing's snapshot carries each listed process's figures, read in the
// same pass; metrics taken from two snapshots show recent use, as the per-process
// reading does.
TEST(ProcfsSnapshot, ListedRowsCarryTheirFiguresAndShowRecentUse)
{
    ClaudeChildren children;
    const QString activity = QStringLiteral(VANTREL_ACTIVITY_CHILD);
    const pid_t wasBusy = children.start(activity, {"busy", "1.5", "idle", "600"});
    const pid_t nowBusy = children.start(activity, {"idle", "1.5", "busy", "600"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));

    auto listing = makeProcfsProcessListing();
    ASSERT_TRUE(listing) << "no native listing: the locale is not the environment's";
    auto metrics = makeSnapshotMetricsSource(nullptr); // no fallback: every figure must come from the rows
    const auto rowOf = [](const ProcessSnapshot &snapshot, pid_t pid) -> const ProcessRow * {
        for (const ProcessRow &row : snapshot.listed) {
            if (row.pid == pid)
                return &row;
        }
        return nullptr;
    };

    const ProcessSnapshot first = listing->snapshot();
    const ProcessRow *row = rowOf(first, nowBusy);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->parentPid, getpid());
    EXPECT_TRUE(row->startTime.has_value());
    EXPECT_TRUE(row->cpuSeconds.has_value());
    EXPECT_TRUE(row->childrenCpuSeconds.has_value());
    EXPECT_GT(row->residentKilobytes.value_or(0), 0);
    ASSERT_NE(rowOf(first, wasBusy), nullptr);
    metrics->observe(first);
    metrics->begin(wasBusy);
    metrics->begin(nowBusy);

    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    metrics->observe(listing->snapshot());
    const ProcessMetrics quiet = metrics->sample(wasBusy);
    const ProcessMetrics busy = metrics->sample(nowBusy);
    EXPECT_LT(quiet.cpu, 5.0);
    EXPECT_GT(busy.cpu, 50.0); // one core, less whatever the machine takes from it
    EXPECT_LT(busy.cpu, 130.0);
    EXPECT_GT(busy.memoryMegabytes, 0);

    // Gone from the table: no row, and without a fallback zeros.
    ClaudeChildren::stop(nowBusy);
    metrics->observe(listing->snapshot());
    EXPECT_EQ(metrics->sample(nowBusy), ProcessMetrics{});
}

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

// The source may keep a file open per process; none outlives the process's end, its
// forget(), or the source.
TEST(ProcMetrics, NoDescriptorOutlivesItsProcess)
{
    ClaudeChildren children;
    std::vector<pid_t> pids;
    for (int i = 0; i < 4; ++i)
        pids.push_back(children.startSleeper());
    const int before = openDescriptors();
    {
        auto metrics = makeProcStatMetricsSource();
        for (pid_t pid : pids) {
            metrics->begin(pid);
            metrics->sample(pid);
        }
        ClaudeChildren::stop(pids[0]);
        EXPECT_EQ(metrics->sample(pids[0]), ProcessMetrics{});
        metrics->forget(pids[0]);
        metrics->forget(pids[1]);
        EXPECT_LE(openDescriptors(), before + 2);
        metrics->forget(pids[2]);
        metrics->forget(pids[3]);
        EXPECT_EQ(openDescriptors(), before);

        for (pid_t pid : {pids[2], pids[3]}) {
            metrics->begin(pid);
            metrics->begin(pid); // a new baseline of the same pid
            metrics->sample(pid);
        }
        EXPECT_LE(openDescriptors(), before + 2);
    }
    EXPECT_EQ(openDescriptors(), before);
}

// A child started under the given pid (only a free one can be chosen), running
// `argv`; -errno when that is not possible.
pid_t startUnderPid(pid_t pid, char *const argv[])
{
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<quint64>(&pid);
    args.set_tid_size = 1;
    const long child = syscall(SYS_clone3, &args, sizeof args);
    if (child == 0) {
        execve(argv[0], argv, environ);
        _exit(127);
    }
    return child < 0 ? -errno : pid_t(child);
}

// Between two samples the process ends and another one starts under its pid: the
// next sample reads the new process, from a fresh baseline.
TEST(ProcMetrics, APidTakenByAnotherProcessReadsTheNewOne)
{
    ClaudeChildren children;
    const QString activity = QStringLiteral(VANTREL_ACTIVITY_CHILD);
    const pid_t pid = children.start(activity, {"busy", "600"});
    ASSERT_GT(pid, 0);
    auto metrics = makeProcStatMetricsSource();
    metrics->begin(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_GT(metrics->sample(pid).cpu, 0.0);

    ClaudeChildren::stop(pid);
    QByteArray program = activity.toLocal8Bit();
    char busy[] = "busy";
    char seconds[] = "600";
    char *const argv[] = {program.data(), busy, seconds, nullptr};
    const pid_t again = startUnderPid(pid, argv);
    if (again == -EPERM || again == -ENOSYS)
        GTEST_SKIP() << "choosing a child's pid takes CAP_CHECKPOINT_RESTORE and clone3";
    ASSERT_EQ(again, pid) << strerror(-again);
    struct Reaper
    {
        pid_t pid;
        ~Reaper() { ClaudeChildren::stop(pid); }
    } reaper{again};
    // Until it has started the program it is a copy of this one; and a program just
    // started holds less than the megabyte the figures count in.
    const auto settled = [pid, &activity] {
        QFile statm(QStringLiteral("/proc/%1/statm").arg(pid));
        return QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)) == QFileInfo(activity).canonicalFilePath()
            && statm.open(QIODevice::ReadOnly)
            && statm.readAll().split(' ').value(1).toLongLong() * sysconf(_SC_PAGESIZE) >= 1024 * 1024;
    };
    (void)QTest::qWaitFor(settled, 5000); // the readings below tell whether it did

    // Its first reading is a baseline, not a difference to the old process's figures.
    const ProcessMetrics first = metrics->sample(pid);
    EXPECT_EQ(first.cpu, 0.0);
    EXPECT_GT(first.memoryMegabytes, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const ProcessMetrics second = metrics->sample(pid);
    EXPECT_GT(second.cpu, 0.0);
    EXPECT_GT(second.memoryMegabytes, 0);
}

} // namespace
