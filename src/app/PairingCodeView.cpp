/*
 * Builds the pairing window in one go; once it is built, only the copy button's look changes. The
 * constructor turns the code and the companion's address into the QR text, renders it, stacks the
 * widgets from the title down to the button, then fixes the size and centres the window. Local
 * helpers supply the QR frame, plain-text labels, fonts, the white icon and the step badges. A
 * click on the button runs copyCode(), which starts a timer that puts the button's first look
 * back. Sizing has to follow the last widget, because the height is worked out from the finished
 * layout.
 */
#include "PairingCodeView.h"

#include "MenuModel.h"
#include "PhoneAddresses.h"
#include "QrCode.h"
#include "Secrets.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace vantrel {
namespace {

// Draws the QR image stretched over a white rounded square. Scaling is
// nearest-neighbour: blurred module edges make phone cameras struggle.
class QrCodeFrame final : public QWidget
{
public:
    // The scaling is done once here, so a repaint costs no more than a textured fill. An image 370
    // pixels wide, scaled to 250, gives each 10-pixel module 6 or 7 pixels, still with hard edges.
    QrCodeFrame(const QImage &image, int side, QWidget *parent)
        : QWidget(parent)
        , m_pixmap(QPixmap::fromImage(image.scaled(side, side, Qt::IgnoreAspectRatio, Qt::FastTransformation)))
    {
        setFixedSize(side, side);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // Antialiasing smooths only the rounded outline; the texture itself
        // is drawn 1:1 because the pixmap already has the frame's size.
        painter.setRenderHint(QPainter::Antialiasing, true);
        // Where the device pixel ratio is above 1 the painter still enlarges the pixmap, and
        // smoothing would blur the module edges there.
        painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
        painter.setPen(Qt::NoPen);
        const QRectF bounds = rect();
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(bounds, 12, 12);
        // A texture brush, unlike drawPixmap(), is cut by the shape it fills, so the corners come
        // out round. Its origin is the widget's top left corner, which lines the image up with the
        // frame.
        painter.setBrush(QBrush(m_pixmap));
        painter.drawRoundedRect(bounds, 12, 12);
    }

private:
    QPixmap m_pixmap;
};

// The format is set before the text: with Qt's automatic detection an address or code that holds
// something like a tag would be rendered as rich text instead of being shown as written.
QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// Works on its own copy of the font, so the caller's stays as it was. Sizes are in pixels because
// the window's width is fixed in pixels too.
QFont sizedFont(QFont font, int pixels, bool bold)
{
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

// The theme's copy icon in white, to sit on the accent colour; a drawn pair
// of sheets when the theme has none.
QIcon whiteCopyIcon(int side)
{
    QPixmap pixmap(side, side);
    // A new pixmap has undefined contents, and the recolouring below relies on alpha being zero
    // wherever the icon draws nothing.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    const QIcon themed = QIcon::fromTheme(QStringLiteral("edit-copy"));
    if (!themed.isNull()) {
        painter.drawPixmap(0, 0, themed.pixmap(side, side));
        // SourceIn keeps the alpha already in the pixmap and takes only the colour of the fill, so
        // the icon's shape turns white and its surroundings stay transparent.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), Qt::white);
    } else {
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(QPen(Qt::white, 1.5));
        const qreal s = side;
        // The rear sheet is drawn with no brush and stays an outline; the front one is filled and
        // covers part of it. At side 16 the rear starts at (4.8, 1.28) and the front at (1.92,
        // 4.16), each 9.28 by 10.56.
        painter.drawRoundedRect(QRectF(s * 0.30, s * 0.08, s * 0.58, s * 0.66), 2, 2);
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(QRectF(s * 0.12, s * 0.26, s * 0.58, s * 0.66), 2, 2);
    }
    // The painter has to let go of the pixmap before the icon takes its copy.
    painter.end();
    return QIcon(pixmap);
}

// A step's number on a round badge: drawn, so that it shows alike with any fonts
// (keycap emoji are empty boxes without a colour emoji font).
QPixmap stepBadge(int number, const QFont &font, qreal devicePixelRatio)
{
    const int side = QFontMetrics(font).height() + 4;
    // The pixmap is allocated in device pixels but painted in logical ones once its ratio is set.
    // A font 16 pixels high gives side 20, and at ratio 2 a pixmap of 40 by 40, so the badge stays
    // sharp.
    QPixmap pixmap(QSize(side, side) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x2f, 0x6f, 0xd6));
    // The half-pixel inset keeps the antialiased rim inside the pixmap; at side 20 the circle runs
    // from 0.5 to 19.5.
    painter.drawEllipse(QRectF(0.5, 0.5, side - 1, side - 1));
    QFont bold = font;
    bold.setBold(true);
    painter.setFont(bold);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(0, 0, side, side), Qt::AlignCenter, QString::number(number));
    painter.end();
    return pixmap;
}

} // namespace

// CustomizeWindowHint leaves only the title bar parts named here, so there is no maximise button
// on a window whose size is fixed.
PairingCodeView::PairingCodeView(const QString &code, QWidget *parent, const QString &companionUrl, bool mirrorOff,
                                 bool notificationsOff)
    : QWidget(parent,
              Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                  | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint)
    , m_code(code)
    , m_qrText(pairingLink(companionUrl, code))
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Pair a phone"));
    // An address of nothing but blanks counts as none when the instructions are chosen.
    const bool namesCompanion = !companionUrl.trimmed().isEmpty();

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 12, 20, 12);
    layout->setSpacing(8);

    auto *title = plainLabel(QStringLiteral("Pair a phone"), this);
    title->setObjectName(QStringLiteral("pairingTitle"));
    title->setFont(sizedFont(font(), 20, true));
    layout->addWidget(title, 0, Qt::AlignHCenter);

    if (mirrorOff) {
        // Pairing works, but nothing would reach the phone: said where it matters.
        auto *off = plainLabel(phoneMirrorOffText(), this);
        off->setObjectName(QStringLiteral("mirrorOff"));
        off->setFont(sizedFont(font(), 11, true));
        off->setStyleSheet(QStringLiteral("QLabel { color: #a15c00; }"));
        off->setAlignment(Qt::AlignHCenter);
        off->setWordWrap(true);
        layout->addWidget(off);
    }
    if (notificationsOff) {
        // Off until the user says otherwise: a first run tells where that is.
        auto *notices = plainLabel(notificationsOffText(), this);
        notices->setObjectName(QStringLiteral("notificationsOff"));
        notices->setFont(sizedFont(font(), 11, false));
        notices->setAlignment(Qt::AlignHCenter);
        notices->setWordWrap(true);
        layout->addWidget(notices);
    }

    m_qrImage = makeQrCodeImage(m_qrText);
    // A text that yields no symbol leaves m_qrWidget null and the window without a picture; the
    // typed code below still pairs the phone.
    if (!m_qrImage.isNull()) {
        auto *qr = new QrCodeFrame(m_qrImage, kQrSide, this);
        qr->setObjectName(QStringLiteral("qrCode"));
        auto *shadow = new QGraphicsDropShadowEffect(qr);
        shadow->setBlurRadius(5);
        shadow->setOffset(0, 0);
        shadow->setColor(QColor(0, 0, 0, 84)); // 33 %
        qr->setGraphicsEffect(shadow);
        m_qrWidget = qr;
        layout->addWidget(qr, 0, Qt::AlignHCenter);
    }

    auto *codeBlock = new QVBoxLayout;
    codeBlock->setSpacing(4);
    auto *caption = plainLabel(QStringLiteral("Or enter manually:"), this);
    caption->setObjectName(QStringLiteral("codeCaption"));
    caption->setFont(sizedFont(font(), 11, false));
    // Using a palette role instead of a fixed colour keeps the caption readable in light and dark
    // themes.
    caption->setForegroundRole(QPalette::PlaceholderText);
    codeBlock->addWidget(caption, 0, Qt::AlignHCenter);
    auto *codeLabel = plainLabel(code, this);
    codeLabel->setObjectName(QStringLiteral("codeLabel"));
    codeLabel->setFont(sizedFont(QFontDatabase::systemFont(QFontDatabase::FixedFont), 32, true));
    codeLabel->setStyleSheet(QStringLiteral(
        "QLabel { background-color: rgba(128, 128, 128, 26); border-radius: 8px; padding: 2px 14px; }"));
    codeLabel->setTextInteractionFlags(Qt::TextSelectableByMouse); // the text itself can be taken too
    codeBlock->addWidget(codeLabel, 0, Qt::AlignHCenter);
    layout->addLayout(codeBlock);

    auto *instructions = new QFrame(this);
    instructions->setObjectName(QStringLiteral("instructions"));
    // The selector names this one object. QLabel derives from QFrame, so a rule for QFrame would
    // give every step label its own tinted, rounded box as well.
    instructions->setStyleSheet(
        QStringLiteral("#instructions { background-color: rgba(0, 122, 255, 26); border-radius: 10px; }"));
    auto *rows = new QVBoxLayout(instructions);
    rows->setContentsMargins(12, 8, 12, 8);
    rows->setSpacing(6);
    const QFont calloutFont = sizedFont(font(), 13, false);
    // The companion is a web page: with its address the phone's camera app is enough;
    // without, the page's own scanner or the typed code pairs it.
    const QStringList steps = namesCompanion
        ? QStringList{QStringLiteral("Open ") + writtenText(companionUrl.trimmed())
                          + QStringLiteral(" on your phone, or scan this code with its camera"),
                      QStringLiteral("Opened by hand, the page pairs with its “Scan QR code” or the typed code")}
        : QStringList{QStringLiteral("Open the companion page on your phone"),
                      QStringLiteral("Tap “Scan QR code” there and point the camera at this code, or type the code in")};
    for (int i = 0; i < steps.size(); ++i) {
        auto *row = new QHBoxLayout;
        row->setSpacing(8);
        auto *badge = new QLabel(instructions);
        badge->setObjectName(QStringLiteral("stepNumber"));
        badge->setTextFormat(Qt::PlainText);
        // The badge is only a picture, so a screen reader needs the number as a name.
        badge->setAccessibleName(QString::number(i + 1));
        badge->setPixmap(stepBadge(i + 1, calloutFont, devicePixelRatioF()));
        auto *instruction = plainLabel(steps[i], instructions);
        instruction->setObjectName(QStringLiteral("step"));
        instruction->setFont(calloutFont);
        instruction->setWordWrap(true); // a long address takes another line, not the window's width
        instruction->setTextInteractionFlags(Qt::TextSelectableByMouse);
        row->addWidget(badge, 0, Qt::AlignTop);
        row->addWidget(instruction, 1);
        rows->addLayout(row);
    }
    layout->addWidget(instructions);

    // Takes up the spare height when the contents need less than the window has, which keeps the
    // button at the bottom edge.
    layout->addStretch(1);

    m_copyButton = new QPushButton(QStringLiteral("Copy Code"), this);
    m_copyButton->setObjectName(QStringLiteral("copyCodeButton"));
    m_copyButton->setIcon(whiteCopyIcon(16));
    m_copyButton->setFont(sizedFont(font(), 13, false));
    m_copyButton->setCursor(Qt::PointingHandCursor);
    const QColor accent = palette().color(QPalette::Highlight);
    // The copied rule stands last because it weighs the same as the pressed one, and the later of
    // two equal rules wins. darker(120) divides the colour's brightness by 1.2, so 240 becomes
    // 200.
    m_copyButton->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; color: white; border: none; border-radius: 10px;"
                       " padding: 8px; }"
                       "QPushButton:pressed { background-color: %2; }"
                       "QPushButton[copied=\"true\"] { background-color: #2e7d32; }")
            .arg(accent.name(), accent.darker(120).name()));
    m_copyButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(m_copyButton, &QPushButton::clicked, this, &PairingCodeView::copyCode);
    layout->addWidget(m_copyButton);

    m_copiedTimer = new QTimer(this);
    m_copiedTimer->setSingleShot(true);
    m_copiedTimer->setInterval(kCopiedFeedbackMs);
    connect(m_copiedTimer, &QTimer::timeout, this, [this] {
        m_copyButton->setText(QStringLiteral("Copy Code"));
        m_copyButton->setProperty("copied", false);
        // A style sheet does not notice a changed dynamic property by itself; polishing the button
        // again makes the [copied] rule be matched anew.
        m_copyButton->style()->polish(m_copyButton);
    });

    // 400 x 500 as a rule; a long address or the mirror's warning may need more height.
    setFixedWidth(kWidth);
    // heightForWidth() gives -1 for a layout without wrapped contents, and then the size hint
    // stands in. Contents needing 560 pixels make the window 560 high; those needing 470 leave it
    // at 500.
    setFixedHeight(std::max(kHeight, layout->heightForWidth(kWidth) > 0 ? layout->heightForWidth(kWidth)
                                                                        : sizeHint().height()));
    // Has to come after the size is fixed, since the centring starts from size().
    centreOnScreen();
}

void PairingCodeView::centreOnScreen()
{
    // With no screen at all the window stays where the system puts it.
    const QScreen *target = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!target)
        return;
    QRect frame(QPoint(0, 0), size());
    // The available geometry leaves out panels and task bars. In an area of 1920 by 1040 at the
    // origin, a window of 400 by 500 lands at (760, 270).
    frame.moveCenter(target->availableGeometry().center());
    move(frame.topLeft());
}

// For a window already open show() does nothing, and the other two calls bring it forward.
void PairingCodeView::present()
{
    show();
    raise();
    activateWindow();
}

void PairingCodeView::copyCode()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(m_code); // text/plain only
    // Seen where the click was: the button itself says it is done.
    m_copyButton->setText(QStringLiteral("Copied to the clipboard"));
    m_copyButton->setProperty("copied", true);
    m_copyButton->style()->polish(m_copyButton);
    // Starting a running timer begins its interval again: clicks at 0 and 1500 ms bring the first
    // label back at 3500 ms, not at 2000.
    m_copiedTimer->start();
}

} // namespace vantrel
