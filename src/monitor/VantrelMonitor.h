#pragma once

#include "ClaudeProcess.h"
#include "PromptAnswer.h"
#include "Clock.h"
#include "InstanceDocument.h"
#include "OutputActivity.h"
#include "SessionFile.h"
#include "SessionFacts.h"
#include "StatusMachine.h"

#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <QVector>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace vantrel {

class MachineHeartbeat;
class PhoneLink;
class Notifier;
class OutputCounterSource;
class Preferences;
class ProcessListing;
class ProcessMetricsSource;
class PromptTyping;
class PushChannel;
class AlertChannel;
class RealtimeDatabase;
class RunningApplications;
class SessionStatusSource;
class StatusItem;
class WorkingFolderSource;

// Everything the monitor talks to outside itself. Production code fills it with
// makeDefaultMonitorServices(); tests replace single parts.
struct MonitorServices
{
    std::shared_ptr<Clock> clock;
    std::shared_ptr<Preferences> preferences;
    std::shared_ptr<RunningApplications> applications;
    std::shared_ptr<ProcessListing> listing;
    std::shared_ptr<ProcessMetricsSource> metrics;
    // What claude sessions publish about themselves; null: none is read.
    std::shared_ptr<SessionStatusSource> sessions;
    // What processes wrote, the fallback's second signal; null: CPU alone.
    std::shared_ptr<OutputCounterSource> output;
    // Where processes work, for the fallback's notices; null: its notices name no folder.
    std::shared_ptr<WorkingFolderSource> folders;
    std::shared_ptr<Notifier> notifier; // delivers only while notifications are on (makeSwitchedNotifier)
    std::shared_ptr<RealtimeDatabase> database; // null: no cloud mirror
    // Phone alerts (Web Push) when an instance finishes or needs its user; null: none.
    std::shared_ptr<PushChannel> push;
    // The same events to ntfy and Apprise targets (Settings → Alerts…); null: none.
    std::shared_ptr<AlertChannel> alerts;
    // Only this user's processes are instances (the real user id of the program);
    // empty: every listed process.
    std::optional<qint64> watchedUserId;
    std::shared_ptr<MachineHeartbeat> heartbeat; // null: no machine node; beats on the tick thread
    // Phones' keys and answers to permission prompts, looked at each tick; null: phones never answer.
    std::shared_ptr<PhoneLink> phone;
    // Types answers to permission prompts into sessions' panes; null: none can be typed.
    std::shared_ptr<PromptTyping> typing;
    // Runs `task` on the main thread after `delayMs` of monotonic time, unless the
    // monitor is gone by then. Empty: a main-thread timer.
    std::function<void(int delayMs, std::function<void()> task)> scheduleOnMainThread;
};

// What is known of the deletion of a replaced pairing code's branch.
struct CodeClearing
{
    enum State { Waiting, Cleared, NotYet }; // NotYet: an attempt failed; it goes on being tried
    std::atomic<State> state{Waiting};
};

// The last answer given to an instance's prompt, as its menu entry shows it.
struct LastAnswer
{
    PromptChoice choice = PromptChoice::Deny;
    QString from;    // "notice", "menu", "phone 4F2A"
    QString summary; // toolCallSummary of the call answered
    AnswerOutcome outcome = AnswerOutcome::Failed;
};

// "Last answer: allowed once (Bash: npm test) from phone 4F2A", and how it went when it did
// not go through. Made safe to write.
QString lastAnswerText(const LastAnswer &answer);

// The key of a notice's "Allow once"/"Deny" button: the choice, the instance and the prompt
// it answers ("answer:allow:<pid>:<promptUpdatedAtMs>:<tool use id>"); empty for an id not
// of the CLI's form.
QString noticeActionKey(PromptChoice choice, qint64 pid, qint64 promptUpdatedAtMs, const QString &toolUseId);
// The answer a pressed button gives, from the notice; nullopt for a key of another form, or
// one about another instance than `pid` (0: the service no longer tells which).
std::optional<PromptAnswer> answerOfNoticeAction(qint64 pid, const QString &key);

// How long an answer waits for the session to leave its prompt.
constexpr int kAnswerConfirmMs = 5000;

// The program's own parts, but the notifier, which the application shares with its commands.
MonitorServices makeDefaultMonitorServices(std::shared_ptr<Preferences> preferences);

// Watches the Claude processes: a two-second loop of discovery, sampling, the
// activity state machine, removal, the title and the cloud mirror.
//
// Threads: the title, forced statuses and the delayed return to "idle" run on the
// main thread; the timer and the ticks, one at a time, on the monitor's own tick
// thread. All tables sit behind m_mutex; nothing waits for the main thread while
// holding it, and no outside command runs while it is held.
class VantrelMonitor : public QObject
{
    Q_OBJECT
public:
    static constexpr int kTickIntervalMs = 2000;
    // Every document is written again after this long, changed or not.
    static constexpr double kFullMirrorIntervalSeconds = 600.0;

    VantrelMonitor(StatusItem *statusItem, MonitorServices services, QObject *parent = nullptr);
    ~VantrelMonitor() override;

    void startMonitoring();
    void stopMonitoring();

    // A copy of the instance table.
    QMap<qint64, ClaudeProcess> processes() const;
    // What each instance's session file says of it (waits, folder, name, tmux pane);
    // empty facts for an instance without one.
    QHash<qint64, SessionFacts> sessionFacts() const;
    SessionFacts sessionFacts(qint64 pid) const;

    void forceProcessStatus(qint64 pid, const QString &status);

    // Answers the permission prompt `answer` names by typing its choice's key into the
    // session's own pane, on a worker of its own: returns at once, from any thread. Only
    // when the session still waits at that very prompt (re-read afresh) is anything typed.
    // One line is logged either way (answerLogLine when it went through), the outcome kept
    // for the menu (lastAnswer), and answerFinished emitted on the main thread.
    void answerPrompt(const PromptAnswer &answer);
    // Why the instance's current prompt cannot be answered from here, one short phrase;
    // nullopt when it can (the tick finds it when the prompt shows).
    std::optional<QString> whyNoAnswer(qint64 pid) const;
    std::optional<LastAnswer> lastAnswer(qint64 pid) const;
    // Follows the stored pairing code. When it replaces another, the old code's branch
    // is deleted, and the code remembered in the preferences until the database has
    // taken that (retried at every start and reconnection): the returned state tells
    // how it goes. Null when no branch is to be deleted.
    std::shared_ptr<const CodeClearing> updateFirebaseReference();
    // Replaces the cloud mirror's client (null: no mirror) and its heartbeat, as when
    // the user sets another database. Returns at once: the change is made on the tick
    // thread between two ticks (on the caller's while no tick thread runs), and the old
    // client ends there. The next sync fills the code's branch in the new database.
    void setDatabase(std::shared_ptr<RealtimeDatabase> database);
    // At a clean quit: monitoring stops and the machine node says the program quit, so
    // the phone shows it at once. Waits up to waitMs for the database to take it (the
    // quit path only, under no lock); true when it did.
    bool markMachineStopped(int waitMs);

    // One tick, on the calling thread (the tick thread calls it; tests call it directly).
    void scanProcesses();
    void transitionToIdle(qint64 pid);

    // For tests: the timing entries of one pid, and whether a tick is running.
    InstanceTimers timers(qint64 pid) const;
    QVector<double> cpuHistory(qint64 pid) const;
    bool hasDatabaseReference() const;
    bool isTickRunning() const { return m_tickInFlight.load(); }
    // The phone alerts' channel (null: none); the application configures it.
    std::shared_ptr<PushChannel> pushChannel() const { return m_services.push; }
    std::shared_ptr<AlertChannel> alertChannel() const { return m_services.alerts; }

signals:
    // After every completed tick, on the main thread.
    void tickCompleted();
    // An answer given with answerPrompt has been handled, on the main thread.
    void answerFinished(qint64 pid, vantrel::AnswerOutcome outcome);

private:
    void runTick();
    // The answer's work, on the answer worker: no lock held while the terminal is driven.
    AnswerOutcome deliverAnswer(const PromptAnswer &answer, const SessionFacts &facts, QString *why, PendingToolCall *call);
    void addProcess(qint64 pid, const QString &rawCommand);
    void removeProcess(qint64 pid);
    // `startTime` tells the process apart from another under its pid, where the listing reads it.
    // False when the pid is no instance (yet): nothing was sampled.
    bool updateProcess(qint64 pid, std::optional<quint64> startTime = std::nullopt);
    // A completion notice about the instance `pid`: a click on it leads to its terminal.
    void sendNotification(qint64 pid, const QString &title, const QString &message);
    // One "needs you" notice when a wait begins; taken back when it ends.
    void announceWait(qint64 pid, const ClaudeProcess &record, const SessionFacts &before, const SessionFacts &now);
    // The "needs you" notice, with Allow once/Deny where its prompt can be answered from here.
    void sendWaitNotice(qint64 pid, const ClaudeProcess &record, const SessionFacts &facts);
    // A phone alert about `pid` to the phones paired with the current code. Never waits.
    void pushToPhones(qint64 pid, const ClaudeProcess &record, const SessionFacts &facts,
                      std::optional<WallTime> runningSince, const std::optional<FinishedTask> &task = std::nullopt);
    // The same event to the alert targets that hear it. Never waits.
    void sendAlerts(qint64 pid, const ClaudeProcess &record, const SessionFacts &facts,
                    std::optional<WallTime> runningSince, const std::optional<FinishedTask> &task = std::nullopt);
    void updateMenuBar();
    void rebuildTitle();
    void syncToFirebase();
    void beatHeartbeat();
    void lookAtPhones();
    // "users/<code>" of the current code, or nothing without one; m_mirrorOrder held.
    std::optional<QString> userNodeLocked() const;
    // Clears the codes the preferences remember through `database`, now and at each of
    // its reconnections.
    void clearRememberedCodesThrough(const std::shared_ptr<RealtimeDatabase> &database);
    void applyDatabase(std::shared_ptr<RealtimeDatabase> database);
    void scheduleReturnToIdle(qint64 pid);

    StatusItem *const m_statusItem;
    MonitorServices m_services;
    // The ticks run on a thread of their own, which also owns the 2-second timer:
    // each tick then costs that thread one wake-up, and the main thread none.
    QThread m_tickThread;
    QObject m_tickContext;         // moved to m_tickThread: what runs there is queued to it
    QTimer *m_tickTimer = nullptr; // lives in m_tickThread
    std::atomic<bool> m_monitoring{false};
    std::atomic<bool> m_tickInFlight{false};
    std::atomic<bool> m_stopping{false};

    // Orders the hand-over of copies and removals to the database client; taken
    // before m_mutex, never the other way round, and never held while waiting.
    QMutex m_mirrorOrder;
    // Guarded by m_mirrorOrder: what each document last handed to the client held,
    // its time left out, and when every document was last handed over. A document
    // goes again only when something a reader shows has changed, and all of them
    // now and then, in case the branch was changed behind the program's back.
    struct Mirrored
    {
        // What the document was built from: while these stay the same, it is not built again.
        ClaudeProcess record;
        std::optional<WallTime> changedAt;
        std::optional<WallTime> runningAt;
        InstanceDocumentExtras extras;
        QJsonObject shown;
        unsigned seenInSync = 0; // the last sync that found its instance
    };
    QHash<qint64, Mirrored> m_mirrored;
    unsigned m_syncPass = 0;
    std::optional<WallTime> m_lastFullMirror;
    mutable QMutex m_mutex; // guards everything below
    // Everything other threads read or change of one instance, in one record: the table
    // entry, its samples and times, what its session says, its task and its prompt.
    struct Instance
    {
        ClaudeProcess record;
        QVector<double> cpuHistory; // the last three activity samples, oldest first
        InstanceTimers timers;
        // What its session file (or, without one, its working folder) tells; none: nothing.
        std::optional<SessionFacts> facts;
        std::optional<QString> taskTitle;   // the prompt of the running or just finished task
        std::optional<QString> noAnswerWhy; // why its current prompt cannot be answered from here
        std::optional<LastAnswer> lastAnswer;
        QString nameKey; // the preference that holds the name it was given (Rename)
    };
    QMap<qint64, Instance> m_instances; // by pid
    qint64 m_lastNumber = 0; // the last number given to an instance; numbers are never reused in a run
    std::optional<QString> m_firebaseRef; // "users/<code>/instances"
    bool m_replaceOnNextSync = false;     // the branch's first sync replaces it whole
    // What the title was last asked to show: the main thread is woken only when it changes.
    struct TitleInput
    {
        qint64 pid = 0;
        qint64 number = 0;
        QString status;
        QString name;
        std::optional<QString> customName;
        std::optional<SessionFacts> facts;
        bool operator==(const TitleInput &other) const
        {
            return pid == other.pid && number == other.number && status == other.status && name == other.name
                && customName == other.customName && facts == other.facts;
        }
    };
    std::optional<QVector<TitleInput>> m_titleShown;
    // Answers run here, one at a time; its thread may wait seconds on a terminal.
    QThread m_answerThread;
    QObject m_answerContext; // moved to m_answerThread
    std::once_flag m_answerThreadStarted;

    // The tick thread's own, per instance: what its readers and the state machine keep
    // from one tick to the next, and what its ticks make again and again from what
    // rarely changes (safe, masked), kept made while that stays the same.
    struct Watch
    {
        OutputActivity output; // the fallback's baseline; afresh when its session file speaks
        bool sessionSourced = false; // its session status was read at its last sampling
        std::optional<SessionState> lastSession;
        std::optional<WallTime> sessionGoneAt; // when a working session's file went
        bool permissionAsked = false;          // a permission prompt came up in the current task
        bool ledgerKnown = false;              // its transcript has been read
        bool headless = false; // a `claude -p` run: a task from start to exit, announced when it ends
        std::optional<WallTime> lastSeen; // when it was last found alive
        // While it is listed: the last part of its working folder when it has no session
        // file (read once), and its "Found process" line with the command it was made from.
        std::optional<std::optional<QString>> workingFolder;
        QString listedCommand;
        QString foundLine;
    };
    std::unordered_map<qint64, Watch> m_watch; // node-based: a reference outlives other inserts

    // Whether the instance is a headless run (`claude -p`). Tick thread.
    bool isHeadless(qint64 pid) const
    {
        const auto it = m_watch.find(pid);
        return it != m_watch.end() && it->second.headless;
    }
    // A headless run gone from the table: finished (and kept listed as "done") or not.
    // True when it stays listed.
    bool endHeadlessRun(qint64 pid);
};

} // namespace vantrel
