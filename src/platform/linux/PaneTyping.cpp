// Answers typed into a claude session's own pane through its terminal's remote control:
// tmux, kitty, WezTerm, Konsole. The place comes from the variables the terminal put in the
// process's environment, each used only when its whole value has the form expected; the
// only text ever sent is a choice's key, one digit.

#include "FocusSupport.h"
#include "LinuxBackends.h"
#include "PromptTyping.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QRegularExpression>
#include <QStandardPaths>

namespace vantrel {
namespace {

using focus::CommandRun;
using focus::isPlainPath;
using focus::runCommand;
using focus::wholeNumber;

// Accepts a unique name such as ":1.42" or a dotted one such as "org.kde.konsole-1234"; a single
// word without a dot fails. D-Bus allows names of at most 255 bytes.
bool isBusName(const QByteArray &name)
{
    // Static, so the pattern is compiled once and not at each call.
    static const QRegularExpression form(
        QStringLiteral("^(:[0-9]+\\.[0-9]+|[A-Za-z_][A-Za-z0-9_-]*(\\.[A-Za-z_][A-Za-z0-9_-]*)+)$"));
    return name.size() < 256 && form.match(QString::fromLatin1(name)).hasMatch();
}

// Where a process's pane is, and how keys reach it.
struct Pane
{
    enum class Terminal { None, Tmux, Kitty, WezTerm, Konsole };
    // paneOf() sets this only after all the variables of that terminal have passed, so a Pane
    // other than None has the fields its terminal needs.
    Terminal terminal = Terminal::None;
    QString why;             // None: why there is no way
    QStringList tmuxSocket;  // {"-S", path}
    QString tmuxPane;        // "%3"
    QString kittyProgram;    // "kitten" or "kitty"
    QString kittyTo;         // its KITTY_LISTEN_ON
    int number = 0;          // kitty window, WezTerm pane, Konsole session
    // Passed to each wezterm run, since the socket goes to it as an environment variable and not
    // as an argument.
    QProcessEnvironment weztermEnvironment;
    QString konsoleService;
};

// The first terminal whose variables are present decides. If they are malformed the answer is None
// with a reason, never a try at the next terminal, because the keys could then go to a pane the
// process is not in. The order matters: tmux comes first, since a tmux server started inside kitty
// passes KITTY_WINDOW_ID on to its panes.
Pane paneOf(qint64 pid, const std::optional<QString> &tmuxHint)
{
    Pane pane;
    const QHash<QByteArray, QByteArray> environment = focus::environmentOf(pid);
    if (environment.isEmpty()) {
        pane.why = QStringLiteral("its environment cannot be read");
        return pane;
    }
    // Inside tmux the terminal's own variables are those of wherever the server was started:
    // only tmux can reach the pane.
    const QByteArray tmux = environment.value("TMUX");
    if (!tmux.isEmpty()) {
        const std::optional<QString> socket = focus::tmuxSocketOfVariable(tmux);
        QString id = QString::fromLatin1(environment.value("TMUX_PANE"));
        // A pane taken from the hint replaces the one in TMUX_PANE; a hint that yields none leaves
        // the variable's value. Either way the id must still pass isTmuxPaneId() below. The socket
        // comes from TMUX alone.
        if (const std::optional<QString> hinted = tmuxHint ? focus::tmuxPaneOfHint(*tmuxHint) : std::nullopt)
            id = *hinted;
        if (!socket || !focus::isTmuxPaneId(id)) {
            pane.why = QStringLiteral("its tmux variables are not in their expected form");
            return pane;
        }
        pane.terminal = Pane::Terminal::Tmux;
        pane.tmuxSocket = {QStringLiteral("-S"), *socket};
        pane.tmuxPane = id;
        return pane;
    }
    if (const QByteArray id = environment.value("KITTY_WINDOW_ID"); !id.isEmpty()) {
        const QByteArray listenOn = environment.value("KITTY_LISTEN_ON");
        const std::optional<int> window = wholeNumber(id);
        // The window id alone is not enough: without KITTY_LISTEN_ON there is no address to give
        // to --to. That case gets its own reason, as the user can change it in kitty's settings.
        if (!window || listenOn.isEmpty() || !isPlainPath(listenOn)) {
            pane.why = listenOn.isEmpty() ? QStringLiteral("kitty's remote control is off")
                                          : QStringLiteral("its kitty variables are not in their expected form");
            return pane;
        }
        pane.terminal = Pane::Terminal::Kitty;
        // Newer kitty ships the remote control as "kitten @", older as "kitty @".
        pane.kittyProgram = QStandardPaths::findExecutable(QStringLiteral("kitten")).isEmpty() ? QStringLiteral("kitty")
                                                                                               : QStringLiteral("kitten");
        pane.kittyTo = QString::fromLatin1(listenOn);
        pane.number = *window;
        return pane;
    }
    if (const QByteArray id = environment.value("WEZTERM_PANE"); !id.isEmpty()) {
        const std::optional<int> number = wholeNumber(id);
        const QByteArray socket = environment.value("WEZTERM_UNIX_SOCKET");
        // Unlike kitty's address the socket may be missing; only one that is present and malformed
        // rules the pane out.
        if (!number || (!socket.isEmpty() && !isPlainPath(socket))) {
            pane.why = QStringLiteral("its WezTerm variables are not in their expected form");
            return pane;
        }
        pane.terminal = Pane::Terminal::WezTerm;
        pane.number = *number;
        // Starts from this program's own environment, so wezterm still finds PATH, HOME and the
        // like, and then puts the process's socket over any inherited one. Without a socket from
        // the process, the inherited environment stands as it is.
        pane.weztermEnvironment = QProcessEnvironment::systemEnvironment();
        if (!socket.isEmpty())
            pane.weztermEnvironment.insert(QStringLiteral("WEZTERM_UNIX_SOCKET"), QString::fromLatin1(socket));
        return pane;
    }
    const QByteArray service = environment.value("KONSOLE_DBUS_SERVICE");
    const QByteArray session = environment.value("KONSOLE_DBUS_SESSION");
    // Either variable is enough to settle on Konsole, but both must then be valid: the service
    // says which Konsole to call, the session which of its tabs or splits.
    if (!service.isEmpty() || !session.isEmpty()) {
        // "/Sessions/" is 10 characters long, so "/Sessions/7" leaves "7". Only the number is
        // kept; send() and whereOf() build their text from it again.
        const std::optional<int> number =
            session.startsWith("/Sessions/") ? wholeNumber(session.mid(10)) : std::nullopt;
        if (!isBusName(service) || !number) {
            pane.why = QStringLiteral("its Konsole variables are not in their expected form");
            return pane;
        }
        pane.terminal = Pane::Terminal::Konsole;
        pane.konsoleService = QString::fromLatin1(service);
        pane.number = *number;
        return pane;
    }
    pane.why = QStringLiteral("its terminal takes no typed answers");
    return pane;
}

QString whereOf(const Pane &pane)
{
    switch (pane.terminal) {
    case Pane::Terminal::Tmux:
        return QStringLiteral("tmux pane ") + pane.tmuxPane;
    case Pane::Terminal::Kitty:
        return QStringLiteral("kitty window %1").arg(pane.number);
    case Pane::Terminal::WezTerm:
        return QStringLiteral("WezTerm pane %1").arg(pane.number);
    case Pane::Terminal::Konsole:
        return QStringLiteral("Konsole session %1").arg(pane.number);
    case Pane::Terminal::None:
        break;
    }
    return QString();
}

// What the pane shows now; nullopt where the terminal cannot tell (Konsole) or did not.
std::optional<CommandRun> screenOf(const Pane &pane)
{
    switch (pane.terminal) {
    case Pane::Terminal::Tmux:
        // -S is an option of tmux itself and must stand before the command. -p prints the pane's
        // text to standard output, where otherwise it would go into a tmux buffer.
        return runCommand(QStringLiteral("tmux"),
                          pane.tmuxSocket + QStringList{QStringLiteral("capture-pane"), QStringLiteral("-p"),
                                                        QStringLiteral("-t"), pane.tmuxPane});
    case Pane::Terminal::Kitty:
        return runCommand(pane.kittyProgram, {QStringLiteral("@"), QStringLiteral("--to"), pane.kittyTo,
                                              QStringLiteral("get-text"), QStringLiteral("--match"),
                                              QStringLiteral("id:%1").arg(pane.number)});
    case Pane::Terminal::WezTerm:
        return runCommand(QStringLiteral("wezterm"),
                          {QStringLiteral("cli"), QStringLiteral("get-text"), QStringLiteral("--pane-id"),
                           QString::number(pane.number)},
                          pane.weztermEnvironment);
    // nullopt means there is nothing to check against, and type() then goes on with the usual key.
    // A command that ran and failed comes back as a CommandRun with ok false instead, which stops
    // type().
    case Pane::Terminal::Konsole:
    case Pane::Terminal::None:
        break;
    }
    return std::nullopt;
}

// Sends `key` (one digit) into the pane; empty when it went, else why not.
QString send(const Pane &pane, const QString &key)
{
    // Filled by the three terminals driven through a command, whose outcome is turned into the
    // result at the end. Konsole and None return from inside the switch.
    CommandRun run;
    switch (pane.terminal) {
    case Pane::Terminal::Tmux:
        // -l: the digit as text, never read as a key name.
        run = runCommand(QStringLiteral("tmux"), pane.tmuxSocket + QStringList{QStringLiteral("send-keys"), QStringLiteral("-t"),
                                                                             pane.tmuxPane, QStringLiteral("-l"), key});
        break;
    case Pane::Terminal::Kitty:
        run = runCommand(pane.kittyProgram, {QStringLiteral("@"), QStringLiteral("--to"), pane.kittyTo,
                                             QStringLiteral("send-text"), QStringLiteral("--match"),
                                             QStringLiteral("id:%1").arg(pane.number), key});
        break;
    case Pane::Terminal::WezTerm:
        // --no-paste sends the digit as if typed. As a bracketed paste, the program in the pane
        // could take it for pasted text and not for a key press.
        run = runCommand(QStringLiteral("wezterm"),
                         {QStringLiteral("cli"), QStringLiteral("send-text"), QStringLiteral("--pane-id"),
                          QString::number(pane.number), QStringLiteral("--no-paste"), key},
                         pane.weztermEnvironment);
        break;
    case Pane::Terminal::Konsole: {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return QStringLiteral("Konsole: no session bus");
        QDBusMessage call = QDBusMessage::createMethodCall(pane.konsoleService, QStringLiteral("/Sessions/%1").arg(pane.number),
                                                           QStringLiteral("org.kde.konsole.Session"),
                                                           QStringLiteral("sendText"));
        call << key;
        // Blocks the calling thread until Konsole replies or the timeout passes. A timeout, a
        // vanished service and an unknown session all come back as an error message, so the one
        // test on the type covers them.
        const QDBusMessage reply = bus.call(call, QDBus::Block, focus::kCommandTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage)
            return QStringLiteral("Konsole: ") + reply.errorMessage();
        return QString();
    }
    case Pane::Terminal::None:
        return pane.why;
    }
    return run.ok ? QString() : run.failure;
}

// Keeps no state: each call works out the pane again from the process's environment, so nothing
// goes stale between a check and a later answer.
class PaneTyping final : public PromptTyping
{
public:
    // Looks at the environment only and does not contact the terminal. nullopt therefore means
    // that typing can be tried; type() may still fail, for example when the tmux server does not
    // respond.
    std::optional<QString> whyNoTyping(qint64 pid, const std::optional<QString> &tmuxHint) override
    {
        const Pane pane = paneOf(pid, tmuxHint);
        if (pane.terminal == Pane::Terminal::None)
            return pane.why;
        return std::nullopt;
    }

    std::optional<PromptNow> promptNow(qint64 pid) override { return readPromptNow(pid); }

    // Finds the pane, reads its screen where that is possible, and sends one key. Each step that
    // fails returns before send(), so a key goes out at most once and is not retried. Without a
    // pane, only why is filled; in every later outcome where is set too, so the caller can name
    // the pane even after a failure.
    TypedAnswer type(qint64 pid, const std::optional<QString> &tmuxHint, PromptChoice choice) override
    {
        TypedAnswer typed;
        const Pane pane = paneOf(pid, tmuxHint);
        if (pane.terminal == Pane::Terminal::None) {
            typed.why = pane.why;
            return typed;
        }
        typed.where = whereOf(pane);
        // Where the pane can be read, it must show the CLI's choices, and the key is the one it
        // shows; Konsole cannot be read, and its choices are the CLI's usual ones.
        QString key = choice == PromptChoice::AllowOnce ? QStringLiteral("1") : QStringLiteral("3");
        // Read afresh on each call, just before sending, because the prompt may have been answered
        // or replaced since the caller last looked.
        if (const std::optional<CommandRun> screen = screenOf(pane)) {
            if (!screen->ok) {
                typed.kind = TypedAnswer::Kind::Failed;
                typed.why = screen->failure;
                return typed;
            }
            const std::optional<QString> shown = choiceKeyOnScreen(screen->output, choice);
            // Nothing is sent here: with no choices on the screen, the digit would land in
            // whatever the pane is showing, such as a half-written message.
            if (!shown) {
                typed.kind = TypedAnswer::Kind::NotShown;
                typed.why = QStringLiteral("its pane does not show the permission choices");
                return typed;
            }
            // The screen wins over the usual key. If a prompt shows only two choices and the
            // refusal is found at "2", then "2" is sent and not the "3" set above.
            key = *shown;
        }
        const QString failure = send(pane, key);
        if (!failure.isEmpty()) {
            typed.kind = TypedAnswer::Kind::Failed;
            typed.why = failure;
            return typed;
        }
        // Says that the terminal accepted the key. The screen is not read again, so whether the
        // prompt has closed is not known here.
        typed.kind = TypedAnswer::Kind::Typed;
        return typed;
    }
};

} // namespace

std::unique_ptr<PromptTyping> makePromptTyping()
{
    return std::make_unique<PaneTyping>();
}

} // namespace vantrel
