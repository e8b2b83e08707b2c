// One ntfy publish through libcurl, waited for on the caller's thread (a sender thread
// or the dialog's test, never the main thread).

#include "AlertTargets.h"

#include "PhoneAddresses.h"
#include "Secrets.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace vantrel {

// Publishes one alert with a single blocking POST and turns the result into an AlertOutcome.
// ntfyRequest supplies the address, headers and body; the three libcurl callbacks then run inside
// curl_easy_perform and share one Exchange on the stack, which carries the cancel flag in and the
// start of the answer and any Retry-After out. Afterwards curl's own result is judged first, and
// the HTTP status only when the transfer completed.
AlertOutcome deliverNtfy(const AlertTarget &target, const AlertMessage &message, const AlertDeliveryOptions &options,
                         const std::atomic<bool> *cancel);

namespace {

constexpr qint64 kMaxAnswerBytes = 16 * 1024;

struct Exchange
{
    QByteArray answer;
    std::optional<qint64> retryAfterMs;
    const std::atomic<bool> *cancel = nullptr;
};

// libcurl passes one header line per call, without a terminating null, so the length comes from
// size * count. Returning any other number would make curl fail the transfer.
size_t keepHeader(char *data, size_t size, size_t count, void *user)
{
    auto *exchange = static_cast<Exchange *>(user);
    const QByteArray line = QByteArray(data, qsizetype(size * count)).trimmed();
    if (line.toLower().startsWith("retry-after:")) {
        const QByteArray value = line.mid(12).trimmed();
        bool number = false;
        const qint64 seconds = value.toLongLong(&number);
        // "120" becomes 120000 ms, and anything above a day is cut to a day before multiplying, so
        // the product cannot overflow. A negative number falls through to the date reading, fails
        // there and leaves the wait unset.
        if (number && seconds >= 0) {
            exchange->retryAfterMs = std::min<qint64>(seconds, 86400) * 1000;
        } else {
            const QDateTime at = QDateTime::fromString(QString::fromLatin1(value), Qt::RFC2822Date);
            // A date already past gives 0, not a negative wait.
            if (at.isValid())
                exchange->retryAfterMs = std::clamp<qint64>(QDateTime::currentDateTimeUtc().msecsTo(at), 0, 86400000);
        }
    }
    return size * count;
}

size_t keepBody(char *data, size_t size, size_t count, void *user)
{
    auto *exchange = static_cast<Exchange *>(user);
    // Never negative, since each append stops at the limit: with 16,000 bytes held, a 1,000-byte
    // piece adds only 384.
    const qint64 room = kMaxAnswerBytes - exchange->answer.size();
    exchange->answer.append(data, qsizetype(std::clamp<qint64>(qint64(size * count), 0, room)));
    return size * count; // the rest is read and dropped: only its status matters
}

int progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto *exchange = static_cast<const Exchange *>(user);
    // Any value but 0 makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK.
    return exchange->cancel && exchange->cancel->load() ? 1 : 0;
}

// What ntfy's error answer says: {"code":40101,"http":401,"error":"unauthorized",…}.
QString answerText(const QByteArray &answer)
{
    const QJsonObject object = QJsonDocument::fromJson(answer).object();
    QString text = object.value(QStringLiteral("error")).toString();
    if (text.isEmpty() && !object.isEmpty())
        return QString();
    // No JSON object with members, such as a proxy's HTML page: its first 200 bytes serve instead.
    if (text.isEmpty())
        text = QString::fromUtf8(answer.left(200)).simplified();
    return writtenText(text.left(200));
}

} // namespace

AlertOutcome deliverNtfy(const AlertTarget &target, const AlertMessage &message, const AlertDeliveryOptions &options,
                         const std::atomic<bool> *cancel)
{
    static std::once_flag curlReady;
    // Several sender threads may arrive here together; the others wait until the one
    // initialisation is done.
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    AlertOutcome outcome;
    const std::optional<NtfyRequest> request = ntfyRequest(target, message);
    // Not transient: the same target would fail the same way on every try.
    if (!request) {
        outcome.detail = QStringLiteral("not a usable ntfy topic URL");
        return outcome;
    }
    CURL *easy = curl_easy_init();
    if (!easy) {
        outcome.transient = true;
        outcome.detail = QStringLiteral("no HTTP client");
        return outcome;
    }
    curl_slist *headers = nullptr;
    for (const QByteArray &header : request->headers)
        headers = curl_slist_append(headers, header.constData());
    // A name without a value removes curl's own Expect header, so the body is not held back for a
    // 100 Continue.
    headers = curl_slist_append(headers, "Expect:");
    Exchange exchange;
    exchange.cancel = cancel;
    curl_easy_setopt(easy, CURLOPT_URL, request->url.constData());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request->body.size()));
    // curl keeps only the pointer, so request must outlive the transfer; the same holds for the
    // header list.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request->body.constData());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Vantrel-Monitor");
    // Keeps curl's time-outs from using signals, which are unsafe with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // The credentials go where the user said, or nowhere: no redirect is followed.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(options.requestDeadlineMs));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(options.connectTimeoutMs));
    // Under 100 bytes a second for 10 s counts as a time-out, so a stalled server is given up
    // before the default 30 s deadline.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 100L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 10L);
    // An empty proxy also overrides one named in the environment, which could not reach this
    // machine's loopback.
    if (isLoopbackHost(QUrl(QString::fromUtf8(request->url)).host()))
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, keepHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keepBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
    // Without this curl never calls progress, and cancel would go unnoticed.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &exchange);

    const CURLcode result = curl_easy_perform(easy);
    long status = 0;
    if (result == CURLE_OK)
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);

    outcome.httpStatus = status;
    outcome.retryAfterMs = exchange.retryAfterMs;
    if (result != CURLE_OK) {
        // A cancelled delivery is not to be tried again; every other curl failure is.
        outcome.transient = result != CURLE_ABORTED_BY_CALLBACK;
        // curl's own words for the failure, never its error buffer (which names the address).
        outcome.detail = QString::fromUtf8(curl_easy_strerror(result));
    } else if (status >= 200 && status < 300) {
        outcome.delivered = true;
    } else {
        // Other answers are final: a 401, but also a 302, as redirects are not followed.
        outcome.transient = status == 408 || status == 429 || status >= 500;
        outcome.detail = answerText(exchange.answer);
        if (status == 413)
            outcome.detail = QStringLiteral("message too large for this server") +
                (outcome.detail.isEmpty() ? QString() : QStringLiteral(" (") + outcome.detail + QLatin1Char(')'));
    }
    return outcome;
}

} // namespace vantrel
