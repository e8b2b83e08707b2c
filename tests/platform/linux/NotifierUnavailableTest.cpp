// The notifier where notifications cannot be shown: run once on a private bus
// with no notification server and once with no session bus at all.

#include "Notifier.h"
#include "CapturedLog.h"

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QThreadPool>

#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace vantrel {
namespace {

using vantrel::testing::CapturedLog;

TEST(NotifierUnavailable, ToldOnceWithoutHoldingUpCallers)
{
    CapturedLog log;
    std::unique_ptr<Notifier> notifier = makeDesktopNotifier();

    // Callers are the main thread and pool workers; none may be held up.
    std::atomic<qint64> longestCall{0};
    const auto notifyTwiceEach = [&] {
        const auto timedNotify = [&] {
            QElapsedTimer timer;
            timer.start();
            notifier->notify(QStringLiteral("api-server finished"),
                             QStringLiteral("Claude instance has completed execution."));
            const qint64 took = timer.elapsed();
            qint64 longest = longestCall.load();
            while (took > longest && !longestCall.compare_exchange_weak(longest, took)) {}
        };
        timedNotify();
        timedNotify();
        QThreadPool pool;
        pool.start(timedNotify);
        pool.start(timedNotify);
        pool.waitForDone();
    };

    notifyTwiceEach();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !log.lines().isEmpty(); }, 10000)) << "no diagnostic line";
    // More notices once the failure is known, then time for any further line to show.
    notifyTwiceEach();
    QTest::qWait(1500);

    EXPECT_LT(longestCall.load(), 500);
    const QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(lines[0].contains(QLatin1String("Desktop notifications unavailable: "))) << lines[0].toStdString();
    // The line names what is missing.
    if (QDBusConnection::sessionBus().isConnected())
        EXPECT_TRUE(lines[0].contains(QLatin1String("org.freedesktop.Notifications"))) << lines[0].toStdString();
    else
        EXPECT_TRUE(lines[0].contains(QLatin1String("session bus"))) << lines[0].toStdString();
}

} // namespace
} // namespace vantrel
