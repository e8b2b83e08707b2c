#pragma once

// What the Linux focus steps share: a process's environment and ancestors from /proc, and
// outside programs run with an argument list (never a shell) for a few seconds at most.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

namespace vantrel::focus {

constexpr int kCommandTimeoutMs = 3000;

// /proc/<pid>/<name>, at most 256 KiB; empty when unreadable.
QByteArray readProcFile(qint64 pid, const char *name);

// The environment of pid (readable for one's own processes only); empty when unreadable.
QHash<QByteArray, QByteArray> environmentOf(qint64 pid);

// The parent of pid; 0 when it is unknown.
qint64 parentOf(qint64 pid);

// pid, then its parent, and so on up to (not including) init.
QList<qint64> selfAndAncestors(qint64 pid);

// A whole decimal number that fits in an int, or nullopt ("3", not "3x", "-1", "").
std::optional<int> wholeNumber(const QByteArray &text);

// An absolute path made of printable ASCII without spaces, or a unix socket address
// "unix:" followed by one: text that cannot turn into an option or a second argument.
bool isPlainPath(const QByteArray &text);

// The socket path in a tmux client's TMUX variable, "<socket path>,<server pid>,<session
// index>", when the whole value has exactly that form with a plain absolute path
// (isPlainPath, without "unix:"); nullopt otherwise ("-f/tmp/evil.conf,1,0", a trailing
// newline).
std::optional<QString> tmuxSocketOfVariable(const QByteArray &value);
// A tmux pane id, "%3", exactly: nothing before, after or inside it ("%1;" would be
// split by tmux into a second command).
bool isTmuxPaneId(const QString &text);
// The pane id at the end of a claude session file's tmux hint, "<session>:@<window>.%<pane>",
// when the hint has that form and holds no control character; nullopt otherwise.
std::optional<QString> tmuxPaneOfHint(const QString &hint);
// A tmux server's -L socket name: letters, digits, '.', '_', '-', not starting with '-'.
bool isTmuxSocketName(const QString &text);

struct CommandRun
{
    bool ok = false;  // started, ended within the time, status 0
    QString output;   // standard output
    QString failure;  // why not ok, one line
};
// Runs program with arguments; `environment` replaces the program's when not empty.
CommandRun runCommand(const QString &program, const QStringList &arguments,
                      const QProcessEnvironment &environment = {});

} // namespace vantrel::focus
