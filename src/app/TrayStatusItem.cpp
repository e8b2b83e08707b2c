/*
 * Shows the state of the sessions as a tray icon with a tooltip and a menu. A list of statuses is
 * reduced to one badge, and the icon is painted again only when that badge changes; the tooltip is
 * likewise set only when its text differs. The menu holds nothing of its own: each opening emits
 * menuRequested() for a receiver to fill it. When no tray is there at show(), a timer keeps
 * looking until one appears.
 */
#include "TrayStatusItem.h"

#include "Log.h"
#include "Secrets.h"
#include "StatusMachine.h"

#include <QCursor>
#include <QFile>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>

namespace vantrel {

QPixmap findStatusIcon(const QString &prefix)
{
    // A file that exists but does not load as an image is passed over, and the next name is tried.
    for (const char *name : {"MenuBarIcon", "AppIcon", "menu_icon", "claude_icon"}) {
        const QString path = prefix + QLatin1String(name) + QStringLiteral(".png");
        if (QFile::exists(path)) {
            QPixmap pixmap(path);
            if (!pixmap.isNull())
                return pixmap;
        }
    }
    return {};
}

// The checks run from the most urgent down: Running and Done together give RunningAndDone, but
// adding NeedsYou to them gives NeedsYou alone. An empty list, or one with none of the three,
// gives None.
ActivityBadge badgeFor(const QStringList &statuses)
{
    if (statuses.contains(Status::NeedsYou))
        return ActivityBadge::NeedsYou;
    const bool running = statuses.contains(Status::Running);
    const bool done = statuses.contains(Status::Done);
    if (running && done)
        return ActivityBadge::RunningAndDone;
    if (running)
        return ActivityBadge::Running;
    if (done)
        return ActivityBadge::Done;
    return ActivityBadge::None;
}

TrayStatusItem::TrayStatusItem(QPixmap baseIcon, QObject *parent)
    : QObject(parent)
    , m_base(std::move(baseIcon))
    , m_menu(std::make_unique<QMenu>())
    , m_tray(std::make_unique<QSystemTrayIcon>())
{
    m_tooltip = hasImage() ? QStringLiteral("Vantrel Monitor") : QStringLiteral("Vantrel");
    m_tray->setToolTip(m_tooltip);
    m_tray->setIcon(renderIcon());
    // The context-menu gesture opens this menu; a left click opens it too. It is
    // filled afresh every time it opens.
    m_tray->setContextMenu(m_menu.get());
    // aboutToShow comes before the menu is laid out, so a directly connected receiver can still
    // change its entries for this opening.
    connect(m_menu.get(), &QMenu::aboutToShow, this, [this] { emit menuRequested(m_menu.get()); });
    connect(m_tray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            m_menu->popup(QCursor::pos());
    });

    m_trayWatch.setInterval(2000);
    connect(&m_trayWatch, &QTimer::timeout, this, [this] {
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            return;
        m_trayWatch.stop();
        logLine(QStringLiteral("🔵 [Monitor] System tray found; showing the status icon"));
        // The icon was already shown while there was no tray, so show() alone would change
        // nothing; hiding it first makes Qt register it again with the tray that has now appeared.
        m_tray->hide();
        m_tray->show();
    });
}

// Defaulted here because unique_ptr needs the complete QMenu and QSystemTrayIcon types to delete
// them. Members go in reverse order of declaration, so the tray icon is destroyed before the menu
// it points to.
TrayStatusItem::~TrayStatusItem() = default;

void TrayStatusItem::show()
{
    m_tray->show();
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        logLine(QStringLiteral("⚠️ [Monitor] No system tray is running; monitoring goes on and the icon appears "
                               "once a tray starts"));
        m_trayWatch.start();
    }
}

void TrayStatusItem::setTitle(const QString &title)
{
    // The comparison uses the converted text, so two titles that come out the same cause no
    // update.
    const QString tooltip = title.isEmpty() ? QStringLiteral("Vantrel Monitor") : writtenText(title);
    if (tooltip == m_tooltip)
        return; // some tray hosts cope badly with constant updates
    m_tooltip = tooltip;
    m_tray->setToolTip(tooltip);
}

void TrayStatusItem::setStatuses(const QStringList &statuses)
{
    const ActivityBadge badge = badgeFor(statuses);
    // A second running instance beside the first leaves the badge at Running, so nothing is
    // redrawn. The badge starts as None, which matches the icon set in the constructor.
    if (badge == m_badge)
        return;
    m_badge = badge;
    applyIcon();
}

void TrayStatusItem::applyIcon()
{
    // Counts repaints after construction; the constructor sets its first icon directly and is not
    // counted.
    ++m_iconUpdates;
    m_tray->setIcon(renderIcon());
}

QIcon TrayStatusItem::renderIcon() const
{
    const int size = 64;
    QPixmap canvas(size, size);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!m_base.isNull()) {
        painter.drawPixmap(canvas.rect(), m_base.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    } else {
        // No icon resource: the text fallback, as far as an icon can carry text.
        painter.setBrush(QColor(0x1f, 0x29, 0x37));
        painter.setPen(Qt::NoPen);
        painter.drawRoundedRect(canvas.rect(), 12, 12);
        painter.setPen(Qt::white);
        QFont font = painter.font();
        font.setPixelSize(40);
        font.setBold(true);
        painter.setFont(font);
        painter.drawText(canvas.rect(), Qt::AlignCenter, QStringLiteral("V"));
    }
    // Green dot: an instance is running (bottom right). Blue check: one has just
    // finished (top right when both show).
    const bool running = m_badge == ActivityBadge::Running || m_badge == ActivityBadge::RunningAndDone;
    const bool done = m_badge == ActivityBadge::Done || m_badge == ActivityBadge::RunningAndDone;
    // 64 * 0.46 gives 29.44 pixels, so a badge in the bottom right corner starts at 64 - 29.44 - 1
    // = 33.56 on both axes.
    const double diameter = size * 0.46;
    if (running) {
        const QRectF dot(size - diameter - 1, size - diameter - 1, diameter, diameter);
        painter.setPen(QPen(Qt::white, size * 0.05));
        painter.setBrush(QColor(0x22, 0xc5, 0x5e));
        painter.drawEllipse(dot);
    }
    if (done) {
        // Alone, the blue badge takes the bottom corner. Beside the green one it moves up to span
        // 1 to 30.44, which ends above the green one's start at 33.56.
        const double top = running ? 1.0 : size - diameter - 1;
        const QRectF dot(size - diameter - 1, top, diameter, diameter);
        painter.setPen(QPen(Qt::white, size * 0.05));
        painter.setBrush(QColor(0x3b, 0x82, 0xf6));
        painter.drawEllipse(dot);
        QPainterPath check;
        // The points are fractions of the badge's own rectangle, so the check mark moves with it
        // between the two corners.
        check.moveTo(dot.left() + dot.width() * 0.26, dot.top() + dot.height() * 0.52);
        check.lineTo(dot.left() + dot.width() * 0.44, dot.top() + dot.height() * 0.70);
        check.lineTo(dot.left() + dot.width() * 0.76, dot.top() + dot.height() * 0.32);
        painter.setPen(QPen(Qt::white, size * 0.07, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(check);
    }
    // This badge reuses the bottom right corner without a clash, because running and done are both
    // false when the badge is NeedsYou.
    if (m_badge == ActivityBadge::NeedsYou) {
        const QRectF dot(size - diameter - 1, size - diameter - 1, diameter, diameter);
        painter.setPen(QPen(Qt::white, size * 0.05));
        painter.setBrush(QColor(0xf5, 0x9e, 0x0b));
        painter.drawEllipse(dot);
        QFont font = painter.font();
        font.setPixelSize(int(diameter * 0.8));
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(dot, Qt::AlignCenter, QStringLiteral("!"));
    }
    // Painting has to end before the canvas is handed to QIcon, so that no painter is still active
    // on the pixmap being copied.
    painter.end();
    return QIcon(canvas);
}

} // namespace vantrel
