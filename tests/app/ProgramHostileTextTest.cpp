// Text from outside never carries a control or escape sequence out of the built
// program: a claude-named child whose session file names it with an OSC title change
// and a screen clear, waits "for" such a text and sits in "/tmp/<RLO>txt.exe". Its
// standard output, the notices dunst is sent (watched with dbus-monitor) and the
// document in the loopback database hold no ESC, BEL or invisible control, and the
// folder reads as what it is. Runs through with-session-bus.sh and with-firebase-server.sh.

#include "ChildProcesses.h"
#include "CompanionDatabase.h"
#include "PairingCode.h"
#include "ProgramRunner.h"
#include "SessionFileWriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// What must never go out: C0 controls but the line break, DEL, C1 controls, the
// bidirectional and zero-width formatting characters.
QString firstForbidden(const QString &text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && u != u'\n') || (u >= 0x7F && u <= 0x9F) || (u >= 0x202A && u <= 0x202E)
            || (u >= 0x2066 && u <= 0x2069) || (u >= 0x200B && u <= 0x200F) || u == 0xFEFF)
            return QStringLiteral("U+%1").arg(int(u), 4, 16, QLatin1Char('0'));
    }
    return QString();
}

TEST(ProgramHostileText, NoEscapeSequenceReachesTheTerminalANoticeOrTheDocument)
{
    const QString databaseUrl = testEnv("VANTREL_TEST_DATABASE_URL");
    ASSERT_FALSE(databaseUrl.isEmpty()) << "run through tests/support/with-firebase-server.sh";
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) << "run through with-session-bus.sh";

    // Every Notify call on the private bus, with its arguments as sent.
    QProcess notices;
    notices.start(QStringLiteral("dbus-monitor"),
                  {QStringLiteral("--session"),
                   QStringLiteral("type='method_call',interface='org.freedesktop.Notifications',member='Notify'")});
    ASSERT_TRUE(notices.waitForStarted(5000));
    QByteArray noticeBytes;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        noticeBytes += notices.readAllStandardOutput();
        return noticeBytes.contains("member=NameLost");
    }, 10000));

    QTemporaryDir claudeConfig;
    qputenv("CLAUDE_CONFIG_DIR", QFile::encodeName(claudeConfig.path()));
    ClaudeChildren children;
    const pid_t pid = children.startSleeper();
    qunsetenv("CLAUDE_CONFIG_DIR");
    ASSERT_GT(pid, 0);
    const QString sessionFile = claudeConfig.path() + QStringLiteral("/sessions/%1.json").arg(pid);
    // JSON escapes: ESC ] 0 ; … BEL retitles a terminal, ESC [ 2 J clears it; U+202E
    // turns "txt.exe" into "exe.txt" on screen.
    const QByteArray hostileName = R"(\u001b]0;pwned\u0007fix\u001b[2J login\n\u001b[31m)";
    const auto session = [&](const QByteArray &fields) {
        return writeSession(sessionFile, "{\"pid\":" + QByteArray::number(pid) + ",\"procStart\":"
                                             + QByteArray::number(startTicks(pid))
                                             + R"(,"cwd":"/tmp/\u202etxt.exe","name":")" + hostileName
                                             + R"(","nameSource":"user",)" + fields + "}");
    };
    ASSERT_TRUE(session("\"status\":\"idle\""));

    const QString code = generatePairingCode(systemRandomSource());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("VANTREL_DATABASE_URL"), databaseUrl);
    ProgramRunner program(environment);
    ASSERT_TRUE(program.writePreferences("[General]\npairingCode=" + code.toUtf8()
                                         + "\nfirstLaunchDone=true\nnotificationsEnabled=true\n"));
    ASSERT_TRUE(program.start());
    const QString pidText = QString::number(pid);
    ASSERT_GE(program.waitForLine(QStringLiteral("✅ New Claude process detected: PID ") + pidText, 20000), 0);

    ASSERT_TRUE(session("\"status\":\"busy\""));
    ASSERT_GE(program.waitForLine(QStringLiteral("📊 Process ") + pidText + QStringLiteral(" → RUNNING (session: busy)"),
                                  20000),
              0)
        << program.lines().join('\n').toStdString();
    ASSERT_TRUE(session(R"("status":"waiting","waitingFor":"\u001b]0;x\u0007permission\u001b[2J prompt\r\n")"));
    ASSERT_GE(program.waitForLine(QStringLiteral("🙋 [Notification] SENDING 'fix login needs you': permission prompt"),
                                  20000),
              0)
        << program.lines().join('\n').toStdString();
    const QString instance = QStringLiteral("users/%1/instances/%2").arg(code, pidText);
    const QJsonValue waiting = readNodeUntil(instance, [](const QJsonValue &v) {
        return v.toObject().contains(QStringLiteral("waitingFor"));
    }, 20000);
    ASSERT_TRUE(waiting.isObject());
    ASSERT_TRUE(session("\"status\":\"idle\""));
    ASSERT_GE(program.waitForLine([](const QString &line) {
        return line.startsWith(QStringLiteral("🔔 [Notification] SENDING notification for 'fix login'"));
    }, 20000), 0) << program.lines().join('\n').toStdString();

    // The document: every text safe, the folder as it is, the user's name for it.
    const QJsonObject document = waiting.toObject();
    EXPECT_EQ(document.value(QStringLiteral("folder")).toString(), QStringLiteral("txt.exe"));
    EXPECT_EQ(document.value(QStringLiteral("customName")).toString(), QStringLiteral("fix login"));
    EXPECT_EQ(document.value(QStringLiteral("waitingFor")).toString(), QStringLiteral("permission prompt"));
    for (auto it = document.constBegin(); it != document.constEnd(); ++it) {
        if (it->isString()) {
            EXPECT_EQ(firstForbidden(it->toString()), QString()) << it.key().toStdString();
        }
    }

    // Standard output: not one line with a control character or escape sequence.
    QTest::qWait(2500); // a tick more of lines
    program.poll();
    for (const QString &line : program.lines())
        EXPECT_EQ(firstForbidden(line), QString()) << line.toStdString();

    // The notices as sent over the bus: the needs-you and the finished one, both clean.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        noticeBytes += notices.readAllStandardOutput();
        return noticeBytes.contains("fix login finished");
    }, 10000)) << noticeBytes.constData();
    const QString sent = QString::fromUtf8(noticeBytes);
    EXPECT_TRUE(sent.contains(QStringLiteral("fix login needs you")));
    EXPECT_TRUE(sent.contains(QStringLiteral("Permission prompt in txt.exe")));
    EXPECT_EQ(firstForbidden(sent), QString());
    EXPECT_FALSE(noticeBytes.contains('\x1b'));
    EXPECT_FALSE(noticeBytes.contains('\x07'));

    program.process().terminate();
    EXPECT_TRUE(program.waitForExit(10000).has_value());
    notices.terminate();
    if (!notices.waitForFinished(3000)) {
        notices.kill();
        notices.waitForFinished(3000);
    }
}

} // namespace
