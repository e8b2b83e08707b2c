// Settings → Phone…: the addresses' checks and precedence, the dialog, and a saved
// database address reaching the mirror of the running program without a restart,
// against the loopback database. Runs through tests/support/with-firebase-server.sh.

#include "AppDelegate.h"
#include "ChildProcesses.h"
#include "CompanionDatabase.h"
#include "PairingCode.h"
#include "PhoneAddresses.h"
#include "PhoneSettingsDialog.h"
#include "Preferences.h"
#include "ScriptedAlerts.h"
#include "WindowFocus.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>

#include <gtest/gtest.h>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

TEST(PhoneSettings, AddressesAreCheckedAndASetOneWins)
{
    const struct
    {
        const char *address;
        bool usable;
    } cases[] = {
        {"https://demo-default-rtdb.firebaseio.com", true},
        {"https://demo-default-rtdb.europe-west1.firebasedatabase.app/", true},
        {"https://demo.web.app/companion/", true},
        {"  https://demo.web.app  ", true},
        {"http://127.0.0.1:9000", true},
        {"http://localhost:8080/", true},
        {"http://[::1]:8080", true},
        {"http://demo.web.app", false},          // plain http beyond this machine
        {"http://192.168.1.20:9000", false},
        {"ftp://demo.web.app", false},
        {"demo.web.app", false},                 // no scheme
        {"https://", false},
        {"https://user:secret@demo.web.app", false},
        {"https://demo.web.app/#code=ABC-123-deadbeef", false},
        {"not an address", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(phoneAddressProblem(QString::fromUtf8(c.address)).isEmpty(), c.usable) << c.address;

    // The preference wins over the environment, which applies while none is set.
    const std::unique_ptr<Preferences> preferences = makeMemoryPreferences();
    qputenv("VANTREL_COMPANION_URL", "https://from-environment.web.app");
    EXPECT_EQ(companionAddress(*preferences).url, QStringLiteral("https://from-environment.web.app"));
    EXPECT_EQ(companionAddress(*preferences).source, AddressSource::Environment);
    preferences->setString(PreferenceKey::CompanionUrl, QStringLiteral("https://mine.web.app"));
    EXPECT_EQ(companionAddress(*preferences).url, QStringLiteral("https://mine.web.app"));
    EXPECT_EQ(companionAddress(*preferences).source, AddressSource::Settings);
    qunsetenv("VANTREL_COMPANION_URL");
    EXPECT_EQ(pairingLink(companionAddress(*preferences).url, QStringLiteral("ABC-123-deadbeef")),
              QStringLiteral("https://mine.web.app#code=ABC-123-deadbeef"));
    EXPECT_EQ(pairingLink(QString(), QStringLiteral("ABC-123-deadbeef")), QStringLiteral("ABC-123-deadbeef"));
}

// Runs `act` on the phone settings dialog once it is open and modal.
void onPhoneDialog(const std::function<void(PhoneSettingsDialog *)> &act)
{
    auto *poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
        auto *dialog = qobject_cast<PhoneSettingsDialog *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        act(dialog);
    });
    poll->start(50);
}

void typeInto(QLineEdit *field, const QString &text)
{
    field->clear();
    QTest::keyClicks(field, text);
}

// What is wrong is said under its field and the dialog stays open; an empty field
// says what applies then.
TEST(PhoneSettings, TheDialogSaysWhatIsWrongAndStaysOpen)
{
    PhoneSettingsDialog dialog({QString(), QStringLiteral("https://mine.web.app")}, PhoneAddress{},
                               {QStringLiteral("https://built.web.app"), AddressSource::Build});
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_EQ(dialog.companionField()->text(), QStringLiteral("https://mine.web.app"));
    // Prompts can be private: they leave the machine only once the user checks this.
    ASSERT_NE(dialog.shareTaskTitlesBox(), nullptr);
    EXPECT_FALSE(dialog.shareTaskTitlesBox()->isChecked());
    EXPECT_FALSE(dialog.settings().shareTaskTitles);
    QStringList texts;
    for (const QLabel *label : dialog.findChildren<QLabel *>())
        texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Empty: no database, the phone mirror is off")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Empty: https://built.web.app, from the build")));

    auto *problem = dialog.findChild<QLabel *>(QStringLiteral("databaseUrlProblem"));
    ASSERT_NE(problem, nullptr);
    typeInto(dialog.databaseField(), QStringLiteral("http://demo-default-rtdb.firebaseio.com"));
    QTest::mouseClick(dialog.saveButton(), Qt::LeftButton);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), int(QDialog::Rejected));
    EXPECT_TRUE(problem->isVisible());
    EXPECT_EQ(problem->text(), QStringLiteral("Plain http only to this machine (localhost, 127.0.0.1): use https://"));
    // Kept for a person to look at.
    const QString shots = qEnvironmentVariable("VANTREL_BINARY_DIR") + QStringLiteral("/screenshots");
    QDir().mkpath(shots);
    EXPECT_TRUE(dialog.grab().save(shots + QStringLiteral("/phone-settings-refused.png")));

    typeInto(dialog.databaseField(), QStringLiteral(" https://demo-default-rtdb.firebaseio.com "));
    QTest::mouseClick(dialog.saveButton(), Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), int(QDialog::Accepted));
    EXPECT_EQ(dialog.settings().databaseUrl, QStringLiteral("https://demo-default-rtdb.firebaseio.com"));
    EXPECT_EQ(dialog.settings().companionUrl, QStringLiteral("https://mine.web.app"));
}

// A host name that mixes scripts ("exаmple.com" with a Cyrillic "а") reads as another
// name: the dialog shows it in ASCII (punycode), says why, and saves that form; the
// help text and the log show it so too. One script, or the scripts of one writing, stay.
TEST(PhoneSettings, ALookAlikeHostIsShownAndSavedInAscii)
{
    const QString cyrillicA = QString(QChar(0x0430));
    const struct
    {
        QString host;
        bool mixed;
    } hosts[] = {
        {QStringLiteral("ex") + cyrillicA + QStringLiteral("mple.com"), true},
        {QStringLiteral("p") + cyrillicA + QStringLiteral("ypal.com"), true},
        {QString::fromUtf8("demo.web.app"), false},
        {QString::fromUtf8("пример.рф"), false},
        {QString::fromUtf8("пример.com"), false},                     // each label one script
        {QString::fromUtf8("日本語テスト.jp"), false},                 // Han and katakana
        {QString::fromUtf8("bücher.de"), false},
        {QString::fromLatin1(QUrl::toAce(QStringLiteral("ex") + cyrillicA + QStringLiteral("mple.com"))), true},
    };
    for (const auto &h : hosts)
        EXPECT_EQ(hostMixesScripts(h.host), h.mixed) << h.host.toStdString();

    const QString lookAlike = QStringLiteral("https://ex") + cyrillicA + QStringLiteral("mple.com/db");
    const QString ascii = QStringLiteral("https://")
        + QString::fromLatin1(QUrl::toAce(QStringLiteral("ex") + cyrillicA + QStringLiteral("mple.com")))
        + QStringLiteral("/db");
    ASSERT_TRUE(ascii.startsWith(QStringLiteral("https://xn--")));
    EXPECT_EQ(withAsciiHostWhereMixed(lookAlike), ascii);
    EXPECT_EQ(withAsciiHostWhereMixed(QStringLiteral("https://demo.web.app/x")), QStringLiteral("https://demo.web.app/x"));
    EXPECT_EQ(shownAddress(lookAlike), ascii);

    PhoneSettingsDialog dialog({}, PhoneAddress{}, PhoneAddress{});
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    dialog.databaseField()->setText(lookAlike); // typed keys are ASCII only in QTest
    QTest::mouseClick(dialog.saveButton(), Qt::LeftButton);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.databaseField()->text(), ascii);
    auto *problem = dialog.findChild<QLabel *>(QStringLiteral("databaseUrlProblem"));
    ASSERT_NE(problem, nullptr);
    EXPECT_TRUE(problem->isVisible());
    EXPECT_TRUE(problem->text().startsWith(QStringLiteral("The host name mixes scripts"))) << problem->text().toStdString();
    const QString shots = qEnvironmentVariable("VANTREL_BINARY_DIR") + QStringLiteral("/screenshots");
    QDir().mkpath(shots);
    EXPECT_TRUE(dialog.grab().save(shots + QStringLiteral("/phone-settings-look-alike.png")));
    QTest::mouseClick(dialog.saveButton(), Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.settings().databaseUrl, ascii);
}

// The push key is a secret: a stored one is never shown back, only that it is set and
// the public key it derives; a typed one is checked on Save; Remove Key takes it away.
TEST(PhoneSettings, ThePushKeyIsCheckedAndNeverShownBack)
{
    // RFC 8291's example receiver key, and the public key it derives.
    const QString stored = QStringLiteral("q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94");
    const QString derived =
        QStringLiteral("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4");
    {
        PhoneSettingsDialog dialog({}, PhoneAddress{}, PhoneAddress{}, QString());
        EXPECT_EQ(dialog.pushStatus()->text(), QStringLiteral("Phone alerts: off — no push key set"));
        EXPECT_FALSE(dialog.removeKeyButton()->isEnabled());
    }
    {
        // The subscriptions are read from the database: a key alone sends nothing.
        PhoneSettingsDialog dialog({}, PhoneAddress{}, PhoneAddress{}, stored);
        EXPECT_EQ(dialog.pushStatus()->text(), QStringLiteral("Phone alerts: off — no database set"));
    }
    const PhoneAddress buildDatabase{QStringLiteral("https://demo-default-rtdb.firebaseio.com"), AddressSource::Build};
    PhoneSettingsDialog dialog({}, buildDatabase, PhoneAddress{}, stored);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_TRUE(dialog.pushKeyField()->text().isEmpty());
    EXPECT_EQ(dialog.pushKeyField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog.pushStatus()->text(), QStringLiteral("Phone alerts: on — a push key is set; its public key is ") + derived);
    for (const QLabel *label : dialog.findChildren<QLabel *>())
        EXPECT_FALSE(label->text().contains(stored)) << label->text().toStdString();
    EXPECT_FALSE(dialog.settings().pushKey.has_value()); // untouched: kept

    auto *problem = dialog.findChild<QLabel *>(QStringLiteral("pushKeyProblem"));
    ASSERT_NE(problem, nullptr);
    const struct
    {
        const char *key;
        const char *problem;
    } refused[] = {
        {"q1dXpw3UpT5VOmu/cf/v6ih07Aems3njxI+JWgLcM94", "Not base64url text: paste the private key scripts/companion printed."},
        {"q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLc", "Not a P-256 private key (32 bytes expected, 30 given)."},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "Not a P-256 private key."},
    };
    for (const auto &c : refused) {
        typeInto(dialog.pushKeyField(), QString::fromLatin1(c.key));
        EXPECT_EQ(dialog.pushStatus()->text(), QStringLiteral("Phone alerts: the key typed is not usable"));
        QTest::mouseClick(dialog.saveButton(), Qt::LeftButton);
        EXPECT_TRUE(dialog.isVisible()) << c.key;
        EXPECT_EQ(problem->text(), QString::fromUtf8(c.problem));
    }

    dialog.removeKeyButton()->click();
    EXPECT_TRUE(dialog.pushKeyField()->text().isEmpty());
    EXPECT_EQ(dialog.pushStatus()->text(), QStringLiteral("Phone alerts: off — no push key set"));
    EXPECT_EQ(dialog.settings().pushKey, QString()); // removed on Save

    typeInto(dialog.pushKeyField(), QStringLiteral(" ") + stored + QStringLiteral(" "));
    EXPECT_EQ(dialog.pushStatus()->text(), QStringLiteral("Phone alerts: on after Save — public key ") + derived);
    QTest::mouseClick(dialog.saveButton(), Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.settings().pushKey, stored);
}

bool menuSaysMirrorOff(const AppDelegate &app)
{
    for (const MenuItem &item : app.menuModel())
        if (item.title == QStringLiteral("Phone mirror off: no database set — Settings → Phone…"))
            return true;
    return false;
}

// The program runs without a database; the address typed into the dialog, once saved,
// reaches the running mirror: the machine and a claude process show up under the code
// in the loopback database. Emptied again, the mirror is off and the menu says so.
TEST(PhoneSettings, SavedSettingsReachTheMirrorWithoutARestart)
{
    const QString database = testEnv("VANTREL_TEST_DATABASE_URL");
    ASSERT_FALSE(database.isEmpty()) << "run through tests/support/with-firebase-server.sh";
    qunsetenv("VANTREL_DATABASE_URL");
    const QString code = generatePairingCode(systemRandomSource());
    std::shared_ptr<Preferences> preferences = makeMemoryPreferences();
    preferences->setString(PreferenceKey::PairingCode, code);
    preferences->setBoolean(PreferenceKey::FirstLaunchDone, true);

    AppServices services;
    services.preferences = preferences;
    services.focus = makeWindowFocus();
    services.alerts = std::make_shared<ScriptedAlerts>();
    services.monitorServices = [preferences] { return makeDefaultMonitorServices(preferences); };
    services.openUrl = [](const QUrl &) { return true; };
    services.withStatusItem = true;
    AppDelegate app(std::move(services));
    app.applicationDidFinishLaunching();
    EXPECT_FALSE(app.monitor()->hasDatabaseReference());
    EXPECT_TRUE(menuSaysMirrorOff(app));

    ClaudeChildren children;
    const pid_t pid = children.startSleeper();
    ASSERT_GT(pid, 0);

    // An open pairing window says the mirror is off and holds the bare code.
    app.showPairingCode();
    ASSERT_NE(app.pairingWindow(), nullptr);
    EXPECT_NE(app.pairingWindow()->findChild<QLabel *>(QStringLiteral("mirrorOff")), nullptr);
    EXPECT_EQ(app.pairingWindow()->qrText(), code);

    bool refusedFirst = false;
    onPhoneDialog([&](PhoneSettingsDialog *dialog) {
        typeInto(dialog->companionField(), QStringLiteral("https://phone.example.org/"));
        // Plain http to another machine is refused, and nothing is stored...
        typeInto(dialog->databaseField(), QStringLiteral("http://example.org:9000"));
        QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
        refusedFirst = dialog->isVisible() && !preferences->string(PreferenceKey::DatabaseUrl);
        // ...the loopback server is taken, and task titles shared.
        typeInto(dialog->databaseField(), database);
        dialog->shareTaskTitlesBox()->click();
        QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
    });
    app.perform(MenuAction::PhoneSettings, std::nullopt); // returns when the dialog is closed
    EXPECT_TRUE(refusedFirst);
    EXPECT_EQ(preferences->string(PreferenceKey::DatabaseUrl), std::optional<QString>(database));
    EXPECT_TRUE(preferences->boolean(PreferenceKey::ShareTaskTitles));
    EXPECT_FALSE(menuSaysMirrorOff(app));
    // The window follows at once: no "mirror off", the QR code holds the companion's link.
    ASSERT_NE(app.pairingWindow(), nullptr);
    EXPECT_TRUE(app.pairingWindow()->isVisible());
    EXPECT_EQ(app.pairingWindow()->findChild<QLabel *>(QStringLiteral("mirrorOff")), nullptr);
    EXPECT_EQ(app.pairingWindow()->qrText(), QStringLiteral("https://phone.example.org/#code=") + code);

    const QJsonValue machine = readNodeUntil(QStringLiteral("users/%1/machine").arg(code),
                                             [](const QJsonValue &v) { return v.isObject(); }, 20000);
    EXPECT_TRUE(machine.isObject()) << "the machine did not show up without a restart";
    const QJsonValue instance = readNodeUntil(QStringLiteral("users/%1/instances/%2").arg(code).arg(pid),
                                              [](const QJsonValue &v) { return v.isObject(); }, 20000);
    ASSERT_TRUE(instance.isObject()) << "the claude process did not reach the database";
    EXPECT_EQ(instance.toObject().value(QStringLiteral("command")).toString(), QStringLiteral("claude 600"));

    // Emptied: no database any more, said in the menu; the branch stays as it was.
    onPhoneDialog([](PhoneSettingsDialog *dialog) {
        dialog->databaseField()->clear();
        QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
    });
    app.showPhoneSettings();
    EXPECT_FALSE(preferences->string(PreferenceKey::DatabaseUrl));
    EXPECT_TRUE(QTest::qWaitFor([&app] { return !app.monitor()->hasDatabaseReference(); }, 5000));
    EXPECT_TRUE(menuSaysMirrorOff(app));
}

} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace {

TEST(PhoneSettings, AnsweringIsOffUntilTurnedOnAndAllowedPhonesCanBeRevoked)
{
    PhoneSettingsDialog fresh({}, PhoneAddress{}, PhoneAddress{});
    EXPECT_FALSE(fresh.answerFromPhoneBox()->isChecked());
    EXPECT_FALSE(fresh.settings().answerFromPhone);
    EXPECT_EQ(fresh.phoneKeyList()->topLevelItemCount(), 0);

    // Two keys as the preferences keep them: points of P-256 (the group's generator and its double).
    const QByteArray g = QByteArray::fromHex("046B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
                                             "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5");
    const QByteArray g2 = QByteArray::fromHex("047CF27B188D034F7E8A52380304B51AC3C08969E277F21B35A60B48FC47669978"
                                              "07775510DB8ED040293D9AC69F7430DBBA7DADE63CE982299E04B79D227873D1");
    PhoneSettings current;
    current.answerFromPhone = true;
    current.phoneKeys = {{g, keyFingerprint(g), QStringLiteral("Pixel"), 1766000000000},
                         {g2, keyFingerprint(g2), QStringLiteral("iPhone"), 1766000100000}};
    EXPECT_EQ(phoneKeysFromJson(phoneKeysToJson(current.phoneKeys)), current.phoneKeys);
    PhoneSettingsDialog dialog(current, PhoneAddress{}, PhoneAddress{});
    EXPECT_TRUE(dialog.answerFromPhoneBox()->isChecked());
    ASSERT_EQ(dialog.phoneKeyList()->topLevelItemCount(), 2);
    EXPECT_EQ(dialog.phoneKeyList()->topLevelItem(1)->text(0), keyFingerprint(g2));
    EXPECT_EQ(dialog.phoneKeyList()->topLevelItem(1)->text(1), QStringLiteral("iPhone"));
    EXPECT_FALSE(dialog.revokeButton()->isEnabled());
    dialog.phoneKeyList()->setCurrentItem(dialog.phoneKeyList()->topLevelItem(0));
    ASSERT_TRUE(dialog.revokeButton()->isEnabled());
    dialog.revokeButton()->click();
    ASSERT_EQ(dialog.settings().phoneKeys.size(), 1);
    EXPECT_EQ(dialog.settings().phoneKeys[0].key, g2);
    EXPECT_EQ(dialog.phoneKeyList()->topLevelItemCount(), 1);
}

} // namespace

namespace {

// The question at the computer names the fingerprint, shows the phone's name made safe, and
// allows only on Allow.
TEST(PhoneSettings, APhoneKeyIsAllowedOnlyWhenTheUserSaysSo)
{
    for (const char *button : {"allowPhoneKey", "refusePhoneKey"}) {
        QString text;
        QString informative;
        auto *poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, [poll, &text, &informative, button] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            poll->stop();
            poll->deleteLater();
            text = box->text();
            informative = box->informativeText();
            box->findChild<QPushButton *>(QLatin1String(button))->click();
        });
        poll->start(20);
        const bool allowed = askToAllowPhoneKey(QStringLiteral("4F2A 91C3"), QStringLiteral("Pixel\x1b[2J\u202e"));
        EXPECT_EQ(allowed, QLatin1String(button) == QLatin1String("allowPhoneKey"));
        EXPECT_EQ(text, QStringLiteral("A phone asks to answer prompts on this machine — key fingerprint 4F2A 91C3"));
        EXPECT_TRUE(informative.contains(QStringLiteral("“Pixel”"))) << informative.toStdString();
    }
}

} // namespace
