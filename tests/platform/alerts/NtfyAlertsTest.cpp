// Alert targets: what is stored and sent (no I/O), then ntfy deliveries against the
// loopback stand-in that implements ntfy's publish API (tests/platform/alerts/ntfy-standin.mjs):
// the exact requests, the answers as the dialog reports them, 429 with Retry-After,
// 413, retries, the hour's limit and the pause after ten failures in a row.

#include "CapturedLog.h"
#include "NtfyStandIn.h"
#include "Preferences.h"
#include "alerts/AlertTargets.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

AlertTarget ntfyTarget(const QString &url, const QString &token = QString())
{
    AlertTarget target;
    target.id = newAlertTargetId();
    target.label = QStringLiteral("Phone");
    target.url = url;
    target.token = token;
    return target;
}

AlertMessage message(AlertMessage::Event event, const QString &title, const QString &body, qint64 pid = 4242)
{
    AlertMessage m;
    m.event = event;
    m.pid = pid;
    m.title = title;
    m.body = body;
    return m;
}

TEST(AlertTargets, TextsAreTheDesktopNoticesOwn)
{
    ClaudeProcess record;
    record.pid = 4242;
    record.name = QStringLiteral("Claude #1");
    SessionFacts facts;
    facts.folder = QStringLiteral("shop");
    facts.sessionName = QStringLiteral("checkout fix");

    const AlertMessage finished = alertMessage(record, std::nullopt, facts, 65.4, false);
    EXPECT_EQ(finished.event, AlertMessage::Event::Finished);
    EXPECT_EQ(finished.pid, 4242);
    EXPECT_EQ(finished.title, "checkout fix finished");
    EXPECT_EQ(finished.body, "Claude instance has completed execution — finished after 1 min 5 s in shop.");

    facts.waitingFor = QStringLiteral("permission prompt");
    const AlertMessage waiting = alertMessage(record, QStringLiteral("api work"), facts, std::nullopt, true);
    EXPECT_EQ(waiting.event, AlertMessage::Event::NeedsYou);
    EXPECT_EQ(waiting.title, "api work needs you");
    EXPECT_EQ(waiting.body, "Permission prompt in shop");

    // Outside text is made safe: a secret in a session name is masked, controls dropped.
    facts.sessionName = QStringLiteral("deploy \u202Egnp.exe --api-key=sk-abcdefghijklmnopqrstuv");
    const AlertMessage masked = alertMessage(record, std::nullopt, facts, std::nullopt, false);
    EXPECT_FALSE(masked.title.contains(QStringLiteral("sk-abcdefghijklmnopqrstuv"))) << masked.title.toStdString();
    EXPECT_FALSE(masked.title.contains(QChar(0x202E)));
}

TEST(AlertTargets, NtfyRequestIsJsonToTheServersRootWithCredentialsInAHeaderOnly)
{
    struct Case
    {
        const char *what;
        AlertTarget target;
        AlertMessage message;
        QByteArray url;
        QList<QByteArray> headers;
        QByteArray body;
    };
    AlertTarget withUser = ntfyTarget(QStringLiteral("https://ntfy.example.com/base/team-alerts"));
    withUser.user = QStringLiteral("ann");
    withUser.password = QStringLiteral("pa ss:wörd");
    AlertTarget quiet = ntfyTarget(QStringLiteral("https://ntfy.sh/x_1?auth=zzz#frag"));
    quiet.priorityFinished = 2;
    quiet.priorityNeedsYou = 5;
    AlertMessage clicked = message(AlertMessage::Event::NeedsYou, QStringLiteral("api needs you"),
                                   QStringLiteral("Permission prompt in api"));
    clicked.click = QStringLiteral("https://me.web.app/");
    const Case cases[] = {
        {"a token",
         ntfyTarget(QStringLiteral("https://ntfy.sh/alerts_x1"), QStringLiteral("tk_abc")),
         message(AlertMessage::Event::Finished, QStringLiteral("api finished"), QStringLiteral("Done.")),
         "https://ntfy.sh/",
         {"Content-Type: application/json", "Authorization: Bearer tk_abc"},
         R"({"message":"Done.","priority":3,"tags":["white_check_mark"],"title":"api finished","topic":"alerts_x1"})"},
        {"user and password, a server under a path",
         withUser,
         message(AlertMessage::Event::Test, QStringLiteral("Test"), QStringLiteral("Hello")),
         "https://ntfy.example.com/base/",
         {"Content-Type: application/json", "Authorization: Basic " + QByteArray("ann:pa ss:wörd").toBase64()},
         R"({"message":"Hello","priority":3,"tags":["bell"],"title":"Test","topic":"team-alerts"})"},
        {"credentials in the URL leave it for the header",
         ntfyTarget(QStringLiteral("https://bob:hunter2@ntfy.example.com/t")),
         message(AlertMessage::Event::Finished, QStringLiteral("a"), QStringLiteral("b")),
         "https://ntfy.example.com/",
         {"Content-Type: application/json", "Authorization: Basic " + QByteArray("bob:hunter2").toBase64()},
         R"({"message":"b","priority":3,"tags":["white_check_mark"],"title":"a","topic":"t"})"},
        {"needs you: its own priority, a click, no query or fragment",
         quiet,
         clicked,
         "https://ntfy.sh/",
         {"Content-Type: application/json"},
         R"({"click":"https://me.web.app/","message":"Permission prompt in api","priority":5,"tags":["raising_hand"],"title":"api needs you","topic":"x_1"})"},
        {"plain http to this machine",
         ntfyTarget(QStringLiteral("http://127.0.0.1:8080/local")),
         message(AlertMessage::Event::Finished, QStringLiteral("a"), QStringLiteral("b")),
         "http://127.0.0.1:8080/",
         {"Content-Type: application/json"},
         R"({"message":"b","priority":3,"tags":["white_check_mark"],"title":"a","topic":"local"})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<NtfyRequest> request = ntfyRequest(c.target, c.message);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->url, c.url);
        EXPECT_EQ(request->headers, c.headers);
        EXPECT_EQ(request->body, c.body);
        EXPECT_TRUE(targetProblem(c.target).isEmpty()) << targetProblem(c.target).toStdString();
    }

    // Addresses that are no ntfy topic, or would send a token in the clear.
    for (const char *url : {"http://ntfy.sh/alerts", "https://ntfy.sh/", "https://ntfy.sh", "https://ntfy.sh/bad topic",
                            "https://ntfy.sh/a.b", "ftp://ntfy.sh/alerts", "ntfy.sh/alerts", ""}) {
        SCOPED_TRACE(url);
        const AlertTarget target = ntfyTarget(QString::fromLatin1(url));
        EXPECT_FALSE(ntfyRequest(target, message(AlertMessage::Event::Test, "t", "b")));
        EXPECT_FALSE(targetProblem(target).isEmpty());
    }
}

TEST(AlertTargets, ALongMessageIsCutToNtfysLimitOnACharactersEdge)
{
    const QString body = QString(5000, QChar(0x00E9)); // "é", two bytes each
    const std::optional<NtfyRequest> request = ntfyRequest(ntfyTarget(QStringLiteral("https://ntfy.sh/t")),
                                                           message(AlertMessage::Event::Finished, "t", body));
    ASSERT_TRUE(request);
    const QString sent = QJsonDocument::fromJson(request->body).object().value("message").toString();
    EXPECT_LE(sent.toUtf8().size(), kNtfyMessageLimit);
    EXPECT_GE(sent.toUtf8().size(), kNtfyMessageLimit - 4);
    EXPECT_TRUE(sent.endsWith(QStringLiteral("…")));
    EXPECT_EQ(sent.left(sent.size() - 1), QString(sent.size() - 1, QChar(0x00E9)));
}

TEST(AlertTargets, StoredAsJsonInThePreferencesAndReadBackAlike)
{
    AlertTarget ntfy = ntfyTarget(QStringLiteral("https://ntfy.sh/t"), QStringLiteral("tk_1"));
    ntfy.hears = AlertTarget::NeedsYou;
    ntfy.priorityFinished = 1;
    ntfy.priorityNeedsYou = 5;
    AlertTarget apprise;
    apprise.id = newAlertTargetId();
    apprise.label = QStringLiteral("Telegram");
    apprise.kind = AlertTarget::Kind::Apprise;
    apprise.url = QStringLiteral("tgram://123456:ABCdef/987");
    apprise.hears = AlertTarget::Finished;
    EXPECT_NE(ntfy.id, apprise.id);

    const std::unique_ptr<Preferences> preferences = makeMemoryPreferences();
    setAlertTargets(*preferences, {ntfy, apprise});
    EXPECT_EQ(alertTargets(*preferences), (QVector<AlertTarget>{ntfy, apprise}));
    setAlertTargets(*preferences, {});
    EXPECT_FALSE(preferences->string(PreferenceKey::AlertTargets));

    // What cannot be read is left out; the rest stays.
    const QVector<AlertTarget> read = alertTargetsFromJson(
        R"([{"id":"a","label":"x","kind":"pager","url":"u"},{"id":"b","label":"y","kind":"ntfy"},)"
        R"({"id":"c","label":"z","kind":"ntfy","url":"https://ntfy.sh/t","priorityFinished":9,"hears":"?"},)"
        R"({"id":"c","label":"again","kind":"ntfy","url":"https://ntfy.sh/u"}])");
    ASSERT_EQ(read.size(), 1);
    EXPECT_EQ(read[0].id, "c");
    EXPECT_EQ(read[0].priorityFinished, 3);
    EXPECT_EQ(read[0].hears, AlertTarget::Both);
    EXPECT_TRUE(alertTargetsFromJson("not json").isEmpty());
}

class NtfyStandInTest : public ::testing::Test
{
protected:
    NtfyStandIn server{{QStringLiteral("--token"), QStringLiteral("tk_good"), QStringLiteral("--user"),
                        QStringLiteral("ann"), QStringLiteral("--password"), QStringLiteral("pa ss:wörd")}};
    QString topicUrl() const { return server.url(QStringLiteral("/vantrel_test-1")); }
};

TEST_F(NtfyStandInTest, PublishesExactlyAndReportsWhatTheServerAnswered)
{
    ASSERT_GT(server.port(), 0) << "node could not start the ntfy stand-in";
    struct Case
    {
        const char *what;
        QString token, user, password;
        QString summary;
    };
    const Case cases[] = {
        {"token", QStringLiteral("tk_good"), {}, {}, QStringLiteral("Sent (HTTP 200)")},
        {"user and password", {}, QStringLiteral("ann"), QStringLiteral("pa ss:wörd"), QStringLiteral("Sent (HTTP 200)")},
        {"a wrong token", QStringLiteral("tk_bad"), {}, {}, QStringLiteral("Failed: HTTP 401 unauthorized")},
        {"a wrong password", {}, QStringLiteral("ann"), QStringLiteral("nope"), QStringLiteral("Failed: HTTP 401 unauthorized")},
        {"none", {}, {}, {}, QStringLiteral("Failed: HTTP 401 unauthorized")},
    };
    AlertMessage sent = message(AlertMessage::Event::NeedsYou, QStringLiteral("checkout fix needs you"),
                                QStringLiteral("Permission prompt in shop"));
    sent.click = QStringLiteral("https://me.web.app/");
    int requests = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AlertTarget target = ntfyTarget(topicUrl(), c.token);
        target.user = c.user;
        target.password = c.password;
        const AlertOutcome outcome = deliverAlert(target, sent);
        EXPECT_EQ(outcome.summary(), c.summary);
        EXPECT_FALSE(outcome.transient); // a refusal is not mended by waiting
        const QJsonArray seen = server.requests();
        ASSERT_EQ(seen.size(), ++requests);
        const QJsonObject request = seen.last().toObject();
        EXPECT_EQ(request.value("method").toString(), "POST");
        EXPECT_EQ(request.value("path").toString(), "/");
        EXPECT_EQ(request.value("headers").toObject().value("content-type").toString(), "application/json");
        if (outcome.delivered) {
            EXPECT_EQ(request.value("message").toObject(),
                      (QJsonObject{{"form", "json"},
                                   {"topic", "vantrel_test-1"},
                                   {"title", "checkout fix needs you"},
                                   {"message", "Permission prompt in shop"},
                                   {"priority", 4},
                                   {"tags", QJsonArray{"raising_hand"}},
                                   {"click", "https://me.web.app/"}}));
        }
    }

    // The stand-in keeps ntfy's limit: a body over 4,096 bytes is cut to pass it.
    const AlertOutcome longOne = deliverAlert(ntfyTarget(topicUrl(), QStringLiteral("tk_good")),
                                              message(AlertMessage::Event::Finished, "t", QString(6000, 'x')));
    EXPECT_EQ(longOne.summary(), "Sent (HTTP 200)");
    EXPECT_EQ(server.messages().last().toObject().value("message").toString().toUtf8().size(), 4096);

    // What the server says when it refuses for size, or asks to wait.
    ASSERT_TRUE(server.script(413, 1));
    AlertOutcome refused = deliverAlert(ntfyTarget(topicUrl(), QStringLiteral("tk_good")), sent);
    EXPECT_EQ(refused.summary(), "Failed: HTTP 413 message too large for this server (scripted answer)");
    EXPECT_FALSE(refused.transient);
    ASSERT_TRUE(server.script(429, 1, QStringLiteral("7")));
    refused = deliverAlert(ntfyTarget(topicUrl(), QStringLiteral("tk_good")), sent);
    EXPECT_EQ(refused.summary(), "Failed: HTTP 429 scripted answer");
    EXPECT_TRUE(refused.transient);
    EXPECT_EQ(refused.retryAfterMs, 7000);

    // Nobody listening: no answer at all, worth another try.
    server.stop();
    const AlertOutcome unreachable = deliverAlert(ntfyTarget(topicUrl(), QStringLiteral("tk_good")), sent);
    EXPECT_EQ(unreachable.summary(), "Failed: Couldn't connect to server");
    EXPECT_TRUE(unreachable.transient);
}

TEST_F(NtfyStandInTest, TheChannelRetriesAsAskedDeliversOncePerEventAndPausesAFailingTarget)
{
    ASSERT_GT(server.port(), 0);
    CapturedLog log;
    AlertOptions options;
    options.initialRetryDelayMs = 100;
    AlertTarget good = ntfyTarget(topicUrl(), QStringLiteral("tk_good"));
    good.label = QStringLiteral("Good");
    good.hears = AlertTarget::Finished;
    AlertTarget bad = ntfyTarget(topicUrl(), QStringLiteral("tk_bad"));
    bad.label = QStringLiteral("Bad");
    const std::unique_ptr<AlertChannel> channel = makeAlertChannel({good, bad}, options);

    // 429 with Retry-After: 1 twice, then accepted: one message, sent after the asked pause.
    ASSERT_TRUE(server.script(429, 2, QStringLiteral("1")));
    QElapsedTimer timer;
    timer.start();
    channel->send(message(AlertMessage::Event::Finished, QStringLiteral("api finished"), QStringLiteral("Done.")));
    ASSERT_TRUE(channel->waitUntilIdle(20000));
    // Bad's request is refused for its token before any rate limit: both 429s were Good's,
    // each followed by the pause of a second it asked for.
    EXPECT_GE(timer.elapsed(), 2000);
    const QJsonArray published = server.messages();
    ASSERT_EQ(published.size(), 1);
    EXPECT_EQ(published[0].toObject().value("title").toString(), "api finished");

    // "needs you" goes to Bad alone (Good hears finished only); Bad fails until paused.
    for (int event = 0; event < 12; ++event) {
        channel->send(message(AlertMessage::Event::NeedsYou, QStringLiteral("x needs you"), QStringLiteral("Input")));
        ASSERT_TRUE(channel->waitUntilIdle(10000));
    }
    EXPECT_EQ(channel->pausedTargets(), QStringList{bad.id});
    EXPECT_EQ(server.messages().size(), 1);
    int refusedToBad = 0;
    for (const QJsonValue &request : server.requests()) {
        if (request.toObject().value("headers").toObject().value("authorization").toString() == "Bearer tk_bad")
            ++refusedToBad;
    }
    // The finished alert and nine of the needs-you ones; after ten failures in a row nothing more is tried.
    EXPECT_EQ(refusedToBad, 10);
    const QStringList lines = log.lines();
    EXPECT_EQ(lines.filter(QStringLiteral("⚠️ [Alerts] Bad: paused after 10 failures in a row (Failed: HTTP 401 "
                                          "unauthorized); Settings → Alerts… to try again"))
                  .size(),
              1)
        << lines.join('\n').toStdString();
    EXPECT_EQ(lines.filter(QStringLiteral("📣 [Alerts] Good: finished alert for PID 4242 delivered (HTTP 200)")).size(), 1);
    // Labels only: the topic and the token never reach the log.
    for (const QString &line : lines) {
        EXPECT_FALSE(line.contains(QStringLiteral("vantrel_test-1"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("tk_"))) << line.toStdString();
    }

    // Saved again, the paused target is tried again.
    channel->configure({good, bad});
    EXPECT_TRUE(channel->pausedTargets().isEmpty());
}

TEST(AlertChannel, UnreachableTargetsAreRetriedWithBackOffAndDroppedAfterAnHour)
{
    CapturedLog log;
    std::atomic<qint64> now{1'000'000};
    AlertOptions options;
    options.initialRetryDelayMs = 2000;
    options.monotonicMs = [&now] { return now.load(); };
    // A port nobody listens on: connections are refused at once.
    NtfyStandIn closed;
    const QString url = closed.url(QStringLiteral("/t"));
    closed.stop();
    AlertTarget target = ntfyTarget(url);
    target.label = QStringLiteral("Away");
    const std::unique_ptr<AlertChannel> channel = makeAlertChannel({target}, options);
    channel->send(message(AlertMessage::Event::Finished, "a finished", "b"));

    const auto waitForLines = [&log](int count) {
        QElapsedTimer timer;
        timer.start();
        while (log.lines().filter(QStringLiteral("[Alerts] Away")).size() < count && timer.elapsed() < 10000)
            QThread::msleep(20);
        return log.lines().filter(QStringLiteral("[Alerts] Away"));
    };
    // 2 s, 4 s, 8 s: each try only once its pause is over on the (test's) clock.
    QStringList lines = waitForLines(1);
    EXPECT_EQ(lines.value(0), "⚠️ [Alerts] Away: Failed: Couldn't connect to server; trying again in 2 s");
    QThread::msleep(300);
    EXPECT_EQ(waitForLines(1).size(), 1); // not before its time
    now += 2000;
    lines = waitForLines(2);
    EXPECT_EQ(lines.value(1), "⚠️ [Alerts] Away: Failed: Couldn't connect to server; trying again in 4 s");
    now += 4000;
    lines = waitForLines(3);
    EXPECT_EQ(lines.value(2), "⚠️ [Alerts] Away: Failed: Couldn't connect to server; trying again in 8 s");
    EXPECT_FALSE(channel->waitUntilIdle(0));
    // An hour on, the alert is news no more.
    now += 3600 * 1000;
    ASSERT_TRUE(channel->waitUntilIdle(5000));
    EXPECT_EQ(waitForLines(4).value(3), "⚠️ [Alerts] Away: finished alert for PID 4242 dropped, undelivered for an hour");
}

} // namespace
