// The notifier against a real notification server (dunst) on a private session
// bus, run by with-session-bus.sh. dbus-monitor shows what actually went over
// the bus and whether the server accepted it.

#include "Notifier.h"
#include "CapturedLog.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QThreadPool>

#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

namespace vantrel {
namespace {

using vantrel::testing::CapturedLog;

const QString kCompletionBody = QStringLiteral("Claude instance has completed execution.");

// One message as dbus-monitor prints it: a header line, then one line per
// argument item, here with runs of white space collapsed.
struct BusMessage
{
    QString header;
    QStringList items;

    QString field(const QString &name) const
    {
        const QRegularExpression pattern(QStringLiteral("(?:^| )%1=([^ ;]+)").arg(name));
        return pattern.match(header).captured(1);
    }
};

// dbus-monitor watching the Notify calls this process makes and every answer it gets.
class BusMonitor
{
public:
    explicit BusMonitor(const QString &self)
    {
        process_.start(QStringLiteral("dbus-monitor"),
                       {QStringLiteral("--session"),
                        QStringLiteral("type='method_call',interface='org.freedesktop.Notifications',"
                                       "member='Notify',sender='%1'")
                            .arg(self),
                        QStringLiteral("type='method_return',destination='%1'").arg(self),
                        QStringLiteral("type='error',destination='%1'").arg(self)});
        // Once attached, the monitor gives up its own bus name and prints that.
        ready_ = QTest::qWaitFor([this] { return output().contains(QStringLiteral("member=NameLost")); }, 10000);
    }
    ~BusMonitor()
    {
        process_.terminate();
        if (!process_.waitForFinished(3000)) {
            process_.kill();
            process_.waitForFinished(3000);
        }
    }

    bool ready() const { return ready_; }

    QString output()
    {
        output_ += QString::fromUtf8(process_.readAllStandardOutput());
        return output_;
    }

    QList<BusMessage> messages()
    {
        QList<BusMessage> result;
        for (const QString &line : output().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (!line.startsWith(QLatin1Char(' ')))
                result.append({line, {}});
            else if (!result.isEmpty())
                result.last().items.append(line.simplified());
        }
        return result;
    }

private:
    QProcess process_;
    QString output_;
    bool ready_ = false;
};

struct Delivery
{
    QStringList notifyItems; // the Notify call's arguments
    BusMessage answer;       // the server's reply to it
};

// Expected Notify arguments, in the order and with the types of the protocol. A notice
// about an instance carries the "default" action (what a click invokes) and names the
// notice it replaces.
QStringList notifyItems(const QString &summary, const QString &body, bool withAction = false, uint replaces = 0)
{
    const auto quoted = [](const QString &text) { return QStringLiteral("string \"%1\"").arg(text); };
    QStringList items{quoted(QStringLiteral("Vantrel Monitor")),
                      QStringLiteral("uint32 %1").arg(replaces),
                      quoted(QString()),
                      quoted(summary),
                      quoted(body),
                      QStringLiteral("array [")};
    if (withAction)
        items << quoted(QStringLiteral("default")) << quoted(QStringLiteral("Focus Window"));
    items << QStringLiteral("]") << QStringLiteral("array [") << QStringLiteral("dict entry(")
          << quoted(QStringLiteral("desktop-entry")) << QStringLiteral("variant string \"dev.vantrel.Monitor\"")
          << QStringLiteral(")") << QStringLiteral("dict entry(") << quoted(QStringLiteral("sound-name"))
          << QStringLiteral("variant string \"message-new-instant\"") << QStringLiteral(")") << QStringLiteral("]")
          << QStringLiteral("int32 -1");
    return items;
}

// dunstctl, dunst's own remote control, as a person's click or close.
bool dunstctl(const QStringList &arguments)
{
    QProcess tool;
    tool.start(QStringLiteral("dunstctl"), arguments);
    return tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

class NotifierDelivery : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run me through with-session-bus.sh";
        monitor_.emplace(QDBusConnection::sessionBus().baseService());
        ASSERT_TRUE(monitor_->ready()) << "dbus-monitor did not attach:\n" << monitor_->output().toStdString();
        notifier_ = makeDesktopNotifier();
    }

    // Waits for the Notify call with this summary and the server's answer to it.
    std::optional<Delivery> delivered(const QString &summary)
    {
        std::optional<Delivery> found;
        (void)QTest::qWaitFor(
            [&] {
                const QList<BusMessage> all = monitor_->messages();
                for (const BusMessage &call : all) {
                    if (call.field(QStringLiteral("member")) != QLatin1String("Notify")
                        || call.items.value(3) != QStringLiteral("string \"%1\"").arg(summary))
                        continue;
                    for (const BusMessage &answer : all) {
                        if (answer.field(QStringLiteral("reply_serial")) == call.field(QStringLiteral("serial")))
                            found = Delivery{call.items, answer};
                    }
                }
                return found.has_value();
            },
            10000);
        if (!found)
            ADD_FAILURE() << "no answered Notify call with summary '" << summary.toStdString()
                          << "'; the bus showed:\n"
                          << monitor_->output().toStdString();
        return found;
    }

    // The server accepted the notification: a method return carrying its id.
    static void expectAccepted(const BusMessage &answer)
    {
        EXPECT_TRUE(answer.header.startsWith(QLatin1String("method return")))
            << answer.header.toStdString() << "\n" << answer.items.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(answer.items.value(0).startsWith(QLatin1String("uint32 ")));
        EXPECT_NE(answer.items.value(0), QLatin1String("uint32 0"));
    }

    CapturedLog log_;
    std::optional<BusMonitor> monitor_;
    std::unique_ptr<Notifier> notifier_;
};

// The monitor raises the completion notice from a pool worker, which has no
// event loop.
TEST_F(NotifierDelivery, CompletionNoticeFromPoolWorkerReachesServer)
{
    QThreadPool pool;
    pool.start([this] { notifier_->notify(QStringLiteral("api-server finished"), kCompletionBody); });
    pool.waitForDone();

    const auto delivery = delivered(QStringLiteral("api-server finished"));
    ASSERT_TRUE(delivery);
    EXPECT_EQ(delivery->notifyItems, notifyItems(QStringLiteral("api-server finished"), kCompletionBody));
    expectAccepted(delivery->answer);
    EXPECT_EQ(log_.lines(), QStringList());
}

// Instance names are typed by the user and appear in both summary and body.
// The summary is plain text for every server; the body is escaped only for a
// server that reads markup in it. The harness runs this program against dunst
// with markup on and off, and says which in VANTREL_EXPECT_BODY_MARKUP.
TEST_F(NotifierDelivery, UserTextIsShownAsTyped)
{
    const QByteArray expectMarkup = qgetenv("VANTREL_EXPECT_BODY_MARKUP");
    ASSERT_TRUE(expectMarkup == "yes" || expectMarkup == "no") << "VANTREL_EXPECT_BODY_MARKUP must be yes or no";
    const bool markup = expectMarkup == "yes";
    const QDBusMessage capabilities = QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("GetCapabilities")));
    ASSERT_EQ(capabilities.arguments().value(0).toStringList().contains(QStringLiteral("body-markup")), markup)
        << "the server is not configured as this test run expects";

    struct Case
    {
        QString name;
        QString escaped; // as it must appear in the body for a markup server
    };
    const Case cases[] = {
        {QStringLiteral("<b>build</b> & test"), QStringLiteral("&lt;b&gt;build&lt;/b&gt; &amp; test")},
        {QStringLiteral("R&amp;D"), QStringLiteral("R&amp;amp;D")}, // text that looks escaped already
        {QStringLiteral("say \"hi\" it's ok"), QStringLiteral("say &quot;hi&quot; it's ok")},
        {QStringLiteral("Café ✓ 3 > 2"), QStringLiteral("Café ✓ 3 &gt; 2")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const QString summary = c.name + QStringLiteral(" finished");
        notifier_->notify(summary, QStringLiteral("Claude Instance 2 renamed to '") + c.name + QStringLiteral("'"));

        const auto delivery = delivered(summary);
        ASSERT_TRUE(delivery);
        const QString shownName = markup ? c.escaped : c.name;
        EXPECT_EQ(delivery->notifyItems,
                  notifyItems(summary, QStringLiteral("Claude Instance 2 renamed to '") + shownName + QStringLiteral("'")));
        expectAccepted(delivery->answer);
    }
    EXPECT_EQ(log_.lines(), QStringList());
}

// A completion notice leads somewhere: a click (dunst's "action" on the notice shown
// first) calls the activation handler with the instance's pid on the main thread; the
// next notice about the same instance replaces the previous one while it is shown,
// and after it was closed a new one starts afresh. A server without the "actions"
// capability (notify-osd; the harness says which in VANTREL_EXPECT_ACTIONS) gets
// no action, and still shows and replaces the notices.
TEST_F(NotifierDelivery, InstanceNoticeCanBeClickedAndReplacesItsPrevious)
{
    const QByteArray expectActions = qgetenv("VANTREL_EXPECT_ACTIONS");
    ASSERT_TRUE(expectActions == "yes" || expectActions == "no") << "VANTREL_EXPECT_ACTIONS must be yes or no";
    const bool actions = expectActions == "yes";
    const QDBusMessage capabilities = QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("GetCapabilities")));
    ASSERT_EQ(capabilities.arguments().value(0).toStringList().contains(QStringLiteral("actions")), actions)
        << "the server is not configured as this test run expects";

    if (actions) {
        ASSERT_TRUE(dunstctl({QStringLiteral("close-all")}));
    }
    QList<qint64> clicked;
    bool onMainThread = true;
    notifier_->setActivationHandler([&](qint64 pid) {
        clicked.append(pid);
        onMainThread = onMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
    });

    notifier_->notifyAboutInstance(4242, QStringLiteral("api finished"), kCompletionBody);
    const auto first = delivered(QStringLiteral("api finished"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->notifyItems, notifyItems(QStringLiteral("api finished"), kCompletionBody, actions));
    expectAccepted(first->answer);
    const uint id = first->answer.items.value(0).mid(7).toUInt();

    QThread::msleep(200); // the notifier has taken the id in by now
    notifier_->notifyAboutInstance(4242, QStringLiteral("api finished again"), kCompletionBody);
    const auto second = delivered(QStringLiteral("api finished again"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->notifyItems, notifyItems(QStringLiteral("api finished again"), kCompletionBody, actions, id));
    expectAccepted(second->answer);
    EXPECT_EQ(log_.lines(), QStringList());
    if (!actions)
        return; // nothing to click

    EXPECT_EQ(second->answer.items.value(0), QStringLiteral("uint32 %1").arg(id));
    ASSERT_TRUE(dunstctl({QStringLiteral("action"), QStringLiteral("0")}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !clicked.isEmpty(); }, 10000)) << "the click did not reach the handler";
    EXPECT_EQ(clicked, QList<qint64>{4242});
    EXPECT_TRUE(onMainThread);

    // Closed (the click closes it, and close-all makes sure): the next one is new.
    ASSERT_TRUE(dunstctl({QStringLiteral("close-all")}));
    QThread::msleep(300);
    QCoreApplication::processEvents();
    notifier_->notifyAboutInstance(4242, QStringLiteral("api finished once more"), kCompletionBody);
    const auto third = delivered(QStringLiteral("api finished once more"));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->notifyItems, notifyItems(QStringLiteral("api finished once more"), kCompletionBody, true, 0));
    ASSERT_TRUE(dunstctl({QStringLiteral("close-all")}));
    EXPECT_EQ(clicked.size(), 1);
    EXPECT_EQ(log_.lines(), QStringList());
}

// A "needs you" notice is taken back when the wait ends: the server no longer shows it,
// and a later notice about the instance is a new one.
TEST_F(NotifierDelivery, WithdrawnNoticeIsClosedOnTheServer)
{
    if (qgetenv("VANTREL_EXPECT_ACTIONS") != "yes")
        GTEST_SKIP() << "dunstctl counts what dunst shows";
    const auto displayed = [] {
        QProcess tool;
        tool.start(QStringLiteral("dunstctl"), {QStringLiteral("count"), QStringLiteral("displayed")});
        tool.waitForFinished(10000);
        return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
    };
    ASSERT_TRUE(dunstctl({QStringLiteral("close-all")}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return displayed() == QLatin1String("0"); }, 5000));
    notifier_->notifyAboutInstance(77, QStringLiteral("api needs you"), QStringLiteral("Permission prompt in api"));
    const auto shown = delivered(QStringLiteral("api needs you"));
    ASSERT_TRUE(shown);
    EXPECT_TRUE(QTest::qWaitFor([&] { return displayed() == QLatin1String("1"); }, 5000));
    QThread::msleep(200); // the notifier has taken the id in by now
    notifier_->withdrawAboutInstance(77);
    EXPECT_TRUE(QTest::qWaitFor([&] { return displayed() == QLatin1String("0"); }, 5000)) << "still shown";
    notifier_->withdrawAboutInstance(77); // nothing left to take back: no call, no error
    notifier_->notifyAboutInstance(77, QStringLiteral("api finished"), kCompletionBody);
    const auto next = delivered(QStringLiteral("api finished"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->notifyItems, notifyItems(QStringLiteral("api finished"), kCompletionBody, true, 0));
    ASSERT_TRUE(dunstctl({QStringLiteral("close-all")}));
    EXPECT_EQ(log_.lines(), QStringList());
}

// A hung notification server must not hold up the caller: with dunst stopped,
// notify() still returns at once, and the notices go out when it resumes.
TEST_F(NotifierDelivery, PausedServerDoesNotHoldUpCaller)
{
    const uint serverPid = QDBusConnection::sessionBus()
                               .interface()
                               ->servicePid(QStringLiteral("org.freedesktop.Notifications"))
                               .value();
    ASSERT_GT(serverPid, 0u);
    ASSERT_NE(qint64(serverPid), QCoreApplication::applicationPid());
    ASSERT_EQ(::kill(pid_t(serverPid), SIGSTOP), 0);
    struct Resume
    {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{pid_t(serverPid)};

    QElapsedTimer onMain;
    onMain.start();
    notifier_->notify(QStringLiteral("main finished"), kCompletionBody);
    EXPECT_LT(onMain.elapsed(), 500);

    QThreadPool pool;
    qint64 onWorker = -1;
    pool.start([&] {
        QElapsedTimer timer;
        timer.start();
        notifier_->notify(QStringLiteral("worker finished"), kCompletionBody);
        onWorker = timer.elapsed();
    });
    pool.waitForDone();
    EXPECT_GE(onWorker, 0);
    EXPECT_LT(onWorker, 500);

    ::kill(pid_t(serverPid), SIGCONT);
    for (const QString &summary : {QStringLiteral("main finished"), QStringLiteral("worker finished")}) {
        const auto delivery = delivered(summary);
        ASSERT_TRUE(delivery);
        expectAccepted(delivery->answer);
    }
    EXPECT_EQ(log_.lines(), QStringList());
}

} // namespace
} // namespace vantrel
