#include "WriteSchedule.h"

#include <algorithm>

namespace vantrel {
namespace {

// Whether `node` lies below `ancestor` ("a/b/c" below "a/b", not below "a/bc").
bool isBelow(const QString &node, const QString &ancestor)
{
    return node.size() > ancestor.size() && node.startsWith(ancestor) && node.at(ancestor.size()) == QLatin1Char('/');
}

bool overlaps(const QString &a, const QString &b) { return a == b || isBelow(a, b) || isBelow(b, a); }

} // namespace

QString WriteSchedule::canonical(const QString &path)
{
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
}

bool WriteSchedule::submit(const QString &node, Change change)
{
    if (node.isEmpty())
        return false;
    // What waits for this node or below it would only be overwritten by this change.
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        if (it->second.node == node || isBelow(it->second.node, node)) {
            m_waitingAt.remove(it->second.node);
            it = m_waiting.erase(it);
        } else {
            ++it;
        }
    }
    const quint64 order = m_nextOrder++;
    m_waitingAt.insert(node, order);
    m_waiting.emplace(order, Item{node, std::move(change), order, false});
    return true;
}

WriteSchedule::Taken WriteSchedule::take(qint64 nowMs)
{
    Taken taken;
    if (backingOff(nowMs)) {
        if (!m_waiting.empty())
            taken.wakeAtMs = *m_retryAtMs;
        return taken;
    }
    m_retryAtMs.reset();

    // A refusal whose hold has passed and that nothing waits for is forgotten.
    for (auto it = m_refusals.begin(); it != m_refusals.end();) {
        if (it->heldUntilMs <= nowMs && !m_waitingAt.contains(it.key()) && !m_underway.contains(it.key()))
            it = m_refusals.erase(it);
        else
            ++it;
    }

    // In submission order: a change goes unless an overlapping request is under way or
    // an earlier overlapping change still waits.
    QList<Item> ready;
    QStringList staying;
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        const QString &node = it->second.node;
        bool blocked = std::any_of(m_underway.cbegin(), m_underway.cend(),
                                   [&node](const QString &busy) { return overlaps(node, busy); })
                       || std::any_of(staying.cbegin(), staying.cend(),
                                      [&node](const QString &earlier) { return overlaps(node, earlier); });
        if (!blocked) {
            const auto refusal = m_refusals.constFind(node);
            if (refusal != m_refusals.cend() && refusal->heldUntilMs > nowMs) {
                blocked = true;
                taken.wakeAtMs = std::min(taken.wakeAtMs.value_or(refusal->heldUntilMs), refusal->heldUntilMs);
            }
        }
        if (blocked) {
            staying.append(node);
            ++it;
            continue;
        }
        m_underway.insert(node);
        m_waitingAt.remove(node);
        ready.append(std::move(it->second));
        it = m_waiting.erase(it);
    }

    // Replacements of siblings go as one PATCH of their parent, which replaces each
    // named child whole, as a PUT of each would. A removal, a node that was refused,
    // and a child of the root go on their own.
    QHash<QString, qsizetype> batchOf; // parent -> index in taken.requests
    for (Item &item : ready) {
        const qsizetype slash = item.node.lastIndexOf(QLatin1Char('/'));
        const bool single = item.change.remove || item.alone || slash <= 0 || m_refusals.contains(item.node);
        if (single) {
            const auto method = item.change.remove ? Request::Method::Delete : Request::Method::Put;
            taken.requests.append(Request{method, item.node, {std::move(item)}});
            continue;
        }
        const QString parent = item.node.left(slash);
        const auto batch = batchOf.constFind(parent);
        if (batch == batchOf.cend()) {
            batchOf.insert(parent, taken.requests.size());
            taken.requests.append(Request{Request::Method::Put, item.node, {std::move(item)}});
        } else {
            Request &request = taken.requests[*batch];
            request.method = Request::Method::Patch;
            request.path = parent;
            request.items.append(std::move(item));
        }
    }
    return taken;
}

bool WriteSchedule::settle(Request request, Verdict verdict, qint64 nowMs)
{
    for (const Item &item : std::as_const(request.items))
        m_underway.remove(item.node);
    const bool batch = request.items.size() > 1;
    bool endedRefusal = false;

    switch (verdict) {
    case Verdict::Taken:
        m_retryDelayMs = m_delays.initialRetryMs;
        m_retryAtMs.reset();
        for (const Item &item : std::as_const(request.items))
            endedRefusal = m_refusals.remove(item.node) > 0 || endedRefusal;
        break;
    case Verdict::Unreachable:
        for (Item &item : request.items)
            requeue(std::move(item));
        // The first failure of a round sets the wait; the rest of that round joins it.
        if (!backingOff(nowMs)) {
            m_retryAtMs = nowMs + m_retryDelayMs;
            m_retryDelayMs = std::min(m_retryDelayMs * 2, m_delays.maxRetryMs);
        }
        break;
    case Verdict::RefusedRetry:
    case Verdict::RefusedDrop:
        // An answer, so the server is reachable.
        m_retryDelayMs = m_delays.initialRetryMs;
        m_retryAtMs.reset();
        if (batch) {
            // Which child was refused is not said: each goes again on its own, so that
            // one bad document holds back no other.
            for (Item &item : request.items) {
                item.alone = true;
                requeue(std::move(item));
            }
            break;
        }
        {
            Item &item = request.items.first();
            Refusal &refusal = m_refusals[item.node];
            ++refusal.count;
            qint64 hold = m_delays.initialRefusalMs;
            for (int i = 1; i < refusal.count && hold < m_delays.maxRefusalMs; ++i)
                hold *= 2;
            refusal.heldUntilMs = nowMs + std::min(hold, m_delays.maxRefusalMs);
            if (verdict == Verdict::RefusedRetry)
                requeue(std::move(item));
        }
        break;
    }
    return endedRefusal;
}

int WriteSchedule::pending() const
{
    int count = int(m_waitingAt.size());
    for (const QString &node : m_underway) {
        if (!m_waitingAt.contains(node))
            ++count;
    }
    return count;
}

// A change that comes back unsent waits again in its old place, unless a newer change
// of the same node or of a node above it has been submitted meanwhile.
void WriteSchedule::requeue(Item item)
{
    if (supersededLater(item))
        return;
    m_waitingAt.insert(item.node, item.order);
    m_waiting.emplace(item.order, std::move(item));
}

bool WriteSchedule::supersededLater(const Item &item) const
{
    return std::any_of(m_waiting.cbegin(), m_waiting.cend(), [&item](const auto &entry) {
        const Item &other = entry.second;
        return other.order > item.order && (other.node == item.node || isBelow(item.node, other.node));
    });
}

} // namespace vantrel
