#include "InstanceSelection.h"

#include <QStringList>
#include <QVarLengthArray>

#include <algorithm>
#include <vector>

namespace vantrel {
namespace {

// The last part of a path: the program's own name.
QStringView baseName(QStringView word)
{
    return word.mid(word.lastIndexOf(QLatin1Char('/')) + 1);
}

bool sameLetters(QStringView word, QLatin1String name)
{
    return word.compare(name, Qt::CaseInsensitive) == 0;
}

bool namesClaudeProgram(QStringView word)
{
    const QStringView base = baseName(word);
    return sameLetters(base, QLatin1String("claude")) || sameLetters(base, QLatin1String("claude.exe"));
}

// The package or its entry script, as a runtime's operand: ".../claude",
// ".../@anthropic-ai/claude-code/cli.js", "@anthropic-ai/claude-code@2.1.0".
bool namesClaudePackage(QStringView word)
{
    return namesClaudeProgram(word) || word.contains(QLatin1String("@anthropic-ai/claude-code"), Qt::CaseInsensitive)
        || word.contains(QLatin1String("/claude-code/"), Qt::CaseInsensitive);
}

bool isRuntimeOrRunner(QStringView word)
{
    static const QLatin1String runtimes[] = {QLatin1String("node"), QLatin1String("nodejs"), QLatin1String("bun"),
                                             QLatin1String("deno"), QLatin1String("npx"),    QLatin1String("bunx"),
                                             QLatin1String("pnpx")};
    const QStringView base = baseName(word);
    for (const QLatin1String runtime : runtimes) {
        if (sameLetters(base, runtime))
            return true;
    }
    // Versioned binaries such as node20 or node-22.
    return base.startsWith(QLatin1String("node"), Qt::CaseInsensitive) && base.size() <= 8;
}

bool isMultiplexer(QStringView word)
{
    const QStringView base = baseName(word);
    return sameLetters(base, QLatin1String("tmux")) || sameLetters(base, QLatin1String("screen"))
        || sameLetters(base, QLatin1String("zellij"));
}

// The words of a command (runs of anything but spaces), one at a time, without copies:
// every listed process's command is looked at every tick.
class Words
{
public:
    explicit Words(QStringView text) : m_text(text) {}
    // The next word; empty after the last.
    QStringView next()
    {
        while (m_at < m_text.size() && m_text.at(m_at) == QLatin1Char(' '))
            ++m_at;
        const qsizetype start = m_at;
        while (m_at < m_text.size() && m_text.at(m_at) != QLatin1Char(' '))
            ++m_at;
        return m_text.mid(start, m_at - start);
    }

private:
    QStringView m_text;
    qsizetype m_at = 0;
};

QStringView firstWord(const QString &command)
{
    return Words(command).next();
}

} // namespace

bool isClaudeProgram(const QString &command)
{
    Words words(command);
    const QStringView first = words.next();
    if (first.isEmpty())
        return false;
    if (namesClaudeProgram(first))
        return true;
    if (!isRuntimeOrRunner(first))
        return false;
    // The first operand after the runtime's own options, and after its subcommand that
    // runs a script or package ("deno run", "bun x").
    const QStringView runtime = baseName(first);
    const bool hasSubcommand = sameLetters(runtime, QLatin1String("deno")) || sameLetters(runtime, QLatin1String("bun"));
    bool subcommandSeen = false;
    for (QStringView word = words.next(); !word.isEmpty(); word = words.next()) {
        if (word.startsWith(QLatin1Char('-')))
            continue;
        if (!subcommandSeen && hasSubcommand && (word == QLatin1String("run") || word == QLatin1String("x"))) {
            subcommandSeen = true;
            continue;
        }
        return namesClaudePackage(word);
    }
    return false;
}

InstanceSelection selectInstances(const QVector<ListedProcess> &listed, const QHash<qint64, qint64> &parentOf,
                                  const SessionCheck &hasSession)
{
    InstanceSelection selection;
    // Every listed process is looked at every tick: each one's command is judged once,
    // and each chain of parents walked once (the processes of a tick share their ancestors).
    QHash<qint64, qsizetype> indexOf;
    indexOf.reserve(listed.size());
    std::vector<bool> claude(size_t(listed.size()));
    for (qsizetype i = 0; i < listed.size(); ++i) {
        indexOf.insert(listed[i].pid, i);
        claude[size_t(i)] = isClaudeProgram(listed[i].command);
    }
    const auto isClaude = [&](qint64 pid) { return claude[size_t(indexOf.value(pid))]; };
    const auto commandOf = [&](qint64 pid) -> const QString & { return listed[indexOf.value(pid)].command; };

    const auto parent = [&](qint64 pid) -> std::optional<qint64> {
        const auto row = indexOf.constFind(pid);
        if (row != indexOf.constEnd() && listed[*row].parentPid)
            return *listed[*row].parentPid;
        const auto found = parentOf.constFind(pid);
        if (found != parentOf.constEnd())
            return *found;
        return std::nullopt;
    };
    // The matched ancestors of pid, nearest first, as a walk up its parents finds them; a
    // cycle (pid reuse between reads) ends the walk.
    const auto walk = [&](qint64 pid) {
        QVector<qint64> ancestors;
        QVarLengthArray<qint64, 32> seen{pid};
        for (std::optional<qint64> up = parent(pid); up && *up > 0 && !seen.contains(*up); up = parent(*up)) {
            seen.append(*up);
            if (indexOf.contains(*up))
                ancestors.append(*up);
        }
        return ancestors;
    };
    // The nearest matched process above each process, kept for every process a walk passes
    // (0: none): processes of one tick share their ancestors. A walk that meets a cycle
    // keeps nothing; one that ends at the top or joins a kept one has none.
    QHash<qint64, qint64> nearestAbove;
    nearestAbove.reserve(listed.size() * 2);
    const auto matchedAbove = [&](qint64 pid) -> std::optional<qint64> {
        if (const auto it = nearestAbove.constFind(pid); it != nearestAbove.constEnd())
            return *it;
        QVarLengthArray<qint64, 32> chain{pid}; // pid, then the processes above it that are not matched
        qint64 found = 0;
        for (std::optional<qint64> up = parent(pid); up && *up > 0; up = parent(*up)) {
            if (indexOf.contains(*up)) {
                found = *up;
                break;
            }
            if (const auto it = nearestAbove.constFind(*up); it != nearestAbove.constEnd()) {
                found = *it;
                break;
            }
            if (chain.contains(*up))
                return std::nullopt;
            chain.append(*up);
        }
        for (qint64 each : chain)
            nearestAbove.insert(each, found);
        return found;
    };
    const auto matchedAncestors = [&](qint64 pid) {
        QVector<qint64> ancestors;
        for (qint64 at = pid;;) {
            const std::optional<qint64> above = matchedAbove(at);
            if (!above || *above == pid || ancestors.contains(*above))
                return walk(pid); // a cycle: walked the long way, which stops at it
            if (*above == 0)
                return ancestors;
            ancestors.append(*above);
            at = *above;
        }
    };

    // Wrappers: a matched process, not the claude program itself, above a claude session.
    QHash<qint64, qint64> wrappers;
    const bool allClaude = std::all_of(claude.begin(), claude.end(), [](bool each) { return each; });
    for (qsizetype i = 0; i < listed.size() && !allClaude; ++i) {
        if (!claude[size_t(i)])
            continue;
        for (qint64 ancestor : matchedAncestors(listed[i].pid)) {
            if (!isClaude(ancestor) && !wrappers.contains(ancestor))
                wrappers.insert(ancestor, listed[i].pid);
        }
    }
    // A multiplexer's client is not the parent of the session its server runs; the
    // server carries the client's command line, so a client with a wrapper's command
    // line is a wrapper too.
    if (!wrappers.isEmpty()) {
        QHash<QString, qint64> wrapperCommands;
        for (auto it = wrappers.constBegin(); it != wrappers.constEnd(); ++it)
            wrapperCommands.insert(commandOf(it.key()), it.value());
        for (const ListedProcess &process : listed) {
            if (!wrappers.contains(process.pid) && isMultiplexer(firstWord(process.command))
                && wrapperCommands.contains(process.command))
                wrappers.insert(process.pid, wrapperCommands.value(process.command));
        }
    }

    // Whatever runs below a matched process that is no wrapper belongs to the outermost
    // such process; what is left is an instance, or a wrapper of one.
    for (qsizetype i = 0; i < listed.size(); ++i) {
        const ListedProcess &process = listed[i];
        std::optional<qint64> owner;
        for (qint64 ancestor : matchedAncestors(process.pid)) {
            if (!wrappers.contains(ancestor))
                owner = ancestor;
        }
        if (owner)
            selection.partOf.insert(process.pid, *owner);
        else if (wrappers.contains(process.pid))
            selection.wrapperOf.insert(process.pid, wrappers.value(process.pid));
        else if (claude[size_t(i)] || (hasSession && hasSession(process.pid)))
            selection.instances.append(process.pid);
        else
            selection.notClaude.append(process.pid);
    }
    return selection;
}

} // namespace vantrel
