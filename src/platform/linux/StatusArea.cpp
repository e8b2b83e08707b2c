// Whether the desktop's status area is up, asked without Qt: Qt fixes its answer
// (StatusNotifierItem or not) at its first question, so the program asks here while
// it waits at login and lets Qt ask only once the panel is there.

#include "Desktop.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include <xcb/xcb.h>

namespace vantrel {
namespace {

// A StatusNotifierWatcher with a host registered: what Qt requires for StatusNotifierItem.
bool statusNotifierHostRegistered()
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
    if (!bus.isConnected())
        return false;
    // Short time limits: the caller polls while it waits, and a hung bus must not
    // hold it past its own limit.
    QDBusMessage owned = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                        QStringLiteral("/org/freedesktop/DBus"),
                                                        QStringLiteral("org.freedesktop.DBus"),
                                                        QStringLiteral("NameHasOwner"));
    owned.setArguments({watcher});
    const QDBusMessage ownedReply = bus.call(owned, QDBus::Block, 1000);
    if (ownedReply.type() != QDBusMessage::ReplyMessage || !ownedReply.arguments().value(0).toBool())
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(watcher, QStringLiteral("/StatusNotifierWatcher"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get.setArguments({watcher, QStringLiteral("IsStatusNotifierHostRegistered")});
    const QDBusMessage reply = bus.call(get, QDBus::Block, 1000);
    return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).value<QDBusVariant>().variant().toBool();
}

// An XEmbed system tray: the owner of the _NET_SYSTEM_TRAY_S<screen> selection.
bool xembedTrayRunning()
{
    int screen = 0;
    xcb_connection_t *connection = xcb_connect(nullptr, &screen);
    bool running = false;
    if (connection && xcb_connection_has_error(connection) == 0) {
        const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen);
        xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, uint16_t(name.size()), name.constData()), nullptr);
        if (atom) {
            xcb_get_selection_owner_reply_t *owner =
                xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
            running = owner && owner->owner != XCB_NONE;
            free(owner);
            free(atom);
        }
    }
    if (connection)
        xcb_disconnect(connection);
    return running;
}

} // namespace

bool statusAreaAvailable()
{
    return statusNotifierHostRegistered() || (!qEnvironmentVariableIsEmpty("DISPLAY") && xembedTrayRunning());
}

} // namespace vantrel
