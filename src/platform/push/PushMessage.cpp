#include "PushMessage.h"

#include "PhoneAddresses.h"
#include "WebPushCrypto.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>

namespace vantrel::push {

QString pushRef(const QString &code)
{
    const QByteArray digest =
        QCryptographicHash::hash((QStringLiteral("vantrel-push:") + code).toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex().left(12));
}

QByteArray pushTopic(const QString &ref, qint64 pid)
{
    const QByteArray digest = QCryptographicHash::hash((ref + QLatin1Char(':') + QString::number(pid)).toUtf8(),
                                                       QCryptographicHash::Sha256);
    return base64UrlEncode(digest).left(32);
}

QByteArray pushPayload(const PushNotice &notice, const QString &ref)
{
    // Texts the user controls (a name, a folder) may be long; they are cut, longest first,
    // so that the message fits a push service's limit with room to spare.
    QString name = notice.name.left(200);
    QString folder = notice.folder.left(200);
    QString waitingFor = notice.waitingFor.left(200);
    QString task = notice.task.left(200);
    QString host = notice.host.left(255);
    for (;;) {
        QJsonObject payload{{QStringLiteral("v"), 1},
                            {QStringLiteral("ref"), ref},
                            {QStringLiteral("host"), host},
                            {QStringLiteral("pid"), QJsonValue(notice.pid)},
                            {QStringLiteral("name"), name},
                            {QStringLiteral("folder"), folder},
                            {QStringLiteral("state"), notice.state == PushNotice::State::Done
                                                          ? QStringLiteral("done")
                                                          : QStringLiteral("waiting")},
                            {QStringLiteral("at"), QJsonValue(notice.atMs)}};
        if (notice.state == PushNotice::State::Waiting)
            payload.insert(QStringLiteral("waitingFor"), waitingFor);
        if (notice.seconds)
            payload.insert(QStringLiteral("seconds"), QJsonValue(*notice.seconds));
        if (!task.isEmpty())
            payload.insert(QStringLiteral("task"), task);
        if (notice.failed)
            payload.insert(QStringLiteral("failed"), true);
        const QByteArray json = QJsonDocument(payload).toJson(QJsonDocument::Compact);
        if (json.size() <= kMaxPayloadBytes)
            return json;
        QString *longest = &name;
        for (QString *text : {&folder, &waitingFor, &host, &task})
            if (text->size() > longest->size())
                longest = text;
        longest->truncate(longest->size() / 2);
    }
}

QString endpointProblem(const QString &endpoint, bool testDeployment)
{
    if (endpoint.size() > 1000)
        return QStringLiteral("address too long");
    const QUrl url(endpoint, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty())
        return QStringLiteral("not an address");
    if (!url.userInfo().isEmpty())
        return QStringLiteral("address with a user name");
    if (testDeployment && isLoopbackHost(url.host())
        && (scheme == QLatin1String("https") || scheme == QLatin1String("http")))
        return QString();
    if (scheme != QLatin1String("https"))
        return QStringLiteral("not https");
    // Push services are reached by name; an address or this machine's name points at
    // something else.
    if (!QHostAddress(url.host()).isNull() || isLoopbackHost(url.host()))
        return QStringLiteral("not a push service's host name");
    return QString();
}

QString endpointOrigin(const QUrl &endpoint)
{
    QUrl origin = endpoint.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
    // An origin names a scheme's own port only implicitly.
    const QString scheme = origin.scheme().toLower();
    if ((scheme == QLatin1String("https") && origin.port() == 443) || (scheme == QLatin1String("http") && origin.port() == 80))
        origin.setPort(-1);
    return origin.toString(QUrl::FullyEncoded);
}

} // namespace vantrel::push
