// The real tray under an X server with a window manager and a tray host:
// the icon is embedded, a click opens the freshly built menu, the first launch
// opens the pairing window, and the pairing commands act on the mirror.

#include "AppDelegate.h"
#include "MonitorFakes.h"
#include "PairingCodeView.h"
#include "ScriptedAlerts.h"
#include "TrayStatusItem.h"
#include "WindowFocus.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTest>

#include <gtest/gtest.h>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// One program per process: the pairing code manager is a process-wide singleton.
struct Program
{
    // Members are destroyed in reverse order, so app goes before the world and alerts it uses.
    FakeWorld world;
    // Kept here as well as in the services, so tests can script answers and read what was shown.
    std::shared_ptr<ScriptedAlerts> alerts = std::make_shared<ScriptedAlerts>();
    std::unique_ptr<AppDelegate> app;

    // Launches the whole program with fakes for the preferences, the notifier and the monitor's
    // services, but a real tray icon and real window focus. The preferences start without
    // FirstLaunchDone, so the launch takes the first-launch path.
    Program()
    {
        AppServices services;
        services.preferences = world.preferences;
        services.notifier = world.notifier;
        services.focus = makeWindowFocus();
        services.alerts = alerts;
        services.monitorServices = [this] { return world.services(); };
        // Reports success without opening a browser.
        services.openUrl = [](const QUrl &) { return true; };
        services.withStatusItem = true;
        app = std::make_unique<AppDelegate>(std::move(services));
        app->applicationDidFinishLaunching();
    }
};

// Builds the program on the first call, which comes from inside a test and therefore after main
// has made the QApplication. Later calls return the same instance, so the tests share its state
// and depend on running in the order they are written: the first needs a fresh launch, and the
// badge test needs process 501 and its name from the click test.
Program &program()
{
    static Program instance;
    return instance;
}

// Flattens the menu into one list that a single comparison can check, with "---" for a separator
// so that grouping is compared along with the texts.
QStringList actionTitles(QMenu *menu)
{
    QStringList titles;
    for (QAction *action : menu->actions())
        titles.append(action->isSeparator() ? QStringLiteral("---") : action->text());
    return titles;
}

TEST(Tray, FirstLaunchEmbedsTheIconAndOpensThePairingWindowOnce)
{
    Program &p = program();
    // The tray host starts independently of this process, so it may not have taken its place yet.
    ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));
    QSystemTrayIcon *icon = p.app->statusItem()->trayIcon();
    // Being visible only means the icon was asked to show; the width shows that the tray really
    // gave it a place.
    ASSERT_TRUE(QTest::qWaitFor([icon] { return icon->isVisible() && icon->geometry().width() > 0; }, 10000))
        << "the icon was not embedded in the tray";

    ASSERT_TRUE(QTest::qWaitFor([&p] { return p.app->pairingWindow() != nullptr; }, 5000));
    EXPECT_TRUE(p.app->pairingWindow()->isVisible());
    EXPECT_TRUE(p.world.preferences->boolean(PreferenceKey::FirstLaunchDone));
    // The code is stored as part of the first launch, and the window must show that stored code
    // rather than one of its own.
    const std::optional<QString> code = p.world.preferences->string(PreferenceKey::PairingCode);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(p.app->pairingWindow()->code(), *code);
    // Storing the first code pointed the mirror at it.
    EXPECT_TRUE(p.app->monitor()->hasDatabaseReference());
}

TEST(Tray, AClickOpensTheMenuWithTheInstances)
{
    Program &p = program();
    p.world.listing->pushLines({psLine(501, "claude --resume")});
    // Scans directly instead of waiting for a timer, so process 501 is known before the menu
    // opens.
    p.app->monitor()->scanProcesses();
    // The ampersand is deliberate: it has a special meaning in menu texts and none in tooltips,
    // and both are compared.
    p.world.preferences->setString(PreferenceKey::instanceName(501), QStringLiteral("R&D bot"));

    QSystemTrayIcon *icon = p.app->statusItem()->trayIcon();
    const QPoint centre = icon->geometry().center();
    // A real X click at the icon's centre, so the tray host's delivery of the event is covered as
    // well as the menu code. QProcess::execute blocks until xdotool has ended.
    QProcess::execute(QStringLiteral("xdotool"),
                      {QStringLiteral("mousemove"), QString::number(centre.x()), QString::number(centre.y()),
                       QStringLiteral("click"), QStringLiteral("1")});
    QMenu *menu = p.app->statusItem()->menu();
    ASSERT_TRUE(QTest::qWaitFor([menu] { return menu->isVisible(); }, 5000)) << "the click did not open the menu";
    // Qt reads a single ampersand in an action's text as a shortcut marker, so "R&D bot" must be
    // written "R&&D bot" to be displayed correctly.
    EXPECT_EQ(actionTitles(menu), (QStringList{"R&&D bot: Idle", "---", "Notifications are off — Settings → Enable Notifications",
                                               "Settings", "Quit"}));
    // An open popup grabs the mouse and keyboard, so it must be gone before the next test.
    menu->close();
    ASSERT_TRUE(QTest::qWaitFor([menu] { return !menu->isVisible(); }, 2000));
}

TEST(Tray, TitleAndBadgeFollowTheStatuses)
{
    Program &p = program();
    TrayStatusItem *item = p.app->statusItem();
    // Sets the status directly, so the badge can be tested without a process that is really busy.
    p.app->monitor()->forceProcessStatus(501, Status::Running);
    ASSERT_TRUE(QTest::qWaitFor([item] { return item->badge() == ActivityBadge::Running; }, 3000));
    EXPECT_EQ(item->tooltip(), QStringLiteral("  R&D bot: Running")); // names each instance
    // The count is taken after the badge has settled on Running, so the update that led there is
    // not counted below.
    const int updates = item->iconUpdates();
    p.app->monitor()->forceProcessStatus(501, Status::Running);
    // A fixed wait, since there is no event to wait for when the point is that nothing happens.
    // The event loop runs meanwhile, giving a needless update time to show itself.
    QTest::qWait(200);
    EXPECT_EQ(item->iconUpdates(), updates); // unchanged state: the icon is left alone
    p.app->monitor()->forceProcessStatus(501, Status::Done);
    ASSERT_TRUE(QTest::qWaitFor([item] { return item->badge() == ActivityBadge::Done; }, 3000));
    EXPECT_EQ(item->tooltip(), QStringLiteral("  R&D bot: Done"));
}

TEST(Tray, PairingWindowIsSingleAndANewCodeMovesTheMirror)
{
    Program &p = program();
    p.app->showPairingCode();
    // A QPointer turns null when its window is deleted. The check below can therefore accept both
    // outcomes, deleted or merely hidden, without touching a dangling pointer.
    QPointer<PairingCodeView> first = p.app->pairingWindow();
    p.app->showPairingCode();
    QTest::qWait(100);
    EXPECT_TRUE(first.isNull() || !first->isVisible());
    int open = 0;
    // Counts the windows really on screen, since pairingWindow() names just one and would not
    // reveal a second left open.
    for (QWidget *widget : QApplication::topLevelWidgets())
        open += qobject_cast<PairingCodeView *>(widget) && widget->isVisible() ? 1 : 0;
    EXPECT_EQ(open, 1);

    // A new code drops every paired phone: asked first, and a cancel changes nothing.
    const QString oldCode = *p.world.preferences->string(PreferenceKey::PairingCode);
    // Reads the recorded database calls afresh each time it is called, so the same check serves
    // after the cancel and after the confirmation. The old code is captured by value and stays the
    // old one when the preference changes.
    const auto oldBranchRemoved = [&p, oldCode] {
        for (const auto &call : p.world.database->calls)
            if (call.method == QStringLiteral("remove") && call.path == QStringLiteral("users/") + oldCode)
                return true;
        return false;
    };
    p.alerts->shown.clear();
    // The answer is the position of a button in the alert's list: 0 is "Generate New Code" and 1
    // is "Cancel".
    p.alerts->answer(1); // Cancel
    p.app->generateNewCode();
    // Exactly one alert: after a cancel there must be no notice of a new code.
    ASSERT_EQ(p.alerts->shown.size(), 1u);
    EXPECT_EQ(p.alerts->shown[0].style, AlertStyle::Warning);
    EXPECT_EQ(p.alerts->shown[0].message, QStringLiteral("Generate a new pairing code?"));
    EXPECT_EQ(p.alerts->shown[0].informative,
              QStringLiteral("Phones paired with the current code stop receiving this computer's instances and must "
                             "pair again with the new code."));
    EXPECT_EQ(p.alerts->shown[0].buttons, (QStringList{QStringLiteral("Generate New Code"), QStringLiteral("Cancel")}));
    // A cancel must leave both sides alone, the stored code and the branch in the database.
    EXPECT_EQ(*p.world.preferences->string(PreferenceKey::PairingCode), oldCode);
    EXPECT_FALSE(oldBranchRemoved());

    p.alerts->shown.clear();
    p.alerts->answer(0); // Generate New Code
    p.app->generateNewCode();
    // Two alerts this time, the question and then the notice. The size is asserted first because
    // both entries are read below.
    ASSERT_EQ(p.alerts->shown.size(), 2u);
    EXPECT_EQ(p.alerts->shown[0].message, QStringLiteral("Generate a new pairing code?"));
    EXPECT_EQ(p.alerts->shown[1].message, QStringLiteral("New Pairing Code Generated"));
    EXPECT_EQ(p.alerts->shown[1].informative,
              QStringLiteral("The pairing window shows the new code: pair your phones again with it"));
    const QString newCode = *p.world.preferences->string(PreferenceKey::PairingCode);
    EXPECT_NE(newCode, oldCode);
    EXPECT_TRUE(oldBranchRemoved());
    // The pairing window opens on the new code, the old one's window gone.
    ASSERT_NE(p.app->pairingWindow(), nullptr);
    EXPECT_EQ(p.app->pairingWindow()->code(), newCode);
    EXPECT_TRUE(p.app->pairingWindow()->isVisible());
    // The QR text carries more than the code, so only its ending is compared.
    EXPECT_TRUE(p.app->pairingWindow()->qrText().endsWith(newCode));

    // Forgets the calls made while the code changed, among them the removal under the old code, so
    // the loop below sees only what the next scan writes.
    p.world.database->calls.clear();
    p.world.listing->pushLines({psLine(501, "claude --resume")});
    p.app->monitor()->scanProcesses();
    // Without this check the loop would pass on an empty list and prove nothing.
    ASSERT_FALSE(p.world.database->calls.empty());
    for (const auto &call : p.world.database->calls)
        EXPECT_TRUE(call.path.startsWith(QStringLiteral("users/") + newCode + QStringLiteral("/instances")));

    p.app->pairingWindow()->close();
    // The window is let go through the event loop, not necessarily inside close(), hence the wait.
    ASSERT_TRUE(QTest::qWaitFor([&p] { return p.app->pairingWindow() == nullptr; }, 2000));
    p.app->showPairingCode();
    ASSERT_NE(p.app->pairingWindow(), nullptr);
    // Opening the window again must show the stored code and not make another, which would cut off
    // the phones already paired.
    EXPECT_EQ(p.app->pairingWindow()->code(), newCode);
}

// A new code made while the database cannot take the deletion of the old code's branch:
// the notice says the old code could not be cleared yet, and the code is remembered
// until it is.
TEST(Tray, ANewCodeSaysWhenTheOldOneCouldNotBeClearedYet)
{
    Program &p = program();
    const QString oldCode = *p.world.preferences->string(PreferenceKey::PairingCode);
    // Only the removal during generateNewCode is to go unanswered. The setting is put back
    // straight afterwards because the fake database is shared by the whole process.
    p.world.database->answerRemovals = false;
    p.alerts->shown.clear();
    p.alerts->answer(0); // Generate New Code
    p.app->generateNewCode();
    p.world.database->answerRemovals = true;
    ASSERT_EQ(p.alerts->shown.size(), 2u);
    EXPECT_EQ(p.alerts->shown[1].message, QStringLiteral("New Pairing Code Generated"));
    EXPECT_EQ(p.alerts->shown[1].informative,
              QStringLiteral("The pairing window shows the new code: pair your phones again with it\n\nThe old code "
                             "could not be cleared yet: its data stays in the database until it can be reached, and is "
                             "deleted then."));
    // The old code has to be kept in the preferences: once the new one replaces it, nothing else
    // would tell which branch is still to be deleted.
    EXPECT_EQ(p.world.preferences->string(PreferenceKey::CodesToClear), oldCode);

    // Reached again: cleared and forgotten.
    ASSERT_TRUE(p.world.database->reconnected);
    // Plays the part of the database coming back. The entry must be gone as soon as the call
    // returns, since nothing waits in between.
    p.world.database->reconnected();
    EXPECT_EQ(p.world.preferences->string(PreferenceKey::CodesToClear), std::nullopt);
}

} // namespace

int main(int argc, char **argv)
{
    // The real X11 tray (XEmbed) rather than a desktop bus's notifier items.
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    QApplication app(argc, argv);
    // The program lives in the tray, so closing its last window must not end the event loop's
    // application.
    app.setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // The shared Program is a function-local static, destroyed only after main returns, when the
    // QApplication is already gone. The delegate owns widgets and a tray icon, which must be
    // destroyed while the application exists, so it is released here.
    program().app.reset();
    return result;
}
