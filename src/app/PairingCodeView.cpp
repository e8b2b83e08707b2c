#include "PairingCodeView.h"

#include "QrCode.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QFrame>
#include <QGlyphRun>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QTextLayout>
#include <QVBoxLayout>

namespace vantrel {
namespace {

// Draws the QR image stretched over a white rounded square. Scaling is
// nearest-neighbour: blurred module edges make phone cameras struggle.
class QrCodeFrame final : public QWidget
{
public:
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
        painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
        painter.setPen(Qt::NoPen);
        const QRectF bounds = rect();
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(bounds, 12, 12);
        painter.setBrush(QBrush(m_pixmap));
        painter.drawRoundedRect(bounds, 12, 12);
    }

private:
    QPixmap m_pixmap;
};

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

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
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    const QIcon themed = QIcon::fromTheme(QStringLiteral("edit-copy"));
    if (!themed.isNull()) {
        painter.drawPixmap(0, 0, themed.pixmap(side, side));
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), Qt::white);
    } else {
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(QPen(Qt::white, 1.5));
        const qreal s = side;
        painter.drawRoundedRect(QRectF(s * 0.30, s * 0.08, s * 0.58, s * 0.66), 2, 2);
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(QRectF(s * 0.12, s * 0.26, s * 0.58, s * 0.66), 2, 2);
    }
    painter.end();
    return QIcon(pixmap);
}

// Whether the installed fonts (with fallbacks) have a glyph for every
// character: many Linux systems lack a colour emoji font and would show the
// keycaps as a digit and an empty box.
bool fontsCanShow(const QString &text, const QFont &font)
{
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    if (runs.isEmpty())
        return false;
    for (const QGlyphRun &run : runs)
        for (quint32 glyph : run.glyphIndexes())
            if (glyph == 0) // .notdef
                return false;
    return true;
}

// A keycap drawn in the emoji's manner, for when no font can show it.
QPixmap drawnKeycap(const QString &digit, const QFont &font, qreal devicePixelRatio)
{
    const int side = QFontMetrics(font).height() + 2;
    QPixmap pixmap(QSize(side, side) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x5b, 0x7f, 0xb5));
    painter.drawRoundedRect(QRectF(0.5, 0.5, side - 1, side - 1), side / 5.0, side / 5.0);
    QFont bold = font;
    bold.setBold(true);
    painter.setFont(bold);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(0, 0, side, side), Qt::AlignCenter, digit);
    painter.end();
    return pixmap;
}

} // namespace

#ifndef VANTREL_COMPANION_URL
#define VANTREL_COMPANION_URL ""
#endif

QString PairingCodeView::builtCompanionUrl()
{
    return QStringLiteral(VANTREL_COMPANION_URL).trimmed();
}

PairingCodeView::PairingCodeView(const QString &code, QWidget *parent, const QString &companionUrl)
    : QWidget(parent,
              Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                  | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint)
    , m_code(code)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Pair with iOS App"));
    setFixedSize(kWidth, kHeight);

    // All sizes below are chosen to fit the fixed 400 x 500 window with the
    // 250-pixel QR code; the layout has no slack for larger type.
    auto *layout = new QVBoxLayout(this);
    // The companion's line takes up to two lines of small type: the gaps give way to it.
    const bool namesCompanion = !companionUrl.isEmpty();
    layout->setContentsMargins(20, namesCompanion ? 8 : 12, 20, namesCompanion ? 8 : 12);
    layout->setSpacing(namesCompanion ? 4 : 8);

    auto *title = plainLabel(QStringLiteral("Pair with iOS App"), this);
    title->setObjectName(QStringLiteral("pairingTitle"));
    title->setFont(sizedFont(font(), 20, true));
    layout->addWidget(title, 0, Qt::AlignHCenter);

    m_qrImage = makeQrCodeImage(code);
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
    codeBlock->setSpacing(namesCompanion ? 2 : 4);
    auto *caption = plainLabel(QStringLiteral("Or enter manually:"), this);
    caption->setObjectName(QStringLiteral("codeCaption"));
    caption->setFont(sizedFont(font(), 11, false));
    caption->setForegroundRole(QPalette::PlaceholderText);
    codeBlock->addWidget(caption, 0, Qt::AlignHCenter);
    auto *codeLabel = plainLabel(code, this);
    codeLabel->setObjectName(QStringLiteral("codeLabel"));
    codeLabel->setFont(sizedFont(QFontDatabase::systemFont(QFontDatabase::FixedFont), 32, true));
    codeLabel->setStyleSheet(QStringLiteral(
        "QLabel { background-color: rgba(128, 128, 128, 26); border-radius: 8px; padding: 2px 14px; }"));
    codeBlock->addWidget(codeLabel, 0, Qt::AlignHCenter);
    if (namesCompanion) {
        // The bare address: short enough to type on a phone, and the QR already carries the code.
        auto *companion = plainLabel(QStringLiteral("Or open ") + companionUrl + QStringLiteral(" on any phone"), this);
        companion->setObjectName(QStringLiteral("companionLine"));
        companion->setFont(sizedFont(font(), 11, false));
        companion->setForegroundRole(QPalette::PlaceholderText);
        companion->setAlignment(Qt::AlignHCenter);
        companion->setWordWrap(true); // a long address takes a second line rather than the window's width
        companion->setTextInteractionFlags(Qt::TextSelectableByMouse);
        codeBlock->addWidget(companion);
    }
    layout->addLayout(codeBlock);

    auto *instructions = new QFrame(this);
    instructions->setObjectName(QStringLiteral("instructions"));
    instructions->setStyleSheet(
        QStringLiteral("#instructions { background-color: rgba(0, 122, 255, 26); border-radius: 10px; }"));
    auto *rows = new QVBoxLayout(instructions);
    rows->setContentsMargins(12, namesCompanion ? 4 : 6, 12, namesCompanion ? 4 : 6);
    rows->setSpacing(namesCompanion ? 1 : 3);
    const QFont calloutFont = sizedFont(font(), 13, false);
    const std::pair<const char16_t *, const char16_t *> steps[] = {
        {u"1\uFE0F\u20E3", u"Open Vantrel Monitoring on your iPhone"},
        {u"2\uFE0F\u20E3", u"Tap 'Scan QR Code'"},
        {u"3\uFE0F\u20E3", u"Point camera at this code"},
    };
    const bool emojiShown = fontsCanShow(QString::fromUtf16(steps[0].first), calloutFont);
    for (const auto &[key, text] : steps) {
        auto *row = new QHBoxLayout;
        auto *keycap = plainLabel(QString::fromUtf16(key), instructions);
        keycap->setObjectName(QStringLiteral("keycap"));
        keycap->setFont(calloutFont);
        if (!emojiShown) {
            keycap->setAccessibleName(keycap->text());
            keycap->setPixmap(drawnKeycap(keycap->text().left(1), calloutFont, devicePixelRatioF()));
        }
        auto *instruction = plainLabel(QString::fromUtf16(text), instructions);
        instruction->setFont(calloutFont);
        row->addWidget(keycap, 0, Qt::AlignVCenter);
        row->addWidget(instruction, 0, Qt::AlignVCenter);
        row->addStretch(1);
        rows->addLayout(row);
    }
    layout->addWidget(instructions);

    layout->addStretch(1);

    m_copyButton = new QPushButton(QStringLiteral("Copy Code"), this);
    m_copyButton->setObjectName(QStringLiteral("copyCodeButton"));
    m_copyButton->setIcon(whiteCopyIcon(16));
    m_copyButton->setFont(sizedFont(font(), 13, false));
    m_copyButton->setCursor(Qt::PointingHandCursor);
    const QColor accent = palette().color(QPalette::Highlight);
    m_copyButton->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; color: white; border: none; border-radius: 10px;"
                       " padding: 8px; }"
                       "QPushButton:pressed { background-color: %2; }")
            .arg(accent.name(), accent.darker(120).name()));
    m_copyButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(m_copyButton, &QPushButton::clicked, this, &PairingCodeView::copyCode);
    layout->addWidget(m_copyButton);

    centreOnScreen();
}

void PairingCodeView::centreOnScreen()
{
    const QScreen *target = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!target)
        return;
    QRect frame(QPoint(0, 0), size());
    frame.moveCenter(target->availableGeometry().center());
    move(frame.topLeft());
}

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
}

} // namespace vantrel
