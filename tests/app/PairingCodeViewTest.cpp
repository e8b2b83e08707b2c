#include "PairingCodeView.h"
#include "PairingCode.h"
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

class QtEnvironment final : public ::testing::Environment
{
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "pairing_view_test";
        static char *argv[] = {name, nullptr};
        m_app = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override { m_app.reset(); }

private:
    std::unique_ptr<QApplication> m_app;
};
const auto *const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// What a phone would read: the symbol's bytes as decoded by zbar.
QByteArray decodeWithZbar(const QImage &image)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("qr.png"));
    if (!image.save(path, "PNG")) {
        ADD_FAILURE() << "could not save " << path.toStdString();
        return {};
    }
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), path});
    if (!zbar.waitForFinished(20000) || zbar.exitCode() != 0) {
        ADD_FAILURE() << "zbarimg failed: " << zbar.readAllStandardError().toStdString();
        return {};
    }
    QByteArray out = zbar.readAllStandardOutput();
    if (out.endsWith('\n'))
        out.chop(1);
    return out;
}

} // namespace

TEST(QrCode, ImageIsLevelMWithTenPixelModulesAndDecodesToTheText)
{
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
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                uniformModules &= image.pixel(x, y) == image.pixel(x / 10 * 10, y / 10 * 10);
        EXPECT_TRUE(uniformModules);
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
    EXPECT_TRUE(makeQrCodeImage(QString(3000, QLatin1Char('A'))).isNull()); // beyond version 40-M
}

TEST(PairingCodeView, IsAFixedStayOnTopWindowThatDeletesItselfOnClose)
{
    QWidget owner;
    QPointer<PairingCodeView> view = new PairingCodeView(QStringLiteral("ABC-123-0f3a9c1e"), &owner);
    EXPECT_TRUE(view->isWindow());
    EXPECT_EQ(view->windowTitle(), QStringLiteral("Pair with iOS App"));
    EXPECT_TRUE(view->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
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
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(view.isNull());
}

TEST(PairingCodeView, ShownQrCodeDecodesToTheCode)
{
    const QString code = generatePairingCode(systemRandomSource());
    PairingCodeView view(code);
    view.setAttribute(Qt::WA_DeleteOnClose, false);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

    QWidget *qr = view.qrWidget();
    ASSERT_NE(qr, nullptr);
    EXPECT_EQ(qr, view.findChild<QWidget *>(QStringLiteral("qrCode")));
    EXPECT_EQ(qr->size(), QSize(250, 250));
    EXPECT_EQ(view.qrImage().width(), (25 + 8) * 10);

    const QImage shown = qr->grab().toImage();
    // No smoothing: every pixel inside the rounded frame is pure black or white.
    int grey = 0;
    for (int y = 20; y < 230; ++y)
        for (int x = 20; x < 230; ++x) {
            const QRgb p = shown.pixel(x, y);
            grey += p != qRgb(0, 0, 0) && p != qRgb(255, 255, 255);
        }
    EXPECT_EQ(grey, 0);
    EXPECT_EQ(decodeWithZbar(shown), code.toUtf8());
    EXPECT_EQ(decodeWithZbar(view.grab().toImage()), code.toUtf8());
}

TEST(PairingCodeView, CopyCodePutsExactlyTheCodeOnTheClipboard)
{
    const QString code = QStringLiteral("XYZ-042-0badc0de");
    PairingCodeView view(code);
    view.setAttribute(Qt::WA_DeleteOnClose, false);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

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
    QTest::mouseClick(button, Qt::LeftButton);

    const QMimeData *now = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->formats(), QStringList{QStringLiteral("text/plain")});
    EXPECT_EQ(now->text(), code);
    EXPECT_EQ(now->text().size(), 16);
    EXPECT_TRUE(view.isVisible()); // the window stays open
}

TEST(PairingCodeView, TextsAreShownVerbatimAndTheQrIsAbsentWhenNoneCanBeMade)
{
    struct Case
    {
        QString code;
        bool hasQr;
    };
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
        QStringList texts;
        for (const QLabel *label : view.findChildren<QLabel *>()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
            // Keycaps are drawn when no installed font has them; the label then
            // carries the emoji as its accessible name.
            texts << (label->text().isEmpty() ? label->accessibleName() : label->text());
        }
        for (const char *expected : {"Pair with iOS App", "Or enter manually:", "1️⃣",
                                     "Open Vantrel Monitoring on your iPhone", "2️⃣", "Tap 'Scan QR Code'",
                                     "3️⃣", "Point camera at this code"})
            EXPECT_TRUE(texts.contains(QString::fromUtf8(expected))) << expected;
        ASSERT_NE(view.copyButton(), nullptr);
    }
}

// The line naming the web companion sits under the code, and the fixed window still
// holds everything without overlap. The renders are kept for a person to look at.
TEST(PairingCodeView, NamesTheCompanionUnderTheCodeAndEverythingStillFits)
{
    const QString code = QStringLiteral("ABC-123-0f3a9c1e");
    const QString urls[] = {QString(), QStringLiteral("https://vantrel.example"),
                            QStringLiteral("https://vantrel-monitor-companion-4821.web.app/monitor/")};
    const QString shots = qEnvironmentVariable("VANTREL_BINARY_DIR") + QStringLiteral("/screenshots");
    QDir().mkpath(shots);
    int index = 0;
    for (const QString &url : urls) {
        SCOPED_TRACE(url.toStdString());
        PairingCodeView view(code, nullptr, url);
        view.setAttribute(Qt::WA_DeleteOnClose, false);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        EXPECT_EQ(view.size(), QSize(400, 500));

        const auto *line = view.findChild<QLabel *>(QStringLiteral("companionLine"));
        if (url.isEmpty()) {
            EXPECT_EQ(line, nullptr);
        } else {
            ASSERT_NE(line, nullptr);
            EXPECT_EQ(line->text(), QStringLiteral("Or open ") + url + QStringLiteral(" on any phone"));
            EXPECT_EQ(line->textFormat(), Qt::PlainText);
            const auto *codeLabel = view.findChild<QLabel *>(QStringLiteral("codeLabel"));
            const auto *instructions = view.findChild<QWidget *>(QStringLiteral("instructions"));
            ASSERT_NE(codeLabel, nullptr);
            ASSERT_NE(instructions, nullptr);
            EXPECT_GE(line->geometry().top(), codeLabel->geometry().bottom());
            EXPECT_LE(line->geometry().bottom(), instructions->geometry().top());
            // The whole text is laid out: nothing elided or cut at the bottom.
            EXPECT_GE(line->height(), line->heightForWidth(line->width()));
        }

        // The parts a person reads, all inside the window and clear of one another.
        QList<QWidget *> parts;
        for (const char *name : {"pairingTitle", "qrCode", "codeCaption", "codeLabel", "companionLine", "instructions",
                                 "copyCodeButton"})
            if (auto *part = view.findChild<QWidget *>(QString::fromLatin1(name)))
                parts << part;
        for (int i = 0; i < parts.size(); ++i) {
            EXPECT_TRUE(view.rect().contains(parts[i]->geometry())) << parts[i]->objectName().toStdString();
            for (int j = i + 1; j < parts.size(); ++j)
                EXPECT_FALSE(parts[i]->geometry().intersects(parts[j]->geometry()))
                    << parts[i]->objectName().toStdString() << " overlaps " << parts[j]->objectName().toStdString();
        }

        const QImage shot = view.grab().toImage();
        EXPECT_TRUE(shot.save(shots + QStringLiteral("/pairing-window-%1.png").arg(index++)));
        if (line) {
            // Text is drawn in the line's place: more than one colour there.
            const QImage area = shot.copy(line->geometry());
            QSet<QRgb> colours;
            for (int y = 0; y < area.height(); ++y)
                for (int x = 0; x < area.width(); ++x)
                    colours.insert(area.pixel(x, y));
            EXPECT_GT(colours.size(), 2);
        }
        // The QR code still scans as the bare code.
        EXPECT_EQ(decodeWithZbar(shot), code.toUtf8());
    }
}
