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

Tally judge(const std::vector<qint64> &pids, const std::vector<Task> &tasks,
            const std::vector<std::pair<qint64, qint64>> &done, const std::vector<std::pair<qint64, qint64>> &running)
{
    Tally tally;
    tally.tasks = int(tasks.size());
    std::vector<bool> seen(tasks.size(), false);
    for (const auto &[pid, at] : done) {
        // Other claude processes on the machine are not the workload's.
        if (std::find(pids.begin(), pids.end(), pid) == pids.end())
            continue;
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
    const char *name;
    std::vector<QStringList> sessions; // per session, its prompts in order
    int idleSeconds = 0;               // at the prompt, instead of prompts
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
        for (size_t s = 0; s < workload.sessions.size() || (s == 0 && workload.sessions.empty()); ++s) {
            const QString name = QStringLiteral("w%1").arg((*sessionIndex)++);
            const std::optional<qint64> pid = m_sessions.start(name);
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
            run(16000);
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
                 "to DONE (mean, max).\n\n");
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
            const bool quick = QString::fromUtf8(workload->name) == QLatin1String("a quick answer");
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
