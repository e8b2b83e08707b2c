// The program's Web Push cryptography against the npm web-push library's, both ways:
// web-push (its http_ece) decrypts what the program encrypts and the program decrypts
// what web-push encrypts; keys and VAPID tokens agree and verify across the two.

#include "push/WebPushCrypto.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

using namespace vantrel::push;

namespace {

// One request to tests/companion/web-push-crosscheck.mjs; an empty object when it failed.
QJsonObject webPush(const QJsonObject &request)
{
    const QString folder = qEnvironmentVariable("VANTREL_SOURCE_DIR") + QStringLiteral("/tests/companion");
    QProcess node;
    node.setWorkingDirectory(folder);
    node.start(QStringLiteral("node"), {folder + QStringLiteral("/web-push-crosscheck.mjs")});
    node.write(QJsonDocument(request).toJson(QJsonDocument::Compact));
    node.closeWriteChannel();
    if (!node.waitForFinished(20000) || node.exitCode() != 0) {
        ADD_FAILURE() << "web-push-crosscheck.mjs failed: " << node.readAllStandardError().toStdString();
        return {};
    }
    return QJsonDocument::fromJson(node.readAllStandardOutput()).object();
}

QString text(const QByteArray &bytes) { return QString::fromLatin1(base64UrlEncode(bytes)); }

QByteArray bytes(const QJsonValue &value)
{
    return base64UrlDecode(value.toString().toLatin1()).value_or(QByteArray());
}

TEST(WebPushCrossCheck, EachSideDecryptsWhatTheOtherEncrypts)
{
    const std::optional<P256Key> receiver = P256Key::generate();
    ASSERT_TRUE(receiver);
    const QByteArray auth = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    // Multi-byte text, near the size alerts are cut to.
    const QString plaintext = QStringLiteral("{\"name\":\"Überprüfung ✓\",\"folder\":\"%1\"}").arg(QString(2800, 'a'));

    const std::optional<QByteArray> ours = encryptMessage(plaintext.toUtf8(), receiver->publicPoint(), auth);
    ASSERT_TRUE(ours);
    const QJsonObject decrypted = webPush({{"op", "decrypt"}, {"body", text(*ours)},
                                           {"receiverPrivate", text(receiver->privateScalar())}, {"auth", text(auth)}});
    EXPECT_EQ(decrypted.value("plaintext").toString(), plaintext);

    const QJsonObject theirs = webPush({{"op", "encrypt"}, {"p256dh", text(receiver->publicPoint())},
                                        {"auth", text(auth)}, {"plaintext", plaintext}});
    const std::optional<QByteArray> opened = decryptMessage(bytes(theirs.value("body")), *receiver, auth);
    ASSERT_TRUE(opened) << "web-push's message did not decrypt";
    EXPECT_EQ(QString::fromUtf8(*opened), plaintext);
}

TEST(WebPushCrossCheck, KeysAndVapidTokensAgree)
{
    // web-push takes no token that lives longer than 24 hours.
    const qint64 expiration = QDateTime::currentSecsSinceEpoch() + 12 * 3600;
    // A key pair web-push made: the public half the program derives is web-push's.
    const QJsonObject pair = webPush({{"op", "keys"}});
    const std::optional<P256Key> key = P256Key::fromPrivate(bytes(pair.value("privateKey")));
    ASSERT_TRUE(key);
    EXPECT_EQ(text(key->publicPoint()), pair.value("publicKey").toString());

    // web-push's token for that key verifies with the program's code, and the program's
    // header has web-push's shape.
    const QJsonObject header = webPush({{"op", "vapid"}, {"audience", "https://push.example.net"},
                                        {"subject", "mailto:vantrel-monitor@localhost"},
                                        {"publicKey", pair.value("publicKey")}, {"privateKey", pair.value("privateKey")},
                                        {"expiration", expiration}});
    const QString theirs = header.value("authorization").toString();
    ASSERT_TRUE(theirs.startsWith("vapid t=")) << theirs.toStdString();
    const QString token = theirs.mid(8, theirs.indexOf(", k=") - 8);
    const QStringList parts = token.split('.');
    ASSERT_EQ(parts.size(), 3);
    EXPECT_TRUE(P256Key::fromPublic(key->publicPoint())->verify((parts[0] + '.' + parts[1]).toLatin1(),
                                                                bytes(parts[2])));
    const QByteArray ours = vapidAuthorization(*key, "https://push.example.net", expiration,
                                               "mailto:vantrel-monitor@localhost");
    EXPECT_EQ(ours.mid(ours.indexOf(", k=")), theirs.mid(theirs.indexOf(", k=")).toLatin1());
    // Same header and claims: the JWTs differ only in their (randomised) signatures.
    const QList<QByteArray> ourParts = ours.mid(8, ours.indexOf(", k=") - 8).split('.');
    ASSERT_EQ(ourParts.size(), 3);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(QJsonDocument::fromJson(bytes(QString::fromLatin1(ourParts[i]))).object(),
                  QJsonDocument::fromJson(bytes(parts[i])).object());
}

} // namespace
