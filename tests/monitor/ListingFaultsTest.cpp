// What the instances make of a listing that could not read every process, and of a
// process that has ended but that its parent has not collected (a zombie): the real
// listings over the live process table, with real children.

#include "ChildProcesses.h"
#include "MonitorFakes.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// A listing the test can replace between ticks.
class SwitchableListing final : public ProcessListing
{
public:
    std::unique_ptr<ProcessListing> inner;
    ProcessSnapshot snapshot() override { return inner->snapshot(); }
};

std::unique_ptr<VantrelMonitor> monitorOver(FakeWorld &world, std::shared_ptr<ProcessListing> listing)
{
    MonitorServices services = world.services();
    services.listing = std::move(listing);
    return std::make_unique<VantrelMonitor>(nullptr, std::move(services));
}

bool becomesZombie(pid_t pid)
{
    return QTest::qWaitFor(
        [pid] {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            if (!stat.open(QIODevice::ReadOnly))
                return false;
            const QByteArray text = stat.readAll();
            const qsizetype close = text.lastIndexOf(')');
            return close > 0 && text.mid(close + 2, 1) == "Z";
        },
        5000);
}

// The process's descriptors used up for the life of the object, as a program that
// leaks them would find them: a low limit, filled with open files but for `leaveFree`.
class DescriptorsExhausted
{
public:
    explicit DescriptorsExhausted(int leaveFree)
    {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        int highest = 0;
        for (const QString &entry : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System))
            highest = std::max(highest, entry.toInt());
        rlimit low = m_saved;
        low.rlim_cur = rlim_t(highest + 64);
        m_limited = setrlimit(RLIMIT_NOFILE, &low) == 0;
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                m_exhausted = errno == EMFILE;
                break;
            }
            m_open.push_back(fd);
        }
        for (int i = 0; i < leaveFree && !m_open.empty(); ++i) {
            ::close(m_open.back());
            m_open.pop_back();
        }
    }
    ~DescriptorsExhausted()
    {
        for (int fd : m_open)
            ::close(fd);
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    bool exhausted() const { return m_limited && m_exhausted; }

private:
    rlimit m_saved{};
    bool m_limited = false;
    bool m_exhausted = false;
    std::vector<int> m_open;
};

// A process that has ended is no instance, whether it ended before the monitor saw it
// or while it was one; its parent collecting it or not changes nothing.
TEST(ListingFaults, AZombieIsNeitherFoundNorKept)
{
    for (const bool native : {true, false}) {
        SCOPED_TRACE(native ? "native listing" : "ps pipeline");
        FakeWorld world;
        CapturedLog log;
        std::shared_ptr<ProcessListing> listing = native ? makeNativeProcessListing() : makePipelineProcessListing();
        ASSERT_TRUE(listing);
        auto monitor = monitorOver(world, listing);
        ClaudeChildren children;
        const pid_t running = children.startSleeper();
        const pid_t ended = children.startSleeper();
        ASSERT_GT(running, 0);
        ASSERT_GT(ended, 0);
        ::kill(ended, SIGKILL); // never collected until the test ends
        ASSERT_TRUE(becomesZombie(ended));

        monitor->scanProcesses();
        EXPECT_TRUE(monitor->processes().contains(running));
        EXPECT_FALSE(monitor->processes().contains(ended));
        // The listing still reads its line ("[claude] <defunct>"): the zombie was there to be found.
        const ProcessSnapshot snapshot = listing->snapshot();
        ASSERT_TRUE(snapshot.text);
        EXPECT_TRUE(snapshot.text->contains(QStringLiteral(" %1 ").arg(ended)));

        ::kill(running, SIGKILL);
        ASSERT_TRUE(becomesZombie(running));
        monitor->scanProcesses();
        EXPECT_FALSE(monitor->processes().contains(running));
        EXPECT_TRUE(log.lines().contains(QStringLiteral("❌ Process %1 removed").arg(running)));
    }
}

// With the descriptors used up, /proc itself opens but no process's files do: the
// listing is incomplete, not empty, and the tick removes no instance and says why
// in one line. Once descriptors are free again the listing is whole.
TEST(ListingFaults, AListingThatCouldNotReadEveryProcessRemovesNoInstance)
{
    FakeWorld world;
    CapturedLog log;
    auto listing = std::make_shared<SwitchableListing>();
    listing->inner = makeNativeProcessListing();
    ASSERT_TRUE(listing->inner);
    auto monitor = monitorOver(world, listing);
    ClaudeChildren children;
    const pid_t pid = children.startSleeper();
    ASSERT_GT(pid, 0);
    monitor->scanProcesses();
    ASSERT_TRUE(monitor->processes().contains(pid));

    // A listing that has read no process yet: every process's files are to be opened.
    listing->inner = makeNativeProcessListing();
    log.take();
    {
        DescriptorsExhausted exhausted(1);
        ASSERT_TRUE(exhausted.exhausted());
        monitor->scanProcesses();
    }
    EXPECT_TRUE(monitor->processes().contains(pid));
    const QStringList lines = log.take();
    ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("Process scan incomplete, no instance removed: /proc/")))
        << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(QString::fromLocal8Bit(strerror(EMFILE)))) << lines.first().toStdString();

    monitor->scanProcesses();
    EXPECT_TRUE(monitor->processes().contains(pid));
    ClaudeChildren::stop(pid);
    monitor->scanProcesses();
    EXPECT_FALSE(monitor->processes().contains(pid));
}

} // namespace
