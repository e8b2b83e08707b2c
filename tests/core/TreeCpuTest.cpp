// The CPU time of an instance's process tree over a sequence of readings, with
// children that come and go the ways real ones do.

#include "TreeCpu.h"

#include <QSet>

#include <gtest/gtest.h>

using namespace vantrel;

namespace {

constexpr qint64 kInstance = 100;
constexpr double kLimit = 4.0; // 2 s between readings, 2 cores

ProcessTimes process(qint64 pid, qint64 parent, double own, double children = 0, quint64 start = 0)
{
    return ProcessTimes{pid, parent, start ? start : quint64(pid) * 10, own, children};
}

ProcessTable table(std::initializer_list<ProcessTimes> processes)
{
    ProcessTable result;
    for (const ProcessTimes &p : processes)
        result.insert(p.pid, p);
    return result;
}

// Feeds the readings in turn and returns what each one after the first adds.
QVector<double> deltas(const QVector<ProcessTable> &readings)
{
    TreeCpuAccount account;
    account.reset(processTree(readings.first(), kInstance));
    QVector<double> result;
    for (int i = 1; i < readings.size(); ++i)
        result.append(account.advance(processTree(readings[i], kInstance), readings[i], readings[i - 1], kLimit));
    return result;
}

void expectDeltas(const QVector<double> &actual, const QVector<double> &expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (int i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i], expected[i], 1e-9) << "reading " << i + 1;
        EXPECT_GE(actual[i], 0.0) << "reading " << i + 1;
    }
}

TEST(ProcessTree, FollowsParentsFromTheRootOnly)
{
    const ProcessTable all = table({process(1, 0, 0), process(kInstance, 1, 0), process(200, kInstance, 0),
                                    process(300, 200, 0), process(400, 1, 0), process(500, 400, 0)});
    const ProcessTable tree = processTree(all, kInstance);
    EXPECT_EQ(QSet<qint64>(tree.keyBegin(), tree.keyEnd()), (QSet<qint64>{kInstance, 200, 300}));
    EXPECT_TRUE(processTree(all, 999).isEmpty());
}

TEST(TreeCpu, ChildrenComingAndGoingNeitherSpikeNorDip)
{
    const struct
    {
        const char *name;
        QVector<ProcessTable> readings;
        QVector<double> expected;
    } cases[] = {
        {"the instance alone",
         {table({process(kInstance, 1, 10)}), table({process(kInstance, 1, 11.5)})},
         {1.5}},
        {"a child appears and works from its start",
         {table({process(kInstance, 1, 10)}),
          table({process(kInstance, 1, 10.1), process(200, kInstance, 1.5)}),
          table({process(kInstance, 1, 10.1), process(200, kInstance, 3.5)})},
         {1.6, 2.0}},
        {"a child exits and is reaped: only its last stretch is new",
         {table({process(kInstance, 1, 10), process(200, kInstance, 1.0)}),
          table({process(kInstance, 1, 10.1, 1.8)})},
         {0.9}},
        {"the parent shows the reaped child's time one reading late",
         {table({process(kInstance, 1, 10), process(200, kInstance, 1.0)}),
          table({process(kInstance, 1, 10.1)}),
          table({process(kInstance, 1, 10.2, 1.8)}),
          table({process(kInstance, 1, 10.3, 1.8)})},
         {0.1, 0.9, 0.1}},
        {"a grandchild is reaped by a child",
         {table({process(kInstance, 1, 0), process(200, kInstance, 0.5), process(300, 200, 2.0)}),
          table({process(kInstance, 1, 0), process(200, kInstance, 0.6, 2.5)})},
         {0.6}},
        {"a child and its child are both reaped between two readings",
         {table({process(kInstance, 1, 0), process(200, kInstance, 0.5), process(300, 200, 2.0)}),
          table({process(kInstance, 1, 0, 3.2)})},
         {0.7}},
        {"a descendant is re-parented away and keeps working elsewhere",
         {table({process(kInstance, 1, 10), process(200, kInstance, 5.0)}),
          table({process(kInstance, 1, 10.2), process(200, 1, 6.0)}),
          table({process(kInstance, 1, 10.4), process(200, 1, 8.0)})},
         {0.2, 0.2}},
        {"a pid taken by a new process between two readings",
         {table({process(kInstance, 1, 0), process(200, kInstance, 7.0, 0, 1000)}),
          table({process(kInstance, 1, 0.2, 7.2), process(200, kInstance, 0.3, 0, 2000)})},
         {0.7}}, // the instance's own 0.2, the old child's last 0.2, the new one's 0.3
        {"a process that joins the tree counts from its previous reading",
         {table({process(kInstance, 1, 0), process(200, 1, 100.0)}),
          table({process(kInstance, 1, 0), process(200, kInstance, 100.5)})},
         {0.5}},
        {"what a newcomer brings is capped by the time between readings",
         {table({process(kInstance, 1, 0)}), table({process(kInstance, 1, 0), process(200, kInstance, 50.0)})},
         {kLimit}},
        {"children born and reaped between two readings fit into the time between them",
         {table({process(kInstance, 1, 10)}), table({process(kInstance, 1, 10, 50.0)})},
         {kLimit}},
        {"a child whose time never reaches its parent costs nothing later",
         {table({process(kInstance, 1, 10), process(200, kInstance, 1.0)}),
          table({process(kInstance, 1, 10.1)}),
          table({process(kInstance, 1, 10.2)})},
         {0.1, 0.1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        expectDeltas(deltas(c.readings), c.expected);
    }
}

TEST(TreeCpu, AnInstanceInsideAnotherCountsForBoth)
{
    // claude (100) runs a tool that starts another claude (200), which works.
    const ProcessTable before = table({process(kInstance, 1, 10), process(200, kInstance, 3), process(300, 200, 1)});
    const ProcessTable after = table({process(kInstance, 1, 10), process(200, kInstance, 4), process(300, 200, 2)});
    TreeCpuAccount outer;
    TreeCpuAccount inner;
    outer.reset(processTree(before, kInstance));
    inner.reset(processTree(before, 200));
    EXPECT_DOUBLE_EQ(outer.advance(processTree(after, kInstance), after, before, kLimit), 2.0);
    EXPECT_DOUBLE_EQ(inner.advance(processTree(after, 200), after, before, kLimit), 2.0);
}

} // namespace

// The shortcut for a root alone gives what the whole account gives, reading for reading,
// and declines whenever the tree was or is more than its root, or owes reaped time.
TEST(TreeCpu, ARootAloneCountsAsTheWholeAccountDoes)
{
    const QVector<ProcessTable> readings{
        table({process(kInstance, 1, 1.0)}),
        table({process(kInstance, 1, 1.5)}),                          // its own time
        table({process(kInstance, 1, 1.6, 0.3)}),                     // a child born and reaped in between
        table({process(kInstance, 1, 1.6, 9.0)}),                     // more than fits between two readings
        table({process(kInstance, 1, 1.7, 9.0), process(200, kInstance, 0.4)}), // a child that lives on
        table({process(kInstance, 1, 1.7, 9.5)}),                     // reaped: its time is owed to the parent
        table({process(kInstance, 1, 1.8, 9.6)}),
        table({process(kInstance, 1, 0.1, 0.0, 77)}),                 // another process under the pid
        table({process(kInstance, 1, 0.3, 0.0, 77)}),
    };
    TreeCpuAccount whole;
    TreeCpuAccount shortcut;
    whole.reset(processTree(readings.first(), kInstance));
    shortcut.reset(processTree(readings.first(), kInstance));
    int taken = 0;
    for (int i = 1; i < readings.size(); ++i) {
        const ProcessTable tree = processTree(readings[i], kInstance);
        const double expected = whole.advance(tree, readings[i], readings[i - 1], kLimit);
        std::optional<double> used;
        if (tree.size() == 1)
            used = shortcut.advanceAlone(tree.value(kInstance), kLimit);
        if (used)
            ++taken;
        else
            used = shortcut.advance(tree, readings[i], readings[i - 1], kLimit);
        EXPECT_NEAR(*used, expected, 1e-9) << "reading " << i;
    }
    EXPECT_EQ(taken, 5); // not with the child, at its reaping, nor for the new process's first reading
}
