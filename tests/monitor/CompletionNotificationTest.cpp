// A finished task reaches the real notification server on a private session bus
// (see tests/support/with-session-bus.sh).

#include "MonitorFakes.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// Starts dbus-monitor as a child process, drives one fake process through busy and idle scans
// until the monitor reports it Done, then searches the child's printed text for the resulting
// Notify call. The watcher has to be attached before the scans begin, since it reports only
// traffic that passes while it listens.
TEST(CompletionNotification, DoneWithNotificationsOnIsDelivered)
{
    QProcess busMonitor;
    busMonitor.start(QStringLiteral("dbus-monitor"),
                     {QStringLiteral("--session"),
                      QStringLiteral("type='method_call',interface='org.freedesktop.Notifications',member='Notify'")});
    ASSERT_TRUE(busMonitor.waitForStarted(5000));
    QString seen;
    // Output arrives in pieces, so it is gathered in seen and the whole of it is searched. Each
    // round waits at most 100 ms and then runs pending Qt events, so work queued in this process
    // goes on during the wait.
    const auto waitForOutput = [&](const QString &text, int timeoutMs) {
        QElapsedTimer timer;
        timer.start();
        while (!seen.contains(text) && timer.elapsed() < timeoutMs) {
            busMonitor.waitForReadyRead(100);
            seen += QString::fromUtf8(busMonitor.readAllStandardOutput());
            QCoreApplication::processEvents();
        }
        return seen.contains(text);
    };
    ASSERT_TRUE(waitForOutput(QStringLiteral("NameLost"), 10000)); // attached as a monitor

    FakeWorld world;
    CapturedLog log;
    MonitorServices services = world.services();
    services.notifier = makeDesktopNotifier();
    VantrelMonitor monitor(nullptr, std::move(services));
    world.preferences->setBoolean(PreferenceKey::NotificationsEnabled, true);
    world.preferences->setString(PreferenceKey::instanceName(42), QStringLiteral("api-server"));

    const auto tick = [&](double cpu) {
        world.clock->advance(2.0);
        world.metrics->set(42, cpu);
        world.listing->pushLines({psLine(42, "claude")});
        monitor.scanProcesses();
    };
    tick(0);
    for (int i = 0; i < 6; ++i)
        tick(90);
    // The loop ends at the first Done and gives up after four idle ticks, 8 s of fake time; the
    // assertion below then tells the two apart.
    for (int i = 0; i < 4 && monitor.processes()[42].status != Status::Done; ++i)
        tick(0);
    ASSERT_EQ(monitor.processes()[42].status, Status::Done);

    EXPECT_TRUE(waitForOutput(QStringLiteral("string \"Claude instance has completed execution — finished after "), 10000)) << seen.toStdString();
    EXPECT_TRUE(seen.contains(QStringLiteral("string \"api-server finished\"")));
    EXPECT_TRUE(seen.contains(QStringLiteral("string \"Vantrel Monitor\"")));
    busMonitor.terminate();
    busMonitor.waitForFinished(3000);
}

} // namespace
