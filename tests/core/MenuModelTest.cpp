/*
 * Pins down the titles, order, actions and nesting of the menu that buildStatusMenu() makes from a
 * MenuInputs value, along with how a long command is shortened and how the feedback address is
 * written. A test fills MenuInputs with records from record() and, where it needs them, lookup
 * functions keyed by pid, then reads the returned MenuItem tree as plain data; nothing is
 * displayed. titles() flattens one level of that tree to strings, so a whole menu can be compared
 * at once. Many checks reach entries by position, so adding or moving a menu line shifts the
 * indices they use.
 */
#include "MenuModel.h"
#include "Secrets.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <algorithm>

using namespace vantrel;

namespace {

// Builds a process whose default name is "Claude #" plus the number, the text expected wherever
// neither a custom name nor session facts are supplied. Memory and start time are fixed, so the
// detail lines can be compared literally.
ClaudeProcess record(qint64 pid, qint64 number, const char *status, double cpu = 0.0,
                     const QString &command = QStringLiteral("claude"))
{
    ClaudeProcess r;
    r.pid = pid;
    r.number = number;
    r.status = QString::fromUtf8(status);
    r.cpu = cpu;
    r.memory = 321;
    r.command = command;
    r.name = QStringLiteral("Claude #") + QString::number(number);
    // Built from local time and stored as seconds since the epoch. The menu is expected to show
    // 09:05:07 again, so the check does not depend on the time zone of the machine.
    r.startTime = QDateTime(QDate(2026, 12, 16), QTime(9, 5, 7)).toMSecsSinceEpoch() / 1000.0;
    return r;
}

// Flattens one level only; submenus need their own call. A separator becomes "---", so its
// position is compared together with the titles.
QStringList titles(const QVector<MenuItem> &items)
{
    QStringList out;
    for (const MenuItem &item : items)
        out.append(item.separator ? QStringLiteral("---") : item.title);
    return out;
}

// With no records there is no separator either, so Settings is the first entry and Quit the last.
// The inputs are all defaults, which also means that none of the lookups is set.
TEST(StatusMenu, EmptyTableHasOnlySettingsAndQuit)
{
    const QVector<MenuItem> menu = buildStatusMenu({});
    EXPECT_EQ(titles(menu), (QStringList{"Settings", "Quit"}));
    EXPECT_TRUE(menu.last().quitShortcut);
    EXPECT_EQ(menu.last().action, MenuAction::Quit);
    EXPECT_EQ(titles(menu.first().submenu),
              (QStringList{"Enable Notifications", "🧪 Test: Force Done Status", "---", "📱 Show Pairing Code",
                           "🔄 Generate New Code", "Phone…", "Alerts…", "---", "Feedback"}));
}

// Without a database the menu says so above Settings, and the line opens Phone….
TEST(StatusMenu, SaysWhenThePhoneMirrorIsOff)
{
    MenuInputs inputs;
    inputs.records = {record(100, 1, "idle")};
    inputs.phoneMirrorOff = true;
    const QVector<MenuItem> menu = buildStatusMenu(inputs);
    EXPECT_EQ(titles(menu), (QStringList{"Claude #1: Idle", "---",
                                         "Phone mirror off: no database set — Settings → Phone…", "Settings", "Quit"}));
    // Index 2 is the notice: one instance at 0, the separator at 1, and Settings after it at 3.
    EXPECT_TRUE(menu.at(2).enabled);
    EXPECT_EQ(menu.at(2).action, MenuAction::PhoneSettings);
    // The notice and the entry inside Settings share one action, so the search is limited to the
    // Settings submenu to prove that the ordinary entry is still there.
    const QVector<MenuItem> &settings = menu.at(3).submenu;
    const auto phone = std::find_if(settings.begin(), settings.end(),
                                    [](const MenuItem &item) { return item.action == MenuAction::PhoneSettings; });
    ASSERT_NE(phone, settings.end());
    EXPECT_EQ(phone->title, QStringLiteral("Phone…"));
}

// Where the program can start at login, the setting follows the notifications
// switch and shows its state with a check mark; the other entries keep their order.
TEST(StatusMenu, StartAtLoginIsACheckableEntryAfterTheNotificationsSwitch)
{
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on);
        MenuInputs inputs;
        // Both values produce the entry and differ only in the check mark. Left unset, as in the
        // test of the empty table, the entry is missing altogether, so false and unset are
        // different inputs.
        inputs.startAtLogin = on;
        // The submenu is copied because the menu it belongs to is a temporary that is gone after
        // this statement; a reference to it would dangle.
        const QVector<MenuItem> settings = buildStatusMenu(inputs).first().submenu;
        EXPECT_EQ(titles(settings),
                  (QStringList{"Enable Notifications", "Start at Login", "🧪 Test: Force Done Status", "---",
                               "📱 Show Pairing Code", "🔄 Generate New Code", "Phone…", "Alerts…", "---", "Feedback"}));
        const MenuItem &entry = settings.at(1);
        EXPECT_TRUE(entry.checkable);
        EXPECT_EQ(entry.checked, on);
        EXPECT_TRUE(entry.enabled);
        EXPECT_EQ(entry.action, MenuAction::ToggleStartAtLogin);
        EXPECT_FALSE(settings.first().checkable); // the switch keeps its words instead of a mark
    }
}

// Covers the plain case from end to end: the order of the instances, a custom name for one of
// them, and each line of its details submenu.
TEST(StatusMenu, InstancesByNumberWithNamesAndDetails)
{
    MenuInputs inputs;
    // Given as 3, 1, 2 and expected as 1, 2, 3, so the order comes from the menu and not from the
    // input.
    inputs.records = {record(300, 3, "running", 105.06), record(100, 1, "done", 12.34), record(200, 2, "idle")};
    // Returning nullopt means the pid has no custom name, and the title falls back to the default
    // one.
    inputs.customName = [](qint64 pid) -> std::optional<QString> {
        if (pid == 100)
            return QStringLiteral("api-server");
        return std::nullopt;
    };
    inputs.notificationsEnabled = true;
    const QVector<MenuItem> menu = buildStatusMenu(inputs);
    EXPECT_EQ(titles(menu), (QStringList{"api-server: Done", "Claude #2: Idle", "Claude #3: Running", "---",
                                         "Settings", "Quit"}));
    // Three instances and a separator put Settings at index 4. Its first entry names what a click
    // would do, so enabled notifications read as "Disable".
    EXPECT_EQ(menu.at(4).submenu.first().title, QStringLiteral("Disable Notifications"));

    const QVector<MenuItem> &details = menu.first().submenu;
    const QString rule = QString(20, QChar(0x2501));
    EXPECT_EQ(titles(details), (QStringList{rule, "📊 Details:", "  PID: 100", "  Status: Done", "  CPU: 12.3%",
                                            "  Memory: 321 MB", "  Started: 09:05:07", "  Command: claude", rule,
                                            "🎯 Actions:", "  Focus Window", "  Rename Instance", "  Quit Instance"}));
    // Rows 0 to 9, from the first rule to the "Actions" heading, are text only: disabled and
    // without an action. The three commands follow at 10, 11 and 12, each carrying the pid it
    // applies to.
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(details.at(i).enabled) << i;
        EXPECT_EQ(details.at(i).action, MenuAction::None) << i;
    }
    const MenuAction commands[] = {MenuAction::FocusInstance, MenuAction::RenameInstance, MenuAction::KillInstance};
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(details.at(10 + i).enabled);
        EXPECT_EQ(details.at(10 + i).action, commands[i]);
        EXPECT_EQ(details.at(10 + i).pid, 100);
    }
    // Row 4 of the details is the CPU line. 105.06 is rounded to one decimal as 105.1, and a share
    // above 100 is shown as it is.
    EXPECT_EQ(menu.at(2).submenu.at(4).title, QStringLiteral("  CPU: 105.1%"));
    EXPECT_EQ(menu.at(1).submenu.at(4).title, QStringLiteral("  CPU: 0.0%"));
}

// One name everywhere: the name given with Rename Instance, else the session's own,
// else "Claude #N · folder"; the folder is in the details either way.
TEST(StatusMenu, SessionFactsShowTheFolderTheNameAndAWait)
{
    MenuInputs inputs;
    inputs.records = {record(100, 1, "running"), record(200, 2, "idle"), record(300, 3, "running")};
    inputs.customName = [](qint64 pid) -> std::optional<QString> {
        if (pid == 300)
            return QStringLiteral("renamed");
        return std::nullopt;
    };
    // Pid 100 has a folder and a wait but no session name; 200 and 300 have a session name. Pid
    // 300 also has a custom name, which has to win over the session's.
    inputs.sessionFacts = [](qint64 pid) {
        SessionFacts facts;
        facts.folder = pid == 100 ? QStringLiteral("api") : QStringLiteral("web");
        if (pid != 100)
            facts.sessionName = QStringLiteral("checkout fix");
        if (pid == 100)
            facts.waitingFor = QStringLiteral("permission prompt");
        return facts;
    };
    const QVector<MenuItem> menu = buildStatusMenu(inputs);
    // A wait takes the place of the status in the title, while the details below still carry the
    // status itself.
    EXPECT_EQ(titles(menu), (QStringList{"Claude #1 · api: Needs you: permission prompt", "checkout fix: Idle",
                                         "renamed: Running", "---", "Settings", "Quit"}));
    EXPECT_TRUE(titles(menu.at(2).submenu).contains(QStringLiteral("  Folder: web")));
    const QStringList waiting = titles(menu.first().submenu);
    EXPECT_TRUE(waiting.contains(QStringLiteral("  Folder: api")));
    EXPECT_TRUE(waiting.contains(QStringLiteral("  🙋 Needs you: permission prompt")));
    EXPECT_TRUE(waiting.contains(QStringLiteral("  Status: Running"))); // the status keeps its value
    EXPECT_TRUE(titles(menu.at(1).submenu).contains(QStringLiteral("  Session: checkout fix")));
    // The commands are still there, after the added lines.
    EXPECT_EQ(menu.first().submenu.last().action, MenuAction::KillInstance);
}

// Each word gets a capital and the rest goes to lower case, whatever the input looked like:
// "STALLED" becomes "Stalled". Title and details line agree.
TEST(StatusMenu, ForcedStatusesAreCapitalisedInTitles)
{
    MenuInputs inputs;
    inputs.records = {record(1, 1, "waiting for input"), record(2, 2, "STALLED")};
    const QVector<MenuItem> menu = buildStatusMenu(inputs);
    EXPECT_EQ(menu.at(0).title, QStringLiteral("Claude #1: Waiting For Input"));
    EXPECT_EQ(menu.at(1).title, QStringLiteral("Claude #2: Stalled"));
    EXPECT_EQ(menu.at(1).submenu.at(3).title, QStringLiteral("  Status: Stalled"));
}

// A right-to-left override in a name or a command would make the menu read as
// something else; the menu shows the text without bidirectional controls.
TEST(StatusMenu, BidirectionalControlsNeverReachTheMenu)
{
    MenuInputs inputs;
    inputs.records = {record(100, 1, "idle", 0.0, QStringLiteral("claude --resume \u202Edm.ELCAUD"))};
    inputs.customName = [](qint64) -> std::optional<QString> { return QStringLiteral("api\u202Erevres"); };
    const QVector<MenuItem> menu = buildStatusMenu(inputs);
    // The override character is removed and leaves no gap: "api", U+202E, "revres" becomes
    // "apirevres".
    EXPECT_EQ(menu.first().title, QStringLiteral("apirevres: Idle"));
    for (const MenuItem &item : menu.first().submenu)
        EXPECT_FALSE(item.title.contains(QChar(0x202E))) << item.title.toStdString();
}

// Escape sequences from a session file or a name never reach the menu, nor newlines.
TEST(StatusMenu, EscapeSequencesAndBreaksNeverReachTheMenu)
{
    // The texts carry terminal sequences: ESC ] 0 ; ... BEL sets a window title and ESC [ 2 J
    // clears the screen. They arrive by four routes: command, custom name, folder and wait.
    MenuInputs inputs;
    inputs.records = {record(100, 1, "idle", 0.0, QStringLiteral("claude \u001B]0;x\u0007--resume")),
                      record(200, 2, "idle")};
    inputs.customName = [](qint64 pid) -> std::optional<QString> {
        if (pid == 100)
            return QStringLiteral("\u001B[2Jfix\nlogin");
        return std::nullopt;
    };
    inputs.sessionFacts = [](qint64 pid) {
        SessionFacts facts;
        if (pid == 200) {
            facts.folder = QStringLiteral("/tmp/\u202Etxt.exe");
            facts.waitingFor = QStringLiteral("\u001B]0;pwned\u0007permission prompt");
        }
        return facts;
    };
    const QVector<MenuItem> menu = buildStatusMenu(inputs);
    // The whole sequence goes, not just its escape character, so no "[2J" stays behind. The
    // newline becomes a space, which keeps "fix" and "login" apart.
    EXPECT_EQ(menu.at(0).title, QStringLiteral("fix login: Idle"));
    EXPECT_EQ(menu.at(1).title, QStringLiteral("Claude #2 · /tmp/txt.exe: Needs you: permission prompt"));
    // A std::function, because the lambda has to call itself by name to descend into submenus of
    // any depth.
    const std::function<void(const QVector<MenuItem> &)> check = [&](const QVector<MenuItem> &items) {
        for (const MenuItem &item : items) {
            // A title that writtenText() leaves unchanged has nothing left in it to remove.
            EXPECT_EQ(item.title, writtenText(item.title)) << item.title.toStdString();
            check(item.submenu);
        }
    };
    check(menu);
}

// However many instances run, the menu keeps a screen's height and a readable width:
// fifteen entries, then "More instances" in groups, and Settings and Quit at the end.
TEST(StatusMenu, ScalesToHundredsOfInstancesAndLongNames)
{
    MenuInputs inputs;
    // Numbers run from 1 to 230 with pids from 1001, so pid 1001 is instance 1, the one given the
    // overlong name.
    for (int n = 1; n <= 230; ++n)
        inputs.records.append(record(1000 + n, n, "idle"));
    inputs.customName = [](qint64 pid) -> std::optional<QString> {
        if (pid == 1001)
            return QString(200, QLatin1Char('n'));
        return std::nullopt;
    };
    const QVector<MenuItem> menu = buildStatusMenu(inputs);
    ASSERT_EQ(menu.size(), kMenuInstanceLimit + 4); // the entries, More instances, a separator, Settings, Quit
    // The ellipsis counts towards the limit: one character fewer of the name, then U+2026. The
    // status is added after the cut and so is never lost.
    EXPECT_EQ(menu.at(0).title, QString(kMenuNameLimit - 1, QLatin1Char('n')) + QChar(0x2026) + QStringLiteral(": Idle"));
    EXPECT_EQ(menu.at(kMenuInstanceLimit - 1).title, QStringLiteral("Claude #15: Idle"));
    const MenuItem &more = menu.at(kMenuInstanceLimit);
    // 230 instances less the 15 listed directly leave 215. Groups of 25 start at 16, 41 and so on;
    // eight of them reach 215, and the ninth holds the remaining 15, 216 to 230.
    EXPECT_EQ(more.title, QStringLiteral("More instances (215)"));
    EXPECT_EQ(titles(more.submenu).first(), QStringLiteral("Instances 16–40"));
    EXPECT_EQ(titles(more.submenu).last(), QStringLiteral("Instances 216–230"));
    // Adding the group sizes to the direct entries must give 230 again, which shows that no
    // instance is lost or listed twice at a group boundary.
    int listed = kMenuInstanceLimit;
    for (const MenuItem &group : more.submenu) {
        EXPECT_LE(group.submenu.size(), kMenuGroupSize);
        listed += int(group.submenu.size());
    }
    EXPECT_EQ(listed, 230);
    EXPECT_EQ(more.submenu.at(1).submenu.first().title, QStringLiteral("Claude #41: Idle"));
    EXPECT_EQ(menu.at(menu.size() - 2).title, QStringLiteral("Settings"));
    EXPECT_EQ(menu.last().action, MenuAction::Quit);

    // Sixteen still fit without groups.
    inputs.records.resize(17);
    // 17 records leave two beyond the direct entries, and these sit right under "More instances"
    // without a group level in between.
    const QVector<MenuItem> few = buildStatusMenu(inputs);
    EXPECT_EQ(few.at(kMenuInstanceLimit).title, QStringLiteral("More instances (2)"));
    EXPECT_EQ(titles(few.at(kMenuInstanceLimit).submenu), (QStringList{"Claude #16: Idle", "Claude #17: Idle"}));
}

// A first run, before notifications were ever switched, says they are off; the line
// switches them on. Once switched either way, it is gone.
TEST(StatusMenu, AFirstMenuSaysNotificationsAreOff)
{
    MenuInputs inputs;
    inputs.notificationsNeverSet = true;
    QVector<MenuItem> menu = buildStatusMenu(inputs);
    // The notice stands directly above Settings with no separator, since there are no instances to
    // set apart.
    EXPECT_EQ(titles(menu), (QStringList{"Notifications are off — Settings → Enable Notifications", "Settings", "Quit"}));
    EXPECT_TRUE(menu.first().enabled);
    EXPECT_EQ(menu.first().action, MenuAction::ToggleNotifications);
    inputs.notificationsNeverSet = false;
    EXPECT_EQ(titles(buildStatusMenu(inputs)), (QStringList{"Settings", "Quit"}));
}

// The limit is 50 characters. Exactly 50 pass unchanged; 51 are cut to 47 plus three dots, which
// makes 50 again.
TEST(ShownCommand, CutsAtFiftyOneUserPerceivedCharacters)
{
    const QString fifty = QString(50, QLatin1Char('a'));
    EXPECT_EQ(shownCommand(fifty), fifty);
    EXPECT_EQ(shownCommand(fifty + QLatin1Char('b')), QString(47, QLatin1Char('a')) + QStringLiteral("..."));

    // Clusters of several code units count as one character each.
    const QString flag = QString::fromUtf8("🇩🇪");      // two regional indicators
    const QString accented = QString::fromUtf8("e\u0301"); // e + combining acute
    const QString family = QString::fromUtf8("👩‍👩‍👧");    // joined by zero-width joiners
    // (A flag right after a joined sequence is kept out: Qt 6.4 splits that pair wrongly.)
    const QString cycle[] = {flag, accented, family, accented};
    // The clusters take 4, 2, 8 and 2 UTF-16 code units, so these 50 characters are 198 units
    // long. A limit counted in units would cut this text, and could cut it inside a cluster.
    QString fiftyClusters;
    for (int i = 0; i < 50; ++i)
        fiftyClusters += cycle[i % 4];
    EXPECT_EQ(shownCommand(fiftyClusters), fiftyClusters);
    const QString cut = shownCommand(fiftyClusters + accented);
    EXPECT_TRUE(cut.endsWith(QStringLiteral("...")));
    // The expected text is built from whole clusters, so the comparison fails if the cut falls
    // inside one.
    QString first47;
    for (int i = 0; i < 47; ++i)
        first47 += cycle[i % 4];
    EXPECT_EQ(cut, first47 + QStringLiteral("..."));
}

// Spaces have to be written as %20, and the body parameter is present although it is empty.
TEST(Feedback, MailtoCarriesTheEncodedSubjectAndAnEmptyBody)
{
    EXPECT_EQ(feedbackMailto(QStringLiteral("team@example.org")),
              QStringLiteral("mailto:team@example.org?subject=Vantrel%20Monitor%20Feedback&body="));
}

} // namespace

// An instance at a permission prompt: "Allow once — <call>" and "Deny" carry an answer that
// names the prompt; where it cannot be answered from here, one line says why; the last answer
// shows as a disabled line.
TEST(StatusMenu, APermissionPromptIsAnsweredFromItsEntry)
{
    // Captured by reference in the lookup below, so a later change to it shows up in the next menu
    // built from the same inputs.
    SessionFacts waiting;
    waiting.waitingFor = QStringLiteral("permission prompt");
    waiting.promptUpdatedAtMs = 1797554356465;
    // The call's text ends in a terminal sequence, which must not appear in the "Allow once" title
    // expected below.
    waiting.pendingCall = PendingToolCall{QStringLiteral("toolu_1"), QStringLiteral("Bash"),
                                          QStringLiteral("npm test\u001b]0;x\u0007")};
    MenuInputs inputs;
    inputs.records = {record(100, 1, "running"), record(200, 2, "running")};
    inputs.sessionFacts = [&](qint64) { return waiting; };
    // Returning nullopt means the prompt can be answered from the menu; a text is the reason why
    // it cannot. Pids 100 and 200 wait at the same prompt, so only this lookup makes their entries
    // differ.
    inputs.whyNoAnswer = [](qint64 pid) -> std::optional<QString> {
        if (pid == 200)
            return QStringLiteral("its terminal takes no typed answers");
        return std::nullopt;
    };
    inputs.lastAnswer = [](qint64 pid) -> std::optional<QString> {
        if (pid == 100)
            return QStringLiteral("Last answer: denied (Bash: ls) from phone 4F2A");
        return std::nullopt;
    };
    const QVector<MenuItem> menu = buildStatusMenu(inputs);
    // Hides the function of the same name above: this one takes an entry and lists the titles of
    // its submenu.
    auto titles = [](const MenuItem &entry) {
        QStringList list;
        for (const MenuItem &item : entry.submenu)
            list.append(item.title);
        return list;
    };

    const MenuItem &first = menu[0];
    // indexOf() gives -1 when the line is missing, so the assertion after it must come before the
    // index is used. "Deny" is expected directly below.
    const int allow = titles(first).indexOf(QStringLiteral("  Allow once — Bash: npm test"));
    ASSERT_GE(allow, 0) << titles(first).join('\n').toStdString();
    const MenuItem &deny = first.submenu[allow + 1];
    EXPECT_EQ(deny.title, QStringLiteral("  Deny"));
    // Both answers must carry the pid, the time of the prompt and the id of the call, which tie a
    // click to this prompt and not to a later one.
    for (const MenuItem &item : {first.submenu[allow], deny}) {
        EXPECT_EQ(item.action, MenuAction::AnswerPrompt);
        ASSERT_TRUE(item.answer);
        EXPECT_EQ(item.answer->pid, 100);
        EXPECT_EQ(item.answer->from, QStringLiteral("menu"));
        EXPECT_EQ(item.answer->promptUpdatedAtMs, 1797554356465);
        EXPECT_EQ(item.answer->toolUseId, QStringLiteral("toolu_1"));
    }
    EXPECT_EQ(first.submenu[allow].answer->choice, PromptChoice::AllowOnce);
    EXPECT_EQ(deny.answer->choice, PromptChoice::Deny);
    const int last = titles(first).indexOf(QStringLiteral("  Last answer: denied (Bash: ls) from phone 4F2A"));
    ASSERT_GE(last, 0);
    EXPECT_FALSE(first.submenu[last].enabled);

    // The reason takes the place of both answers; an entry never offers an answer along with it.
    const MenuItem &second = menu[1];
    EXPECT_TRUE(titles(second).contains(QStringLiteral("  Answer at the terminal: its terminal takes no typed answers")));
    for (const MenuItem &item : second.submenu)
        EXPECT_NE(item.action, MenuAction::AnswerPrompt);

    // Without the call it waits on, there is nothing to name: no answers.
    waiting.pendingCall.reset();
    // Pid 100 still has no reason against answering, so the answers can only be gone because the
    // call is.
    const QVector<MenuItem> withoutCall = buildStatusMenu(inputs);
    for (const MenuItem &item : withoutCall[0].submenu)
        EXPECT_NE(item.action, MenuAction::AnswerPrompt);
}
