// The built program alerting its targets about the real claude CLI: a session in tmux
// against the scripted Messages API on loopback stops at a permission prompt, is
// approved, and finishes. The ntfy stand-in and an Apprise json:// receiver each hear
// "needs you" and "finished" once, with the desktop notice's texts, measured against
// the moments the session's own file said "waiting" and "idle".

#include "ClaudeCli.h"
#include "NtfyStandIn.h"
#include "ProgramRunner.h"
#include "alerts/AlertTargets.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// The session file's "status" as it changes, with the moment each change was seen.
class StatusWatch
{
public:
    // Starts a thread that reads the file until the destructor stops it. A missing or half-written
    // file gives an empty status, which is skipped without touching `last`, so busy, unreadable,
    // busy is recorded as one change.
    explicit StatusWatch(QString path) : m_path(std::move(path))
    {
        m_thread = std::thread([this] {
            QString last;
            while (!m_stop) {
                QFile file(m_path);
                if (file.open(QIODevice::ReadOnly)) {
                    const QString status =
                        QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("status")).toString();
                    if (!status.isEmpty() && status != last) {
                        // The lock covers only the append; the slower file read stays outside it,
                        // so seen() and history() are not held up by the disk.
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_changes.append({status, QDateTime::currentMSecsSinceEpoch()});
                        last = status;
                    }
                }
                // The poll interval limits precision: a change is stamped up to about 20 ms late,
                // and a status that lasts less than that can be missed. Delays measured from these
                // stamps come out slightly short.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~StatusWatch()
    {
        // The flag must be set before the join, or the loop would not end and the join would hang.
        // The thread must be joined before the members it uses are destroyed.
        m_stop = true;
        m_thread.join();
    }
    // When `status` was first seen at or after `since`; 0: not (yet).
    qint64 seen(const QString &status, qint64 since = 0) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Changes are in time order, so the first match is the earliest. With idle@100,
        // waiting@200, idle@300, asking for idle since 150 gives 300, and without a bound gives
        // 100.
        for (const auto &[what, at] : m_changes) {
            if (what == status && at >= since)
                return at;
        }
        return 0;
    }
    // Text for failure messages, such as "busy@1000, waiting@2000".
    QString history() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QStringList parts;
        for (const auto &[what, at] : m_changes)
            parts << what + QLatin1Char('@') + QString::number(at);
        return parts.join(QStringLiteral(", "));
    }

private:
    QString m_path;
    std::atomic<bool> m_stop{false};
    // Mutable because the const readers must lock it too, while the thread may be appending.
    mutable std::mutex m_mutex;
    QList<std::pair<QString, qint64>> m_changes;
    std::thread m_thread;
};

// Lets QSettings write the file so that the quotes in the targets' JSON are escaped as QSettings
// expects to read them back, then returns the raw bytes. The result is empty if the file cannot be
// opened.
QByteArray preferencesWith(const QVector<AlertTarget> &targets)
{
    QTemporaryDir folder;
    const QString path = folder.path() + QStringLiteral("/p.conf");
    {
        // The inner block destroys the settings object, which flushes it to disk, before the file
        // is read below.
        QSettings settings(path, QSettings::IniFormat);
        settings.setValue(QStringLiteral("firstLaunchDone"), true);
        settings.setValue(QStringLiteral("alertTargets"), QString::fromUtf8(alertTargetsJson(targets)));
    }
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An index past the end yields 0, because a missing array element converts to an empty object.
qint64 arrival(const QJsonArray &requests, int index)
{
    return qint64(requests.at(index).toObject().value(QStringLiteral("at")).toDouble());
}

// Each alert is awaited before the session is moved on, so the first request is the wait and the
// second the finish. The generous waits only collect the alerts; lateness is judged afterwards
// from the recorded arrival times.
TEST(RealClaudeAlerts, APermissionPromptAndTheFinishReachNtfyAndApprise)
{
    ASSERT_TRUE(claudeCliInstalled()) << "the pinned claude CLI is missing: run scripts/setup";
    MessagesApi api;
    ASSERT_TRUE(api.running());
    NtfyStandIn ntfy{{QStringLiteral("--token"), QStringLiteral("tk_real")}};
    NtfyStandIn receiver{{QStringLiteral("--receiver")}};
    ASSERT_GT(ntfy.port(), 0);
    ASSERT_GT(receiver.port(), 0);
    // Without an Apprise command its target is left out and each check on the receiver is skipped,
    // while the ntfy half still runs in full.
    const bool withApprise = !appriseCommand().isEmpty();

    AlertTarget phone;
    phone.id = newAlertTargetId();
    phone.label = QStringLiteral("Pixel");
    phone.url = ntfy.url(QStringLiteral("/real_topic"));
    phone.token = QStringLiteral("tk_real");
    AlertTarget hook;
    hook.id = newAlertTargetId();
    hook.label = QStringLiteral("Webhook");
    hook.kind = AlertTarget::Kind::Apprise;
    hook.url = QStringLiteral("json://127.0.0.1:%1/hook").arg(receiver.port());
    QVector<AlertTarget> targets{phone};
    if (withApprise)
        targets.append(hook);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The database address is dropped as well, so the program does not inherit one from the shell
    // that runs the tests.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "VANTREL_DATABASE_URL"})
        environment.remove(QString::fromLatin1(name));
    ProgramRunner program(environment);
    ASSERT_TRUE(program.writePreferences(preferencesWith(targets)));
    ASSERT_TRUE(program.start());

    ClaudeSessions sessions(api.url());
    ClaudeSessions::Options options;
    // With permissions skipped the session would not stop at a prompt, and there would be no wait
    // to alert about.
    options.skipPermissions = false;
    const std::optional<qint64> pid = sessions.start(QStringLiteral("asks"), options);
    ASSERT_TRUE(pid);
    ASSERT_GE(program.waitForLine(QStringLiteral("✅ New Claude process detected: PID %1").arg(*pid), 15000), 0)
        << program.lines().join('\n').toStdString();
    // Created once the pid is known, since the path contains it, and before the prompt, so that
    // both changes are seen. Being declared after the sessions, it is destroyed and its thread
    // joined before they are.
    const StatusWatch status(sessions.home(QStringLiteral("asks")) + QStringLiteral("/.claude/sessions/%1.json").arg(*pid));

    const qint64 promptedAt = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(sessions.prompt(QStringLiteral("asks"), QStringLiteral("@ask")));
    QJsonArray published = ntfy.waitForRequests(1, 60000, true);
    ASSERT_EQ(published.size(), 1) << program.lines().join('\n').toStdString()
                                   << sessions.screen(QStringLiteral("asks")).toStdString();
    if (withApprise) {
        ASSERT_EQ(receiver.waitForRequests(1, 15000).size(), 1);
    }
    const qint64 waitingAt = status.seen(QStringLiteral("waiting"), promptedAt);
    // seen() returns 0 for a status it has not recorded, which would turn the delay below into a
    // meaningless huge number.
    ASSERT_GT(waitingAt, 0) << status.history().toStdString();

    // The session may already have been idle before the prompt. This bound makes seen() skip that
    // earlier idle and find the one that follows the approval.
    const qint64 approvedAt = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(sessions.approve(QStringLiteral("asks")));
    published = ntfy.waitForRequests(2, 60000, true);
    ASSERT_EQ(published.size(), 2) << program.lines().join('\n').toStdString() << status.history().toStdString();
    if (withApprise) {
        ASSERT_EQ(receiver.waitForRequests(2, 15000).size(), 2);
    }
    const qint64 idleAt = status.seen(QStringLiteral("idle"), approvedAt);
    ASSERT_GT(idleAt, 0) << status.history().toStdString();

    // Its number depends on the claude processes already running on this machine.
    const QJsonObject waiting = published[0].toObject();
    const QJsonObject done = published[1].toObject();
    // The capture keeps the name without its ending: "Claude #3 · project-asks needs you" gives
    // "Claude #3 · project-asks", and the finish must then be titled "Claude #3 · project-asks
    // finished".
    static const QRegularExpression needsYouTitle(QStringLiteral("^(Claude #[0-9]+ · project-asks) needs you$"));
    const QRegularExpressionMatch titled = needsYouTitle.match(waiting.value("title").toString());
    ASSERT_TRUE(titled.hasMatch()) << waiting.value("title").toString().toStdString();
    const QString name = titled.captured(1);
    EXPECT_EQ(waiting.value("message").toString(), "Permission prompt in project-asks");
    EXPECT_EQ(waiting.value("priority").toInt(), 4);
    EXPECT_EQ(done.value("title").toString().toStdString(), (name + QStringLiteral(" finished")).toStdString());
    // Only the number of seconds may vary; the anchors and the escaped full stop pin the rest of
    // the text.
    static const QRegularExpression finishedBody(QStringLiteral(
        "^Claude instance has completed execution — finished after [0-9]+ s in project-asks\\.$"));
    EXPECT_TRUE(finishedBody.match(done.value("message").toString()).hasMatch())
        << done.value("message").toString().toStdString();

    const QJsonArray ntfyRequests = ntfy.requests();
    // A request at 11200 for a wait seen at 10000 gives 1200 ms. The figures are printed on
    // passing runs too, so a drift towards the limit shows early.
    const qint64 ntfyWait = arrival(ntfyRequests, 0) - waitingAt;
    const qint64 ntfyDone = arrival(ntfyRequests, 1) - idleAt;
    std::printf("ntfy: needs you %lld ms after the session's \"waiting\", finished %lld ms after its \"idle\"\n",
                (long long)ntfyWait, (long long)ntfyDone);
    EXPECT_LE(ntfyWait, 3000);
    EXPECT_LE(ntfyDone, 3000);
    if (withApprise) {
        const QJsonArray hooks = receiver.requests();
        // The receiver records the posted body as text, so the JSON inside it needs a second
        // parse.
        const QJsonObject first = QJsonDocument::fromJson(hooks[0].toObject().value("body").toString().toUtf8()).object();
        const QJsonObject second = QJsonDocument::fromJson(hooks[1].toObject().value("body").toString().toUtf8()).object();
        // Compared with what ntfy received, so both targets must carry identical wording.
        EXPECT_EQ(first.value("title").toString(), waiting.value("title").toString());
        EXPECT_EQ(first.value("message").toString(), waiting.value("message").toString());
        EXPECT_EQ(second.value("title").toString(), done.value("title").toString());
        EXPECT_EQ(second.value("message").toString(), done.value("message").toString());
        const qint64 appriseWait = arrival(hooks, 0) - waitingAt;
        const qint64 appriseDone = arrival(hooks, 1) - idleAt;
        std::printf("Apprise: needs you %lld ms after \"waiting\", finished %lld ms after \"idle\"\n",
                    (long long)appriseWait, (long long)appriseDone);
        EXPECT_LE(appriseWait, 3000);
        EXPECT_LE(appriseDone, 3000);
    }

    // One alert per event per target.
    QThread::msleep(4000);
    // Counted after the pause, which gives a repeated alert time to arrive; counting at once could
    // miss it.
    EXPECT_EQ(ntfy.messages().size(), 2);
    if (withApprise) {
        EXPECT_EQ(receiver.requests().size(), 2);
    }
}

} // namespace
