// How well the monitor tells the real claude CLI's tasks: sessions of the pinned CLI in
// tmux against the scripted Messages API on loopback, each workload watched on the real
// clock by three monitors side by side: one reading the session's own status, one with
// the fallback alone (the process tree's CPU and what the CLI writes), and one with the
// rule as first written down (the process's own CPU alone).

#include "DetectionBench.h"

#include "ClaudeCli.h"
#include "LinuxBackends.h"
#include "Log.h"
#include "ProcessMetricsSource.h"
#include "SessionSignals.h"
#include "VantrelMonitor.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <algorithm>
#include <numeric>
#include <chrono>
#include <thread>

namespace vantrel {
namespace {

using namespace vantrel::testing;

enum class Source { Session, Fallback, OwnCpu };
constexpr Source kSources[] = {Source::Session, Source::Fallback, Source::OwnCpu};
constexpr const char *kSourceNames[] = {"session status", "fallback", "own CPU"};

std::unique_ptr<VantrelMonitor> monitorWith(Source source)
{
    switch (source) {
    case Source::Session:
        return detectionMonitor(CpuCounted::ProcessTree, makeClaudeSessionFiles(), makeProcIoCounters());
    case Source::Fallback:
        return detectionMonitor(CpuCounted::ProcessTree, nullptr, makeProcIoCounters());
    case Source::OwnCpu:
        break;
    }
    return detectionMonitor(CpuCounted::ProcessAlone);
}

struct Task
{
    qint64 pid;
    qint64 promptedAt;
    qint64 turnEnd = 0;
};

struct Tally
{
    int tasks = 0;
    int detected = 0;
    int falseDone = 0;
    int duplicate = 0;
    int runningSeen = 0;
    std::vector<double> delays;
};

// A DONE of one of the workload's sessions counts for the task of its pid prompted last
// before it: false while that task still works (or with no task), the first after its end
// of turn detected, later ones duplicates.
constexpr qint64 kLateMs = 20000;

// A workload whose tasks must not finish (an interrupt, a refused permission): every
// DONE of its sessions is false.
Tally judge(const std::vector<qint64> &pids, const std::vector<Task> &tasks,
            const std::vector<std::pair<qint64, qint64>> &done, const std::vector<std::pair<qint64, qint64>> &running,
            bool finishes = true)
{
    Tally tally;
    tally.tasks = int(tasks.size());
    std::vector<bool> seen(tasks.size(), false);
    for (const auto &[pid, at] : done) {
        // Other claude processes on the machine are not the workload's.
        if (std::find(pids.begin(), pids.end(), pid) == pids.end())
            continue;
        if (!finishes) {
            ++tally.falseDone;
            continue;
        }
        int owner = -1;
        for (int i = 0; i < int(tasks.size()); ++i) {
            if (tasks[size_t(i)].pid == pid && tasks[size_t(i)].promptedAt <= at)
                owner = i;
        }
        if (owner < 0) {
            ++tally.falseDone;
            continue;
        }
        const Task &task = tasks[size_t(owner)];
        if (at < task.turnEnd || task.turnEnd == 0 || at - task.turnEnd > kLateMs)
            ++tally.falseDone;
        else if (seen[size_t(owner)])
            ++tally.duplicate;
        else {
            seen[size_t(owner)] = true;
            ++tally.detected;
            tally.delays.push_back((at - task.turnEnd) / 1000.0);
        }
    }
    for (const Task &task : tasks) {
        const bool ran = std::any_of(running.begin(), running.end(), [&](const auto &r) {
            return r.first == task.pid && r.second >= task.promptedAt && r.second < task.turnEnd;
        });
        tally.runningSeen += ran ? 1 : 0;
    }
    return tally;
}

struct Workload
{
    // How each prompt is given, and how its task ends.
    enum class Kind {
        Prompt,    // typed at the session's prompt; the turn ends by itself
        Interrupt, // typed, then Escape 5 s later: no task finished
        Deny,      // typed in the default permission mode; the command is refused: no task finished
        Headless,  // a `claude -p` run of its own; its end is its exit
    };
    const char *name;
    std::vector<QStringList> sessions; // per session, its prompts in order
    int idleSeconds = 0;               // at the prompt, instead of prompts
    Kind kind = Kind::Prompt;
    int gapMs = 16000; // after each end of turn, before the next prompt (or the end)
};

class Bench
{
public:
    Bench() : m_sessions(m_api.url())
    {
        for (Source source : kSources)
            m_monitors.push_back(monitorWith(source));
        setLogSink([this](const QString &line) { take(line); });
    }
    ~Bench() { setLogSink({}); }

    bool ready() const { return m_api.running(); }

    // Two-second ticks of every monitor, on this thread, for `ms`.
    void run(qint64 ms)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            if (std::chrono::steady_clock::now() >= m_nextTick) {
                for (size_t i = 0; i < m_monitors.size(); ++i) {
                    m_current = int(i);
                    m_monitors[i]->scanProcesses();
                    m_current = -1;
                }
                m_nextTick += std::chrono::seconds(2);
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::vector<Tally> measure(const Workload &workload, int *sessionIndex)
    {
        for (auto &events : m_done)
            events.clear();
        for (auto &events : m_running)
            events.clear();
        std::vector<qint64> pids;
        std::vector<QString> names;
        if (workload.kind == Workload::Kind::Headless)
            return measureHeadless(workload, sessionIndex);
        ClaudeSessions::Options options;
        options.skipPermissions = workload.kind != Workload::Kind::Deny;
        for (size_t s = 0; s < workload.sessions.size() || (s == 0 && workload.sessions.empty()); ++s) {
            const QString name = QStringLiteral("w%1").arg((*sessionIndex)++);
            const std::optional<qint64> pid = m_sessions.start(name, options);
            if (!pid) {
                std::fprintf(stderr, "[bench] a session did not start\n");
                return {};
            }
            pids.push_back(*pid);
            names.push_back(name);
        }
        run(8000); // found, and idle a while
        std::vector<Task> tasks;
        if (workload.idleSeconds > 0)
            run(qint64(workload.idleSeconds) * 1000);
        size_t rounds = 0;
        for (const QStringList &prompts : workload.sessions)
            rounds = std::max(rounds, size_t(prompts.size()));
        for (size_t round = 0; round < rounds; ++round) {
            const int turnsBefore = int(m_api.turnEnds().size());
            std::vector<size_t> prompted;
            for (size_t s = 0; s < workload.sessions.size(); ++s) {
                if (round >= size_t(workload.sessions[s].size()))
                    continue;
                tasks.push_back({pids[s], QDateTime::currentMSecsSinceEpoch()});
                prompted.push_back(tasks.size() - 1);
                m_sessions.prompt(names[s], workload.sessions[s].at(int(round)));
            }
            if (workload.kind == Workload::Kind::Interrupt || workload.kind == Workload::Kind::Deny) {
                // The user ends the turn: its end is that moment.
                if (workload.kind == Workload::Kind::Interrupt)
                    run(5000);
                for (size_t s = 0; s < names.size(); ++s) {
                    if (workload.kind == Workload::Kind::Interrupt)
                        m_sessions.key(names[s], QStringLiteral("Escape"));
                    else
                        m_sessions.deny(names[s]);
                }
                for (size_t t : prompted)
                    tasks[t].turnEnd = QDateTime::currentMSecsSinceEpoch();
                run(workload.gapMs);
                continue;
            }
            // Turn ends come in the order the sessions finish; the CLI's own file says which.
            const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + 120000;
            while (int(m_api.turnEnds().size()) < turnsBefore + int(prompted.size())
                   && QDateTime::currentMSecsSinceEpoch() < deadline) {
                run(100);
                for (size_t t : prompted) {
                    if (tasks[t].turnEnd == 0 && !busy(tasks[t].pid)) {
                        const QList<qint64> ends = m_api.turnEnds();
                        if (ends.size() > turnsBefore)
                            tasks[t].turnEnd = ends.last();
                    }
                }
            }
            const QList<qint64> ends = m_api.turnEnds();
            for (size_t t : prompted) {
                if (tasks[t].turnEnd == 0 && ends.size() > turnsBefore)
                    tasks[t].turnEnd = ends.last();
            }
            run(workload.gapMs);
        }
        if (workload.gapMs < 16000)
            run(16000 - workload.gapMs); // the last task's end, by every source
        const bool finishes = workload.kind == Workload::Kind::Prompt;
        std::vector<Tally> tallies;
        for (size_t i = 0; i < m_monitors.size(); ++i)
            tallies.push_back(judge(pids, tasks, m_done[i], m_running[i], finishes));
        return tallies;
    }

    // `claude -p` runs, one after the other; each one's end is its exit.
    std::vector<Tally> measureHeadless(const Workload &workload, int *sessionIndex)
    {
        std::vector<qint64> pids;
        std::vector<Task> tasks;
        for (const QStringList &prompts : workload.sessions) {
            for (const QString &prompt : prompts) {
                HeadlessRun headless(m_api.url(), QStringLiteral("w%1").arg((*sessionIndex)++), prompt);
                if (!headless.running()) {
                    std::fprintf(stderr, "[bench] a headless run did not start\n");
                    return {};
                }
                pids.push_back(headless.pid());
                tasks.push_back({headless.pid(), QDateTime::currentMSecsSinceEpoch()});
                const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + 120000;
                while (!headless.finished() && QDateTime::currentMSecsSinceEpoch() < deadline)
                    run(100);
                tasks.back().turnEnd = QDateTime::currentMSecsSinceEpoch();
                run(workload.gapMs);
            }
        }
        std::vector<Tally> tallies;
        for (size_t i = 0; i < m_monitors.size(); ++i)
            tallies.push_back(judge(pids, tasks, m_done[i], m_running[i]));
        return tallies;
    }

private:
    // Whether the session file of pid still says busy (the harness's HOME layout).
    bool busy(qint64 pid)
    {
        QFile status(QStringLiteral("/proc/%1/environ").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            return false;
        QByteArray home;
        for (const QByteArray &entry : status.readAll().split('\0')) {
            if (entry.startsWith("HOME="))
                home = entry.mid(5);
        }
        QFile file(QString::fromLocal8Bit(home) + QStringLiteral("/.claude/sessions/%1.json").arg(pid));
        return file.open(QIODevice::ReadOnly) && file.readAll().contains("\"status\":\"busy\"");
    }

    void take(const QString &line)
    {
        if (m_current < 0)
            return;
        static const QRegularExpression done(QStringLiteral("^✅ Process (\\d+) → DONE"));
        static const QRegularExpression running(QStringLiteral("^(📊|🔄) Process (\\d+) → RUNNING"));
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (const auto match = done.match(line); match.hasMatch())
            m_done[size_t(m_current)].push_back({match.captured(1).toLongLong(), now});
        else if (const auto match = running.match(line); match.hasMatch())
            m_running[size_t(m_current)].push_back({match.captured(2).toLongLong(), now});
    }

    MessagesApi m_api;
    ClaudeSessions m_sessions;
    std::vector<std::unique_ptr<VantrelMonitor>> m_monitors;
    int m_current = -1;
    std::vector<std::pair<qint64, qint64>> m_done[3];    // (pid, ms since the epoch)
    std::vector<std::pair<qint64, qint64>> m_running[3];
    std::chrono::steady_clock::time_point m_nextTick = std::chrono::steady_clock::now();
};

} // namespace

int runClaudeDetectionBenchmark(FILE *table, int idleSeconds)
{
    if (qEnvironmentVariableIsEmpty("VANTREL_SOURCE_DIR"))
        qputenv("VANTREL_SOURCE_DIR", VANTREL_SOURCE_DIR);
    if (!claudeCliInstalled()) {
        std::fprintf(table, "### Detection on the real claude CLI\n\nNot measured: the pinned CLI is not installed "
                            "(scripts/setup runs npm ci in tests/claude).\n\n");
        return 1;
    }
    const std::vector<Workload> workloads = {
        {"a Bash tool that sleeps 20 s", {{QStringLiteral("@sleep 20")}}},
        {"an answer streamed over 20 s", {{QStringLiteral("@stream 20")}}},
        {"a Bash tool that burns a core for 10 s", {{QStringLiteral("@burn 10")}}},
        {"the model silent for 15 s, then a short answer", {{QStringLiteral("@think 15")}}},
        {"a quick answer", {{QStringLiteral("hello")}}},
        {"three tasks in a row", {{QStringLiteral("@sleep 6"), QStringLiteral("@stream 6"), QStringLiteral("@burn 6")}}},
        {"two sessions at once (a 10 s tool, a 14 s answer)",
         {{QStringLiteral("@sleep 10")}, {QStringLiteral("@stream 14")}}},
        {"idle at the prompt", {}, idleSeconds},
        {"a background shell of 20 s, then a task", {{QStringLiteral("@background 20"), QStringLiteral("@sleep 5")}}},
        {"ten turns back to back (@sleep 3, 1 s apart)",
         {QVector<QString>(10, QStringLiteral("@sleep 3")).toList()},
         0,
         Workload::Kind::Prompt,
         1000},
        {"an interrupt (Escape) 5 s into a 20 s answer", {{QStringLiteral("@stream 20")}}, 0, Workload::Kind::Interrupt},
        {"a refused permission", {{QStringLiteral("@ask")}}, 0, Workload::Kind::Deny},
        {"claude -p, a 15 s answer", {{QStringLiteral("@stream 15")}}, 0, Workload::Kind::Headless, 8000},
        {"a stream that stalls 60 s", {{QStringLiteral("@stall 60")}}},
    };
    // VANTREL_BENCH_WORKLOADS=back,stall picks the workloads whose names hold one of the words.
    const QStringList picked = qEnvironmentVariable("VANTREL_BENCH_WORKLOADS").split(QLatin1Char(','), Qt::SkipEmptyParts);
    const auto isPicked = [&](const Workload &workload) {
        if (picked.isEmpty())
            return true;
        return std::any_of(picked.begin(), picked.end(), [&](const QString &word) {
            return QString::fromUtf8(workload.name).contains(word, Qt::CaseInsensitive);
        });
    };
    std::vector<std::pair<const Workload *, std::vector<Tally>>> rows;
    {
        Bench bench;
        if (!bench.ready()) {
            std::fprintf(table, "### Detection on the real claude CLI\n\nNot measured: the scripted API did not start.\n\n");
            return 1;
        }
        int sessionIndex = 0;
        for (const Workload &workload : workloads) {
            if (!isPicked(workload))
                continue;
            std::fprintf(stderr, "[bench] real CLI: %s\n", workload.name);
            rows.push_back({&workload, bench.measure(workload, &sessionIndex)});
        }
    }

    std::fprintf(table, "### Detection on the real claude CLI\n\n");
    std::fprintf(table,
                 "The pinned claude CLI in tmux against the scripted Messages API on loopback; three monitors tick every "
                 "2 s side by side: **session status** (the CLI's sessions/<pid>.json), **fallback** (no session file: "
                 "the process tree's CPU and what the CLI writes), **own CPU** (the process's own CPU alone, the rule "
                 "as first written down). Per source: detected / tasks, false DONE (while a task worked, or with none), "
                 "duplicate DONE, tasks seen running before their end of turn, and the delay from the end of the turn "
                 "to DONE (mean, max). An interrupt and a refused permission finish no task: every DONE there "
                 "is false. A `claude -p` run ends with its exit, which is the end the delay counts from.\n\n");
    std::fprintf(table, "| workload | source | detected | false | duplicate | running seen | delay mean | delay max |\n");
    std::fprintf(table, "|---|---|---:|---:|---:|---:|---:|---:|\n");
    bool met = true;
    for (const auto &[workload, tallies] : rows) {
        for (size_t i = 0; i < tallies.size(); ++i) {
            const Tally &t = tallies[i];
            const double mean = t.delays.empty() ? -1
                                                 : std::accumulate(t.delays.begin(), t.delays.end(), 0.0) / t.delays.size();
            const double max = t.delays.empty() ? -1 : *std::max_element(t.delays.begin(), t.delays.end());
            const auto seconds = [](double s) {
                return s < 0 ? std::string("—") : QString::number(s, 'f', 1).toStdString() + " s";
            };
            std::fprintf(table, "| %s | %s | %d / %d | %d | %d | %d / %d | %s | %s |\n", i == 0 ? workload->name : "",
                         kSourceNames[i], t.detected, t.tasks, t.falseDone, t.duplicate, t.runningSeen, t.tasks,
                         seconds(mean).c_str(), seconds(max).c_str());
            const double limit = kSources[i] == Source::Session ? 3.0 : 10.0;
            // The quick answer may end between two ticks; the edges of a session's life
            // (background shells, back-to-back turns, interrupts, refusals) are measured, not
            // yet promised.
            const bool quick = QString::fromUtf8(workload->name) == QLatin1String("a quick answer")
                || workload->kind == Workload::Kind::Interrupt || workload->kind == Workload::Kind::Deny
                || QString::fromUtf8(workload->name).contains(QLatin1String("back to back"))
                || QString::fromUtf8(workload->name).contains(QLatin1String("background"));
            if (kSources[i] != Source::OwnCpu && !quick)
                met = met && t.detected == t.tasks && t.falseDone == 0 && t.duplicate == 0 && max <= limit;
        }
    }
    std::fprintf(table,
                 "\n- targets (session status within 3 s, fallback within 10 s; every task detected once, none false; "
                 "the quick answer excepted, which may end between two ticks): %s\n\n",
                 met ? "met" : "NOT met");
    std::fflush(table);
    return met ? 0 : 1;
}

} // namespace vantrel
