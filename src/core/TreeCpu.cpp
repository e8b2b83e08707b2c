#include "TreeCpu.h"

#include <algorithm>

namespace vantrel {
namespace {

const ProcessTimes *sameProcess(const ProcessTable &table, const ProcessTimes &process)
{
    const auto found = table.constFind(process.pid);
    return found != table.constEnd() && found->start == process.start ? &*found : nullptr;
}

} // namespace

ChildIndex childIndex(const ProcessTable &table)
{
    ChildIndex children;
    for (const ProcessTimes &process : table) {
        if (process.parentPid != process.pid)
            children[process.parentPid].append(process.pid);
    }
    return children;
}

ProcessTable processTree(const ProcessTable &table, qint64 root)
{
    return processTree(table, childIndex(table), root);
}

ProcessTable processTree(const ProcessTable &table, const ChildIndex &children, qint64 root)
{
    ProcessTable tree;
    if (!table.contains(root))
        return tree;
    QVector<qint64> pending{root};
    while (!pending.isEmpty()) {
        const qint64 pid = pending.takeLast();
        if (tree.contains(pid))
            continue; // a cycle, in a table read while it changed
        tree.insert(pid, table.value(pid));
        pending += children.value(pid);
    }
    return tree;
}

void TreeCpuAccount::reset(const ProcessTable &tree)
{
    m_members = tree;
    m_expected.clear();
    m_hasBaseline = true;
}

double TreeCpuAccount::advance(const ProcessTable &tree, const ProcessTable &table, const ProcessTable &previousTable,
                               double newbornLimit)
{
    // Members that have gone from the table were reaped by their parent, whose time
    // then holds theirs, and so on up: their time, counted already, is due to show in
    // the nearest ancestor still in the tree, unless an ancestor on the way left the
    // tree alive and took it along.
    QHash<qint64, double> reapedBy;
    for (const ProcessTimes &before : std::as_const(m_members)) {
        if (sameProcess(tree, before) || sameProcess(table, before))
            continue; // still a member, or alive elsewhere
        qint64 ancestor = before.parentPid;
        for (int depth = 0; depth < m_members.size() && m_members.contains(ancestor); ++depth) {
            const ProcessTimes &step = m_members[ancestor];
            if (sameProcess(tree, step)) {
                reapedBy[ancestor] += before.total();
                break;
            }
            if (sameProcess(table, step) || step.parentPid == ancestor)
                break;
            ancestor = step.parentPid;
        }
    }

    double used = 0;
    QHash<qint64, double> expected;
    for (const ProcessTimes &now : tree) {
        if (const ProcessTimes *before = sameProcess(m_members, now)) {
            double children = std::max(0.0, now.childrenSeconds - before->childrenSeconds);
            // What was expected from the previous reading comes first, then what is due
            // from this one; what this one still owes is expected once more.
            children -= std::min(children, m_expected.value(now.pid));
            const double due = reapedBy.value(now.pid);
            const double shown = std::min(children, due);
            children -= shown;
            if (due > shown)
                expected.insert(now.pid, due - shown);
            // What is left was used by children born and reaped since the previous
            // reading, so it fits into the time between the two.
            children = std::min(children, std::max(0.0, newbornLimit));
            used += std::max(0.0, now.ownSeconds - before->ownSeconds) + children;
        } else if (const ProcessTimes *earlier = sameProcess(previousTable, now)) {
            used += std::max(0.0, now.total() - earlier->total()); // joined the tree
        } else {
            used += std::min(now.total(), std::max(0.0, newbornLimit)); // new since the last reading
        }
    }
    m_members = tree;
    m_expected = std::move(expected);
    m_hasBaseline = true;
    return used;
}

std::optional<double> TreeCpuAccount::advanceAlone(const ProcessTimes &root, double newbornLimit)
{
    if (!m_hasBaseline || m_members.size() != 1 || !m_expected.isEmpty())
        return std::nullopt;
    const auto before = m_members.find(root.pid);
    if (before == m_members.end() || before->start != root.start)
        return std::nullopt;
    // As advance() with nothing reaped, nothing expected: its own growth, and what its
    // children born and reaped since used, within the time between the readings.
    const double children = std::min(std::max(0.0, root.childrenSeconds - before->childrenSeconds),
                                     std::max(0.0, newbornLimit));
    const double used = std::max(0.0, root.ownSeconds - before->ownSeconds) + children;
    *before = root;
    return used;
}

} // namespace vantrel
