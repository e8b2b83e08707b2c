#include "LinuxBackends.h"
#include "Notifier.h"

#include "ApplicationIdentity.h"
#include "Log.h"

#include <QCoreApplication>

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QHash>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include <mutex>
#include <optional>

namespace vantrel {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

QDBusMessage serviceCall(const QString &method)
{
    return QDBusMessage::createMethodCall(kService, kPath, kService, method);
}

// The server's signals about our notifications, received on the notifier's thread.
class ServerSignals final : public QObject
{
    Q_OBJECT
public:
    std::function<void(uint id, const QString &action)> onAction;
    std::function<void(uint id)> onClosed;

public slots:
    void actionInvoked(uint id, const QString &action)
    {
        if (onAction)
            onAction(id, action);
    }
    void notificationClosed(uint id, uint reason)
    {
        Q_UNUSED(reason);
        if (onClosed)
            onClosed(id);
    }
};

// notify() only hands the request to a thread of the notifier's own. The callers
// (pool workers without an event loop, the main thread) never wait for the bus,
// and the replies, which are how a missing or broken service shows, arrive in an
// event loop that is always running.
class FreedesktopNotifier final : public Notifier
{
public:
    FreedesktopNotifier()
    {
        thread_.setObjectName(QStringLiteral("notifications"));
        signals_->onAction = [this](uint id, const QString &action) { actionInvoked(id, action); };
        signals_->onClosed = [this](uint id) { forget(id); };
        signals_->setParent(context_);
        context_->moveToThread(&thread_); // with signals_, its child
        thread_.start();
    }

    ~FreedesktopNotifier() override
    {
        context_->deleteLater(); // deleted on its own thread as that thread finishes
        thread_.quit();
        thread_.wait();
    }

    void notify(const QString &title, const QString &body) override
    {
        QMetaObject::invokeMethod(context_, [this, title, body] { send(title, body, std::nullopt); }, Qt::QueuedConnection);
    }

    void notifyAboutInstance(qint64 pid, const QString &title, const QString &body) override
    {
        QMetaObject::invokeMethod(context_, [this, pid, title, body] { send(title, body, pid); }, Qt::QueuedConnection);
    }

    void notifyWithActions(qint64 pid, const QString &title, const QString &body, const QList<Action> &actions,
                           const QString &withoutActions) override
    {
        QMetaObject::invokeMethod(
            context_, [this, pid, title, body, actions, withoutActions] { send(title, body, pid, actions, withoutActions); },
            Qt::QueuedConnection);
    }

    void setActionHandler(ActionHandler handler) override
    {
        std::lock_guard<std::mutex> lock(handlerMutex_);
        actionHandler_ = std::move(handler);
    }

    void withdrawAboutInstance(qint64 pid) override
    {
        QMetaObject::invokeMethod(context_, [this, pid] { withdraw(pid); }, Qt::QueuedConnection);
    }

    void setActivationHandler(ActivationHandler handler) override
    {
        std::lock_guard<std::mutex> lock(handlerMutex_);
        handler_ = std::move(handler);
    }

private:
    // Everything below runs on thread_.

    void send(const QString &title, const QString &body, std::optional<qint64> instance,
              const QList<Action> &buttons = {}, const QString &withoutButtons = QString())
    {
        const QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            unavailable(QStringLiteral("no D-Bus session bus (%1)").arg(bus.lastError().message()));
            return;
        }
        listen(bus);
        // A server that reads markup in the body would take "<" and "&" in a user's
        // instance name as markup, so the body is escaped for it; a server without
        // markup shows the text as it is and would show the escapes too. The
        // capabilities are asked each time because the server may be replaced.
        // toHtmlEscaped() uses only &amp; &lt; &gt; &quot;, the entities every
        // server accepts (an apostrophe needs none in text).
        whenAnswered(bus.asyncCall(serviceCall(QStringLiteral("GetCapabilities"))),
                     [this, bus, title, body, instance, buttons, withoutButtons](const QDBusMessage &capabilities) {
                         const QStringList offered = capabilities.arguments().value(0).toStringList();
                         const bool markup = offered.contains(QStringLiteral("body-markup"));
                         // A server without buttons shows, instead, why none can be pressed.
                         QString text = body;
                         if (!buttons.isEmpty() && !offered.contains(QStringLiteral("actions")) && !withoutButtons.isEmpty())
                             text += QLatin1Char('\n') + withoutButtons;
                         // A click on an instance's notification leads to its terminal:
                         // the "default" action is what servers invoke on a click.
                         QStringList actions;
                         if (instance && offered.contains(QStringLiteral("actions")))
                             actions = QStringList{QStringLiteral("default"), QStringLiteral("Focus Window")};
                         if (!actions.isEmpty()) {
                             for (const Action &button : buttons)
                                 actions << button.key << button.label;
                         }
                         // The instance's previous notification, if still shown, is replaced.
                         const uint replaces = instance ? idOf_.value(*instance, 0u) : 0u;
                         QDBusMessage call = serviceCall(QStringLiteral("Notify"));
                         call << applicationDisplayName() // app_name
                              << replaces                 // replaces_id: 0 for a new notification
                              << QString()                // app_icon: the server's default
                              << title                    // summary: plain text by definition
                              << (markup ? text.toHtmlEscaped() : text) << actions
                              << QVariantMap{{QStringLiteral("desktop-entry"), applicationId()},
                                             {QStringLiteral("sound-name"), QStringLiteral("message-new-instant")}}
                              << -1; // expire_timeout: the server's default
                         whenAnswered(bus.asyncCall(call), [this, instance](const QDBusMessage &reply) {
                             reported_ = false;
                             const uint id = reply.arguments().value(0).toUInt();
                             if (instance && id != 0)
                                 remember(*instance, id);
                         });
                     });
    }

    void withdraw(qint64 instance)
    {
        const uint id = idOf_.value(instance, 0u);
        if (id == 0)
            return;
        // Forgotten at once: a notice that follows must not replace the one being closed.
        idOf_.remove(instance);
        instanceOf_.remove(id);
        const QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return;
        QDBusMessage call = serviceCall(QStringLiteral("CloseNotification"));
        call << id;
        whenAnswered(bus.asyncCall(call), [](const QDBusMessage &) {});
    }

    // Subscribes to the server's signals once, before the first notification goes out.
    void listen(QDBusConnection bus)
    {
        if (listening_)
            return;
        const bool action = bus.connect(kService, kPath, kService, QStringLiteral("ActionInvoked"), signals_,
                                        SLOT(actionInvoked(uint, QString)));
        const bool closed = bus.connect(kService, kPath, kService, QStringLiteral("NotificationClosed"), signals_,
                                        SLOT(notificationClosed(uint, uint)));
        listening_ = action && closed;
    }

    void remember(qint64 instance, uint id)
    {
        const uint previous = idOf_.value(instance, 0u);
        if (previous != 0 && previous != id)
            instanceOf_.remove(previous);
        idOf_.insert(instance, id);
        instanceOf_.insert(id, instance);
    }

    void forget(uint id)
    {
        const auto it = instanceOf_.constFind(id);
        if (it == instanceOf_.constEnd())
            return; // another program's notification, or one about no instance
        if (idOf_.value(*it) == id)
            idOf_.remove(*it);
        instanceOf_.erase(it);
    }

    void actionInvoked(uint id, const QString &action)
    {
        const auto it = instanceOf_.constFind(id);
        // A button's key names what it does itself: it counts even when the server's
        // signals about closed notices have made the notice's id a stranger here.
        if (action != QLatin1String("default")) {
            const qint64 instance = it == instanceOf_.constEnd() ? 0 : *it;
            ActionHandler onAction;
            {
                std::lock_guard<std::mutex> lock(handlerMutex_);
                onAction = actionHandler_;
            }
            if (onAction && QCoreApplication::instance())
                QMetaObject::invokeMethod(QCoreApplication::instance(), [onAction, instance, action] { onAction(instance, action); },
                                          Qt::QueuedConnection);
            return;
        }
        if (it == instanceOf_.constEnd())
            return;
        const qint64 instance = *it;
        ActivationHandler handler;
        {
            std::lock_guard<std::mutex> lock(handlerMutex_);
            handler = handler_;
        }
        if (handler && QCoreApplication::instance())
            QMetaObject::invokeMethod(QCoreApplication::instance(), [handler, instance] { handler(instance); },
                                      Qt::QueuedConnection);
    }

    template <typename OnReply>
    void whenAnswered(const QDBusPendingCall &pending, OnReply onReply)
    {
        auto *watcher = new QDBusPendingCallWatcher(pending, context_);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context_,
                         [this, onReply](QDBusPendingCallWatcher *finished) {
                             finished->deleteLater();
                             const QDBusMessage reply = finished->reply();
                             if (reply.type() == QDBusMessage::ErrorMessage)
                                 unavailable(reply.errorName() + QStringLiteral(": ") + reply.errorMessage());
                             else
                                 onReply(reply);
                         });
    }

    // One line when notifications stop reaching the user, not one per
    // notification; after a notification gets through, a new failure is told again.
    void unavailable(const QString &reason)
    {
        if (reported_)
            return;
        reported_ = true;
        logLine(QStringLiteral("⚠️ [Notification] Desktop notifications unavailable: ") + reason);
    }

    QThread thread_;
    QObject *context_ = new QObject; // lives on thread_; owns the reply watchers and signals_
    ServerSignals *signals_ = new ServerSignals;
    bool reported_ = false;
    bool listening_ = false;
    QHash<qint64, uint> idOf_;       // instance -> its notification still shown
    QHash<uint, qint64> instanceOf_; // and back
    std::mutex handlerMutex_;
    ActivationHandler handler_;
    ActionHandler actionHandler_;
};

} // namespace

std::unique_ptr<Notifier> makeFreedesktopNotifier()
{
    return std::make_unique<FreedesktopNotifier>();
}

} // namespace vantrel

#include "FreedesktopNotifier.moc"
