// Apprise targets through the real `apprise` (Debian's package, installed by
// scripts/setup): json:// and ntfy:// to loopback receivers; the URL and the texts are
// on no command line another user could read, the configuration is private and gone
// afterwards; what apprise answered is reported truthfully.

#include "NtfyStandIn.h"
#include "alerts/AlertTargets.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <future>

#include <sys/stat.h>
#include <unistd.h>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

AlertTarget appriseTarget(const QString &url)
{
    AlertTarget target;
    target.id = newAlertTargetId();
    target.label = QStringLiteral("Apprise");
    target.kind = AlertTarget::Kind::Apprise;
    target.url = url;
    return target;
}

AlertMessage finished()
{
    AlertMessage message;
    message.event = AlertMessage::Event::Finished;
    message.pid = 4242;
    message.title = QStringLiteral("Claude #1 finished");
    message.body = QStringLiteral("Claude instance has completed execution — finished after 12 s in shop.");
    return message;
}

// The command lines of this process's children, as any user could read them.
QStringList childCommandLines()
{
    QStringList lines;
    const QString self = QString::number(::getpid());
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 2 || fields.at(1) != self.toLatin1())
            continue;
        QFile cmdline(QStringLiteral("/proc/") + entry + QStringLiteral("/cmdline"));
        if (cmdline.open(QIODevice::ReadOnly))
            lines << QString::fromUtf8(cmdline.readAll().replace('\0', ' '));
    }
    return lines;
}

class AppriseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (appriseCommand().isEmpty())
            GTEST_SKIP() << "apprise is not installed (scripts/setup installs it)";
        // The private folders apprise's configuration goes into, where the test can see them.
        ASSERT_TRUE(m_runtime.isValid());
        QFile::setPermissions(m_runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        m_oldRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
    }
    void TearDown() override { qputenv("XDG_RUNTIME_DIR", m_oldRuntime); }

    QTemporaryDir m_runtime;
    QByteArray m_oldRuntime;
};

TEST_F(AppriseTest, JsonReachesItsReceiverWithNothingOnTheCommandLineAndNothingLeftBehind)
{
    NtfyStandIn receiver{{QStringLiteral("--receiver"), QStringLiteral("--hold-ms"), QStringLiteral("1500")}};
    ASSERT_GT(receiver.port(), 0);
    const QString url = QStringLiteral("json://127.0.0.1:%1/hook-s3cr3t").arg(receiver.port());

    auto delivery = std::async(std::launch::async, [&] { return deliverAlert(appriseTarget(url), finished()); });
    // While the receiver holds its answer, apprise runs: what can others see of it?
    ASSERT_EQ(receiver.waitForRequests(1, 15000).size(), 1);
    const QStringList commandLines = childCommandLines();
    // apprise itself is among them (beside the receiver's node).
    ASSERT_EQ(commandLines.filter(QStringLiteral("apprise.cli")).size(), 1) << commandLines.join('\n').toStdString();
    for (const QString &line : commandLines) {
        EXPECT_FALSE(line.contains(QString::number(receiver.port()))) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("s3cr3t"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("Claude"), Qt::CaseInsensitive)) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("shop"))) << line.toStdString();
    }
    // The configuration: a folder and a file of the user's alone.
    QStringList folders = QDir(m_runtime.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(folders.size(), 1);
    struct stat folder;
    struct stat file;
    const QString folderPath = m_runtime.path() + QLatin1Char('/') + folders[0];
    ASSERT_EQ(::lstat(QFile::encodeName(folderPath).constData(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    const QStringList files = QDir(folderPath).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    ASSERT_EQ(::lstat(QFile::encodeName(folderPath + QLatin1Char('/') + files[0]).constData(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);

    const AlertOutcome outcome = delivery.get();
    EXPECT_EQ(outcome.summary(), "Sent (apprise reported success)");
    EXPECT_TRUE(QDir(m_runtime.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());

    const QJsonObject request = receiver.requests().at(0).toObject();
    EXPECT_EQ(request.value("method").toString(), "POST");
    EXPECT_EQ(request.value("path").toString(), "/hook-s3cr3t");
    const QJsonObject body = QJsonDocument::fromJson(request.value("body").toString().toUtf8()).object();
    EXPECT_EQ(body.value("title").toString(), "Claude #1 finished");
    EXPECT_EQ(body.value("message").toString(),
              "Claude instance has completed execution — finished after 12 s in shop.");
    EXPECT_EQ(body.value("type").toString(), "success");
}

TEST_F(AppriseTest, NtfyThroughAppriseReachesTheStandInsTopic)
{
    NtfyStandIn ntfy;
    ASSERT_GT(ntfy.port(), 0);
    AlertMessage waiting;
    waiting.event = AlertMessage::Event::NeedsYou;
    waiting.title = QStringLiteral("checkout fix needs you");
    waiting.body = QStringLiteral("Permission prompt in shop");
    const AlertOutcome outcome =
        deliverAlert(appriseTarget(QStringLiteral("ntfy://127.0.0.1:%1/vantrel_topic").arg(ntfy.port())), waiting);
    EXPECT_EQ(outcome.summary(), "Sent (apprise reported success)");
    const QJsonArray messages = ntfy.messages();
    ASSERT_EQ(messages.size(), 1) << QJsonDocument(ntfy.requests()).toJson().toStdString();
    const QJsonObject message = messages[0].toObject();
    EXPECT_EQ(message.value("topic").toString(), "vantrel_topic");
    EXPECT_EQ(message.value("title").toString(), "checkout fix needs you");
    EXPECT_EQ(message.value("message").toString(), "Permission prompt in shop");
}

TEST_F(AppriseTest, FailuresAreReportedAsTheyAreWithoutTheUrl)
{
    // Nobody at the address: apprise says it failed (exit 1), worth another try later.
    NtfyStandIn closed{{QStringLiteral("--receiver")}};
    const QString url = QStringLiteral("json://127.0.0.1:%1/token-abcdef123").arg(closed.port());
    closed.stop();
    AlertOutcome outcome = deliverAlert(appriseTarget(url), finished());
    EXPECT_FALSE(outcome.delivered);
    EXPECT_TRUE(outcome.transient);
    EXPECT_EQ(outcome.summary().toStdString(),
              // Every part of the URL is masked: in many services' URLs the "host" is a token.
              "Failed: apprise exit 1: A Connection error occurred sending JSON notification to •••.");
    EXPECT_FALSE(outcome.summary().contains(QStringLiteral("token-abcdef123"))) << outcome.summary().toStdString();

    // A URL apprise does not know: nothing sent (exit 3), and waiting will not mend it.
    outcome = deliverAlert(appriseTarget(QStringLiteral("nosuchservice://whatever/x")), finished());
    EXPECT_FALSE(outcome.delivered);
    EXPECT_FALSE(outcome.transient);
    EXPECT_EQ(outcome.summary().toStdString(), "Failed: apprise does not know this URL");

    // A receiver that never answers in time: apprise is stopped after the limit.
    NtfyStandIn slow{{QStringLiteral("--receiver"), QStringLiteral("--hold-ms"), QStringLiteral("8000")}};
    AlertDeliveryOptions options;
    options.appriseTimeoutMs = 1500;
    QElapsedTimer timer;
    timer.start();
    outcome = deliverAlert(appriseTarget(QStringLiteral("json://127.0.0.1:%1/").arg(slow.port())), finished(), options);
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_EQ(outcome.summary().toStdString(), "Failed: apprise gave no answer within 1.5 s");
    EXPECT_TRUE(outcome.transient);
    EXPECT_TRUE(childCommandLines().filter(QStringLiteral("python")).isEmpty()) << childCommandLines().join('\n').toStdString();
    EXPECT_TRUE(QDir(m_runtime.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());

    // Where apprise is not installed, the answer says how to install it.
    options.appriseProgram = QStringLiteral("apprise-not-installed-here");
    outcome = deliverAlert(appriseTarget(QStringLiteral("json://127.0.0.1:1/")), finished(), options);
    EXPECT_EQ(outcome.summary(), "Failed: apprise is not installed — sudo apt install apprise");
}

// The sender keeps a child ready that has imported apprise already: an alert does not
// wait for Python's start. The child waits with nothing of a target; it ends with the sender.
TEST_F(AppriseTest, TheSenderKeepsApprisesStartReadyAndEndsItWhenDone)
{
    NtfyStandIn receiver{{QStringLiteral("--receiver")}};
    ASSERT_GT(receiver.port(), 0);
    const AlertTarget target = appriseTarget(QStringLiteral("json://127.0.0.1:%1/ready-s3cr3t").arg(receiver.port()));
    const auto pythonChildren = [] { return childCommandLines().filter(QStringLiteral("apprise.cli")); };
    {
        const std::unique_ptr<AlertChannel> channel = makeAlertChannel({target});
        QElapsedTimer timer;
        timer.start();
        while (pythonChildren().isEmpty() && timer.elapsed() < 5000)
            QThread::msleep(20);
        ASSERT_EQ(pythonChildren().size(), 1) << childCommandLines().join('\n').toStdString();
        QThread::msleep(4000); // it has imported apprise by now, even on a busy machine
        timer.restart();
        channel->send(finished());
        ASSERT_TRUE(channel->waitUntilIdle(20000));
        const qint64 deliveredMs = timer.elapsed();
        std::printf("an alert through the ready apprise took %lld ms\n", (long long)deliveredMs);
        ASSERT_EQ(receiver.requests().size(), 1);
        const QJsonObject body =
            QJsonDocument::fromJson(receiver.requests().at(0).toObject().value("body").toString().toUtf8()).object();
        EXPECT_EQ(body.value("title").toString(), "Claude #1 finished");
        // The next one is ready, holding nothing of the target.
        timer.restart();
        while (pythonChildren().isEmpty() && timer.elapsed() < 5000)
            QThread::msleep(20);
        const QStringList ready = pythonChildren();
        ASSERT_EQ(ready.size(), 1);
        EXPECT_FALSE(ready[0].contains(QStringLiteral("s3cr3t")));
        EXPECT_FALSE(ready[0].contains(QString::number(receiver.port())));
    }
    EXPECT_TRUE(pythonChildren().isEmpty()) << pythonChildren().join('\n').toStdString();
    EXPECT_TRUE(QDir(m_runtime.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

} // namespace
