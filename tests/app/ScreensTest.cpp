// What a user sees, on a real X server (Xvfb) at the scale QT_SCALE_FACTOR sets (the
// test runs at 1 and at 2): the Phone… dialog shows its hints, problems and the public
// key whole; the menu with hundreds of instances fits the screen with Settings and Quit
// on it; the pairing window of a first run says notifications are off. Each screen is
// also saved to build/screenshots/ for a person to look at.

#include "AppDelegate.h"
#include "MonitorFakes.h"
#include "PairingCodeManager.h"
#include "PairingCodeView.h"
#include "PhoneSettingsDialog.h"
#include "PromptTyping.h"
#include "ScriptedAlerts.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

QString screenshot(const QString &name)
{
    const QString shots = qEnvironmentVariable("VANTREL_BINARY_DIR") + QStringLiteral("/screenshots");
    QDir().mkpath(shots);
    const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1"));
    return shots + QLatin1Char('/') + name + QStringLiteral("-scale") + scale + QStringLiteral(".png");
}

void typeInto(QLineEdit *field, const QString &text)
{
    field->selectAll();
    QTest::keyClicks(field, text);
    QCoreApplication::processEvents();
}

// Every visible label lies inside the dialog and is tall enough for its wrapped text.
void expectNothingClipped(QWidget *window)
{
    QCoreApplication::processEvents();
    const QRect inside = window->rect();
    for (const QLabel *label : window->findChildren<QLabel *>()) {
        if (!label->isVisibleTo(window) || label->text().isEmpty())
            continue;
        const QRect at(label->mapTo(window, QPoint(0, 0)), label->size());
        EXPECT_TRUE(inside.contains(at)) << label->text().toStdString();
        if (label->wordWrap())
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
        else
            EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
    }
}

// RFC 8291's example receiver key, and the public key it derives.
const QString kStoredKey = QStringLiteral("q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94");
const QString kPublicKey =
    QStringLiteral("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4");

TEST(Screens, ThePhoneDialogShowsHintsProblemsAndTheKeyWhole)
{
    const PhoneAddress buildDatabase{QStringLiteral("https://demo-default-rtdb.firebaseio.com"), AddressSource::Build};
    PhoneSettingsDialog dialog({}, buildDatabase, PhoneAddress{}, kStoredKey);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    expectNothingClipped(&dialog);
    // The key to compare is one word: its label is as wide as it, and it can be selected.
    QLabel *status = dialog.pushStatus();
    EXPECT_TRUE(status->text().endsWith(kPublicKey));
    EXPECT_GE(status->width(), status->fontMetrics().horizontalAdvance(kPublicKey));
    EXPECT_TRUE(status->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(dialog.grab().save(screenshot(QStringLiteral("phone-settings"))));

    // Problems under both addresses: the dialog grows to show them.
    typeInto(dialog.databaseField(), QStringLiteral("http://demo-default-rtdb.firebaseio.com"));
    typeInto(dialog.companionField(), QStringLiteral("ftp://phone.example.org/a/very/long/path/that/goes/on"));
    QTest::mouseClick(dialog.saveButton(), Qt::LeftButton);
    ASSERT_TRUE(dialog.isVisible());
    auto *databaseProblem = dialog.findChild<QLabel *>(QStringLiteral("databaseUrlProblem"));
    auto *companionProblem = dialog.findChild<QLabel *>(QStringLiteral("companionUrlProblem"));
    ASSERT_TRUE(databaseProblem && companionProblem);
    EXPECT_TRUE(databaseProblem->isVisible());
    EXPECT_TRUE(companionProblem->isVisible());
    expectNothingClipped(&dialog);
    EXPECT_TRUE(dialog.grab().save(screenshot(QStringLiteral("phone-settings-problems"))));

    // Fixed, the problem goes at once; emptied, too.
    typeInto(dialog.databaseField(), QStringLiteral("https://demo-default-rtdb.firebaseio.com"));
    EXPECT_FALSE(databaseProblem->isVisible());
    EXPECT_TRUE(companionProblem->isVisible());
    dialog.companionField()->clear();
    QCoreApplication::processEvents();
    EXPECT_FALSE(companionProblem->isVisible());
    expectNothingClipped(&dialog);
}

class MenuScreens : public ::testing::Test
{
protected:
    FakeWorld world;
    std::unique_ptr<AppDelegate> app;

    // `adjust` changes the monitor's parts before it starts (sessions, terminals).
    void start(std::function<void(MonitorServices &)> adjust = {})
    {
        AppServices services;
        services.preferences = world.preferences;
        services.notifier = world.notifier;
        services.alerts = std::make_shared<ScriptedAlerts>();
        services.monitorServices = [this, adjust] {
            MonitorServices monitor = world.services();
            if (adjust)
                adjust(monitor);
            return monitor;
        };
        services.openUrl = [](const QUrl &) { return true; };
        services.withStatusItem = true;
        app = std::make_unique<AppDelegate>(std::move(services));
        app->applicationDidFinishLaunching();
    }
};

// A terminal that takes typed answers, for the menu's answer items.
class TypingTerminal final : public PromptTyping
{
public:
    std::optional<QString> whyNoTyping(qint64 pid, const std::optional<QString> &) override
    {
        return pid == 7002 ? std::optional<QString>(QStringLiteral("its terminal takes no typed answers")) : std::nullopt;
    }
    std::optional<PromptNow> promptNow(qint64) override { return std::nullopt; }
    TypedAnswer type(qint64, const std::optional<QString> &, PromptChoice) override { return TypedAnswer{}; }
};

// Two sessions wait at a permission prompt, one in a terminal that takes answers: the call
// each waits on is readable, and its answer items fit.
TEST_F(MenuScreens, APromptsCallAndItsAnswersFitTheMenu)
{
    world.preferences->setBoolean(PreferenceKey::FirstLaunchDone, true);
    world.preferences->setBoolean(PreferenceKey::NotificationsEnabled, true);
    auto sessions = std::make_shared<ScriptedSessions>();
    auto typing = std::make_shared<TypingTerminal>();
    start([sessions, typing](MonitorServices &monitor) {
        monitor.sessions = sessions;
        monitor.typing = typing;
    });

    for (const qint64 pid : {7001, 7002}) {
        SessionState state;
        state.activity = SessionState::Activity::Waiting;
        state.status = QStringLiteral("waiting");
        state.waitingFor = QStringLiteral("permission prompt");
        state.updatedAtMs = 1766000000000;
        state.cwd = pid == 7001 ? QStringLiteral("/home/me/src/api") : QStringLiteral("/home/me/src/web");
        sessions->setState(pid, state);
        sessions->setTranscript(pid, true);
        sessions->setPendingCall(pid, PendingToolCall{QStringLiteral("toolu_01"), QStringLiteral("Bash"),
                                                      pid == 7001 ? QStringLiteral("npm test -- --runInBand src/api")
                                                                  : QStringLiteral("rm -rf build && make -j8")});
    }
    // Rows with start times, as the native listing reads them: session files are read for those.
    ProcessSnapshot snapshot;
    for (const qint64 pid : {7001, 7002}) {
        ProcessRow row;
        row.pid = pid;
        row.parentPid = 1;
        row.command = QStringLiteral("claude");
        row.startTime = quint64(pid) * 10;
        snapshot.listed.push_back(row);
    }
    snapshot.lineCount = 3;
    snapshot.treeComplete = true;
    for (int n = 0; n < 2; ++n) {
        world.listing->push(snapshot);
        app->monitor()->scanProcesses();
    }
    ASSERT_EQ(app->monitor()->processes().size(), 2);

    QMenu menu;
    app->showMenu(&menu);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    menu.popup(screen.topLeft());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
    QTest::qWait(100);
    QStringList texts;
    for (QAction *action : menu.actions()) {
        texts.append(action->text());
        if (action->menu())
            for (QAction *inner : action->menu()->actions())
                texts.append(inner->text());
    }
    const QString all = texts.join(QLatin1Char('\n'));
    EXPECT_TRUE(all.contains(QStringLiteral("Allow once — Bash: npm test -- --runInBand src/api"))) << all.toStdString();
    EXPECT_TRUE(all.contains(QStringLiteral("its terminal takes no typed answers"))) << all.toStdString();
    EXPECT_LE(menu.width(), screen.width() / 2) << "the menu is wider than a readable width";
    EXPECT_TRUE(menu.grab().save(screenshot(QStringLiteral("menu-prompt"))));
    // The first instance's own submenu, where its answers are.
    for (QAction *action : menu.actions()) {
        if (action->menu() && action->text().contains(QStringLiteral("api"))) {
            action->menu()->popup(screen.topLeft() + QPoint(menu.width(), 0));
            ASSERT_TRUE(QTest::qWaitForWindowExposed(action->menu()));
            QTest::qWait(100);
            EXPECT_TRUE(action->menu()->grab().save(screenshot(QStringLiteral("menu-prompt-instance"))));
            action->menu()->hide();
        }
    }
    menu.hide();
}

// 230 instances, one with a 200-character name: one column, no taller than the screen,
// no wider than a readable width, Settings and Quit on screen.
TEST_F(MenuScreens, AMenuOfHundredsOfInstancesFitsTheScreen)
{
    world.preferences->setBoolean(PreferenceKey::FirstLaunchDone, true);
    world.preferences->setBoolean(PreferenceKey::NotificationsEnabled, false);
    start();
    QStringList lines;
    for (int n = 0; n < 230; ++n)
        lines.append(psLine(5000 + n, QStringLiteral("claude --resume")));
    world.preferences->setString(PreferenceKey::instanceName(5000), QString(200, QLatin1Char('W')));
    world.listing->pushLines(lines);
    app->monitor()->scanProcesses();
    ASSERT_EQ(app->monitor()->processes().size(), 230);

    QMenu menu;
    app->showMenu(&menu);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    menu.popup(screen.topLeft());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
    QTest::qWait(100);
    const QList<QAction *> actions = menu.actions();
    ASSERT_GE(actions.size(), 4);
    EXPECT_EQ(actions.last()->text(), QStringLiteral("Quit"));
    EXPECT_EQ(actions.at(actions.size() - 2)->text(), QStringLiteral("Settings"));
    EXPECT_LE(menu.height(), screen.height());
    EXPECT_LE(menu.width(), screen.width() / 2) << "the menu is wider than a readable width";
    // One column: every entry starts at the same x.
    for (QAction *action : actions)
        EXPECT_EQ(menu.actionGeometry(action).x(), menu.actionGeometry(actions.first()).x()) << action->text().toStdString();
    const QRect quit = menu.actionGeometry(actions.last()).translated(menu.pos());
    EXPECT_TRUE(screen.contains(quit)) << "Quit is off screen";
    EXPECT_TRUE(menu.grab().save(screenshot(QStringLiteral("menu-230-instances"))));

    // The rest are in the submenu's groups, and a group too fits the screen.
    QMenu *more = actions.at(kMenuInstanceLimit)->menu();
    ASSERT_NE(more, nullptr);
    EXPECT_EQ(actions.at(kMenuInstanceLimit)->text(), QStringLiteral("More instances (215)"));
    QMenu *group = more->actions().first()->menu();
    ASSERT_NE(group, nullptr);
    group->popup(screen.topLeft());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(group));
    EXPECT_LE(group->height(), screen.height());
    EXPECT_TRUE(group->grab().save(screenshot(QStringLiteral("menu-230-instances-group"))));
    group->hide();
    menu.hide();
}

// A first run: the pairing window says notifications are off and where to switch them on,
// and the menu says it too; the mirror line opens Phone….
TEST_F(MenuScreens, AFirstRunSaysNotificationsAreOff)
{
    // Notifications never switched; the first launch's own opening of the window is
    // left out, so that the test opens it once.
    world.preferences->setBoolean(PreferenceKey::FirstLaunchDone, true);
    start();
    app->showPairingCode();
    PairingCodeView *window = app->pairingWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    auto *notice = window->findChild<QLabel *>(QStringLiteral("notificationsOff"));
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->text(), QStringLiteral("Notifications are off — Settings → Enable Notifications"));
    expectNothingClipped(window);
    EXPECT_TRUE(window->grab().save(screenshot(QStringLiteral("pairing-first-run"))));

    const QVector<MenuItem> menu = app->menuModel();
    const auto line = std::find_if(menu.begin(), menu.end(), [](const MenuItem &item) {
        return item.action == MenuAction::ToggleNotifications;
    });
    ASSERT_NE(line, menu.end());
    EXPECT_TRUE(line->enabled);
    app->perform(MenuAction::ToggleNotifications, std::nullopt);
    EXPECT_TRUE(notificationsEnabled(*world.preferences));
    // The open window follows: the notice is gone.
    ASSERT_NE(app->pairingWindow(), nullptr);
    EXPECT_EQ(app->pairingWindow()->findChild<QLabel *>(QStringLiteral("notificationsOff")), nullptr);
    app->pairingWindow()->close();
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
