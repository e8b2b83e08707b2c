#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace vantrel {

// A write-only client of a Realtime Database. Paths are relative to the root,
// segments separated by "/". Calls return at once from any thread; delivery,
// retries and ordering per node are the client's business.
class RealtimeDatabase
{
public:
    virtual ~RealtimeDatabase() = default;
    // Replaces the node at path by the document.
    virtual void setValue(const QString &path, const QJsonObject &document) = 0;
    // Replaces several nodes at once, as setValue on each would; the client may send
    // them together.
    virtual void setValues(const QList<QPair<QString, QJsonObject>> &documents)
    {
        for (const auto &[path, document] : documents)
            setValue(path, document);
    }
    // Deletes the node at path and everything below it.
    virtual void removeValue(const QString &path) = 0;
    // The same, telling how it went: report(true) once the server has taken the removal
    // (the node is gone), report(false) after each attempt that did not get there (the
    // server unreachable, or refusing: it is tried again, unless refused for what it
    // is). Called on the client's own thread, under none of its locks. A newer change
    // of the node, or of a node above it, takes its place, and no report follows.
    // Without a client that can tell (this default), no report comes.
    using RemovalReport = std::function<void(bool removed)>;
    virtual void removeValue(const QString &path, RemovalReport report)
    {
        Q_UNUSED(report);
        removeValue(path);
    }

    // Reads the node at path: done(its JSON) once the server has answered, done(nullopt)
    // when it could not be read (unreachable, refused, or larger than maxBytes). Called on
    // a thread of the client's, under none of its locks; reads are never retried.
    // Without a client that can read (this default), done(nullopt) at once.
    using ReadReport = std::function<void(std::optional<QByteArray> json)>;
    virtual void readValue(const QString &path, qint64 maxBytes, ReadReport done)
    {
        Q_UNUSED(path);
        Q_UNUSED(maxBytes);
        done(std::nullopt);
    }

    // Called on the client's own thread each time the database answers again after
    // it could not be reached. One handler; a new one replaces the old.
    virtual void setReconnectionHandler(std::function<void()> handler) { Q_UNUSED(handler); }

    // Nodes whose newest state the server has not yet taken (waiting, retrying or
    // under way); at most one per node however often it was written. 0 when idle.
    virtual int pendingCount() const { return 0; }
    // Blocks the caller until nothing is pending or timeoutMs has passed; true when
    // idle. For tests and tools only: the program itself never waits for the network.
    virtual bool waitUntilIdle(int timeoutMs)
    {
        Q_UNUSED(timeoutMs);
        return true;
    }
};

// Tuning of the client; the defaults are the program's.
struct RealtimeDatabaseOptions
{
    // PEM certificates trusted in addition to the system's, such as a test server's
    // own authority. Certificate verification itself always stays on.
    QByteArray extraCaCertificatesPem;
    // A request that moves fewer than lowSpeedBytesPerSecond for this long (a server
    // that stalls, an answer that trickles), or whose connection is not made within
    // it, is abandoned and retried. Counted in whole seconds for the transfer.
    int transferTimeoutMs = 10000;
    int lowSpeedBytesPerSecond = 100;
    // Every request is over by then, whatever it moves: an answer that never ends.
    int requestDeadlineMs = 30000;
    // Retry delays while the database is unreachable: doubled on each failed round, capped.
    int initialRetryDelayMs = 1000;
    int maxRetryDelayMs = 30000;
    // How long a node waits after the database refused a change of it (its rules, a
    // redirect, a bad document): doubled on each refusal in a row, capped.
    int initialRefusalDelayMs = 60000;
    int maxRefusalDelayMs = 900000;
};

// The database URL without the user's setting: the environment's VANTREL_DATABASE_URL,
// else the build-time setting; empty when neither is set (see PhoneAddresses.h).
QString configuredDatabaseUrl();

// A client for baseUrl ("https://NAME.firebaseio.com" or the like; plain http only
// on a loopback address), or nullptr when baseUrl is empty or unusable. The client
// runs its own thread; proxies come from the environment as libcurl reads them
// (http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY), except for a loopback address.
std::unique_ptr<RealtimeDatabase> makeRealtimeDatabase(const QString &baseUrl);
std::unique_ptr<RealtimeDatabase> makeRealtimeDatabase(const QString &baseUrl,
                                                       const RealtimeDatabaseOptions &options);

} // namespace vantrel
