#include "InstanceSelection.h"

#include <QStringList>

namespace vantrel {
namespace {

// The last part of a path-like word, in lower case.
QString baseName(const QString &word)
{
    return word.mid(word.lastIndexOf(QLatin1Char('/')) + 1).toLower();
}

bool namesClaudeProgram(const QString &word)
{
    const QString base = baseName(word);
    return base == QLatin1String("claude") || base == QLatin1String("claude.exe");
}

// The package or its entry script, as a runtime's operand: ".../claude",
// ".../@anthropic-ai/claude-code/cli.js", "@anthropic-ai/claude-code@2.1.0".
bool namesClaudePackage(const QString &word)
{
    const QString lower = word.toLower();
    return namesClaudeProgram(word) || lower.contains(QLatin1String("@anthropic-ai/claude-code"))
        || lower.contains(QLatin1String("/claude-code/"));
}

bool isRuntimeOrRunner(const QString &word)
{
    static const QStringList runtimes{QStringLiteral("node"), QStringLiteral("nodejs"), QStringLiteral("bun"),
                                      QStringLiteral("deno"), QStringLiteral("npx"),    QStringLiteral("bunx"),
                                      QStringLiteral("pnpx")};
    const QString base = baseName(word);
    if (runtimes.contains(base))
        return true;
    // Versioned binaries such as node20 or node-22.
    return base.startsWith(QLatin1String("node")) && base.size() <= 8;
}

bool isMultiplexer(const QString &word)
{
    const QString base = baseName(word);
    return base == QLatin1String("tmux") || base == QLatin1String("screen") || base == QLatin1String("zellij");
}

QString firstWord(const QString &command)
{
    return command.section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty);
}

} // namespace

bool isClaudeProgram(const QString &command)
{
    const QStringList words = command.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return false;
    if (namesClaudeProgram(words.first()))
        return true;
    if (!isRuntimeOrRunner(words.first()))
        return false;
    // The first operand after the runtime's own options, and after its subcommand that
    // runs a script or package ("deno run", "bun x").
    const QString runtime = baseName(words.first());
    bool subcommandSeen = false;
    for (int i = 1; i < words.size(); ++i) {
        if (words[i].startsWith(QLatin1Char('-')))
            continue;
        if (!subcommandSeen && (runtime == QLatin1String("deno") || runtime == QLatin1String("bun"))
            && (words[i] == QLatin1String("run") || words[i] == QLatin1String("x"))) {
            subcommandSeen = true;
            continue;
        }
        return namesClaudePackage(words[i]);
    }
    return false;
}

InstanceSelection selectInstances(const QVector<ListedProcess> &listed, const QHash<qint64, qint64> &parentOf,
                                  const SessionCheck &hasSession)
{
    InstanceSelection selection;
    QHash<qint64, const ListedProcess *> byPid;
    for (const ListedProcess &process : listed)
        byPid.insert(process.pid, &process);

    const auto parent = [&](qint64 pid) -> std::optional<qint64> {
        const auto row = byPid.constFind(pid);
        if (row != byPid.constEnd() && (*row)->parentPid)
            return *(*row)->parentPid;
        const auto found = parentOf.constFind(pid);
        if (found != parentOf.constEnd())
            return *found;
        return std::nullopt;
    };
    // The matched ancestors of pid, nearest first; a cycle (pid reuse between reads) ends the walk.
    const auto matchedAncestors = [&](qint64 pid) {
        QVector<qint64> ancestors;
        QSet<qint64> seen{pid};
        for (std::optional<qint64> up = parent(pid); up && *up > 0 && !seen.contains(*up); up = parent(*up)) {
            seen.insert(*up);
            if (byPid.contains(*up))
                ancestors.append(*up);
        }
        return ancestors;
    };

    // Wrappers: a matched process, not the claude program itself, above a claude session.
    QHash<qint64, qint64> wrappers;
    for (const ListedProcess &process : listed) {
        if (!isClaudeProgram(process.command))
            continue;
        for (qint64 ancestor : matchedAncestors(process.pid)) {
            if (!isClaudeProgram(byPid.value(ancestor)->command) && !wrappers.contains(ancestor))
                wrappers.insert(ancestor, process.pid);
        }
    }
    // A multiplexer's client is not the parent of the session its server runs; the
    // server carries the client's command line, so a client with a wrapper's command
    // line is a wrapper too.
    QHash<QString, qint64> wrapperCommands;
    for (auto it = wrappers.constBegin(); it != wrappers.constEnd(); ++it)
        wrapperCommands.insert(byPid.value(it.key())->command, it.value());
    for (const ListedProcess &process : listed) {
        if (!wrappers.contains(process.pid) && isMultiplexer(firstWord(process.command))
            && wrapperCommands.contains(process.command))
            wrappers.insert(process.pid, wrapperCommands.value(process.command));
    }

    // Whatever runs below a matched process that is no wrapper belongs to the outermost
    // such process; what is left is an instance, or a wrapper of one.
    for (const ListedProcess &process : listed) {
        std::optional<qint64> owner;
        for (qint64 ancestor : matchedAncestors(process.pid)) {
            if (!wrappers.contains(ancestor))
                owner = ancestor;
        }
        if (owner)
            selection.partOf.insert(process.pid, *owner);
        else if (wrappers.contains(process.pid))
            selection.wrapperOf.insert(process.pid, wrappers.value(process.pid));
        else if (isClaudeProgram(process.command) || (hasSession && hasSession(process.pid)))
            selection.instances.append(process.pid);
        else
            selection.notClaude.append(process.pid);
    }
    return selection;
}

} // namespace vantrel
