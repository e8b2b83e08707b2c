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

class Preferences;

// The platform's notification service (the freedesktop service on the session bus on
// Linux); null where the platform has none.
std::unique_ptr<Notifier> makeDesktopNotifier();

// Delivers through `notifier` only while the user has notifications switched on: the
// one place that decides whether a notification goes out. `notifier` may be null.
std::shared_ptr<Notifier> makeSwitchedNotifier(std::shared_ptr<Notifier> notifier,
                                               std::shared_ptr<const Preferences> preferences);

} // namespace vantrel
