// The alert targets' sender: a thread per target, each delivering its own queue in
// order, one alert at a time, so that a slow or failing target holds up no other and
// the caller (the tick) only queues.

#include "AlertTargets.h"

#include "Log.h"

#include <QProcess>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace vantrel {

AlertOutcome deliverNtfy(const AlertTarget &target, const AlertMessage &message, const AlertDeliveryOptions &options,
                         const std::atomic<bool> *cancel);
AlertOutcome deliverApprise(const AlertTarget &target, const AlertMessage &message,
                            const AlertDeliveryOptions &options, const std::atomic<bool> *cancel,
                            std::unique_ptr<QProcess> *warm);
std::unique_ptr<QProcess> readyApprise(const AlertDeliveryOptions &options);

// Delivers one alert on the calling thread, outside the queues: no retry, pause or age limit
// applies, and no waiting Apprise child is handed over.
AlertOutcome deliverAlert(const AlertTarget &target, const AlertMessage &message, const AlertDeliveryOptions &options,
                          const std::atomic<bool> *cancel)
{
    return target.kind == AlertTarget::Kind::Apprise ? deliverApprise(target, message, options, cancel, nullptr)
                                                     : deliverNtfy(target, message, options, cancel);
}

namespace {

const QString kTag = QStringLiteral("📣 [Alerts] ");
const QString kWarning = QStringLiteral("⚠️ [Alerts] ");

// The default for monotonicMs. A steady clock does not jump when the system time is set, so ages
// and retry times hold; its zero point is arbitrary, so only differences between readings mean
// anything.
qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString what(const AlertMessage &message)
{
    switch (message.event) {
    case AlertMessage::Event::Finished:
        return QStringLiteral("finished alert for PID ") + QString::number(message.pid);
    case AlertMessage::Event::NeedsYou:
        return QStringLiteral("needs-you alert for PID ") + QString::number(message.pid);
    case AlertMessage::Event::Test:
        return QStringLiteral("test alert");
    }
    return QString();
}

// One alert waiting for one target. createdMs stays fixed and bounds the age over all attempts,
// while notBeforeMs moves forward after a transient failure; both are readings of monotonicMs.
// attempt counts the transient failures so far.
struct Job
{
    AlertMessage message;
    qint64 createdMs = 0;
    qint64 notBeforeMs = 0;
    int attempt = 0;
};

struct Shared
{
    std::mutex mutex;
    std::condition_variable changed; // a job done, for waitUntilIdle
    // The sum of the queue lengths of all workers not yet stopped. A job in delivery is included,
    // because it stays at the front of its queue until settle() has judged the outcome.
    int pending = 0;
};

// One target and its queue; the thread is the only one to deliver for it.
struct TargetWorker
{
    AlertTarget target;
    std::deque<Job> queue; // under shared->mutex
    // Failed attempts since the last success, retries of the same alert included; configure() also
    // resets it for a target it keeps.
    int failuresInRow = 0;
    bool paused = false;
    bool stop = false;
    // Atomic because its address goes to deliveries that run with the mutex released, while
    // stopWorker() sets it from another thread.
    std::atomic<bool> cancel{false};
    std::condition_variable wake;
    std::unique_ptr<QThread> thread;
    // Apprise: a child that has imported apprise and waits for the next alert, so that
    // an alert does not wait for Python's start. The worker thread's alone.
    std::unique_ptr<QProcess> warmApprise;
};

class AlertSender final : public AlertChannel
{
public:
    explicit AlertSender(const AlertOptions &options) : m_options(options)
    {
        if (!m_options.monotonicMs)
            m_options.monotonicMs = steadyMs;
    }

    // All workers are told to stop before the first is waited for, so they wind down side by side.
    // They are moved out of m_workers first because stopWorker() takes the same non-recursive
    // mutex. The waits are needed: the threads use m_shared and m_options, which must outlive
    // them.
    ~AlertSender() override
    {
        std::map<QString, std::shared_ptr<TargetWorker>> workers;
        {
            std::lock_guard<std::mutex> lock(m_shared.mutex);
            workers.swap(m_workers);
        }
        for (auto &[id, worker] : workers)
            stopWorker(worker);
        for (auto &[id, worker] : workers)
            worker->thread->wait();
        for (const auto &worker : m_retired)
            worker->thread->wait();
    }

    // Queues a copy for each target that is not paused and hears the event. A full queue loses the
    // new alert, not an older one: with a limit of 3 and three jobs queued, the one in delivery
    // included, the fourth is logged and dropped.
    void send(const AlertMessage &message) override
    {
        std::lock_guard<std::mutex> lock(m_shared.mutex);
        const qint64 now = m_options.monotonicMs();
        for (auto &[id, worker] : m_workers) {
            if (worker->paused || !hears(worker->target, message.event))
                continue;
            if (int(worker->queue.size()) >= m_options.maxPendingPerTarget) {
                logLine(kWarning + worker->target.label + QStringLiteral(": too many alerts waiting; ") + what(message)
                        + QStringLiteral(" dropped"));
                continue;
            }
            worker->queue.push_back(Job{message, now, now, 0});
            ++m_shared.pending;
            worker->wake.notify_one();
        }
    }

    // Brings the workers in line with the targets. An unchanged target keeps its thread and queue;
    // a new or edited one gets a fresh worker. What is then left in m_workers was removed, edited
    // or has a problem, and is stopped, its waiting alerts dropped.
    void configure(const QVector<AlertTarget> &targets) override
    {
        std::vector<std::shared_ptr<TargetWorker>> stopped;
        {
            std::lock_guard<std::mutex> lock(m_shared.mutex);
            std::map<QString, std::shared_ptr<TargetWorker>> kept;
            for (const AlertTarget &target : targets) {
                if (!targetProblem(target).isEmpty())
                    continue;
                auto found = m_workers.find(target.id);
                if (found != m_workers.end() && found->second->target == target) {
                    // Saved again: a paused target is given another chance.
                    found->second->paused = false;
                    found->second->failuresInRow = 0;
                    kept.emplace(target.id, found->second);
                    m_workers.erase(found);
                    continue;
                }
                kept.emplace(target.id, startWorker(target));
            }
            for (auto &[id, worker] : m_workers)
                stopped.push_back(worker);
            m_workers.swap(kept);
        }
        for (const auto &worker : stopped)
            stopWorker(worker);
        // Their threads end on their own; waiting here would hold up the caller.
        for (const auto &worker : stopped)
            m_retired.push_back(worker);
        // A QThread must not be destroyed while it runs, so a retired worker is let go only once
        // its thread has finished; the rest wait for the next configure() or the destructor.
        m_retired.erase(std::remove_if(m_retired.begin(), m_retired.end(),
                                       [](const std::shared_ptr<TargetWorker> &worker) {
                                           return worker->thread->isFinished();
                                       }),
                        m_retired.end());
    }

    QStringList pausedTargets() const override
    {
        std::lock_guard<std::mutex> lock(m_shared.mutex);
        QStringList ids;
        for (const auto &[id, worker] : m_workers) {
            if (worker->paused)
                ids << id;
        }
        return ids;
    }

    // True once no job is pending before the time is up. A job waiting for its retry still counts,
    // while a dropped or refused one does not.
    bool waitUntilIdle(int timeoutMs) override
    {
        std::unique_lock<std::mutex> lock(m_shared.mutex);
        return m_shared.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                         [this] { return m_shared.pending == 0; });
    }

private:
    // The target is set before the thread starts and not changed afterwards, so the thread may
    // read it without the mutex. The lambda holds its own shared_ptr, which keeps the worker alive
    // while run() uses it.
    std::shared_ptr<TargetWorker> startWorker(const AlertTarget &target)
    {
        auto worker = std::make_shared<TargetWorker>();
        worker->target = target;
        worker->thread.reset(QThread::create([this, worker] { run(*worker); }));
        worker->thread->setObjectName(QStringLiteral("vantrel-alerts"));
        worker->thread->start();
        return worker;
    }

    // Under no lock.
    void stopWorker(const std::shared_ptr<TargetWorker> &worker)
    {
        {
            std::lock_guard<std::mutex> lock(m_shared.mutex);
            // Set under the mutex: otherwise a worker between its test of stop and its wait could
            // miss the wake-up and sleep on.
            worker->stop = true;
            // Takes off the job in delivery as well, so run() must not settle that job afterwards
            // or it would be counted twice.
            m_shared.pending -= int(worker->queue.size());
            worker->queue.clear();
            worker->cancel = true;
        }
        worker->wake.notify_all();
        m_shared.changed.notify_all();
    }

    // One job fewer; under the lock.
    void done(TargetWorker &worker)
    {
        worker.queue.pop_front();
        --m_shared.pending;
        m_shared.changed.notify_all();
    }

    // The worker thread's loop, holding the mutex except during waits and deliveries. After a wait
    // it starts again from the top, so a spurious wake-up, a stop or a new job is tested afresh.
    // Only the front job is considered: while it waits for a retry, later ones wait behind it.
    void run(TargetWorker &worker)
    {
        const QString label = worker.target.label;
        if (worker.target.kind == AlertTarget::Kind::Apprise)
            worker.warmApprise = readyApprise(m_options.delivery);
        std::unique_lock<std::mutex> lock(m_shared.mutex);
        while (!worker.stop) {
            if (worker.queue.empty()) {
                worker.wake.wait(lock);
                continue;
            }
            const qint64 now = m_options.monotonicMs();
            Job &job = worker.queue.front();
            if (now - job.createdMs > m_options.maxAgeMs) {
                logLine(kWarning + label + QStringLiteral(": ") + what(job.message)
                        + QStringLiteral(" dropped, undelivered for an hour"));
                done(worker);
                continue;
            }
            if (job.notBeforeMs > now) {
                // The clock may be a test's: look again at least every second.
                worker.wake.wait_for(lock, std::chrono::milliseconds(std::min<qint64>(job.notBeforeMs - now, 1000)));
                continue;
            }
            // A copy, because stopWorker() may clear the queue during the delivery and leave the
            // reference dangling.
            const Job attempt = job;
            lock.unlock();
            const AlertOutcome outcome = worker.target.kind == AlertTarget::Kind::Apprise
                ? deliverApprise(worker.target, attempt.message, m_options.delivery, &worker.cancel,
                                 &worker.warmApprise)
                : deliverNtfy(worker.target, attempt.message, m_options.delivery, &worker.cancel);
            lock.lock();
            if (worker.stop)
                break; // the queue was emptied and counted by stopWorker
            settle(worker, outcome);
        }
        lock.unlock();
        // Made on this thread, ended on it.
        if (worker.warmApprise) {
            worker.warmApprise->kill();
            worker.warmApprise->waitForFinished(2000);
            worker.warmApprise.reset();
        }
    }

    // Under the lock; the job is the queue's first.
    void settle(TargetWorker &worker, const AlertOutcome &outcome)
    {
        const QString label = worker.target.label;
        Job &job = worker.queue.front();
        if (outcome.delivered) {
            worker.failuresInRow = 0;
            logLine(kTag + label + QStringLiteral(": ") + what(job.message) + QStringLiteral(" delivered")
                    + (outcome.httpStatus ? QStringLiteral(" (HTTP %1)").arg(outcome.httpStatus) : QString()));
            done(worker);
            return;
        }
        // Counts transient failures and refusals alike. With pauseAfterFailures at 3, one alert
        // failing three times pauses its target, and the rules for refusals and retries below are
        // not reached.
        ++worker.failuresInRow;
        if (worker.failuresInRow >= m_options.pauseAfterFailures) {
            worker.paused = true;
            logLine(kWarning + label + QStringLiteral(": paused after %1 failures in a row (").arg(worker.failuresInRow)
                    + outcome.summary() + QStringLiteral("); Settings → Alerts… to try again"));
            while (!worker.queue.empty())
                done(worker);
            return;
        }
        const qint64 now = m_options.monotonicMs();
        if (!outcome.transient) {
            logLine(kWarning + label + QStringLiteral(": ") + what(job.message) + QStringLiteral(" refused (")
                    + outcome.summary() + QStringLiteral("); dropped"));
            done(worker);
            return;
        }
        ++job.attempt;
        // Doubles with each attempt: from 1000 ms it gives 1000, 2000, 4000 and so on, up to
        // maxRetryDelayMs. The shift stops at 20 so that a long run of failures cannot push the
        // value out of range before it is capped.
        qint64 delay = m_options.initialRetryDelayMs << std::min(job.attempt - 1, 20);
        delay = std::min(delay, m_options.maxRetryDelayMs);
        if (outcome.retryAfterMs) // as the server asks, but never sooner than the first pause
            delay = std::max(*outcome.retryAfterMs, m_options.initialRetryDelayMs);
        // Gives up now if the retry would come too late. A server's wait is not held to
        // maxRetryDelayMs, so this is its bound: with a limit of 3600000 ms, a job 3000000 ms old
        // and a wait of 900000 ms make 3900000, and the job is dropped.
        if (now + delay - job.createdMs > m_options.maxAgeMs) {
            logLine(kWarning + label + QStringLiteral(": ") + what(job.message) + QStringLiteral(" dropped (")
                    + outcome.summary() + QStringLiteral("), undelivered for an hour"));
            done(worker);
            return;
        }
        job.notBeforeMs = now + delay;
        logLine(kWarning + label + QStringLiteral(": ") + outcome.summary() + QStringLiteral("; trying again in ")
                + QString::number(delay / 1000.0) + QStringLiteral(" s"));
    }

    AlertOptions m_options;
    mutable Shared m_shared;
    std::map<QString, std::shared_ptr<TargetWorker>> m_workers; // under m_shared.mutex
    std::vector<std::shared_ptr<TargetWorker>> m_retired;       // configure's caller only
};

} // namespace

// The first targets go through configure() too, so they meet the same checks as later ones, and
// their threads are already started on return.
std::unique_ptr<AlertChannel> makeAlertChannel(const QVector<AlertTarget> &targets, const AlertOptions &options)
{
    auto sender = std::make_unique<AlertSender>(options);
    sender->configure(targets);
    return sender;
}

} // namespace vantrel
