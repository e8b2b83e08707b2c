#include "VantrelMonitor.h"

#include <QMetaMethod>

#include "CommandText.h"
#include "InstanceDocument.h"
#include "InstanceSelection.h"
#include "PairingCode.h"
#include "Log.h"
#include "MachineHeartbeat.h"
#include "PhoneLink.h"
#include "Notifier.h"
#include "PhoneAddresses.h"
#include "ProcessEnd.h"
#include "Preferences.h"
#include "ProcessListing.h"
#include "ProcessMetricsSource.h"
#include "PromptTyping.h"
#include "PushChannel.h"
#include "alerts/AlertTargets.h"
#include "PsOutput.h"
#include "RealtimeDatabase.h"
#include "RunningApplications.h"
#include "Secrets.h"
#include "SessionSignals.h"
#include "StatusItem.h"
#include "Title.h"

#include <QMutexLocker>
#include <QRegularExpression>
#include <QThread>
#include <QVarLengthArray>

#include <mutex>

namespace vantrel {
namespace {

constexpr double kDoneGraceSeconds = 30.0;
// How long a session file that went while its session worked is taken to say what it said last.
constexpr double kSessionGoneGraceSeconds = 10.0;

// The list of replaced codes whose branch is still to be deleted is edited from the
// main thread and the database client's: one edit at a time.
std::mutex g_codesToClearMutex;

QStringList codesToClear(const Preferences &preferences)
{
    QStringList codes;
    const QString stored = preferences.string(PreferenceKey::CodesToClear).value_or(QString());
    for (const QString &code : stored.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        // Only what can name a branch of its own: never a path above or beside one.
        if (isValidDatabaseKey(code) && !codes.contains(code))
            codes.append(code);
    }
    return codes;
}

void editCodesToClear(Preferences &preferences, const QString &code, bool add)
{
    std::lock_guard<std::mutex> lock(g_codesToClearMutex);
    QStringList codes = codesToClear(preferences);
    if (add == codes.contains(code))
        return;
    if (add)
        codes.append(code);
    else
        codes.removeAll(code);
    if (codes.isEmpty())
        preferences.remove(PreferenceKey::CodesToClear);
    else
        preferences.setString(PreferenceKey::CodesToClear, codes.join(QLatin1Char(',')));
}

// Deletes the branch of a code the program no longer uses; the code is forgotten once
// the server has taken that. Touches only what the report can outlive the monitor with.
std::shared_ptr<CodeClearing> clearCode(RealtimeDatabase &database, const std::shared_ptr<Preferences> &preferences,
                                        const QString &code)
{
    auto clearing = std::make_shared<CodeClearing>();
    database.removeValue(QStringLiteral("users/") + code, [preferences, code, clearing](bool removed) {
        if (removed) {
            editCodesToClear(*preferences, code, false);
            clearing->state = CodeClearing::Cleared;
            logLine(QStringLiteral("🔥 [Firebase] Deleted the data of a replaced pairing code"));
        } else {
            CodeClearing::State waiting = CodeClearing::Waiting;
            clearing->state.compare_exchange_strong(waiting, CodeClearing::NotYet);
        }
    });
    return clearing;
}

// Every remembered code but the one in use (whose branch is live) is cleared again.
void clearRememberedCodes(RealtimeDatabase &database, const std::shared_ptr<Preferences> &preferences)
{
    const std::optional<QString> current = preferences->string(PreferenceKey::PairingCode);
    for (const QString &code : codesToClear(*preferences)) {
        if (current && code == *current)
            editCodesToClear(*preferences, code, false);
        else
            clearCode(database, preferences, code);
    }
}

// The lines of one evaluation, printed once the guard is released: a blocked standard
// output must not hold the tables. The state machine's own lines (its words and numbers
// alone) are printed as they are, the rest made safe first.
class EvaluationLines
{
public:
    LineSink sink()
    {
        return LineSink::telling([this](const QString &line, bool own) { m_lines.append({line, own}); });
    }
    void print() const
    {
        for (const auto &[line, own] : m_lines) {
            if (own)
                logWrittenLine(line);
            else
                logLine(line);
        }
    }

private:
    QVarLengthArray<std::pair<QString, bool>, 8> m_lines; // an evaluation's few lines, without an allocation
};

} // namespace

MonitorServices makeDefaultMonitorServices(std::shared_ptr<Preferences> preferences)
{
    MonitorServices services;
    services.clock = std::make_shared<SystemClock>();
    services.preferences = std::move(preferences);
    services.applications = makeRunningApplications();
    services.listing = makeSelectedProcessListing();
    services.metrics = makeSelectedMetricsSource();
    services.sessions = makeSessionStatusSource();
    services.output = makeOutputCounterSource();
    services.folders = makeWorkingFolderSource();
    services.database = makeRealtimeDatabase(databaseAddress(*services.preferences).url);
    services.watchedUserId = currentUserId();
    services.typing = makePromptTyping();
    services.push = makePushSender(pushSettings(*services.preferences));
    services.alerts = makeAlertChannel(alertTargets(*services.preferences));
    if (services.database)
        services.heartbeat = std::make_shared<MachineHeartbeat>(services.database, services.clock, currentMachineInfo());
    return services;
}

VantrelMonitor::VantrelMonitor(StatusItem *statusItem, MonitorServices services, QObject *parent)
    : QObject(parent)
    , m_statusItem(statusItem)
    , m_services(std::move(services))
{
    m_tickThread.setObjectName(QStringLiteral("vantrel-ticks"));
    m_answerThread.setObjectName(QStringLiteral("vantrel-answer"));
    m_answerContext.moveToThread(&m_answerThread);
    // A button of a "needs you" notice answers its prompt.
    if (m_services.notifier) {
        QPointer<VantrelMonitor> self(this);
        m_services.notifier->setActionHandler([self](qint64 pid, const QString &key) {
            if (!self)
                return;
            if (const std::optional<PromptAnswer> answer = answerOfNoticeAction(pid, key))
                self->answerPrompt(*answer);
        });
    }
    m_tickContext.moveToThread(&m_tickThread);
    if (!m_services.scheduleOnMainThread) {
        QPointer<VantrelMonitor> self(this);
        m_services.scheduleOnMainThread = [self](int delayMs, std::function<void()> task) {
            if (!self)
                return;
            // Hop to the main thread first: the timer must live there.
            QMetaObject::invokeMethod(
                self.data(),
                [self, delayMs, task = std::move(task)] {
                    if (self)
                        QTimer::singleShot(delayMs, Qt::PreciseTimer, self.data(), task);
                },
                Qt::QueuedConnection);
        };
    }
    updateFirebaseReference();
    clearRememberedCodesThrough(m_services.database);
}

void VantrelMonitor::clearRememberedCodesThrough(const std::shared_ptr<RealtimeDatabase> &database)
{
    if (!database)
        return;
    // Codes replaced while the database could not be reached, in this run or an
    // earlier one, are cleared now and at every reconnection until they are gone.
    clearRememberedCodes(*database, m_services.preferences);
    RealtimeDatabase *client = database.get(); // the handler lives in it
    database->setReconnectionHandler(
        [client, preferences = m_services.preferences] { clearRememberedCodes(*client, preferences); });
}

VantrelMonitor::~VantrelMonitor()
{
    m_stopping = true;
    stopMonitoring();
    // A tick never waits for the main thread, so this ends.
    m_tickThread.quit();
    m_tickThread.wait();
    // An answer under way ends its wait for the session at m_stopping.
    m_answerThread.quit();
    m_answerThread.wait();
}

void VantrelMonitor::startMonitoring()
{
    if (m_monitoring.exchange(true))
        return; // already running
    if (!m_tickThread.isRunning())
        m_tickThread.start(QThread::LowPriority);
    QMetaObject::invokeMethod(
        &m_tickContext,
        [this] {
            if (!m_tickTimer) {
                m_tickTimer = new QTimer; // created here, so it lives in this thread
                m_tickTimer->setInterval(kTickIntervalMs);
                m_tickTimer->setTimerType(Qt::CoarseTimer); // lets the system group wake-ups
                // Ticks never overlap: the timer cannot fire while one runs on its
                // thread, and a tick that overran is followed by one firing, not a backlog.
                QObject::connect(m_tickTimer, &QTimer::timeout, m_tickTimer, [this] { runTick(); });
                QObject::connect(&m_tickThread, &QThread::finished, m_tickTimer, &QObject::deleteLater);
            }
            if (m_monitoring && !m_tickTimer->isActive()) {
                m_tickTimer->start();
                beatHeartbeat(); // at start, not a tick later
            }
        },
        Qt::QueuedConnection);
}

void VantrelMonitor::stopMonitoring()
{
    if (!m_monitoring.exchange(false))
        return;
    QMetaObject::invokeMethod(
        &m_tickContext,
        [this] {
            if (m_tickTimer && !m_monitoring)
                m_tickTimer->stop();
        },
        Qt::QueuedConnection);
}

void VantrelMonitor::runTick()
{
    // A firing already queued when monitoring stopped is dropped.
    if (m_stopping || !m_monitoring)
        return;
    m_tickInFlight = true;
    scanProcesses();
    m_tickInFlight = false;
}

QMap<qint64, ClaudeProcess> VantrelMonitor::processes() const
{
    QMutexLocker lock(&m_mutex);
    QMap<qint64, ClaudeProcess> table;
    for (auto it = m_instances.constBegin(); it != m_instances.constEnd(); ++it)
        table.insert(it.key(), it->record);
    return table;
}

QHash<qint64, SessionFacts> VantrelMonitor::sessionFacts() const
{
    QMutexLocker lock(&m_mutex);
    QHash<qint64, SessionFacts> facts;
    for (auto it = m_instances.constBegin(); it != m_instances.constEnd(); ++it) {
        if (it->facts)
            facts.insert(it.key(), *it->facts);
    }
    return facts;
}

SessionFacts VantrelMonitor::sessionFacts(qint64 pid) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_instances.constFind(pid);
    return it != m_instances.constEnd() && it->facts ? *it->facts : SessionFacts{};
}

std::optional<QString> VantrelMonitor::whyNoAnswer(qint64 pid) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_instances.constFind(pid);
    return it != m_instances.constEnd() ? it->noAnswerWhy : std::nullopt;
}

std::optional<LastAnswer> VantrelMonitor::lastAnswer(qint64 pid) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_instances.constFind(pid);
    return it != m_instances.constEnd() ? it->lastAnswer : std::nullopt;
}

void VantrelMonitor::answerPrompt(const PromptAnswer &answer)
{
    SessionFacts facts;
    bool known;
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_instances.constFind(answer.pid);
        known = it != m_instances.constEnd();
        if (known && it->facts)
            facts = *it->facts;
    }
    if (!known) {
        logLine(QStringLiteral("✋ [Answer] PID %1: %2 from %3 not typed: no such instance")
                    .arg(answer.pid)
                    .arg(choiceText(answer.choice), writtenText(answer.from, 40)));
        return;
    }
    // Started at the first answer, whichever thread gives it.
    std::call_once(m_answerThreadStarted, [this] { m_answerThread.start(); });
    QPointer<VantrelMonitor> self(this);
    QMetaObject::invokeMethod(
        &m_answerContext,
        [this, self, answer, facts] {
            QString why;
            PendingToolCall call = facts.pendingCall.value_or(PendingToolCall{});
            const AnswerOutcome outcome = deliverAnswer(answer, facts, &why, &call);
            const QString summary = toolCallSummary(call);
            if (outcome == AnswerOutcome::Delivered)
                logLine(answerLogLine(answer, call));
            else
                logLine(QStringLiteral("✋ [Answer] PID %1: %2 from %3 not given: %4 (%5)")
                            .arg(answer.pid)
                            .arg(choiceText(answer.choice), writtenText(answer.from, 40), writtenText(why, 200), summary));
            {
                QMutexLocker lock(&m_mutex);
                if (const auto it = m_instances.find(answer.pid); it != m_instances.end())
                    it->lastAnswer = LastAnswer{answer.choice, writtenText(answer.from, 40), summary, outcome};
            }
            // Queued to the monitor's own (main) thread, where the menu and its users live.
            QMetaObject::invokeMethod(
                this,
                [self, pid = answer.pid, outcome] {
                    if (!self)
                        return;
                    self->rebuildTitle();
                    emit self->answerFinished(pid, outcome);
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

AnswerOutcome VantrelMonitor::deliverAnswer(const PromptAnswer &answer, const SessionFacts &facts, QString *why,
                                            PendingToolCall *call)
{
    if (!m_services.typing) {
        *why = QStringLiteral("answers cannot be typed on this system");
        return AnswerOutcome::NoWayToType;
    }
    // The session must wait at the very prompt the answer names, as its files say now: an
    // answer never goes into the prompt that followed.
    const std::optional<PromptNow> before = m_services.typing->promptNow(answer.pid);
    // The line names the call answered: the one read now only when it is that call.
    if (before && before->call && before->call->id == answer.toolUseId)
        *call = *before->call;
    const bool same = before && before->atPermissionPrompt && answer.promptUpdatedAtMs
        && before->promptUpdatedAtMs == answer.promptUpdatedAtMs && before->call && !answer.toolUseId.isEmpty()
        && before->call->id == answer.toolUseId;
    if (!same) {
        *why = QStringLiteral("the session no longer waits at that prompt");
        return AnswerOutcome::PromptChanged;
    }
    const TypedAnswer typed = m_services.typing->type(answer.pid, facts.tmux, answer.choice);
    switch (typed.kind) {
    case TypedAnswer::Kind::Typed:
        break;
    case TypedAnswer::Kind::NoWay:
        *why = typed.why;
        return AnswerOutcome::NoWayToType;
    case TypedAnswer::Kind::NotShown:
        *why = typed.why;
        return AnswerOutcome::PromptChanged;
    case TypedAnswer::Kind::Failed:
        *why = typed.where.isEmpty() ? typed.why : typed.where + QStringLiteral(": ") + typed.why;
        return AnswerOutcome::Failed;
    }
    // It went through when the session leaves that prompt.
    for (int waited = 0; waited < kAnswerConfirmMs && !m_stopping; waited += 200) {
        QThread::msleep(200);
        const std::optional<PromptNow> after = m_services.typing->promptNow(answer.pid);
        if (!after || !after->atPermissionPrompt || after->promptUpdatedAtMs != answer.promptUpdatedAtMs)
            return AnswerOutcome::Delivered;
    }
    *why = QStringLiteral("typed into ") + typed.where + QStringLiteral(", but the session still shows the prompt");
    return AnswerOutcome::NotConfirmed;
}

QString noticeActionKey(PromptChoice choice, qint64 pid, qint64 promptUpdatedAtMs, const QString &toolUseId)
{
    static const QRegularExpression idForm(QStringLiteral("\\A[A-Za-z0-9_-]{1,128}\\z"));
    if (!idForm.match(toolUseId).hasMatch() || pid <= 0 || promptUpdatedAtMs < 0)
        return QString();
    return QStringLiteral("answer:%1:%2:%3:%4")
        .arg(choice == PromptChoice::AllowOnce ? QStringLiteral("allow") : QStringLiteral("deny"))
        .arg(pid)
        .arg(promptUpdatedAtMs)
        .arg(toolUseId);
}

std::optional<PromptAnswer> answerOfNoticeAction(qint64 pid, const QString &key)
{
    static const QRegularExpression form(
        QStringLiteral("\\Aanswer:(allow|deny):([1-9][0-9]{0,17}):([0-9]{1,18}):([A-Za-z0-9_-]{1,128})\\z"));
    const QRegularExpressionMatch match = form.match(key);
    if (!match.hasMatch())
        return std::nullopt;
    PromptAnswer answer;
    answer.pid = match.captured(2).toLongLong();
    if (pid != 0 && pid != answer.pid)
        return std::nullopt;
    answer.choice = match.captured(1) == QLatin1String("allow") ? PromptChoice::AllowOnce : PromptChoice::Deny;
    answer.from = QStringLiteral("notice");
    answer.promptUpdatedAtMs = match.captured(3).toLongLong();
    answer.toolUseId = match.captured(4);
    return answer;
}

QString lastAnswerText(const LastAnswer &answer)
{
    QString text = QStringLiteral("Last answer: %1 (%2) from %3")
                       .arg(choiceText(answer.choice), writtenText(answer.summary, 60), writtenText(answer.from, 40));
    switch (answer.outcome) {
    case AnswerOutcome::Delivered:
        break;
    case AnswerOutcome::NotConfirmed:
        text += QStringLiteral(" — typed, not confirmed");
        break;
    case AnswerOutcome::PromptChanged:
        text += QStringLiteral(" — not typed, the prompt had changed");
        break;
    case AnswerOutcome::NoWayToType:
        text += QStringLiteral(" — not typed, no way into its terminal");
        break;
    case AnswerOutcome::Failed:
        text += QStringLiteral(" — the terminal refused it");
        break;
    }
    return text;
}

InstanceTimers VantrelMonitor::timers(qint64 pid) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_instances.constFind(pid);
    return it != m_instances.constEnd() ? it->timers : InstanceTimers{};
}

QVector<double> VantrelMonitor::cpuHistory(qint64 pid) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_instances.constFind(pid);
    return it != m_instances.constEnd() ? it->cpuHistory : QVector<double>{};
}

bool VantrelMonitor::hasDatabaseReference() const
{
    QMutexLocker lock(&m_mutex);
    return m_firebaseRef.has_value();
}

void VantrelMonitor::scanProcesses()
{
    // The tick's lines go out a phase at a time rather than one write each; never
    // while m_mutex is held, as every flush point sits outside it.
    LogBatch batch;
    QSet<qint64> found;

    for (const RunningApplication &app : m_services.applications->list()) {
        if (!app.bundleIdentifier)
            continue;
        const QString bundle = app.bundleIdentifier->toLower();
        if (!bundle.contains(QLatin1String("claude")) && !bundle.contains(QLatin1String("anthropic")))
            continue;
        found.insert(app.pid);
        logLine(QStringLiteral("🔵 [Monitor] Found app via NSWorkspace: ") + app.displayName.value_or(QStringLiteral("Unknown"))
                + QStringLiteral(" (PID: ") + QString::number(app.pid) + QStringLiteral(")"));
        if (!updateProcess(app.pid))
            addProcess(app.pid, app.displayName.value_or(QStringLiteral("Claude")));
    }

    batch.flush(); // the listing may take up to a second
    const ProcessSnapshot snapshot = m_services.listing->snapshot();
    switch (snapshot.outcome) {
    // A listing that did not run says nothing about which processes have ended:
    // the tick ends here, before the removal pass would drop every instance.
    case ProcessSnapshot::Outcome::StartFailed:
        logLine(QStringLiteral("Error scanning processes: ") + snapshot.error);
        return;
    case ProcessSnapshot::Outcome::TimedOut:
        logLine(QStringLiteral("Process scan timed out"));
        return;
    case ProcessSnapshot::Outcome::Incomplete:
        // Some process could not be read (out of descriptors, say): any instance might
        // be among the unread, so none is taken for ended.
        logLine(QStringLiteral("Process scan incomplete, no instance removed: ") + snapshot.error);
        return;
    case ProcessSnapshot::Outcome::Listed:
        m_services.metrics->observe(snapshot);
        if (snapshot.lineCount == 0) {
            logLine(QStringLiteral("🔵 [Monitor] No processes found via ps command"));
            break;
        }
        logLine(QStringLiteral("🔵 [Monitor] ps command found ") + QString::number(snapshot.lineCount)
                + QStringLiteral(" lines"));
        // One claude session is one instance: its tool shells and subagents belong to
        // it, and the terminal, multiplexer or shell that started it is no instance.
        QVector<ListedProcess> own;
        QHash<qint64, const ProcessRow *> rows;
        for (const ProcessRow &row : snapshot.listed) {
            // Another user's processes are not ours to show, mirror, focus or quit.
            if (m_services.watchedUserId && row.userId && *row.userId != *m_services.watchedUserId)
                continue;
            own.append(ListedProcess{row.pid, row.parentPid, row.command});
            rows.insert(row.pid, &row);
        }
        QHash<qint64, qint64> parents;
        for (const ProcessRow &row : snapshot.descendants) {
            if (row.parentPid)
                parents.insert(row.pid, *row.parentPid);
        }
        // A process that only names claude is an instance when the CLI publishes a
        // session for it (a wrapper script under another name, say).
        const auto hasSession = [this, &rows](qint64 pid) {
            const ProcessRow *row = rows.value(pid);
            if (!m_services.sessions || !row || !row->startTime)
                return false;
            if (m_services.sessions->read(pid, *row->startTime))
                return true;
            m_services.sessions->forget(pid); // nothing kept for a process that is none
            return false;
        };
        const InstanceSelection selection = selectInstances(own, parents, hasSession);
        for (const ListedProcess &process : own) {
            const qint64 pid = process.pid;
            if (const auto owner = selection.partOf.constFind(pid); owner != selection.partOf.constEnd()) {
                logLine(QStringLiteral("🔵 [Monitor] PID ") + QString::number(pid)
                        + QStringLiteral(" is part of the Claude instance PID ") + QString::number(*owner));
                continue;
            }
            if (const auto session = selection.wrapperOf.constFind(pid); session != selection.wrapperOf.constEnd()) {
                logLine(QStringLiteral("🔵 [Monitor] PID ") + QString::number(pid)
                        + QStringLiteral(" starts the Claude session PID ") + QString::number(*session));
                continue;
            }
            if (selection.notClaude.contains(pid))
                continue; // it merely names claude in an argument
            const ProcessRow &row = *rows.value(pid);
            found.insert(pid);
            // The same command makes the same line: made (and masked) once, not every tick.
            Watch &watch = m_watch[pid];
            if (watch.foundLine.isEmpty() || watch.listedCommand != row.command) {
                watch.listedCommand = row.command;
                watch.foundLine = writtenText(QStringLiteral("🔵 [Monitor] Found process via ps: PID ") + QString::number(pid)
                                              + QStringLiteral(", command: ") + loggedCommand(row.command));
            }
            logWrittenLine(watch.foundLine);
            if (!updateProcess(pid, row.startTime))
                addProcess(pid, row.command);
        }
        break;
    }
    batch.flush();

    QVector<qint64> gone;
    QVector<qint64> endedRuns; // headless runs whose end is still to be told
    {
        const WallTime now = m_services.clock->now();
        QMutexLocker lock(&m_mutex);
        for (auto it = m_instances.constBegin(); it != m_instances.constEnd(); ++it) {
            const qint64 pid = it.key();
            if (found.contains(pid))
                continue;
            const QString &status = it->record.status;
            if (status == Status::Running && isHeadless(pid)) {
                endedRuns.append(pid);
                continue;
            }
            // A task that has just finished stays listed for a while after its process ends.
            const std::optional<WallTime> &changed = it->timers.statusChangeTime;
            if (status == Status::Done && changed && now - *changed < kDoneGraceSeconds)
                continue;
            gone.append(pid);
        }
    }
    for (qint64 pid : endedRuns) {
        if (!endHeadlessRun(pid))
            gone.append(pid);
    }
    for (qint64 pid : gone)
        removeProcess(pid);
    for (auto &[pid, watch] : m_watch) {
        if (!found.contains(pid)) {
            // Nothing made is kept for a process no longer listed.
            watch.workingFolder.reset();
            watch.listedCommand.clear();
            watch.foundLine.clear();
        }
    }
    batch.flush();

    updateMenuBar();
    syncToFirebase();
    beatHeartbeat();
    lookAtPhones();
    batch.flush(); // before anyone hears the tick has completed
    // Only when someone listens: an event nobody needs would still wake the main thread.
    if (isSignalConnected(QMetaMethod::fromSignal(&VantrelMonitor::tickCompleted)))
        QMetaObject::invokeMethod(this, &VantrelMonitor::tickCompleted, Qt::QueuedConnection);
}

void VantrelMonitor::addProcess(qint64 pid, const QString &rawCommand)
{
    // Secrets and invisible controls in the command line never reach the menu, the
    // log, a notification or the cloud.
    const QString command = writtenText(extractMeaningfulCommand(rawCommand));
    const WallTime now = m_services.clock->now();
    {
        QMutexLocker lock(&m_mutex);
        // Never a number a live instance has, nor one given before in this run: a
        // counter, so that "Claude #7" is one instance in every notice and on the phone.
        const qint64 number = ++m_lastNumber;
        ClaudeProcess record;
        record.pid = pid;
        record.cpu = 0.0;
        record.memory = 0;
        record.status = Status::Idle;
        record.command = command;
        record.name = QStringLiteral("Claude #") + QString::number(number);
        record.startTime = now;
        record.number = number;
        Instance instance;
        instance.record = std::move(record);
        instance.nameKey = PreferenceKey::instanceName(pid);
        instance.timers.statusChangeTime = now;
        instance.timers.lastNotificationTime = 0.0; // never
        instance.timers.taskNotified = false;
        m_instances.insert(pid, std::move(instance));
    }
    m_services.metrics->begin(pid);
    Watch &watch = m_watch[pid];
    watch.lastSeen = now;
    watch.headless = isHeadlessCommand(rawCommand);
    logLine(QStringLiteral("✅ New Claude process detected: PID ") + QString::number(pid));
    if (!watch.headless)
        return;
    // A headless run works from its first moment: even one that ends before its first
    // sample has run, and is announced.
    QStringList lines;
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_instances.find(pid);
        if (it == m_instances.end())
            return;
        beginHeadlessRun(it->record, pid, it->record.startTime, now, it->timers,
                         [&lines](const QString &line) { lines.append(line); });
    }
    for (const QString &line : lines)
        logLine(line);
}

bool VantrelMonitor::endHeadlessRun(qint64 pid)
{
    // Its records are read before the session source forgets the process.
    const ProcessEnd end = m_services.sessions ? m_services.sessions->endOf(pid) : ProcessEnd::Unknown;
    const WallTime now = m_services.clock->now();
    ClaudeProcess evaluated;
    SessionFacts facts;
    std::optional<WallTime> runningSince;
    StatusEffects effects;
    QStringList lines;
    const auto watch = m_watch.find(pid);
    const WallTime lastSeen = watch != m_watch.end() ? watch->second.lastSeen.value_or(now) : now;
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_instances.find(pid);
        if (it == m_instances.end())
            return false;
        ClaudeProcess record = it->record;
        InstanceTimers timers = it->timers;
        facts = it->facts.value_or(SessionFacts{});
        const Preferences &preferences = *m_services.preferences;
        const NotificationSettingsSource settings = [&preferences, pid] {
            return NotificationSettings{notificationsEnabled(preferences),
                                        preferences.string(PreferenceKey::instanceName(pid))};
        };
        const LineSink out = [&lines](const QString &line) { lines.append(line); };
        effects = evaluateProcessEnd(record, pid, true, end, lastSeen, now, timers, facts, settings, out);
        if (record.status != Status::Done) {
            lock.unlock();
            for (const QString &line : lines)
                logLine(line);
            return false;
        }
        it->timers = timers;
        runningSince = timers.runningStartTime;
        it->record = record;
        evaluated = record;
    }
    for (const QString &line : lines)
        logLine(line);
    if (effects.notification)
        sendNotification(pid, effects.notification->title, effects.notification->message);
    pushToPhones(pid, evaluated, facts, runningSince);
    if (effects.scheduleReturnToIdle)
        scheduleReturnToIdle(pid);
    return true;
}

void VantrelMonitor::removeProcess(qint64 pid)
{
    QMutexLocker mirrorOrder(&m_mirrorOrder);
    std::optional<QString> reference;
    bool waited = false;
    {
        QMutexLocker lock(&m_mutex);
        if (const auto it = m_instances.constFind(pid); it != m_instances.constEnd()) {
            waited = it->facts && it->facts->waitingFor;
            m_instances.erase(it);
        }
        reference = m_firebaseRef;
    }
    m_mirrored.remove(pid); // a later process under this pid starts a document anew
    if (reference && m_services.database)
        m_services.database->removeValue(*reference + QLatin1Char('/') + QString::number(pid));
    mirrorOrder.unlock();
    // The file write needs no order with the mirror, and nobody waits on it.
    m_services.metrics->forget(pid);
    if (m_services.sessions)
        m_services.sessions->forget(pid);
    if (m_services.output)
        m_services.output->forget(pid);
    m_watch.erase(pid);
    m_services.preferences->remove(PreferenceKey::instanceName(pid));
    if (waited && m_services.notifier)
        m_services.notifier->withdrawAboutInstance(pid); // nobody is left to answer it
    logLine(QStringLiteral("❌ Process ") + QString::number(pid) + QStringLiteral(" removed"));
}

bool VantrelMonitor::updateProcess(qint64 pid, std::optional<quint64> startTime)
{
    QString statusBefore;
    std::optional<qint64> promptShown; // the prompt whose answerability is known
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_instances.constFind(pid);
        if (it == m_instances.constEnd())
            return false;
        statusBefore = it->record.status;
        if (it->facts && it->facts->pendingCall)
            promptShown = it->facts->promptUpdatedAtMs;
    }
    // The status as this sampling began, for what its readers skip; a status forced
    // meanwhile is read where it decides more, and the evaluation reads it afresh.
    const bool wasRunning = statusBefore == Status::Running;
    Watch &watch = m_watch[pid];
    // Sample outside the guard; then copy, apply, evaluate and store back in one step,
    // so a return to "idle" or a forced status is never overwritten by an older copy.
    const ProcessMetrics metrics = m_services.metrics->sample(pid);
    // The session's own word first; without it, the activity is the tree's CPU or what
    // the process writes, whichever is higher: the CLI waits for the model at a few per
    // cent of CPU while it redraws its spinner.
    std::optional<SessionState> session;
    if (m_services.sessions && startTime)
        session = m_services.sessions->read(pid, *startTime);
    const WallTime now = m_services.clock->now();
    if (session && session->activity == SessionState::Activity::Other) {
        // A status this program does not know, or a dialog the user opened: no change.
        session->activity = watch.lastSession ? watch.lastSession->activity : SessionState::Activity::Idle;
        session->waitingFor = watch.lastSession ? watch.lastSession->waitingFor : std::nullopt;
    }
    if (!session && watch.lastSession) {
        // The file may go for a moment while the session works (rewritten, a disk hiccup):
        // its last state holds for a while before the fallback takes over.
        bool working;
        {
            QMutexLocker lock(&m_mutex);
            const auto it = m_instances.constFind(pid);
            working = it != m_instances.constEnd() && it->record.status == Status::Running;
        }
        if (working) {
            if (!watch.sessionGoneAt) {
                watch.sessionGoneAt = now;
                logLine(QStringLiteral("🔵 [Monitor] PID ") + QString::number(pid)
                        + QStringLiteral(": its session file is gone while it works; its last state holds for ")
                        + QString::number(int(kSessionGoneGraceSeconds)) + QStringLiteral(" s"));
            }
            if (now - *watch.sessionGoneAt < kSessionGoneGraceSeconds)
                session = watch.lastSession;
        }
    } else if (session) {
        watch.sessionGoneAt.reset();
    }
    // The ledger of the session's turns: every turn that ended since the last tick.
    std::optional<TranscriptReading> transcript;
    if (session)
        transcript = m_services.sessions->readTurns(pid, *session);
    // Once its transcript has been read, the session's turns alone end its tasks, also while
    // the transcript is out of reach for a moment (a new one after /clear is being created).
    if (transcript)
        watch.ledgerKnown = true;
    else if (session && watch.ledgerKnown)
        transcript = TranscriptReading{};
    double activity = metrics.cpu;
    // The history of the session's time says nothing of its activity: a file that goes
    // while the instance runs must not finish it on the strength of those samples.
    const bool sourceLost = !session && std::exchange(watch.sessionSourced, false);
    const bool atPermissionPrompt = session && session->activity == SessionState::Activity::Waiting
        && session->waitingFor == QLatin1String("permission prompt");
    if (session) {
        watch.lastSession = *session;
        watch.sessionSourced = true;
        watch.output.reset(); // a fresh baseline if the file goes
        if (atPermissionPrompt)
            watch.permissionAsked = true;
    } else {
        watch.lastSession.reset();
        watch.sessionGoneAt.reset();
        // A quiet instance that used no CPU since has written nothing that counts.
        if (!watch.output.mayWait(now, metrics.cpu, wasRunning)) {
            const std::optional<OutputCounters> counters =
                m_services.output ? m_services.output->read(pid) : std::nullopt;
            if (counters) {
                if (const std::optional<double> written = watch.output.advance(*counters, m_services.clock->now()))
                    activity = std::max(activity, *written);
            }
        }
    }
    SessionFacts facts = session ? sessionFactsOf(*session) : SessionFacts{};
    // The prompt it waits at, named by when the wait began, and the call it asks about.
    if (atPermissionPrompt) {
        facts.promptUpdatedAtMs = session->updatedAtMs;
        if (transcript)
            facts.pendingCall = transcript->pendingCall;
    }
    if (!session && m_services.folders) {
        // Without a session file the folder is the process's own working folder, read
        // once: the CLI does not move.
        if (!watch.workingFolder) {
            // A folder name is the user's text, not ours: made safe before it is shown anywhere.
            std::optional<QString> shown;
            if (const std::optional<QString> path = m_services.folders->workingFolder(pid)) {
                if (const std::optional<QString> last = lastFolderPart(*path))
                    shown = writtenText(*last);
            }
            watch.workingFolder = shown;
        }
        facts.folder = *watch.workingFolder;
    }
    // Whether its prompt can be answered from here: read once a prompt, from its environment.
    std::optional<std::optional<QString>> noAnswerWhy;
    if (facts.promptUpdatedAtMs && promptShown != facts.promptUpdatedAtMs) {
        if (!m_services.typing)
            noAnswerWhy = std::optional<QString>(QStringLiteral("answers cannot be typed on this system"));
        else
            noAnswerWhy = m_services.typing->whyNoTyping(pid, facts.tmux);
    }
    const bool headless = watch.headless;
    const bool permissionAsked = watch.permissionAsked;
    watch.lastSeen = m_services.clock->now();
    SessionFacts factsBefore;
    ClaudeProcess evaluated;
    std::optional<WallTime> runningSince;
    StatusEffects effects;
    EvaluationLines lines;
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_instances.find(pid);
        if (it == m_instances.end())
            return true; // removed meanwhile: there was one to sample
        Instance &instance = *it;
        ClaudeProcess &record = instance.record;
        statusBefore = record.status;
        record.cpu = metrics.cpu;
        record.memory = metrics.memoryMegabytes;
        QVector<double> &history = instance.cpuHistory;
        if (sourceLost) {
            history.clear();
            instance.timers.statusChangeTime = m_services.clock->now();
        }
        history.append(activity);
        while (history.size() > 3)
            history.removeFirst();

        InstanceTimers &timers = instance.timers;
        const Preferences &preferences = *m_services.preferences;
        const NotificationSettingsSource settings = [&preferences, pid] {
            return NotificationSettings{notificationsEnabled(preferences),
                                        preferences.string(PreferenceKey::instanceName(pid))};
        };
        const LineSink out = lines.sink();
        if (headless) {
            // Its CPU and its file say nothing that its exit would not say better: a run
            // waits for the model at almost no CPU, and its file may read idle before it ends.
            const WallTime now = m_services.clock->now();
            if (!beginHeadlessRun(record, pid, record.startTime, now, timers, out))
                out(QStringLiteral("🔍 [Status Check] PID ") + QString::number(pid) + QStringLiteral(" in ")
                    + record.status.toUpper() + QStringLiteral(" - headless run, ends with its process"));
        } else if (session && transcript) {
            effects = evaluateTurns(record, pid, *session, transcript->turns, transcript->turnOpen, permissionAsked,
                                    m_services.clock->now(), timers, settings, out);
        } else if (session) {
            effects = evaluateSessionStatus(record, pid, *session, m_services.clock->now(), timers, settings, out);
        }
        else
            effects = evaluateStatus(record, pid, history, m_services.clock->now(), timers, settings, out, facts);

        runningSince = timers.runningStartTime;
        if (transcript && transcript->turnOpen && transcript->openPrompt && record.status == Status::Running)
            instance.taskTitle = noticeLine(*transcript->openPrompt, 80);
        else if (!effects.finishes.isEmpty() && effects.finishes.last().task.prompt)
            instance.taskTitle = noticeLine(*effects.finishes.last().task.prompt, 80);
        else if (record.status == Status::Idle || !session)
            instance.taskTitle.reset();
        if (!facts.promptUpdatedAtMs)
            instance.noAnswerWhy.reset();
        else if (noAnswerWhy)
            instance.noAnswerWhy = *noAnswerWhy;
        factsBefore = instance.facts.value_or(SessionFacts{});
        if (session || facts.folder)
            instance.facts = facts;
        else
            instance.facts.reset();
        evaluated = record;
    }
    if (session && transcript && !headless && evaluated.status != Status::Running)
        watch.permissionAsked = false;
    lines.print();
    // Before a completion notice of the same tick, which takes the withdrawn one's place.
    announceWait(pid, evaluated, factsBefore, facts);
    if (effects.notification)
        sendNotification(pid, effects.notification->title, effects.notification->message);
    // The phone hears of every finished task: the switch of desktop notices is not
    // its switch, turning alerts on in the companion is.
    for (const StatusEffects::Finish &finish : effects.finishes) {
        if (finish.notification)
            sendNotification(pid, finish.notification->title, finish.notification->message);
        pushToPhones(pid, evaluated, facts.folder ? facts : factsBefore, runningSince, finish.task);
    }
    if (effects.finishes.isEmpty() && statusBefore != Status::Done && evaluated.status == Status::Done)
        pushToPhones(pid, evaluated, facts.folder ? facts : factsBefore, runningSince);
    if (effects.scheduleReturnToIdle)
        scheduleReturnToIdle(pid);
    return true;
}

void VantrelMonitor::scheduleReturnToIdle(qint64 pid)
{
    QPointer<VantrelMonitor> self(this);
    m_services.scheduleOnMainThread(int(kReturnToIdleDelaySeconds * 1000), [self, pid] {
        if (self)
            self->transitionToIdle(pid);
    });
}

void VantrelMonitor::transitionToIdle(qint64 pid)
{
    QString status;
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_instances.find(pid);
        if (it != m_instances.end() && it->record.status == Status::Done) {
            it->record.status = Status::Idle;
            it->timers.statusChangeTime = m_services.clock->now();
            it->timers.taskNotified = false;
            lock.unlock();
            logLine(QStringLiteral("⏸️ Process ") + QString::number(pid)
                    + QStringLiteral(" → IDLE (automatic transition from DONE)"));
            return;
        }
        status = it == m_instances.end() ? QStringLiteral("not found") : it->record.status;
    }
    logLine(QStringLiteral("⚠️ Could not transition PID ") + QString::number(pid)
            + QStringLiteral(" to IDLE - Process status: ") + status);
}

void VantrelMonitor::forceProcessStatus(qint64 pid, const QString &status)
{
    ClaudeProcess record;
    QString statusBefore;
    SessionFacts facts;
    std::optional<WallTime> runningSince;
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_instances.find(pid);
        if (it == m_instances.end())
            return;
        statusBefore = it->record.status;
        it->record.status = status;
        it->record.cpu = 0.5;
        it->timers.statusChangeTime = m_services.clock->now();
        record = it->record;
        facts = it->facts.value_or(SessionFacts{});
        runningSince = it->timers.runningStartTime;
    }
    syncToFirebase();
    updateMenuBar();
    logLine(QStringLiteral("🧪 [Monitor] Forced PID ") + QString::number(pid) + QStringLiteral(" to status: ")
            + status);
    // A forced finish is how a user tries the phone's alert: it goes out like a real one.
    if (statusBefore != Status::Done && status == Status::Done)
        pushToPhones(pid, record, facts, runningSince);
}

void VantrelMonitor::sendNotification(qint64 pid, const QString &title, const QString &message)
{
    if (m_services.notifier)
        m_services.notifier->notifyAboutInstance(pid, title, message);
}

void VantrelMonitor::announceWait(qint64 pid, const ClaudeProcess &record, const SessionFacts &before,
                                  const SessionFacts &now)
{
    const QString id = QString::number(pid);
    if (before.waitingFor && !now.waitingFor) {
        logLine(QStringLiteral("🙋 [Notification] PID ") + id + QStringLiteral(" no longer needs you; notice withdrawn"));
        if (m_services.notifier)
            m_services.notifier->withdrawAboutInstance(pid);
        return;
    }
    // One notice per wait; a prompt whose call became known since, or a new prompt, replaces it.
    const bool newPrompt = now.pendingCall
        && (before.promptUpdatedAtMs != now.promptUpdatedAtMs || !(before.pendingCall == now.pendingCall));
    if (before.waitingFor && newPrompt) {
        if (notificationsEnabled(*m_services.preferences))
            sendWaitNotice(pid, record, now);
        return;
    }
    if (before.waitingFor || !now.waitingFor)
        return;
    pushToPhones(pid, record, now, std::nullopt);
    const Preferences &preferences = *m_services.preferences;
    const QString name = instanceName(record, preferences.string(PreferenceKey::instanceName(pid)), now);
    if (!notificationsEnabled(preferences)) {
        logLine(QStringLiteral("🙋 [Notification] PID ") + id + QStringLiteral(" needs you: ") + *now.waitingFor
                + QStringLiteral(" (notifications disabled)"));
        return;
    }
    logLine(QStringLiteral("🙋 [Notification] SENDING '") + name + QStringLiteral(" needs you': ") + *now.waitingFor);
    sendWaitNotice(pid, record, now);
}

void VantrelMonitor::sendWaitNotice(qint64 pid, const ClaudeProcess &record, const SessionFacts &facts)
{
    if (!m_services.notifier)
        return;
    const QString name = instanceName(record, m_services.preferences->string(PreferenceKey::instanceName(pid)), facts);
    NotificationRequest notice = needsYouNotice(name, facts);
    // What it asks to do, when its transcript tells: the line a user decides on.
    if (facts.pendingCall)
        notice.message += QLatin1Char('\n') + toolCallSummary(*facts.pendingCall);
    if (!facts.promptUpdatedAtMs || !facts.pendingCall) {
        sendNotification(pid, notice.title, notice.message);
        return;
    }
    std::optional<QString> why;
    {
        QMutexLocker lock(&m_mutex);
        if (const auto it = m_instances.constFind(pid); it != m_instances.constEnd())
            why = it->noAnswerWhy;
    }
    const QString allow = noticeActionKey(PromptChoice::AllowOnce, pid, *facts.promptUpdatedAtMs, facts.pendingCall->id);
    const QString deny = noticeActionKey(PromptChoice::Deny, pid, *facts.promptUpdatedAtMs, facts.pendingCall->id);
    if (!why && (allow.isEmpty() || deny.isEmpty()))
        why = QStringLiteral("its prompt cannot be named");
    if (why) {
        sendNotification(pid, notice.title, notice.message + QStringLiteral("\nAnswer at the terminal: ") + *why);
        return;
    }
    m_services.notifier->notifyWithActions(pid, notice.title, notice.message,
                                           {Notifier::Action{allow, QStringLiteral("Allow once")},
                                            Notifier::Action{deny, QStringLiteral("Deny")}},
                                           QStringLiteral("Answer at the terminal: notices here take no answers"));
}

void VantrelMonitor::pushToPhones(qint64 pid, const ClaudeProcess &record, const SessionFacts &facts,
                                  std::optional<WallTime> runningSince, const std::optional<FinishedTask> &task)
{
    sendAlerts(pid, record, facts, runningSince, task);
    if (!m_services.push)
        return;
    std::optional<QString> reference;
    {
        QMutexLocker lock(&m_mutex);
        reference = m_firebaseRef;
    }
    if (!reference)
        return; // no database or no code: no phone can be subscribed
    const WallTime now = m_services.clock->now();
    push::PushNotice notice;
    notice.host = currentMachineInfo().host;
    notice.pid = pid;
    // The phone names an instance as its document does: the chosen name, else the
    // record's, with the folder beside it.
    notice.name = chosenName(m_services.preferences->string(PreferenceKey::instanceName(pid)), facts)
                      .value_or(writtenText(record.name, kFactLimit));
    notice.folder = writtenText(facts.folder.value_or(QString()), kFactLimit);
    notice.atMs = qint64(now * 1000.0);
    if (facts.waitingFor && record.status != Status::Done) {
        notice.state = push::PushNotice::State::Waiting;
        notice.waitingFor = writtenText(*facts.waitingFor, kFactLimit);
    } else if (task && task->seconds) {
        notice.seconds = qint64(*task->seconds);
    } else if (runningSince && now >= *runningSince) {
        notice.seconds = qint64(now - *runningSince);
    }
    // The prompt may be private: it leaves the machine only when the user said so.
    if (task && task->prompt && m_services.preferences->boolean(PreferenceKey::ShareTaskTitles))
        notice.task = noticeLine(*task->prompt, 80);
    notice.failed = task && task->failed;
    // "users/<code>/instances": the code is the second segment.
    m_services.push->send(reference->section(QLatin1Char('/'), 1, 1), notice);
}

void VantrelMonitor::sendAlerts(qint64 pid, const ClaudeProcess &record, const SessionFacts &facts,
                                std::optional<WallTime> runningSince, const std::optional<FinishedTask> &task)
{
    if (!m_services.alerts)
        return;
    const bool needsYou = facts.waitingFor && record.status != Status::Done;
    std::optional<double> ran;
    const WallTime now = m_services.clock->now();
    if (!needsYou && runningSince)
        ran = now - *runningSince;
    // What was asked and answered leaves the machine only when the user said so, as on the phone.
    std::optional<FinishedTask> told = task;
    if (told && !m_services.preferences->boolean(PreferenceKey::ShareTaskTitles)) {
        told->prompt.reset();
        told->lastLine.reset();
    }
    AlertMessage message = alertMessage(record, m_services.preferences->string(PreferenceKey::instanceName(pid)),
                                        facts, ran, needsYou, told);
    // A tap opens the companion, where one is set; never a link with the pairing code,
    // which would hand it to the alert service.
    const QString companion = companionAddress(*m_services.preferences).url;
    if (companion.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        message.click = shownAddress(companion);
    m_services.alerts->send(message);
}

void VantrelMonitor::updateMenuBar()
{
    if (!m_statusItem)
        return;
    // A tick that changed nothing the title shows wakes no other thread: on a virtual
    // machine a wake-up costs more than the redraw it asks for.
    {
        QMutexLocker lock(&m_mutex);
        QVector<TitleInput> inputs;
        inputs.reserve(m_instances.size());
        for (auto it = m_instances.constBegin(); it != m_instances.constEnd(); ++it)
            inputs.append(TitleInput{it.key(), it->record.number, it->record.status, it->record.name,
                                     m_services.preferences->string(it->nameKey),
                                     it->facts});
        if (m_titleShown == inputs)
            return;
        m_titleShown = std::move(inputs);
    }
    QMetaObject::invokeMethod(this, &VantrelMonitor::rebuildTitle, Qt::QueuedConnection);
}

void VantrelMonitor::rebuildTitle()
{
    if (!m_statusItem || !m_statusItem->hasButton())
        return;
    QVector<ClaudeProcess> records;
    QHash<qint64, QString> waits;
    QHash<qint64, SessionFacts> facts;
    {
        QMutexLocker lock(&m_mutex);
        records.reserve(m_instances.size());
        for (auto it = m_instances.constBegin(); it != m_instances.constEnd(); ++it) {
            records.append(it->record);
            if (!it->facts)
                continue;
            facts.insert(it.key(), *it->facts);
            if (it->facts->waitingFor)
                waits.insert(it.key(), *it->facts->waitingFor);
        }
    }
    // The tooltip names each instance as the menu does.
    QHash<qint64, QString> names;
    for (const ClaudeProcess &record : records)
        names.insert(record.pid, instanceName(record, m_services.preferences->string(PreferenceKey::instanceName(record.pid)),
                                              facts.value(record.pid), kTitleNameLimit));
    m_statusItem->setTitle(statusTitle(records, m_statusItem->hasImage(), waits, names));
    QStringList statuses;
    for (const ClaudeProcess &record : sortedByNumber(records))
        statuses.append(waits.contains(record.pid) ? Status::NeedsYou : record.status);
    m_statusItem->setStatuses(statuses);
}

std::shared_ptr<const CodeClearing> VantrelMonitor::updateFirebaseReference()
{
    std::optional<QString> code = m_services.preferences->string(PreferenceKey::PairingCode);
    if (code && !isValidDatabaseKey(*code)) {
        // It would address another node (or none): no mirror rather than a wrong one.
        logLine(QStringLiteral("⚠️ [Monitor] The stored pairing code cannot name a database node; not syncing"));
        code.reset();
    }
    // Held from here on: the client may be replaced meanwhile (setDatabase), and no
    // write under the old code can follow its removal.
    QMutexLocker mirrorOrder(&m_mirrorOrder);
    std::optional<QString> reference;
    if (!code) {
        // Before the first launch has made one, no code is how things are meant to be.
        if (m_services.preferences->boolean(PreferenceKey::FirstLaunchDone))
            logLine(QStringLiteral("⚠️ [Monitor] No pairing code found for Firebase"));
        else
            logLine(QStringLiteral("🔵 [Monitor] No pairing code yet: the mirror starts once the pairing window "
                                   "has made one"));
    } else if (m_services.database) {
        // The code is never logged; the mask says one is there.
        logLine(QStringLiteral("🔵 [Monitor] Setting up Firebase with pairing code: ") + kMaskedValue);
        reference = QStringLiteral("users/") + *code + QStringLiteral("/instances");
    } else {
        logLine(QStringLiteral("⚠️ [Monitor] No database URL configured; the cloud mirror is off"));
    }
    std::optional<QString> previous;
    {
        QMutexLocker lock(&m_mutex);
        previous = m_firebaseRef;
        m_firebaseRef = reference;
        // The first sync to a branch makes it hold exactly the live instances.
        m_replaceOnNextSync = reference.has_value();
    }
    const std::shared_ptr<RealtimeDatabase> database = m_services.database;
    mirrorOrder.unlock();
    // A new code cuts off whoever held the old one: its branch goes, the last snapshot
    // of this machine with it. Nothing is written under the old code once the
    // reference has moved, so the removal needs no place in the mirror's order. The
    // code is remembered until the removal has reached the server: a program that
    // quits before then clears it at its next start.
    if (!previous || previous == reference || !database)
        return nullptr;
    const QString oldCode = previous->section(QLatin1Char('/'), 1, 1);
    editCodesToClear(*m_services.preferences, oldCode, true);
    return clearCode(*database, m_services.preferences, oldCode);
}

void VantrelMonitor::setDatabase(std::shared_ptr<RealtimeDatabase> database)
{
    if (!m_tickThread.isRunning()) {
        applyDatabase(std::move(database));
        return;
    }
    // Between ticks, so that no tick sees the client change half-way; and the old
    // client, which waits for its own thread to end, is not ended on the main thread.
    QMetaObject::invokeMethod(
        &m_tickContext, [this, database = std::move(database)]() mutable { applyDatabase(std::move(database)); },
        Qt::QueuedConnection);
}

void VantrelMonitor::applyDatabase(std::shared_ptr<RealtimeDatabase> database)
{
    std::shared_ptr<MachineHeartbeat> heartbeat;
    if (database)
        heartbeat = std::make_shared<MachineHeartbeat>(database, m_services.clock, currentMachineInfo());
    std::shared_ptr<RealtimeDatabase> previousDatabase;
    std::shared_ptr<MachineHeartbeat> previousHeartbeat;
    {
        // Every use of the client (syncs, removals, a new code) holds the mirror's order.
        QMutexLocker mirrorOrder(&m_mirrorOrder);
        previousDatabase = std::exchange(m_services.database, std::move(database));
        previousHeartbeat = std::exchange(m_services.heartbeat, std::move(heartbeat));
    }
    // The branch is set up anew, so the first sync replaces it whole, and the machine
    // shows up at once rather than a minute later.
    updateFirebaseReference();
    std::shared_ptr<RealtimeDatabase> current;
    {
        QMutexLocker mirrorOrder(&m_mirrorOrder);
        current = m_services.database;
    }
    clearRememberedCodesThrough(current);
    if (m_monitoring)
        beatHeartbeat();
    // The previous client ends here, outside every lock; what it had not sent is dropped.
}

void VantrelMonitor::beatHeartbeat()
{
    if (!m_services.heartbeat)
        return;
    // Ordered with a change of code, like the syncs: no beat under the old code can
    // follow the removal of its branch.
    QMutexLocker mirrorOrder(&m_mirrorOrder);
    m_services.heartbeat->beat(userNodeLocked());
}

void VantrelMonitor::lookAtPhones()
{
    if (!m_services.phone)
        return;
    bool promptWaiting = false;
    {
        QMutexLocker lock(&m_mutex);
        for (const Instance &instance : std::as_const(m_instances))
            promptWaiting = promptWaiting || (instance.facts && instance.facts->promptUpdatedAtMs && instance.facts->pendingCall);
    }
    QMutexLocker mirrorOrder(&m_mirrorOrder);
    m_services.phone->tick(m_services.database, userNodeLocked(), promptWaiting);
}

std::optional<QString> VantrelMonitor::userNodeLocked() const
{
    std::optional<QString> userNode;
    {
        QMutexLocker lock(&m_mutex);
        userNode = m_firebaseRef;
    }
    // "users/<code>/instances" -> "users/<code>": it follows the current code.
    if (userNode)
        userNode->chop(QStringLiteral("/instances").size());
    return userNode;
}

bool VantrelMonitor::markMachineStopped(int waitMs)
{
    stopMonitoring();
    std::shared_ptr<RealtimeDatabase> database;
    {
        QMutexLocker mirrorOrder(&m_mirrorOrder);
        if (!m_services.heartbeat)
            return true;
        m_services.heartbeat->stop(userNodeLocked());
        database = m_services.database;
    }
    return !database || database->waitUntilIdle(waitMs);
}

void VantrelMonitor::syncToFirebase()
{
    // The tick and a forced status both sync; their copies must reach the client in
    // the order they were taken, and never after the removal of a node they hold.
    QMutexLocker mirrorOrder(&m_mirrorOrder);
    std::optional<QString> reference;
    QMap<qint64, Instance> table;
    bool replace = false;
    {
        // One consistent copy (shared until either side changes); no guard is held while
        // documents go to the client.
        QMutexLocker lock(&m_mutex);
        reference = m_firebaseRef;
        if (reference) {
            table = m_instances;
            replace = std::exchange(m_replaceOnNextSync, false);
        }
    }
    if (!m_services.database)
        return; // the mirror is off by configuration, which the start said once
    if (!reference) {
        mirrorOrder.unlock();
        logLine(QStringLiteral("⚠️ [Firebase] Firebase ref is nil, cannot sync"));
        return;
    }
    QStringList lines{QStringLiteral("🔥 [Firebase] Syncing ") + QString::number(table.size())
                      + QStringLiteral(" processes to Firebase")};
    // The client queues the writes on its own thread and returns at once, so the
    // documents are built here, from the copy, and handed over together.
    QList<QPair<QString, QJsonObject>> documents;
    const WallTime now = m_services.clock->now();
    // A replaced branch holds nothing yet; otherwise only what changed goes, and
    // everything again once in a while.
    if (replace || !m_lastFullMirror || now - *m_lastFullMirror >= kFullMirrorIntervalSeconds
        || now < *m_lastFullMirror) {
        m_mirrored.clear();
        m_lastFullMirror = now;
    }
    const bool answerFromPhone = m_services.preferences->boolean(PreferenceKey::AnswerFromPhone);
    std::optional<bool> shareTasks; // read once, when a task is there to share
    ++m_syncPass;
    for (auto it = table.constBegin(); it != table.constEnd(); ++it) {
        const qint64 pid = it.key();
        const ClaudeProcess &record = it->record;
        lines.append(instanceSyncLine(record));
        static const SessionFacts kNoFacts;
        const SessionFacts &known = it->facts ? *it->facts : kNoFacts;
        InstanceDocumentExtras extras;
        extras.waitingFor = known.waitingFor;
        extras.folder = known.folder;
        // The name the user knows it by (renamed, or the session's own); the phone
        // shows "name" and the folder beside it otherwise.
        extras.customName = chosenName(m_services.preferences->string(it->nameKey), known);
        // A prompt may be private: it goes to the database only when the user said so.
        if (it->taskTitle) {
            if (!shareTasks)
                shareTasks = m_services.preferences->boolean(PreferenceKey::ShareTaskTitles);
            if (*shareTasks)
                extras.task = it->taskTitle;
        }
        // The stretch a reader times: the one running now, or the one that has just finished.
        const std::optional<WallTime> &runningTime = it->timers.runningStartTime;
        if (runningTime && (record.status == Status::Running || record.status == Status::Done))
            extras.runningSince = *runningTime;
        // What a phone needs to answer the prompt, only where the user lets phones answer.
        if (answerFromPhone && known.promptUpdatedAtMs && known.pendingCall) {
            extras.promptAtMs = known.promptUpdatedAtMs;
            extras.prompt = known.pendingCall;
        }
        const std::optional<WallTime> &changedTime = it->timers.statusChangeTime;
        // Most ticks change nothing of most instances: their documents are not even built.
        auto last = m_mirrored.find(pid);
        const bool wasMirrored = last != m_mirrored.end();
        if (wasMirrored) {
            last->seenInSync = m_syncPass;
            if (last->record == record && last->changedAt == changedTime && last->runningAt == runningTime
                && last->extras == extras)
                continue;
        }
        const QJsonObject document = buildInstanceDocument(record, now, changedTime, runningTime, extras);
        // "timestamp" says when the document was written; the machine's heartbeat says
        // the program is alive, so a new time alone is no reason to write.
        QJsonObject shown = document;
        shown.remove(QStringLiteral("timestamp"));
        if (!wasMirrored)
            last = m_mirrored.insert(pid, Mirrored{});
        Mirrored &mirrored = *last;
        mirrored.seenInSync = m_syncPass;
        mirrored.record = record;
        mirrored.changedAt = changedTime;
        mirrored.runningAt = runningTime;
        mirrored.extras = extras;
        if (wasMirrored && mirrored.shown == shown)
            continue;
        mirrored.shown = std::move(shown);
        documents.append({*reference + QLatin1Char('/') + QString::number(pid), document});
    }
    // Nothing is kept of a document whose instance has gone.
    for (auto it = m_mirrored.begin(); it != m_mirrored.end();) {
        if (it->seenInSync == m_syncPass)
            ++it;
        else
            it = m_mirrored.erase(it);
    }
    // Documents of processes that ended while the program was not running (or not
    // syncing) would stay for good: the branch is cleared once, before the documents of
    // the live instances go as always. The client keeps the two in order; a removal is
    // never refused for what it holds, so one document the rules reject cannot hold
    // back the branch.
    if (replace)
        m_services.database->removeValue(*reference);
    if (!documents.isEmpty())
        m_services.database->setValues(documents);
    mirrorOrder.unlock();
    // The program's own words and numbers (instanceSyncLine makes a status safe).
    for (const QString &line : lines)
        logWrittenLine(line);
}

} // namespace vantrel
