// The push sender against a real Web Push service on loopback (npm web-push-testing,
// which checks the VAPID signature and decrypts) and the loopback database holding the
// subscriptions. Runs through with-firebase-server.sh and with-push-service.sh.

#include "CapturedLog.h"
#include "PairingCode.h"
#include "PushChannel.h"
#include "PushService.h"
#include "push/WebPushCrypto.h"

#include <QDateTime>
#include <QHostInfo>
#include <QTcpServer>

#include <gtest/gtest.h>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

struct PushFixture : ::testing::Test
{
    void SetUp() override
    {
        ASSERT_FALSE(service.url().isEmpty()) << "run through tests/support/with-push-service.sh";
        ASSERT_FALSE(qEnvironmentVariable("VANTREL_TEST_DATABASE_URL").isEmpty())
            << "run through tests/support/with-firebase-server.sh";
        std::optional<push::P256Key> generated = push::P256Key::generate();
        ASSERT_TRUE(generated);
        key = QString::fromLatin1(push::base64UrlEncode(generated->privateScalar()));
        publicKey = QString::fromLatin1(push::base64UrlEncode(generated->publicPoint()));
        code = generatePairingCode(systemRandomSource());
    }

    // A phone subscribed with the deployment's public key, stored in `slot`.
    PushService::Subscription subscribeInto(const QString &slot)
    {
        const PushService::Subscription subscription = service.subscribe(publicKey);
        EXPECT_FALSE(subscription.endpoint.isEmpty());
        EXPECT_TRUE(putNode(slotPath(slot), subscription.document()));
        return subscription;
    }

    QString slotPath(const QString &slot) const { return QStringLiteral("users/") + code + QStringLiteral("/push/") + slot; }

    std::unique_ptr<PushChannel> sender(const QString &privateKey)
    {
        PushOptions options;
        options.initialRetryDelayMs = 300;
        return makePushSender({qEnvironmentVariable("VANTREL_TEST_DATABASE_URL"), privateKey,
                               QStringLiteral("mailto:vantrel-monitor@localhost")},
                              options);
    }

    static push::PushNotice notice(qint64 pid)
    {
        push::PushNotice n;
        n.host = QStringLiteral("devbox");
        n.pid = pid;
        n.name = QStringLiteral("checkout fix");
        n.folder = QStringLiteral("shop");
        n.seconds = 75;
        n.atMs = 1766000000000;
        return n;
    }

    // Nothing the log says may hold the code, a push service's token path or the key.
    void expectNothingSecretIn(const QStringList &lines, const QList<PushService::Subscription> &subscriptions)
    {
        for (const QString &line : lines) {
            EXPECT_FALSE(line.contains(code)) << line.toStdString();
            EXPECT_FALSE(line.contains(key)) << line.toStdString();
            for (const auto &subscription : subscriptions)
                EXPECT_FALSE(line.contains(subscription.clientHash)) << line.toStdString();
        }
    }

    PushService service;
    QString key;
    QString publicKey;
    QString code;
};

TEST_F(PushFixture, EverySubscriptionGetsTheEncryptedSignedNoticeAndForeignEndpointsNone)
{
    CapturedLog log;
    const PushService::Subscription first = subscribeInto(QStringLiteral("s0"));
    const PushService::Subscription second = subscribeInto(QStringLiteral("s7"));
    // What the database holds is outside input: an endpoint elsewhere over plain http,
    // and a subscription without keys, are never contacted.
    ASSERT_TRUE(putNode(slotPath(QStringLiteral("s2")),
                        QJsonObject{{"endpoint", "http://198.51.100.7/notify/x"},
                                    {"keys", QJsonObject{{"p256dh", first.p256dh}, {"auth", first.auth}}}}));
    ASSERT_TRUE(putNode(slotPath(QStringLiteral("s3")), QJsonObject{{"endpoint", first.endpoint}}));

    const auto channel = sender(key);
    ASSERT_TRUE(channel->isOn());
    channel->send(code, notice(4012));
    ASSERT_TRUE(channel->waitUntilIdle(20000));

    const QJsonObject expected{{"v", 1},        {"ref", push::pushRef(code)}, {"host", "devbox"},
                               {"pid", 4012},   {"name", "checkout fix"},     {"folder", "shop"},
                               {"state", "done"}, {"seconds", 75},           {"at", qint64(1766000000000)}};
    for (const auto &subscription : {first, second}) {
        const QStringList messages = service.messages(subscription);
        ASSERT_EQ(messages.size(), 1) << log.lines().join('\n').toStdString();
        EXPECT_EQ(QJsonDocument::fromJson(messages.first().toUtf8()).object(), expected);
        const QJsonArray attempts = service.attempts(subscription);
        ASSERT_EQ(attempts.size(), 1);
        const QJsonObject headers = attempts.first().toObject().value("headers").toObject();
        EXPECT_EQ(headers.value("ttl").toString(), "86400");
        EXPECT_EQ(headers.value("urgency").toString(), "high");
        EXPECT_EQ(headers.value("topic").toString(), QString::fromLatin1(push::pushTopic(push::pushRef(code), 4012)));
        EXPECT_EQ(headers.value("contentEncoding").toString(), "aes128gcm");
        EXPECT_TRUE(headers.value("authorization").toString().endsWith(", k=" + publicKey));
    }
    const QStringList lines = log.lines();
    EXPECT_EQ(lines.filter(QStringLiteral("📲 [Push] Alert for PID 4012 delivered to localhost:")).size(), 2)
        << lines.join('\n').toStdString();
    EXPECT_EQ(lines.filter(QStringLiteral("⚠️ [Push] Not sending alerts to 198.51.100.7: not https")).size(), 1)
        << lines.join('\n').toStdString();
    EXPECT_EQ(lines.filter(QStringLiteral("⚠️ [Push] The phone in slot s3 is malformed; not used")).size(), 1)
        << lines.join('\n').toStdString();
    expectNothingSecretIn(lines, {first, second});
}

TEST_F(PushFixture, GoneSubscriptionIsRemovedFromTheDatabaseAndTheOthersStay)
{
    CapturedLog log;
    const PushService::Subscription gone = subscribeInto(QStringLiteral("s1"));
    const PushService::Subscription kept = subscribeInto(QStringLiteral("s2"));
    ASSERT_TRUE(service.expire(gone));

    const auto channel = sender(key);
    channel->send(code, notice(77));
    ASSERT_TRUE(channel->waitUntilIdle(20000));

    EXPECT_TRUE(getNode(slotPath(QStringLiteral("s1"))).isNull()) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(getNode(slotPath(QStringLiteral("s2"))).isObject());
    EXPECT_EQ(service.messages(kept).size(), 1);
    EXPECT_EQ(service.attempts(gone).size(), 1); // no retry of a gone subscription
    const QStringList lines = log.lines();
    EXPECT_EQ(lines.filter(QStringLiteral("says a phone's subscription is gone (HTTP 410); removing it")).size(), 1)
        << lines.join('\n').toStdString();
    expectNothingSecretIn(lines, {gone, kept});
}

// The phone subscribed anew into the same slot while the old subscription's message
// waited for its retry: the gone one's 410 must not take the new one with it.
TEST_F(PushFixture, ASubscriptionWrittenSinceItsSlotWasReadIsNotRemoved)
{
    CapturedLog log;
    const PushService::Subscription old = subscribeInto(QStringLiteral("s3"));
    ASSERT_TRUE(service.throttle(old, 1, QStringLiteral("2")));
    const auto channel = sender(key);
    channel->send(code, notice(9));
    // Within the two seconds the service asked for, the slot changes hands and the old
    // subscription ends.
    ASSERT_TRUE(getNodeUntil(
                    QStringLiteral("users/%1/push").arg(code),
                    [&](const QJsonValue &) { return service.attempts(old).size() == 1; }, 5000)
                    .isObject());
    const PushService::Subscription renewed = subscribeInto(QStringLiteral("s3"));
    ASSERT_TRUE(service.expire(old));
    ASSERT_TRUE(channel->waitUntilIdle(20000));

    EXPECT_EQ(service.attempts(old).size(), 2); // 429, then 410
    EXPECT_EQ(getNode(slotPath(QStringLiteral("s3"))).toObject().value("endpoint").toString(), renewed.endpoint)
        << log.lines().join('\n').toStdString();
    EXPECT_EQ(log.lines().filter(QStringLiteral("📲 [Push] The phone has subscribed anew in the meantime; its "
                                                "subscription stays"))
                  .size(),
              1)
        << log.lines().join('\n').toStdString();
}

TEST_F(PushFixture, ThrottledServiceIsAskedAgainOnlyAfterItsRetryAfter)
{
    CapturedLog log;
    const PushService::Subscription subscription = subscribeInto(QStringLiteral("s0"));
    ASSERT_TRUE(service.throttle(subscription, 2, QStringLiteral("2")));

    const auto channel = sender(key);
    channel->send(code, notice(88));
    ASSERT_TRUE(channel->waitUntilIdle(30000));

    EXPECT_EQ(service.messages(subscription).size(), 1) << log.lines().join('\n').toStdString();
    const QJsonArray attempts = service.attempts(subscription);
    ASSERT_EQ(attempts.size(), 3);
    EXPECT_EQ(attempts[0].toObject().value("status").toInt(), 429);
    EXPECT_EQ(attempts[1].toObject().value("status").toInt(), 429);
    EXPECT_EQ(attempts[2].toObject().value("status").toInt(), 201);
    // Retry-After (2 s) wins over the sender's own shorter back-off (0.3 s).
    for (int i = 1; i < 3; ++i)
        EXPECT_GE(attempts[i].toObject().value("at").toDouble() - attempts[i - 1].toObject().value("at").toDouble(),
                  1900.0);
    EXPECT_EQ(log.lines().filter(QStringLiteral("HTTP 429; trying again in 2 s")).size(), 2)
        << log.lines().join('\n').toStdString();
}

TEST_F(PushFixture, WithoutTheRightKeyNothingIsSentOrRetried)
{
    CapturedLog log;
    const PushService::Subscription subscription = subscribeInto(QStringLiteral("s0"));

    // No key: off, and nothing leaves.
    const auto channel = sender(QString());
    EXPECT_FALSE(channel->isOn());
    channel->send(code, notice(5));
    ASSERT_TRUE(channel->waitUntilIdle(5000));
    EXPECT_EQ(log.lines().filter(QStringLiteral("📲 [Push] Phone alerts off: no push key set")).size(), 1);

    // Another deployment's key: the service refuses the signature (400), which is final.
    const std::optional<push::P256Key> stranger = push::P256Key::generate();
    channel->configure({qEnvironmentVariable("VANTREL_TEST_DATABASE_URL"),
                        QString::fromLatin1(push::base64UrlEncode(stranger->privateScalar())), "mailto:a@b.c"});
    EXPECT_TRUE(channel->isOn());
    channel->send(code, notice(6));
    ASSERT_TRUE(channel->waitUntilIdle(20000));
    EXPECT_EQ(service.attempts(subscription).size(), 1);
    EXPECT_TRUE(service.messages(subscription).isEmpty());
    EXPECT_EQ(log.lines().filter(QStringLiteral("refused the alert for PID 6 (HTTP 400); dropped")).size(), 1)
        << log.lines().join('\n').toStdString();

    // The deployment's own key, set later, applies to the next notice.
    channel->configure({qEnvironmentVariable("VANTREL_TEST_DATABASE_URL"), key, "mailto:a@b.c"});
    channel->send(code, notice(7));
    ASSERT_TRUE(channel->waitUntilIdle(20000));
    const QStringList messages = service.messages(subscription);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(QJsonDocument::fromJson(messages.first().toUtf8()).object().value("pid").toInt(), 7);
    expectNothingSecretIn(log.lines(), {subscription});
}

// A database without the shipped rules may hold a push node of any size: the list is
// read as slot names, each slot on its own, so an oversized slot costs only itself; a
// list too long to read is said, not silently taken for no phone.
TEST_F(PushFixture, AnOversizedPushNodeCostsOnlyItsOwnSlotAndIsSaid)
{
    CapturedLog log;
    const PushService::Subscription real = subscribeInto(QStringLiteral("s0"));
    QJsonObject huge = real.document();
    huge.insert(QStringLiteral("padding"), QString(100 * 1024, QLatin1Char('p')));
    ASSERT_TRUE(putNode(slotPath(QStringLiteral("s5")), huge));

    const auto channel = sender(key);
    channel->send(code, notice(1));
    ASSERT_TRUE(channel->waitUntilIdle(20000));
    EXPECT_EQ(service.messages(real).size(), 1) << log.lines().join('\n').toStdString();
    EXPECT_EQ(log.lines().filter(QStringLiteral("⚠️ [Push] The phone in slot s5 could not be read (over 64 KiB); not used"))
                  .size(),
              1)
        << log.lines().join('\n').toStdString();

    // Thousands of other entries beside the slots: the list itself is too long.
    QJsonObject list{{QStringLiteral("s0"), real.document()}};
    for (int i = 0; i < 6000; ++i)
        list.insert(QStringLiteral("entry-%1").arg(i, 6, 10, QLatin1Char('0')), 1);
    ASSERT_TRUE(putNode(QStringLiteral("users/%1/push").arg(code), list));
    channel->send(code, notice(2));
    ASSERT_TRUE(channel->waitUntilIdle(20000));
    EXPECT_EQ(log.lines().filter(QStringLiteral("⚠️ [Push] The list of phones could not be read (over 64 KiB); alert "
                                                "for PID 2 dropped"))
                  .size(),
              1)
        << log.lines().join('\n').toStdString();
    expectNothingSecretIn(log.lines(), {real});
}

// Anyone with the code writes the endpoints. Names that lead to this machine — its own
// names in /etc/hosts (`vm`, `vm6`, through with-private-mounts.sh), "*.localhost", names
// ending in a dot — and other ports are never contacted, even by a test deployment,
// whose own stand-in service (by its loopback name) still gets its message.
TEST_F(PushFixture, EndpointsWhoseNamesLeadToThisMachineAreNeverContacted)
{
    if (qEnvironmentVariable("VANTREL_TEST_PRIVATE_MOUNTS").isEmpty())
        GTEST_SKIP() << "needs the names of tests/support/with-private-mounts.sh (run as root)";
    const QList<QHostAddress> vm = QHostInfo::fromName(QStringLiteral("vm")).addresses();
    ASSERT_TRUE(vm.contains(QHostAddress(QStringLiteral("127.0.0.1"))));
    ASSERT_TRUE(QHostInfo::fromName(QStringLiteral("vm6")).addresses().contains(QHostAddress(QStringLiteral("::1"))));

    // Listeners on this machine: the push port, IPv4 and IPv6, and one of any port.
    QTcpServer https4;
    QTcpServer https6;
    QTcpServer other;
    ASSERT_TRUE(https4.listen(QHostAddress(QStringLiteral("127.0.0.1")), 443)) << https4.errorString().toStdString();
    ASSERT_TRUE(https6.listen(QHostAddress(QStringLiteral("::1")), 443)) << https6.errorString().toStdString();
    ASSERT_TRUE(other.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    const QString port = QString::number(other.serverPort());

    CapturedLog log;
    const PushService::Subscription real = subscribeInto(QStringLiteral("s9"));
    const QStringList endpoints{QStringLiteral("https://vm/wpush/v2/x"),
                                QStringLiteral("https://vm6/wpush/v2/x"),
                                QStringLiteral("https://vm:%1/x").arg(port),
                                QStringLiteral("https://localhost.:%1/x").arg(port),
                                QStringLiteral("https://127.0.0.1.:%1/x").arg(port),
                                QStringLiteral("https://foo.localhost:%1/x").arg(port),
                                QStringLiteral("https://foo.localhost/x")};
    for (int i = 0; i < endpoints.size(); ++i) {
        ASSERT_TRUE(putNode(slotPath(QStringLiteral("s%1").arg(i)),
                            QJsonObject{{"endpoint", endpoints.at(i)},
                                        {"keys", QJsonObject{{"p256dh", real.p256dh}, {"auth", real.auth}}}}));
    }

    PushOptions options;
    options.initialRetryDelayMs = 300;
    options.connectTimeoutMs = 3000;
    options.requestDeadlineMs = 3000;
    const auto channel = makePushSender({qEnvironmentVariable("VANTREL_TEST_DATABASE_URL"), key,
                                         QStringLiteral("mailto:vantrel-monitor@localhost")},
                                        options);
    channel->send(code, notice(4242));
    ASSERT_TRUE(channel->waitUntilIdle(60000));

    for (QTcpServer *listener : {&https4, &https6, &other})
        EXPECT_FALSE(listener->hasPendingConnections() || listener->waitForNewConnection(300))
            << "contacted on port " << listener->serverPort() << "\n"
            << log.lines().join('\n').toStdString();
    EXPECT_EQ(service.messages(real).size(), 1) << log.lines().join('\n').toStdString();

    // One line per refusal, naming the host only.
    const QStringList refusals = log.lines().filter(QStringLiteral("⚠️ [Push] Not sending alerts to "));
    EXPECT_EQ(refusals.size(), endpoints.size()) << log.lines().join('\n').toStdString();
    for (const QString &line : {QStringLiteral("⚠️ [Push] Not sending alerts to vm: its name leads to"),
                                QStringLiteral("⚠️ [Push] Not sending alerts to vm6: its name leads to"),
                                QStringLiteral("⚠️ [Push] Not sending alerts to vm: not port 443"),
                                QStringLiteral("⚠️ [Push] Not sending alerts to localhost.: a host name ending in a dot"),
                                QStringLiteral("⚠️ [Push] Not sending alerts to foo.localhost: not a push service's host name")})
        EXPECT_FALSE(refusals.filter(line).isEmpty()) << line.toStdString() << "\n" << refusals.join('\n').toStdString();
    for (const QString &line : refusals)
        EXPECT_FALSE(line.contains(QStringLiteral("/x")) || line.contains(QStringLiteral("wpush"))) << line.toStdString();
    expectNothingSecretIn(log.lines(), {real});
}

} // namespace
