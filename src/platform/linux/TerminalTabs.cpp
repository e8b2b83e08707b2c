// The place of a process inside its terminal, from the variables the terminal put in the
// environment of the session's shell: tmux, kitty, WezTerm, Konsole, GNOME Terminal.
// Only numbers and ids checked against their form go into commands and D-Bus calls.

#include "FocusChain.h"
#include "FocusSupport.h"
#include "TmuxFocus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QRegularExpression>
#include <QStandardPaths>

namespace vantrel {
namespace {

using focus::CommandRun;
using focus::environmentOf;
using focus::isPlainPath;
using focus::runCommand;
using focus::wholeNumber;

// Each D-Bus call here blocks its thread until a reply or this limit, so a terminal that hangs
// delays the step by a bounded time. The limit is shared with the external commands.
constexpr int kDBusTimeoutMs = focus::kCommandTimeoutMs;

// Turns the outcome of selectTmuxPane into a step result. Unlike the other steps here it uses the
// context, for the pane, and it can hand on a client pid or the name of a detached session.
class TmuxStep final : public FocusStep
{
public:
    FocusStepResult focus(qint64 pid, const FocusContext &context) override
    {
        const TmuxFocusOutcome tmux = selectTmuxPane(pid, context.tmuxPane);
        // The two-argument arg() fills both places in one pass, so a session whose own name
        // contains "%1" is shown unchanged. The text is used only for the outcomes where a pane
        // was selected.
        const QString what = QStringLiteral("pane %1 of tmux session '%2' selected").arg(tmux.pane, tmux.session);
        switch (tmux.kind) {
        case TmuxFocusOutcome::Kind::NotInTmux:
            return FocusStepResult::notHere();
        case TmuxFocusOutcome::Kind::Selected:
            // Processes in a pane descend from the tmux server, not from the terminal that
            // displays them. The client's pid goes along as the link to that terminal.
            return FocusStepResult::done(what, tmux.clientPid);
        // The pane was selected but no client displays the session, so this still counts as done.
        // The result carries no client pid and names the session instead, which lets the caller
        // tell the two cases apart.
        case TmuxFocusOutcome::Kind::NoClient: {
            FocusStepResult result = FocusStepResult::done(what);
            result.detachedSession = tmux.session;
            return result;
        }
        case TmuxFocusOutcome::Kind::Failed:
            break;
        }
        FocusStepResult failure = FocusStepResult::failed(QStringLiteral("tmux: ") + tmux.detail);
        // In a tmux pane the variables of kitty, WezTerm and the like can stem from the terminal
        // that started the server, not the one now showing the session. This flag marks the
        // failure as one the later tab steps must not follow up.
        failure.endsTabSteps = true;
        return failure;
    }
};

// kitty with remote control on: KITTY_WINDOW_ID and the socket it listens on.
class KittyStep final : public FocusStep
{
public:
    // Only a missing KITTY_WINDOW_ID means "not in kitty". Once it is there, each problem is
    // reported as a failure with its reason.
    FocusStepResult focus(qint64 pid, const FocusContext &) override
    {
        // Reads the environment of the target process, not of this program, which may have been
        // started from somewhere else.
        const auto environment = environmentOf(pid);
        const QByteArray id = environment.value("KITTY_WINDOW_ID");
        if (id.isEmpty())
            return FocusStepResult::notHere();
        const QByteArray listenOn = environment.value("KITTY_LISTEN_ON");
        const std::optional<int> window = wholeNumber(id);
        if (!window)
            return FocusStepResult::failed(QStringLiteral("kitty: KITTY_WINDOW_ID is not a number"));
        if (listenOn.isEmpty())
            return FocusStepResult::failed(QStringLiteral("kitty: remote control is off (no KITTY_LISTEN_ON)"));
        if (!isPlainPath(listenOn))
            return FocusStepResult::failed(QStringLiteral("kitty: KITTY_LISTEN_ON is not a socket address"));
        // Newer kitty ships the remote control as "kitten @", older as "kitty @".
        const bool kitten = !QStandardPaths::findExecutable(QStringLiteral("kitten")).isEmpty();
        // The list starts at "@", so it fits either program name. The address is joined to "--to="
        // and stays one argument. For window 3 the list ends in: focus-window --match id:3.
        QStringList arguments{QStringLiteral("@"), QStringLiteral("--to=") + QString::fromLatin1(listenOn),
                              QStringLiteral("focus-window"), QStringLiteral("--match"),
                              QStringLiteral("id:%1").arg(*window)};
        const CommandRun run = runCommand(kitten ? QStringLiteral("kitten") : QStringLiteral("kitty"), arguments);
        if (!run.ok)
            return FocusStepResult::failed(QStringLiteral("kitty: ") + run.failure);
        return FocusStepResult::done(QStringLiteral("kitty window %1 is now current").arg(*window));
    }
};

// WezTerm: WEZTERM_PANE, and the mux socket of the GUI that shows it.
class WezTermStep final : public FocusStep
{
public:
    FocusStepResult focus(qint64 pid, const FocusContext &) override
    {
        const auto environment = environmentOf(pid);
        const QByteArray paneText = environment.value("WEZTERM_PANE");
        if (paneText.isEmpty())
            return FocusStepResult::notHere();
        const std::optional<int> pane = wholeNumber(paneText);
        // Tests for a missing value, not for zero: pane 0 is a valid WezTerm id.
        if (!pane)
            return FocusStepResult::failed(QStringLiteral("WezTerm: WEZTERM_PANE is not a number"));
        // The command keeps this program's own environment, such as PATH, and takes over just the
        // socket from the target process, so that it reaches the instance holding the pane.
        QProcessEnvironment commandEnvironment = QProcessEnvironment::systemEnvironment();
        const QByteArray socket = environment.value("WEZTERM_UNIX_SOCKET");
        if (!socket.isEmpty()) {
            if (!isPlainPath(socket))
                return FocusStepResult::failed(QStringLiteral("WezTerm: WEZTERM_UNIX_SOCKET is not a socket path"));
            commandEnvironment.insert(QStringLiteral("WEZTERM_UNIX_SOCKET"), QString::fromLatin1(socket));
        }
        const CommandRun run = runCommand(QStringLiteral("wezterm"),
                                          {QStringLiteral("cli"), QStringLiteral("activate-pane"),
                                           QStringLiteral("--pane-id"), QString::number(*pane)},
                                          commandEnvironment);
        if (!run.ok)
            return FocusStepResult::failed(QStringLiteral("WezTerm: ") + run.failure);
        return FocusStepResult::done(QStringLiteral("WezTerm pane %1 is now active").arg(*pane));
    }
};

// Accepts a unique name such as ":1.42" or a well-known name of at least two dotted parts, such as
// "org.kde.konsole-1234". A bare "konsole" or an empty value is refused. 255 characters is the
// longest name D-Bus allows.
bool isBusName(const QByteArray &name)
{
    static const QRegularExpression form(QStringLiteral("^(:[0-9]+\\.[0-9]+|[A-Za-z_][A-Za-z0-9_-]*(\\.[A-Za-z_][A-Za-z0-9_-]*)+)$"));
    return name.size() < 256 && form.match(QString::fromLatin1(name)).hasMatch();
}

// The number at the end of "/Windows/2" or "/Sessions/3".
std::optional<int> numberAfter(const QByteArray &path, const QByteArray &prefix)
{
    if (!path.startsWith(prefix))
        return std::nullopt;
    // "/Windows/2" with the prefix "/Windows/" leaves "2". A wrong prefix and a bad number both
    // give an empty result, so callers need a single check.
    return wholeNumber(path.mid(prefix.size()));
}

// Konsole: its window object on the session bus makes a session the current tab.
class KonsoleStep final : public FocusStep
{
public:
    FocusStepResult focus(qint64 pid, const FocusContext &) override
    {
        const auto environment = environmentOf(pid);
        const QByteArray service = environment.value("KONSOLE_DBUS_SERVICE");
        const QByteArray windowPath = environment.value("KONSOLE_DBUS_WINDOW");
        const QByteArray sessionPath = environment.value("KONSOLE_DBUS_SESSION");
        // All three variables are needed to address a tab, so a partial set counts as not being in
        // Konsole.
        if (service.isEmpty() || windowPath.isEmpty() || sessionPath.isEmpty())
            return FocusStepResult::notHere();
        const std::optional<int> window = numberAfter(windowPath, "/Windows/");
        const std::optional<int> session = numberAfter(sessionPath, "/Sessions/");
        if (!isBusName(service) || !window || !session)
            return FocusStepResult::failed(QStringLiteral("Konsole: its D-Bus variables are not in the expected form"));
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return FocusStepResult::failed(QStringLiteral("Konsole: no session bus"));
        // The object path is rebuilt from the parsed number, not copied from the variable.
        // "/Windows/1" and "/Sessions/3" become setCurrentSession(3) on /Windows/1.
        QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(service),
                                                           QStringLiteral("/Windows/%1").arg(*window),
                                                           QStringLiteral("org.kde.konsole.Window"),
                                                           QStringLiteral("setCurrentSession"));
        // Sent as a signed 32-bit integer, since the argument's type is part of the D-Bus
        // signature.
        call << *session;
        const QDBusMessage reply = bus.call(call, QDBus::Block, kDBusTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage)
            return FocusStepResult::failed(QStringLiteral("Konsole: ") + reply.errorMessage());
        return FocusStepResult::done(QStringLiteral("tab %1 of Konsole window %2 is now current").arg(*session).arg(*window));
    }
};

// GNOME Terminal: its search provider presents a tab by the uuid in GNOME_TERMINAL_SCREEN.
class GnomeTerminalStep final : public FocusStep
{
public:
    FocusStepResult focus(qint64 pid, const FocusContext &) override
    {
        const auto environment = environmentOf(pid);
        const QByteArray screen = environment.value("GNOME_TERMINAL_SCREEN");
        if (screen.isEmpty())
            return FocusStepResult::notHere();
        // Captures only the uuid, the part that is passed on. The pattern takes lower-case hex
        // digits in groups of 8, 4, 4, 4 and 12.
        static const QRegularExpression form(QStringLiteral(
            "^/org/gnome/Terminal/screen/([0-9a-f]{8}_[0-9a-f]{4}_[0-9a-f]{4}_[0-9a-f]{4}_[0-9a-f]{12})$"));
        const QRegularExpressionMatch match = form.match(QString::fromLatin1(screen));
        QByteArray service = environment.value("GNOME_TERMINAL_SERVICE");
        // Without the variable the terminal's usual bus name serves. Both values then pass the
        // same name check.
        if (service.isEmpty())
            service = "org.gnome.Terminal";
        if (!match.hasMatch() || !isBusName(service))
            return FocusStepResult::failed(QStringLiteral("GNOME Terminal: its screen variables are not in the expected form"));
        // D-Bus object paths cannot contain hyphens, so the path spells the uuid with underscores:
        // "1a2b3c4d_0001_..." becomes "1a2b3c4d-0001-...".
        const QString uuid = match.captured(1).replace(QLatin1Char('_'), QLatin1Char('-'));
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return FocusStepResult::failed(QStringLiteral("GNOME Terminal: no session bus"));
        QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(service),
                                                           QStringLiteral("/org/gnome/Terminal/SearchProvider"),
                                                           QStringLiteral("org.gnome.Shell.SearchProvider2"),
                                                           QStringLiteral("ActivateResult"));
        // The arguments are the result's id, the search terms (none) and a timestamp. The uint()
        // matters: a plain 0 would be sent as a signed integer and change the signature.
        call << uuid << QStringList() << uint(0);
        const QDBusMessage reply = bus.call(call, QDBus::Block, kDBusTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage)
            return FocusStepResult::failed(QStringLiteral("GNOME Terminal: ") + reply.errorMessage());
        return FocusStepResult::done(QStringLiteral("GNOME Terminal tab %1 is now current").arg(uuid));
    }
};

} // namespace

// Builds a new set of steps on each call and gives the caller ownership. The steps have no fields
// and read the environment anew in each focus(), so one set can serve different processes.
std::vector<std::unique_ptr<FocusStep>> makeTerminalTabSteps()
{
    std::vector<std::unique_ptr<FocusStep>> steps;
    // tmux stands first because it must be settled before any terminal variables, possibly
    // outdated inside a pane, are looked at.
    steps.push_back(std::make_unique<TmuxStep>());
    steps.push_back(std::make_unique<KittyStep>());
    steps.push_back(std::make_unique<WezTermStep>());
    steps.push_back(std::make_unique<KonsoleStep>());
    steps.push_back(std::make_unique<GnomeTerminalStep>());
    return steps;
}

} // namespace vantrel
