// Started before any tray host runs, the program says so once and shows its
// icon when a tray appears.

#include "AppDelegate.h"
#include "MonitorFakes.h"
#include "ScriptedAlerts.h"
#include "TrayStatusItem.h"
#include "WindowFocus.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTest>

#include <gtest/gtest.h>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// The log is captured before launch and counted on both sides of the tray's start, so a message
// repeated on a poll or when the tray appears would fail the test.
TEST(Tray, IconAppearsOnceATrayStarts)
{
    // With a tray already present the program would take the ordinary path and nothing here would
    // be tested, so this stops the test rather than noting a failure.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "this test needs a desktop without a tray host";
    FakeWorld world;
    // Marks the first launch as over, so that its pairing window stays out of this test.
    world.preferences->setBoolean(PreferenceKey::FirstLaunchDone, true);
    CapturedLog log;
    AppServices services;
    services.preferences = world.preferences;
    services.notifier = world.notifier;
    services.focus = makeWindowFocus();
    services.alerts = std::make_shared<ScriptedAlerts>();
    // Holds a reference to world, which is declared before app and so outlives it.
    services.monitorServices = [&world] { return world.services(); };
    services.withStatusItem = true;
    AppDelegate app(std::move(services));
    app.applicationDidFinishLaunching();
    EXPECT_EQ(log.lines().filter(QStringLiteral("No system tray is running")).size(), 1);

    QProcess tray;
    tray.start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                                          QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                                          QStringLiteral("--width"), QStringLiteral("64")});
    ASSERT_TRUE(tray.waitForStarted(5000));
    // The icon's geometry has a width only once a tray has given it room, which makes it the sign
    // of embedding.
    QSystemTrayIcon *icon = app.statusItem()->trayIcon();
    EXPECT_TRUE(QTest::qWaitFor([icon] { return icon->geometry().width() > 0; }, 15000))
        << "the icon never reached the tray";
    EXPECT_EQ(log.lines().filter(QStringLiteral("No system tray is running")).size(), 1);
    // The tray has no reason to exit by itself, and a QProcess should not be destroyed while its
    // child still runs.
    tray.kill();
    tray.waitForFinished(3000);
}

} // namespace

int main(int argc, char **argv)
{
    // Both variables must be set before QApplication is constructed, because the platform plugin
    // is chosen there.
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
