#pragma once

// Stand-ins for the monitor's outside world, for tests that drive ticks by hand.

#include "CapturedLog.h"
#include "Clock.h"
#include "Log.h"
#include "Notifier.h"
#include "Preferences.h"
#include "ProcessListing.h"
#include "ProcessMetricsSource.h"
#include "PromptTyping.h"
#include "PsOutput.h"
#include "RealtimeDatabase.h"
#include "RunningApplications.h"
#include "SessionSignals.h"
#include "StatusItem.h"
#include "VantrelMonitor.h"

#include <QHash>
#include <QMutex>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vantrel::testing {

class FakeClock final : public Clock
{
public:
    explicit FakeClock(WallTime start = 1765900000.0) : m_now(start) {}
    WallTime now() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_now;
    }
    void advance(double seconds)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_now += seconds;
    }

private:
    mutable std::mutex m_mutex;
    WallTime m_now;
};

// Answers each snapshot() with the next queued result; an empty queue lists nothing.
class CannedListing final : public ProcessListing
{
public:
    void push(ProcessSnapshot result) { m_results.push_back(std::move(result)); }
    // The snapshot of a pipeline that printed these `ps aux` lines.
    void pushLines(const QStringList &psLines)
    {
        push(listedSnapshot(psLines.isEmpty() ? QString() : psLines.join(QLatin1Char('\n')) + QLatin1Char('\n')));
    }
    ProcessSnapshot snapshot() override
    {
        if (m_results.empty())
            return ProcessSnapshot{};
        ProcessSnapshot next = m_results.front();
        m_results.pop_front();
        return next;
    }

private:
    std::deque<ProcessSnapshot> m_results;
};

// A `ps aux` line for pid running `command`.
inline QString psLine(qint64 pid, const QString &command)
{
    return QStringLiteral("alice  %1  0.0  0.1 123456  6543 pts/1  S+  10:00  0:00 %2").arg(pid).arg(command);
}

// CPU figures set per pid by the test; every sample is counted.
class ScriptedMetrics final : public ProcessMetricsSource
{
public:
    void set(qint64 pid, double cpu, qint64 memory = 100) { m_values.insert(pid, ProcessMetrics{cpu, memory}); }
    void begin(qint64 pid) override { begun.append(pid); }
    ProcessMetrics sample(qint64 pid) override
    {
        sampled.append(pid);
        return m_values.value(pid);
    }
    void forget(qint64 pid) override { forgotten.append(pid); }

    QList<qint64> begun, sampled, forgotten;

private:
    QHash<qint64, ProcessMetrics> m_values;
};

// Session states set per pid by the test; unset pids publish none.
class ScriptedSessions final : public SessionStatusSource
{
public:
    void set(qint64 pid, SessionState::Activity activity, std::optional<qint64> updatedAtMs = std::nullopt)
    {
        SessionState state;
        state.activity = activity;
        state.updatedAtMs = updatedAtMs;
        state.status = activity == SessionState::Activity::Busy ? QStringLiteral("busy")
            : activity == SessionState::Activity::Idle          ? QStringLiteral("idle")
                                                                : QStringLiteral("waiting");
        m_states.insert(pid, state);
    }
    void setState(qint64 pid, const SessionState &state) { m_states.insert(pid, state); }
    void clear(qint64 pid) { m_states.remove(pid); }
    std::optional<SessionState> read(qint64 pid, quint64 startTime) override
    {
        reads.append({pid, startTime});
        const auto found = m_states.constFind(pid);
        return found == m_states.constEnd() ? std::nullopt : std::optional<SessionState>(*found);
    }
    void forget(qint64 pid) override { forgotten.append(pid); }
    ProcessEnd endOf(qint64 pid) override { return ends.value(pid, ProcessEnd::Unknown); }
    QList<QPair<qint64, quint64>> reads;
    QList<qint64> forgotten;
    QHash<qint64, ProcessEnd> ends; // what each ended process's records tell

    // The transcript of a pid: turns that end, handed out at the next reading, and whether a
    // turn is open. Pids without one have no transcript.
    void setTranscript(qint64 pid, bool turnOpen = false) { m_transcripts[pid].turnOpen = turnOpen; }
    // The call its open turn waits on.
    void setPendingCall(qint64 pid, std::optional<PendingToolCall> call) { m_transcripts[pid].pendingCall = std::move(call); }
    void endTurn(qint64 pid, const TurnEvent &turn) { m_transcripts[pid].turns.append(turn); }
    std::optional<TranscriptReading> readTurns(qint64 pid, const SessionState &) override
    {
        const auto found = m_transcripts.find(pid);
        if (found == m_transcripts.end())
            return std::nullopt;
        TranscriptReading reading = *found;
        found->turns.clear();
        return reading;
    }

private:
    QHash<qint64, SessionState> m_states;
    QHash<qint64, TranscriptReading> m_transcripts;
};

// Write totals per pid that grow by a set rate on every read (per read, not per second:
// the test's clock moves two seconds a tick).
class ScriptedOutput final : public OutputCounterSource
{
public:
    void setPerRead(qint64 pid, quint64 bytes, quint64 calls) { m_steps.insert(pid, {bytes, calls}); }
    std::optional<OutputCounters> read(qint64 pid) override
    {
        const auto step = m_steps.constFind(pid);
        if (step == m_steps.constEnd())
            return std::nullopt;
        OutputCounters &total = m_totals[pid];
        total.bytesWritten += step->bytesWritten;
        total.writeCalls += step->writeCalls;
        return total;
    }

private:
    QHash<qint64, OutputCounters> m_steps;
    QHash<qint64, OutputCounters> m_totals;
};

// Working folders set per pid by the test; counts the reads.
class ScriptedFolders final : public WorkingFolderSource
{
public:
    QHash<qint64, QString> folders;
    int reads = 0;
    std::optional<QString> workingFolder(qint64 pid) override
    {
        ++reads;
        const auto found = folders.constFind(pid);
        return found == folders.constEnd() ? std::nullopt : std::optional<QString>(*found);
    }
};

class ScriptedApplications final : public RunningApplications
{
public:
    QVector<RunningApplication> apps;
    QVector<RunningApplication> list() override { return apps; }
};

class RecordingNotifier final : public Notifier
{
public:
    void notify(const QString &title, const QString &body) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sent.append({title, body});
        instances.append(std::nullopt);
    }
    void notifyAboutInstance(qint64 pid, const QString &title, const QString &body) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sent.append({title, body});
        instances.append(pid);
    }
    void withdrawAboutInstance(qint64 pid) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        withdrawn.append(pid);
    }
    void notifyWithActions(qint64 pid, const QString &title, const QString &body, const QList<Action> &buttons,
                           const QString &withoutButtons) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sent.append({title, body});
        instances.append(pid);
        actions.insert(sent.size() - 1, {buttons, withoutButtons});
    }
    void setActionHandler(ActionHandler handler) override { pressed = std::move(handler); }
    void setActivationHandler(ActivationHandler handler) override { activation = std::move(handler); }
    QList<QPair<QString, QString>> sent;
    QList<qint64> withdrawn; // instances whose notice was taken back, in order
    QList<std::optional<qint64>> instances; // per notification in sent: the instance it is about
    ActivationHandler activation;           // what a click on a notification calls
    // Per notification in sent that has buttons: them, and what it says where none show.
    QHash<int, QPair<QList<Action>, QString>> actions;
    ActionHandler pressed; // what a button calls

private:
    std::mutex m_mutex;
};

class RecordingDatabase final : public RealtimeDatabase
{
public:
    struct Call
    {
        QString method; // "set" or "remove"
        QString path;
        QJsonObject document;
    };
    void setValue(const QString &path, const QJsonObject &document) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        calls.push_back({QStringLiteral("set"), path, document});
    }
    void removeValue(const QString &path) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        calls.push_back({QStringLiteral("remove"), path, {}});
    }
    // Reported at once, as answerRemovals says: a database that takes every removal
    // (true), or one that cannot be reached (false).
    void removeValue(const QString &path, RemovalReport report) override
    {
        removeValue(path);
        if (report)
            report(answerRemovals);
    }
    // Answered at once from `nodes` (path -> JSON); nullopt for any other path.
    void readValue(const QString &path, qint64 maxBytes, ReadReport done) override
    {
        std::optional<QByteArray> json;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            reads.append(path);
            if (nodes.contains(path) && nodes.value(path).size() <= maxBytes)
                json = nodes.value(path);
        }
        done(json);
    }
    void setReconnectionHandler(std::function<void()> handler) override { reconnected = std::move(handler); }
    std::vector<Call> calls;
    QHash<QString, QByteArray> nodes;
    QStringList reads;
    bool answerRemovals = true;
    std::function<void()> reconnected; // what the monitor does when the database is back

private:
    std::mutex m_mutex;
};

class RecordingStatusItem final : public StatusItem
{
public:
    bool image = true;
    QStringList titles;
    bool hasButton() const override { return true; }
    bool hasImage() const override { return image; }
    void setTitle(const QString &title) override { titles.append(title); }
};

// Delayed main-thread tasks, run when the test says so.
struct ManualScheduler
{
    struct Task
    {
        int delayMs;
        std::function<void()> run;
    };
    std::vector<Task> tasks;
    std::function<void(int, std::function<void()>)> hook()
    {
        return [this](int delayMs, std::function<void()> task) { tasks.push_back({delayMs, std::move(task)}); };
    }
    void runAll()
    {
        auto pending = std::move(tasks);
        tasks.clear();
        for (auto &task : pending)
            task.run();
    }
};

// A monitor wired to fakes only.
struct FakeWorld
{
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<Preferences> preferences = makeMemoryPreferences();
    std::shared_ptr<ScriptedApplications> applications = std::make_shared<ScriptedApplications>();
    std::shared_ptr<CannedListing> listing = std::make_shared<CannedListing>();
    std::shared_ptr<ScriptedMetrics> metrics = std::make_shared<ScriptedMetrics>();
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    std::shared_ptr<RecordingDatabase> database = std::make_shared<RecordingDatabase>();
    ManualScheduler scheduler;

    MonitorServices services(bool withDatabase = true)
    {
        MonitorServices s;
        s.clock = clock;
        s.preferences = preferences;
        s.applications = applications;
        s.listing = listing;
        s.metrics = metrics;
        s.notifier = notifier;
        if (withDatabase)
            s.database = database;
        s.scheduleOnMainThread = scheduler.hook();
        return s;
    }
};

} // namespace vantrel::testing
