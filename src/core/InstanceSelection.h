#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QVector>

#include <functional>
#include <optional>

namespace vantrel {

// Whether a command line runs the claude program itself: its first word is `claude`
// (the native CLI, or the name a script-based install sets), or a JavaScript runtime
// or package runner whose first operand is the claude package or its script. A shell,
// a terminal or a multiplexer started with a command that merely names claude is not.
bool isClaudeProgram(const QString &command);

// One process that matched the discovery filter.
struct ListedProcess
{
    qint64 pid = 0;
    std::optional<qint64> parentPid;
    QString command;
};

// Which matched processes are instances. One claude session is one instance: a matched
// process that descends from an instance belongs to it (the session's tool shells,
// subagents and servers), and a matched process whose only claim is a claude session
// it started (a terminal, multiplexer or shell whose command names claude) is a
// wrapper. Of the matched processes with neither relation, an instance is the claude
// program itself (isClaudeProgram) or a process that publishes a claude session file;
// one that merely names claude in an argument (`tail -f CLAUDE.md`, `vim claude-notes`,
// `node …/claude/messages-api.mjs`) is none.
struct InstanceSelection
{
    QVector<qint64> instances;        // in listing order
    QHash<qint64, qint64> partOf;     // matched pid -> the instance it belongs to
    QHash<qint64, qint64> wrapperOf;  // matched pid -> a session it starts
    QVector<qint64> notClaude;        // matched, but neither claude nor a session: ignored
};

// Whether the process `pid` publishes a session of its own (a session file the CLI
// wrote for it); asked only of processes that are not the claude program by their command.
using SessionCheck = std::function<bool(qint64 pid)>;

// `listed` in listing order; `parentOf` maps every process the listing read (matched or
// not) to its parent. Without parents (a listing that does not read them) every matched
// process that is claude or has a session is an instance. Without `hasSession`, no
// process has one.
InstanceSelection selectInstances(const QVector<ListedProcess> &listed, const QHash<qint64, qint64> &parentOf,
                                  const SessionCheck &hasSession = {});

} // namespace vantrel
