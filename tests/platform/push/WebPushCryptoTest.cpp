// Web Push encryption and VAPID signatures against the published example and each other.

#include "push/PushMessage.h"
#include "push/WebPushCrypto.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace vantrel::push;

namespace {

// Reports bad text as a non-fatal failure and returns empty bytes, because gtest's ASSERT macros
// need a function returning void. That also lets Example use it in its member initialisers, and
// the later comparisons then fail too.
QByteArray decoded(const char *text)
{
    const std::optional<QByteArray> bytes = base64UrlDecode(QByteArrayView(text));
    EXPECT_TRUE(bytes.has_value()) << text;
    return bytes.value_or(QByteArray());
}

// RFC 8291, Appendix A: every input of the example and the message it gives.
struct Example
{
    QByteArray plaintext = "When I grow up, I want to be a watermelon";
    QByteArray senderPrivate = decoded("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw");
    QByteArray senderPublic =
        decoded("BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8");
    QByteArray receiverPrivate = decoded("q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94");
    QByteArray receiverPublic =
        decoded("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4");
    QByteArray authSecret = decoded("BTBZMqHH6r4Tts7J_aSIgg");
    QByteArray salt = decoded("DGv6ra1nlYgDCS1FRnbzlw");
    // The whole encrypted body: 16 bytes of salt, 4 of record size, 1 of key length, the sender's
    // 65-byte public point, then the ciphertext with its tag. The salt and senderPublic above
    // therefore appear again inside it.
    QByteArray message = decoded(
        "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBr"
        "u3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN");
};

// The example fixes the salt and the sender key, which are otherwise new for each message, so the
// result is reproducible and can be compared whole. Encryption and decryption are each held to the
// published bytes; a mistake made alike in both would pass a mere round trip.
TEST(WebPushCrypto, PublishedExampleEncryptsAndDecryptsByteForByte)
{
    const Example example;
    const std::optional<P256Key> sender = P256Key::fromPrivate(example.senderPrivate);
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->publicPoint(), example.senderPublic);

    const std::optional<QByteArray> body =
        encryptMessage(example.plaintext, example.receiverPublic, example.authSecret, example.salt, *sender);
    ASSERT_TRUE(body);
    // Compared in text form, so a mismatch prints strings that can be held against the example.
    EXPECT_EQ(base64UrlEncode(*body), base64UrlEncode(example.message));

    const std::optional<P256Key> receiver = P256Key::fromPrivate(example.receiverPrivate);
    ASSERT_TRUE(receiver);
    EXPECT_EQ(receiver->publicPoint(), example.receiverPublic);
    // Neither the salt nor the sender's key is passed in: decryption has to take both from the
    // message header. A refusal gives nullopt, which equals no plaintext, so it fails here without
    // a separate check.
    EXPECT_EQ(decryptMessage(example.message, *receiver, example.authSecret), example.plaintext);
}

// The three-argument encryptMessage picks its own salt and sender key, so this test checks the
// header's layout and the round trip instead of fixed bytes. Then it changes one ingredient at a
// time, the receiver, the auth secret or a ciphertext byte, and each change alone must make
// decryption fail.
TEST(WebPushCrypto, FreshMessagesDecryptOnlyWithTheRightKeysAndUnaltered)
{
    const std::optional<P256Key> receiver = P256Key::generate();
    const std::optional<P256Key> stranger = P256Key::generate();
    ASSERT_TRUE(receiver && stranger);
    // Sixteen bytes, the length of a subscription's auth secret; the wrong one used below is
    // equally long, so it is refused for its value and not its size.
    const QByteArray auth = "0123456789abcdef";
    const QByteArray plaintext = QByteArray(3000, 'x');

    const std::optional<QByteArray> first = encryptMessage(plaintext, receiver->publicPoint(), auth);
    const std::optional<QByteArray> second = encryptMessage(plaintext, receiver->publicPoint(), auth);
    ASSERT_TRUE(first && second);
    // A new salt and sender key each time: equal plaintexts never look equal.
    EXPECT_NE(first->left(16), second->left(16));
    // The sender's public point starts at 21, after 16 bytes of salt, 4 of record size and 1 of
    // key length.
    EXPECT_NE(first->mid(21, 65), second->mid(21, 65));
    // An uncompressed P-256 point is 65 bytes: the 0x04 marker and two coordinates of 32. The cast
    // keeps the comparison unsigned where char is signed.
    EXPECT_EQ(quint8(first->at(20)), 65);
    EXPECT_EQ(first->mid(16, 4), QByteArray::fromHex("00001000")); // record size 4096
    EXPECT_EQ(decryptMessage(*first, *receiver, auth), plaintext);

    EXPECT_FALSE(decryptMessage(*first, *stranger, auth));
    EXPECT_FALSE(decryptMessage(*first, *receiver, QByteArray("fedcba9876543210")));
    QByteArray altered = *first;
    // The last 16 bytes are the authentication tag, so the twentieth from the end is encrypted
    // content. Changing a single bit there shows that the content is authenticated, not only the
    // header.
    altered[altered.size() - 20] = char(altered.at(altered.size() - 20) ^ 1);
    EXPECT_FALSE(decryptMessage(altered, *receiver, auth));

    // What one record cannot hold, and receivers that are no keys, are refused.
    EXPECT_FALSE(encryptMessage(QByteArray(4096, 'x'), receiver->publicPoint(), auth));
    // Still 65 bytes with the right marker, so a check of length and first byte would accept it.
    // For a given x only y and p - y lie on the curve, and flipping the lowest bit of y leaves it;
    // only a real curve check notices.
    QByteArray offCurve = receiver->publicPoint();
    offCurve[64] = char(offCurve.at(64) ^ 1);
    // The second lacks its 0x04 marker and is 64 bytes long; the third has the right length and
    // marker, but its coordinates are no point of the curve.
    for (const QByteArray &bad : {offCurve, receiver->publicPoint().mid(1), QByteArray(65, '\x04')})
        EXPECT_FALSE(encryptMessage("hi", bad, auth)) << bad.toHex().toStdString();
}

// A key has to pass two gates, the base64url decoding and then the check of length and range in
// fromPrivate. The cases record the joint result, not which gate refused.
TEST(WebPushCrypto, KeysFromTheirTextForm)
{
    struct Case
    {
        const char *text;
        bool usable;
    };
    // A private key is 32 bytes, 43 characters without padding. The shortened one has 40
    // characters, which decode to 30 bytes, so its text is valid and its length is what rules it
    // out.
    const Case cases[] = {
        {"q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94", true},
        {"q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94=", true}, // padding tolerated
        {"q1dXpw3UpT5VOmu/cf/v6ih07Aems3njxI+JWgLcM94", false},  // plain base64
        {"q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLc", false},     // too short
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false},  // zero
        {"_____________________________________________w", false}, // above the order
    };
    for (const Case &c : cases) {
        const std::optional<QByteArray> raw = base64UrlDecode(QByteArrayView(c.text));
        // The order matters: raw is dereferenced only once it is known to hold something.
        const bool usable = raw && P256Key::fromPrivate(*raw).has_value();
        EXPECT_EQ(usable, c.usable) << c.text;
    }
}

// Takes the header apart by hand as a push service would: "vapid t=", the token, ", k=" and the
// public key. The token is then split into its three parts, and its signature is checked with a
// key built from the public half alone.
TEST(WebPushCrypto, VapidTokenIsAnEs256JwtForTheOriginThatItsKeyVerifies)
{
    const std::optional<P256Key> key = P256Key::generate();
    ASSERT_TRUE(key);
    const QByteArray header = vapidAuthorization(*key, QStringLiteral("https://push.example.net"), 1900000000,
                                                 QStringLiteral("mailto:vantrel-monitor@localhost"));
    ASSERT_TRUE(header.startsWith("vapid t=")) << header.toStdString();
    // Neither base64url nor the dots of a token contain a comma, so the first match is the
    // separator.
    const qsizetype comma = header.indexOf(", k=");
    ASSERT_GT(comma, 0);
    // 8 is the length of "vapid t="; the 4 below is that of ", k=".
    const QByteArray token = header.mid(8, comma - 8);
    EXPECT_EQ(header.mid(comma + 4), base64UrlEncode(key->publicPoint()));

    const QList<QByteArray> parts = token.split('.');
    // Has to stop the test here, since the parts are indexed from now on.
    ASSERT_EQ(parts.size(), 3);
    const QJsonObject head = QJsonDocument::fromJson(decoded(parts[0].constData())).object();
    const QJsonObject claims = QJsonDocument::fromJson(decoded(parts[1].constData())).object();
    EXPECT_EQ(head.value("alg").toString(), "ES256");
    EXPECT_EQ(head.value("typ").toString(), "JWT");
    EXPECT_EQ(claims.value("aud").toString(), "https://push.example.net");
    EXPECT_EQ(claims.value("exp").toInteger(), 1900000000);
    EXPECT_EQ(claims.value("sub").toString(), "mailto:vantrel-monitor@localhost");

    const QByteArray signature = decoded(parts[2].constData());
    EXPECT_EQ(signature.size(), 64); // r || s, not DER
    const std::optional<P256Key> verifier = P256Key::fromPublic(key->publicPoint());
    ASSERT_TRUE(verifier);
    // The signature covers the encoded text of the first two parts with the dot between them, not
    // the decoded JSON. One more character, or another key, must make it fail.
    EXPECT_TRUE(verifier->verify(parts[0] + '.' + parts[1], signature));
    EXPECT_FALSE(verifier->verify(parts[0] + '.' + parts[1] + 'x', signature));
    const std::optional<P256Key> other = P256Key::generate();
    EXPECT_FALSE(P256Key::fromPublic(other->publicPoint())->verify(parts[0] + '.' + parts[1], signature));
}

// Follows a notice from its addressing to its contents: the reference and topic, the origin a
// token is made for, which endpoints and resolved addresses may be contacted, and the JSON that is
// sent.
TEST(PushMessage, AddressingAndPayload)
{
    // The contract's derivations, computed independently here from their definitions.
    EXPECT_EQ(pushRef("ABC-123-0123abcd"),
              QCryptographicHash::hash("vantrel-push:ABC-123-0123abcd", QCryptographicHash::Sha256).toHex().left(12));
    // Web Push allows a topic at most 32 base64url characters. A SHA-256 digest gives 43, so it is
    // cut; the process id is part of the hashed text, so two processes on one reference get
    // different topics.
    const QByteArray topic = pushTopic("0a1b2c3d4e5f", 4012);
    EXPECT_EQ(topic.size(), 32);
    EXPECT_EQ(topic, base64UrlEncode(QCryptographicHash::hash("0a1b2c3d4e5f:4012", QCryptographicHash::Sha256)).left(32));
    EXPECT_NE(topic, pushTopic("0a1b2c3d4e5f", 4013));

    // An origin is scheme, host and port, without path or query. A default port is left out, so
    // :443 on https disappears while :8443 stays.
    struct Origin
    {
        const char *endpoint;
        const char *origin;
    };
    for (const Origin &o : {Origin{"https://fcm.googleapis.com/fcm/send/abc?x=1", "https://fcm.googleapis.com"},
                            Origin{"https://push.example.net:443/a", "https://push.example.net"},
                            Origin{"https://push.example.net:8443/a", "https://push.example.net:8443"},
                            Origin{"http://localhost:8090/notify/ff", "http://localhost:8090"}})
        EXPECT_EQ(endpointOrigin(QUrl(o.endpoint)), o.origin) << o.endpoint;

    // Anyone with the code writes the endpoints: only a push service's name, except that a
    // test deployment (its database on this machine) reaches its stand-in here.
    struct Endpoint
    {
        const char *endpoint;
        bool usable;
        bool usableInTest;
    };
    // An empty result from endpointProblem means usable. The test flag only widens the choice
    // here: what is usable without it stays usable with it, and loopback endpoints are added, over
    // http as well.
    for (const Endpoint &e : {Endpoint{"https://web.push.apple.com/QGx", true, true},
                              Endpoint{"https://fcm.googleapis.com:443/fcm/send/x", true, true},
                              Endpoint{"http://127.0.0.1:9/n", false, true}, Endpoint{"http://[::1]:9/n", false, true},
                              Endpoint{"http://localhost/n", false, true}, Endpoint{"https://localhost:631/n", false, true},
                              Endpoint{"https://127.0.0.1/n", false, true}, Endpoint{"https://192.168.1.1/admin", false, false},
                              Endpoint{"https://[fe80::1]/n", false, false}, Endpoint{"http://push.example.net/n", false, false},
                              Endpoint{"http://10.0.0.1/n", false, false}, Endpoint{"file:///etc/passwd", false, false},
                              Endpoint{"https://user:pw@push.example.net/", false, false},
                              Endpoint{"gopher://localhost/", false, false}, Endpoint{"not a url", false, false},
                              // Names that lead to this machine however they are written, and
                              // other ports: only a test deployment's own loopback address.
                              Endpoint{"https://localhost.:9443/n", false, false},
                              Endpoint{"https://localhost./n", false, false},
                              Endpoint{"https://127.0.0.1.:9449/n", false, false},
                              Endpoint{"https://push.example.net./n", false, false},
                              Endpoint{"https://foo.localhost:9444/n", false, false},
                              Endpoint{"https://foo.LOCALHOST/n", false, false},
                              Endpoint{"https://example.com:22/x", false, false},
                              Endpoint{"https://push.example.net:8443/n", false, false},
                              Endpoint{"https://169.254.169.254/latest", false, false},
                              Endpoint{"https://push.example.net/a\x01b", false, false},
                              Endpoint{"https://push.example.net/a b", false, false},
                              Endpoint{"https://push.example.net/a\nb", false, false}}) {
        EXPECT_EQ(endpointProblem(e.endpoint, false).isEmpty(), e.usable) << e.endpoint;
        EXPECT_EQ(endpointProblem(e.endpoint, true).isEmpty(), e.usableInTest) << e.endpoint << " (test deployment)";
    }
    // Otherwise well formed, so its 1025 characters alone are the reason for refusal.
    EXPECT_FALSE(endpointProblem("https://push.example.net/" + QString(1000, 'a'), false).isEmpty());
    EXPECT_FALSE(endpointProblem(QStringLiteral("https://push.example.net/a\nb"), false).isEmpty());
    // U+202E reverses the direction of the text after it, so the address would be displayed
    // differently from what it is.
    EXPECT_FALSE(endpointProblem(QStringLiteral("https://push.example.net/a\u202Eb"), false).isEmpty());

    // Where a name may lead: checked on the address it resolved to, at connection time.
    struct Address
    {
        const char *address;
        int port;
        bool allowed;       // an ordinary endpoint
        bool allowedInTest; // the test deployment's own endpoint on this machine
    };
    for (const Address &a : {Address{"93.184.216.34", 443, true, false},
                             Address{"93.184.216.34", 22, false, false},
                             Address{"2606:2800:220:1:248:1893:25c8:1946", 443, true, false},
                             Address{"127.0.0.1", 443, false, true},
                             Address{"127.8.9.10", 9441, false, true},
                             Address{"::1", 443, false, true},
                             Address{"::ffff:127.0.0.1", 443, false, true},
                             Address{"0.0.0.0", 443, false, false},
                             Address{"10.0.0.1", 443, false, false},
                             Address{"100.64.0.1", 443, false, false},
                             Address{"169.254.169.254", 443, false, false},
                             Address{"172.16.0.1", 443, false, false},
                             Address{"172.31.255.255", 443, false, false},
                             Address{"172.32.0.1", 443, true, false},
                             Address{"192.168.1.1", 443, false, false},
                             Address{"192.0.2.1", 443, false, false},
                             Address{"198.18.0.1", 443, false, false},
                             Address{"224.0.0.1", 443, false, false},
                             Address{"255.255.255.255", 443, false, false},
                             Address{"::ffff:10.1.2.3", 443, false, false},
                             Address{"::ffff:8.8.8.8", 443, true, false},
                             Address{"64:ff9b::a00:1", 443, false, false},
                             Address{"64:ff9b::808:808", 443, true, false},
                             Address{"fd00::1", 443, false, false},
                             Address{"fe80::1", 443, false, false},
                             Address{"ff02::1", 443, false, false},
                             Address{"::", 443, false, false},
                             Address{"2001:db8::1", 443, false, false},
                             Address{"2001:0:4136:e378::1", 443, false, false},
                             Address{"2002:7f00:1::1", 443, false, false}}) {
        EXPECT_EQ(isAllowedPushAddress(QHostAddress(QString::fromLatin1(a.address)), a.port, false), a.allowed)
            << a.address << " port " << a.port;
        EXPECT_EQ(isAllowedPushAddress(QHostAddress(QString::fromLatin1(a.address)), a.port, true), a.allowedInTest)
            << a.address << " port " << a.port << " (test deployment's own endpoint)";
    }
    // A null address, as a failed parse gives, is refused too.
    EXPECT_FALSE(isAllowedPushAddress(QHostAddress(), 443, false));

    PushNotice notice;
    notice.host = "devbox";
    notice.pid = 4012;
    notice.name = "checkout fix";
    notice.folder = "api";
    notice.seconds = 252;
    notice.atMs = 1766000000123;
    const QJsonObject done = QJsonDocument::fromJson(pushPayload(notice, "0a1b2c3d4e5f")).object();
    // Compares the whole object, so an extra key fails as well: without a task or a failure,
    // neither may appear. The state was not set, so "done" is the default.
    EXPECT_EQ(done, (QJsonObject{{"v", 1}, {"ref", "0a1b2c3d4e5f"}, {"host", "devbox"}, {"pid", 4012},
                                 {"name", "checkout fix"}, {"folder", "api"}, {"state", "done"}, {"seconds", 252},
                                 {"at", qint64(1766000000123)}}));
    // The prompt only where the user shares task titles (the monitor fills it then).
    notice.task = "fix the login bug";
    notice.failed = true;
    const QJsonObject named = QJsonDocument::fromJson(pushPayload(notice, "0a1b2c3d4e5f")).object();
    EXPECT_EQ(named.value("task").toString(), "fix the login bug");
    EXPECT_TRUE(named.value("failed").toBool());
    notice.task.clear();
    notice.failed = false;
    notice.state = PushNotice::State::Waiting;
    notice.waitingFor = "permission prompt";
    // Without a duration the key must be absent, not zero.
    notice.seconds.reset();
    // Uncut, the two fields would take 15000 and 5000 bytes, far more than one 4096-byte record
    // holds.
    notice.name = QString(5000, QChar(0x20AC)); // long, and three UTF-8 bytes a character
    notice.folder = QString(5000, 'f');
    const QByteArray waiting = pushPayload(notice, "0a1b2c3d4e5f");
    EXPECT_LE(waiting.size(), kMaxPayloadBytes);
    // Cutting must leave valid JSON. If it did not, parsing would give an empty object and the
    // checks of the short fields below would fail.
    const QJsonObject parsed = QJsonDocument::fromJson(waiting).object();
    EXPECT_EQ(parsed.value("state").toString(), "waiting");
    EXPECT_EQ(parsed.value("waitingFor").toString(), "permission prompt");
    EXPECT_FALSE(parsed.contains("seconds"));
}

} // namespace
