// What the monitor costs, the chosen design (the native process listing and /proc
// metrics) side by side with the literal one (the `ps aux | egrep | grep -v`
// pipeline and a `ps -p` query per instance), measured in the same run.
//
//   vantrel-bench --child PATH [--program PATH] [--database-url URL] [--push-service URL]
//                 [--database-log FILE] [--counts 0,10,50,200] [--ticks 10] [--instances 10]
//                 [--busy-every 10] [--seconds 60] [--large 1000] [--large-ticks 10]
//   vantrel-bench --print-listings     (the pipeline's and the native listing's text)
//   vantrel-bench --child PATH --detection [--cli-only] [--idle-seconds N]
//                                            (how well finished tasks are told; DetectionBench.cpp,
//                                            and on the real claude CLI, ClaudeDetectionBench.cpp)
//
// 1. Ticks: for each count N, starts N processes named `claude` (copies of the
//    activity child: most asleep, a few busy now and then), and drives real ticks
//    of a monitor in this process, once with each design: wall time and CPU time
//    (this process's own plus that of the children it reaped) per tick.
// 2. Where a tick's time goes: the listing alone, the metrics alone, the printing.
// 3. The running program (--program): with --instances such processes, its CPU
//    share of one core over --seconds (its own time plus its reaped children's,
//    from /proc/<pid>/stat) and its peak resident memory (VmHWM), once with each
//    design, with the cloud mirror on when --database-url names a server. With
//    --database-log (the database server's request log) the writes of that span are
//    counted. --busy-every 0 keeps every instance asleep. With
//    --push-service (a loopback web-push-testing service) phone alerts are on as well:
//    the program gets a push key, a phone's subscription waits in the database, and one
//    more instance finishes a task every 22 s, so that alerts go out during the run.
// 4. Many instances (--large, 1000 unless 0): that many sleeping processes named
//    `claude`, and a monitor in this process built as the program builds its own (the
//    session, output and folder readers, the mirror against --database-url), ticking
//    every 2 s: wall and CPU time per tick (and of it the kernel's, as getrusage splits
//    it), and this process's CPU share of one core over the ticks (every thread: the
//    tick, the database client, the diagnostics). Before it, each reader's cost with 10
//    and with that many instances, and one read of each /proc file a reader may use.
//
// The monitor prints its diagnostics on standard output, several lines per tick;
// printing is part of the cost, so it stays on and goes to /dev/null, as a desktop
// session discards it. The tables go to the standard output this program was
// started with; progress goes to standard error.

#include "Clock.h"
#include "Log.h"
#include "Preferences.h"
#include "ChildProcesses.h"
#include "DetectionBench.h"
#include "LinuxBackends.h"
#include "MachineHeartbeat.h"
#include "RealtimeDatabase.h"
#include "SessionSignals.h"
#include "ProcessListing.h"
#include "ProcessMetricsSource.h"
#include "RunningApplications.h"
#include "VantrelMonitor.h"
#include "push/WebPushCrypto.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using namespace vantrel;
using namespace vantrel::testing;
using Clock = std::chrono::steady_clock;

constexpr char kPairingCode[] = "ABC-123-deadbeef";

FILE *g_table = stdout; // the original standard output; fd 1 goes to /dev/null

void progress(const std::string &text)
{
    std::fprintf(stderr, "[bench] %s\n", text.c_str());
}

struct Options
{
    QString child;
    QString program;
    QString databaseUrl;
    QString pushService; // web-push-testing's address; empty: phone alerts off
    QString databaseLog; // the database server's request log; empty: writes not counted
    int busyEvery = 10;  // the running program's instances: every n-th works; 0: none
    std::vector<int> counts{0, 10, 50, 200};
    int ticks = 10;
    int instances = 10;
    int seconds = 60;
    int large = 1000;     // the probe of many sleeping instances; 0: none
    int largeTicks = 10;
    int idleSeconds = 300; // --detection: a real session idle at its prompt
    bool cliOnly = false;  // --detection: the real CLI's workloads only
};

// ---- processes named claude --------------------------------------------------------

class ClaudeProcesses
{
public:
    explicit ClaudeProcesses(const QString &child) : m_child(child) {}

    // `count` processes; every `busyEvery`-th one works half a second in every two.
    void start(int count, int busyEvery)
    {
        for (int i = 0; i < count; ++i) {
            if (busyEvery > 0 && i % busyEvery == 0)
                m_children.start(m_child, {"idle", "1.5", "busy", "0.5", "again", "1800"});
            else
                m_children.start(m_child, {"idle", "86400"});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + count * 2));
    }

    const std::vector<pid_t> &pids() const { return m_children.pids(); }

private:
    QString m_child;
    ClaudeChildren m_children; // a folder whose path holds no word the pipeline drops
};

int busyEveryFor(int count)
{
    // A few busy ones: one in ten for small counts, four in two hundred.
    return count >= 50 ? 50 : 10;
}

// ---- measuring -----------------------------------------------------------------------

double milliseconds(const timeval &t)
{
    return double(t.tv_sec) * 1000.0 + double(t.tv_usec) / 1000.0;
}

// CPU time of this process (all threads) plus that of its reaped children, in ms.
double cpuMilliseconds()
{
    rusage self{};
    rusage children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return milliseconds(self.ru_utime) + milliseconds(self.ru_stime) + milliseconds(children.ru_utime)
        + milliseconds(children.ru_stime);
}

// The part of it spent in the kernel (reading /proc, mostly), in ms.
double systemMilliseconds()
{
    rusage self{};
    rusage children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return milliseconds(self.ru_stime) + milliseconds(children.ru_stime);
}

struct Sample
{
    double wall = 0;
    double cpu = 0;
    double system = 0; // of cpu
};

Sample measure(const std::function<void()> &work)
{
    const double cpu0 = cpuMilliseconds();
    const double system0 = systemMilliseconds();
    const auto wall0 = Clock::now();
    work();
    const auto wall1 = Clock::now();
    const double cpu1 = cpuMilliseconds();
    return Sample{std::chrono::duration<double, std::milli>(wall1 - wall0).count(), cpu1 - cpu0,
                  systemMilliseconds() - system0};
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

double worst(const std::vector<double> &values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

struct Series
{
    std::vector<double> wall;
    std::vector<double> cpu;
    std::vector<double> system;
    void add(const Sample &sample)
    {
        wall.push_back(sample.wall);
        cpu.push_back(sample.cpu);
        system.push_back(sample.system);
    }
};

// ---- the two designs -------------------------------------------------------------------

enum class Design { Chosen, Literal };

const char *nameOf(Design design)
{
    return design == Design::Chosen ? "chosen (native listing with its figures)" : "literal (pipeline, ps -p per instance)";
}

std::shared_ptr<ProcessListing> listingFor(Design design)
{
    if (design == Design::Chosen) {
        auto native = makeProcfsProcessListing();
        if (!native) {
            progress("the native listing is not available; is the locale set from the environment?");
            std::exit(2);
        }
        return native;
    }
    return makePipelineProcessListing();
}

std::shared_ptr<ProcessMetricsSource> metricsFor(Design design)
{
    return design == Design::Chosen
               ? std::shared_ptr<ProcessMetricsSource>(makeSnapshotMetricsSource(makeProcStatMetricsSource()))
               : std::shared_ptr<ProcessMetricsSource>(makePsQueryMetricsSource());
}

std::unique_ptr<VantrelMonitor> monitorFor(Design design)
{
    MonitorServices services;
    services.clock = std::make_shared<SystemClock>();
    services.preferences = makeMemoryPreferences();
    services.applications = makeRunningApplications();
    services.listing = listingFor(design);
    services.metrics = metricsFor(design);
    services.scheduleOnMainThread = [](int, std::function<void()>) {};
    return std::make_unique<VantrelMonitor>(nullptr, std::move(services));
}

struct TickResult
{
    Series ticks;
    int found = 0;
};

TickResult runTicks(Design design, int tickCount)
{
    TickResult result;
    auto monitor = monitorFor(design);
    monitor->scanProcesses(); // adds every instance; the ticks after it sample them
    QCoreApplication::processEvents();
    for (int i = 0; i < tickCount; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        result.ticks.add(measure([&] { monitor->scanProcesses(); }));
        QCoreApplication::processEvents(); // the queued title requests, outside the measurement
    }
    result.found = monitor->processes().size();
    return result;
}

// The listing alone, the metrics of every instance alone, and a tick whose
// diagnostics are dropped in-process rather than printed.
struct Breakdown
{
    Series listing;
    Series metrics;
    Series quietTicks;
};

Breakdown runBreakdown(Design design, const std::vector<pid_t> &pids, int rounds)
{
    Breakdown breakdown;
    auto listing = listingFor(design);
    auto metrics = metricsFor(design);
    metrics->observe(listing->snapshot());
    for (pid_t pid : pids)
        metrics->begin(pid);
    auto monitor = monitorFor(design);
    monitor->scanProcesses();
    setLogSink([](const QString &) {});
    for (int i = 0; i < rounds; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ProcessSnapshot snapshot;
        breakdown.listing.add(measure([&] { snapshot = listing->snapshot(); }));
        breakdown.metrics.add(measure([&] {
            metrics->observe(snapshot);
            for (pid_t pid : pids)
                metrics->sample(pid);
        }));
        breakdown.quietTicks.add(measure([&] { monitor->scanProcesses(); }));
        QCoreApplication::processEvents();
    }
    setLogSink({});
    return breakdown;
}

// ---- the running program -------------------------------------------------------------

struct ThreadTime
{
    QString name;
    double milliseconds = 0; // over the measured span
};

struct ProgramResult
{
    std::vector<ThreadTime> threads;
    bool ran = false;
    double cpuPercent = 0;
    double seconds = 0;
    long peakRssKb = 0;
    int documents = -1; // -1: no database
    int alerts = -1;    // alerts the push service decrypted; -1: alerts off
    int writes = -1;    // write requests the database took in the measured span; -1: not counted
    qint64 writtenBytes = 0;
    double topPercent = -1; // `top -b -d 2` over the same span; -1: not measured
    QString problem;
};

// Write requests in the database server's request log ("METHOD BYTES PATH" a line) and
// the bytes of their bodies.
std::pair<int, qint64> databaseWrites(const QString &log)
{
    QFile file(log);
    if (log.isEmpty() || !file.open(QIODevice::ReadOnly))
        return {0, 0};
    int writes = 0;
    qint64 bytes = 0;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 2 || fields.at(0) == "GET")
            continue;
        ++writes;
        bytes += fields.at(1).toLongLong();
    }
    return {writes, bytes};
}

// utime + stime + cutime + cstime of a process, in clock ticks.
std::optional<unsigned long long> processTicks(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 15)
        return std::nullopt;
    // After the name: state(0) ppid(1) ... utime(11) stime(12) cutime(13) cstime(14).
    return fields.at(11).toULongLong() + fields.at(12).toULongLong() + fields.at(13).toULongLong()
        + fields.at(14).toULongLong();
}

// Run time of each thread of a process, in ms, from the scheduler's own count
// (schedstat, in nanoseconds: finer than the clock ticks of /proc/<pid>/stat).
std::vector<std::pair<qint64, ThreadTime>> threadTimes(pid_t pid)
{
    std::vector<std::pair<qint64, ThreadTime>> times;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile schedstat(tasks.filePath(tid + QStringLiteral("/schedstat")));
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (!schedstat.open(QIODevice::ReadOnly) || !comm.open(QIODevice::ReadOnly))
            continue;
        const double ns = schedstat.readAll().split(' ').value(0).toDouble();
        times.push_back({tid.toLongLong(), ThreadTime{QString::fromUtf8(comm.readAll()).trimmed(), ns / 1e6}});
    }
    return times;
}

long statusKilobytes(pid_t pid, const char *key)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qsizetype(std::strlen(key))).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// GET, PUT, POST or DELETE against a loopback server (the database, the push service);
// the JSON answer.
std::optional<QJsonDocument> databaseRequest(const QString &url, const QByteArray &method,
                                             const QByteArray &body = QByteArray())
{
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(url)};
    if (!body.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    QNetworkReply *reply = manager.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    std::optional<QJsonDocument> answer;
    if (reply->isFinished() && reply->error() == QNetworkReply::NoError)
        answer = QJsonDocument::fromJson(reply->readAll());
    reply->abort();
    reply->deleteLater();
    return answer;
}

ProgramResult runProgram(Design design, const Options &options)
{
    ProgramResult result;
    QTemporaryDir config(QDir::tempPath() + QStringLiteral("/vantrel-bench-config-XXXXXX"));
    QDir().mkpath(config.path() + QStringLiteral("/Vantrel"));
    QFile conf(config.path() + QStringLiteral("/Vantrel/vantrel-monitor.conf"));
    if (!conf.open(QIODevice::WriteOnly)) {
        result.problem = QStringLiteral("cannot write the preferences");
        return result;
    }
    // A paired program past its first launch, as it runs day after day.
    conf.write(QByteArray("[General]\npairingCode=") + kPairingCode + "\nfirstLaunchDone=true\n");
    // Phone alerts: the deployment's key, and a phone subscribed with its public half.
    QString clientHash;
    if (!options.pushService.isEmpty() && !options.databaseUrl.isEmpty()) {
        const std::optional<push::P256Key> key = push::P256Key::generate();
        const auto subscribed = databaseRequest(
            options.pushService + QStringLiteral("/subscribe"), "POST",
            QJsonDocument(QJsonObject{{"applicationServerKey", QString::fromLatin1(push::base64UrlEncode(key->publicPoint()))}})
                .toJson(QJsonDocument::Compact));
        const QJsonObject data = subscribed ? subscribed->object().value("data").toObject() : QJsonObject();
        clientHash = data.value("clientHash").toString();
        const QJsonObject subscription{{"endpoint", data.value("endpoint")}, {"keys", data.value("keys")},
                                       {"createdAt", QDateTime::currentMSecsSinceEpoch()}};
        if (!databaseRequest(options.databaseUrl + QStringLiteral("/users/") + QLatin1String(kPairingCode)
                                 + QStringLiteral("/push/s0.json"),
                             "PUT", QJsonDocument(subscription).toJson(QJsonDocument::Compact)))
            progress("the database refused the phone's subscription (its rules): no alert can go out");
        conf.write("pushKey=" + push::base64UrlEncode(key->privateScalar()) + "\n");
    }
    conf.close();

    const QString instancesUrl =
        options.databaseUrl + QStringLiteral("/users/") + QLatin1String(kPairingCode) + QStringLiteral("/instances");
    if (!options.databaseUrl.isEmpty())
        databaseRequest(instancesUrl + QStringLiteral(".json"), "DELETE");

    std::vector<std::string> environment;
    const auto replaced = [](const std::string &entry) {
        for (const char *name : {"XDG_CONFIG_HOME=", "VANTREL_DATABASE_URL=", "VANTREL_PROCESS_LISTING=",
                                 "VANTREL_PROCESS_METRICS="}) {
            if (entry.rfind(name, 0) == 0)
                return true;
        }
        return false;
    };
    for (char **each = environ; *each; ++each) {
        if (!replaced(*each))
            environment.push_back(*each);
    }
    environment.push_back("XDG_CONFIG_HOME=" + config.path().toStdString());
    if (!options.databaseUrl.isEmpty())
        environment.push_back("VANTREL_DATABASE_URL=" + options.databaseUrl.toStdString());
    if (design == Design::Literal) {
        environment.push_back("VANTREL_PROCESS_LISTING=pipeline");
        environment.push_back("VANTREL_PROCESS_METRICS=ps");
    }
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    const std::string errorLog = (config.path() + QStringLiteral("/stderr.log")).toStdString();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = options.program.toStdString();
    char *argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        result.problem = QStringLiteral("cannot start the program: ") + QString::fromLocal8Bit(std::strerror(spawned));
        return result;
    }

    // A yardstick in the same minute: what watching every process with top costs,
    // refreshing every two seconds as the program does, its output discarded.
    const pid_t top = design == Design::Chosen ? std::max<pid_t>(spawnProcess({"top", "-b", "-d", "2"}, true), 0) : 0;

    // Settle: the instances are found in the first tick and sampled from the second on.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    const auto threads0 = threadTimes(pid);
    const auto ticks0 = processTicks(pid);
    const auto topTicks0 = top ? processTicks(top) : std::nullopt;
    const auto writes0 = databaseWrites(options.databaseLog);
    const auto wall0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    const auto writes1 = databaseWrites(options.databaseLog);
    const auto ticks1 = processTicks(pid);
    const auto topTicks1 = top ? processTicks(top) : std::nullopt;
    const auto wall1 = Clock::now();
    stopProcess(top);
    if (topTicks0 && topTicks1)
        result.topPercent = double(*topTicks1 - *topTicks0) / double(sysconf(_SC_CLK_TCK))
            / std::chrono::duration<double>(wall1 - wall0).count() * 100.0;
    for (const auto &[tid, now] : threadTimes(pid)) {
        double before = 0;
        for (const auto &[earlier, then] : threads0) {
            if (earlier == tid)
                before = then.milliseconds;
        }
        result.threads.push_back(ThreadTime{now.name, now.milliseconds - before});
    }
    result.peakRssKb = statusKilobytes(pid, "VmHWM:");
    if (!options.databaseLog.isEmpty()) {
        result.writes = writes1.first - writes0.first;
        result.writtenBytes = writes1.second - writes0.second;
    }

    if (!options.databaseUrl.isEmpty()) {
        const auto answer = databaseRequest(instancesUrl + QStringLiteral(".json"), "GET");
        result.documents = answer && answer->isObject() ? int(answer->object().size()) : 0;
    }

    stopProcess(pid, std::chrono::seconds(5));

    if (!clientHash.isEmpty()) {
        const auto answer = databaseRequest(options.pushService + QStringLiteral("/get-notifications"), "POST",
                                            QJsonDocument(QJsonObject{{"clientHash", clientHash}}).toJson(QJsonDocument::Compact));
        result.alerts = answer ? int(answer->object().value("data").toObject().value("messages").toArray().size()) : 0;
    }

    if (!ticks0 || !ticks1) {
        QFile log(QString::fromStdString(errorLog));
        log.open(QIODevice::ReadOnly);
        result.problem = QStringLiteral("the program ended early: ") + QString::fromLocal8Bit(log.readAll()).trimmed();
        return result;
    }
    result.ran = true;
    result.seconds = std::chrono::duration<double>(wall1 - wall0).count();
    result.cpuPercent = double(*ticks1 - *ticks0) / double(sysconf(_SC_CLK_TCK)) / result.seconds * 100.0;
    return result;
}



// ---- each reader's cost ----------------------------------------------------------------

struct ReaderCosts
{
    int instances = 0;
    Series listing;        // one snapshot()
    Series metrics;        // observe + one sample of every instance
    Series output;         // /proc/<pid>/io of every instance (the fallback's)
    Series sessionAbsent;  // the session file of every instance that has none
    Series sessionPresent; // the session file of every instance that has one, unchanged
    Series transcript;     // the transcript of every instance with a session file, not grown
    // One read of each /proc file of every instance, through descriptors kept open: what
    // any reader of such a file pays, whatever it reads.
    std::vector<std::pair<const char *, Series>> procFiles;
};

// The /proc files whose one read is timed, cheapest first as measured here.
constexpr const char *kTimedProcFiles[] = {"comm", "schedstat", "statm", "io", "stat"};

// `count` sleeping processes named claude, half of them with a session file and a
// transcript in a configuration folder of the benchmark's own, and each reader run
// over all of them as a tick runs it, `rounds` times.
ReaderCosts runReaders(const Options &options, int count, int rounds)
{
    ReaderCosts costs;
    costs.instances = count;
    QTemporaryDir config(QDir::tempPath() + QStringLiteral("/vantrel-bench-claude-XXXXXX"));
    const QByteArray previous = qgetenv("CLAUDE_CONFIG_DIR");
    qputenv("CLAUDE_CONFIG_DIR", config.path().toLocal8Bit());
    ClaudeProcesses processes(options.child);
    processes.start(count, 0);
    if (previous.isEmpty())
        qunsetenv("CLAUDE_CONFIG_DIR");
    else
        qputenv("CLAUDE_CONFIG_DIR", previous);
    QDir().mkpath(config.path() + QStringLiteral("/sessions"));
    QDir().mkpath(config.path() + QStringLiteral("/projects/-src-bench"));
    auto listing = listingFor(Design::Chosen);
    auto metrics = metricsFor(Design::Chosen);
    auto sessions = makeSessionStatusSource();
    auto output = makeOutputCounterSource();
    const ProcessSnapshot first = listing->snapshot();
    QHash<qint64, quint64> starts;
    for (const ProcessRow &row : first.listed) {
        if (row.startTime)
            starts.insert(row.pid, *row.startTime);
    }
    std::vector<std::pair<pid_t, quint64>> withFile;
    std::vector<std::pair<pid_t, quint64>> withoutFile;
    int n = 0;
    for (pid_t pid : processes.pids()) {
        const quint64 start = starts.value(pid);
        if (n++ % 2) {
            withoutFile.push_back({pid, start});
            continue;
        }
        const QByteArray id = QByteArray("00000000-0000-4000-8000-") + QByteArray::number(100000000000LL + pid);
        QFile session(config.path() + QStringLiteral("/sessions/%1.json").arg(pid));
        session.open(QIODevice::WriteOnly);
        session.write("{\"pid\":" + QByteArray::number(pid) + ",\"procStart\":" + QByteArray::number(start)
                      + ",\"status\":\"idle\",\"cwd\":\"/src/bench\",\"sessionId\":\"" + id + "\"}");
        QFile transcript(config.path() + QStringLiteral("/projects/-src-bench/") + QString::fromLatin1(id)
                         + QStringLiteral(".jsonl"));
        transcript.open(QIODevice::WriteOnly);
        transcript.write("{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"hello\"}}\n");
        withFile.push_back({pid, start});
    }
    if (sessions == nullptr || output == nullptr)
        return costs;
    // A first round opens and reads everything; the rounds measured are the ticks after it.
    QHash<qint64, SessionState> states;
    const auto allSessions = [&](const std::vector<std::pair<pid_t, quint64>> &group) {
        for (const auto &[pid, start] : group) {
            if (const std::optional<SessionState> state = sessions->read(pid, start))
                states.insert(pid, *state);
        }
    };
    const auto allTranscripts = [&] {
        for (const auto &[pid, start] : withFile) {
            const auto state = states.constFind(pid);
            if (state != states.constEnd())
                sessions->readTurns(pid, *state);
        }
    };
    const auto allOutput = [&] {
        for (pid_t pid : processes.pids())
            output->read(pid);
    };
    metrics->observe(first);
    for (pid_t pid : processes.pids())
        metrics->begin(pid);
    allSessions(withFile);
    allSessions(withoutFile);
    allTranscripts();
    allOutput();
    std::vector<std::vector<int>> procFds;
    for (const char *file : kTimedProcFiles) {
        costs.procFiles.push_back({file, Series{}});
        std::vector<int> fds;
        for (pid_t pid : processes.pids()) {
            const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0)
                fds.push_back(fd);
        }
        procFds.push_back(std::move(fds));
    }
    const auto closeProcFds = qScopeGuard([&procFds] {
        for (const std::vector<int> &fds : procFds) {
            for (int fd : fds)
                ::close(fd);
        }
    });
    for (int i = 0; i < rounds; ++i) {
        for (size_t f = 0; f < procFds.size(); ++f) {
            costs.procFiles[f].second.add(measure([&fds = procFds[f]] {
                char buffer[4096];
                for (int fd : fds)
                    (void)!::pread(fd, buffer, sizeof buffer, 0);
            }));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ProcessSnapshot snapshot;
        costs.listing.add(measure([&] { snapshot = listing->snapshot(); }));
        costs.metrics.add(measure([&] {
            metrics->observe(snapshot);
            for (pid_t pid : processes.pids())
                metrics->sample(pid);
        }));
        costs.output.add(measure(allOutput));
        costs.sessionAbsent.add(measure([&] { allSessions(withoutFile); }));
        costs.sessionPresent.add(measure([&] { allSessions(withFile); }));
        costs.transcript.add(measure(allTranscripts));
    }
    return costs;
}

// ---- many instances ------------------------------------------------------------------

struct LargeResult
{
    int found = 0;
    Sample first;     // the tick that adds them all
    Sample second;    // the first that samples them: each one's environment is read once
    Series ticks;     // the ticks after it
    double share = 0; // CPU share of one core over the ticks, all threads
    double seconds = 0;
};

// The monitor as the program builds it, in this process: the platform's readers, and
// the mirror when a database is given; no tray item.
LargeResult runLarge(const Options &options)
{
    MonitorServices services;
    services.clock = std::make_shared<SystemClock>();
    services.preferences = makeMemoryPreferences();
    services.applications = makeRunningApplications();
    services.listing = listingFor(Design::Chosen);
    services.metrics = metricsFor(Design::Chosen);
    services.sessions = makeSessionStatusSource();
    services.output = makeOutputCounterSource();
    services.folders = makeWorkingFolderSource();
    services.watchedUserId = qint64(getuid());
    services.scheduleOnMainThread = [](int, std::function<void()>) {};
    if (!options.databaseUrl.isEmpty()) {
        services.preferences->setString(PreferenceKey::PairingCode, QLatin1String(kPairingCode));
        services.database = makeRealtimeDatabase(options.databaseUrl);
        services.heartbeat = std::make_shared<MachineHeartbeat>(services.database, services.clock, currentMachineInfo());
        databaseRequest(options.databaseUrl + QStringLiteral("/users/") + QLatin1String(kPairingCode)
                            + QStringLiteral("/instances.json"),
                        "DELETE");
    }
    auto monitor = std::make_unique<VantrelMonitor>(nullptr, std::move(services));
    LargeResult result;
    const auto started = Clock::now();
    result.first = measure([&] { monitor->scanProcesses(); });
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(VantrelMonitor::kTickIntervalMs));
    result.second = measure([&] { monitor->scanProcesses(); });
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(VantrelMonitor::kTickIntervalMs));
    // The listing reads a process's command line at every tick for its first seconds
    // (kSettledAgeSeconds): the measured ticks are those of settled instances.
    std::this_thread::sleep_until(started + std::chrono::seconds(12));
    const double cpu0 = cpuMilliseconds();
    const auto wall0 = Clock::now();
    for (int i = 0; i < options.largeTicks; ++i) {
        result.ticks.add(measure([&] { monitor->scanProcesses(); }));
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(VantrelMonitor::kTickIntervalMs));
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - wall0).count();
    result.share = (cpuMilliseconds() - cpu0) / 1000.0 / result.seconds * 100.0;
    result.found = monitor->processes().size();
    if (!options.databaseUrl.isEmpty())
        databaseRequest(options.databaseUrl + QStringLiteral("/users/") + QLatin1String(kPairingCode) + QStringLiteral(".json"),
                        "DELETE");
    return result;
}

// ---- the report ------------------------------------------------------------------------

QString machine()
{
    QString cpu = QStringLiteral("unknown CPU");
    QFile info(QStringLiteral("/proc/cpuinfo"));
    if (info.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : info.readAll().split('\n')) {
            if (line.startsWith("model name")) {
                cpu = QString::fromUtf8(line.mid(line.indexOf(':') + 1).trimmed());
                break;
            }
        }
    }
    utsname name{};
    uname(&name);
    const int processes = int(QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[1-9]*")}, QDir::Dirs).size());
    return QStringLiteral("%1, %2 cores, Linux %3, %4 processes running before the benchmark's own")
        .arg(cpu)
        .arg(std::thread::hardware_concurrency())
        .arg(QString::fromLocal8Bit(name.release))
        .arg(processes);
}

void row(const char *format, ...) __attribute__((format(printf, 1, 2)));
void row(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(g_table, format, arguments);
    va_end(arguments);
    std::fputc('\n', g_table);
    std::fflush(g_table);
}

void blank()
{
    std::fputc('\n', g_table);
    std::fflush(g_table);
}

double ratio(double literal, double chosen)
{
    return chosen > 0 ? literal / chosen : 0;
}

std::vector<int> parseCounts(const QString &text)
{
    std::vector<int> counts;
    for (const QString &piece : text.split(QLatin1Char(','), Qt::SkipEmptyParts))
        counts.push_back(piece.toInt());
    return counts;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Options options;
    QStringList arguments = app.arguments();
    const bool detection = arguments.removeAll(QStringLiteral("--detection")) > 0;
    options.cliOnly = arguments.removeAll(QStringLiteral("--cli-only")) > 0;
    // Both listings of the process table as it is, for a look by eye.
    if (arguments.value(1) == QLatin1String("--print-listings")) {
        auto native = makeProcfsProcessListing();
        const ProcessSnapshot pipeline = makePipelineProcessListing()->snapshot();
        const ProcessSnapshot own = native ? native->snapshot() : ProcessSnapshot{};
        std::printf("pipeline:\n%snative:\n%s", pipeline.text.value_or(QString()).toUtf8().constData(),
                    native ? own.text.value_or(QString()).toUtf8().constData() : "(not available)\n");
        return 0;
    }
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        const QString &key = arguments.at(i);
        const QString &value = arguments.at(i + 1);
        if (key == QLatin1String("--child"))
            options.child = value;
        else if (key == QLatin1String("--program"))
            options.program = value;
        else if (key == QLatin1String("--database-url"))
            options.databaseUrl = value;
        else if (key == QLatin1String("--push-service"))
            options.pushService = value;
        else if (key == QLatin1String("--database-log"))
            options.databaseLog = value;
        else if (key == QLatin1String("--busy-every"))
            options.busyEvery = value.toInt();
        else if (key == QLatin1String("--counts"))
            options.counts = parseCounts(value);
        else if (key == QLatin1String("--ticks"))
            options.ticks = value.toInt();
        else if (key == QLatin1String("--instances"))
            options.instances = value.toInt();
        else if (key == QLatin1String("--seconds"))
            options.seconds = value.toInt();
        else if (key == QLatin1String("--large"))
            options.large = value.toInt();
        else if (key == QLatin1String("--large-ticks"))
            options.largeTicks = value.toInt();
        else if (key == QLatin1String("--idle-seconds"))
            options.idleSeconds = value.toInt();
    }
    if (options.child.isEmpty()) {
        std::fprintf(stderr, "usage: vantrel-bench --child PATH [--program PATH] [--database-url URL] "
                             "[--push-service URL] [--database-log FILE] [--counts 0,10,50,200] [--ticks 10] [--instances 10] "
                             "[--busy-every 10] [--seconds 60] [--large 1000] [--large-ticks 10]\n");
        return 64;
    }

    // The tables keep the original standard output; the monitor's diagnostics go to /dev/null.
    const int tableFd = dup(STDOUT_FILENO);
    g_table = fdopen(tableFd, "w");
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    close(null);

    const QString context = machine();
    row("Measured on: %s.", context.toUtf8().constData());
    blank();
    if (detection) {
        const int fakes = options.cliOnly ? 0 : runDetectionBenchmark(options.child, g_table);
        const int cli = runClaudeDetectionBenchmark(g_table, options.idleSeconds);
        return fakes != 0 ? fakes : cli;
    }

    // 1 and 2: ticks.
    struct TickRow
    {
        int count;
        TickResult chosen;
        TickResult literal;
    };
    std::vector<TickRow> tickRows;
    std::vector<std::pair<int, std::pair<Breakdown, Breakdown>>> breakdowns;
    for (int count : options.counts) {
        ClaudeProcesses processes(options.child);
        processes.start(count, busyEveryFor(count));
        progress("ticks with " + std::to_string(count) + " instances: chosen design");
        TickRow tickRow{count, runTicks(Design::Chosen, options.ticks), {}};
        progress("ticks with " + std::to_string(count) + " instances: literal design");
        tickRow.literal = runTicks(Design::Literal, options.ticks);
        tickRows.push_back(std::move(tickRow));
        if (count == 10 || count == 200) {
            progress("where the time goes with " + std::to_string(count) + " instances");
            // The literal design's rounds are few at 200: each one takes seconds.
            breakdowns.push_back({count,
                                  {runBreakdown(Design::Chosen, processes.pids(), options.ticks),
                                   runBreakdown(Design::Literal, processes.pids(),
                                                count >= 200 ? std::min(options.ticks, 3) : options.ticks)}});
        }
    }

    row("### One tick");
    blank();
    row("%d measured ticks per row, 0.25 s apart, after one tick that adds the instances; time in ms; "
        "CPU = this process (all threads) + the children it reaped (shells, ps, grep, head).",
        options.ticks);
    blank();
    row("| instances | found | design | wall median | wall worst | CPU median | CPU worst |");
    row("|---:|---:|---|---:|---:|---:|---:|");
    for (const TickRow &r : tickRows) {
        for (Design design : {Design::Chosen, Design::Literal}) {
            const TickResult &t = design == Design::Chosen ? r.chosen : r.literal;
            row("| %d | %d | %s | %.2f | %.2f | %.2f | %.2f |", r.count, t.found,
                design == Design::Chosen ? "chosen" : "literal", median(t.ticks.wall), worst(t.ticks.wall),
                median(t.ticks.cpu), worst(t.ticks.cpu));
        }
        row("| %d | | literal ÷ chosen | %.0f× | %.0f× | %.0f× | %.0f× |", r.count,
            ratio(median(r.literal.ticks.wall), median(r.chosen.ticks.wall)),
            ratio(worst(r.literal.ticks.wall), worst(r.chosen.ticks.wall)),
            ratio(median(r.literal.ticks.cpu), median(r.chosen.ticks.cpu)),
            ratio(worst(r.literal.ticks.cpu), worst(r.chosen.ticks.cpu)));
    }
    blank();
    row("`found` counts every instance the monitor holds, including `claude` processes of the machine that the "
        "benchmark did not start.");
    blank();

    row("### Where a tick's time goes");
    blank();
    row("Median per tick, ms of CPU (wall in parentheses). Listing: one `snapshot()`. Metrics: one sample of every "
        "instance. Tick, quiet: a whole tick with the diagnostics dropped in-process instead of printed.");
    blank();
    row("| instances | design | listing | metrics | tick, quiet |");
    row("|---:|---|---:|---:|---:|");
    for (const auto &[count, pair] : breakdowns) {
        for (Design design : {Design::Chosen, Design::Literal}) {
            const Breakdown &b = design == Design::Chosen ? pair.first : pair.second;
            row("| %d | %s | %.2f (%.2f) | %.2f (%.2f) | %.2f (%.2f) |", count,
                design == Design::Chosen ? "chosen" : "literal", median(b.listing.cpu), median(b.listing.wall),
                median(b.metrics.cpu), median(b.metrics.wall), median(b.quietTicks.cpu), median(b.quietTicks.wall));
        }
    }
    blank();

    // Each reader's cost, with 10 instances and with the many.
    if (options.large > 0) {
        std::vector<ReaderCosts> readers;
        for (int count : {10, options.large}) {
            progress("each reader's cost with " + std::to_string(count) + " instances");
            readers.push_back(runReaders(options, count, options.ticks));
        }
        row("### Each reader's cost");
        blank();
        row("Sleeping processes named `claude`, half of them with a session file (status idle) and a transcript in "
            "a configuration folder of the benchmark's own; each reader run over every instance it reads as a tick "
            "runs it, %d rounds 0.25 s apart after one that opens everything; median CPU per round in ms, and per "
            "instance read in µs.",
            options.ticks);
        blank();
        row("| instances | listing (all processes) | stat figures (all) | output counters (all) | session file, none "
            "(half) | session file, unchanged (half) | transcript, not grown (half) |");
        row("|---:|---:|---:|---:|---:|---:|---:|");
        for (const ReaderCosts &r : readers) {
            const double all = r.instances;
            const double half = std::max(1, r.instances / 2);
            row("| %d | %.2f ms | %.2f ms (%.1f µs) | %.2f ms (%.1f µs) | %.2f ms (%.1f µs) | %.2f ms (%.1f µs) | %.2f ms "
                "(%.1f µs) |",
                r.instances, median(r.listing.cpu), median(r.metrics.cpu), median(r.metrics.cpu) * 1000.0 / all,
                median(r.output.cpu), median(r.output.cpu) * 1000.0 / all, median(r.sessionAbsent.cpu),
                median(r.sessionAbsent.cpu) * 1000.0 / half, median(r.sessionPresent.cpu),
                median(r.sessionPresent.cpu) * 1000.0 / half, median(r.transcript.cpu),
                median(r.transcript.cpu) * 1000.0 / half);
        }
        blank();
        row("One read of a `/proc` file of each instance, through a descriptor kept open, µs a read (median CPU of "
            "the round over the instances): what reading that file costs whatever is made of it.");
        blank();
        QString heading = QStringLiteral("| instances |");
        QString rule = QStringLiteral("|---:|");
        for (const char *file : kTimedProcFiles) {
            heading += QStringLiteral(" `%1` |").arg(QLatin1String(file));
            rule += QStringLiteral("---:|");
        }
        row("%s", qPrintable(heading));
        row("%s", qPrintable(rule));
        for (const ReaderCosts &r : readers) {
            QString line = QStringLiteral("| %1 |").arg(r.instances);
            for (const auto &[file, series] : r.procFiles)
                line += QStringLiteral(" %1 |").arg(median(series.cpu) * 1000.0 / std::max(1, r.instances), 0, 'f', 1);
            row("%s", qPrintable(line));
        }
        blank();
    }

    // 4 before 3: the many instances end before the running program's minute begins.
    std::optional<LargeResult> large;
    if (options.large > 0) {
        ClaudeProcesses processes(options.child);
        processes.start(options.large, 0);
        progress("ticks with " + std::to_string(options.large) + " sleeping instances: chosen design, the program's readers");
        large = runLarge(options);
        row("### Many instances");
        blank();
        row("%d sleeping processes named `claude`; a monitor in this process built as the program builds its own "
            "(session files, output counters, working folders; %s; diagnostics printed to /dev/null), ticking every "
            "2 s: the tick that adds them all, the first that samples them (it reads each one's environment once), "
            "then, from 12 s after the first (once each instance's command line is read only when its name changes), %d ticks; wall and CPU in ms, CPU = this process, all threads; share = CPU over the %.0f s of "
            "those %d ticks.",
            options.large,
            options.databaseUrl.isEmpty() ? "cloud mirror OFF" : "cloud mirror ON against the loopback server",
            options.largeTicks, large->seconds, options.largeTicks);
        blank();
        row("| instances | found | first tick wall (CPU) | second tick wall (CPU) | tick wall median | tick wall worst "
            "| tick CPU median | tick CPU worst | of it in the kernel, median | CPU share of one core |");
        row("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|");
        row("| %d | %d | %.1f (%.1f) | %.1f (%.1f) | %.2f | %.2f | %.2f | %.2f | %.2f | %.3f %% |", options.large,
            large->found, large->first.wall, large->first.cpu, large->second.wall, large->second.cpu,
            median(large->ticks.wall), worst(large->ticks.wall), median(large->ticks.cpu), worst(large->ticks.cpu),
            median(large->ticks.system), large->share);
        blank();
    }

    // 3: the running program.
    if (!options.program.isEmpty()) {
        ClaudeProcesses processes(options.child);
        processes.start(options.instances, options.busyEvery);
        // With alerts on, one more instance whose tasks finish (10 s busy, 12 s idle).
        ClaudeChildren tasks;
        if (!options.pushService.isEmpty())
            tasks.start(options.child, {"busy", "10", "idle", "12", "again", "1000"});
        std::optional<ProgramResult> results[2];
        for (Design design : {Design::Chosen, Design::Literal}) {
            progress(std::string("the running program, ") + nameOf(design) + ", " + std::to_string(options.seconds)
                     + " s");
            results[design == Design::Chosen ? 0 : 1] = runProgram(design, options);
        }
        const ProgramResult &chosen = *results[0];
        const ProgramResult &literal = *results[1];
        row("### The running program");
        blank();
        const std::string busy = options.busyEvery > 0
            ? "one in " + std::to_string(options.busyEvery) + " busy half a second in every two"
            : std::string("all asleep");
        row("`%s` with %d instances (%s), measured over %d s after 7 s to settle; "
            "CPU = utime + stime + cutime + cstime from /proc/<pid>/stat; peak memory = VmHWM; standard output to "
            "/dev/null; %s; %s.",
            QFileInfo(options.program).fileName().toUtf8().constData(), options.instances, busy.c_str(), options.seconds,
            options.databaseUrl.isEmpty() ? "cloud mirror OFF (no database server was available)"
                                          : "cloud mirror ON against a local Realtime Database server on loopback",
            qEnvironmentVariableIsEmpty("DISPLAY") ? "no display: the program runs headless, without its tray item"
                                                   : "on a private X display with a tray host: the tray item is live");
        blank();
        if (!options.pushService.isEmpty()) {
            row("Phone alerts ON: a push key set, one phone subscribed at a web-push-testing service on loopback, "
                "and one more instance that finishes a task every 22 s (10 s busy, 12 s idle), so %d instances in "
                "all.",
                options.instances + 1);
            blank();
        }
        row("| design | CPU share of one core | peak resident memory | documents in the database | alerts delivered "
            "| database writes a minute (body bytes) |");
        row("|---|---:|---:|---:|---:|---:|");
        for (Design design : {Design::Chosen, Design::Literal}) {
            const ProgramResult &r = design == Design::Chosen ? chosen : literal;
            if (!r.ran) {
                row("| %s | failed: %s | | |", design == Design::Chosen ? "chosen" : "literal",
                    r.problem.toUtf8().constData());
                continue;
            }
            const std::string writes = r.writes < 0 ? std::string("—")
                : QString::asprintf("%.1f (%.0f B)", r.writes * 60.0 / r.seconds, double(r.writtenBytes) * 60.0 / r.seconds)
                      .toStdString();
            row("| %s | %.3f %% | %.1f MB | %s | %s | %s |", design == Design::Chosen ? "chosen" : "literal",
                r.cpuPercent, double(r.peakRssKb) / 1024.0, r.documents < 0 ? "—" : std::to_string(r.documents).c_str(),
                r.alerts < 0 ? "—" : std::to_string(r.alerts).c_str(), writes.c_str());
        }
        if (chosen.ran && literal.ran)
            row("| literal ÷ chosen | %.0f× | | | | |", ratio(literal.cpuPercent, chosen.cpuPercent));
        if (chosen.topPercent >= 0)
            row("| `top -b -d 2`, same %d s as the chosen design | %.3f %% | | | | |", options.seconds, chosen.topPercent);
        blank();
        row("Where the running program's time goes, per thread (ms of CPU per 2-second tick, from "
            "/proc/<pid>/task/*/schedstat; the literal design's shells are its children and appear in no thread):");
        blank();
        row("| thread | chosen | literal |");
        row("|---|---:|---:|");
        const double ticks = options.seconds / 2.0;
        QStringList names;
        for (const ProgramResult *r : {&chosen, &literal}) {
            for (const ThreadTime &t : r->threads) {
                if (!names.contains(t.name))
                    names.append(t.name);
            }
        }
        const auto perTick = [ticks](const ProgramResult &r, const QString &name) {
            double total = 0;
            for (const ThreadTime &t : r.threads) {
                if (t.name == name)
                    total += t.milliseconds;
            }
            return total / ticks;
        };
        for (const QString &name : names)
            row("| %s | %.2f | %.2f |", name.toUtf8().constData(), perTick(chosen, name), perTick(literal, name));
        blank();

        const TickRow *twoHundred = nullptr;
        for (const TickRow &r : tickRows) {
            if (r.count == 200)
                twoHundred = &r;
        }
        row("### Against the limits");
        blank();
        if (twoHundred)
            row("- a tick with 200 instances under 100 ms: %s (worst %.1f ms, median %.1f ms)",
                worst(twoHundred->chosen.ticks.wall) < 100.0 ? "met" : "NOT met", worst(twoHundred->chosen.ticks.wall),
                median(twoHundred->chosen.ticks.wall));
        if (large) {
            row("- a tick with %d instances under 20 ms: %s (median %.2f ms, worst %.2f ms)", options.large,
                median(large->ticks.wall) < 20.0 ? "met" : "NOT met", median(large->ticks.wall), worst(large->ticks.wall));
            row("- %d instances under 1 %% of one core: %s (%.3f %%)", options.large,
                large->share < 1.0 ? "met" : "NOT met", large->share);
        }
        if (chosen.ran) {
            row("- the running program at or below 0.1 %% of one core: %s (%.3f %%)",
                chosen.cpuPercent <= 0.1 ? "met" : "NOT met", chosen.cpuPercent);
            if (chosen.writes >= 0 && options.busyEvery == 0)
                row("- database writes a minute with nothing changing at or below 2: %s (%.1f)",
                    chosen.writes * 60.0 / chosen.seconds <= 2.0 ? "met" : "NOT met", chosen.writes * 60.0 / chosen.seconds);
            if (literal.ran)
                row("- at least ten times below the literal design: %s (%.0f×)",
                    literal.cpuPercent >= 10.0 * chosen.cpuPercent ? "met" : "NOT met",
                    ratio(literal.cpuPercent, chosen.cpuPercent));
            row("- resident memory at or below 40 MB: %s (%.1f MB)", chosen.peakRssKb <= 40 * 1024 ? "met" : "NOT met",
                double(chosen.peakRssKb) / 1024.0);
            if (chosen.topPercent >= 0)
                row("- at or below `top -b -d 2` in the same minute: %s (%.3f %% against %.3f %%)",
                    chosen.cpuPercent <= chosen.topPercent ? "met" : "NOT met", chosen.cpuPercent, chosen.topPercent);
        }
    }
    return 0;
}
