// Settings → Alerts…: add a target, send a test alert to the loopback ntfy stand-in and
// to an Apprise json:// receiver and read the answer, save, reopen with the secrets
// masked, remove; screenshots of each state go to build/screenshots. Runs on a private
// X desktop (tests/support/with-x11-desktop.sh).

#include "AlertsDialog.h"
#include "NtfyStandIn.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// The folder is found from the executable's place, not the working directory, so the pictures land
// in the same spot however the test is started. mkpath also succeeds when the folder exists. The
// returned path has no trailing slash.
QString screenshotFolder()
{
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/../../screenshots");
    QDir().mkpath(folder);
    return folder;
}

void shoot(QWidget *dialog, const QString &name)
{
    // Lets pending layout and paint events run first, so the picture shows the state the test has
    // just set up.
    QApplication::processEvents();
    EXPECT_TRUE(dialog->grab().save(screenshotFolder() + QStringLiteral("/") + name + QStringLiteral(".png")));
}

// Clicks Send test alert and waits for the answer the dialog shows.
QString testAnswer(AlertsDialog &dialog)
{
    // A click on a disabled button would do nothing, and the wait below would then run on an old
    // or empty answer.
    EXPECT_TRUE(dialog.testButton()->isEnabled());
    QTest::mouseClick(dialog.testButton(), Qt::LeftButton);
    QElapsedTimer timer;
    timer.start();
    // Empty text or "Sending…" means no answer yet. A repeated test relies on the click replacing
    // the previous answer at once, or the loop would end on the old text. qWait keeps the event
    // loop running so the answer can arrive; after 20 s the unfinished text is returned and the
    // caller's comparison fails.
    while ((dialog.testResult()->text() == QStringLiteral("Sending…") || dialog.testResult()->text().isEmpty())
           && timer.elapsed() < 20000)
        QTest::qWait(20);
    return dialog.testResult()->text();
}

// Replaces the field's content through key events, as a user would. Selecting all before Backspace
// is what lets a second call turn "tk_bad" into "tk_good" instead of appending to it. Real
// keystrokes also emit textEdited, which setText does not.
void type(QLineEdit *field, const QString &text)
{
    field->setFocus();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, text);
}

TEST(AlertsDialog, AddTestSaveMaskRemove)
{
    // The server accepts only the token tk_good, so one running server can give both the refusal
    // and the success below.
    NtfyStandIn ntfy{{QStringLiteral("--token"), QStringLiteral("tk_good")}};
    ASSERT_GT(ntfy.port(), 0);
    const QString topicUrl = ntfy.url(QStringLiteral("/dialog_topic-7"));

    // Carries the targets from one dialog to the next. Each dialog lives in its own block and is
    // gone before the following one opens, so nothing but this list links them.
    QVector<AlertTarget> saved;
    {
        AlertsDialog dialog({}, {});
        dialog.show();
        // The window has to be on screen before clicks and keystrokes are sent to it.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        EXPECT_EQ(dialog.list()->count(), 0);
        EXPECT_FALSE(dialog.testButton()->isEnabled());
        EXPECT_FALSE(dialog.removeButton()->isEnabled());

        QTest::mouseClick(dialog.addButton(), Qt::LeftButton);
        ASSERT_EQ(dialog.list()->count(), 1);
        // These are the defaults of a new target: the label Phone, the ntfy kind, no URL and both
        // events.
        EXPECT_EQ(dialog.list()->item(0)->text(), "Phone · ntfy · no URL yet · finished, needs you");
        type(dialog.labelField(), QStringLiteral("Pixel"));
        type(dialog.urlField(), topicUrl);
        type(dialog.tokenField(), QStringLiteral("tk_bad"));
        EXPECT_EQ(testAnswer(dialog), "Failed: HTTP 401 unauthorized");
        shoot(&dialog, QStringLiteral("alerts-dialog-test-failed"));

        type(dialog.tokenField(), QStringLiteral("tk_good"));
        // The index counts from 0 and priorities from 1, so index 4 is stored as priority 5, as
        // checked after saving.
        dialog.priorityNeedsYouField()->setCurrentIndex(4);
        EXPECT_EQ(testAnswer(dialog), "Sent (HTTP 200)");
        shoot(&dialog, QStringLiteral("alerts-dialog-test-sent"));
        const QJsonArray messages = ntfy.messages();
        // Just one message although two were sent: the one refused with 401 is not among them.
        ASSERT_EQ(messages.size(), 1);
        EXPECT_EQ(messages[0].toObject().value("title").toString(), "Vantrel Monitor test alert");
        EXPECT_EQ(messages[0].toObject().value("message").toString(), "Alerts from Vantrel Monitor reach “Pixel”.");
        EXPECT_EQ(messages[0].toObject().value("topic").toString(), "dialog_topic-7");

        // A target that cannot be used keeps the dialog open and says why.
        QTest::mouseClick(dialog.addButton(), Qt::LeftButton);
        QTest::mouseClick(dialog.saveButton(), Qt::LeftButton);
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_FALSE(dialog.problem()->isHidden());
        EXPECT_TRUE(dialog.problem()->text().startsWith(QStringLiteral("Phone: Not an ntfy topic URL")))
            << dialog.problem()->text().toStdString();
        shoot(&dialog, QStringLiteral("alerts-dialog-problem"));
        // The newly added target is still the current row, so this removes it and leaves Pixel,
        // which lets the next save go through.
        QTest::mouseClick(dialog.removeButton(), Qt::LeftButton);
        ASSERT_EQ(dialog.list()->count(), 1);

        QTest::mouseClick(dialog.saveButton(), Qt::LeftButton);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        saved = dialog.targets();
    }
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved[0].label, "Pixel");
    EXPECT_EQ(saved[0].url, topicUrl);
    EXPECT_EQ(saved[0].token, "tk_good");
    EXPECT_EQ(saved[0].priorityNeedsYou, 5);
    // This field was never touched, so it keeps its default of 3.
    EXPECT_EQ(saved[0].priorityFinished, 3);

    // Declared outside the dialog's block because its port is needed again when the saved URL is
    // compared.
    NtfyStandIn receiver{{QStringLiteral("--receiver")}};
    ASSERT_GT(receiver.port(), 0);
    {
        // Reopened: the secrets are not shown back; the list marks a paused target.
        AlertsDialog dialog(saved, {saved[0].id});
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        ASSERT_EQ(dialog.list()->count(), 1);
        EXPECT_EQ(dialog.list()->item(0)->text(),
                  "Pixel · ntfy · 127.0.0.1/••• · finished, needs you · ⏸ paused after 10 failures");
        // An empty field stands for the stored value, not for no value. That is why the test below
        // still succeeds although neither URL nor token is typed again.
        EXPECT_TRUE(dialog.urlField()->text().isEmpty());
        EXPECT_EQ(dialog.urlField()->placeholderText(), "set — leave empty to keep it");
        EXPECT_TRUE(dialog.tokenField()->text().isEmpty());
        EXPECT_EQ(dialog.tokenField()->placeholderText(), "set — leave empty to keep it");
        shoot(&dialog, QStringLiteral("alerts-dialog-saved-masked"));
        // Its test uses what is saved.
        EXPECT_EQ(testAnswer(dialog), "Sent (HTTP 200)");

        // An Apprise URL beside it.
        QTest::mouseClick(dialog.addButton(), Qt::LeftButton);
        type(dialog.labelField(), QStringLiteral("Webhook"));
        // Index 1 is Apprise, which takes its credentials in the URL, so the token field
        // disappears.
        dialog.kindField()->setCurrentIndex(1);
        EXPECT_TRUE(dialog.tokenField()->isHidden());
        type(dialog.urlField(), QStringLiteral("json://127.0.0.1:%1/hook").arg(receiver.port()));
        dialog.hearsField()->setCurrentIndex(1); // finished only
        // Sending needs the real apprise program. Without it the send is skipped, while the list
        // text, removal and saving are still checked.
        if (!appriseCommand().isEmpty()) {
            EXPECT_EQ(dialog.appriseHint()->text(), "One Apprise URL; apprise --details lists the services and their URLs.");
            EXPECT_EQ(testAnswer(dialog), "Sent (apprise reported success)");
            EXPECT_EQ(receiver.requests().size(), 1);
        }
        shoot(&dialog, QStringLiteral("alerts-dialog-apprise"));
        EXPECT_EQ(dialog.list()->item(1)->text(), "Webhook · Apprise · json://••• · finished");

        // The webhook was added last and is the current row; without this selection the removal
        // would hit it instead of Pixel.
        dialog.list()->setCurrentRow(0);
        QTest::mouseClick(dialog.removeButton(), Qt::LeftButton);
        ASSERT_EQ(dialog.list()->count(), 1);
        EXPECT_EQ(dialog.list()->item(0)->text(), "Webhook · Apprise · json://••• · finished");
        QTest::mouseClick(dialog.saveButton(), Qt::LeftButton);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        saved = dialog.targets();
    }
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved[0].kind, AlertTarget::Kind::Apprise);
    EXPECT_EQ(saved[0].url, QStringLiteral("json://127.0.0.1:%1/hook").arg(receiver.port()));
    EXPECT_EQ(saved[0].hears, AlertTarget::Finished);
    EXPECT_TRUE(saved[0].token.isEmpty());

    {
        // Where apprise is missing, the dialog says how to install it, and so does a test.
        AlertDeliveryOptions missing;
        // A program name that cannot be found produces this case even on a machine that has
        // apprise installed.
        missing.appriseProgram = QStringLiteral("apprise-not-installed-here");
        AlertsDialog dialog(saved, {}, QString(), missing);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        EXPECT_EQ(dialog.appriseHint()->text(), "Apprise is not installed: sudo apt install apprise");
        EXPECT_EQ(testAnswer(dialog), "Failed: apprise is not installed — sudo apt install apprise");
        shoot(&dialog, QStringLiteral("alerts-dialog-apprise-missing"));
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Has to come before QApplication, whose constructor picks the platform plugin. It overrides
    // whatever the environment says.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
