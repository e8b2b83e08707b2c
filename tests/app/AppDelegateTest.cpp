// The user's commands, against a monitor fed by fakes and an isolated preferences store.

#include "AppDelegate.h"
#include "Alerts.h"
#include "ChildProcesses.h"
#include "FocusChain.h"
#include "XdgAutostart.h"
#include "MonitorFakes.h"
#include "ScriptedAlerts.h"
#include "WindowFocus.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QTemporaryDir>
#include <QThread>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdio>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// Finds no window and records what it would activate; parents come from the real
// process table.
class RecordingFocus final : public WindowFocus
{
public:
    // Fails every time, so callers go on to their fallback, and notes the pid first so that a test
    // can see the attempt. The error pointer is written without a check and must not be null.
    bool focusProcess(qint64 pid, QString *error) override
    {
        focused.append(pid);
        *error = QStringLiteral("no window belongs to the process");
        return false;
    }
    // Reports success, which makes the recorded name the last stop of the fallback.
    bool activateApplication(const QString &name) override
    {
        activated.append(name);
        return true;
    }
    // Forwarded to the real implementation, so a test that wants a parent found has to start real
    // processes.
    std::optional<Parent> parentOf(qint64 pid, QString *error) override { return m_real->parentOf(pid, error); }
    QStringList activated;
    // Read these lists only after waitForFocus(), because the focus work that fills them runs on
    // another thread.
    QList<qint64> focused;

private:
    std::unique_ptr<WindowFocus> m_real = makeWindowFocus();
};

// Members are destroyed in reverse order. The delegate is declared last, so it goes first, while
// the fakes and the scratch folder it uses still exist.
class AppDelegateTest : public ::testing::Test
{
protected:
    FakeWorld world;
    CapturedLog log;
    std::shared_ptr<ScriptedAlerts> alerts = std::make_shared<ScriptedAlerts>();
    std::shared_ptr<RecordingFocus> focus = std::make_shared<RecordingFocus>();
    QList<QUrl> opened;
    // The X's are replaced by random characters, and the folder is deleted with its content when
    // the fixture ends.
    QTemporaryDir scratch{QDir::tempPath() + QStringLiteral("/vantrel-app-XXXXXX")};
    std::unique_ptr<AppDelegate> app;

    // Each call gives a fresh set of services around the same shared fakes. A test changes the
    // returned copy, for instance its kill program, and passes it to launch().
    AppServices services()
    {
        AppServices s;
        s.preferences = world.preferences;
        s.notifier = world.notifier;
        s.focus = focus;
        s.alerts = alerts;
        // A function rather than a finished object, so a test can wrap it and swap a single
        // monitor service.
        s.monitorServices = [this] { return world.services(); };
        s.feedbackAddress = QStringLiteral("team@example.org");
        // Keeps the URL instead of opening it and reports success.
        s.openUrl = [this](const QUrl &url) {
            opened.append(url);
            return true;
        };
        // The tests drive the delegate directly and need no icon in the tray.
        s.withStatusItem = false;
        return s;
    }

    // make_unique builds the new delegate before the assignment destroys the previous one, so for
    // a moment both exist. A test that needs the old one gone first calls app.reset() before this.
    void launch(AppServices s)
    {
        app = std::make_unique<AppDelegate>(std::move(s));
        app->applicationDidFinishLaunching();
    }
    void launch() { launch(services()); }

    // Focus Window runs on a worker: waits until its report is in.
    void focusAndWait(qint64 pid)
    {
        app->focusInstance(pid);
        waitForFocus();
    }
    // qWaitFor keeps processing events, which the worker's report needs in order to reach the main
    // thread. The 60 s bound leaves room for a chain of steps that hang.
    void waitForFocus() { EXPECT_TRUE(QTest::qWaitFor([&] { return !app->isFocusing(); }, 60000)); }

    // The listing has to be queued before the scan that reads it. The process table is up to date
    // when this returns, so tests check it straight away.
    void tick(const QStringList &lines)
    {
        world.listing->pushLines(lines);
        app->monitor()->scanProcesses();
    }

    // A kill program that records its arguments and then does the real thing.
    QString recordingKill()
    {
        const QString path = scratch.path() + QStringLiteral("/kill");
        QFile script(path);
        script.open(QIODevice::WriteOnly);
        // "$*" joins the arguments into one log line per run, for example "-TERM 4711". exec then
        // turns the script into the real kill, so the caller gets that program's own exit code and
        // error text.
        script.write(QStringLiteral("#!/bin/sh\necho \"$*\" >> '%1/kill.log'\nexec /bin/kill \"$@\"\n").arg(scratch.path()).toUtf8());
        script.close();
        // A file created through QFile is not executable, so the bit is added before the path is
        // handed out.
        script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
        return path;
    }
    QStringList killLog()
    {
        QFile file(scratch.path() + QStringLiteral("/kill.log"));
        // No log file means that the program never ran, which is reported as an empty list.
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
};

TEST_F(AppDelegateTest, RenameTrimsStoresAndIgnoresEmptyOrCancelled)
{
    launch();
    // The first instance seen gets number 1, hence the name "Claude #1" below.
    tick({psLine(21, "claude")});
    world.preferences->setBoolean(PreferenceKey::NotificationsEnabled, true);

    // The answer has to be scripted before the command, which asks and reads it within the call.
    // Button 0 is Rename.
    alerts->answer(0, QStringLiteral("  api-server \n"));
    app->renameInstance(21);
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].message, QStringLiteral("Rename Claude #1"));
    EXPECT_EQ(alerts->shown[0].informative, QStringLiteral("Enter a new name for this instance:"));
    EXPECT_EQ(alerts->shown[0].buttons, (QStringList{"Rename", "Cancel"}));
    EXPECT_EQ(alerts->shown[0].editableText, QStringLiteral("Claude #1"));
    // The spaces and the newline around the typed name are gone in the store.
    EXPECT_EQ(world.preferences->string(PreferenceKey::instanceName(21)), QStringLiteral("api-server"));
    ASSERT_EQ(world.notifier->sent.size(), 1);
    EXPECT_EQ(world.notifier->sent[0].first, QStringLiteral("Instance Renamed"));
    EXPECT_EQ(world.notifier->sent[0].second, QStringLiteral("Claude #1 renamed to 'api-server'"));

    // A typed name is kept as it will be shown: no escape sequence, one line.
    alerts->answer(0, QStringLiteral("\u001B]0;x\u0007api\u001B[2J\nserver"));
    app->renameInstance(21);
    EXPECT_EQ(alerts->shown.back().message, QStringLiteral("Rename api-server"));
    // The title sequence up to U+0007 and the clear-screen sequence are dropped whole, and the
    // line break becomes a space: what is left of the input is "api server".
    EXPECT_EQ(world.preferences->string(PreferenceKey::instanceName(21)), QStringLiteral("api server"));
    alerts->answer(0, QStringLiteral("api-server"));
    app->renameInstance(21);
    // Three accepted renames so far, so index 2 is the one back to "api-server".
    ASSERT_EQ(world.notifier->sent.size(), 3);
    EXPECT_EQ(world.notifier->sent[2].second, QStringLiteral("api server renamed to 'api-server'"));
    // Emptied so that the checks below count only what the ignored renames do.
    world.notifier->sent.clear();
    alerts->shown.clear();

    // Nothing is left after trimming, so pressing Rename changes nothing.
    alerts->answer(0, QStringLiteral("   \n "));
    app->renameInstance(21);
    EXPECT_EQ(alerts->shown.back().editableText, QStringLiteral("api-server")); // pre-filled with the custom name
    // Button 1 is Cancel: the typed text is thrown away although it would be a valid name.
    alerts->answer(1, QStringLiteral("other"));
    app->renameInstance(21);
    EXPECT_EQ(world.preferences->string(PreferenceKey::instanceName(21)), QStringLiteral("api-server"));
    EXPECT_TRUE(world.notifier->sent.isEmpty());

    app->renameInstance(999); // not in the table: nothing at all
    // The two dialogs are the blank and the cancelled one; the unknown pid added none.
    EXPECT_EQ(alerts->shown.size(), 2u);
}

TEST_F(AppDelegateTest, QuitAsksFirstAndCancelRunsNothing)
{
    AppServices s = services();
    // The log of this program is the proof that a cancelled quit starts nothing.
    s.killProgram = recordingKill();
    launch(s);
    tick({psLine(1, "claude"), psLine(4711, "claude")});
    world.preferences->setString(PreferenceKey::instanceName(4711), QStringLiteral("api-server"));

    // Index 1 is Cancel in the button list checked below.
    alerts->answer(1);
    app->killInstance(4711);
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].style, AlertStyle::Warning);
    EXPECT_EQ(alerts->shown[0].message, QStringLiteral("Quit api-server?"));
    // No folder known: the PID is all that tells the process.
    EXPECT_EQ(alerts->shown[0].informative,
              QStringLiteral("This will terminate the Claude session with PID 4711.\n\nAre you sure?"));
    EXPECT_EQ(alerts->shown[0].buttons, (QStringList{"Quit", "Cancel"}));
    EXPECT_TRUE(killLog().isEmpty());
    // The custom name is forgotten only when a quit goes through, so it must still be stored here.
    EXPECT_TRUE(world.preferences->string(PreferenceKey::instanceName(4711)).has_value());
}

TEST_F(AppDelegateTest, QuitThatCannotStartShowsTheErrorAndKeepsTheName)
{
    AppServices s = services();
    // The file does not exist, so starting it fails, which is a different path from a kill that
    // runs and reports an error.
    s.killProgram = scratch.path() + QStringLiteral("/no-such-kill");
    launch(s);
    tick({psLine(4711, "claude")});
    world.preferences->setString(PreferenceKey::instanceName(4711), QStringLiteral("api-server"));
    world.preferences->setBoolean(PreferenceKey::NotificationsEnabled, true);
    // No answer is scripted, yet the quit goes past its question to the error alert: unscripted,
    // the fake answers with the first button.
    app->killInstance(4711);
    ASSERT_EQ(alerts->shown.size(), 2u);
    EXPECT_EQ(alerts->shown[1].style, AlertStyle::Critical);
    EXPECT_EQ(alerts->shown[1].message, QStringLiteral("Error"));
    // Only the start is compared, as the rest is the reason reported for the failed start.
    EXPECT_TRUE(alerts->shown[1].informative.startsWith(QStringLiteral("Failed to quit Claude instance: ")));
    EXPECT_TRUE(world.preferences->string(PreferenceKey::instanceName(4711)).has_value());
    EXPECT_TRUE(world.notifier->sent.isEmpty());
}

// A process the user may not signal (another user's) lives on after the request: the
// quit is reported as failed, with the system's reason, and nothing claims success.
TEST_F(AppDelegateTest, QuitThatTheSystemRefusesIsReportedAsAFailure)
{
    AppServices s = services();
    const QString refusing = scratch.path() + QStringLiteral("/refusing-kill");
    QFile script(refusing);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // $2 is the pid, since the program is called with the signal first, as in "-TERM 4711". The
    // text goes to the error stream and exit code 1 marks the failure.
    script.write("#!/bin/sh\necho \"kill: ($2): Operation not permitted\" >&2\nexit 1\n");
    script.close();
    script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    s.killProgram = refusing;
    launch(s);
    ClaudeChildren children;
    // A real child is needed, because the last check asks the system whether the process still
    // lives.
    const pid_t pid = children.startSleeper();
    tick({psLine(pid, "claude")});
    world.preferences->setString(PreferenceKey::instanceName(pid), QStringLiteral("api-server"));
    world.preferences->setBoolean(PreferenceKey::NotificationsEnabled, true);

    app->killInstance(pid);
    ASSERT_EQ(alerts->shown.size(), 2u);
    EXPECT_EQ(alerts->shown[1].style, AlertStyle::Critical);
    // The line the script wrote to its error stream appears here without its line break.
    EXPECT_EQ(alerts->shown[1].informative,
              QStringLiteral("Failed to quit Claude instance: kill: (%1): Operation not permitted").arg(pid));
    EXPECT_TRUE(world.notifier->sent.isEmpty()) << "no \"has been quit successfully\" for a process that lives";
    EXPECT_EQ(world.preferences->string(PreferenceKey::instanceName(pid)), QStringLiteral("api-server"));
    EXPECT_TRUE(processExists(pid));
}

// Reaps a child as soon as it exits, as its real parent (a shell) would.
class Reaper
{
public:
    // A child that has exited stays in the process table until its parent waits for it. These
    // children belong to the test itself, so a thread does the waiting and lets an ended child
    // really disappear.
    explicit Reaper(pid_t pid) : m_thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }) {}
    // Blocks until the child has exited, so a Reaper suits only a process that is going to end.
    ~Reaper() { m_thread.join(); }

private:
    std::thread m_thread;
};

TEST_F(AppDelegateTest, QuitTerminatesAndKillsOnlyWhatSurvives)
{
    AppServices s = services();
    s.killProgram = recordingKill();
    launch(s);
    world.preferences->setBoolean(PreferenceKey::NotificationsEnabled, true);
    ClaudeChildren children;
    const QString activity = QStringLiteral(VANTREL_ACTIVITY_CHILD);
    // This child survives the first request and so needs the second, forced kill; the next one
    // ends at the first.
    const pid_t stubborn = children.start(activity, {"ignore-term", "1", "idle", "600"});
    const pid_t polite = children.start(activity, {"idle", "600"});
    Reaper reapStubborn(stubborn), reapPolite(polite);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // let it install its handler
    tick({psLine(stubborn, "claude"), psLine(polite, "claude")});
    // Only this child gets a custom name, to show that a quit removes it from the store.
    world.preferences->setString(PreferenceKey::instanceName(polite), QStringLiteral("worker"));

    app->killInstance(stubborn);
    app->killInstance(polite);
    EXPECT_FALSE(world.preferences->string(PreferenceKey::instanceName(polite)).has_value());
    ASSERT_EQ(world.notifier->sent.size(), 2);
    // Index 1, because the stubborn instance was quit first and has its own notice before this
    // one.
    EXPECT_EQ(world.notifier->sent[1].first, QStringLiteral("worker Terminated"));
    EXPECT_EQ(world.notifier->sent[1].second, QStringLiteral("worker has been quit successfully."));

    QElapsedTimer waited;
    waited.start();
    // The forced kill comes later from the event loop, so waiting has to keep that loop running.
    // Five seconds is the limit before the test gives up.
    while (processExists(stubborn) && waited.elapsed() < 5000)
        QTest::qWait(50);
    EXPECT_FALSE(processExists(stubborn)) << "the survivor was not killed";
    EXPECT_GE(waited.elapsed(), 300); // the kill comes about half a second after the request
    // Longer than the half second before a forced kill, so a wrong second kill for the polite
    // child would have reached the log by now.
    QTest::qWait(800);
    // Both requests come first and a single -9 follows, for the child that was still alive.
    EXPECT_EQ(killLog(), (QStringList{QStringLiteral("-TERM %1").arg(stubborn), QStringLiteral("-TERM %1").arg(polite),
                                      QStringLiteral("-9 %1").arg(stubborn)}));
}

TEST_F(AppDelegateTest, ForceDoneChangesExactlyOneRunningInstance)
{
    launch();
    tick({psLine(31, "claude"), psLine(32, "claude"), psLine(33, "claude")});
    // All three instances are idle, so there is nothing to force and only the warning appears.
    app->forceDoneStatus();
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].style, AlertStyle::Warning);
    EXPECT_EQ(alerts->shown[0].message, QStringLiteral("No Running Instances"));
    EXPECT_EQ(alerts->shown[0].informative,
              QStringLiteral("No Claude instances are currently running.\n\nStart a Claude process first, then try again."));

    // Two instances are candidates and one stays idle, so the count below shows that one alone is
    // changed.
    app->monitor()->forceProcessStatus(32, Status::Running);
    app->monitor()->forceProcessStatus(33, Status::Running);
    app->forceDoneStatus();
    const auto table = app->monitor()->processes();
    int done = 0;
    qint64 forced = 0;
    // The test does not fix which of the two running instances is chosen. It looks for the one
    // that is done and builds the expected texts from its pid.
    for (const ClaudeProcess &record : table) {
        if (record.status == Status::Done) {
            ++done;
            forced = record.pid;
        }
    }
    ASSERT_EQ(done, 1);
    ASSERT_EQ(alerts->shown.size(), 2u);
    EXPECT_EQ(alerts->shown[1].message, QStringLiteral("Test: Forced Done Status"));
    EXPECT_EQ(alerts->shown[1].informative,
              QStringLiteral("Forced %1 (PID: %2) to Done status.\n\nCheck if push notification appears on iPhone.")
                  .arg(forced == 4711 ? QStringLiteral("api-server") : QStringLiteral("Claude #%1").arg(table[forced].number))
                  .arg(forced));
    EXPECT_TRUE(log.lines().contains(QStringLiteral("🧪 [TEST] Forcing PID %1 to DONE status").arg(forced)));
}

TEST_F(AppDelegateTest, NotificationsSwitchAndFeedback)
{
    launch();
    // Reads the first entry of the Settings submenu from a newly built model, since the title
    // depends on the current preference. With no Settings entry, or an empty submenu, the result
    // is an empty string.
    const auto settingsSwitch = [this] {
        for (const MenuItem &item : app->menuModel())
            if (item.title == QStringLiteral("Settings"))
                return item.submenu.value(0).title;
        return QString();
    };
    // A first menu says notifications are off, in a line that switches them on.
    const QVector<MenuItem> first = app->menuModel();
    ASSERT_FALSE(first.isEmpty());
    EXPECT_EQ(first.first().title, QStringLiteral("Notifications are off — Settings → Enable Notifications"));
    EXPECT_EQ(first.first().action, MenuAction::ToggleNotifications);
    EXPECT_EQ(settingsSwitch(), QStringLiteral("Enable Notifications"));
    // The action concerns no instance, so no pid is passed.
    app->perform(first.first().action, std::nullopt);
    EXPECT_TRUE(world.preferences->boolean(PreferenceKey::NotificationsEnabled));
    EXPECT_EQ(settingsSwitch(), QStringLiteral("Disable Notifications"));
    app->toggleNotifications();
    EXPECT_FALSE(world.preferences->boolean(PreferenceKey::NotificationsEnabled));
    // Switched once, the line is gone for good.
    EXPECT_EQ(app->menuModel().first().title, QStringLiteral("Settings"));

    app->openFeedback();
    ASSERT_EQ(opened.size(), 1);
    // Compared fully encoded, so that the spaces in the subject must appear as %20.
    EXPECT_EQ(opened[0].toString(QUrl::FullyEncoded),
              QStringLiteral("mailto:team@example.org?subject=Vantrel%20Monitor%20Feedback&body="));
}

TEST_F(AppDelegateTest, MenuIsRebuiltEachTimeWithoutLeftovers)
{
    launch();
    tick({psLine(41, "claude"), psLine(42, "claude")});
    // The same menu object is filled five times, as happens when a user keeps opening it. No
    // events are processed between the builds, so submenus left to a deferred deletion would still
    // be counted.
    QMenu menu;
    for (int i = 0; i < 5; ++i)
        app->showMenu(&menu);
    // Settings and one submenu per instance; older builds are gone.
    EXPECT_EQ(menu.findChildren<QMenu *>(QString(), Qt::FindDirectChildrenOnly).size(), 3);
    // Separators have no text of their own, so they are written as dashes to make their position
    // part of the comparison.
    QStringList titles;
    for (QAction *action : menu.actions())
        titles.append(action->isSeparator() ? QStringLiteral("---") : action->text());
    EXPECT_EQ(titles, (QStringList{"Claude #1: Idle", "Claude #2: Idle", "---",
                                   "Notifications are off — Settings → Enable Notifications", "Settings", "Quit"}));
}

TEST_F(AppDelegateTest, FocusFailureFallsBackToTheParentTerminal)
{
    launch();
    ClaudeChildren children;
    children.start(QStringLiteral("/bin/sleep"), {QStringLiteral("0")}); // puts the sleep copy named claude in place
    // A shell named like a terminal hosts the claude process.
    const pid_t terminal = children.start(QStringLiteral("/bin/sh"),
                                          {QStringLiteral("-c"), children.folder() + QStringLiteral("/claude 600 & wait")},
                                          QStringLiteral("Wezterm"));
    // The shell starts the program in the background, so its pid is not known here and is read
    // from the kernel's list of the shell's children. The trailing wait keeps the shell alive as
    // the parent. An empty list converts to 0, and polling goes on until the child appears.
    qint64 claude = 0;
    (void)QTest::qWaitFor(
        [&] {
            QFile list(QStringLiteral("/proc/%1/task/%1/children").arg(terminal));
            if (list.open(QIODevice::ReadOnly))
                claude = list.readAll().trimmed().toLongLong();
            return claude > 0;
        },
        5000);
    ASSERT_GT(claude, 0);

    focusAndWait(claude);
    EXPECT_TRUE(log.lines().contains(QStringLiteral("Error focusing instance: no window belongs to the process")));
    // The process is called "Wezterm" but "WezTerm" is activated: the fallback uses the
    // application's own spelling, not the process name.
    EXPECT_EQ(focus->activated, QStringList{QStringLiteral("WezTerm")});
    ::kill(claude, SIGKILL);
}

// A click on a completion notice takes the "Focus Window" path for its instance; the
// rename and quit notices are about no instance.
TEST_F(AppDelegateTest, ClickOnACompletionNoticeFocusesItsInstance)
{
    launch();
    tick({psLine(31, "claude")});
    // Checked first because calling an empty std::function throws.
    ASSERT_TRUE(world.notifier->activation) << "the delegate sets the activation handler at launch";
    // Plays the part of the notifier when the user clicks a notice about pid 31.
    world.notifier->activation(31);
    waitForFocus();
    // The recorded pid shows that the click went through the same window search as the menu
    // command.
    EXPECT_EQ(focus->focused, QList<qint64>{31});
    EXPECT_TRUE(log.lines().contains(QStringLiteral("Error focusing instance: no window belongs to the process")));

    world.preferences->setBoolean(PreferenceKey::NotificationsEnabled, true);
    alerts->answer(0, QStringLiteral("api"));
    app->renameInstance(31);
    ASSERT_EQ(world.notifier->instances.size(), 1);
    // No instance is attached, so a click on this notice has nothing to focus.
    EXPECT_EQ(world.notifier->instances.first(), std::nullopt);
}

// "Start at Login" writes the autostart entry, shows its state with a check mark, and
// removes the entry again; without a login item there is no such entry.
TEST_F(AppDelegateTest, StartAtLoginTogglesTheAutostartEntry)
{
    // The folder does not exist yet; switching the entry on has to create it.
    const QString folder = scratch.path() + QStringLiteral("/autostart");
    // The space in the path is deliberate: it makes the quoting in the Exec line matter.
    const QString program = scratch.path() + QStringLiteral("/Vantrel Apps/vantrel-monitor");
    auto login = std::make_shared<XdgAutostart>(folder, program);
    AppServices s = services();
    s.loginItem = login;
    launch(s);

    // Builds the menu anew on each call, so it reflects the current state. Settings is the last
    // but one entry, with Quit after it, and an empty result means that there is no such item.
    const auto entry = [this]() -> std::optional<MenuItem> {
        const QVector<MenuItem> menu = app->menuModel();
        for (const MenuItem &item : menu.at(menu.size() - 2).submenu) {
            if (item.title == QStringLiteral("Start at Login"))
                return item;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(entry());
    EXPECT_TRUE(entry()->checkable);
    EXPECT_FALSE(entry()->checked);

    app->perform(MenuAction::ToggleStartAtLogin, std::nullopt);
    EXPECT_TRUE(entry()->checked);
    QFile file(login->entryPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    // The line breaks on both sides pin the whole line, so an extra option before or after would
    // fail the check.
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"%1\" --start-delay 5 --quiet\n").arg(program))) << text.toStdString();
    EXPECT_TRUE(log.lines().contains(QStringLiteral("🔵 [Monitor] Start at login: on")));

    // The menu as a person sees it shows the mark.
    QMenu menu;
    app->showMenu(&menu);
    // The built menu has the same order as the model: Settings stands just before Quit.
    QMenu *settings = menu.actions().value(menu.actions().size() - 2)->menu();
    ASSERT_NE(settings, nullptr);
    // Position 0 is the notifications switch. value() gives a null pointer when the submenu is too
    // short, which the next check catches.
    QAction *shown = settings->actions().value(1);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->text(), QStringLiteral("Start at Login"));
    EXPECT_TRUE(shown->isCheckable());
    EXPECT_TRUE(shown->isChecked());

    app->perform(MenuAction::ToggleStartAtLogin, std::nullopt);
    // Switching off deletes the file instead of marking it disabled.
    EXPECT_FALSE(QFile::exists(login->entryPath()));
    EXPECT_FALSE(entry()->checked);
    EXPECT_TRUE(log.lines().contains(QStringLiteral("🔵 [Monitor] Start at login: off")));

    AppServices without = services();
    // Destroys the first delegate before the next is built, which launch() alone would do only
    // afterwards.
    app.reset();
    launch(without);
    EXPECT_FALSE(entry());
}

} // namespace

int main(int argc, char **argv)
{
    // One application object serves all the tests; menus, dialogs and timers depend on it.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// A session waiting at its permission prompt, with its folder, as the menu shows it; the
// menu and the entry's submenu are saved as screenshots to look at.
TEST_F(AppDelegateTest, MenuShowsTheFolderAndAWaitingSession)
{
    // Kept in a local as well, so the test can set session states after the delegate has received
    // it.
    auto sessions = std::make_shared<ScriptedSessions>();
    AppServices s = services();
    // Takes the usual fakes and replaces only the source of session states.
    s.monitorServices = [this, sessions] {
        MonitorServices m = world.services();
        m.sessions = sessions;
        return m;
    };
    launch(s);
    // This session has no name of its own, so the menu shows its number and the last part of its
    // folder, "Claude #1 · api", followed by what it waits for.
    SessionState waiting;
    waiting.activity = SessionState::Activity::Waiting;
    waiting.status = QStringLiteral("waiting");
    waiting.waitingFor = QStringLiteral("permission prompt");
    waiting.cwd = QStringLiteral("/home/ann/src/api");
    sessions->setState(41, waiting);
    // Here the session has a name, so the menu shows "checkout fix" in place of number and folder.
    SessionState named;
    named.status = QStringLiteral("idle");
    named.cwd = QStringLiteral("/home/ann/src/web-shop");
    named.name = QStringLiteral("checkout fix");
    named.nameSource = QStringLiteral("user");
    sessions->setState(42, named);
    // Builds the process rows directly instead of parsing text lines, which allows a start time to
    // be set. That time is the same in both scans, 410 for pid 41 and 420 for pid 42.
    const auto snapshot = [] {
        ProcessSnapshot listed;
        for (qint64 pid : {41, 42}) {
            ProcessRow row;
            row.pid = pid;
            row.parentPid = 1;
            row.command = QStringLiteral("claude");
            row.startTime = quint64(pid) * 10;
            listed.listed.push_back(row);
        }
        listed.lineCount = 3;
        return listed;
    };
    // Each scan gets its own snapshot, queued just before it.
    for (int i = 0; i < 2; ++i) {
        world.listing->push(snapshot());
        app->monitor()->scanProcesses();
    }
    QMenu menu;
    app->showMenu(&menu);
    QStringList titles;
    for (QAction *action : menu.actions())
        titles.append(action->isSeparator() ? QStringLiteral("---") : action->text());
    EXPECT_EQ(titles, (QStringList{"Claude #1 · api: Needs you: permission prompt", "checkout fix: Idle", "---",
                                   "Notifications are off — Settings → Enable Notifications", "Settings", "Quit"}));
    // The Quit confirmation names the folder, not a PID.
    alerts->answer(1);
    app->killInstance(42);
    EXPECT_EQ(alerts->shown.back().message, QStringLiteral("Quit checkout fix?"));
    // Only the last part of /home/ann/src/web-shop is shown.
    EXPECT_EQ(alerts->shown.back().informative,
              QStringLiteral("This will terminate the Claude session in the folder web-shop.\n\nAre you sure?"));
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/../../screenshots");
    QDir().mkpath(folder);
    EXPECT_TRUE(menu.grab().save(folder + QStringLiteral("/menu-needs-you.png")));
    // The first entry is the waiting session, pid 41, and its submenu holds the details for the
    // second picture.
    QMenu *entry = menu.actions().first()->menu();
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->grab().save(folder + QStringLiteral("/menu-needs-you-details.png")));
}

// An instance in a tmux session that no terminal has attached: Focus Window selects its
// pane and says, in an alert, that no terminal shows it, instead of doing nothing.
TEST_F(AppDelegateTest, FocusInADetachedTmuxSessionSaysSo)
{
    launch();
    // A socket of its own gives the test a separate tmux server, so sessions of the person running
    // it are not touched.
    const QString socket = scratch.path() + QStringLiteral("/tmux.sock");
    // Runs one tmux command on the private socket and returns its trimmed output. A command that
    // fails gives an empty string, which becomes 0 as a number and is caught by the checks on the
    // pids.
    const auto tmux = [&](const QStringList &arguments) {
        QProcess process;
        process.start(QStringLiteral("tmux"), QStringList{QStringLiteral("-S"), socket} + arguments);
        process.waitForFinished(5000);
        return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    };
    // -d creates the session without attaching a terminal, which is the situation under test.
    tmux({QStringLiteral("new-session"), QStringLiteral("-d"), QStringLiteral("-s"), QStringLiteral("night"),
          QStringLiteral("sleep 600")});
    // Needed at the end to stop the server, which runs apart from the command that started it.
    const qint64 server = tmux({QStringLiteral("display-message"), QStringLiteral("-p"), QStringLiteral("#{pid}")}).toLongLong();
    ASSERT_GT(server, 0);
    // The pid of the process inside the pane plays the instance to be focused.
    const qint64 pane = tmux({QStringLiteral("display-message"), QStringLiteral("-p"), QStringLiteral("#{pane_pid}")}).toLongLong();
    ASSERT_GT(pane, 0);

    alerts->answer(0);
    focusAndWait(pane);
    ::kill(pid_t(server), SIGTERM); // the private server ends its pane with it
    // Checked after the server has been told to stop, so a failure here does not leave it running.
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown.front().message, QStringLiteral("No terminal shows this instance"));
    // The alert names the session, so the user can copy the command that brings it to a terminal.
    EXPECT_TRUE(alerts->shown.front().informative.contains(QStringLiteral("tmux attach -t night")));
    EXPECT_TRUE(focus->focused.isEmpty()); // no terminal window to look for
}

namespace {

// A step that answers the same for every pid and counts its calls.
class FixedStep final : public FocusStep
{
public:
    // The counter belongs to the caller and must outlive the step, since only its address is kept.
    FixedStep(FocusStepResult result, int *calls)
        : m_result(std::move(result))
        , m_calls(calls)
    {
    }
    // The result is copied on each call, so the step can be asked again.
    FocusStepResult focus(qint64, const FocusContext &) override
    {
        ++*m_calls;
        return m_result;
    }

private:
    FocusStepResult m_result;
    int *m_calls;
};

} // namespace

// What Focus Window says when the chain brought the tab forward and the window too, the tab
// only (on GNOME Shell, say), or nothing at all; the X11 step comes after the compositor's.
TEST_F(AppDelegateTest, FocusSaysWhatItCouldBringForward)
{
    // The success of the tab step, shared by the three cases that have one.
    const FocusStepResult tab = FocusStepResult::done(QStringLiteral("tab 3 of Konsole window 2 is now current"));
    // Each row gives what the two steps answer, the desktop to imitate and what must follow. An
    // absent result means that the step does not apply, and an empty alert text means that no
    // alert may appear.
    const struct
    {
        const char *name;
        std::optional<FocusStepResult> tab, compositor;
        const char *desktop; // XDG_CURRENT_DESKTOP on a Wayland display; nullptr: no Wayland
        QString log, alert, informative;
        bool x11Asked;
    } cases[] = {
        {"tab and window", tab, FocusStepResult::done(QStringLiteral("window raised by sway")), "sway",
         "🎯 [Focus] PID 4242: tab 3 of Konsole window 2 is now current, window raised by sway", {}, {}, false},
        {"the tab only, on GNOME Shell", tab, std::nullopt, "GNOME",
         "🎯 [Focus] PID 4242: tab 3 of Konsole window 2 is now current, no window raised",
         "The terminal's window cannot be raised here",
         "In its terminal, tab 3 of Konsole window 2 is now current. GNOME Shell lets no other program raise a window "
         "without a Shell extension.",
         true},
        {"the tab only, where KWin found no window: its failure, not a word on Wayland", tab,
         FocusStepResult::failed(QStringLiteral("KWin: no window belongs to process 4242")), "KDE",
         "🎯 [Focus] PID 4242: tab 3 of Konsole window 2 is now current, no window raised",
         "The terminal's window cannot be raised here",
         "In its terminal, tab 3 of Konsole window 2 is now current. No window belongs to the process.", true},
        {"nothing, on an X11 desktop", std::nullopt, std::nullopt, nullptr,
         "🎯 [Focus] PID 4242: focus is not possible here", "Focus isn't possible here",
         "No window belongs to the process.", true},
    };
    // The environment belongs to the whole process and would leak into later tests, so the old
    // values are kept and put back at the end.
    const QByteArray savedWayland = qgetenv("WAYLAND_DISPLAY"), savedDesktop = qgetenv("XDG_CURRENT_DESKTOP");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.desktop) {
            // Both variables are set together, as the wording of the alert depends on the desktop
            // and on whether the display is Wayland.
            qputenv("WAYLAND_DISPLAY", "wayland-9");
            qputenv("XDG_CURRENT_DESKTOP", c.desktop);
        } else {
            qunsetenv("WAYLAND_DISPLAY");
            qunsetenv("XDG_CURRENT_DESKTOP");
        }
        // New counters for each case, so each must end at exactly 1.
        int tabCalls = 0, compositorCalls = 0;
        AppServices s = services();
        s.terminalTabSteps = [&] {
            std::vector<std::unique_ptr<FocusStep>> steps;
            // An absent result in the table is turned into the answer that the step does not apply
            // here.
            steps.push_back(std::make_unique<FixedStep>(c.tab.value_or(FocusStepResult::notHere()), &tabCalls));
            return steps;
        };
        s.compositorSteps = [&] {
            std::vector<std::unique_ptr<FocusStep>> steps;
            steps.push_back(std::make_unique<FixedStep>(c.compositor.value_or(FocusStepResult::notHere()), &compositorCalls));
            return steps;
        };
        launch(std::move(s));
        // The fakes belong to the fixture and still hold the records of the previous case.
        alerts->shown.clear();
        focus->focused.clear();
        // Throws away what the launch itself logged.
        log.take();
        focusAndWait(4242); // the parent lookup finds no such process
        EXPECT_EQ(tabCalls, 1);
        // The compositor is asked even when the tab step succeeded: a tab brought forward does not
        // yet raise its window.
        EXPECT_EQ(compositorCalls, 1);
        EXPECT_TRUE(log.lines().contains(c.log)) << log.lines().join(QLatin1Char('\n')).toStdString();
        // The X11 search runs in every case but the first, where the compositor had already raised
        // the window.
        EXPECT_EQ(focus->focused, c.x11Asked ? QList<qint64>{4242} : QList<qint64>{});
        // With tab and window both in front there is nothing to tell the user, so silence is the
        // expected result.
        if (c.alert.isEmpty()) {
            EXPECT_TRUE(alerts->shown.empty());
            continue;
        }
        ASSERT_EQ(alerts->shown.size(), 1u);
        EXPECT_EQ(alerts->shown.front().style, AlertStyle::Informational);
        EXPECT_EQ(alerts->shown.front().message, c.alert);
        EXPECT_EQ(alerts->shown.front().informative, c.informative);
        if (c.tab && QString::fromLatin1(c.desktop) == QLatin1String("GNOME")) {
            // The dialog as the user sees it, for the screenshots folder.
            const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/../../screenshots");
            QDir().mkpath(folder);
            bool saved = false;
            // Scheduled before show(), which blocks while the dialog is open. The callback takes
            // the picture and closes the dialog, and that ends the wait.
            QTimer::singleShot(200, [&] {
                if (QWidget *dialog = QApplication::activeModalWidget()) {
                    saved = dialog->grab().save(folder + QStringLiteral("/focus-tab-only-alert.png"));
                    dialog->close();
                }
            });
            // Shows the request that the fake recorded in the real dialog, so the picture has the
            // very texts checked above.
            makeDialogAlerts()->show(alerts->shown.front());
            EXPECT_TRUE(saved);
        }
    }
    // A null value means that the variable was not set, so it is removed again instead of being
    // set to an empty string.
    savedWayland.isNull() ? qunsetenv("WAYLAND_DISPLAY") : qputenv("WAYLAND_DISPLAY", savedWayland);
    savedDesktop.isNull() ? qunsetenv("XDG_CURRENT_DESKTOP") : qputenv("XDG_CURRENT_DESKTOP", savedDesktop);
}

namespace {

// A step that takes as long as a hung outside program is allowed (its 3 s bound), and
// counts its calls from the focus worker.
class HangingStep final : public FocusStep
{
public:
    // The counter is atomic because the worker thread raises it while the main thread reads it.
    HangingStep(int ms, std::atomic<int> *calls)
        : m_ms(ms)
        , m_calls(calls)
    {
    }
    FocusStepResult focus(qint64, const FocusContext &) override
    {
        ++*m_calls;
        // Blocks the calling thread outright, as a synchronous wait for a program would. Run on
        // the main thread, it would stop the event loop for the whole time.
        QThread::msleep(m_ms);
        // A failure, not a success, so the chain moves on to the next step and each of the four
        // gets its turn.
        return FocusStepResult::failed(QStringLiteral("the terminal did not answer within 3 s"));
    }

private:
    int m_ms;
    std::atomic<int> *m_calls;
};

// Records what the monitor and Settings → Alerts… hand the alert targets.
class RecordingAlertChannel final : public AlertChannel
{
public:
    void send(const AlertMessage &message) override { sent.append(message); }
    void configure(const QVector<AlertTarget> &targets) override { configured.append(targets); }
    QStringList pausedTargets() const override { return {}; }
    // Sending only appends to a list, so there is never anything left to wait for.
    bool waitUntilIdle(int) override { return true; }
    QList<AlertMessage> sent;
    // One element per call, so a test can count how often the targets were handed over as well as
    // compare them.
    QList<QVector<AlertTarget>> configured;
};

} // namespace

// Four tab steps that each hang up to their bound: the main thread, which serves the tray
// and its menu, keeps serving events all along (a timer probe measures its longest
// pause), and a second click meanwhile starts no second chain.
TEST_F(AppDelegateTest, FocusStepsThatHangNeverHoldUpTheMainThread)
{
    std::atomic<int> tabCalls{0};
    AppServices s = services();
    s.terminalTabSteps = [&] {
        std::vector<std::unique_ptr<FocusStep>> steps;
        // Run one after another, four steps of 3000 ms take at least 12000 ms, the figure checked
        // below.
        for (int i = 0; i < 4; ++i)
            steps.push_back(std::make_unique<HangingStep>(3000, &tabCalls));
        return steps;
    };
    // With no compositor steps, the tab steps account for the time measured.
    s.compositorSteps = [] { return std::vector<std::unique_ptr<FocusStep>>{}; };
    launch(std::move(s));
    log.take();

    // restart() returns the time since the previous tick and begins again, so the maximum is the
    // longest gap between two ticks. Normally that is about 20 ms; one step of 3 s on the main
    // thread would push it to 3000 or more.
    QElapsedTimer sinceLast;
    qint64 longestPause = 0;
    QTimer probe;
    probe.setInterval(20);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        longestPause = std::max(longestPause, sinceLast.restart());
    });
    QElapsedTimer chain;
    chain.start();
    // The clock has to run before the first tick, as restart() needs a started timer.
    sinceLast.start();
    probe.start();
    app->focusInstance(4242);
    // True right after the call, which shows that it returned while the work was still going on.
    EXPECT_TRUE(app->isFocusing());
    // Long enough for the worker to be well under way, yet far less than the first step's 3 s, so
    // the second click falls into the running chain.
    QTest::qWait(500);
    app->focusInstance(4242); // a second click while the first chain runs
    waitForFocus();
    probe.stop();
    const qint64 took = chain.elapsed();

    // A second chain would have brought the count to 8.
    EXPECT_EQ(tabCalls.load(), 4) << "one chain, its four steps";
    EXPECT_GE(took, 12000) << "the steps did hang";
    // The chain took 12 s; the event loop never paused for more than a fraction of that.
    EXPECT_LT(longestPause, 1000) << "the main thread paused " << longestPause << " ms";
    std::printf("Longest pause of the main thread while the focus steps hung %lld ms: %lld ms\n",
                static_cast<long long>(took), static_cast<long long>(longestPause));
    const QStringList lines = log.lines();
    EXPECT_EQ(lines.filter(QStringLiteral("🎯 [Focus] PID 4242: another Focus Window is still under way; not started"))
                  .size(),
              1)
        << lines.join('\n').toStdString();
    // Each step's failure is logged on its own, in addition to the one closing line for the chain.
    EXPECT_EQ(lines.filter(QStringLiteral("Error focusing instance: the terminal did not answer within 3 s")).size(), 4);
    EXPECT_TRUE(lines.contains(QStringLiteral("🎯 [Focus] PID 4242: focus is not possible here")))
        << lines.join('\n').toStdString();
}

// Saving Settings → Alerts… stores the targets and hands them to the running sender at
// once, logging labels only; a finished task reaches the sender with the notice's texts.
TEST_F(AppDelegateTest, AlertTargetsAreStoredAppliedAndHearAFinish)
{
    const auto channel = std::make_shared<RecordingAlertChannel>();
    AppServices s = services();
    // Takes the usual fakes and puts the recording channel in place of their alert sender.
    s.monitorServices = [this, channel] {
        MonitorServices m = world.services();
        m.alerts = channel;
        return m;
    };
    launch(std::move(s));

    AlertTarget phone;
    phone.id = newAlertTargetId();
    phone.label = QStringLiteral("Pixel");
    phone.url = QStringLiteral("https://ntfy.sh/secret_topic_9");
    phone.token = QStringLiteral("tk_secret");
    app->applyAlertTargets({phone});
    // Read back from the preferences and compared as a whole, so each compared field has to
    // survive being stored.
    EXPECT_EQ(alertTargets(*world.preferences), QVector<AlertTarget>{phone});
    // One call in all: the launch with no stored targets made none.
    ASSERT_EQ(channel->configured.size(), 1);
    EXPECT_EQ(channel->configured[0], QVector<AlertTarget>{phone});
    EXPECT_TRUE(log.lines().contains(QStringLiteral("📣 [Alerts] Targets: Pixel"))) << log.lines().join('\n').toStdString();
    // The topic in the URL and the token both act as secrets, so neither may appear in any line,
    // not just in the one about the targets.
    for (const QString &line : log.lines()) {
        EXPECT_FALSE(line.contains(QStringLiteral("secret_topic_9"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("tk_secret"))) << line.toStdString();
    }

    tick({psLine(41, "claude")});
    // Running comes first because a finish is a change from running to done. The single message
    // below shows that the start alone sends nothing.
    app->monitor()->forceProcessStatus(41, Status::Running);
    app->monitor()->forceProcessStatus(41, Status::Done);
    ASSERT_EQ(channel->sent.size(), 1);
    EXPECT_EQ(channel->sent[0].event, AlertMessage::Event::Finished);
    EXPECT_EQ(channel->sent[0].pid, 41);
    EXPECT_EQ(channel->sent[0].title, QStringLiteral("Claude #1 finished"));
    EXPECT_TRUE(channel->sent[0].body.startsWith(QStringLiteral("Claude instance has completed execution")))
        << channel->sent[0].body.toStdString();

    app->applyAlertTargets({});
    // An empty list removes the stored value altogether instead of saving an empty one.
    EXPECT_FALSE(world.preferences->string(PreferenceKey::AlertTargets));
    EXPECT_TRUE(log.lines().contains(QStringLiteral("📣 [Alerts] Targets: none")));
}
