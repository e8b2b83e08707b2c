#pragma once

#include <QHash>
#include <QVector>

#include <optional>

namespace vantrel {

// One process as a reading of the process table shows it.
struct ProcessTimes
{
    qint64 pid = 0;
    qint64 parentPid = 0;
    quint64 start = 0;          // tells two processes under one pid apart
    double ownSeconds = 0;      // CPU time the process used itself
    double childrenSeconds = 0; // CPU time of the children it has reaped (and of theirs)
    double total() const { return ownSeconds + childrenSeconds; }
};

// The processes of one reading, by pid.
using ProcessTable = QHash<qint64, ProcessTimes>;

// The children of each process of a table, by parent pid.
using ChildIndex = QHash<qint64, QVector<qint64>>;
ChildIndex childIndex(const ProcessTable &table);

// The process and every process whose chain of parents leads to it, by pid; with the
// table's child index at hand when asked for many roots.
ProcessTable processTree(const ProcessTable &table, qint64 root);
ProcessTable processTree(const ProcessTable &table, const ChildIndex &children, qint64 root);

// The CPU time one instance's whole process tree uses from reading to reading.
//
// A reaped child's time reappears in its parent's reaped-children time, so own +
// reaped-children time summed over a tree's live processes carries on while children
// are reaped inside the tree: a child's time is counted as it runs, and its parent's
// growth in reaped-children time is counted only beyond what its reaped children had
// shown. A member that leaves the tree alive (re-parented away) takes its time out
// with it; one that appears counts from its start, or from its previous reading when
// the table held it already. The table is read process by process, so a parent may
// show a child's time one reading after the child has gone: that much of its growth
// is expected for one more reading. No delta is negative.
class TreeCpuAccount
{
public:
    // The tree at its first reading: the baseline.
    void reset(const ProcessTable &tree);

    // CPU seconds the tree used since the previous reading; this reading becomes the
    // baseline. `table` and `previousTable` hold every process of this reading and of
    // the previous one that may matter (the trees, and processes that were in them
    // before); `newbornLimit` caps what a process that appeared since the previous
    // reading can have used (the wall time between the readings times the cores).
    double advance(const ProcessTable &tree, const ProcessTable &table, const ProcessTable &previousTable,
                   double newbornLimit);

    // The same for a tree that was the root alone at the previous reading and is the
    // root alone now (`root` as this reading shows it), without building the tree:
    // most instances, most of the time. nullopt when that is not the case.
    std::optional<double> advanceAlone(const ProcessTimes &root, double newbornLimit);

    bool hasBaseline() const { return m_hasBaseline; }

private:
    ProcessTable m_members;
    QHash<qint64, double> m_expected; // pid -> reaped-children time still to show up
    bool m_hasBaseline = false;
};

} // namespace vantrel
