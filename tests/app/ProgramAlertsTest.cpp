// The built program alerts its targets: a claude-named child whose session file says it
// is busy, then waits for its user, then is idle again. The loopback ntfy stand-in and
// an Apprise json:// receiver each hear "needs you" and "finished" once, with the
// desktop notice's texts, within 3 s of the session's own status; the log names the
// targets by label only.

#include "ChildProcesses.h"
#include "NtfyStandIn.h"
#include "ProgramRunner.h"
#include "SessionFileWriter.h"
#include "alerts/AlertTargets.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// The preferences file as the program writes it (QSettings' own quoting of the JSON).
QByteArray preferencesWith(const QVector<AlertTarget> &targets)
{
    QTemporaryDir folder;
    const QString path = folder.path() + QStringLiteral("/p.conf");
    {
        // The inner block ends this object before the file is read: QSettings writes pending
        // changes at the latest in its destructor, so reading while it still lived could find no
        // file or an incomplete one.
        QSettings settings(path, QSettings::IniFormat);
        settings.setValue(QStringLiteral("firstLaunchDone"), true);
        settings.setValue(QStringLiteral("alertTargets"), QString::fromUtf8(alertTargetsJson(targets)));
    }
    QFile file(path);
    // A file that cannot be opened gives an empty array, not an error.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Each status is written only after the program has shown, by a log line or a delivered alert,
// that it took in the one before. It looks at sessions in ticks, so two quick writes could leave
// the first unseen and its alert unsent.
TEST(ProgramAlerts, WaitAndFinishReachNtfyAndAppriseWithTheNoticesTexts)
{
    NtfyStandIn ntfy{{QStringLiteral("--token"), QStringLiteral("tk_program")}};
    NtfyStandIn receiver{{QStringLiteral("--receiver")}};
    // The target URLs below are built from these ports, so there is no point in going on without
    // them.
    ASSERT_GT(ntfy.port(), 0);
    ASSERT_GT(receiver.port(), 0);
    // Without an apprise command the second target is never configured and the checks on it are
    // skipped; the ntfy half still runs in full.
    const bool withApprise = !appriseCommand().isEmpty();
    // What starting apprise costs on this machine now (Python importing its services:
    // 0.8 s of CPU, seconds of wall time on a loaded one). The program keeps a child
    // ready that has paid it, so that its alerts need not wait for it.
    qint64 appriseStartMs = 0;
    if (withApprise) {
        // The measured time is only printed beside the latencies at the end; no expectation
        // depends on it. The wait is capped at 30 s.
        QElapsedTimer started;
        started.start();
        QProcess version;
        version.start(appriseCommand(), {QStringLiteral("--version")});
        version.waitForFinished(30000);
        appriseStartMs = started.elapsed();
    }

    AlertTarget phone;
    phone.id = newAlertTargetId();
    phone.label = QStringLiteral("Pixel");
    phone.url = ntfy.url(QStringLiteral("/program_topic"));
    phone.token = QStringLiteral("tk_program");
    AlertTarget hook;
    hook.id = newAlertTargetId();
    hook.label = QStringLiteral("Webhook");
    hook.kind = AlertTarget::Kind::Apprise;
    hook.url = QStringLiteral("json://127.0.0.1:%1/hook").arg(receiver.port());
    QVector<AlertTarget> targets{phone};
    if (withApprise)
        targets.append(hook);

    QTemporaryDir claudeConfig;
    // The child inherits this at its start. It is unset again before the program's environment is
    // copied from this process, so the program is not handed the folder.
    qputenv("CLAUDE_CONFIG_DIR", QFile::encodeName(claudeConfig.path()));
    ClaudeChildren children;
    const pid_t pid = children.startSleeper();
    qunsetenv("CLAUDE_CONFIG_DIR");
    ASSERT_GT(pid, 0);
    const QString sessionFile = claudeConfig.path() + QStringLiteral("/sessions/%1.json").arg(pid);
    // Rewrites the whole session file, with only the status fields changing. For pid 4242 started
    // at tick 9000, the idle call writes
    // {"pid":4242,"procStart":9000,"cwd":"/src/shop","name":"checkout fix","status":"idle"}. The
    // name and the last part of cwd come back in the alert texts expected below.
    const auto session = [&](const QByteArray &fields) {
        return writeSession(sessionFile, "{\"pid\":" + QByteArray::number(pid) + ",\"procStart\":"
                                             + QByteArray::number(startTicks(pid))
                                             + ",\"cwd\":\"/src/shop\",\"name\":\"checkout fix\"," + fields + "}");
    };
    // Idle before the program starts, so that the later busy is a change it sees while running.
    ASSERT_TRUE(session("\"status\":\"idle\""));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without these the program runs with no display and takes no database address from the
    // tester's shell.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "VANTREL_DATABASE_URL"})
        environment.remove(QString::fromLatin1(name));
    ProgramRunner program(environment);
    // The targets have to be in the preferences before the start.
    ASSERT_TRUE(program.writePreferences(preferencesWith(targets)));
    ASSERT_TRUE(program.start());
    const QString pidText = QString::number(pid);
    ASSERT_GE(program.waitForLine(QStringLiteral("✅ New Claude process detected: PID ") + pidText, 20000), 0)
        << program.lines().join('\n').toStdString();

    ASSERT_TRUE(session("\"status\":\"busy\""));
    // Seeing this line proves that busy was read; writing the waiting status earlier could replace
    // it between two ticks.
    ASSERT_GE(program.waitForLine(QStringLiteral("📊 Process ") + pidText + QStringLiteral(" → RUNNING (session: busy)"),
                                  20000),
              0)
        << program.lines().join('\n').toStdString();
    // Taken before the write, so the latency includes the write itself and is never understated.
    const qint64 waitWrittenMs = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(session("\"status\":\"waiting\",\"waitingFor\":\"permission prompt\""));
    // The wait is far longer than the 3 s allowed, so a late alert still arrives and fails below
    // with its measured latency.
    QJsonArray published = ntfy.waitForRequests(1, 15000, true);
    ASSERT_EQ(published.size(), 1) << program.lines().join('\n').toStdString();
    // Both receivers must hold the first alert before idle is written; that makes entry 0 the wait
    // and entry 1 the finish in each list.
    if (withApprise) {
        ASSERT_EQ(receiver.waitForRequests(1, 15000).size(), 1) << program.lines().join('\n').toStdString();
    }
    const qint64 idleWrittenMs = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(session("\"status\":\"idle\""));
    published = ntfy.waitForRequests(2, 15000, true);
    ASSERT_EQ(published.size(), 2) << program.lines().join('\n').toStdString();
    if (withApprise) {
        ASSERT_EQ(receiver.waitForRequests(2, 15000).size(), 2) << program.lines().join('\n').toStdString();
    }

    // The whole object is compared, so an extra or missing field fails too.
    EXPECT_EQ(published[0].toObject(), (QJsonObject{{"form", "json"},
                                                    {"topic", "program_topic"},
                                                    {"title", "checkout fix needs you"},
                                                    {"message", "Permission prompt in shop"},
                                                    {"priority", 4},
                                                    {"tags", QJsonArray{"raising_hand"}},
                                                    {"click", ""}}));
    const QJsonObject done = published[1].toObject();
    EXPECT_EQ(done.value("title").toString(), "checkout fix finished");
    // The number of seconds varies from run to run, so the text is matched by pattern, for example
    // "finished after 4 s in shop."; the Apprise message is held to the same one.
    static const QRegularExpression finishedBody(
        QStringLiteral("^Claude instance has completed execution — finished after [0-9]+ s in shop\\.$"));
    EXPECT_TRUE(finishedBody.match(done.value("message").toString()).hasMatch()) << done.value("message").toString().toStdString();
    EXPECT_EQ(done.value("priority").toInt(), 3);
    EXPECT_EQ(done.value("tags").toArray(), QJsonArray{"white_check_mark"});

    // Within 3 s of the session's own status: a tick (2 s) and the delivery.
    const QJsonArray ntfyRequests = ntfy.requests();
    // Both times are milliseconds since the epoch: written at 1000000 and received at 1001850
    // gives 1850. They are read as doubles because such values do not fit an int, and a double
    // holds them exactly.
    const qint64 ntfyWait = qint64(ntfyRequests[0].toObject().value("at").toDouble()) - waitWrittenMs;
    const qint64 ntfyDone = qint64(ntfyRequests[1].toObject().value("at").toDouble()) - idleWrittenMs;
    std::printf("ntfy: needs you after %lld ms, finished after %lld ms\n", (long long)ntfyWait, (long long)ntfyDone);
    EXPECT_LE(ntfyWait, 3000);
    EXPECT_LE(ntfyDone, 3000);
    if (withApprise) {
        const QJsonArray hooks = receiver.requests();
        // The receiver keeps each request's body as text, so the JSON that Apprise posted has to
        // be parsed out of it.
        const QJsonObject waiting = QJsonDocument::fromJson(hooks[0].toObject().value("body").toString().toUtf8()).object();
        const QJsonObject finished = QJsonDocument::fromJson(hooks[1].toObject().value("body").toString().toUtf8()).object();
        EXPECT_EQ(waiting.value("title").toString(), "checkout fix needs you");
        EXPECT_EQ(waiting.value("message").toString(), "Permission prompt in shop");
        EXPECT_EQ(waiting.value("type").toString(), "warning");
        EXPECT_EQ(finished.value("title").toString(), "checkout fix finished");
        EXPECT_TRUE(finishedBody.match(finished.value("message").toString()).hasMatch());
        EXPECT_EQ(finished.value("type").toString(), "success");
        const qint64 waitLatency = qint64(hooks[0].toObject().value("at").toDouble()) - waitWrittenMs;
        const qint64 doneLatency = qint64(hooks[1].toObject().value("at").toDouble()) - idleWrittenMs;
        std::printf("Apprise: needs you after %lld ms, finished after %lld ms; starting apprise took %lld ms\n",
                    (long long)waitLatency, (long long)doneLatency, (long long)appriseStartMs);
        EXPECT_LE(waitLatency, 3000);
        EXPECT_LE(doneLatency, 3000);
    }

    EXPECT_GE(program.waitForLine(QStringLiteral("📣 [Alerts] Pixel: finished alert for PID ") + pidText
                                      + QStringLiteral(" delivered (HTTP 200)"),
                                  5000),
              0);
    // Labels only: no topic, token, port or URL of a target in the log.
    for (const QString &line : program.lines()) {
        // The topic is part of the ntfy URL, so this also catches that URL printed whole.
        EXPECT_FALSE(line.contains(QStringLiteral("program_topic"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("tk_program"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("json://"))) << line.toStdString();
    }
    // One alert per event per target.
    QThread::msleep(2500);
    // The pause outlasts a 2 s tick, so an alert repeated on the next one would make this three.
    EXPECT_EQ(ntfy.messages().size(), 2);
    if (withApprise) {
        EXPECT_EQ(receiver.requests().size(), 2);
    }
}

} // namespace
