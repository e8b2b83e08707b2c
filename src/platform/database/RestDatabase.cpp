// The Realtime Database client: the database's REST API through libcurl.
//
// Callers on any thread only record the newest state of a node (WriteSchedule) and
// wake the client thread. That thread drives one curl multi handle, whose connection
// cache keeps connections open from one sync to the next, and sleeps in
// curl_multi_poll until an answer, a caller or the end of a delay wakes it: an idle
// client is never woken.

#include "PhoneAddresses.h"
#include "RealtimeDatabase.h"

#include "Log.h"
#include "WriteSchedule.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#ifndef VANTREL_BUILD_DATABASE_URL
#define VANTREL_BUILD_DATABASE_URL ""
#endif

namespace vantrel {
namespace {

const QString kTag = QStringLiteral("🔥 [Firebase] ");

// The database answers a silent write with a status and at most a short error.
// Anything much larger is no answer of it, and is not read to its end.
constexpr qint64 kMaxHeaderBytes = 64 * 1024;
constexpr qint64 kMaxBodyBytes = 1024 * 1024;

// Connections to the database kept at most; requests beyond wait for one.
constexpr long kMaxConnections = 4;

using Verdict = WriteSchedule::Verdict;

qint64 monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The host and port, the only part of an address that may appear in the log:
// paths carry the pairing code, queries may carry credentials.
QString hostForLog(const QUrl &url)
{
    return url.port() < 0 ? url.host() : url.host() + QLatin1Char(':') + QString::number(url.port());
}

// What the callers and the client thread share, under one mutex.
struct Shared
{
    explicit Shared(WriteSchedule::Delays delays) : schedule(delays) {}

    std::mutex mutex;
    std::condition_variable changed;
    WriteSchedule schedule;
    std::function<void()> onReconnection;
    bool stopping = false;
    bool wakePosted = false; // the client thread has been woken and has not looked yet
};

// The REST address of `node` under the database's `base`. Each segment is encoded on its
// own: a key may hold "%", "?", spaces or any Unicode, and only "/" separates segments.
QUrl nodeUrl(const QUrl &base, const QString &node)
{
    QStringList segments;
    for (const QString &segment : node.split(QLatin1Char('/')))
        segments << QString::fromLatin1(QUrl::toPercentEncoding(segment));
    QString prefix = base.path(QUrl::FullyEncoded);
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    QUrl url = base;
    url.setPath(prefix + QLatin1Char('/') + segments.join(QLatin1Char('/')) + QLatin1String(".json"),
                QUrl::TolerantMode);
    return url;
}

// One request under way, and what its answer has shown so far.
struct Transfer
{
    WriteSchedule::Request request;
    QByteArray url;
    QByteArray body;
    qint64 headerBytes = 0;
    qint64 bodyBytes = 0;
    bool tooLarge = false;
};

size_t countHeader(char *, size_t size, size_t count, void *data)
{
    auto *transfer = static_cast<Transfer *>(data);
    transfer->headerBytes += qint64(size * count);
    if (transfer->headerBytes > kMaxHeaderBytes) {
        transfer->tooLarge = true;
        return 0; // ends the transfer
    }
    return size * count;
}

// The body is counted, never kept.
size_t countBody(char *, size_t size, size_t count, void *data)
{
    auto *transfer = static_cast<Transfer *>(data);
    transfer->bodyBytes += qint64(size * count);
    if (transfer->bodyBytes > kMaxBodyBytes) {
        transfer->tooLarge = true;
        return 0;
    }
    return size * count;
}

class Worker
{
public:
    Worker(std::shared_ptr<Shared> shared, CURLM *multi, QUrl base, RealtimeDatabaseOptions options)
        : m_shared(std::move(shared)), m_multi(multi), m_base(std::move(base)), m_options(std::move(options)),
          m_loopback(isLoopbackHost(m_base.host()))
    {
        curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnections);
        curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, kMaxConnections);
        m_jsonHeaders = curl_slist_append(m_jsonHeaders, "Content-Type: application/json");
        m_jsonHeaders = curl_slist_append(m_jsonHeaders, "Accept: application/json");
        // No "Expect: 100-continue" for larger bodies: one round trip and one wake-up less.
        m_jsonHeaders = curl_slist_append(m_jsonHeaders, "Expect:");
        m_plainHeaders = curl_slist_append(m_plainHeaders, "Accept: application/json");
        if (!m_options.extraCaCertificatesPem.isEmpty())
            m_caBundle = trustedBundle(m_options.extraCaCertificatesPem);
    }

    // Requests still under way die with the client; their outcome no longer matters.
    ~Worker()
    {
        for (auto &[easy, transfer] : m_transfers) {
            curl_multi_remove_handle(m_multi, easy);
            curl_easy_cleanup(easy);
        }
        curl_slist_free_all(m_jsonHeaders);
        curl_slist_free_all(m_plainHeaders);
    }

    void run()
    {
        for (;;) {
            QList<WriteSchedule::Request> requests;
            std::optional<qint64> wakeAtMs;
            {
                std::lock_guard<std::mutex> lock(m_shared->mutex);
                if (m_shared->stopping)
                    return;
                m_shared->wakePosted = false;
                WriteSchedule::Taken taken = m_shared->schedule.take(monotonicMs());
                requests = std::move(taken.requests);
                wakeAtMs = taken.wakeAtMs;
                // Every refusal has been forgotten: the next one is news again.
                if (!m_shared->schedule.refusing())
                    m_refusedStatus = 0;
            }
            for (WriteSchedule::Request &request : requests)
                start(std::move(request));
            int running = 0;
            curl_multi_perform(m_multi, &running);
            if (collect() > 0)
                continue; // freed nodes or a new delay: look again before sleeping

            // curl_multi_poll shortens this to curl's own next deadline.
            int timeoutMs = INT_MAX;
            if (wakeAtMs)
                timeoutMs = int(std::clamp<qint64>(*wakeAtMs - monotonicMs(), 0, INT_MAX));
            if (curl_multi_poll(m_multi, nullptr, 0, timeoutMs, nullptr) != CURLM_OK)
                QThread::msleep(100); // not expected; never spin
        }
    }

    // The system's trusted certificates, which an own bundle would otherwise replace,
    // followed by the extra ones.
    static QByteArray trustedBundle(const QByteArray &extra)
    {
        QByteArray bundle;
        if (CURL *probe = curl_easy_init()) {
            char *path = nullptr;
            if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path) {
                QFile system(QString::fromLocal8Bit(path));
                if (system.open(QIODevice::ReadOnly))
                    bundle = system.readAll() + '\n';
            }
            curl_easy_cleanup(probe);
        }
        return bundle + extra;
    }

private:
    QByteArray urlFor(const QString &node) const
    {
        QUrl url = nodeUrl(m_base, node);
        // The server answers 204 without echoing the document back.
        QUrlQuery query(m_base);
        query.addQueryItem(QStringLiteral("print"), QStringLiteral("silent"));
        url.setQuery(query);
        return url.toEncoded(QUrl::RemoveUserInfo | QUrl::RemoveFragment);
    }

    void start(WriteSchedule::Request request)
    {
        auto transfer = std::make_unique<Transfer>();
        const char *method = "PUT";
        switch (request.method) {
        case WriteSchedule::Request::Method::Put:
            transfer->body = request.items.first().change.body;
            break;
        case WriteSchedule::Request::Method::Patch: {
            method = "PATCH";
            QByteArray body("{");
            for (const WriteSchedule::Item &item : std::as_const(request.items)) {
                if (body.size() > 1)
                    body += ',';
                const QString child = item.node.mid(request.path.size() + 1);
                const QByteArray key = QJsonDocument(QJsonArray{child}).toJson(QJsonDocument::Compact);
                body += key.mid(1, key.size() - 2) + ':' + item.change.body;
            }
            transfer->body = body + '}';
            break;
        }
        case WriteSchedule::Request::Method::Delete:
            method = "DELETE";
            break;
        }
        transfer->url = urlFor(request.path);
        transfer->request = std::move(request);

        // A fresh handle each time: what a handle reports after a failure lingers in it.
        // The connections themselves stay in the multi handle's cache.
        CURL *easy = curl_easy_init();
        if (!easy) {
            settle(std::move(transfer->request), Verdict::Unreachable, 0, QStringLiteral("out of memory"));
            return;
        }
        Transfer *t = transfer.get();
        curl_easy_setopt(easy, CURLOPT_URL, t->url.constData());
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method);
        if (t->request.method != WriteSchedule::Request::Method::Delete) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t->body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->body.constData());
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_jsonHeaders);
        } else {
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_plainHeaders);
        }
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "Vantrel-Monitor");
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // A redirect is never followed: it would resend a write somewhere we did not
        // choose. "." and ".." stay the keys they are rather than steps up the path.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(m_options.requestDeadlineMs));
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(m_options.transferTimeoutMs));
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, long(m_options.lowSpeedBytesPerSecond));
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long(lowSpeedSeconds()));
        // Proxies as curl reads them from the environment, but never for this machine.
        if (m_loopback)
            curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!m_caBundle.isEmpty()) {
            curl_blob blob{m_caBundle.data(), size_t(m_caBundle.size()), CURL_BLOB_NOCOPY};
            curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
        }
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, countHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, t);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, countBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
        if (curl_multi_add_handle(m_multi, easy) != CURLM_OK) {
            curl_easy_cleanup(easy);
            settle(std::move(t->request), Verdict::Unreachable, 0, QStringLiteral("out of memory"));
            return;
        }
        m_transfers.emplace(easy, std::move(transfer));
    }

    int lowSpeedSeconds() const { return std::max(1, (m_options.transferTimeoutMs + 999) / 1000); }

    // Hands every finished transfer to the schedule; returns how many there were.
    int collect()
    {
        int finished = 0;
        int left = 0;
        while (CURLMsg *message = curl_multi_info_read(m_multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            CURL *easy = message->easy_handle;
            const CURLcode code = message->data.result;
            const auto found = m_transfers.find(easy);
            if (found == m_transfers.end())
                continue;
            std::unique_ptr<Transfer> transfer = std::move(found->second);
            m_transfers.erase(found);

            long status = 0;
            Verdict verdict = Verdict::Taken;
            QString reason;
            if (code != CURLE_OK) {
                verdict = Verdict::Unreachable;
                reason = describeFailure(code, easy, *transfer);
            } else {
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
                verdict = judge(status);
                if (verdict == Verdict::Unreachable)
                    reason = QStringLiteral("HTTP %1").arg(status);
            }
            curl_multi_remove_handle(m_multi, easy);
            curl_easy_cleanup(easy);
            settle(std::move(transfer->request), verdict, int(status), reason);
            ++finished;
        }
        return finished;
    }

    // What an answer means for the change: 2xx taken; 408, 429 and 5xx pass; a bad key
    // or document stays bad; anything else (the rules, a redirect, a missing
    // database) may change on the server's side.
    static Verdict judge(long status)
    {
        if (status >= 200 && status < 300)
            return Verdict::Taken;
        if (status == 408 || status == 429 || status >= 500)
            return Verdict::Unreachable;
        switch (status) {
        case 400:
        case 413:
        case 414:
        case 415:
        case 422:
            return Verdict::RefusedDrop;
        default:
            return Verdict::RefusedRetry;
        }
    }

    void settle(WriteSchedule::Request request, Verdict verdict, int status, const QString &reason)
    {
        const bool batch = request.items.size() > 1;
        bool endedRefusal = false;
        bool stillRefusing = false;
        bool reconnected = false;
        std::vector<std::function<void(bool)>> reports;
        for (const WriteSchedule::Item &item : std::as_const(request.items)) {
            if (item.change.report)
                reports.push_back(item.change.report);
        }
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            endedRefusal = m_shared->schedule.settle(std::move(request), verdict, monotonicMs());
            stillRefusing = m_shared->schedule.refusing();
        }
        // Said before anyone waiting for the outcome hears of it.
        if (verdict == Verdict::Unreachable) {
            unreachable(reason);
        } else {
            reconnected = reachable();
            if (verdict != Verdict::Taken && !batch)
                refused(status, verdict);
            if (endedRefusal && !stillRefusing && m_refusedStatus != 0) {
                logLine(kTag + QStringLiteral("Database accepts changes again"));
                m_refusedStatus = 0;
            }
        }
        for (const auto &report : reports)
            report(verdict == Verdict::Taken);
        if (reconnected) {
            std::function<void()> handler;
            {
                std::lock_guard<std::mutex> lock(m_shared->mutex);
                handler = m_shared->onReconnection;
            }
            if (handler)
                handler();
        }
        m_shared->changed.notify_all();
    }

    // Our own words: curl's messages may quote the address, path and pairing code included.
    QString describeFailure(CURLcode code, CURL *easy, const Transfer &transfer) const
    {
        long proxyStatus = 0;
        curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &proxyStatus);
        if (proxyStatus == 407)
            return QStringLiteral("the proxy asks for credentials (HTTP 407)");
        if (proxyStatus >= 300)
            return QStringLiteral("the proxy refused the connection (HTTP %1)").arg(proxyStatus);
        long osError = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);

        switch (code) {
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t elapsedUs = 0, connectUs = 0;
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &elapsedUs);
            curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectUs);
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            const QString seconds = QString::number(m_options.transferTimeoutMs / 1000.0);
            if (elapsedUs / 1000 + 50 >= m_options.requestDeadlineMs)
                return QStringLiteral("no complete answer within %1 s").arg(m_options.requestDeadlineMs / 1000.0);
            if (connectUs == 0)
                return QStringLiteral("no connection within %1 s").arg(seconds);
            // Speed counts the body alone: a head that trickles is no answer yet.
            if (status == 0)
                return QStringLiteral("no answer within %1 s").arg(seconds);
            return QStringLiteral("answer slower than %1 bytes/s for %2 s")
                .arg(m_options.lowSpeedBytesPerSecond)
                .arg(lowSpeedSeconds());
        }
        case CURLE_COULDNT_RESOLVE_HOST:
            return QStringLiteral("host not found");
        case CURLE_COULDNT_RESOLVE_PROXY:
            return QStringLiteral("proxy host not found");
        case CURLE_COULDNT_CONNECT:
            if (osError == ECONNREFUSED)
                return QStringLiteral("connection refused");
            if (osError == ENETUNREACH || osError == EHOSTUNREACH)
                return QStringLiteral("network unreachable");
            return QStringLiteral("could not connect");
        case CURLE_GOT_NOTHING:
            return QStringLiteral("connection closed by the server");
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            // Without a system error, what failed was reading the answer itself.
            if (osError == ECONNRESET || osError == EPIPE)
                return QStringLiteral("connection reset by the server");
            if (osError == 0 && code == CURLE_RECV_ERROR)
                return QStringLiteral("malformed answer");
            return QStringLiteral("connection lost");
        case CURLE_PARTIAL_FILE:
            return QStringLiteral("answer cut short");
        case CURLE_WRITE_ERROR:
            if (transfer.tooLarge)
                return QStringLiteral("answer too large");
            break;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL: // what is not HTTP reads as HTTP/0.9, which is refused
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_BAD_CONTENT_ENCODING:
            return QStringLiteral("malformed answer");
        case CURLE_PEER_FAILED_VERIFICATION: {
            long check = 0;
            curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &check);
            return QStringLiteral("TLS handshake failed: ") + certificateProblem(check);
        }
        case CURLE_SSL_CONNECT_ERROR:
            return QStringLiteral("TLS handshake failed");
        case CURLE_SSL_CACERT_BADFILE:
            return QStringLiteral("TLS handshake failed: trusted certificates unreadable");
        case CURLE_PROXY:
            return QStringLiteral("proxy failed");
        default:
            break;
        }
        return QStringLiteral("network error (curl %1)").arg(int(code));
    }

    // OpenSSL's verification results (X509_V_ERR_*), in our words; 0 when the
    // certificate was fine but named another host.
    static QString certificateProblem(long check)
    {
        switch (check) {
        case 0:
        case 62:
            return QStringLiteral("certificate does not name the host");
        case 9:
            return QStringLiteral("certificate not yet valid");
        case 10:
            return QStringLiteral("certificate expired");
        case 2:
        case 18:
        case 19:
        case 20:
        case 21:
            return QStringLiteral("certificate not trusted");
        default:
            return QStringLiteral("certificate rejected (check %1)").arg(check);
        }
    }

    // True when the database answers again after it could not be reached.
    bool reachable()
    {
        const Connection before = std::exchange(m_connection, Connection::Online);
        if (before == Connection::Unknown)
            logLine(kTag + QStringLiteral("Connected to the database at ") + hostForLog(m_base));
        else if (before == Connection::Unreachable)
            logLine(kTag + QStringLiteral("Database connection restored"));
        return before == Connection::Unreachable;
    }

    void unreachable(const QString &reason)
    {
        if (m_connection != Connection::Unreachable) {
            logLine(kTag + QStringLiteral("Database at ") + hostForLog(m_base) + QStringLiteral(" unreachable: ")
                    + reason + QStringLiteral("; retrying"));
            m_connection = Connection::Unreachable;
        }
    }

    // Told once per kind of refusal, until the database takes a refused node again
    // or every refusal has been forgotten; not once per retry.
    void refused(int status, Verdict verdict)
    {
        if (status == m_refusedStatus)
            return;
        m_refusedStatus = status;
        QString line = kTag + QStringLiteral("Database refused a change (HTTP %1)").arg(status);
        if (status == 401 || status == 403)
            line += QStringLiteral(": its rules do not allow the write; retrying with a long back-off");
        else if (status >= 300 && status < 400)
            line += QStringLiteral(": a redirect, not followed; retrying with a long back-off");
        else if (verdict == Verdict::RefusedRetry)
            line += QStringLiteral("; retrying with a long back-off");
        else
            line += QStringLiteral("; dropped, and the node's next change waits a while");
        logLine(line);
    }

    enum class Connection { Unknown, Online, Unreachable };

    std::shared_ptr<Shared> m_shared;
    CURLM *const m_multi;
    const QUrl m_base;
    const RealtimeDatabaseOptions m_options;
    const bool m_loopback;
    QByteArray m_caBundle;
    curl_slist *m_jsonHeaders = nullptr;
    curl_slist *m_plainHeaders = nullptr;
    std::map<CURL *, std::unique_ptr<Transfer>> m_transfers;
    Connection m_connection = Connection::Unknown;
    int m_refusedStatus = 0;
};

// Reads, on a thread of their own: they are rare (a phone's answers, while the user lets
// phones answer), one at a time, and must never hold back the writes.
class Reader
{
public:
    Reader(QUrl base, RealtimeDatabaseOptions options, QByteArray caBundle)
        : m_base(std::move(base)), m_options(std::move(options)), m_caBundle(std::move(caBundle)),
          m_loopback(isLoopbackHost(m_base.host()))
    {
        m_thread.reset(QThread::create([this] { run(); }));
        m_thread->setObjectName(QStringLiteral("vantrel-database-reads"));
        m_thread->start();
    }

    ~Reader()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread->wait();
    }

    void read(const QString &path, qint64 maxBytes, RealtimeDatabase::ReadReport done)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A few at most wait; a reader that falls behind says so rather than piling up.
            if (m_queue.size() < 8) {
                m_queue.push_back({WriteSchedule::canonical(path), maxBytes, std::move(done)});
                done = nullptr;
            }
        }
        if (done)
            done(std::nullopt);
        m_wake.notify_all();
    }

private:
    struct Job
    {
        QString path;
        qint64 maxBytes;
        RealtimeDatabase::ReadReport done;
    };
    struct Body
    {
        QByteArray data;
        qint64 maxBytes;
        bool tooLarge = false;
    };

    static size_t keep(char *data, size_t size, size_t count, void *target)
    {
        auto *body = static_cast<Body *>(target);
        if (body->data.size() + qint64(size * count) > body->maxBytes) {
            body->tooLarge = true;
            return 0;
        }
        body->data.append(data, qsizetype(size * count));
        return size * count;
    }

    void run()
    {
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
                if (m_stopping)
                    return;
                job = std::move(m_queue.front());
                m_queue.pop_front();
            }
            job.done(fetch(job.path, job.maxBytes));
        }
    }

    std::optional<QByteArray> fetch(const QString &node, qint64 maxBytes) const
    {
        const QUrl url = nodeUrl(m_base, node);
        const QByteArray address = url.toEncoded(QUrl::RemoveUserInfo | QUrl::RemoveFragment);

        CURL *easy = curl_easy_init();
        if (!easy)
            return std::nullopt;
        Body body{QByteArray(), maxBytes};
        curl_slist *headers = curl_slist_append(nullptr, "Accept: application/json");
        curl_easy_setopt(easy, CURLOPT_URL, address.constData());
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "Vantrel-Monitor");
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(m_options.transferTimeoutMs));
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(m_options.transferTimeoutMs));
        if (m_loopback)
            curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        QByteArray bundle = m_caBundle;
        if (!bundle.isEmpty()) {
            curl_blob blob{bundle.data(), size_t(bundle.size()), CURL_BLOB_NOCOPY};
            curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
        }
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
        const CURLcode code = curl_easy_perform(easy);
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
        if (code != CURLE_OK || status != 200 || body.tooLarge)
            return std::nullopt;
        return body.data;
    }

    const QUrl m_base;
    const RealtimeDatabaseOptions m_options;
    const QByteArray m_caBundle;
    const bool m_loopback;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_queue;
    bool m_stopping = false;
    std::unique_ptr<QThread> m_thread;
};

class RestDatabase final : public RealtimeDatabase
{
public:
    RestDatabase(CURLM *multi, const QUrl &base, const RealtimeDatabaseOptions &options)
        : m_shared(std::make_shared<Shared>(WriteSchedule::Delays{
            options.initialRetryDelayMs, options.maxRetryDelayMs, options.initialRefusalDelayMs,
            options.maxRefusalDelayMs})),
          m_multi(multi), m_worker(std::make_unique<Worker>(m_shared, multi, base, options)),
          m_reader(base, options,
                   options.extraCaCertificatesPem.isEmpty() ? QByteArray()
                                                            : Worker::trustedBundle(options.extraCaCertificatesPem))
    {
        m_thread.reset(QThread::create([worker = m_worker.get()] { worker->run(); }));
        m_thread->setObjectName(QStringLiteral("vantrel-database"));
        m_thread->start();
    }

    ~RestDatabase() override
    {
        // Changes not yet delivered are given up, as at any exit of the program.
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            m_shared->stopping = true;
        }
        curl_multi_wakeup(m_multi);
        m_thread->wait();
        m_worker.reset();
        curl_multi_cleanup(m_multi);
    }

    void setValue(const QString &path, const QJsonObject &document) override { setValues({{path, document}}); }

    // The documents of one sync arrive together and go out together.
    void setValues(const QList<QPair<QString, QJsonObject>> &documents) override
    {
        QList<std::pair<QString, WriteSchedule::Change>> changes;
        changes.reserve(documents.size());
        for (const auto &[path, document] : documents)
            changes.append({WriteSchedule::canonical(path),
                            WriteSchedule::Change{false, QJsonDocument(document).toJson(QJsonDocument::Compact), {}}});
        submit(std::move(changes));
    }

    void removeValue(const QString &path) override { removeValue(path, RemovalReport()); }

    void removeValue(const QString &path, RemovalReport report) override
    {
        submit({{WriteSchedule::canonical(path), WriteSchedule::Change{true, QByteArray(), std::move(report)}}});
    }

    void readValue(const QString &path, qint64 maxBytes, ReadReport done) override
    {
        m_reader.read(path, maxBytes, std::move(done));
    }

    void setReconnectionHandler(std::function<void()> handler) override
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->onReconnection = std::move(handler);
    }

    int pendingCount() const override
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        return m_shared->schedule.pending();
    }

    bool waitUntilIdle(int timeoutMs) override
    {
        std::unique_lock<std::mutex> lock(m_shared->mutex);
        return m_shared->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                          [this] { return m_shared->schedule.pending() == 0; });
    }

private:
    void submit(QList<std::pair<QString, WriteSchedule::Change>> changes)
    {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            for (auto &[node, change] : changes)
                wake = m_shared->schedule.submit(node, std::move(change)) || wake;
            wake = wake && !std::exchange(m_shared->wakePosted, true);
        }
        if (wake)
            curl_multi_wakeup(m_multi);
    }

    std::shared_ptr<Shared> m_shared;
    CURLM *const m_multi;
    std::unique_ptr<Worker> m_worker;
    std::unique_ptr<QThread> m_thread;
    Reader m_reader;
};

} // namespace

QString configuredDatabaseUrl()
{
    return databaseAddressDefault().url;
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
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURLM *multi = curl_multi_init();
    if (!multi) {
        logLine(kTag + QStringLiteral("Database client could not start; not syncing"));
        return nullptr;
    }
    RealtimeDatabaseOptions checked = options;
    checked.transferTimeoutMs = std::max(checked.transferTimeoutMs, 1);
    checked.lowSpeedBytesPerSecond = std::max(checked.lowSpeedBytesPerSecond, 1);
    checked.requestDeadlineMs = std::max(checked.requestDeadlineMs, 1);
    checked.initialRetryDelayMs = std::max(checked.initialRetryDelayMs, 1);
    checked.maxRetryDelayMs = std::max(checked.maxRetryDelayMs, checked.initialRetryDelayMs);
    checked.initialRefusalDelayMs = std::max(checked.initialRefusalDelayMs, 1);
    checked.maxRefusalDelayMs = std::max(checked.maxRefusalDelayMs, checked.initialRefusalDelayMs);
    return std::make_unique<RestDatabase>(multi, base, checked);
}

} // namespace vantrel
