// Answering the real claude CLI's permission prompt from an enrolled phone: the built program
// mirrors to the loopback database under the shipped rules, the session waits in tmux, and the
// test writes answers under the code as a phone would, signed here with OpenSSL the way the
// companion's WebCrypto signs (P-256, SHA-256, r || s). The companion's own signing is
// checked against the same gate in its browser test.

#include "ChildProcesses.h"
#include "ClaudeCli.h"
#include "CompanionDatabase.h"
#include "PairingCode.h"
#include "PhoneKeyPair.h"
#include "PhoneAnswers.h"
#include "ProgramRunner.h"
#include "PushService.h"

#include <QDateTime>
#include <QFile>
#include <QJsonObject>
#include <QSettings>

#include <gtest/gtest.h>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// The answer a phone writes under users/<code>/answers.
QJsonObject signedAnswer(const PhoneKeyPair &key, const QString &machine, qint64 pid, qint64 promptAt,
                         const QString &toolUseId, PromptChoice choice)
{
    const qint64 at = QDateTime::currentMSecsSinceEpoch();
    const QByteArray message = answerMessage(machine, pid, promptAt, toolUseId, choice, at);
    return QJsonObject{{QStringLiteral("pid"), pid},
                       {QStringLiteral("promptAt"), promptAt},
                       {QStringLiteral("toolUseId"), toolUseId},
                       {QStringLiteral("choice"), choiceName(choice)},
                       {QStringLiteral("at"), at},
                       {QStringLiteral("key"), toBase64Url(key.raw())},
                       {QStringLiteral("sig"), toBase64Url(key.sign(message))}};
}

} // namespace

// A phone whose key was allowed at the computer allows the tool once, and the turn finishes;
// before it, a writer who knows only the code (its own key, never allowed) is refused and
// nothing is typed.
TEST(RealClaudePhoneAnswer, AnEnrolledPhoneAllowsOnceAndACodeOnlyWriterCannot)
{
    ASSERT_TRUE(claudeCliInstalled()) << "the pinned claude CLI is missing: run scripts/setup";
    ASSERT_FALSE(testEnv("VANTREL_TEST_DATABASE_URL").isEmpty()) << "run through tests/support/with-firebase-server.sh";
    MessagesApi api;
    ASSERT_TRUE(api.running());

    const QString code = generatePairingCode(systemRandomSource());
    const PhoneKeyPair phone;
    const PhoneKeyPair stranger;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("VANTREL_DATABASE_URL"), testEnv("VANTREL_TEST_DATABASE_URL"));
    ProgramRunner program(environment);
    ASSERT_TRUE(program.writePreferences("[General]\nfirstLaunchDone=true\n"));
    {
        // The phone's key as Settings → Phone… stores it once the user allowed it.
        QSettings stored(program.preferencesFile(), QSettings::IniFormat);
        stored.setValue(QStringLiteral("pairingCode"), code);
        stored.setValue(QStringLiteral("answerFromPhone"), true);
        stored.setValue(QStringLiteral("phoneKeys"),
                        phoneKeysToJson({PhoneKey{phone.raw(), keyFingerprint(phone.raw()), QStringLiteral("Test phone"),
                                                  QDateTime::currentMSecsSinceEpoch()}}));
    }
    ASSERT_TRUE(program.start());

    ClaudeSessions sessions(api.url());
    ClaudeSessions::Options options;
    options.skipPermissions = false;
    const std::optional<qint64> started = sessions.start(QStringLiteral("phone"), options);
    ASSERT_TRUE(started);
    const qint64 pid = *started;
    ASSERT_TRUE(sessions.prompt(QStringLiteral("phone"), QStringLiteral("@ask")));

    // What the phone reads: the prompt on the instance's document, the machine's name.
    const QString instance = QStringLiteral("users/%1/instances/%2").arg(code).arg(pid);
    const QJsonObject document = getNodeUntil(
                                     instance,
                                     [](const QJsonValue &value) {
                                         return value.toObject().contains(QStringLiteral("promptId"));
                                     },
                                     40000)
                                     .toObject();
    ASSERT_TRUE(document.contains(QStringLiteral("promptId"))) << program.lines().join('\n').toStdString();
    EXPECT_EQ(document.value(QStringLiteral("promptTool")).toString(), QStringLiteral("Bash"));
    EXPECT_EQ(document.value(QStringLiteral("promptInput")).toString(), QStringLiteral("touch ./asked-file"));
    const qint64 promptAt = qint64(document.value(QStringLiteral("promptAt")).toDouble());
    const QString toolUseId = document.value(QStringLiteral("promptId")).toString();
    const QString machine =
        getNode(QStringLiteral("users/%1/machine").arg(code)).toObject().value(QStringLiteral("host")).toString();
    ASSERT_FALSE(machine.isEmpty());

    // Someone with the code alone signs with a key of their own: refused, the answer deleted.
    ASSERT_TRUE(putNode(QStringLiteral("users/%1/answers/k1").arg(code),
                        signedAnswer(stranger, machine, pid, promptAt, toolUseId, PromptChoice::AllowOnce)));
    ASSERT_GE(program.waitForLine(
                  [&](const QString &line) {
                      return line.startsWith(QStringLiteral("✋ [Phone] Answer refused for PID %1").arg(pid));
                  },
                  20000),
              0)
        << program.lines().join('\n').toStdString();
    EXPECT_TRUE(getNodeUntil(QStringLiteral("users/%1/answers/k1").arg(code),
                             [](const QJsonValue &value) { return value.isNull(); }, 10000)
                    .isNull());
    QThread::msleep(1500);
    EXPECT_FALSE(QFile::exists(sessions.home(QStringLiteral("phone")) + QStringLiteral("/project-phone/asked-file")));
    EXPECT_EQ(linesStartingWith(program.lines(), QStringLiteral("✋ [Answer] PID %1").arg(pid)), 0);

    // The enrolled phone: allowed once, the tool runs, the turn finishes once.
    ASSERT_TRUE(putNode(QStringLiteral("users/%1/answers/k0").arg(code),
                        signedAnswer(phone, machine, pid, promptAt, toolUseId, PromptChoice::AllowOnce)));
    const QString from = QStringLiteral("phone ") + keyFingerprint(phone.raw()).left(4);
    const QString allowed =
        QStringLiteral("✋ [Answer] PID %1: allowed once from %2 (Bash: touch ./asked-file)").arg(pid).arg(from);
    ASSERT_GE(program.waitForLine(allowed, 20000), 0) << program.lines().join('\n').toStdString();
    const QString done = QStringLiteral("✅ Process %1 → DONE").arg(pid);
    ASSERT_GE(program.waitForLine([&](const QString &line) { return line.startsWith(done); }, 20000), 0)
        << program.lines().join('\n').toStdString();
    EXPECT_TRUE(QFile::exists(sessions.home(QStringLiteral("phone")) + QStringLiteral("/project-phone/asked-file")));
    EXPECT_EQ(linesStartingWith(program.lines(), done), 1);
    EXPECT_EQ(linesStartingWith(program.lines(), QStringLiteral("✋ [Answer] PID %1").arg(pid)), 1);
}
