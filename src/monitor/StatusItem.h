#pragma once

#include <QString>
#include <QStringList>

namespace vantrel {

// The program's item in the status bar (the tray icon), as far as the monitor
// writes to it. Used on the main thread only.
class StatusItem
{
public:
    virtual ~StatusItem() = default;
    virtual bool hasButton() const = 0;
    virtual bool hasImage() const = 0;
    virtual void setTitle(const QString &title) = 0;
    // The statuses behind the title, in title order, for items that draw them.
    virtual void setStatuses(const QStringList &statuses) { Q_UNUSED(statuses); }
};

} // namespace vantrel
