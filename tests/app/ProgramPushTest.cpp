// The built program sends phone alerts: a real claude-named child whose session file
// says it waits for its user and then that its task is over; the program reads the
// phone's subscription from the loopback database and posts to the loopback push
// service (npm web-push-testing), which checks the VAPID signature and decrypts.
// Runs through with-firebase-server.sh and with-push-service.sh.

#include "ChildProcesses.h"
#include "PairingCode.h"
#include "ProgramRunner.h"
#include "PushService.h"
#include "SessionFileWriter.h"
#include "push/PushMessage.h"
#include "push/WebPushCrypto.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// The test plays both the phone and the session. It stores a subscription, starts the program,
// then rewrites one session file through idle, busy, waiting and idle. Each step waits for a log
// line or a message before the next rewrite, so no status is overwritten before the program has
// acted on it. What the service decrypted is compared only after that.
TEST(ProgramPush, WaitAndFinishReachThePhoneEncryptedSignedAndAsTheContractSays)
{
    PushService service;
    ASSERT_FALSE(service.url().isEmpty()) << "run through tests/support/with-push-service.sh";
    const QString databaseUrl = qEnvironmentVariable("VANTREL_TEST_DATABASE_URL");
    ASSERT_FALSE(databaseUrl.isEmpty()) << "run through tests/support/with-firebase-server.sh";

    // The deployment's keys, and a phone that turned alerts on with the public one.
    const std::optional<push::P256Key> key = push::P256Key::generate();
    ASSERT_TRUE(key);
    // The same text goes into the preferences as pushKey and is searched for in the log at the
    // end.
    const QString privateKey = QString::fromLatin1(push::base64UrlEncode(key->privateScalar()));
    const QString code = generatePairingCode(systemRandomSource());
    // Subscribing with the public half of the pair ties the phone to the private key the program
    // will sign with.
    const PushService::Subscription phone =
        service.subscribe(QString::fromLatin1(push::base64UrlEncode(key->publicPoint())));
    ASSERT_FALSE(phone.endpoint.isEmpty());
    // The path holds the pairing code that the preferences also carry, which is how the program
    // and the phone meet. It is written before the program starts.
    ASSERT_TRUE(putNode(QStringLiteral("users/%1/push/s4").arg(code), phone.document()));

    // The child's claude configuration folder, where its session file goes.
    QTemporaryDir claudeConfig;
    // Set only while the sleeper is started, so the child inherits the folder. It is unset before
    // the program's environment is copied below, so the program cannot learn the folder from its
    // own variables.
    qputenv("CLAUDE_CONFIG_DIR", QFile::encodeName(claudeConfig.path()));
    ClaudeChildren children;
    const pid_t pid = children.startSleeper();
    qunsetenv("CLAUDE_CONFIG_DIR");
    ASSERT_GT(pid, 0);
    const QString sessionFile = claudeConfig.path() + QStringLiteral("/sessions/%1.json").arg(pid);
    // Rewrites the whole file each time, with the same pid, start ticks, folder and name, so only
    // the status fields differ between calls.
    const auto session = [&](const QByteArray &fields) {
        return writeSession(sessionFile, "{\"pid\":" + QByteArray::number(pid) + ",\"procStart\":"
                                             + QByteArray::number(startTicks(pid))
                                             + ",\"cwd\":\"/src/shop\",\"name\":\"checkout fix\"," + fields + "}");
    };
    // The file says idle before the program starts, so the wait and the finish both happen as
    // changes under its eyes.
    ASSERT_TRUE(session("\"status\":\"idle\""));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("VANTREL_DATABASE_URL"), databaseUrl);
    ProgramRunner program(environment);
    ASSERT_TRUE(program.writePreferences("[General]\npairingCode=" + code.toUtf8()
                                         + "\nfirstLaunchDone=true\npushKey=" + privateKey.toUtf8() + "\n"));
    ASSERT_TRUE(program.start());
    ASSERT_GE(program.waitForLine(QStringLiteral("📲 [Push] Phone alerts on"), 10000), 0)
        << program.lines().join('\n').toStdString();
    const QString pidText = QString::number(pid);
    ASSERT_GE(program.waitForLine(QStringLiteral("✅ New Claude process detected: PID ") + pidText, 20000), 0);

    // Taken before the busy status is written, so it is a lower bound for the time in both
    // messages.
    const qint64 waitStartedMs = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(session("\"status\":\"busy\""));
    // Without this wait, the waiting status could replace busy before the program had read it, and
    // the run would have no observed start.
    ASSERT_GE(program.waitForLine(QStringLiteral("📊 Process ") + pidText + QStringLiteral(" → RUNNING (session: busy)"),
                                  20000),
              0)
        << program.lines().join('\n').toStdString();
    ASSERT_TRUE(session("\"status\":\"waiting\",\"waitingFor\":\"permission prompt\""));
    QStringList messages = service.waitForMessages(phone, 1, 30000);
    // Exactly one message here proves that messages[0] is the wait, since the idle status has not
    // been written yet.
    ASSERT_EQ(messages.size(), 1) << program.lines().join('\n').toStdString();
    ASSERT_TRUE(session("\"status\":\"idle\""));
    messages = service.waitForMessages(phone, 2, 30000);
    ASSERT_EQ(messages.size(), 2) << program.lines().join('\n').toStdString();
    // Taken after the second message arrived, which makes it the upper bound for both times.
    const qint64 doneByMs = QDateTime::currentMSecsSinceEpoch();

    // The name differs from machine to machine, so the messages are compared with what the
    // database holds.
    const QString host = getNode(QStringLiteral("users/%1/machine/host").arg(code)).toString();
    EXPECT_FALSE(host.isEmpty());
    const QJsonObject waiting = QJsonDocument::fromJson(messages[0].toUtf8()).object();
    const QJsonObject done = QJsonDocument::fromJson(messages[1].toUtf8()).object();
    for (const QJsonObject &message : {waiting, done}) {
        EXPECT_EQ(message.value("v").toInt(), 1);
        EXPECT_EQ(message.value("ref").toString(), push::pushRef(code));
        EXPECT_EQ(message.value("host").toString(), host);
        EXPECT_EQ(message.value("pid").toInteger(), pid);
        EXPECT_EQ(message.value("name").toString(), "checkout fix");
        // Only the last part of the session's cwd is sent: "/src/shop" becomes "shop".
        EXPECT_EQ(message.value("folder").toString(), "shop");
        EXPECT_GE(message.value("at").toInteger(), waitStartedMs);
        EXPECT_LE(message.value("at").toInteger(), doneByMs);
    }
    // QJsonObject returns its keys sorted, so the expected lists are alphabetical. Comparing whole
    // lists also fails on an extra field: waitingFor belongs to the wait alone, seconds to the
    // finish alone.
    EXPECT_EQ(waiting.keys(), (QStringList{"at", "folder", "host", "name", "pid", "ref", "state", "v", "waitingFor"}));
    EXPECT_EQ(waiting.value("state").toString(), "waiting");
    EXPECT_EQ(waiting.value("waitingFor").toString(), "permission prompt");
    EXPECT_EQ(done.keys(), (QStringList{"at", "folder", "host", "name", "pid", "ref", "seconds", "state", "v"}));
    EXPECT_EQ(done.value("state").toString(), "done");
    EXPECT_GE(done.value("seconds").toInteger(), 0);
    // The division drops the fraction, so one second is added for rounding: over 2900 ms it gives
    // 2, and a reported 3 still passes.
    EXPECT_LE(done.value("seconds").toInteger(), (doneByMs - waitStartedMs) / 1000 + 1);

    // A newer notice of the same instance takes the older one's place at the push service.
    const QJsonArray attempts = service.attempts(phone);
    ASSERT_EQ(attempts.size(), 2);
    const QString topic = QString::fromLatin1(push::pushTopic(push::pushRef(code), pid));
    EXPECT_EQ(attempts[0].toObject().value("headers").toObject().value("topic").toString(), topic);
    EXPECT_EQ(attempts[1].toObject().value("headers").toObject().value("topic").toString(), topic);
    // Header values are text, in seconds: a wait is kept for one hour, a finish for a whole day.
    EXPECT_EQ(attempts[0].toObject().value("headers").toObject().value("ttl").toString(), "3600");
    EXPECT_EQ(attempts[1].toObject().value("headers").toObject().value("ttl").toString(), "86400");

    // The service can hold the message before the program has logged the delivery, hence the wait.
    // The line is expected to name the host and port of the endpoint.
    EXPECT_GE(program.waitForLine(QStringLiteral("📲 [Push] Alert for PID ") + pidText + " delivered to "
                                      + QUrl(service.url()).host() + ':' + QString::number(QUrl(service.url()).port()),
                                  5000),
              0);
    // The log never holds the code, the key or the phone's endpoint token.
    for (const QString &line : program.lines()) {
        // This runs after the delivery line has been awaited, so the lines written while sending
        // are searched too.
        EXPECT_FALSE(line.contains(code)) << line.toStdString();
        EXPECT_FALSE(line.contains(privateKey)) << line.toStdString();
        EXPECT_FALSE(line.contains(phone.clientHash)) << line.toStdString();
    }
}

} // namespace
