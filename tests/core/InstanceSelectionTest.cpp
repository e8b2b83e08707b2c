/*
 * Checks how a list of processes that mention claude is sorted into sessions, parts of sessions,
 * wrappers around them and programs that only name it. One test looks at command lines alone; the
 * others give selectInstances whole process trees, with parents for processes outside the list,
 * and compare the groups. A last test adds a callback that vouches for a process by its pid when
 * the command line says nothing.
 */
#include "InstanceSelection.h"

#include <gtest/gtest.h>

using namespace vantrel;

// What decides is the program being run, directly or as the script given to node, npx, bun or
// deno, and not where the word claude appears. Hence "node /home/ann/claude" counts and "node
// /srv/app/server.js --name claude" does not. Upper case is accepted, and an empty command is no
// program.
TEST(InstanceSelection, WhatCountsAsTheClaudeProgramItself)
{
    struct Case
    {
        const char *command;
        bool program;
    };
    const Case cases[] = {
        {"claude", true},
        {"/home/ann/.local/bin/claude --continue", true},
        {"/usr/lib/node_modules/@anthropic-ai/claude-code/bin/CLAUDE.exe", true},
        {"node /usr/local/bin/claude --resume", true},
        {"/usr/bin/node --max-old-space-size=4096 /usr/lib/node_modules/@anthropic-ai/claude-code/cli.js", true},
        {"npx @anthropic-ai/claude-code@2.1.0", true},
        {"bun /opt/claude-code/cli.js", true},
        // Wrappers and tool shells only name it.
        {"tmux -L work new-session -d -s a -- claude", false},
        {"xterm -e claude", false},
        {"/bin/bash -c cd /src && claude", false},
        {"/bin/bash -c source /home/ann/.claude/shell-snapshots/snapshot-bash-1.sh && eval 'make'", false},
        {"node /srv/app/server.js --name claude", false},
        {"claude-helper --serve", false},
        // Programs that merely name claude in an argument.
        {"tail -f CLAUDE.md", false},
        {"vim claude-notes", false},
        {"node /home/ann/src/claude/messages-api.mjs", false},
        {"node /home/ann/claude", true}, // a script named claude is what a script-based install runs
        {"less /usr/lib/node_modules/@anthropic-ai/claude-code/README.md", false},
        {"python3 -m http.server --directory claude", false},
        // The real CLI, as the tests start it and as npm installs it; its native package.
        {"claude --model opus --permission-mode default", true},
        {"/home/ann/.npm-global/lib/node_modules/@anthropic-ai/claude-code/bin/claude.exe", true},
        {"/srv/tests/claude/node_modules/@anthropic-ai/claude-code-linux-x64/claude --continue", true},
        {"node /usr/lib/node_modules/@anthropic-ai/claude-code/cli-wrapper.cjs", true},
        {"deno run -A npm:@anthropic-ai/claude-code", true},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isClaudeProgram(QString::fromUtf8(c.command)), c.program) << c.command;
}

namespace {

// One process tree with the groups expected from it. Listed processes carry a pid, a parent that
// may be unknown, and a command.
struct Scenario
{
    const char *name;
    QVector<ListedProcess> listed;
    // Child to parent, for processes that are not in the list themselves. They bridge gaps when
    // the walk upwards leaves the list.
    QHash<qint64, qint64> unlistedParents;
    QVector<qint64> instances;
    // Process to the one it belongs to. The target need not be an instance: in the side-by-side
    // scenario 63 belongs to 62, which merely names claude.
    QHash<qint64, qint64> partOf;
    // In ascending order, to match the sorted keys in the comparison.
    QList<qint64> wrappers;
};

} // namespace

TEST(InstanceSelection, OneInstancePerSession)
{
    // Names claude only through the path of its snapshot file, as the session's tool shells do.
    const QString shell = QStringLiteral("/bin/bash -c source /home/ann/.claude/shell-snapshots/s.sh && eval 'sleep 20'");
    const QString tmux = QStringLiteral("tmux new-session -s work claude");
    // In the first scenario 300 has the parent 250, which is not listed; its entry leads to the
    // shell 200 and from there to the session 100. Both therefore belong to 100, the session and
    // not the nearest shell. In the second, 30 reaches the tmux server 20 through 25, which makes
    // 20 a wrapper, and 10 becomes one by sharing its command line.
    const Scenario scenarios[] = {
        {"a tool shell and its child belong to the session",
         {{100, 1, "claude"}, {200, 100, shell}, {300, 250, "sleep 20 # .claude"}},
         {{250, 200}},
         {100},
         {{200, 100}, {300, 100}},
         {}},
        {"a tmux server running the session is a wrapper; its client with the same command line too",
         {{10, 1, tmux}, {20, 900, tmux}, {30, 25, "claude"}},
         {{25, 20}},
         {30},
         {},
         {10, 20}},
        {"a terminal and a shell between it and the session are wrappers",
         {{40, 1, "xterm -e bash -c 'cd src && claude'"}, {41, 40, "bash -c cd src && claude"}, {42, 41, "claude"}},
         {},
         {42},
         {},
         {40, 41}},
        {"a session started by another session's tool belongs to the outer one",
         {{50, 1, "claude"}, {51, 50, "/bin/bash -c claude -p 'review'"}, {52, 51, "claude -p review"}},
         {},
         {50},
         {{51, 50}, {52, 50}},
         {}},
        {"two sessions side by side; what merely names claude is no instance",
         {{60, 1, "claude"}, {61, 1, "claude"}, {62, 1, "vim notes-on-claude.txt"}, {63, 62, "grep-like claude"},
          {64, 1, "tail -f CLAUDE.md"}, {65, 1, "node /srv/claude/messages-api.mjs"}},
         {},
         {60, 61},
         {{63, 62}},
         {}},
        {"without parents every claude program is an instance, and nothing else",
         {{70, std::nullopt, tmux}, {71, std::nullopt, "claude"}, {72, std::nullopt, shell}},
         {},
         {71},
         {},
         {}},
        {"a parent cycle from pid reuse ends the walk",
         {{80, 81, "claude"}, {81, 80, shell}},
         {},
         {80},
         {{81, 80}},
         {}},
        {"a cycle among unlisted parents ends the walk too",
         {{90, 91, "claude"}, {95, 92, "claude"}},
         {{91, 92}, {92, 91}},
         {90, 95},
         {},
         {}},
        {"sessions that share the processes above them are told each by the same walk",
         {{100, 1, "xterm -e claude"}, {102, 101, "claude"}, {103, 101, "claude"}, {104, 99, "claude"}},
         {{101, 100}, {99, 98}, {98, 1}},
         {102, 103, 104},
         {},
         {100}},
    };
    for (const Scenario &s : scenarios) {
        // No callback is passed, so these results rest on commands and parents alone.
        const InstanceSelection selection = selectInstances(s.listed, s.unlistedParents);
        for (const ListedProcess &process : s.listed) {
            // Every matched process is exactly one of the four.
            const int kinds = int(selection.instances.contains(process.pid)) + int(selection.partOf.contains(process.pid))
                + int(selection.wrapperOf.contains(process.pid)) + int(selection.notClaude.contains(process.pid));
            EXPECT_EQ(kinds, 1) << s.name << ": pid " << process.pid;
        }
        EXPECT_EQ(selection.instances, s.instances) << s.name;
        EXPECT_EQ(selection.partOf, s.partOf) << s.name;
        // The order of the keys is not part of the result, so they are sorted before the
        // comparison.
        QList<qint64> wrappers = selection.wrapperOf.keys();
        std::sort(wrappers.begin(), wrappers.end());
        EXPECT_EQ(wrappers, s.wrappers) << s.name;
    }
}

TEST(InstanceSelection, AProcessThatPublishesASessionIsAnInstanceWhateverItsCommand)
{
    // A wrapper script under its own name runs the CLI in its process (exec): only the
    // session file the CLI writes for that pid tells it apart from `tail -f CLAUDE.md`.
    const QVector<ListedProcess> listed{{90, 1, "my-claude-wrapper --project api"},
                                        {91, 1, "tail -f CLAUDE.md"},
                                        {92, 1, "claude"}};
    // Records which pids the callback was asked about, and in what order.
    QVector<qint64> asked;
    // Vouches for 90 only, so 91 shows that being asked about is not enough to become an instance.
    const InstanceSelection selection = selectInstances(listed, {}, [&asked](qint64 pid) {
        asked.append(pid);
        return pid == 90;
    });
    // Instances keep the order of the list, whether they were recognised by their command or
    // through the callback.
    EXPECT_EQ(selection.instances, (QVector<qint64>{90, 92}));
    EXPECT_EQ(selection.notClaude, QVector<qint64>{91});
    EXPECT_EQ(asked, (QVector<qint64>{90, 91})) << "the claude program itself needs no session file";
}
