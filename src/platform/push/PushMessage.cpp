/*
 * Builds the content of a phone alert and judges where it may be sent, in functions that share no
 * state. A destination is judged twice: endpointProblem reads the written URL before any lookup,
 * and isAllowedPushAddress reads the numeric address a connection is about to use. Both have one
 * exception, for a test deployment on this machine, which isTestDeploymentEndpoint defines.
 */
#include "PushMessage.h"

#include "PhoneAddresses.h"
#include "WebPushCrypto.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <iterator>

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
    // The 32-byte digest gives 43 base64url characters without padding; Web Push allows a Topic of
    // at most 32.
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
    // The size is known only after escaping and UTF-8 encoding, so each round builds the whole
    // object again. Four texts of 200 characters and a host of 255, at three bytes each, already
    // make 3165 bytes, over the limit of 3000.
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
        // Lengths are compared in UTF-16 units, and on a tie the earlier text is cut, the name
        // first: 200 characters become 100, then the next longest is halved.
        longest->truncate(longest->size() / 2);
    }
}

QString endpointProblem(const QString &endpoint, bool testDeployment)
{
    if (endpoint.size() > 1000)
        return QStringLiteral("address too long");
    // Runs before QUrl parses the text, so that spaces, control characters and invisible format
    // characters are refused as written.
    for (const QChar c : endpoint) {
        if (c.unicode() < 0x21 || c.unicode() == 0x7f || c.category() == QChar::Other_Format)
            return QStringLiteral("not an address");
    }
    const QUrl url(endpoint, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty())
        return QStringLiteral("not an address");
    if (!url.userInfo().isEmpty())
        return QStringLiteral("address with a user name");
    // Skips the https, host name and port rules below, but not the checks above. With
    // testDeployment set, http to localhost on port 8080 passes; without it the same endpoint is
    // "not https".
    if (isTestDeploymentEndpoint(url, testDeployment))
        return QString();
    if (scheme != QLatin1String("https"))
        return QStringLiteral("not https");
    const QString host = url.host().toLower();
    // "localhost." and "127.0.0.1." reach this machine as the names without the dot do;
    // curl resolves "*.localhost" to it itself.
    if (host.endsWith(QLatin1Char('.')))
        return QStringLiteral("a host name ending in a dot");
    // Push services are reached by name; an address or this machine's name points at
    // something else.
    if (!QHostAddress(host).isNull() || isLoopbackHost(host) || host.endsWith(QLatin1String(".localhost")))
        return QStringLiteral("not a push service's host name");
    // port(443) yields 443 when no port is written, so both spellings pass.
    if (url.port(443) != 443)
        return QStringLiteral("not port 443");
    return QString();
}

bool isTestDeploymentEndpoint(const QUrl &endpoint, bool testDeployment)
{
    const QString scheme = endpoint.scheme().toLower();
    return testDeployment && isLoopbackHost(endpoint.host())
        && (scheme == QLatin1String("https") || scheme == QLatin1String("http"));
}

namespace {

bool isPublicIpv4(quint32 a)
{
    struct Block
    {
        quint32 base;
        int bits;
    };
    static constexpr Block blocked[] = {
        {0x00000000, 8},  // "this network"
        {0x0A000000, 8},  // private
        {0x64400000, 10}, // shared (carrier-grade NAT)
        {0x7F000000, 8},  // loopback
        {0xA9FE0000, 16}, // link-local, cloud metadata services
        {0xAC100000, 12}, // private
        {0xC0000000, 24}, // protocol assignments
        {0xC0000200, 24}, // documentation
        {0xC0586300, 24}, // 6to4 relays
        {0xC0A80000, 16}, // private
        {0xC6120000, 15}, // benchmarking
        {0xC6336400, 24}, // documentation
        {0xCB007100, 24}, // documentation
        {0xE0000000, 3},  // multicast, reserved, broadcast
    };
    for (const Block &block : blocked) {
        // The prefix lengths run from 3 to 24, so the shift stays between 8 and 29. A length of 0
        // would shift by 32, which is undefined for a 32-bit value.
        const quint32 mask = ~quint32(0) << (32 - block.bits);
        if ((a & mask) == block.base)
            return false;
    }
    return true;
}

} // namespace

bool isAllowedPushAddress(const QHostAddress &address, int port, bool testDeploymentEndpoint)
{
    if (address.isNull())
        return false;
    // The port is deliberately free here, but the address must be loopback: a test endpoint may
    // not lead to a public one.
    if (testDeploymentEndpoint)
        return address.isLoopback();
    if (port != 443)
        return false;
    bool isIpv4 = false;
    const quint32 v4 = address.toIPv4Address(&isIpv4); // also an IPv4-mapped IPv6 address
    if (isIpv4)
        return isPublicIpv4(v4);
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    // NAT64's well-known prefix carries an IPv4 address in its last four bytes.
    static constexpr quint8 nat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    // The IPv4 rules decide for the embedded address: 64:ff9b::7f00:1 reads as 0x7F000001,
    // loopback, and is refused.
    if (std::equal(std::begin(nat64), std::end(nat64), v6.c))
        return isPublicIpv4(quint32(v6[12]) << 24 | quint32(v6[13]) << 16 | quint32(v6[14]) << 8 | v6[15]);
    // Global unicast only (2000::/3), without 2001::/23 (Teredo, protocol assignments),
    // 2001:db8::/32 (documentation) and 2002::/16 (6to4).
    if ((v6[0] & 0xe0) != 0x20)
        return false;
    // Masking the low bit of the third byte leaves 23 fixed bits: 2001:1ff:: is refused here,
    // 2001:200:: is not.
    if (v6[0] == 0x20 && v6[1] == 0x01 && (v6[2] & 0xfe) == 0x00)
        return false;
    if (v6[0] == 0x20 && v6[1] == 0x01 && v6[2] == 0x0d && v6[3] == 0xb8)
        return false;
    if (v6[0] == 0x20 && v6[1] == 0x02)
        return false;
    return true;
}

QString endpointOrigin(const QUrl &endpoint)
{
    QUrl origin = endpoint.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
    // An origin names a scheme's own port only implicitly.
    const QString scheme = origin.scheme().toLower();
    // The explicit default port is dropped so that the text matches the usual form of an origin;
    // port 8443 would stay in it.
    if ((scheme == QLatin1String("https") && origin.port() == 443) || (scheme == QLatin1String("http") && origin.port() == 80))
        origin.setPort(-1);
    return origin.toString(QUrl::FullyEncoded);
}

} // namespace vantrel::push
