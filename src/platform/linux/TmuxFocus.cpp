/*
 * Finds the tmux pane that a process runs in and shows it in an attached client. The process's
 * TMUX variable, or else a tmux process among its ancestors, gives the server's socket; the pane
 * comes from the caller's hint, TMUX_PANE, or a search of the server's panes by pid. One Tmux
 * object then carries the socket option through the commands and keeps the text of a failed one.
 * The pane is selected inside its session before a client is switched to it, and the outcome tells
 * how far this got.
 */
#include "TmuxFocus.h"

#include "FocusSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QStringList>

#include <unistd.h>

namespace vantrel {
namespace {

// Applies separately to starting tmux and to waiting for its end. The timeout message divides it
// by 1000, so a value that is not whole seconds would be reported rounded down.
constexpr int kTmuxTimeoutMs = 3000;
constexpr int kMaxAncestors = 64;

using focus::environmentOf;
using focus::parentOf;
using focus::readProcFile;

QStringList argumentsOf(qint64 pid)
{
    QStringList arguments;
    for (const QByteArray &argument : readProcFile(pid, "cmdline").split('\0'))
        arguments.append(QString::fromLocal8Bit(argument));
    // The kernel ends each argument with a NUL, so "tmux\0-L\0work\0" splits into four parts, the
    // last one empty. An empty cmdline splits into a single empty part and so becomes an empty
    // list.
    if (!arguments.isEmpty() && arguments.last().isEmpty())
        arguments.removeLast();
    return arguments;
}

struct Tmux
{
    QStringList socketOption; // {"-S", path} or {"-L", name} or {} for the default
    QString failure;

    // Runs tmux with its socket option and `arguments`; nullopt (failure set) when it
    // did not end well in time.
    std::optional<QString> run(const QStringList &arguments)
    {
        QProcess process;
        process.setProgram(QStringLiteral("tmux"));
        process.setArguments(socketOption + arguments);
        // With the null device as input, tmux reads end of file at once instead of waiting for
        // data.
        process.setStandardInputFile(QProcess::nullDevice());
        process.start();
        if (!process.waitForStarted(kTmuxTimeoutMs)) {
            failure = QStringLiteral("tmux cannot be started: ") + process.errorString();
            return std::nullopt;
        }
        if (!process.waitForFinished(kTmuxTimeoutMs)) {
            // kill() only sends the signal; the short wait lets the child end and be reaped before
            // the QProcess is destroyed.
            process.kill();
            process.waitForFinished(1000);
            failure = QStringLiteral("tmux did not answer within %1 s").arg(kTmuxTimeoutMs / 1000);
            return std::nullopt;
        }
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            // Keeps the subcommand and only the first line of tmux's error output, so the detail
            // stays a single line.
            failure = QStringLiteral("tmux %1: %2")
                          .arg(arguments.value(0),
                               QString::fromLocal8Bit(process.readAllStandardError()).trimmed().section(QLatin1Char('\n'), 0, 0));
            return std::nullopt;
        }
        return QString::fromLocal8Bit(process.readAllStandardOutput());
    }
};

// The tmux server among the ancestors of `pid`, with the socket option it was started with.
std::optional<std::pair<qint64, QStringList>> serverAmongAncestors(qint64 pid)
{
    QSet<qint64> seen;
    // Starts at the parent, so `pid` itself is not considered, and ends before pid 1. The set
    // stops a cycle, which pids reused during the walk could produce, and its size caps the depth.
    for (qint64 current = parentOf(pid); current > 1 && !seen.contains(current) && seen.size() < kMaxAncestors;
         current = parentOf(current)) {
        seen.insert(current);
        const QStringList arguments = argumentsOf(current);
        if (arguments.isEmpty() || QFileInfo(arguments.first()).fileName() != QLatin1String("tmux"))
            continue;
        QStringList option;
        // Stops one short of the end because the option's value is the next argument: a trailing
        // "-L" without a name is not taken, and the default socket is used.
        for (int i = 1; i + 1 < arguments.size(); ++i) {
            if (arguments.at(i) == QLatin1String("-S") || arguments.at(i) == QLatin1String("-L")) {
                option = {arguments.at(i), arguments.at(i + 1)};
                break;
            }
        }
        // Only a socket path or name of its exact form goes back into tmux.
        const bool usable = option.isEmpty()
            || (option.first() == QLatin1String("-S")
                    ? option.last().startsWith(QLatin1Char('/')) && focus::isPlainPath(option.last().toLatin1())
                    : focus::isTmuxSocketName(option.last()));
        // The nearest tmux decides: the walk does not go on to one further up, which would be a
        // different server.
        if (!usable)
            return std::nullopt;
        return std::make_pair(current, option);
    }
    return std::nullopt;
}

bool isTmuxPaneIdOf(const QString &line)
{
    return focus::isTmuxPaneId(line.section(QLatin1Char(' '), 0, 0));
}

// Counts `pid` as its own ancestor, since the process may be the very one tmux started in the
// pane. A candidate of 0, which is what an unreadable number parses to, never matches because the
// walk stops at 0.
bool isAncestorOrSelf(qint64 candidate, qint64 pid)
{
    QSet<qint64> seen;
    for (qint64 current = pid; current > 0 && !seen.contains(current) && seen.size() < kMaxAncestors;
         current = parentOf(current)) {
        if (current == candidate)
            return true;
        seen.insert(current);
    }
    return false;
}

} // namespace

TmuxFocusOutcome selectTmuxPane(qint64 pid, const std::optional<QString> &paneHint)
{
    TmuxFocusOutcome outcome;
    Tmux tmux;
    QString pane;
    // A process in a pane carries TMUX ("socket,server pid,session") and TMUX_PANE.
    const QHash<QByteArray, QByteArray> environment = environmentOf(pid);
    const QByteArray tmuxVariable = environment.value("TMUX");
    if (!tmuxVariable.isEmpty()) {
        // Outside input: only a value of its exact form reaches tmux's command line.
        const std::optional<QString> socket = focus::tmuxSocketOfVariable(tmuxVariable);
        if (!socket) {
            outcome.kind = TmuxFocusOutcome::Kind::Failed;
            outcome.detail = QStringLiteral("its TMUX variable is not a socket path, server pid and session; refused");
            return outcome;
        }
        tmux.socketOption = {QStringLiteral("-S"), *socket};
        pane = QString::fromLocal8Bit(environment.value("TMUX_PANE"));
        if (!focus::isTmuxPaneId(pane))
            pane.clear(); // found below by its process instead
    } else if (const auto server = serverAmongAncestors(pid)) {
        tmux.socketOption = server->second;
    } else {
        return outcome; // not inside tmux
    }
    // The session file's "a:@0.%3": its pane, when the hint has exactly that form.
    if (const std::optional<QString> hinted = paneHint ? focus::tmuxPaneOfHint(*paneHint) : std::nullopt)
        pane = *hinted;
    if (pane.isEmpty()) {
        // The pane whose process is this one or one of its ancestors.
        const std::optional<QString> panes =
            tmux.run({QStringLiteral("list-panes"), QStringLiteral("-a"), QStringLiteral("-F"),
                      QStringLiteral("#{pane_id} #{pane_pid}")});
        if (!panes) {
            outcome.kind = TmuxFocusOutcome::Kind::Failed;
            outcome.detail = tmux.failure;
            return outcome;
        }
        // A line such as "%3 4120" gives pane "%3" when 4120 is `pid` or one of its ancestors.
        for (const QString &line : panes->split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (isTmuxPaneIdOf(line) && isAncestorOrSelf(line.section(QLatin1Char(' '), 1, 1).toLongLong(), pid)) {
                pane = line.section(QLatin1Char(' '), 0, 0);
                break;
            }
        }
        // The kind keeps its initial value here, the same result as for a process outside tmux.
        if (pane.isEmpty())
            return outcome;
    }

    // Set in advance, so the early returns below only need to add the detail; NoClient and
    // Selected replace it later.
    outcome.kind = TmuxFocusOutcome::Kind::Failed;
    outcome.pane = pane;
    const std::optional<QString> session =
        tmux.run({QStringLiteral("display-message"), QStringLiteral("-p"), QStringLiteral("-t"), pane,
                  QStringLiteral("#{session_name}")});
    if (!session) {
        outcome.detail = tmux.failure;
        return outcome;
    }
    // tmux ends its output with a newline, which would make the comparison with the clients'
    // session names below fail.
    outcome.session = session->trimmed();
    // The first command makes the pane's window current in its session, the second makes the pane
    // active in that window. A failure of the first skips the second, so the failure text belongs
    // to the command that failed.
    if (!tmux.run({QStringLiteral("select-window"), QStringLiteral("-t"), pane})
        || !tmux.run({QStringLiteral("select-pane"), QStringLiteral("-t"), pane})) {
        outcome.detail = tmux.failure;
        return outcome;
    }
    const std::optional<QString> clients = tmux.run(
        {QStringLiteral("list-clients"), QStringLiteral("-F"), QStringLiteral("#{client_pid}\t#{client_name}\t#{session_name}")});
    if (!clients) {
        outcome.detail = tmux.failure;
        return outcome;
    }
    // A client already on the pane's session first: switching it disturbs nothing else.
    QString chosenName;
    for (const QString &line : clients->split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() < 3)
            continue;
        // The first client is only a fallback. With clients on "work", "main" and "main" and the
        // pane in "main", the first is taken, the second replaces it, and the loop ends there.
        if (chosenName.isEmpty() || fields.at(2) == outcome.session) {
            chosenName = fields.at(1);
            outcome.clientPid = fields.at(0).toLongLong();
            if (fields.at(2) == outcome.session)
                break;
        }
    }
    // Nobody is attached to this server, but the window and pane stay selected for the next client
    // that attaches to the session.
    if (chosenName.isEmpty()) {
        outcome.kind = TmuxFocusOutcome::Kind::NoClient;
        return outcome;
    }
    if (!tmux.run({QStringLiteral("switch-client"), QStringLiteral("-c"), chosenName, QStringLiteral("-t"), pane})) {
        outcome.detail = tmux.failure;
        return outcome;
    }
    outcome.kind = TmuxFocusOutcome::Kind::Selected;
    return outcome;
}

} // namespace vantrel
