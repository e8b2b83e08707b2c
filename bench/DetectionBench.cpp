// How well the monitor tells a finished task: scripted workloads run through the real
// monitor on the real clock, each a process named `claude …` whose tools run in child
// processes named otherwise. Two monitors watch every workload side by side, one that
// counts an instance's whole process tree and one that counts the process alone.

#include "DetectionBench.h"

#include "ChildProcesses.h"
#include "LinuxBackends.h"
#include "Log.h"
#include "Preferences.h"
#include "ProcessListing.h"
#include "ProcessMetricsSource.h"
#include "RunningApplications.h"
#include "VantrelMonitor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

using namespace vantrel::testing;

// One workload and what is expected of it. The script lists phase names, most followed by a number
// of seconds, and lastWorkSeconds has to be worked out from it by hand: nothing checks that the
// two agree, so a change to one needs a change to the other.
struct Scenario
{
    const char *name;
    QStringList script;     // the activity child's phases
    double lastWorkSeconds; // when the task's last work ends, from its start
    int expectedDone;
    // Printed as a note under the table; an empty string prints none.
    const char *why;
};

// The workloads. Work is a core kept busy, by the instance or by a tool it waits for.
std::vector<Scenario> scenarios()
{
    // The last work ends at the sum of the phases before the closing idle: 8 + 25 + 6 = 39 for the
    // long tool. In the short tools' script "again 5" repeats the 2 s and 3 s phases five more
    // times, so 6 × 5 = 30. The phases "serve" and "orphan" add nothing, as the instance does not
    // wait for them. The closing idle of 600 s outlasts the watch, so a DONE comes from a quiet
    // process and not from its exit.
    return {
        {"plain task: 10 s of work, then quiet", {"busy", "10", "idle", "600"}, 10, 1, ""},
        {"long tool: 8 s work, a 25 s tool while the instance waits, 6 s work",
         {"busy", "8", "tool", "25", "busy", "6", "idle", "600"}, 39, 1, ""},
        {"many short tools: six rounds of 2 s work and a 3 s tool",
         {"busy", "2", "tool", "3", "again", "5", "idle", "600"}, 30, 1, ""},
        {"pauses under 3 s between bursts: 4 s work, 2 s pause, 4 s, 2.5 s, 4 s",
         {"busy", "4", "idle", "2", "busy", "4", "idle", "2.5", "busy", "4", "idle", "600"}, 16.5, 1, ""},
        {"short task: 4 s of work, 7 s after the start", {"idle", "7", "busy", "4", "idle", "600"}, 11, 1,
         "the instance is older than 5 s when it starts working, and 4 s of work fill two "
         "samples and part of a third: their mean passes 30 %, so it runs and then finishes once"},
        {"background tool left at rest: 6 s work, a dev server that sleeps, 4 s work",
         {"busy", "6", "serve", "600", "busy", "4", "idle", "600"}, 10, 1, ""},
        {"tool re-parented away: 6 s work, a process that leaves the tree and works 20 s",
         {"busy", "6", "orphan", "20", "idle", "600"}, 6, 1,
         "the process that leaves is no longer the task's: the task ends with its own work"},
    };
}

// The rules finish a task at the latest four ticks after its last work.
constexpr double kDoneWithinSeconds = 8.0;
constexpr double kTimingSlackSeconds = 0.1;

struct Outcome
{
    // Every DONE of the process, the false and the repeated ones included, so a second DONE after
    // the work shows up as a count above the expected one.
    int seen = 0;
    int falseDone = 0;
    double delay = -1; // from the last work to the first DONE after it; -1: none
};

// A monitor with the lines it logged during its own scans; the log sink reaches it through a
// pointer while it scans.
struct Watcher
{
    const char *label;
    std::unique_ptr<VantrelMonitor> monitor;
    QStringList lines; // with the elapsed time in front, "12.345 line"
};


// Lines of other processes are passed over: the space after the pid in the pattern keeps 12 from
// matching 123. With the last work at 10, DONEs at 8, 14 and 20 give seen 3, falseDone 1 and delay
// 4; the one at 20 only raises seen.
Outcome judge(const QStringList &lines, qint64 pid, double lastWork)
{
    Outcome outcome;
    const QRegularExpression done(QStringLiteral("^([0-9.]+) ✅ Process %1 → DONE").arg(pid));
    for (const QString &line : lines) {
        const QRegularExpressionMatch match = done.match(line);
        if (!match.hasMatch())
            continue;
        const double at = match.captured(1).toDouble();
        ++outcome.seen;
        if (at < lastWork)
            ++outcome.falseDone;
        else if (outcome.delay < 0)
            outcome.delay = at - lastWork;
    }
    return outcome;
}

} // namespace

std::unique_ptr<VantrelMonitor> detectionMonitor(CpuCounted counted, std::shared_ptr<SessionStatusSource> sessions,
                                                 std::shared_ptr<OutputCounterSource> output)
{
    MonitorServices services;
    services.clock = std::make_shared<SystemClock>();
    services.preferences = makeMemoryPreferences();
    services.applications = makeRunningApplications();
    services.listing = makeProcfsProcessListing();
    services.metrics = makeSnapshotMetricsSource(makeProcStatMetricsSource(), counted);
    services.sessions = std::move(sessions);
    services.output = std::move(output);
    return std::make_unique<VantrelMonitor>(nullptr, std::move(services));
}

int runDetectionBenchmark(const QString &child, FILE *table)
{
    const auto progress = [](const std::string &text) { std::fprintf(stderr, "[bench] %s\n", text.c_str()); };
    QTemporaryDir tools(QDir::tempPath() + QStringLiteral("/vantrel-tools-XXXXXX"));
    const QString tool = tools.path() + QStringLiteral("/make");
    QFile::copy(child, tool);
    QFile::setPermissions(tool, QFile::permissions(tool) | QFileDevice::ExeOwner);
    // Set before any child starts, since children inherit the environment they are started with.
    // The folder is removed when `tools` goes out of scope, so it has to outlive every scenario.
    qputenv("VANTREL_ACTIVITY_TOOL", tool.toLocal8Bit());

    struct Row
    {
        const Scenario *scenario;
        Outcome tree;
        Outcome own;
    };
    std::vector<Row> rows;
    // The rows keep pointers into this vector, so it must stay unchanged until the table is
    // printed.
    const std::vector<Scenario> all = scenarios();
    for (const Scenario &scenario : all) {
        progress(std::string("detection: ") + scenario.name);
        setLogSink([](const QString &) {}); // the monitors' own start-up lines
        Watcher watchers[] = {{"tree", detectionMonitor(CpuCounted::ProcessTree), {}},
                              {"own", detectionMonitor(CpuCounted::ProcessAlone), {}}};
        QElapsedTimer clock;
        Watcher *current = nullptr;
        // The sink is shared by both monitors, so `current` says whose line it is; lines logged
        // outside a scan are dropped. It holds references to locals of this round and must be
        // replaced before the round ends.
        setLogSink([&](const QString &line) {
            if (current)
                current->lines.append(QString::number(clock.elapsed() / 1000.0, 'f', 3) + QLatin1Char(' ') + line);
        });
        ClaudeChildren children;
        // Started before the process, so the time stamps count from just before its script begins.
        clock.start();
        const pid_t pid = children.start(child, scenario.script);
        // Both monitors tick every two seconds, one right after the other, on this thread.
        const double end = scenario.lastWorkSeconds + 16.0;
        for (int tick = 1; clock.elapsed() / 1000.0 < end; ++tick) {
            // Ticks are due at multiples of 2000 ms from the start, not 2 s after the last scan,
            // so the time scans take does not add up to a drift.
            while (clock.elapsed() < tick * 2000) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
                // processEvents returns at once when nothing is pending; the sleep keeps this wait
                // from using a core itself beside the workload.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            for (Watcher &watcher : watchers) {
                current = &watcher;
                watcher.monitor->scanProcesses();
                current = nullptr;
            }
        }
        // Cleared before the children are stopped, so nothing about their end is recorded.
        setLogSink({});
        children.stopAll();
        rows.push_back({&scenario, judge(watchers[0].lines, pid, scenario.lastWorkSeconds),
                        judge(watchers[1].lines, pid, scenario.lastWorkSeconds)});
    }
    qunsetenv("VANTREL_ACTIVITY_TOOL");

    const auto delayText = [](const Outcome &o) {
        return o.delay < 0 ? std::string("—") : QString::number(o.delay, 'f', 1).toStdString() + " s";
    };
    std::fprintf(table, "### Detection\n\n");
    std::fprintf(table,
                 "Each workload runs as a process named `claude …` (tools as children named `make`), watched by two "
                 "monitors ticking every 2 s on the real clock: one whose CPU figure is the instance's process tree, "
                 "one whose figure is the process alone. A false DONE is one while the task or one of its tools still "
                 "works; the delay runs from the end of the last work to the first DONE after it.\n\n");
    std::fprintf(table, "| workload | expected DONE | tree: seen | tree: false | tree: delay | alone: seen | alone: false "
                        "| alone: delay |\n");
    std::fprintf(table, "|---|---:|---:|---:|---:|---:|---:|---:|\n");
    bool met = true;
    for (const Row &row : rows) {
        std::fprintf(table, "| %s | %d | %d | %d | %s | %d | %d | %s |\n", row.scenario->name, row.scenario->expectedDone,
                     row.tree.seen, row.tree.falseDone, delayText(row.tree).c_str(), row.own.seen, row.own.falseDone,
                     delayText(row.own).c_str());
        // Only the tree monitor decides; the other is there to compare. The check for a delay of
        // at least 0 is needed because -1, no DONE after the work, would pass the upper limit.
        // With the limit at 8.1 s, a delay of 8.05 s passes and 8.2 s fails.
        met = met && row.tree.seen == row.scenario->expectedDone && row.tree.falseDone == 0 && row.tree.delay >= 0
              && row.tree.delay <= kDoneWithinSeconds + kTimingSlackSeconds;
    }
    std::fprintf(table, "\n");
    for (const Row &row : rows) {
        if (*row.scenario->why)
            std::fprintf(table, "- %s: %s.\n", row.scenario->name, row.scenario->why);
    }
    std::fprintf(table,
                 "\n- targets (tree): exactly the expected DONE events, none false, each within 8 s of the last work "
                 "(the work's end is taken from its script, so the delay includes the few milliseconds a process "
                 "and its tools take to start; %.1f s are allowed for them): %s\n\n",
                 kTimingSlackSeconds, met ? "met" : "NOT met");
    std::fflush(table);
    return met ? 0 : 1;
}

} // namespace vantrel
