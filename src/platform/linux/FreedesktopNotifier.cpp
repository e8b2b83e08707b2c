#include "LinuxBackends.h"
#include "Notifier.h"

#include "Log.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

namespace vantrel {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

QDBusMessage serviceCall(const QString &method)
{
    return QDBusMessage::createMethodCall(kService, kPath, kService, method);
}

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
        context_->moveToThread(&thread_);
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
        QMetaObject::invokeMethod(context_, [this, title, body] { send(title, body); }, Qt::QueuedConnection);
    }

private:
    // Everything below runs on thread_.

    void send(const QString &title, const QString &body)
    {
        const QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            unavailable(QStringLiteral("no D-Bus session bus (%1)").arg(bus.lastError().message()));
            return;
        }
        // A server that reads markup in the body would take "<" and "&" in a user's
        // instance name as markup, so the body is escaped for it; a server without
        // markup shows the text as it is and would show the escapes too. The
        // capabilities are asked each time because the server may be replaced.
        // toHtmlEscaped() uses only &amp; &lt; &gt; &quot;, the entities every
        // server accepts (an apostrophe needs none in text).
        whenAnswered(bus.asyncCall(serviceCall(QStringLiteral("GetCapabilities"))),
                     [this, bus, title, body](const QDBusMessage &capabilities) {
                         const bool markup = capabilities.arguments().value(0).toStringList().contains(
                             QStringLiteral("body-markup"));
                         QDBusMessage call = serviceCall(QStringLiteral("Notify"));
                         call << QStringLiteral("Vantrel Monitor") // app_name
                              << 0u                                 // replaces_id: a new notification
                              << QString()                          // app_icon: the server's default
                              << title                              // summary: plain text by definition
                              << (markup ? body.toHtmlEscaped() : body)
                              << QStringList() // no actions
                              << QVariantMap{{QStringLiteral("sound-name"), QStringLiteral("message-new-instant")}}
                              << -1; // expire_timeout: the server's default
                         whenAnswered(bus.asyncCall(call), [this](const QDBusMessage &) { reported_ = false; });
                     });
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
    QObject *context_ = new QObject; // lives on thread_; owns the reply watchers
    bool reported_ = false;
};

} // namespace

std::unique_ptr<Notifier> makeFreedesktopNotifier()
{
    return std::make_unique<FreedesktopNotifier>();
}

} // namespace vantrel
