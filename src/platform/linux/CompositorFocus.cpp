// The terminal's window through the Wayland compositor: a KWin script, sway's IPC socket,
// Hyprland's hyprctl. Each is tried only where its compositor runs; each targets the
// nearest of the process and its ancestors that owns a window (the terminal emulator).

#include "FocusChain.h"
#include "FocusSupport.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryFile>
#include <QTimer>

#include <cstring>

namespace vantrel {
namespace {

using focus::selfAndAncestors;

// Bounds each single wait or call, not a whole step, so a step with several exchanges can take
// several times this long.
constexpr int kTimeoutMs = focus::kCommandTimeoutMs;

// The first of pid and its ancestors that is among `owners`; 0 when none is.
qint64 nearestOwner(qint64 pid, const QSet<qint64> &owners)
{
    // The chain runs from pid outwards, so the first match is the closest window owner. With chain
    // 300, 200, 100 and owners {100, 200} the result is 200.
    for (const qint64 candidate : selfAndAncestors(pid)) {
        if (owners.contains(candidate))
            return candidate;
    }
    return 0;
}

// --- sway: the i3 IPC protocol on the socket in SWAYSOCK ("i3-ipc", payload length and
// message type in native byte order, then the payload; the reply has the same header).
class SwayIpc
{
public:
    // These values go out in the header, and request() expects the same number back in the reply.
    enum Type : quint32 { RunCommand = 0, GetTree = 4 };

    // Only starts the connection; connected() has to succeed before request() is used.
    explicit SwayIpc(const QString &path) { m_socket.connectToServer(path); }
    bool connected() { return m_socket.waitForConnected(kTimeoutMs); }
    QString error() const { return m_socket.errorString(); }

    // Sends one message and reads its one reply. Returns nullopt when the write or read times out,
    // or the reply header or length is wrong. A body that is not JSON still comes back, as a null
    // document, so callers must check what it holds.
    std::optional<QJsonDocument> request(Type type, const QByteArray &payload)
    {
        QByteArray message("i3-ipc");
        // For "[pid=1234] focus" the header is {16, 0}, and the message is 6 + 8 + 16 = 30 bytes.
        const quint32 header[2] = {quint32(payload.size()), quint32(type)};
        message.append(reinterpret_cast<const char *>(header), sizeof header);
        message.append(payload);
        m_socket.write(message);
        if (!m_socket.waitForBytesWritten(kTimeoutMs))
            return std::nullopt;
        // One deadline covers header and body together, so a reply that trickles in cannot restart
        // the wait.
        const QDeadlineTimer deadline(kTimeoutMs);
        const QByteArray head = readExactly(14, deadline);
        if (head.size() != 14 || !head.startsWith("i3-ipc"))
            return std::nullopt;
        quint32 replyHeader[2];
        // Copied rather than cast, since the two numbers start at byte 6, which need not be
        // aligned for a quint32.
        std::memcpy(replyHeader, head.constData() + 6, sizeof replyHeader);
        // The size is checked before the casts to int below: 64 MiB fits in an int, while an
        // arbitrary quint32 might not.
        if (replyHeader[1] != type || replyHeader[0] > 64u * 1024 * 1024)
            return std::nullopt;
        const QByteArray body = readExactly(int(replyHeader[0]), deadline);
        if (body.size() != int(replyHeader[0]))
            return std::nullopt;
        return QJsonDocument::fromJson(body);
    }

private:
    // Returns fewer than size bytes when the deadline passes or the socket closes, so callers
    // compare the length. A size of 0 returns at once.
    QByteArray readExactly(int size, const QDeadlineTimer &deadline)
    {
        QByteArray data;
        while (data.size() < size) {
            // Buffered bytes are taken first: header and body often arrive together, and
            // waitForReadyRead() would then wait for new data that never comes.
            if (m_socket.bytesAvailable() == 0 && !m_socket.waitForReadyRead(int(deadline.remainingTime())))
                break;
            data += m_socket.read(size - data.size());
        }
        return data;
    }

    QLocalSocket m_socket;
};

// Walks the tree depth first and adds to the one shared set. Containers without a pid add nothing
// themselves but are still searched; a missing child array reads as empty and ends the recursion.
void collectViewPids(const QJsonObject &node, QSet<qint64> *pids)
{
    if (node.contains(QStringLiteral("pid")))
        pids->insert(node.value(QStringLiteral("pid")).toInteger());
    // Sway lists floating windows apart from tiled ones, so a terminal that floats is found only
    // through the second array.
    for (const char *children : {"nodes", "floating_nodes"}) {
        for (const QJsonValue &child : node.value(QLatin1String(children)).toArray())
            collectViewPids(child.toObject(), pids);
    }
}

// Asks for the window tree, picks the nearest owner from it, then sends the focus command over the
// same connection.
class SwayStep final : public FocusStep
{
public:
    FocusStepResult focus(qint64 pid, const FocusContext &) override
    {
        const QString path = qEnvironmentVariable("SWAYSOCK");
        if (path.isEmpty())
            return FocusStepResult::notHere();
        SwayIpc ipc(path);
        if (!ipc.connected())
            return FocusStepResult::failed(QStringLiteral("sway: cannot connect to its IPC socket: ") + ipc.error());
        const std::optional<QJsonDocument> tree = ipc.request(SwayIpc::GetTree, {});
        if (!tree || !tree->isObject())
            return FocusStepResult::failed(QStringLiteral("sway: no answer to GET_TREE"));
        QSet<qint64> owners;
        collectViewPids(tree->object(), &owners);
        const qint64 owner = nearestOwner(pid, owners);
        if (owner == 0)
            return FocusStepResult::failed(
                QStringLiteral("sway: no window belongs to process %1 or to any of its parent processes").arg(pid));
        // The criterion holds only a number taken from the tree, so nothing in it needs quoting.
        const std::optional<QJsonDocument> reply =
            ipc.request(SwayIpc::RunCommand, QByteArray("[pid=") + QByteArray::number(owner) + "] focus");
        // RUN_COMMAND answers with an array of one result per command, and one command was sent.
        // No reply, or an empty array, gives an empty object, which reads as success false and
        // ends in the failure below.
        const QJsonObject first = reply ? reply->array().at(0).toObject() : QJsonObject();
        if (!first.value(QStringLiteral("success")).toBool())
            return FocusStepResult::failed(QStringLiteral("sway: focus refused: ")
                                           + first.value(QStringLiteral("error")).toString());
        return FocusStepResult::done(QStringLiteral("window raised by sway"));
    }
};

// --- Hyprland: hyprctl lists the clients with their pids and focuses one by pid.
class HyprlandStep final : public FocusStep
{
public:
    // Runs hyprctl twice, first to list the clients and then to focus the owner. Each run has its
    // own time limit.
    FocusStepResult focus(qint64 pid, const FocusContext &) override
    {
        if (qEnvironmentVariableIsEmpty("HYPRLAND_INSTANCE_SIGNATURE"))
            return FocusStepResult::notHere();
        const focus::CommandRun clients =
            focus::runCommand(QStringLiteral("hyprctl"), {QStringLiteral("-j"), QStringLiteral("clients")});
        if (!clients.ok)
            return FocusStepResult::failed(QStringLiteral("Hyprland: ") + clients.failure);
        QSet<qint64> owners;
        // Output that does not parse gives an empty array and so no owners. A client without a pid
        // adds 0, which cannot match because selfAndAncestors() yields only pids above 1.
        for (const QJsonValue &client : QJsonDocument::fromJson(clients.output.toUtf8()).array())
            owners.insert(client.toObject().value(QStringLiteral("pid")).toInteger());
        const qint64 owner = nearestOwner(pid, owners);
        if (owner == 0)
            return FocusStepResult::failed(
                QStringLiteral("Hyprland: no window belongs to process %1 or to any of its parent processes").arg(pid));
        const focus::CommandRun run = focus::runCommand(
            QStringLiteral("hyprctl"),
            {QStringLiteral("dispatch"), QStringLiteral("focuswindow"), QStringLiteral("pid:%1").arg(owner)});
        // Exit status 0 is not enough: the printed text must be "ok" too, otherwise that text
        // becomes the reason for the failure.
        if (!run.ok || run.output.trimmed() != QLatin1String("ok"))
            return FocusStepResult::failed(QStringLiteral("Hyprland: ")
                                           + (run.ok ? run.output.trimmed() : run.failure));
        return FocusStepResult::done(QStringLiteral("window raised by Hyprland"));
    }
};

// --- KWin: a script loaded over D-Bus finds the window by pid, activates it and calls
// back with the pid it activated (0: none).
class ScriptReply final : public QDBusVirtualObject
{
public:
    // Has three states: empty until the script calls back, 0 when it found no window, otherwise
    // the pid whose window it activated.
    std::optional<qint64> activated;
    QEventLoop loop;

    // Receives the calls made to the registered path. Returning false tells Qt the message was not
    // handled, so Qt answers the caller with an error.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.member() != QLatin1String("activated") || message.arguments().isEmpty())
            return false;
        activated = message.arguments().first().toLongLong();
        // Qt sends no reply of its own for a message handled here, so a caller that wants one is
        // answered explicitly.
        if (message.isReplyRequired())
            connection.send(message.createReply());
        // Has no effect while the loop is not running, which is why KWinStep looks at activated
        // before it starts the loop.
        loop.quit();
        return true;
    }
    QString introspect(const QString &) const override { return {}; }
};

// Builds the script text. Pids are the outer loop, so the nearest process wins whatever order KWin
// lists its windows in. Pids 300 and 200 become "var pids = [300, 200];", and an empty list finds
// nothing and reports 0. The three-argument arg() fills all places in one pass, so a "%" inside a
// value is not expanded again.
QString kwinScript(const QList<qint64> &pids, const QString &replyService, const QString &replyPath)
{
    QStringList numbers;
    for (const qint64 pid : pids)
        numbers.append(QString::number(pid));
    // Plasma 6 names them windowList()/activeWindow, Plasma 5 clientList()/activeClient.
    return QStringLiteral(R"(var pids = [%1];
var windows = workspace.windowList ? workspace.windowList() : workspace.clientList();
var found = null;
for (var p = 0; p < pids.length && !found; ++p) {
    for (var i = 0; i < windows.length; ++i) {
        if (windows[i].pid === pids[p] && !windows[i].deleted && (windows[i].normalWindow || windows[i].dialog)) {
            found = windows[i];
            break;
        }
    }
}
if (found) {
    if (found.minimized)
        found.minimized = false;
    if ("activeWindow" in workspace)
        workspace.activeWindow = found;
    else
        workspace.activeClient = found;
}
callDBus("%2", "%3", "org.vantrel.FocusReply", "activated", found ? found.pid : 0);
)")
        .arg(numbers.join(QStringLiteral(", ")), replyService, replyPath);
}

// Registers a reply object, writes the script to a temporary file, has KWin load and run it, then
// waits for the callback. The guards and locals undo this in reverse order on every return: the
// script is unloaded, the file removed, the reply path released.
class KWinStep final : public FocusStep
{
public:
    FocusStepResult focus(qint64 pid, const FocusContext &) override
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        const QString kwin = QStringLiteral("org.kde.KWin");
        if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(kwin).value())
            return FocusStepResult::notHere();

        // Gives each attempt its own script name and reply path, so a late callback from an
        // attempt that timed out cannot be taken for the answer to the next. The second attempt of
        // process 4242 uses vantrel-focus-4242-2 and /org/vantrel/FocusReply2.
        static int serial = 0;
        const QString name = QStringLiteral("vantrel-focus-%1-%2").arg(QCoreApplication::applicationPid()).arg(++serial);
        const QString replyPath = QStringLiteral("/org/vantrel/FocusReply%1").arg(serial);
        ScriptReply reply;
        // Done before the script is loaded, so that its callback finds a receiver.
        if (!bus.registerVirtualObject(replyPath, &reply))
            return FocusStepResult::failed(QStringLiteral("KWin: cannot take a reply path on the session bus"));
        // Declared after reply and therefore run before reply is destroyed; the bus never keeps a
        // pointer to a dead object.
        const auto unregister = qScopeGuard([&] { bus.unregisterObject(replyPath); });

        // KWin opens the script by path, so the file must outlive the load and run calls; it is
        // deleted when this object goes out of scope.
        QTemporaryFile file(QDir::tempPath() + QStringLiteral("/vantrel-focus-XXXXXX.js"));
        if (!file.open())
            return FocusStepResult::failed(QStringLiteral("KWin: cannot write its script: ") + file.errorString());
        file.write(kwinScript(selfAndAncestors(pid), bus.baseService(), replyPath).toUtf8());
        // The file stays open here, and without the flush KWin could read an empty or partial
        // script.
        file.flush();

        // Blocks for at most kTimeoutMs. A D-Bus error or a timeout comes back as an error
        // message, so callers test for ReplyMessage.
        const auto call = [&](const QString &path, const QString &interface, const QString &method,
                              const QVariantList &arguments) {
            QDBusMessage message = QDBusMessage::createMethodCall(kwin, path, interface, method);
            message.setArguments(arguments);
            return bus.call(message, QDBus::Block, kTimeoutMs);
        };
        const QString scripting = QStringLiteral("org.kde.kwin.Scripting");
        const QDBusMessage loaded =
            call(QStringLiteral("/Scripting"), scripting, QStringLiteral("loadScript"), {file.fileName(), name});
        // A negative id counts as not loaded, so the object paths below are built only from ids of
        // 0 and up.
        if (loaded.type() != QDBusMessage::ReplyMessage || loaded.arguments().isEmpty()
            || loaded.arguments().first().toInt() < 0)
            return FocusStepResult::failed(QStringLiteral("KWin: the script was not loaded ") + loaded.errorMessage());
        const auto unload = qScopeGuard(
            [&] { call(QStringLiteral("/Scripting"), scripting, QStringLiteral("unloadScript"), {name}); });
        const int id = loaded.arguments().first().toInt();
        // Plasma 6 puts the script's object under /Scripting, Plasma 5 at the root.
        QDBusMessage ran = call(QStringLiteral("/Scripting/Script%1").arg(id), QStringLiteral("org.kde.kwin.Script"),
                                QStringLiteral("run"), {});
        // For id 3 the first try is /Scripting/Script3 and this one is /3. It is made only when
        // the first call failed, so a script that has run is not started twice.
        if (ran.type() != QDBusMessage::ReplyMessage)
            ran = call(QStringLiteral("/%1").arg(id), QStringLiteral("org.kde.kwin.Script"), QStringLiteral("run"), {});
        if (ran.type() != QDBusMessage::ReplyMessage)
            return FocusStepResult::failed(QStringLiteral("KWin: the script did not run: ") + ran.errorMessage());
        // The callback may already have been handled by now; its quit() would be lost, and the
        // loop would sit out the whole timeout.
        if (!reply.activated) {
            // On timeout the loop ends with activated still empty, which the next check reports.
            // The timer is tied to the loop, so it cannot fire on one that is gone.
            QTimer::singleShot(kTimeoutMs, &reply.loop, &QEventLoop::quit);
            reply.loop.exec();
        }
        if (!reply.activated)
            return FocusStepResult::failed(QStringLiteral("KWin: its script did not answer within %1 s").arg(kTimeoutMs / 1000));
        if (*reply.activated == 0)
            return FocusStepResult::failed(
                QStringLiteral("KWin: no window belongs to process %1 or to any of its parent processes").arg(pid));
        return FocusStepResult::done(QStringLiteral("window raised by KWin"));
    }
};

// Last: where no step could raise the window, why not, for the alert.
class WaylandLimitStep final : public FocusStep
{
public:
    // Raises nothing: every path returns notHere(), with an explanation only on Wayland sessions
    // that none of the steps above covers.
    FocusStepResult focus(qint64, const FocusContext &) override
    {
        const QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
        // Where a compositor step applies, its own failure says why.
        if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") || !qEnvironmentVariableIsEmpty("SWAYSOCK")
            || !qEnvironmentVariableIsEmpty("HYPRLAND_INSTANCE_SIGNATURE")
            || desktop.contains(QLatin1String("KDE"), Qt::CaseInsensitive))
            return FocusStepResult::notHere();
        // XDG_CURRENT_DESKTOP can be a colon-separated list such as "ubuntu:GNOME", hence a search
        // within it rather than a comparison.
        if (desktop.contains(QLatin1String("GNOME"), Qt::CaseInsensitive))
            return FocusStepResult::notHere(
                QStringLiteral("GNOME Shell lets no other program raise a window without a Shell extension."));
        return FocusStepResult::notHere(
            QStringLiteral("This Wayland compositor (%1) offers other programs no way to raise a window.")
                .arg(desktop.isEmpty() ? QStringLiteral("unknown") : desktop));
    }
};

} // namespace

// A step whose compositor is absent returns notHere() before it changes anything, so all three can
// be listed on any desktop.
std::vector<std::unique_ptr<FocusStep>> makeCompositorSteps()
{
    std::vector<std::unique_ptr<FocusStep>> steps;
    steps.push_back(std::make_unique<KWinStep>());
    steps.push_back(std::make_unique<SwayStep>());
    steps.push_back(std::make_unique<HyprlandStep>());
    return steps;
}

// Built apart from the steps above so that the caller can place it after all others.
std::unique_ptr<FocusStep> makeWaylandLimitStep()
{
    return std::make_unique<WaylandLimitStep>();
}

} // namespace vantrel
