// The status item over the StatusNotifierItem protocol, as KDE, XFCE and GNOME with the
// AppIndicator extension show it: the built program starts on an X desktop
// (with-x11-desktop.sh) whose private session bus (with-session-bus.sh) has a
// StatusNotifierWatcher with a host registered (with-sni-watcher.sh). The test reads
// the item and its menu as a panel does, through org.kde.StatusNotifierItem and
// com.canonical.dbusmenu.

#include "ChildProcesses.h"
#include "ProgramRunner.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

using namespace vantrel::testing;

namespace {

// Drives the built program's tray item over the session bus, from registration to exit. The test
// finds the item's service and path through the watcher, then reads its properties and menu afresh
// at each poll, so a change in the program shows up in the next read. A child process takes the
// program through running and done, while log lines and D-Bus reads are checked in turn. Clicks
// are sent by menu id, so the menu must have been read before one can be made. The last click
// quits the program, and the item must then leave the watcher's list.
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");


// Blocks for up to 10 seconds. A failure comes back as an error message, not an exception, so
// callers either check the type or read arguments that fall back to empty values.
QDBusMessage call(const QString &service, const QString &path, const QString &interface, const QString &method,
                  const QVariantList &arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    return QDBusConnection::sessionBus().call(message, QDBus::Block, 10000);
}

QStringList registeredItems()
{
    const QDBusMessage reply = call(QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
                                    QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                                    {QStringLiteral("org.kde.StatusNotifierWatcher"),
                                     QStringLiteral("RegisteredStatusNotifierItems")});
    // Properties.Get wraps its result in a variant, hence the unwrapping before the string list. A
    // reply without that variant yields an empty list.
    return reply.arguments().value(0).value<QDBusVariant>().variant().toStringList();
}

// One image of an icon: width, height and ARGB32 bytes in network order.
struct Pixmap
{
    int width = 0;
    int height = 0;
    QByteArray data;
    // Lets whole icon lists be compared with == and !=, which is how the test notices a changed
    // badge without knowing what it looks like.
    bool operator==(const Pixmap &other) const { return width == other.width && height == other.height && data == other.data; }
};

// Reads an array of (width, height, bytes) structures and leaves the argument's read position just
// behind it, although the argument is const. toolTipTitle() depends on that to reach the fields
// that follow.
QList<Pixmap> readPixmaps(const QDBusArgument &argument)
{
    QList<Pixmap> pixmaps;
    argument.beginArray();
    while (!argument.atEnd()) {
        Pixmap pixmap;
        argument.beginStructure();
        argument >> pixmap.width >> pixmap.height >> pixmap.data;
        argument.endStructure();
        pixmaps.append(pixmap);
    }
    argument.endArray();
    return pixmaps;
}

// Holds only the address of the item. Each method asks the program again, so the same Item can be
// polled for changes.
struct Item
{
    QString service;
    QString path;

    QVariantMap properties() const
    {
        const QDBusMessage reply = call(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                        QStringLiteral("GetAll"), {kItemInterface});
        // The map arrives still marshalled and needs qdbus_cast. Compound values inside it, such
        // as ToolTip and IconPixmap, stay QDBusArgument and are unpacked by the methods below.
        return qdbus_cast<QVariantMap>(reply.arguments().value(0));
    }
    QString toolTipTitle() const
    {
        const QDBusArgument toolTip = properties().value(QStringLiteral("ToolTip")).value<QDBusArgument>();
        QString icon, title, text;
        toolTip.beginStructure();
        toolTip >> icon;
        // The pixmaps are not wanted here, but the fields can only be read in order: icon name,
        // pixmaps, title, text. Without this read the title would be taken from the wrong
        // position.
        readPixmaps(toolTip);
        toolTip >> title >> text;
        toolTip.endStructure();
        return title;
    }
    QList<Pixmap> iconPixmaps() const
    {
        return readPixmaps(properties().value(QStringLiteral("IconPixmap")).value<QDBusArgument>());
    }
};

// A dbusmenu node: its id, its properties (label, type, toggle-type, ...) and children.
struct MenuNode
{
    int id = 0;
    QVariantMap properties;
    QList<MenuNode> children;

    QString label() const
    {
        if (properties.value(QStringLiteral("type")).toString() == QLatin1String("separator"))
            return QStringLiteral("---");
        return properties.value(QStringLiteral("label")).toString();
    }
    QStringList labels() const
    {
        QStringList out;
        for (const MenuNode &child : children)
            out.append(child.label());
        return out;
    }
    // Searches depth first: a child, then everything below it, then the next child. The node it is
    // called on is not tested itself. The pointer refers into this tree and is dead once the tree
    // is assigned anew.
    const MenuNode *find(const QString &label) const
    {
        for (const MenuNode &child : children) {
            if (child.label() == label)
                return &child;
            if (const MenuNode *deeper = child.find(label))
                return deeper;
        }
        return nullptr;
    }
};

// A node is a structure of id, property map and an array of children. Each child is wrapped in a
// variant that holds the same structure again, so the function unwraps it and calls itself.
MenuNode readNode(const QDBusArgument &argument)
{
    MenuNode node;
    argument.beginStructure();
    argument >> node.id >> node.properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        node.children.append(readNode(child.variant().value<QDBusArgument>()));
    }
    argument.endArray();
    argument.endStructure();
    return node;
}

MenuNode layout(const QString &service, const QString &menuPath)
{
    // The panel says the menu is about to open, then reads it whole.
    call(service, menuPath, kMenuInterface, QStringLiteral("AboutToShow"), {0});
    // Parent 0 is the root, depth -1 asks for all levels, and the empty name list asks for all
    // properties. The reply carries a revision number first, so the tree is argument 1. An error
    // gives a node without children, in which find() returns null and a polling caller tries
    // again.
    const QDBusMessage reply = call(service, menuPath, kMenuInterface, QStringLiteral("GetLayout"),
                                    {0, -1, QStringList()});
    if (reply.type() != QDBusMessage::ReplyMessage)
        return {};
    return readNode(reply.arguments().value(1).value<QDBusArgument>());
}

// The event's signature needs a variant as data and an unsigned 32-bit timestamp, hence the
// explicit QDBusVariant and uint.
void click(const QString &service, const QString &menuPath, int id)
{
    call(service, menuPath, kMenuInterface, QStringLiteral("Event"),
         {id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), uint(QDateTime::currentSecsSinceEpoch())});
}

TEST(StatusNotifierItem, RegistersShowsTheStateAndIsDrivenThroughItsMenu)
{
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run me through the wrappers (see CMakeLists.txt)";
    // The list must start out empty, because the first item to appear is later taken to be the
    // program's.
    ASSERT_TRUE(registeredItems().isEmpty());

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.remove(QStringLiteral("VANTREL_DATABASE_URL"));
    ProgramRunner program(environment);
    ASSERT_TRUE(program.writePreferences("[General]\nfirstLaunchDone=true\npairingCode=SNI-123-0a1b2c3d\n"));
    ASSERT_TRUE(program.start());

    // The item registers with the watcher, from the program's own connection.
    ASSERT_TRUE(QTest::qWaitFor([] { return !registeredItems().isEmpty(); }, 20000)) << program.lines().join('\n').toStdString();
    const QString registered = registeredItems().first();
    // The entry joins service and path: ":1.42/StatusNotifierItem" splits at the first slash into
    // ":1.42" and "/StatusNotifierItem", the slash staying with the path.
    const qsizetype slash = registered.indexOf(QLatin1Char('/'));
    const Item item{registered.left(slash), registered.mid(slash)};
    // The bus itself names the process that owns the service, which ties the item to the program
    // started above.
    EXPECT_EQ(QDBusConnection::sessionBus().interface()->servicePid(item.service).value(),
              uint(program.process().processId()));

    const QVariantMap properties = item.properties();
    EXPECT_EQ(properties.value(QStringLiteral("Title")).toString(), QStringLiteral("Vantrel Monitor"));
    EXPECT_EQ(properties.value(QStringLiteral("Status")).toString(), QStringLiteral("Active"));
    EXPECT_EQ(properties.value(QStringLiteral("Category")).toString(), QStringLiteral("ApplicationStatus"));
    const QString menuPath = properties.value(QStringLiteral("Menu")).value<QDBusObjectPath>().path();
    EXPECT_EQ(menuPath, QStringLiteral("/MenuBar"));
    EXPECT_EQ(item.toolTipTitle(), QStringLiteral("Vantrel Monitor"));
    const QList<Pixmap> idle = item.iconPixmaps();
    ASSERT_FALSE(idle.isEmpty());
    EXPECT_GT(idle.first().width, 0);
    // ARGB32 takes four bytes per pixel, so a 22 by 22 image must have 1936 bytes.
    EXPECT_EQ(idle.first().data.size(), idle.first().width * idle.first().height * 4);

    // An instance works, then finishes: the tooltip carries the status title and the
    // icon's badge changes with each state. (Assertions look at words and changes,
    // because real claude processes of this machine may show up too.)
    ClaudeChildren children;
    const pid_t pid = children.start(QStringLiteral(VANTREL_ACTIVITY_CHILD),
                                     {"idle", "4", "busy", "14", "idle", "600"});
    // Matching on the child's pid keeps lines about other processes from ending the wait. The
    // index returned is where the search for DONE begins.
    const int running = program.waitForLine(
        [pid](const QString &l) { return l.startsWith(QStringLiteral("📊 Process %1 → RUNNING").arg(pid)); }, 60000);
    ASSERT_GE(running, 0) << program.lines().join('\n').toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return item.toolTipTitle().contains(QStringLiteral("Running")); }, 10000))
        << item.toolTipTitle().toStdString();
    // The lambda stores each read in busy, so the image that ended the wait remains for comparison
    // with the done state.
    QList<Pixmap> busy;
    EXPECT_TRUE(QTest::qWaitFor([&] { return (busy = item.iconPixmaps()) != idle; }, 10000)) << "the icon did not change";

    const int done = program.waitForLine(
        [pid](const QString &l) { return l.startsWith(QStringLiteral("✅ Process %1 → DONE").arg(pid)); }, 60000, running);
    ASSERT_GE(done, 0) << program.lines().mid(running).join('\n').toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return item.iconPixmaps() != busy; }, 10000)) << "the icon did not change at done";

    // The menu, read and driven as a panel does.
    MenuNode menu;
    // Each try replaces menu, and the tree in which Quit was found is the one examined below.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (menu = layout(item.service, menuPath)).find(QStringLiteral("Quit")); }, 10000));
    // Without a database (none in the environment, none in the test build) the menu says
    // so; notifications never switched, it says they are off.
    EXPECT_EQ(menu.labels().mid(menu.labels().size() - 5),
              (QStringList{"---", "Notifications are off — Settings → Enable Notifications",
                           "Phone mirror off: no database set — Settings → Phone…", "Settings", "Quit"}));
    const MenuNode *settings = menu.find(QStringLiteral("Settings"));
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->labels(), (QStringList{"Enable Notifications", "Start at Login", "🧪 Test: Force Done Status", "---",
                                               "📱 Show Pairing Code", "🔄 Generate New Code", "Phone…", "Alerts…", "---", "Feedback"}));
    const MenuNode *startAtLogin = menu.find(QStringLiteral("Start at Login"));
    ASSERT_NE(startAtLogin, nullptr);
    EXPECT_EQ(startAtLogin->properties.value(QStringLiteral("toggle-type")).toString(), QStringLiteral("checkmark"));
    // A missing property would read as 0 too; the toggle-type check before it shows that the entry
    // really is a checkmark.
    EXPECT_EQ(startAtLogin->properties.value(QStringLiteral("toggle-state")).toInt(), 0);

    click(item.service, menuPath, startAtLogin->id);
    const QString entry = program.configFolder() + QStringLiteral("/autostart/dev.vantrel.Monitor.desktop");
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(entry); }, 10000)) << "no autostart entry after the click";
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // This assignment frees the old tree, so settings and startAtLogin must not be used
            // from here on. The entry is looked up again in each new tree, and Quit is looked up
            // afterwards for the same reason.
            menu = layout(item.service, menuPath);
            const MenuNode *now = menu.find(QStringLiteral("Start at Login"));
            return now && now->properties.value(QStringLiteral("toggle-state")).toInt() == 1;
        },
        10000));

    const MenuNode *quit = menu.find(QStringLiteral("Quit"));
    ASSERT_NE(quit, nullptr);
    click(item.service, menuPath, quit->id);
    // Exit code 0 shows that the menu entry ended the program in an orderly way, not by a crash or
    // a signal.
    EXPECT_EQ(program.waitForExit(15000), 0) << program.lines().mid(done).join('\n').toStdString();
    EXPECT_TRUE(QTest::qWaitFor([] { return registeredItems().isEmpty(); }, 10000)) << "the item outlived the program";
}

} // namespace
