#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <map>
#include <optional>

namespace vantrel {

// What the database client has still to write, and when each piece may go. No I/O
// and no clock of its own: the caller passes the time (milliseconds on a monotonic
// clock) and does the sending, so every rule here is testable on its own.
//
// - One slot per node: a newer change of a node replaces its waiting change and the
//   waiting changes of every node below it (they would be overwritten anyway).
// - Submission order between overlapping nodes (the same node, an ancestor or a
//   descendant): a change goes only when no request on an overlapping node is under
//   way and no earlier change of an overlapping node still waits.
// - Writes of siblings that may go together leave as one PATCH of their parent.
// - Failures to reach the server pause every write, with doubling delays; refusals
//   hold back the refused node alone, with longer doubling delays.
class WriteSchedule
{
public:
    struct Delays
    {
        qint64 initialRetryMs = 1000;
        qint64 maxRetryMs = 30000;
        qint64 initialRefusalMs = 60000;
        qint64 maxRefusalMs = 900000;
    };

    // The newest state a node should reach: replaced by a document, or removed.
    struct Change
    {
        bool remove = false;
        QByteArray body; // JSON, for a replacement
        // Told the outcome of each request that carried this change (true: taken).
        std::function<void(bool taken)> report;
    };

    struct Item
    {
        QString node;
        Change change;
        quint64 order = 0; // submission order
        bool alone = false; // refused within a batch: goes on its own
    };

    struct Request
    {
        enum class Method { Put, Patch, Delete };
        Method method = Method::Put;
        QString path;      // the node, or for a PATCH the parent of the items
        QList<Item> items; // one, or for a PATCH the children it replaces
    };

    // How a request ended.
    enum class Verdict {
        Taken,        // the server took it
        Unreachable,  // no answer, or a passing failure: it goes again after the retry delay
        RefusedRetry, // refused for a reason that may pass (the rules, a redirect): kept, goes again after a hold
        RefusedDrop,  // refused for what it is (a malformed key or document): dropped; the node's next change waits
    };

    struct Taken
    {
        QList<Request> requests;
        // When something that waits only for a delay may go, if anything does.
        std::optional<qint64> wakeAtMs;
    };

    explicit WriteSchedule(Delays delays) : m_delays(delays), m_retryDelayMs(delays.initialRetryMs) {}

    // "users//a b/7/" -> "users/a b/7": one spelling per node, so that its slot is one.
    static QString canonical(const QString &path);

    // Records the newest state of a node (canonical path); false for the root, which
    // is never ours to replace or wipe.
    bool submit(const QString &node, Change change);

    // The requests that may go at nowMs, each now under way until settle().
    Taken take(qint64 nowMs);

    // The outcome of a request that take() gave out. True when it ended the refusal
    // of a node: the server took what it had refused before.
    bool settle(Request request, Verdict verdict, qint64 nowMs);

    // Nodes whose newest state the server has not taken: waiting or under way.
    int pending() const;
    // Whether any node is held back after a refusal, or still marked as refused.
    bool refusing() const { return !m_refusals.isEmpty(); }
    bool backingOff(qint64 nowMs) const { return m_retryAtMs && *m_retryAtMs > nowMs; }

private:
    struct Refusal
    {
        int count = 0;          // refusals in a row
        qint64 heldUntilMs = 0; // its next change waits until then
    };

    void requeue(Item item);
    bool supersededLater(const Item &item) const;

    const Delays m_delays;
    quint64 m_nextOrder = 1;
    std::map<quint64, Item> m_waiting;  // by submission order
    QHash<QString, quint64> m_waitingAt; // node -> its slot in m_waiting
    QSet<QString> m_underway;            // nodes of requests under way
    QHash<QString, Refusal> m_refusals;
    std::optional<qint64> m_retryAtMs;
    qint64 m_retryDelayMs;
};

} // namespace vantrel
