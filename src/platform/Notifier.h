#pragma once

#include <QString>

#include <memory>

namespace vantrel {

// Desktop notifications: a title, a body and the default sound. notify() never
// blocks and may be called from any thread; delivery is not reported back.
class Notifier
{
public:
    virtual ~Notifier() = default;
    virtual void notify(const QString &title, const QString &body) = 0;
};

// The platform's notification service (the freedesktop service on the session bus on Linux).
std::unique_ptr<Notifier> makeDesktopNotifier();

} // namespace vantrel
