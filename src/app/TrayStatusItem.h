#pragma once

#include "StatusItem.h"

#include <QIcon>
#include <QObject>
#include <QPixmap>
#include <QStringList>
#include <QTimer>

#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace vantrel {

// The first icon resource that exists, in the lookup order "MenuBarIcon",
// "AppIcon", "menu_icon", "claude_icon"; null when there is none.
QPixmap findStatusIcon(const QString &resourcePrefix = QStringLiteral(":/icons/"));

// What the icon shows at a glance.
// NeedsYou (an amber "!") outranks the others: a session waiting on its user is the
// one thing the user must act on.
enum class ActivityBadge { None, Running, Done, RunningAndDone, NeedsYou };
ActivityBadge badgeFor(const QStringList &statuses);

// The status item in the system tray. A tray icon has no text beside it, so the
// title becomes its tooltip and the icon carries the state: a green dot while
// an instance runs, a blue check when one has just finished.
class TrayStatusItem final : public QObject, public StatusItem
{
    Q_OBJECT
public:
    explicit TrayStatusItem(QPixmap baseIcon, QObject *parent = nullptr);
    ~TrayStatusItem() override;

    bool hasButton() const override { return true; }
    bool hasImage() const override { return !m_base.isNull(); }
    void setTitle(const QString &title) override;
    void setStatuses(const QStringList &statuses) override;

    // Shows the icon; when no tray is running yet, says so once and keeps looking.
    void show();
    QSystemTrayIcon *trayIcon() const { return m_tray.get(); }
    QMenu *menu() const { return m_menu.get(); }
    QString tooltip() const { return m_tooltip; }
    ActivityBadge badge() const { return m_badge; }
    int iconUpdates() const { return m_iconUpdates; }

signals:
    // The menu is about to open (left click or the context-menu gesture); fill it now.
    void menuRequested(QMenu *menu);

private:
    QIcon renderIcon() const;
    void applyIcon();

    QPixmap m_base;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    QTimer m_trayWatch;
    QString m_tooltip;
    ActivityBadge m_badge = ActivityBadge::None;
    int m_iconUpdates = 0;
};

} // namespace vantrel
