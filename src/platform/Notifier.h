#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace vantrel {

// Desktop notifications: a title, a body and the default sound. notify() never
// blocks and may be called from any thread; delivery is not reported back.
class Notifier
{
public:
    virtual ~Notifier() = default;
    virtual void notify(const QString &title, const QString &body) = 0;

    // A notification about one instance (its pid): where the service supports it, a
    // click on it calls the activation handler with that pid, and a newer one about
    // the same instance replaces the older one instead of stacking. Services that
    // cannot do either show it as notify() does.
    virtual void notifyAboutInstance(qint64 pid, const QString &title, const QString &body)
    {
        Q_UNUSED(pid);
        notify(title, body);
    }

    // Takes back the instance's notification still shown (a wait that has ended).
    // Services that cannot do it leave it to the user.
    virtual void withdrawAboutInstance(qint64 pid) { Q_UNUSED(pid); }

    // Called on the main thread with the pid of the instance whose notification was
    // clicked. Set once, before notifications go out.
    using ActivationHandler = std::function<void(qint64 pid)>;
    virtual void setActivationHandler(ActivationHandler handler) { Q_UNUSED(handler); }

    // A button of a notification: the key the action handler is called with, and its label.
    struct Action
    {
        QString key;
        QString label;
    };
    // As notifyAboutInstance, with buttons where the service shows them; where it does not,
    // `withoutActions` (one short phrase saying so) ends the body instead.
    virtual void notifyWithActions(qint64 pid, const QString &title, const QString &body, const QList<Action> &actions,
                                   const QString &withoutActions)
    {
        Q_UNUSED(actions);
        notifyAboutInstance(pid, title, withoutActions.isEmpty() ? body : body + QLatin1Char('\n') + withoutActions);
    }
    // Called on the main thread with the key of the button pressed and the pid of the
    // instance its notice was about (0 when the service no longer tells). Set once.
    using ActionHandler = std::function<void(qint64 pid, const QString &key)>;
    virtual void setActionHandler(ActionHandler handler) { Q_UNUSED(handler); }
};

class Preferences;

// The platform's notification service (the freedesktop service on the session bus on
// Linux); null where the platform has none.
std::unique_ptr<Notifier> makeDesktopNotifier();

// Delivers through `notifier` only while the user has notifications switched on: the
// one place that decides whether a notification goes out, and the one that makes its
// title and body as everything written is made (writtenText: no invisible controls,
// secrets masked). `notifier` may be null.
std::shared_ptr<Notifier> makeSwitchedNotifier(std::shared_ptr<Notifier> notifier,
                                               std::shared_ptr<const Preferences> preferences);

} // namespace vantrel
