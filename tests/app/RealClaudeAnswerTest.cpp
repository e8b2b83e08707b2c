// Answering the real claude CLI's permission prompt from the desktop: sessions in tmux in the
// default permission mode, asked by the scripted Messages API to run a Bash command.
//
// The notice's buttons are pressed through the real notification server: dunst on a private
// session bus (with-session-bus.sh), whose context menu (`dunstctl context`) runs
// notice-menu-choice.sh in place of dmenu and picks the button named in $NOTICE_MENU_CHOICE.
// An answer for a prompt that has changed since is given in-process, to a monitor over the
// platform's own readers, as the phone's answers are.

#include "ClaudeCli.h"
#include "CapturedLog.h"
#include "ChildProcesses.h"
#include "Preferences.h"
#include "ProgramRunner.h"
#include "VantrelMonitor.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

const QString kCall = QStringLiteral("Bash: touch ./asked-file");

QString toolOutput(const QString &tool, const QStringList &arguments)
{
    const ToolRun run = runToolForOutput(tool, arguments, 15000, QString(), false);
    return run.status == 0 ? run.output : QString();
}

// Presses the button whose label starts `label` on the notice dunst shows, once the notice
// offers it (the call a prompt asks about may come a tick after the prompt).
bool pressNoticeButton(const QString &label)
{
    const QByteArray choiceFile = qgetenv("NOTICE_MENU_CHOICE");
    if (choiceFile.isEmpty())
        return false;
    QFile choice(QString::fromLocal8Bit(choiceFile));
    if (!choice.open(QIODevice::WriteOnly) || choice.write(QStringLiteral("#%1 (").arg(label).toUtf8()) <= 0)
        return false;
    choice.close();
    QFile offered(QString::fromLocal8Bit(choiceFile) + QStringLiteral(".offered"));
    return QTest::qWaitFor(
        [&] {
            offered.remove();
            toolOutput(QStringLiteral("dunstctl"), {QStringLiteral("context")});
            // dunst runs its menu on its own time: what it offered is there once it has.
            if (!QTest::qWaitFor([&] { return offered.exists(); }, 1000))
                return false;
            QTest::qWait(100);
            return offered.open(QIODevice::ReadOnly) && offered.readAll().contains(QStringLiteral("#%1 (").arg(label).toUtf8())
                && (offered.close(), true);
        },
        20000);
}

} // namespace

// "Allow once" from the notice runs the tool and the turn finishes, one done; "Deny" from the
// next prompt's notice refuses it.
TEST(RealClaudeAnswer, NoticeButtonsAllowOnceAndDeny)
{
    ASSERT_TRUE(claudeCliInstalled()) << "the pinned claude CLI is missing: run scripts/setup";
    MessagesApi api;
    ASSERT_TRUE(api.running());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("VANTREL_DATABASE_URL"));
    ProgramRunner program(environment);
    ASSERT_TRUE(program.writePreferences("[General]\nnotificationsEnabled=true\nfirstLaunchDone=true\n"));
    ASSERT_TRUE(program.start());
    ClaudeSessions sessions(api.url());
    ClaudeSessions::Options options;
    options.skipPermissions = false;
    const std::optional<qint64> started = sessions.start(QStringLiteral("answer"), options);
    ASSERT_TRUE(started);
    const qint64 pid = *started;
    ASSERT_GE(program.waitForLine(QStringLiteral("✅ New Claude process detected: PID %1").arg(pid), 15000), 0);

    ASSERT_TRUE(sessions.prompt(QStringLiteral("answer"), QStringLiteral("@ask")));
    ASSERT_TRUE(pressNoticeButton(QStringLiteral("Allow once"))) << program.lines().join('\n').toStdString();
    const QString allowed = QStringLiteral("✋ [Answer] PID %1: allowed once from notice (%2)").arg(pid).arg(kCall);
    ASSERT_GE(program.waitForLine(allowed, 15000), 0) << program.lines().join('\n').toStdString();
    const QString done = QStringLiteral("✅ Process %1 → DONE").arg(pid);
    ASSERT_GE(program.waitForLine([&](const QString &line) { return line.startsWith(done); }, 15000), 0)
        << program.lines().join('\n').toStdString();
    EXPECT_TRUE(QFile::exists(sessions.home(QStringLiteral("answer")) + QStringLiteral("/project-answer/asked-file")));

    ASSERT_TRUE(sessions.prompt(QStringLiteral("answer"), QStringLiteral("@ask")));
    ASSERT_TRUE(pressNoticeButton(QStringLiteral("Deny"))) << program.lines().join('\n').toStdString();
    const QString denied = QStringLiteral("✋ [Answer] PID %1: denied from notice (%2)").arg(pid).arg(kCall);
    ASSERT_GE(program.waitForLine(denied, 15000), 0) << program.lines().join('\n').toStdString();
    EXPECT_GE(program.waitForLine(QStringLiteral("⏸️ Process %1 → IDLE (a permission refused by the user)").arg(pid), 15000), 0)
        << program.lines().join('\n').toStdString();
    // The one turn that ran finished once; each answer left one line.
    EXPECT_EQ(linesStartingWith(program.lines(), done), 1);
    EXPECT_EQ(linesStartingWith(program.lines(), QStringLiteral("✋ [Answer] PID %1").arg(pid)), 2);
}

// An answer that names a prompt the session no longer waits at, by its time or by its call,
// types nothing; the right one goes through and is the menu's last answer.
TEST(RealClaudeAnswer, AnAnswerForAnotherPromptIsNotTyped)
{
    ASSERT_TRUE(claudeCliInstalled()) << "the pinned claude CLI is missing: run scripts/setup";
    MessagesApi api;
    ASSERT_TRUE(api.running());
    ClaudeSessions sessions(api.url());
    ClaudeSessions::Options options;
    options.skipPermissions = false;
    const std::optional<qint64> started = sessions.start(QStringLiteral("stale"), options);
    ASSERT_TRUE(started);
    const qint64 pid = *started;

    CapturedLog log;
    MonitorServices services = makeDefaultMonitorServices(makeMemoryPreferences());
    services.database.reset();
    services.heartbeat.reset();
    services.push.reset();
    services.alerts.reset();
    VantrelMonitor monitor(nullptr, services);
    monitor.startMonitoring();
    ASSERT_TRUE(sessions.prompt(QStringLiteral("stale"), QStringLiteral("@ask")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return monitor.sessionFacts(pid).pendingCall.has_value(); }, 30000))
        << log.lines().join('\n').toStdString();
    const SessionFacts facts = monitor.sessionFacts(pid);
    ASSERT_TRUE(facts.promptUpdatedAtMs);
    EXPECT_EQ(facts.pendingCall->tool, QStringLiteral("Bash"));
    EXPECT_EQ(facts.pendingCall->input, QStringLiteral("touch ./asked-file"));
    EXPECT_TRUE(facts.pendingCall->id.startsWith(QStringLiteral("toolu_")));
    EXPECT_EQ(monitor.whyNoAnswer(pid), std::nullopt);

    QSignalSpy finished(&monitor, &VantrelMonitor::answerFinished);
    struct Stale
    {
        const char *what;
        qint64 promptUpdatedAtMs;
        QString toolUseId;
    };
    const QList<Stale> stale = {
        {"an earlier prompt's time", *facts.promptUpdatedAtMs - 1, facts.pendingCall->id},
        {"another call", *facts.promptUpdatedAtMs, QStringLiteral("toolu_0123456789abcdef01234567")},
    };
    for (const Stale &answer : stale) {
        SCOPED_TRACE(answer.what);
        log.take();
        monitor.answerPrompt(PromptAnswer{pid, PromptChoice::AllowOnce, QStringLiteral("phone 4F2A"),
                                          answer.promptUpdatedAtMs, answer.toolUseId});
        ASSERT_TRUE(finished.wait(15000));
        EXPECT_EQ(finished.takeFirst().value(1).value<AnswerOutcome>(), AnswerOutcome::PromptChanged);
        const QStringList lines = log.take().filter(QStringLiteral("✋ [Answer]"));
        ASSERT_EQ(lines.size(), 1);
        EXPECT_EQ(lines[0], QStringLiteral("✋ [Answer] PID %1: allowed once from phone 4F2A not given: the session no "
                                           "longer waits at that prompt (%2)")
                                .arg(pid)
                                .arg(kCall));
        // Nothing was typed: the prompt still shows, and the file was not made.
        EXPECT_TRUE(sessions.screen(QStringLiteral("stale")).contains(QStringLiteral("Do you want to proceed?")));
        EXPECT_FALSE(QFile::exists(sessions.home(QStringLiteral("stale")) + QStringLiteral("/project-stale/asked-file")));
    }

    monitor.answerPrompt(PromptAnswer{pid, PromptChoice::Deny, QStringLiteral("menu"), facts.promptUpdatedAtMs,
                                      facts.pendingCall->id});
    ASSERT_TRUE(finished.wait(15000));
    EXPECT_EQ(finished.takeFirst().value(1).value<AnswerOutcome>(), AnswerOutcome::Delivered);
    EXPECT_EQ(log.lines().filter(QStringLiteral("✋ [Answer]")),
              QStringList{QStringLiteral("✋ [Answer] PID %1: denied from menu (%2)").arg(pid).arg(kCall)});
    const std::optional<LastAnswer> last = monitor.lastAnswer(pid);
    ASSERT_TRUE(last);
    EXPECT_EQ(lastAnswerText(*last), QStringLiteral("Last answer: denied (%1) from menu").arg(kCall));
    EXPECT_FALSE(QFile::exists(sessions.home(QStringLiteral("stale")) + QStringLiteral("/project-stale/asked-file")));
    monitor.stopMonitoring();
}
