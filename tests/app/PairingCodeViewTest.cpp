/*
 * Checks the QR image of a pairing code and the window that shows it, largely by reading back what
 * was drawn. A global environment creates the QApplication that widgets and the clipboard need.
 * Images made directly or grabbed from the window go as PNG files to the zbarimg program, which
 * must therefore be on PATH, and its output is compared with the expected text. Tests that click,
 * grab or measure the window first show it and wait until it is exposed.
 */
#include "PairingCodeView.h"
#include "PairingCode.h"
#include "PhoneAddresses.h"
#include "QrCode.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QMimeData>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

using namespace vantrel;

namespace {

// Holds the one QApplication for the whole run: SetUp() runs before the first test and TearDown()
// after the last, so the application is gone before static objects are destroyed.
class QtEnvironment final : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // QApplication keeps a reference to argc and uses argv for as long as it lives, so these
        // have to outlast SetUp().
        static int argc = 1;
        static char name[] = "pairing_view_test";
        static char *argv[] = {name, nullptr};
        m_app = std::make_unique<QApplication>(argc, argv);
        // The tests close their windows one after another; by default, closing the last one would
        // ask the application to quit.
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override { m_app.reset(); }

private:
    std::unique_ptr<QApplication> m_app;
};
// The variable exists only to make the registration run during static initialisation, before the
// tests start. GoogleTest takes ownership of the environment and deletes it.
const auto *const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// What a phone would read: the symbol's bytes as decoded by zbar.
QByteArray decodeWithZbar(const QImage &image)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("qr.png"));
    // The ASSERT macros cannot be used in a function that returns a value, so a failure is
    // recorded here and an empty result returned, which then also fails the caller's comparison.
    if (!image.save(path, "PNG")) {
        ADD_FAILURE() << "could not save " << path.toStdString();
        return {};
    }
    QProcess zbar;
    // --raw leaves out the "QR-Code:" prefix and -q the closing statistics, so that only the
    // decoded text is printed.
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), path});
    // A program that cannot be started ends here too, since waitForFinished() then returns false.
    // An image without a readable symbol gives a non-zero exit code.
    if (!zbar.waitForFinished(20000) || zbar.exitCode() != 0) {
        ADD_FAILURE() << "zbarimg failed: " << zbar.readAllStandardError().toStdString();
        return {};
    }
    QByteArray out = zbar.readAllStandardOutput();
    // zbarimg adds one newline after the symbol. Only that one is removed, so a stray newline in
    // the encoded text would still show up as a difference.
    if (out.endsWith('\n'))
        out.chop(1);
    return out;
}

} // namespace

TEST(QrCode, ImageIsLevelMWithTenPixelModulesAndDecodesToTheText)
{
    // Two fixed codes keep failures repeatable; the generated one lets each run try another.
    const QString texts[] = {QStringLiteral("ABC-123-0f3a9c1e"), QStringLiteral("QZX-007-00c0ffee"),
                             generatePairingCode(systemRandomSource())};
    for (const QString &text : texts) {
        const QImage image = makeQrCodeImage(text);
        ASSERT_FALSE(image.isNull());
        ASSERT_EQ(image.width(), image.height());
        ASSERT_EQ(image.width() % 10, 0);
        // 16 bytes fit version 1 (21 modules) at level L but need version 2
        // (25 modules) at M; plus a 4-module quiet zone each side.
        EXPECT_EQ(image.width() / 10, 25 + 8) << text.toStdString();

        bool uniformModules = true;
        // Compares each pixel with the top left one of its 10 x 10 block: (47, 12) with (40, 10).
        // One blurred or shifted module edge clears the flag.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                uniformModules &= image.pixel(x, y) == image.pixel(x / 10 * 10, y / 10 * 10);
        EXPECT_TRUE(uniformModules);
        // Four quiet modules of ten pixels cover 0 to 39, so row 39 and column 39 are the last
        // that must be white; the symbol begins at 40.
        for (int i = 0; i < image.width(); ++i) {
            ASSERT_EQ(image.pixel(i, 39), qRgb(255, 255, 255)); // quiet zone
            ASSERT_EQ(image.pixel(39, i), qRgb(255, 255, 255));
        }
        EXPECT_EQ(image.pixel(40, 40), qRgb(0, 0, 0)); // finder pattern corner

        EXPECT_EQ(decodeWithZbar(image), text.toUtf8());
    }
}

TEST(QrCode, NoImageWhenTheTextCannotBeEncoded)
{
    EXPECT_TRUE(makeQrCodeImage(QString()).isNull());
    // 3000 bytes exceed the 2331 that version 40 holds at level M in byte mode. As alphanumeric
    // data, with room for 3391, the same letters would fit, so the expectation depends on the
    // encoder's mode.
    EXPECT_TRUE(makeQrCodeImage(QString(3000, QLatin1Char('A'))).isNull()); // beyond version 40-M
}

// An ordinary window: others may cover it (it is not kept on top), it cannot be
// resized, and it goes when closed.
TEST(PairingCodeView, IsAFixedOrdinaryWindowThatDeletesItselfOnClose)
{
    QWidget owner;
    // The QPointer turns null when the view is deleted, which is how the end of the test sees it.
    // Should the view survive, its owner deletes it.
    QPointer<PairingCodeView> view = new PairingCodeView(QStringLiteral("ABC-123-0f3a9c1e"), &owner);
    EXPECT_TRUE(view->isWindow());
    EXPECT_EQ(view->windowTitle(), QStringLiteral("Pair a phone"));
    EXPECT_FALSE(view->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(view->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(view->minimumSize(), QSize(400, 500));
    EXPECT_EQ(view->maximumSize(), QSize(400, 500));

    view->present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    EXPECT_EQ(view->size(), QSize(400, 500));
    const QRect screen = view->screen()->availableGeometry();
    // Centred up to the window frame, which the window system adds around the 400 x 500.
    EXPECT_LE((view->geometry().center() - screen.center()).manhattanLength(), 10);

    view->close();
    QTest::qWait(0);
    // Deferred deletion normally waits for a running event loop, and a test has none of its own,
    // so the pending deletions are delivered explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(view.isNull());
}

// Without a companion address the symbol holds the bare code (the page's own scanner
// reads it); with one, the link that a phone's camera app opens as the page, paired.
TEST(PairingCodeView, ShownQrCodeHoldsTheCodeOrTheCompanionsLink)
{
    const QString code = generatePairingCode(systemRandomSource());
    const struct
    {
        QString companion;
        QString expected;
        // The bare code's 16 bytes give version 2, 25 modules. The link puts 35 characters before
        // it; those 51 bytes exceed the 42 of version 3 at level M, so version 4 with 33 modules
        // is used.
        int modules; // the symbol's side without its quiet zone
    } cases[] = {
        {QString(), code, 25},
        {QStringLiteral("https://vantrel-demo.web.app/"), QStringLiteral("https://vantrel-demo.web.app/#code=") + code, 33},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.companion.toStdString());
        PairingCodeView view(code, nullptr, c.companion);
        // The view lives on the stack, so closing it must not delete it.
        view.setAttribute(Qt::WA_DeleteOnClose, false);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        EXPECT_EQ(view.qrText(), c.expected);

        QWidget *qr = view.qrWidget();
        ASSERT_NE(qr, nullptr);
        EXPECT_EQ(qr, view.findChild<QWidget *>(QStringLiteral("qrCode")));
        EXPECT_EQ(qr->size(), QSize(250, 250));
        // The image is 330 or 410 pixels wide but the widget only 250, so the symbol on screen is
        // a reduced one. That is why the grabbed widget is examined and decoded again below.
        EXPECT_EQ(view.qrImage().width(), (c.modules + 8) * 10);

        const QImage shown = qr->grab().toImage();
        // No smoothing: every pixel inside the rounded frame is pure black or white.
        int grey = 0;
        for (int y = 20; y < 230; ++y)
            for (int x = 20; x < 230; ++x) {
                const QRgb p = shown.pixel(x, y);
                // Adds one for each pixel that is neither colour. qRgb() sets full opacity, so a
                // translucent black or white counts as well.
                grey += p != qRgb(0, 0, 0) && p != qRgb(255, 255, 255);
            }
        EXPECT_EQ(grey, 0);
        EXPECT_EQ(decodeWithZbar(shown), c.expected.toUtf8());
        EXPECT_EQ(decodeWithZbar(view.grab().toImage()), c.expected.toUtf8());
    }
}

TEST(PairingCodeView, CopyCodePutsExactlyTheCodeOnTheClipboardAndSaysSo)
{
    const QString code = QStringLiteral("XYZ-042-0badc0de");
    PairingCodeView view(code, nullptr, QStringLiteral("https://vantrel-demo.web.app"));
    view.setAttribute(Qt::WA_DeleteOnClose, false);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

    // Fills the clipboard with three formats, so that any left over after the copy would be
    // noticed. The clipboard takes ownership of the object, so it is not deleted here.
    auto *earlier = new QMimeData;
    earlier->setHtml(QStringLiteral("<b>old</b>"));
    earlier->setText(QStringLiteral("old"));
    earlier->setData(QStringLiteral("application/x-other"), "x");
    QGuiApplication::clipboard()->setMimeData(earlier);

    QPushButton *button = view.copyButton();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button, view.findChild<QPushButton *>(QStringLiteral("copyCodeButton")));
    EXPECT_EQ(button->text(), QStringLiteral("Copy Code"));
    EXPECT_GE(button->width(), 400 - 2 * 30); // spans the window
    const QImage before = button->grab().toImage();
    QTest::mouseClick(button, Qt::LeftButton);

    const QMimeData *now = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(now, nullptr);
    // Plain text must be the only format: HTML left from before could be what a rich text editor
    // pastes instead of the code.
    EXPECT_EQ(now->formats(), QStringList{QStringLiteral("text/plain")});
    EXPECT_EQ(now->text(), code); // the code, not the link
    EXPECT_EQ(now->text().size(), 16);
    EXPECT_TRUE(view.isVisible()); // the window stays open

    // Seen on the button: other words and another colour, then back as it was.
    EXPECT_EQ(button->text(), QStringLiteral("Copied to the clipboard"));
    EXPECT_NE(button->grab().toImage(), before);
    // Waits in the event loop, so the view's timers can run, and allows three seconds beyond the
    // feedback time for a slow machine. The picture is compared afterwards because the words could
    // return without the colour.
    EXPECT_TRUE(QTest::qWaitFor([button] { return button->text() == QStringLiteral("Copy Code"); },
                                PairingCodeView::kCopiedFeedbackMs + 3000));
    EXPECT_EQ(button->grab().toImage(), before);
}

TEST(PairingCodeView, TextsAreShownVerbatimAndTheQrIsAbsentWhenNoneCanBeMade)
{
    struct Case
    {
        QString code;
        bool hasQr;
    };
    // The first code would show as a bold "A&B" if a label took it for rich text. The empty one
    // cannot be encoded, yet the labels and the copy button must still be there.
    const Case cases[] = {{QStringLiteral("<b>A&amp;B</b>"), true}, {QString(), false}};
    for (const Case &c : cases) {
        PairingCodeView view(c.code);
        view.setAttribute(Qt::WA_DeleteOnClose, false);
        EXPECT_EQ(view.qrWidget() != nullptr, c.hasQr);
        EXPECT_EQ(view.findChild<QWidget *>(QStringLiteral("qrCode")) != nullptr, c.hasQr);
        EXPECT_EQ(view.qrImage().isNull(), !c.hasQr);

        const auto *codeLabel = view.findChild<QLabel *>(QStringLiteral("codeLabel"));
        ASSERT_NE(codeLabel, nullptr);
        EXPECT_EQ(codeLabel->text(), c.code);
        // text() returns the same source string whichever way it is drawn, so the format has to be
        // checked separately.
        for (const QLabel *label : view.findChildren<QLabel *>())
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        ASSERT_NE(view.copyButton(), nullptr);
    }
}

// Gathers the labels' texts only; a button's caption is not among them. Visibility is not looked
// at, so a hidden label that holds text counts as shown.
QStringList shownTexts(const QWidget &view)
{
    QStringList texts;
    for (const QLabel *label : view.findChildren<QLabel *>())
        if (!label->text().isEmpty())
            texts << label->text();
    return texts;
}

// The window speaks of the web companion we ship, numbers its steps with drawn badges
// rather than keycap emoji (empty boxes without a colour emoji font), says when no
// database is set, and holds everything without overlap. The renders are kept in
// build/screenshots/ for a person to look at.
TEST(PairingCodeView, SpeaksOfTheWebCompanionAndEverythingFits)
{
    const QString code = QStringLiteral("ABC-123-0f3a9c1e");
    const struct
    {
        QString companion;
        bool mirrorOff;
        QStringList steps;
        const char *shot;
    } cases[] = {
        {QString(), false,
         {QStringLiteral("Open the companion page on your phone"),
          QStringLiteral("Tap “Scan QR code” there and point the camera at this code, or type the code in")},
         "pairing-window-without-companion"},
        {QStringLiteral("https://vantrel-demo.web.app"), false,
         {QStringLiteral("Open https://vantrel-demo.web.app on your phone, or scan this code with its camera"),
          QStringLiteral("Opened by hand, the page pairs with its “Scan QR code” or the typed code")},
         "pairing-window-with-companion"},
        {QStringLiteral("https://vantrel-monitor-companion-4821.web.app/monitor/"), true,
         {QStringLiteral("Open https://vantrel-monitor-companion-4821.web.app/monitor/ on your phone, or scan this "
                         "code with its camera"),
          QStringLiteral("Opened by hand, the page pairs with its “Scan QR code” or the typed code")},
         "pairing-window-long-address-mirror-off"},
    };
    // VANTREL_BINARY_DIR has to be set for the run. The folder is made first because
    // QImage::save() does not create missing folders.
    const QString shots = qEnvironmentVariable("VANTREL_BINARY_DIR") + QStringLiteral("/screenshots");
    QDir().mkpath(shots);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shot);
        PairingCodeView view(code, nullptr, c.companion, c.mirrorOff);
        view.setAttribute(Qt::WA_DeleteOnClose, false);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        EXPECT_EQ(view.width(), 400);
        // The width is fixed, but the height may grow beyond 500 to make room for a long address
        // or the mirror notice.
        EXPECT_GE(view.height(), 500);

        const QStringList texts = shownTexts(view);
        // filter() matches substrings, so this also rules out a second label that merely contains
        // the title.
        EXPECT_EQ(texts.filter(QStringLiteral("Pair a phone")).size(), 1);
        EXPECT_TRUE(texts.contains(code));
        for (const QString &step : c.steps)
            EXPECT_TRUE(texts.contains(step)) << step.toStdString();
        EXPECT_EQ(view.findChildren<QLabel *>(QStringLiteral("stepNumber")).size(), c.steps.size());
        EXPECT_EQ(texts.contains(QStringLiteral("Phone mirror off: no database set — Settings → Phone…")), c.mirrorOff);
        for (const QString &text : texts) {
            // U+20E3 is the combining mark that turns a preceding digit into a keycap, so looking
            // for it alone catches every number.
            EXPECT_FALSE(text.contains(QChar(0x20E3))) << "a keycap: " << text.toStdString();
            EXPECT_FALSE(text.contains(QStringLiteral("iOS")) || text.contains(QStringLiteral("iPhone")))
                << text.toStdString();
        }

        // The parts a person reads, all inside the window and clear of one another, and
        // every wrapped text laid out whole.
        QList<QWidget *> parts;
        // A name that finds no widget is skipped, so an object name changed in the view has to be
        // changed here too for its part to stay checked.
        for (const char *name : {"pairingTitle", "mirrorOff", "qrCode", "codeCaption", "codeLabel", "instructions",
                                 "copyCodeButton"})
            if (auto *part = view.findChild<QWidget *>(QString::fromLatin1(name)))
                parts << part;
        for (int i = 0; i < parts.size(); ++i) {
            // geometry() is relative to a widget's parent, so these comparisons hold for direct
            // children of the view. Starting j after i tests each pair once.
            EXPECT_TRUE(view.rect().contains(parts[i]->geometry())) << parts[i]->objectName().toStdString();
            for (int j = i + 1; j < parts.size(); ++j)
                EXPECT_FALSE(parts[i]->geometry().intersects(parts[j]->geometry()))
                    << parts[i]->objectName().toStdString() << " overlaps " << parts[j]->objectName().toStdString();
        }
        // heightForWidth() gives the height the wrapped text needs at the width it received; a
        // lower label would cut off its last line.
        for (const QLabel *step : view.findChildren<QLabel *>(QStringLiteral("step")))
            EXPECT_GE(step->height(), step->heightForWidth(step->width())) << step->text().toStdString();

        const QImage shot = view.grab().toImage();
        EXPECT_TRUE(shot.save(shots + QLatin1Char('/') + QLatin1String(c.shot) + QStringLiteral(".png")));
        // The expected text comes from pairingLink(), so this ties the window to that function;
        // the literal form of a link is checked in an earlier test.
        EXPECT_EQ(decodeWithZbar(shot), pairingLink(c.companion, code).toUtf8());
    }
}
