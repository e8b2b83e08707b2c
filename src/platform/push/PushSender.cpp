// Phone alerts: Web Push from the program, through libcurl on a thread of its own.
//
// A notice first reads the code's subscriptions (users/<code>/push), then posts one
// encrypted, signed message to each. Callers only queue; the thread sleeps in
// curl_multi_poll until a caller, an answer or the end of a back-off wakes it.

#include "PushChannel.h"

#include "Log.h"
#include "Secrets.h"
#include "PhoneAddresses.h"
#include "Preferences.h"
#include "WebPushCrypto.h"

#include <QDateTime>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>
#include <QUrl>

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace vantrel {
namespace {

using push::PushNotice;

const QString kTag = QStringLiteral("📲 [Push] ");
// What goes wrong is a warning: printed under --quiet too.
const QString kWarning = QStringLiteral("⚠️ [Push] ");
// Bounds what one answer may hold in memory; keepBody() breaks off the transfer beyond it.
constexpr qint64 kMaxAnswerBytes = 64 * 1024;
constexpr long kMaxConnections = 4;
// A JWT lives 12 hours: push services refuse more than 24.
constexpr qint64 kTokenLifetimeSeconds = 12 * 3600;

// Back-off times use the steady clock, so that setting the wall clock neither delays a retry nor
// brings it forward.
qint64 monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString hostOf(const QUrl &url)
{
    return url.port() < 0 ? url.host() : url.host() + QLatin1Char(':') + QString::number(url.port());
}

// One step of an alert's way. A Fetch yields a Slot job for each slot it accepts, a Slot at most
// one Deliver; a Deliver answered with "gone" yields a Check, which may yield a Remove. Each job
// counts as one in Shared::pending until it ends.
struct Job
{
    // Fetch the list of the code's subscription slots, read one Slot, Deliver to its
    // subscription, Check that a gone one is still in its slot, Remove it from there.
    enum class Kind { Fetch, Slot, Deliver, Check, Remove };
    Kind kind = Kind::Fetch;
    // The settings version the alert was queued under; follow-up jobs inherit it, and run() drops
    // a waiting job whose number is no longer current.
    quint64 generation = 0;
    QString code;
    PushNotice notice;
    QString slot;
    // Set for Deliver, and kept for Check and Remove, which are about this one subscription.
    QString endpoint;
    QByteArray p256dh;
    QByteArray auth;
    QByteArray etag; // Remove: the slot's version as Check read it; empty: unknown
    int attempt = 0;
    // In monotonicMs() time; 0 means the job may start at once.
    qint64 notBeforeMs = 0;
};

// What callers and the thread share, under one mutex.
struct Shared
{
    std::mutex mutex;
    std::condition_variable changed;
    // Filled by send() and emptied by the thread, which moves the jobs to its own m_waiting.
    std::deque<Job> incoming;
    PushSettings settings;
    // Starts at 1 while Active starts at 0, so the thread's first pass finds a difference and
    // reads the settings.
    quint64 generation = 1;
    int pending = 0; // jobs queued, waiting or under way
    bool stopping = false;
};

// One request under way with everything curl points into. Curl copies neither the header list nor
// the POST body, so a Transfer must stay at its address and outlive its easy handle's use of them.
struct Transfer
{
    Job job;
    QByteArray url;
    QByteArray body;
    QByteArray answer;
    curl_slist *headers = nullptr;
    std::optional<qint64> retryAfterMs;
    QByteArray etag;
    bool tooLarge = false;
    // Deliver: whether the endpoint is the test deployment's own on this machine, and
    // whether a connection was refused for the address its name resolved to.
    bool testDeploymentEndpoint = false;
    // Can be true although the request succeeded: curl may try another address of the same name
    // after one was refused.
    bool refusedAddress = false;
    ~Transfer() { curl_slist_free_all(headers); }
};

// Curl calls this once per header line. Names are compared in lower case because HTTP ignores
// their case. Returning the full size tells curl to go on.
size_t keepHeader(char *data, size_t size, size_t count, void *user)
{
    auto *transfer = static_cast<Transfer *>(user);
    const QByteArray line = QByteArray(data, qsizetype(size * count)).trimmed();
    if (line.toLower().startsWith("etag:"))
        transfer->etag = line.mid(5).trimmed();
    if (line.toLower().startsWith("retry-after:")) {
        const QByteArray value = line.mid(12).trimmed();
        bool number = false;
        const qint64 seconds = value.toLongLong(&number);
        if (number && seconds >= 0) {
            // Limiting the seconds to one day before multiplying keeps an absurdly large number
            // from overflowing; "120" becomes 120000 ms.
            transfer->retryAfterMs = std::min<qint64>(seconds, 86400) * 1000; // capped later anyway
        } else {
            // A value that is no plain number is tried as a date. A date already past gives 0; an
            // unreadable one leaves retryAfterMs empty, so retry() uses its own doubling delay.
            const QDateTime at = QDateTime::fromString(QString::fromLatin1(value), Qt::RFC2822Date);
            if (at.isValid())
                transfer->retryAfterMs = std::max<qint64>(0, QDateTime::currentDateTimeUtc().msecsTo(at));
        }
    }
    return size * count;
}

// Returning 0 instead of the size makes curl end the transfer with CURLE_WRITE_ERROR. The tooLarge
// flag lets collect() tell this deliberate end from a real failure.
size_t keepBody(char *data, size_t size, size_t count, void *user)
{
    auto *transfer = static_cast<Transfer *>(user);
    if (transfer->answer.size() + qint64(size * count) > kMaxAnswerBytes) {
        transfer->tooLarge = true;
        return 0;
    }
    transfer->answer.append(data, qsizetype(size * count));
    return size * count;
}

// Every connection a push message opens, checked after name resolution: the written
// form of an endpoint cannot tell where "vm", "foo.localhost" or a name in a private
// zone leads.
curl_socket_t openCheckedSocket(void *user, curlsocktype purpose, struct curl_sockaddr *address)
{
    auto *transfer = static_cast<Transfer *>(user);
    const QHostAddress host(&address->addr);
    // Both socket address types hold the port in network byte order, hence ntohs() below.
    int port = 0;
    if (address->family == AF_INET)
        port = ntohs(reinterpret_cast<const sockaddr_in *>(&address->addr)->sin_port);
    else if (address->family == AF_INET6)
        port = ntohs(reinterpret_cast<const sockaddr_in6 *>(&address->addr)->sin6_port);
    // Refusing here means no packet goes to the address. The flag lets settle() give up at once
    // instead of retrying as it does for an unreachable host.
    if (purpose != CURLSOCKTYPE_IPCXN || !push::isAllowedPushAddress(host, port, transfer->testDeploymentEndpoint)) {
        transfer->refusedAddress = true;
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype, address->protocol);
}

// The settings as the thread uses them: checked once per change.
struct Active
{
    quint64 generation = 0;
    QUrl database;
    // Engaged only when the private key text was usable; start() relies on that when it signs.
    std::optional<push::P256Key> key;
    QString subject;
    bool isOn() const { return key && database.isValid(); }
};

// Returns an invalid QUrl for anything unusable, which Active::isOn() and offReason() test for.
// Plain http is accepted only when the host is this machine; any other host needs https.
QUrl usableDatabase(const QString &text)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (text.trimmed().isEmpty() || !url.isValid() || url.host().isEmpty()
        || !(scheme == QLatin1String("https") || (scheme == QLatin1String("http") && isLoopbackHost(url.host()))))
        return QUrl();
    return url;
}

// A P-256 private key is 32 bytes, but not each 32-byte value is one, so fromPrivate() has the
// last word.
std::optional<push::P256Key> usableKey(const QString &text)
{
    const std::optional<QByteArray> raw = push::base64UrlDecode(text.trimmed().toLatin1());
    if (!raw || raw->size() != 32)
        return std::nullopt;
    return push::P256Key::fromPrivate(*raw);
}

// Why no message goes out, or empty when they do.
QString offReason(const PushSettings &settings)
{
    // The order decides what the user reads: an absent key is named before an unusable one, and
    // either before the database.
    if (settings.privateKey.trimmed().isEmpty())
        return QStringLiteral("no push key set");
    if (!usableKey(settings.privateKey))
        return QStringLiteral("the push key is not usable");
    if (!usableDatabase(settings.databaseUrl).isValid())
        return QStringLiteral("no database set");
    return QString();
}

// Does all the network work on the push thread. While run() is active, its own members belong to
// that thread and need no lock; only what lies in Shared does. It is built before the thread
// starts and destroyed after the thread has ended.
class Worker
{
public:
    Worker(std::shared_ptr<Shared> shared, CURLM *multi, PushOptions options)
        : m_shared(std::move(shared)), m_multi(multi), m_options(options)
    {
        // Further requests to the same host wait inside curl until one of its connections is free.
        curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnections);
        curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, kMaxConnections);
    }

    // Breaks off what is still under way at shutdown. The handles go first, while the buffers they
    // point into still exist; m_transfers frees those afterwards. The multi handle stays with
    // PushSender.
    ~Worker()
    {
        for (auto &[easy, transfer] : m_transfers) {
            curl_multi_remove_handle(m_multi, easy);
            curl_easy_cleanup(easy);
        }
    }

    // Each pass takes over new settings and jobs, starts what is due, lets curl work, settles what
    // has ended, and sleeps only when nothing was settled.
    void run()
    {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_shared->mutex);
                // Stopping does not drain the queue: waiting jobs are dropped and requests under
                // way are broken off by the destructor.
                if (m_shared->stopping)
                    return;
                // Settings and new jobs are taken under one lock, so a job is never judged by
                // settings older than those it was queued under.
                if (m_shared->generation != m_active.generation) {
                    m_active.generation = m_shared->generation;
                    m_active.database = usableDatabase(m_shared->settings.databaseUrl);
                    m_active.key = usableKey(m_shared->settings.privateKey);
                    m_active.subject = m_shared->settings.subject;
                }
                while (!m_shared->incoming.empty()) {
                    m_waiting.push_back(std::move(m_shared->incoming.front()));
                    m_shared->incoming.pop_front();
                }
            }
            const qint64 now = monotonicMs();
            std::optional<qint64> wakeAt;
            for (auto it = m_waiting.begin(); it != m_waiting.end();) {
                // Only waiting jobs are dropped here. A request already under way runs to its end,
                // but its follow-up or retry carries the old generation and is dropped on the next
                // pass.
                if (it->generation != m_active.generation || !m_active.isOn()) {
                    // Settings changed since: what was meant for the old ones is dropped.
                    it = m_waiting.erase(it);
                    finished();
                } else if (it->notBeforeMs <= now) {
                    // The job is moved out and erased first. start() must not add to m_waiting:
                    // growing the vector would invalidate the iterator this loop goes on with.
                    Job job = std::move(*it);
                    it = m_waiting.erase(it);
                    start(std::move(job));
                } else {
                    // Keeps the earliest back-off end, with LLONG_MAX standing for "none yet".
                    wakeAt = std::min(wakeAt.value_or(LLONG_MAX), it->notBeforeMs);
                    ++it;
                }
            }
            int running = 0;
            curl_multi_perform(m_multi, &running);
            // Settling may have put new jobs into m_waiting. Sleeping now would leave them there
            // until something else woke the thread, so the loop goes round again first.
            if (collect() > 0)
                continue;
            // With no back-off pending there is no time limit of our own; a socket, one of curl's
            // own timers or curl_multi_wakeup() ends the sleep.
            int timeoutMs = INT_MAX;
            // The clock is read again because starting and settling took time; a job that came due
            // meanwhile gives 0 and no sleep.
            if (wakeAt)
                timeoutMs = int(std::clamp<qint64>(*wakeAt - monotonicMs(), 0, INT_MAX));
            // A poll that fails returns at once, so the short pause keeps the loop from spinning
            // at full load.
            if (curl_multi_poll(m_multi, nullptr, 0, timeoutMs, nullptr) != CURLM_OK)
                QThread::msleep(100);
        }
    }

private:
    // One job fewer to wait for.
    void finished()
    {
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            --m_shared->pending;
        }
        // Wakes waitUntilIdle(), which checks the count again itself.
        m_shared->changed.notify_all();
    }

    // For jobs the thread makes itself. settle() queues follow-ups before it counts off their
    // parent, so pending cannot touch 0 in the middle of an alert: a Fetch that finds two slots
    // takes it from 1 to 3, then to 2. The limit send() applies is not checked here.
    void queue(Job job)
    {
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            ++m_shared->pending;
        }
        m_waiting.push_back(std::move(job));
    }

    // Encodes each segment on its own, so a slash inside a code cannot add a path level. A base
    // path "/base/" with users, abc and push becomes "/base/users/abc/push.json". A query already
    // in the configured address is kept, and extraQuery is joined to it with "&".
    QByteArray databaseUrl(const QStringList &segments, const QString &extraQuery = QString()) const
    {
        QStringList encoded;
        for (const QString &segment : segments)
            encoded << QString::fromLatin1(QUrl::toPercentEncoding(segment));
        QString prefix = m_active.database.path(QUrl::FullyEncoded);
        while (prefix.endsWith(QLatin1Char('/')))
            prefix.chop(1);
        QUrl url = m_active.database;
        url.setPath(prefix + QLatin1Char('/') + encoded.join(QLatin1Char('/')) + QLatin1String(".json"),
                    QUrl::TolerantMode);
        if (!extraQuery.isEmpty())
            url.setQuery(url.hasQuery() ? url.query(QUrl::FullyEncoded) + QLatin1Char('&') + extraQuery : extraQuery,
                         QUrl::TolerantMode);
        return url.toEncoded(QUrl::RemoveUserInfo | QUrl::RemoveFragment);
    }

    // Turns a job into a running request. On each way out the job is either handed to m_transfers,
    // where collect() finds it, or counted off with finished(); a path that did neither would keep
    // waitUntilIdle() from ever seeing 0.
    void start(Job job)
    {
        auto transfer = std::make_unique<Transfer>();
        const char *method = "GET";
        // Decides one thing further down: whether the request bypasses any configured proxy.
        bool loopback = false;
        switch (job.kind) {
        case Job::Kind::Fetch:
            // The slots' names only: what one slot holds is read on its own, so that an
            // oversized node (a database without the shipped rules) costs only that slot.
            transfer->url = databaseUrl({QStringLiteral("users"), job.code, QStringLiteral("push")},
                                        QStringLiteral("shallow=true"));
            transfer->headers = curl_slist_append(transfer->headers, "Accept: application/json");
            loopback = isLoopbackHost(m_active.database.host());
            break;
        case Job::Kind::Slot:
            transfer->url = databaseUrl({QStringLiteral("users"), job.code, QStringLiteral("push"), job.slot});
            transfer->headers = curl_slist_append(transfer->headers, "Accept: application/json");
            loopback = isLoopbackHost(m_active.database.host());
            break;
        case Job::Kind::Check:
            transfer->url = databaseUrl({QStringLiteral("users"), job.code, QStringLiteral("push"), job.slot});
            transfer->headers = curl_slist_append(transfer->headers, "Accept: application/json");
            // Asks the Firebase database to send the slot's ETag, which keepHeader() stores and
            // the Remove job sends back as its condition.
            transfer->headers = curl_slist_append(transfer->headers, "X-Firebase-ETag: true");
            loopback = isLoopbackHost(m_active.database.host());
            break;
        case Job::Kind::Remove:
            method = "DELETE";
            transfer->url = databaseUrl({QStringLiteral("users"), job.code, QStringLiteral("push"), job.slot});
            transfer->headers = curl_slist_append(transfer->headers, "Accept: application/json");
            // Only the version Check saw: a subscription written there since stays.
            if (!job.etag.isEmpty())
                transfer->headers = curl_slist_append(transfer->headers, ("if-match: " + job.etag).constData());
            loopback = isLoopbackHost(m_active.database.host());
            break;
        case Job::Kind::Deliver: {
            method = "POST";
            const QUrl endpoint(job.endpoint, QUrl::StrictMode);
            const QString ref = push::pushRef(job.code);
            const std::optional<QByteArray> body =
                push::encryptMessage(push::pushPayload(job.notice, ref), job.p256dh, job.auth);
            // run() starts jobs only while m_active.isOn(), so the key is present here. Each
            // attempt encrypts and signs anew, so a retry after a long back-off does not carry an
            // aged token.
            const QByteArray authorization = push::vapidAuthorization(
                *m_active.key, push::endpointOrigin(endpoint),
                QDateTime::currentSecsSinceEpoch() + kTokenLifetimeSeconds, m_active.subject);
            // No request exists yet, so collect() will never see this job; it has to be counted
            // off here.
            if (!body || authorization.isEmpty()) {
                logLine(kWarning + QStringLiteral("Could not encrypt or sign the alert for ") + hostOf(endpoint)
                        + QStringLiteral("; dropped"));
                finished();
                return;
            }
            transfer->body = *body;
            transfer->url = endpoint.toEncoded();
            // A database on this machine is what marks a test deployment; deliverTo() uses the
            // same test, so both judge an endpoint alike.
            transfer->testDeploymentEndpoint =
                push::isTestDeploymentEndpoint(endpoint, isLoopbackHost(m_active.database.host()));
            // Straight to the push service, never through a proxy: the address the
            // connection goes to is the one checked.
            loopback = true;
            // Seconds the push service may hold the message for an unreachable phone: a day for a
            // finished task, an hour for a waiting session.
            const int ttl = job.notice.state == PushNotice::State::Done ? 86400 : 3600;
            // "Expect:" without a value makes curl leave that header out, so it does not wait for
            // a "100 Continue" before sending the body. curl_slist_append() copies each text, so
            // the temporaries may go.
            for (const QByteArray &header :
                 {QByteArray("TTL: ") + QByteArray::number(ttl), QByteArray("Urgency: high"),
                  QByteArray("Topic: ") + push::pushTopic(ref, job.notice.pid),
                  QByteArray("Content-Encoding: aes128gcm"), QByteArray("Content-Type: application/octet-stream"),
                  QByteArray("Authorization: ") + authorization, QByteArray("Expect:")})
                transfer->headers = curl_slist_append(transfer->headers, header.constData());
            break;
        }
        }
        // Moved only now, because the cases above still read from job.
        transfer->job = std::move(job);

        CURL *easy = curl_easy_init();
        if (!easy) {
            finished();
            return;
        }
        // Moving the unique_ptr into m_transfers below does not move the Transfer itself, so this
        // pointer stays good for the callbacks.
        Transfer *t = transfer.get();
        curl_easy_setopt(easy, CURLOPT_URL, t->url.constData());
        // Replaces only the method word of the request; the body comes from POSTFIELDS below.
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method);
        if (t->job.kind == Job::Kind::Deliver) {
            // The encrypted body may contain zero bytes, so curl must be given its length and not
            // measure it as a string.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t->body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->body.constData());
        }
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers);
        if (t->job.kind == Job::Kind::Deliver) {
            curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openCheckedSocket);
            curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, t);
            // A kept connection to the database may share the endpoint's name and port,
            // but was opened unchecked.
            curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        }
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "Vantrel-Monitor");
        // Keeps curl from using signals for its timeouts, which would concern the whole process
        // and not just this thread.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR,
                         t->job.kind == Job::Kind::Deliver && !t->testDeploymentEndpoint ? "https" : "http,https");
        // Never follow a redirect: the message goes where the subscription says, or nowhere.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps curl from resolving "/../" or "/./" in the path, so the path is requested as it
        // was written.
        curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
        // Covers the whole request, connecting included. When it runs out, collect() reports
        // status 0 and the job goes to retry().
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(m_options.requestDeadlineMs));
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(m_options.connectTimeoutMs));
        // An empty string switches the proxy off, including one named by environment variables;
        // leaving the option unset would not.
        if (loopback)
            curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, keepHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, t);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keepBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
        if (curl_multi_add_handle(m_multi, easy) != CURLM_OK) {
            curl_easy_cleanup(easy);
            finished();
            return;
        }
        m_transfers.emplace(easy, std::move(transfer));
    }

    // Settles the requests curl has finished and returns how many there were, which tells run()
    // whether to go round again.
    int collect()
    {
        int count = 0;
        int left = 0;
        while (CURLMsg *message = curl_multi_info_read(m_multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            CURL *easy = message->easy_handle;
            const auto found = m_transfers.find(easy);
            if (found == m_transfers.end())
                continue;
            // Takes the Transfer out of the map but keeps it alive to the end of this round, past
            // the cleanup of the handle that points into it.
            std::unique_ptr<Transfer> transfer = std::move(found->second);
            m_transfers.erase(found);
            // 0 stands for "no answer". A timeout stays 0 and is retried; a 201 whose body went
            // over the limit still counts as 201, delivered.
            long status = 0;
            // An answer cut short for its size was still an answer: its status counts, so
            // that a delivered message is not sent again.
            if (message->data.result == CURLE_OK || (message->data.result == CURLE_WRITE_ERROR && transfer->tooLarge))
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            // The message belongs to curl and is no longer valid after this call, so its result
            // had to be read before.
            curl_multi_remove_handle(m_multi, easy);
            curl_easy_cleanup(easy);
            settle(*transfer, status);
            ++count;
        }
        return count;
    }

    // What to say of where a job goes: the push service's host, or "the database".
    QString place(const Job &job) const
    {
        if (job.kind == Job::Kind::Deliver)
            return hostOf(QUrl(job.endpoint));
        return QStringLiteral("the database");
    }

    // Decides what follows from an answer. Each path ends in exactly one finished(), or hands the
    // job to retry(), which keeps it counted.
    void settle(Transfer &transfer, long status)
    {
        Job &job = transfer.job;
        const QString pid = QString::number(job.notice.pid);
        // Both conditions are needed: with a status, another address of the name was accepted and
        // answered. A refusal is final, since trying again would only repeat the lookup.
        if (transfer.refusedAddress && status == 0) {
            logLine(kWarning + QStringLiteral("Not sending alerts to ") + writtenText(QUrl(job.endpoint).host())
                    + QStringLiteral(": its name leads to this machine, a private network or another port"));
            finished();
            return;
        }
        // No answer, or one that asks to come back later.
        if (status == 0 || status == 408 || status == 429 || status >= 500) {
            retry(std::move(job), status, transfer.retryAfterMs);
            return;
        }
        switch (job.kind) {
        case Job::Kind::Fetch:
            if (status == 200)
                readEachSlot(job, transfer);
            else
                logLine(kWarning + QStringLiteral("The database refused to list the phones (HTTP %1); alert for PID ")
                                   .arg(status)
                        + pid + QStringLiteral(" dropped"));
            break;
        case Job::Kind::Slot:
            if (status == 200)
                deliverTo(job, transfer);
            else
                logLine(kWarning + QStringLiteral("The database refused to show the phone in slot %1 (HTTP %2); no alert "
                                                  "for PID ")
                                       .arg(job.slot)
                                       .arg(status)
                        + pid + QStringLiteral(" to it"));
            break;
        case Job::Kind::Deliver:
            if (status >= 200 && status < 300) {
                logLine(kTag + QStringLiteral("Alert for PID ") + pid + QStringLiteral(" delivered to ")
                        + place(job));
            } else if (status == 404 || status == 410) {
                logLine(kTag + place(job) + QStringLiteral(" says a phone's subscription is gone (HTTP %1); removing it")
                                                .arg(status));
                // The phone may have written a new subscription into the slot since it
                // was read: the slot goes only while it still holds the gone one.
                Job check;
                // A fresh Job, so its attempts start at 0 again and the alert's texts are left
                // behind; the PID is all that is copied of the notice.
                check.kind = Job::Kind::Check;
                check.generation = job.generation;
                check.code = job.code;
                check.slot = job.slot;
                check.endpoint = job.endpoint;
                check.notice.pid = job.notice.pid;
                queue(std::move(check));
            } else {
                logLine(kWarning + place(job) + QStringLiteral(" refused the alert for PID ") + pid
                        + QStringLiteral(" (HTTP %1); dropped").arg(status));
            }
            break;
        case Job::Kind::Check:
            if (status == 200) {
                const QJsonObject held = QJsonDocument::fromJson(transfer.answer).object();
                // Only a slot that still holds the very endpoint reported gone is removed. An
                // empty slot needs neither removal nor a log line.
                if (held.value(QStringLiteral("endpoint")).toString() == job.endpoint) {
                    Job removal = job;
                    removal.kind = Job::Kind::Remove;
                    // The removal gets its full number of attempts, however many the Check used
                    // up.
                    removal.attempt = 0;
                    removal.etag = transfer.etag;
                    queue(std::move(removal));
                } else if (!held.isEmpty()) {
                    logLine(kTag + QStringLiteral("The phone has subscribed anew in the meantime; its subscription stays"));
                }
            } else {
                logLine(kWarning + QStringLiteral("The database refused to show a gone subscription (HTTP %1); kept")
                                       .arg(status));
            }
            break;
        case Job::Kind::Remove:
            // 412 answers the if-match condition: the slot changed between Check and Remove, so
            // the database kept it.
            if (status == 412)
                logLine(kTag + QStringLiteral("The phone has subscribed anew in the meantime; its subscription stays"));
            else if (status < 200 || status >= 300)
                logLine(kWarning + QStringLiteral("The database refused to remove a gone subscription (HTTP %1)")
                                   .arg(status));
            break;
        }
        finished();
    }

    void retry(Job job, long status, std::optional<qint64> retryAfterMs)
    {
        const QString why = status == 0 ? QStringLiteral("unreachable") : QStringLiteral("HTTP %1").arg(status);
        // Counts the failure just seen, so maxAttempts is the total number of tries: with 1 there
        // is no retry at all.
        ++job.attempt;
        if (job.attempt >= m_options.maxAttempts) {
            logLine(kWarning + QStringLiteral("Gave up on ") + place(job) + QStringLiteral(" after %1 attempts (")
                                                                            .arg(job.attempt)
                    + why + QStringLiteral(")"));
            finished();
            return;
        }
        // Doubles per failure: from 1000 ms the pauses are 1000, 2000, 4000. Stopping the shift at
        // 20 keeps the 64-bit product from overflowing for any int delay.
        qint64 delay = qint64(m_options.initialRetryDelayMs) << std::min(job.attempt - 1, 20);
        if (retryAfterMs) // never sooner than the first pause: "0" must not make a burst
            delay = std::max<qint64>(*retryAfterMs, m_options.initialRetryDelayMs);
        // Comes last, so that it also limits what the server asked for: with a maximum of 60000
        // ms, a Retry-After of 120 seconds waits 60.
        delay = std::min<qint64>(delay, m_options.maxRetryDelayMs);
        logLine(kTag + place(job) + QStringLiteral(": ") + why + QStringLiteral("; trying again in ")
                + QString::number(delay / 1000.0) + QStringLiteral(" s"));
        job.notBeforeMs = monotonicMs() + delay;
        m_waiting.push_back(std::move(job)); // still pending: no count change
    }

    // users/<code>/push?shallow=true: {"s0": true, "s4": true, …}. Each slot is read on
    // its own.
    void readEachSlot(const Job &fetch, const Transfer &transfer)
    {
        const QString pid = QString::number(fetch.notice.pid);
        const QJsonDocument document = QJsonDocument::fromJson(transfer.answer);
        // "null" is how the database says that nothing is stored there: no phones, hence no jobs
        // and no warning.
        if (transfer.tooLarge || (!document.isObject() && transfer.answer.trimmed() != "null")) {
            logLine(kWarning + QStringLiteral("The list of phones could not be read (")
                    + (transfer.tooLarge ? QStringLiteral("over %1 KiB").arg(kMaxAnswerBytes / 1024)
                                         : QStringLiteral("not a JSON object"))
                    + QStringLiteral("); alert for PID ") + pid + QStringLiteral(" dropped"));
            return;
        }
        // The pattern is anchored, so only "s0" to "s9" match and one alert leads to at most ten
        // Slot jobs, however long the list is.
        static const QRegularExpression slotPattern(QRegularExpression::anchoredPattern(QStringLiteral("s[0-9]")));
        const QStringList names = document.object().keys();
        int others = 0;
        for (const QString &slot : names) {
            if (!slotPattern.match(slot).hasMatch()) {
                ++others;
                continue;
            }
            Job job;
            job.kind = Job::Kind::Slot;
            // Inherited, not read from m_active: if the settings changed while the list was on its
            // way, the new jobs are dropped with the rest.
            job.generation = fetch.generation;
            job.code = fetch.code;
            job.notice = fetch.notice;
            job.slot = slot;
            queue(std::move(job));
        }
        if (others > 0)
            logLine(kWarning + QStringLiteral("%1 entries of the list of phones are no subscription slot; not used")
                                   .arg(others));
    }

    // users/<code>/push/<slot>: {"endpoint", "keys": {"p256dh", "auth"}, "createdAt"}
    void deliverTo(const Job &slotJob, const Transfer &transfer)
    {
        if (transfer.tooLarge) {
            logLine(kWarning + QStringLiteral("The phone in slot %1 could not be read (over %2 KiB); not used")
                                   .arg(slotJob.slot)
                                   .arg(kMaxAnswerBytes / 1024));
            return;
        }
        const QJsonDocument document = QJsonDocument::fromJson(transfer.answer);
        if (!document.isObject())
            return; // gone since the list was read
        const QJsonObject subscription = document.object();
        const QString endpoint = subscription.value(QStringLiteral("endpoint")).toString();
        const QJsonObject keys = subscription.value(QStringLiteral("keys")).toObject();
        const auto p256dh = push::base64UrlDecode(keys.value(QStringLiteral("p256dh")).toString().toLatin1());
        const auto auth = push::base64UrlDecode(keys.value(QStringLiteral("auth")).toString().toLatin1());
        const QString problem = push::endpointProblem(endpoint, isLoopbackHost(m_active.database.host()));
        // An empty endpoint is left to the malformed check below, as there is no host to name.
        if (!endpoint.isEmpty() && !problem.isEmpty()) {
            // One line per refused endpoint, naming its host only: the rest of it is the
            // phone's token.
            const QString host = QUrl(endpoint, QUrl::StrictMode).host();
            logLine(kWarning + QStringLiteral("Not sending alerts to ")
                    + (host.isEmpty() ? QStringLiteral("(no host)") : writtenText(host.left(253)))
                    + QStringLiteral(": ") + problem);
            return;
        }
        // Web Push fixes both sizes: the phone's public key is an uncompressed P-256 point of 1 +
        // 32 + 32 bytes, the auth secret 16 bytes.
        if (endpoint.isEmpty() || !p256dh || p256dh->size() != 65 || !auth || auth->size() != 16) {
            logLine(kWarning + QStringLiteral("The phone in slot %1 is malformed; not used").arg(slotJob.slot));
            return;
        }
        Job job;
        job.kind = Job::Kind::Deliver;
        job.generation = slotJob.generation;
        job.code = slotJob.code;
        job.notice = slotJob.notice;
        job.slot = slotJob.slot;
        job.endpoint = endpoint;
        job.p256dh = *p256dh;
        job.auth = *auth;
        queue(std::move(job));
    }

    std::shared_ptr<Shared> m_shared;
    CURLM *const m_multi;
    const PushOptions m_options;
    Active m_active;
    // Jobs not yet started, including those in a back-off; all of them are counted in pending.
    std::vector<Job> m_waiting;
    // Requests under way, keyed by the handle curl names when one ends.
    std::map<CURL *, std::unique_ptr<Transfer>> m_transfers;
};

// The callers' side of the sender: its methods change Shared under the mutex and wake the thread,
// and none of them does network work.
class PushSender final : public PushChannel
{
public:
    PushSender(CURLM *multi, const PushOptions &options)
        : m_shared(std::make_shared<Shared>()), m_multi(multi),
          m_worker(std::make_unique<Worker>(m_shared, multi, options)), m_maxPending(options.maxPending)
    {
        // The thread only borrows the worker, which is why the destructor waits for it before
        // freeing the worker.
        m_thread.reset(QThread::create([worker = m_worker.get()] { worker->run(); }));
        m_thread->setObjectName(QStringLiteral("vantrel-push"));
        m_thread->start();
    }

    // The order matters: set the flag, wake the thread, wait for its end, let the worker release
    // its easy handles, and only then clean up the multi handle they belonged to.
    ~PushSender() override
    {
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            m_shared->stopping = true;
        }
        // The one call on a multi handle that curl permits from another thread while the handle is
        // in use; send() and configure() rely on this too.
        curl_multi_wakeup(m_multi);
        m_thread->wait();
        m_worker.reset();
        curl_multi_cleanup(m_multi);
    }

    void send(const QString &code, const PushNotice &notice) override
    {
        Job job;
        job.kind = Job::Kind::Fetch;
        job.code = code;
        job.notice = notice;
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            // While alerts are off the notice is dropped silently; configure() has already logged
            // why.
            if (!m_on)
                return;
            // The count includes follow-up jobs and back-offs, so one alert to several phones can
            // take up several places.
            if (m_shared->pending >= m_maxPending) {
                // Warns once per full spell; the next alert that is accepted arms the warning
                // again.
                if (!std::exchange(m_saidFull, true))
                    logLine(kWarning + QStringLiteral("Too many alerts waiting; new ones are dropped until they leave"));
                return;
            }
            m_saidFull = false;
            // Stamped under the same lock that configure() takes to raise the number, so an alert
            // belongs clearly to the old or the new settings.
            job.generation = m_shared->generation;
            ++m_shared->pending;
            m_shared->incoming.push_back(std::move(job));
        }
        curl_multi_wakeup(m_multi);
    }

    void configure(const PushSettings &settings) override
    {
        // Worked out before taking the lock, since it parses the key and needs nothing shared.
        const QString reason = offReason(settings);
        bool say = false;
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            // The same settings again (a Save that changed something else) keep what waits.
            const PushSettings &old = m_shared->settings;
            // The first call always takes the settings over, even if they equal the empty
            // defaults.
            if (!m_said || old.databaseUrl != settings.databaseUrl || old.privateKey != settings.privateKey
                || old.subject != settings.subject) {
                m_shared->settings = settings;
                ++m_shared->generation;
            }
            m_on = reason.isEmpty();
            // The exchange stands on the left so that it always runs and stores the reason. A line
            // is logged when the reason changes, and on the first call even if it is empty.
            say = std::exchange(m_reason, reason) != reason || !m_said;
            m_said = true;
        }
        // Lets the thread drop jobs of the old settings now instead of at its next wake-up.
        curl_multi_wakeup(m_multi);
        if (say)
            logLine(reason.isEmpty() ? kTag + QStringLiteral("Phone alerts on")
                                     : (settings.privateKey.trimmed().isEmpty() ? kTag : kWarning)
                        + QStringLiteral("Phone alerts off: ") + reason);
    }

    bool isOn() const override
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        return m_on;
    }

    // Returns false if jobs remain when the time is up. Back-offs count as pending, so an
    // unreachable host can use up the whole timeout.
    bool waitUntilIdle(int timeoutMs) override
    {
        std::unique_lock<std::mutex> lock(m_shared->mutex);
        return m_shared->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                          [this] { return m_shared->pending == 0; });
    }

private:
    // Declared before m_worker because members are initialised in this order and the worker's
    // construction copies this pointer.
    std::shared_ptr<Shared> m_shared;
    CURLM *const m_multi;
    std::unique_ptr<Worker> m_worker;
    std::unique_ptr<QThread> m_thread;
    const int m_maxPending;
    // Under m_shared->mutex.
    bool m_on = false;
    bool m_said = false;
    bool m_saidFull = false;
    QString m_reason;
};

} // namespace

std::unique_ptr<PushChannel> makePushSender(const PushSettings &settings, const PushOptions &options)
{
    // Curl's global setup belongs once in a process, however many senders are made and from
    // whichever threads.
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURLM *multi = curl_multi_init();
    if (!multi)
        return nullptr;
    // Brings the options into the ranges retry() counts on: a first pause of at least 1 ms, a
    // maximum not below it, and at least one attempt. Zeros in all three become 1, 1 and 1.
    PushOptions checked = options;
    checked.initialRetryDelayMs = std::max(checked.initialRetryDelayMs, 1);
    checked.maxRetryDelayMs = std::max(checked.maxRetryDelayMs, checked.initialRetryDelayMs);
    checked.maxAttempts = std::max(checked.maxAttempts, 1);
    auto sender = std::make_unique<PushSender>(multi, checked);
    // A new sender is off until this call, so it has to come before the first send().
    sender->configure(settings);
    return sender;
}

PushSettings pushSettings(const Preferences &preferences)
{
    PushSettings settings;
    settings.databaseUrl = databaseAddress(preferences).url;
    settings.privateKey = preferences.string(PreferenceKey::PushKey).value_or(QString());
    // Without one in the program (a machine without a display), a file the deployer made
    // with scripts/companion --make-push-keys.
    const QString file = qEnvironmentVariable("VANTREL_PUSH_KEY_FILE");
    // The key from the preferences wins; the file is consulted only when that one is empty.
    if (settings.privateKey.isEmpty() && !file.isEmpty()) {
        QFile keyFile(file);
        // The size limit keeps a wrongly named large file from being read into memory; a 32-byte
        // key takes only about 43 characters of base64url.
        if (keyFile.open(QIODevice::ReadOnly) && keyFile.size() <= 1024) {
            settings.privateKey = QString::fromLatin1(keyFile.readAll()).trimmed();
            if (keyFile.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther))
                logLine(kWarning + QStringLiteral("The push key file can be read by other users; keep it owner-only "
                                              "(chmod 600)"));
        } else {
            logLine(kWarning + QStringLiteral("The push key file (VANTREL_PUSH_KEY_FILE) cannot be read"));
        }
    }
    const QString companion = companionAddress(preferences).url;
    // Push services want a contact they can reach: the companion's https address, or a mailbox.
    settings.subject = companion.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)
        ? shownAddress(companion)
        : QStringLiteral("mailto:vantrel-monitor@localhost");
    return settings;
}

// Goes through the same steps as usableKey() but names the one that failed. The two must stay in
// agreement, or a key accepted here would leave alerts off.
QString pushKeyProblem(const QString &key)
{
    const std::optional<QByteArray> raw = push::base64UrlDecode(key.trimmed().toLatin1());
    if (!raw)
        return QStringLiteral("Not base64url text: paste the private key scripts/companion printed.");
    if (raw->size() != 32)
        return QStringLiteral("Not a P-256 private key (32 bytes expected, %1 given).").arg(raw->size());
    if (!push::P256Key::fromPrivate(*raw))
        return QStringLiteral("Not a P-256 private key.");
    return QString();
}

// Derives the public key from the private one, so the two cannot drift apart; an unusable private
// key gives an empty string.
QString pushPublicKey(const QString &privateKey)
{
    const std::optional<push::P256Key> key = usableKey(privateKey);
    return key ? QString::fromLatin1(push::base64UrlEncode(key->publicPoint())) : QString();
}

} // namespace vantrel
