#pragma once

// Helpers for tests run through tests/support/with-push-service.sh (and
// with-firebase-server.sh): subscribe at the loopback push service as a phone's
// browser would, read back what it decrypted, script its answers, and put the
// subscription where the program reads it.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>

#include <functional>

namespace vantrel::testing {

struct HttpAnswer
{
    int status = 0; // 0: no answer
    QByteArray body;
};

// One request to a loopback server, waited for (10 s at most) with the event loop running.
inline HttpAnswer httpRequest(const QByteArray &method, const QUrl &url, const QByteArray &body = QByteArray(),
                              const QByteArray &contentType = "application/json")
{
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(url);
    if (!body.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    QNetworkReply *reply = manager.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    HttpAnswer answer;
    if (reply->isFinished()) {
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = reply->readAll();
    }
    reply->abort();
    reply->deleteLater();
    return answer;
}

inline QJsonValue jsonOf(const QByteArray &body)
{
    const QJsonDocument wrapped = QJsonDocument::fromJson("[" + body + "]");
    return wrapped.isArray() ? wrapped.array().at(0) : QJsonValue(QJsonValue::Undefined);
}

class PushService
{
public:
    QString url() const { return qEnvironmentVariable("VANTREL_TEST_PUSH_URL"); }

    struct Subscription
    {
        QString endpoint;
        QString p256dh;
        QString auth;
        QString clientHash;
        // As the companion stores it under users/<code>/push/<slot>.
        QJsonObject document(qint64 createdAt = 1) const
        {
            return {{"endpoint", endpoint}, {"keys", QJsonObject{{"p256dh", p256dh}, {"auth", auth}}},
                    {"createdAt", createdAt}};
        }
    };

    // A subscription for the application server key (base64url public key), or one
    // with an empty endpoint when the service refused.
    Subscription subscribe(const QString &applicationServerKey) const
    {
        const HttpAnswer answer = post(QStringLiteral("/subscribe"),
                                       QJsonObject{{"applicationServerKey", applicationServerKey}});
        const QJsonObject data = jsonOf(answer.body).toObject().value("data").toObject();
        return {data.value("endpoint").toString(), data.value("keys").toObject().value("p256dh").toString(),
                data.value("keys").toObject().value("auth").toString(), data.value("clientHash").toString()};
    }

    // The messages the service decrypted for the subscription, oldest first.
    QStringList messages(const Subscription &subscription) const
    {
        const HttpAnswer answer =
            post(QStringLiteral("/get-notifications"), QJsonObject{{"clientHash", subscription.clientHash}});
        QStringList texts;
        for (const QJsonValue &message :
             jsonOf(answer.body).toObject().value("data").toObject().value("messages").toArray())
            texts << message.toString();
        return texts;
    }

    // Waits until the service holds at least `count` messages for the subscription.
    QStringList waitForMessages(const Subscription &subscription, int count, int timeoutMs) const
    {
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            const QStringList texts = messages(subscription);
            if (texts.size() >= count || waited.elapsed() > timeoutMs)
                return texts;
            QThread::msleep(200);
        }
    }

    // Every message posted to the subscription: {at, status, headers: {ttl, urgency, topic, …}}.
    QJsonArray attempts(const Subscription &subscription) const
    {
        return jsonOf(post(QStringLiteral("/attempts/") + subscription.clientHash, QJsonObject()).body)
            .toObject()
            .value("data")
            .toArray();
    }

    bool expire(const Subscription &subscription) const
    {
        return post(QStringLiteral("/expire-subscription/") + subscription.clientHash, QJsonObject()).status == 200;
    }

    bool throttle(const Subscription &subscription, int count, const QString &retryAfter) const
    {
        return post(QStringLiteral("/throttle/") + subscription.clientHash,
                    QJsonObject{{"count", count}, {"retryAfter", retryAfter}})
                   .status
            == 200;
    }

private:
    HttpAnswer post(const QString &path, const QJsonObject &body) const
    {
        return httpRequest("POST", QUrl(url() + path), QJsonDocument(body).toJson(QJsonDocument::Compact));
    }
};

// The loopback database's REST API, for what the official SDK's reader is too slow for.
inline QUrl databaseNodeUrl(const QString &path)
{
    return QUrl(qEnvironmentVariable("VANTREL_TEST_DATABASE_URL") + QLatin1Char('/') + path + QStringLiteral(".json"));
}

inline bool putNode(const QString &path, const QJsonValue &value)
{
    const QByteArray body = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    const HttpAnswer answer = httpRequest("PUT", databaseNodeUrl(path), body.mid(1, body.size() - 2));
    return answer.status == 200;
}

inline QJsonValue getNode(const QString &path)
{
    const HttpAnswer answer = httpRequest("GET", databaseNodeUrl(path));
    return answer.status == 200 ? jsonOf(answer.body) : QJsonValue(QJsonValue::Undefined);
}

// Reads `path` until `accept` holds or `timeoutMs` has passed; the last value read.
inline QJsonValue getNodeUntil(const QString &path, const std::function<bool(const QJsonValue &)> &accept,
                               int timeoutMs)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const QJsonValue value = getNode(path);
        if (accept(value) || waited.elapsed() > timeoutMs)
            return value;
        QThread::msleep(200);
    }
}

} // namespace vantrel::testing
