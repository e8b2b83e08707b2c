// The Realtime Database client: the database's REST API over HTTP/1.1.
//
// Callers on any thread only record the newest state of a node and wake the
// client thread; that thread owns the HTTP client and sends at most one request
// per node at a time. Work waiting for a node is a single slot that newer
// calls overwrite, so an outage costs one slot per node however long it lasts.

#include "RealtimeDatabase.h"

#include "HttpClient.h"
#include "Log.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QMetaObject>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#ifndef VANTREL_BUILD_DATABASE_URL
#define VANTREL_BUILD_DATABASE_URL ""
#endif

namespace vantrel {
namespace {

const QString kTag = QStringLiteral("🔥 [Firebase] ");

// The newest state a node should reach: replaced by a document, or removed.
struct Change
{
    bool remove = false;
    QByteArray body;
    bool alone = false; // send on its own: it was refused as part of a batch
};

// What the callers and the client thread share, under one mutex.
struct Shared
{
    std::mutex mutex;
    std::condition_variable changed;
    QHash<QString, Change> waiting; // node -> newest state not yet sent
    QSet<QString> underway;         // nodes with a request in flight
    bool wakePosted = false;        // a pump is already queued on the client thread

    // Under the mutex.
    int pendingLocked() const
    {
        int count = int(waiting.size());
        for (const QString &node : underway) {
            if (!waiting.contains(node))
                ++count;
        }
        return count;
    }
};

// "users//a b/7/" -> "users/a b/7": one spelling per node, so that its slot is one.
QString canonicalPath(const QString &path)
{
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
}

// The host and port, the only part of an address that may appear in the log:
// paths carry the pairing code, queries may carry credentials.
QString hostForLog(const QUrl &url)
{
    return url.port() < 0 ? url.host() : url.host() + QLatin1Char(':') + QString::number(url.port());
}

class Worker : public QObject
{
public:
    Worker(std::shared_ptr<Shared> shared, QUrl base, RealtimeDatabaseOptions options)
        : m_shared(std::move(shared)), m_base(std::move(base)), m_options(std::move(options)),
          m_retryDelayMs(m_options.initialRetryDelayMs)
    {
    }

    // Requests still under way die with the client; their outcome no longer matters.
    ~Worker() override { delete m_http; }

    // On the client thread, before anything else it does.
    void start()
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        if (!m_options.extraCaCertificatesPem.isEmpty())
            tls.addCaCertificates(QSslCertificate::fromData(m_options.extraCaCertificatesPem, QSsl::Pem));
        m_http = new HttpClient(m_base, tls, m_options.transferTimeoutMs);
        m_retryTimer = new QTimer(this);
        m_retryTimer->setSingleShot(true);
        connect(m_retryTimer, &QTimer::timeout, this, [this] { pump(); });
    }

    // Sends the waiting state of every node that has no request in flight, unless
    // the client is backing off, in which case the retry timer calls again.
    void pump()
    {
        QList<std::pair<QString, Change>> toSend;
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            m_shared->wakePosted = false;
            if (m_retryTimer->isActive())
                return;
            for (auto it = m_shared->waiting.begin(); it != m_shared->waiting.end();) {
                if (m_shared->underway.contains(it.key())) {
                    ++it;
                    continue;
                }
                m_shared->underway.insert(it.key());
                toSend.append({it.key(), std::move(it.value())});
                it = m_shared->waiting.erase(it);
            }
        }
        // Writes under one parent go as one PATCH, which replaces each named child
        // whole, as a PUT of each would: one request instead of one per instance.
        QMap<QString, QList<std::pair<QString, Change>>> batches;
        for (auto &[node, change] : toSend) {
            const qsizetype slash = node.lastIndexOf(QLatin1Char('/'));
            if (change.remove || change.alone || slash <= 0)
                send({{node, std::move(change)}}, QString());
            else
                batches[node.left(slash)].append({node, std::move(change)});
        }
        for (auto it = batches.begin(); it != batches.end(); ++it) {
            if (it.value().size() == 1)
                send(std::move(it.value()), QString());
            else
                send(std::move(it.value()), it.key());
        }
    }

private:
    // One request: one node, or the children of one PATCH.
    using Flight = QList<std::pair<QString, Change>>;

    enum class Connection { Unknown, Online, Unreachable };

    QUrl urlFor(const QString &node) const
    {
        // Each segment is encoded on its own: a key may hold "%", "?", spaces or any
        // Unicode, and only "/" separates segments.
        QStringList segments;
        for (const QString &segment : node.split(QLatin1Char('/')))
            segments << QString::fromLatin1(QUrl::toPercentEncoding(segment));
        QString prefix = m_base.path(QUrl::FullyEncoded);
        while (prefix.endsWith(QLatin1Char('/')))
            prefix.chop(1);
        QUrl url = m_base;
        url.setPath(prefix + QLatin1Char('/') + segments.join(QLatin1Char('/')) + QLatin1String(".json"),
                    QUrl::TolerantMode);
        // The server answers 204 without echoing the document back.
        QUrlQuery query(m_base);
        query.addQueryItem(QStringLiteral("print"), QStringLiteral("silent"));
        url.setQuery(query);
        return url;
    }

    // One node, or (parent non-empty) several children of parent in one PATCH.
    void send(Flight nodes, const QString &parent)
    {
        const QString &first = nodes.first().first;
        const QUrl url = urlFor(parent.isEmpty() ? first : parent);
        HttpRequest request;
        request.target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
        if (!parent.isEmpty()) {
            QByteArray body("{");
            for (const auto &[node, change] : nodes) {
                if (body.size() > 1)
                    body += ',';
                const QByteArray key = QJsonDocument(QJsonArray{node.mid(parent.size() + 1)}).toJson(QJsonDocument::Compact);
                body += key.mid(1, key.size() - 2) + ':' + change.body;
            }
            body += '}';
            request.method = "PATCH";
            request.body = std::move(body);
        } else if (nodes.first().second.remove) {
            request.method = "DELETE";
        } else {
            request.method = "PUT";
            request.body = nodes.first().second.body;
        }
        // A redirect is never followed: it would resend a write somewhere we did not
        // choose, so it counts as a refusal.
        m_http->send(std::move(request), [this, flight = std::move(nodes)](const HttpOutcome &outcome) mutable {
            finished(std::move(flight), outcome);
        });
    }

    void finished(Flight flight, const HttpOutcome &answer)
    {
        const int status = answer.status;
        enum class Outcome { Taken, Retry, Refused } outcome;
        QString reason;
        if (status >= 200 && status < 300) {
            outcome = Outcome::Taken;
        } else if (status == 408 || status == 429 || status >= 500) {
            outcome = Outcome::Retry;
            reason = QStringLiteral("HTTP %1").arg(status);
        } else if (status != 0) {
            outcome = Outcome::Refused;
        } else {
            outcome = Outcome::Retry;
            reason = describeFailure(answer);
        }

        const bool batch = flight.size() > 1;
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            for (auto &[node, change] : flight) {
                m_shared->underway.remove(node);
                // A newer state for the node supersedes the one that failed.
                if (m_shared->waiting.contains(node))
                    continue;
                if (outcome == Outcome::Retry) {
                    m_shared->waiting.insert(node, std::move(change));
                } else if (outcome == Outcome::Refused && batch) {
                    // Which child was refused is not said: each goes again on its own,
                    // so one bad document cannot hold back the others.
                    change.alone = true;
                    m_shared->waiting.insert(node, std::move(change));
                }
            }
        }
        m_shared->changed.notify_all();
        if (outcome == Outcome::Refused && batch) {
            pump();
            return;
        }
        const QString &node = flight.first().first;

        if (outcome == Outcome::Retry) {
            unreachable(reason);
        } else {
            reachable();
            if (outcome == Outcome::Refused)
                refused(status, node);
            else if (node == m_refusedNode)
                m_refusedStatus = 0;
        }
        pump();
    }

    QString describeFailure(const HttpOutcome &answer) const
    {
        // Our own words: the socket's error strings may quote the host or more.
        const QString timedOut = QStringLiteral("no answer within %1 s").arg(m_options.transferTimeoutMs / 1000.0);
        switch (answer.failure) {
        case HttpOutcome::Failure::None:
            break;
        case HttpOutcome::Failure::TimedOut:
            return timedOut;
        case HttpOutcome::Failure::Malformed:
            return QStringLiteral("malformed answer");
        case HttpOutcome::Failure::Socket:
            switch (answer.socketError) {
            case QAbstractSocket::ConnectionRefusedError:
                return QStringLiteral("connection refused");
            case QAbstractSocket::RemoteHostClosedError:
                return QStringLiteral("connection closed by the server");
            case QAbstractSocket::HostNotFoundError:
                return QStringLiteral("host not found");
            case QAbstractSocket::SocketTimeoutError:
                return timedOut;
            case QAbstractSocket::SslHandshakeFailedError:
            case QAbstractSocket::SslInternalError:
            case QAbstractSocket::SslInvalidUserDataError:
                return answer.tlsProblem.isEmpty() ? QStringLiteral("TLS handshake failed")
                                                   : QStringLiteral("TLS handshake failed: ") + answer.tlsProblem;
            case QAbstractSocket::NetworkError:
            case QAbstractSocket::TemporaryError:
                return QStringLiteral("network unavailable");
            case QAbstractSocket::ProxyAuthenticationRequiredError:
            case QAbstractSocket::ProxyConnectionRefusedError:
            case QAbstractSocket::ProxyConnectionClosedError:
            case QAbstractSocket::ProxyConnectionTimeoutError:
            case QAbstractSocket::ProxyNotFoundError:
            case QAbstractSocket::ProxyProtocolError:
                return QStringLiteral("proxy failed");
            default:
                break;
            }
            return QStringLiteral("network error %1").arg(int(answer.socketError));
        }
        return QStringLiteral("network error");
    }

    void reachable()
    {
        m_retryDelayMs = m_options.initialRetryDelayMs;
        m_retryTimer->stop();
        if (m_connection == Connection::Unknown)
            logLine(kTag + QStringLiteral("Connected to the database at ") + hostForLog(m_base));
        else if (m_connection == Connection::Unreachable)
            logLine(kTag + QStringLiteral("Database connection restored"));
        m_connection = Connection::Online;
    }

    void unreachable(const QString &reason)
    {
        if (m_connection != Connection::Unreachable) {
            logLine(kTag + QStringLiteral("Database at ") + hostForLog(m_base) + QStringLiteral(" unreachable: ")
                    + reason + QStringLiteral("; retrying"));
            m_connection = Connection::Unreachable;
        }
        // The first failure of a round sets the wait; the rest of that round joins it.
        if (!m_retryTimer->isActive()) {
            m_retryTimer->start(m_retryDelayMs);
            m_retryDelayMs = int(std::min<qint64>(qint64(m_retryDelayMs) * 2, m_options.maxRetryDelayMs));
        }
    }

    // Retrying cannot change the answer, so the change is dropped. Told once per kind
    // of refusal until a refused node is accepted again, not once per tick.
    void refused(int status, const QString &node)
    {
        if (status != m_refusedStatus)
            logLine(kTag + QStringLiteral("Database refused a change (HTTP %1); dropped").arg(status));
        m_refusedStatus = status;
        m_refusedNode = node;
    }

    std::shared_ptr<Shared> m_shared;
    const QUrl m_base;
    const RealtimeDatabaseOptions m_options;
    HttpClient *m_http = nullptr;
    QTimer *m_retryTimer = nullptr;
    Connection m_connection = Connection::Unknown;
    int m_retryDelayMs;
    int m_refusedStatus = 0;
    QString m_refusedNode;
};

class RestDatabase final : public RealtimeDatabase
{
public:
    RestDatabase(const QUrl &base, const RealtimeDatabaseOptions &options)
        : m_shared(std::make_shared<Shared>())
    {
        m_thread.setObjectName(QStringLiteral("vantrel-database"));
        m_worker = new Worker(m_shared, base, options);
        m_worker->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
        m_thread.start();
        QMetaObject::invokeMethod(m_worker, [worker = m_worker] { worker->start(); }, Qt::QueuedConnection);
    }

    ~RestDatabase() override
    {
        // Changes not yet delivered are given up, as at any exit of the program.
        m_thread.quit();
        m_thread.wait();
    }

    void setValue(const QString &path, const QJsonObject &document) override { setValues({{path, document}}); }

    // The documents of one sync arrive together and go out together.
    void setValues(const QList<QPair<QString, QJsonObject>> &documents) override
    {
        QList<std::pair<QString, Change>> changes;
        changes.reserve(documents.size());
        for (const auto &[path, document] : documents)
            changes.append({path, Change{false, QJsonDocument(document).toJson(QJsonDocument::Compact)}});
        submit(std::move(changes));
    }

    void removeValue(const QString &path) override { submit({{path, Change{true, QByteArray()}}}); }

    int pendingCount() const override
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        return m_shared->pendingLocked();
    }

    bool waitUntilIdle(int timeoutMs) override
    {
        std::unique_lock<std::mutex> lock(m_shared->mutex);
        return m_shared->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                          [this] { return m_shared->pendingLocked() == 0; });
    }

private:
    void submit(QList<std::pair<QString, Change>> changes)
    {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            for (auto &[path, change] : changes) {
                const QString node = canonicalPath(path);
                // The root is never ours to replace or wipe.
                if (!node.isEmpty()) {
                    m_shared->waiting.insert(node, std::move(change));
                    wake = true;
                }
            }
            wake = wake && !std::exchange(m_shared->wakePosted, true);
        }
        if (wake)
            QMetaObject::invokeMethod(m_worker, [worker = m_worker] { worker->pump(); }, Qt::QueuedConnection);
    }

    std::shared_ptr<Shared> m_shared;
    QThread m_thread;
    Worker *m_worker = nullptr;
};

} // namespace

QString configuredDatabaseUrl()
{
    const QString fromEnvironment = qEnvironmentVariable("VANTREL_DATABASE_URL").trimmed();
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return QStringLiteral(VANTREL_BUILD_DATABASE_URL).trimmed();
}

std::unique_ptr<RealtimeDatabase> makeRealtimeDatabase(const QString &baseUrl)
{
    return makeRealtimeDatabase(baseUrl, RealtimeDatabaseOptions());
}

std::unique_ptr<RealtimeDatabase> makeRealtimeDatabase(const QString &baseUrl, const RealtimeDatabaseOptions &options)
{
    if (baseUrl.trimmed().isEmpty())
        return nullptr;
    const QUrl base(baseUrl.trimmed(), QUrl::StrictMode);
    const QString scheme = base.scheme().toLower();
    // Documents travel encrypted and to a verified server; plain http only to this machine.
    const bool usable = base.isValid() && !base.host().isEmpty() && !base.hasFragment()
                        && (scheme == QLatin1String("https")
                            || (scheme == QLatin1String("http") && isLoopbackHost(base.host())));
    if (!usable) {
        logLine(kTag + QStringLiteral("Database URL not usable (https, or http on this machine only); not syncing"));
        return nullptr;
    }
    RealtimeDatabaseOptions checked = options;
    checked.transferTimeoutMs = std::max(checked.transferTimeoutMs, 1);
    checked.initialRetryDelayMs = std::max(checked.initialRetryDelayMs, 1);
    checked.maxRetryDelayMs = std::max(checked.maxRetryDelayMs, checked.initialRetryDelayMs);
    return std::make_unique<RestDatabase>(base, checked);
}

} // namespace vantrel
