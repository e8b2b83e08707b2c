// The real alert dialog and the icon lookup, rendered offscreen.

#include "Alerts.h"
#include "TrayStatusItem.h"

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <QSystemTrayIcon>

#include <gtest/gtest.h>

using namespace vantrel;

namespace {

// show() does not return until the dialog is answered, so the user's part is scheduled before the
// call. The timer callback finds the open modal dialog, reads it, types into the field and clicks
// the default button, which lets show() return the answer checked below.
TEST(DialogAlerts, ShowsTextsPlainWithTheFieldAndButtonsInOrder)
{
    auto alerts = makeDialogAlerts();
    AlertRequest request;
    request.style = AlertStyle::Warning;
    request.message = QStringLiteral("Quit <b>R&D</b>?");
    request.informative = QStringLiteral("This will terminate Claude Instance 2 (PID: 4711).\n\nAre you sure?");
    request.buttons = {QStringLiteral("Rename"), QStringLiteral("Cancel")};
    request.editableText = QStringLiteral("Instance 2");

    // Filled by the timer callback while show() is still running and compared after it returns.
    QStringList labels;
    QSize fieldSize;
    QStringList buttonTexts;
    QString defaultButton;
    QTimer::singleShot(100, [&] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        for (QLabel *label : dialog->findChildren<QLabel *>()) {
            // A label with a pixmap is skipped, so what remains must be the message and the
            // informative text. Plain format matters because as rich text the b tags in the
            // message would turn into bold type instead of being shown.
            if (label->pixmap().isNull()) {
                EXPECT_EQ(label->textFormat(), Qt::PlainText);
                labels.append(label->text());
            }
        }
        QLineEdit *field = dialog->findChild<QLineEdit *>();
        ASSERT_NE(field, nullptr);
        fieldSize = field->size();
        // The padding is there to show that the dialog hands the text back exactly as typed.
        field->setText(QStringLiteral("  api-server "));
        QPushButton *rename = nullptr;
        for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
            buttonTexts.append(button->text());
            if (button->isDefault()) {
                defaultButton = button->text();
                rename = button;
            }
        }
        ASSERT_NE(rename, nullptr);
        // Rename is first in request.buttons, so this click has to come back as answer.button 0.
        rename->click();
    });
    const AlertAnswer answer = alerts->show(request);

    EXPECT_EQ(labels, (QStringList{request.message, request.informative}));
    EXPECT_EQ(fieldSize, QSize(200, 24));
    EXPECT_EQ(buttonTexts.size(), 2);
    EXPECT_EQ(defaultButton, QStringLiteral("Rename"));
    EXPECT_EQ(answer.button, 0);
    EXPECT_EQ(answer.editableText, QStringLiteral("  api-server ")); // trimming is the caller's
}

TEST(StatusIcon, LookupOrderAndTextFallback)
{
    QTemporaryDir folder;
    // The trailing slash belongs to the prefix, as file names are appended to it directly.
    const QString prefix = folder.path() + QLatin1Char('/');
    EXPECT_TRUE(findStatusIcon(prefix).isNull());

    const auto write = [&](const char *name, QColor colour) {
        // A single colour per file lets pixel (0, 0) tell which file the lookup picked.
        QImage image(8, 8, QImage::Format_ARGB32);
        image.fill(colour);
        image.save(prefix + QLatin1String(name) + QStringLiteral(".png"));
    };
    write("claude_icon", Qt::red);
    write("menu_icon", Qt::green);
    // Two names exist here, and menu_icon wins over claude_icon.
    EXPECT_EQ(findStatusIcon(prefix).toImage().pixelColor(0, 0), QColor(Qt::green));
    write("MenuBarIcon", Qt::blue);
    write("AppIcon", Qt::yellow);
    // All four files exist now. MenuBarIcon wins even over AppIcon, which was written after it.
    EXPECT_EQ(findStatusIcon(prefix).toImage().pixelColor(0, 0), QColor(Qt::blue));

    TrayStatusItem withoutImage{QPixmap()};
    EXPECT_FALSE(withoutImage.hasImage());
    EXPECT_EQ(withoutImage.tooltip(), QStringLiteral("Vantrel"));
}

TEST(StatusIcon, BadgeShowsRunningAndJustFinishedTogether)
{
    // An empty list and a list of nothing but other words, such as the one with "Paused" below,
    // both give no badge.
    EXPECT_EQ(badgeFor({}), ActivityBadge::None);
    EXPECT_EQ(badgeFor({"idle", "running"}), ActivityBadge::Running);
    EXPECT_EQ(badgeFor({"done", "idle"}), ActivityBadge::Done);
    EXPECT_EQ(badgeFor({"running", "done"}), ActivityBadge::RunningAndDone);
    EXPECT_EQ(badgeFor({"Paused"}), ActivityBadge::None);
    // A session waiting on its user outranks the rest: it is what asks for action.
    EXPECT_EQ(badgeFor({"running", "needs you", "done"}), ActivityBadge::NeedsYou);
}

TEST(StatusIcon, NeedsYouDrawsAnAmberBadge)
{
    TrayStatusItem item{QPixmap()};
    item.setStatuses({QStringLiteral("needs you")});
    ASSERT_EQ(item.badge(), ActivityBadge::NeedsYou);
    // At 64 by 64 the lower right quarter is x and y from 32 to 63, the area the loops scan until
    // the first match.
    const QImage icon = item.trayIcon()->icon().pixmap(64, 64).toImage();
    bool amber = false;
    for (int y = 32; y < 64 && !amber; ++y) {
        for (int x = 32; x < 64 && !amber; ++x) {
            const QColor c = icon.pixelColor(x, y);
            // Amber needs high red, middling green and little blue: (245, 158, 11) passes, while
            // pure red fails on green 0 and yellow fails on green 255.
            amber = c.red() > 220 && c.green() > 130 && c.green() < 180 && c.blue() < 40;
        }
    }
    EXPECT_TRUE(amber) << "no amber badge at the bottom right";
}

} // namespace

int main(int argc, char **argv)
{
    // Pixmaps and widgets need the application object, so it is created before any test runs.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
