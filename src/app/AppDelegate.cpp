#include "AppDelegate.h"

#include "Alerts.h"
#include "AlertsDialog.h"
#include "InstalledProgram.h"
#include "Log.h"
#include "LoginItem.h"
#include "Notifier.h"
#include "PairingCodeManager.h"
#include "PairingCodeView.h"
#include "MachineHeartbeat.h"
#include "PhoneAddresses.h"
#include "PhoneLink.h"
#include "Preferences.h"
#include "PushChannel.h"
#include "PsOutput.h"
#include "RealtimeDatabase.h"
#include "Secrets.h"
#include "TrayStatusItem.h"
#include "FocusChain.h"
#include "WindowFocus.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QKeySequence>
#include <QMenu>
#include <QProcess>
#include <QScopeGuard>
#include <QTimer>

// The icons live in this library; a static library's resources must be registered by hand.
static void registerIconResources()
{
    Q_INIT_RESOURCE(icons);
}

namespace vantrel {
namespace {

constexpr int kFirstLaunchDelayMs = 1000;
constexpr int kSurvivalCheckDelayMs = 500;
constexpr int kProgramWaitMs = 10000;
// How long Generate New Code waits to hear whether the old code's branch is gone.
constexpr int kClearingWaitMs = 2000;
// How long a quit waits for the database to take the machine's "stopped" node.
constexpr int kStoppedWaitMs = 2000;

// Qt reads "&" in a menu title as a mnemonic marker; double it so titles show as stored.
QString menuTitle(const QString &title)
{
    return QString(title).replace(QLatin1Char('&'), QLatin1String("&&"));
}

struct ProgramRun
{
    bool started = false;
    QString error;
    int exitCode = -1;
    QByteArray output;
    QByteArray errorOutput;
};

// Runs a program by path with arguments (no shell) and waits for it. With
// `forwardOutput` its standard output is the program's own and only its standard
// error is read.
ProgramRun runProgram(const QString &program, const QStringList &arguments, bool forwardOutput)
{
    QProcess process;
    if (forwardOutput)
        process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    process.start(program, arguments);
    ProgramRun run;
    if (!process.waitForStarted(kProgramWaitMs)) {
        run.error = process.errorString();
        return run;
    }
    run.started = true;
    if (!process.waitForFinished(kProgramWaitMs))
        process.kill(), process.waitForFinished(1000);
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    if (!forwardOutput)
        run.output = process.readAllStandardOutput();
    run.errorOutput = process.readAllStandardError();
    return run;
}

} // namespace

AppServices makeDefaultAppServices(std::shared_ptr<Preferences> preferences, bool withStatusItem)
{
    AppServices services;
    services.preferences = preferences;
    services.notifier = makeDesktopNotifier();
    services.focus = makeWindowFocus();
    services.loginItem = makeLoginItem(
        programForLoginStart(QCoreApplication::applicationFilePath(), qEnvironmentVariable("PATH")));
    if (withStatusItem)
        services.alerts = makeDialogAlerts();
    services.monitorServices = [preferences] { return makeDefaultMonitorServices(preferences); };
    services.feedbackAddress = QStringLiteral(VANTREL_FEEDBACK_EMAIL);
    services.openUrl = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    services.withStatusItem = withStatusItem;
    return services;
}

AppDelegate::AppDelegate(AppServices services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
{
    registerIconResources();
    m_services.notifier = makeSwitchedNotifier(std::move(m_services.notifier), m_services.preferences);
    if (!m_services.makeDatabase)
        m_services.makeDatabase = [](const QString &url) -> std::shared_ptr<RealtimeDatabase> {
            return makeRealtimeDatabase(url);
        };
}

AppDelegate::~AppDelegate()
{
    // The focus steps use the services: their worker ends first (3 s a step at most).
    if (m_focusThread)
        m_focusThread->wait();
    if (m_pairingWindow)
        delete m_pairingWindow.data();
}

void AppDelegate::applicationDidFinishLaunching()
{
    // The first code that gets stored also points the mirror at it, so pairing
    // works on the first launch without a restart.
    QPointer<AppDelegate> self(this);
    PairingCodeManager::install(*m_services.preferences, [self](const QString &) {
        if (self && self->m_monitor && !self->m_storingNewCode)
            self->m_monitor->updateFirebaseReference();
    });

    if (m_services.withStatusItem) {
        m_statusItem = std::make_unique<TrayStatusItem>(findStatusIcon());
        connect(m_statusItem.get(), &TrayStatusItem::menuRequested, this, &AppDelegate::showMenu);
        m_statusItem->show();
    } else {
        logLine(QStringLiteral("🔵 [Monitor] No display: running without a status icon"));
    }

    // A click on an instance's notification does what its "Focus Window" command does.
    if (m_services.notifier) {
        m_services.notifier->setActivationHandler([self](qint64 pid) {
            // A notice can outlive its instance, and its pid can name another process
            // by the time it is clicked: only a live instance is brought forward.
            if (self && self->lookUp(pid))
                self->perform(MenuAction::FocusInstance, pid);
        });
    }

    MonitorServices monitorServices = m_services.monitorServices();
    monitorServices.notifier = m_services.notifier; // one notifier, one switch, for the monitor and the commands
    m_databaseUrl = databaseAddress(*m_services.preferences).url;
    m_mirrorOn = monitorServices.database != nullptr;
    // Phones answer prompts only while the user lets them (Settings → Phone…); the key a
    // phone offers is put to the user here, at the computer.
    m_phone = std::make_shared<PhoneLink>(
        m_services.preferences, monitorServices.clock, currentMachineInfo().host.left(255),
        [self](qint64 pid) { return self && self->m_monitor ? self->m_monitor->sessionFacts(pid) : SessionFacts(); },
        [self](const PromptAnswer &answer) {
            if (self)
                self->deliverPhoneAnswer(answer);
        });
    if (m_services.withStatusItem) {
        m_phone->setKeyRequestHandler([self](const KeyRequest &request) {
            QMetaObject::invokeMethod(
                self.data(), [self, request] {
                    if (self)
                        self->askAboutPhoneKey(request);
                },
                Qt::QueuedConnection);
        });
    }
    monitorServices.phone = m_phone;
    m_monitor = std::make_unique<VantrelMonitor>(m_statusItem.get(), std::move(monitorServices));
    m_monitor->startMonitoring();
    // Quit from the menu or by a signal: the phone hears it now, not when the heartbeat lapses.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] {
        if (m_monitor && !m_monitor->markMachineStopped(kStoppedWaitMs))
            logLine(QStringLiteral("⚠️ [Firebase] Could not tell the database that the monitor quit; the phone shows it offline later"));
    });

    // Preferences that could not be saved (a full disk at the first start, say) are
    // saved once they can be, without waiting for the next change.
    auto *saveAgain = new QTimer(this);
    saveAgain->setInterval(kUnsavedPreferencesRetryMs);
    connect(saveAgain, &QTimer::timeout, this, [this] { m_services.preferences->saveUnsaved(); });
    saveAgain->start();

    if (!m_services.withStatusItem && !m_services.preferences->string(PreferenceKey::PairingCode)) {
        // No window will open to make the code: make it now, so that the mirror runs
        // headless too (storing it points the monitor at it). It is shown on request only.
        PairingCodeManager::shared();
        logLine(QStringLiteral("🔵 [Monitor] Created a pairing code; show it with: vantrel-monitor --pairing-code"));
    }
    if (m_services.withStatusItem && !m_services.preferences->boolean(PreferenceKey::FirstLaunchDone)) {
        QTimer::singleShot(kFirstLaunchDelayMs, this, [this] {
            showPairingCode();
            m_services.preferences->setBoolean(PreferenceKey::FirstLaunchDone, true);
        });
    }
}

QVector<MenuItem> AppDelegate::menuModel() const
{
    MenuInputs inputs;
    inputs.hasMonitor = m_monitor != nullptr;
    if (m_monitor) {
        const QMap<qint64, ClaudeProcess> table = m_monitor->processes();
        inputs.records = QVector<ClaudeProcess>(table.begin(), table.end());
        const QHash<qint64, SessionFacts> facts = m_monitor->sessionFacts();
        inputs.sessionFacts = [facts](qint64 pid) { return facts.value(pid); };
        QPointer<VantrelMonitor> monitor(m_monitor.get());
        inputs.whyNoAnswer = [monitor](qint64 pid) {
            return monitor ? monitor->whyNoAnswer(pid) : std::optional<QString>(QStringLiteral("the monitor has stopped"));
        };
        inputs.lastAnswer = [monitor](qint64 pid) -> std::optional<QString> {
            if (const std::optional<LastAnswer> last = monitor ? monitor->lastAnswer(pid) : std::nullopt)
                return lastAnswerText(*last);
            return std::nullopt;
        };
    }
    const std::shared_ptr<Preferences> preferences = m_services.preferences;
    inputs.customName = [preferences](qint64 pid) { return preferences->string(PreferenceKey::instanceName(pid)); };
    inputs.notificationsEnabled = notificationsEnabled(*preferences);
    if (m_services.loginItem)
        inputs.startAtLogin = m_services.loginItem->isEnabled();
    inputs.phoneMirrorOff = !m_mirrorOn;
    inputs.notificationsNeverSet = !preferences->string(PreferenceKey::NotificationsEnabled).has_value();
    return buildStatusMenu(inputs);
}

void AppDelegate::showMenu(QMenu *menu)
{
    // clear() drops the actions but not the submenus, which are children of the menu.
    for (QMenu *submenu : menu->findChildren<QMenu *>(QString(), Qt::FindDirectChildrenOnly))
        delete submenu;
    menu->clear();
    const std::function<void(QMenu *, const QVector<MenuItem> &)> fill = [&](QMenu *target,
                                                                            const QVector<MenuItem> &items) {
        for (const MenuItem &item : items) {
            if (item.separator) {
                target->addSeparator();
                continue;
            }
            if (!item.submenu.isEmpty()) {
                QMenu *sub = target->addMenu(menuTitle(item.title));
                fill(sub, item.submenu);
                continue;
            }
            QAction *action = target->addAction(menuTitle(item.title));
            action->setEnabled(item.enabled);
            if (item.checkable) {
                action->setCheckable(true);
                action->setChecked(item.checked);
            }
            if (item.quitShortcut)
                action->setShortcut(QKeySequence::Quit);
            if (item.action == MenuAction::None)
                continue;
            if (item.answer) {
                const PromptAnswer answer = *item.answer;
                connect(action, &QAction::triggered, this, [this, answer] {
                    if (m_monitor)
                        m_monitor->answerPrompt(answer);
                });
                continue;
            }
            const MenuAction command = item.action;
            const std::optional<qint64> pid = item.pid;
            // Commands run once the menu has closed.
            connect(action, &QAction::triggered, this, [this, command, pid] {
                QTimer::singleShot(0, this, [this, command, pid] { perform(command, pid); });
            });
        }
    };
    fill(menu, menuModel());
}

void AppDelegate::perform(MenuAction action, std::optional<qint64> pid)
{
    switch (action) {
    case MenuAction::FocusInstance:
        if (pid)
            focusInstance(*pid);
        break;
    case MenuAction::RenameInstance:
        if (pid)
            renameInstance(*pid);
        break;
    case MenuAction::KillInstance:
        if (pid)
            killInstance(*pid);
        break;
    case MenuAction::ToggleNotifications:
        toggleNotifications();
        break;
    case MenuAction::ToggleStartAtLogin:
        toggleStartAtLogin();
        break;
    case MenuAction::ForceDoneStatus:
        forceDoneStatus();
        break;
    case MenuAction::ShowPairingCode:
        showPairingCode();
        break;
    case MenuAction::GenerateNewCode:
        generateNewCode();
        break;
    case MenuAction::PhoneSettings:
        showPhoneSettings();
        break;
    case MenuAction::AlertSettings:
        showAlertSettings();
        break;
    case MenuAction::OpenFeedback:
        openFeedback();
        break;
    case MenuAction::Quit:
        QCoreApplication::quit();
        break;
    case MenuAction::AnswerPrompt: // carried out with the item's own answer
    case MenuAction::None:
        break;
    }
}

std::optional<ClaudeProcess> AppDelegate::lookUp(qint64 pid) const
{
    if (!m_monitor)
        return std::nullopt;
    const QMap<qint64, ClaudeProcess> table = m_monitor->processes();
    const auto it = table.constFind(pid);
    if (it == table.constEnd())
        return std::nullopt;
    return *it;
}

QString AppDelegate::displayName(const ClaudeProcess &record) const
{
    const SessionFacts facts = m_monitor ? m_monitor->sessionFacts(record.pid) : SessionFacts{};
    return instanceName(record, m_services.preferences->string(PreferenceKey::instanceName(record.pid)), facts);
}

void AppDelegate::notify(const QString &title, const QString &body)
{
    if (m_services.notifier)
        m_services.notifier->notify(title, body);
}

void AppDelegate::focusInstance(qint64 pid)
{
    // One focus at a time: a click meanwhile starts no second chain.
    if (m_focusing) {
        logLine(QStringLiteral("🎯 [Focus] PID ") + QString::number(pid)
                + QStringLiteral(": another Focus Window is still under way; not started"));
        return;
    }
    m_focusing = true;
    if (m_focusThread)
        m_focusThread->wait(); // ended already: its report has run

    // First the tab or pane inside the terminal, then the terminal's window through the
    // compositor or X11; each step only where its terminal or desktop is.
    const std::optional<QString> paneHint = m_monitor ? m_monitor->sessionFacts(pid).tmux : std::nullopt;
    std::vector<std::unique_ptr<FocusStep>> windowSteps =
        m_services.compositorSteps ? m_services.compositorSteps() : makeCompositorSteps();
    windowSteps.push_back(makeWindowFocusStep(m_services.focus));
    if (std::unique_ptr<FocusStep> limit = makeWaylandLimitStep())
        windowSteps.push_back(std::move(limit));
    auto chain = std::make_shared<FocusChain>(
        m_services.terminalTabSteps ? m_services.terminalTabSteps() : makeTerminalTabSteps(), std::move(windowSteps));
    const std::shared_ptr<WindowFocus> windowFocus = m_services.focus;
    struct Result
    {
        FocusOutcome outcome;
        bool parentActivated = false;
    };
    auto result = std::make_shared<Result>();
    // The steps wait for outside programs and D-Bus answers (a few seconds at most each):
    // never on this thread, which serves the tray and its menu.
    m_focusThread.reset(QThread::create([chain, result, windowFocus, pid, paneHint] {
        result->outcome = chain->focus(pid, FocusContext{paneHint});
        // No window could be raised: the parent terminal by its application name, as before.
        if (result->outcome.window.isEmpty() && result->outcome.tab.isEmpty()
            && result->outcome.detachedSession.isEmpty() && windowFocus)
            result->parentActivated = windowFocus->focusParentTerminal(pid);
    }));
    m_focusThread->setObjectName(QStringLiteral("vantrel-focus"));
    connect(m_focusThread.get(), &QThread::finished, this, [this, result, pid] {
        reportFocus(pid, result->outcome, result->parentActivated);
        m_focusing = false;
        emit focusFinished(pid);
    });
    m_focusThread->start();
}

void AppDelegate::reportFocus(qint64 pid, const FocusOutcome &outcome, bool parentActivated)
{
    for (const QString &failure : outcome.failures)
        logLine(QStringLiteral("Error focusing instance: ") + failure);

    const QString prefix = QStringLiteral("🎯 [Focus] PID ") + QString::number(pid);
    if (!outcome.detachedSession.isEmpty()) {
        logLine(prefix + QStringLiteral(" runs in tmux session '") + outcome.detachedSession
                + QStringLiteral("', which no terminal has attached"));
        if (!m_services.alerts)
            return;
        AlertRequest request;
        request.style = AlertStyle::Informational;
        request.message = QStringLiteral("No terminal shows this instance");
        request.informative = QStringLiteral("It runs in the tmux session \u201C") + outcome.detachedSession
            + QStringLiteral("\u201D, which no terminal has attached. Its pane is selected; attach it with:\n\n")
            + QStringLiteral("tmux attach -t ") + outcome.detachedSession;
        request.buttons = {QStringLiteral("OK")};
        m_services.alerts->show(request);
        return;
    }
    if (!outcome.window.isEmpty()) {
        logLine(prefix + QStringLiteral(": ")
                + (outcome.tab.isEmpty() ? outcome.window : outcome.tab + QStringLiteral(", ") + outcome.window));
        return;
    }
    if (parentActivated) {
        logLine(prefix + QStringLiteral(": its parent terminal activated"));
        return;
    }
    QString why = outcome.notHere.join(QLatin1Char(' '));
    if (why.isEmpty() && !outcome.failures.isEmpty()) {
        why = outcome.failures.last() + QLatin1Char('.');
        why[0] = why[0].toUpper();
    }
    if (why.isEmpty())
        why = QStringLiteral("No window of it or of its terminal could be found.");
    AlertRequest request;
    request.style = AlertStyle::Informational;
    request.buttons = {QStringLiteral("OK")};
    if (!outcome.tab.isEmpty()) {
        logLine(prefix + QStringLiteral(": ") + outcome.tab + QStringLiteral(", no window raised"));
        request.message = QStringLiteral("The terminal's window cannot be raised here");
        request.informative = QStringLiteral("In its terminal, ") + outcome.tab + QStringLiteral(". ") + why;
    } else {
        logLine(prefix + QStringLiteral(": focus is not possible here"));
        request.message = QStringLiteral("Focus isn't possible here");
        request.informative = why;
    }
    if (m_services.alerts)
        m_services.alerts->show(request);
}

void AppDelegate::renameInstance(qint64 pid)
{
    const std::optional<ClaudeProcess> record = lookUp(pid);
    if (!record || !m_services.alerts)
        return;
    AlertRequest request;
    const QString current = displayName(*record);
    request.message = QStringLiteral("Rename ") + current;
    request.informative = QStringLiteral("Enter a new name for this instance:");
    request.buttons = {QStringLiteral("Rename"), QStringLiteral("Cancel")};
    request.editableText = current;
    const AlertAnswer answer = m_services.alerts->show(request);
    // Ticks go on while the alert is open: a process that ended meanwhile has lost its
    // name with it, and a later process with the same pid must not inherit this one.
    if (answer.button != 0 || !lookUp(pid))
        return;
    // Kept as it will be shown: one line, nothing invisible, no escape sequence.
    const QString name = writtenText(answer.editableText, kFactLimit).simplified();
    if (name.isEmpty() || name == current)
        return;
    m_services.preferences->setString(PreferenceKey::instanceName(pid), name);
    notify(QStringLiteral("Instance Renamed"), current + QStringLiteral(" renamed to '") + name + QStringLiteral("'"));
}

void AppDelegate::killInstance(qint64 pid)
{
    const std::optional<ClaudeProcess> record = lookUp(pid);
    if (!record || !m_services.alerts || pid <= 0) // 0 and -1 would signal whole process groups
        return;
    const QString name = displayName(*record);
    AlertRequest request;
    request.style = AlertStyle::Warning;
    request.message = QStringLiteral("Quit ") + name + QStringLiteral("?");
    // The folder is what a user knows a session by; the PID only where no folder is known.
    const SessionFacts facts = m_monitor ? m_monitor->sessionFacts(pid) : SessionFacts{};
    request.informative = QStringLiteral("This will terminate the Claude session ")
        + (facts.folder ? QStringLiteral("in the folder ") + *facts.folder
                        : QStringLiteral("with PID ") + QString::number(pid))
        + QStringLiteral(".\n\nAre you sure?");
    request.buttons = {QStringLiteral("Quit"), QStringLiteral("Cancel")};
    if (m_services.alerts->show(request).button != 0 || !lookUp(pid))
        return; // cancelled, or the process ended (and its pid may be reused) meanwhile

    const ProgramRun run = runProgram(m_services.killProgram, {QStringLiteral("-TERM"), QString::number(pid)}, true);
    // A request the system refused (another user's process, say) quit nothing: it is
    // reported as a failure, unless the process has ended anyway.
    QString failed;
    if (!run.started)
        failed = run.error;
    else if (run.exitCode != 0 && processRuns(pid))
        failed = QString::fromLocal8Bit(run.errorOutput).trimmed().section(QLatin1Char('\n'), 0, 0);
    if (!failed.isNull()) {
        if (failed.isEmpty())
            failed = QStringLiteral("the system refused the request (exit status %1)").arg(run.exitCode);
        AlertRequest failure;
        failure.style = AlertStyle::Critical;
        failure.message = QStringLiteral("Error");
        failure.informative = QStringLiteral("Failed to quit Claude instance: ") + failed;
        failure.buttons = {QStringLiteral("OK")};
        m_services.alerts->show(failure);
        return;
    }
    scheduleSurvivalCheck(pid);
    notify(name + QStringLiteral(" Terminated"), name + QStringLiteral(" has been quit successfully."));
    m_services.preferences->remove(PreferenceKey::instanceName(pid));
}

bool AppDelegate::processRuns(qint64 pid) const
{
    const ProgramRun check = runProgram(m_services.psProgram, {QStringLiteral("-p"), QString::number(pid)}, false);
    return check.started && check.exitCode == 0;
}

void AppDelegate::scheduleSurvivalCheck(qint64 pid)
{
    const QString ps = m_services.psProgram;
    const QString kill = m_services.killProgram;
    QTimer::singleShot(kSurvivalCheckDelayMs, this, [pid, ps, kill] {
        const ProgramRun check = runProgram(ps, {QStringLiteral("-p"), QString::number(pid)}, false);
        if (!check.started) {
            logLine(QStringLiteral("Error checking/killing process: ") + check.error);
            return;
        }
        if (check.exitCode != 0)
            return;
        // Still there after the polite request.
        if (!QProcess::startDetached(kill, {QStringLiteral("-9"), QString::number(pid)}))
            logLine(QStringLiteral("Error checking/killing process: ") + QStringLiteral("cannot start ") + kill);
    });
}

void AppDelegate::toggleNotifications()
{
    m_services.preferences->setBoolean(PreferenceKey::NotificationsEnabled, !notificationsEnabled(*m_services.preferences));
    refreshPairingWindow();
}

void AppDelegate::toggleStartAtLogin()
{
    if (!m_services.loginItem)
        return;
    const bool enable = !m_services.loginItem->isEnabled();
    QString error;
    if (!m_services.loginItem->setEnabled(enable, &error)) {
        logLine(QStringLiteral("⚠️ [Monitor] Start at login could not be changed: ") + error);
        return;
    }
    logLine(enable ? QStringLiteral("🔵 [Monitor] Start at login: on") : QStringLiteral("🔵 [Monitor] Start at login: off"));
}

void AppDelegate::forceDoneStatus()
{
    if (!m_monitor)
        return;
    const QMap<qint64, ClaudeProcess> table = m_monitor->processes();
    for (auto it = table.constBegin(); it != table.constEnd(); ++it) {
        if (it->status != Status::Running)
            continue;
        const qint64 pid = it.key();
        logLine(QStringLiteral("🧪 [TEST] Forcing PID ") + QString::number(pid) + QStringLiteral(" to DONE status"));
        m_monitor->forceProcessStatus(pid, Status::Done);
        if (m_services.alerts) {
            AlertRequest request;
            request.message = QStringLiteral("Test: Forced Done Status");
            request.informative = QStringLiteral("Forced ") + displayName(*it) + QStringLiteral(" (PID: ")
                + QString::number(pid) + QStringLiteral(") to Done status.\n\nCheck if push notification appears on iPhone.");
            request.buttons = {QStringLiteral("OK")};
            m_services.alerts->show(request);
        }
        return;
    }
    if (m_services.alerts) {
        AlertRequest request;
        request.style = AlertStyle::Warning;
        request.message = QStringLiteral("No Running Instances");
        request.informative = QStringLiteral(
            "No Claude instances are currently running.\n\nStart a Claude process first, then try again.");
        request.buttons = {QStringLiteral("OK")};
        m_services.alerts->show(request);
    }
}

void AppDelegate::openFeedback()
{
    const QUrl url(feedbackMailto(m_services.feedbackAddress), QUrl::StrictMode);
    if (!url.isValid())
        return;
    if (m_services.openUrl)
        m_services.openUrl(url);
}

void AppDelegate::showPairingCode()
{
    if (!m_services.withStatusItem)
        return;
    const QString code = PairingCodeManager::shared().getPairingCode();
    if (m_pairingWindow)
        m_pairingWindow->close();
    m_pairingWindow = new PairingCodeView(code, nullptr, companionAddress(*m_services.preferences).url, !m_mirrorOn,
                                          !notificationsEnabled(*m_services.preferences));
    m_pairingWindow->present();
}

void AppDelegate::refreshPairingWindow()
{
    // An open window shows what holds now (the code, the companion's address in its QR
    // code, whether a database is set), where it was.
    if (!m_pairingWindow || !m_pairingWindow->isVisible())
        return;
    const QPoint at = m_pairingWindow->pos();
    showPairingCode();
    if (m_pairingWindow)
        m_pairingWindow->move(at);
}

void AppDelegate::anotherStartAsked()
{
    if (!m_monitor)
        return; // still waiting for the desktop's status area: the start goes on anyway
    if (!m_services.withStatusItem) {
        logLine(QStringLiteral("🔵 [Monitor] Started again; this copy runs without a display, so there is nothing to show"));
        return;
    }
    logLine(QStringLiteral("🔵 [Monitor] Started again: showing the pairing window"));
    showPairingCode();
}

void AppDelegate::generateNewCode()
{
    // Every phone paired with the code loses this machine: asked first.
    if (m_services.alerts) {
        AlertRequest confirm;
        confirm.style = AlertStyle::Warning;
        confirm.message = QStringLiteral("Generate a new pairing code?");
        confirm.informative = QStringLiteral(
            "Phones paired with the current code stop receiving this computer's instances and must pair again "
            "with the new code.");
        confirm.buttons = {QStringLiteral("Generate New Code"), QStringLiteral("Cancel")};
        if (m_services.alerts->show(confirm).button != 0)
            return;
    }
    m_storingNewCode = true;
    PairingCodeManager::shared().generateNewCode();
    m_storingNewCode = false;
    std::shared_ptr<const CodeClearing> clearing;
    if (m_monitor)
        clearing = m_monitor->updateFirebaseReference();
    // The new code is what the user needs next: the pairing window shows it at once.
    showPairingCode();
    if (m_services.alerts) {
        AlertRequest request;
        request.message = QStringLiteral("New Pairing Code Generated");
        request.informative = m_services.withStatusItem
            ? QStringLiteral("The pairing window shows the new code: pair your phones again with it")
            : QStringLiteral("Click 'Show Pairing Code' to pair your phones again");
        // Whoever holds the old code reads this machine until its branch is gone: the
        // notice says so when the database has not taken the deletion within a moment
        // (an answer from a reachable database takes milliseconds).
        if (clearing && !waitForClearing(*clearing))
            request.informative += QStringLiteral(
                "\n\nThe old code could not be cleared yet: its data stays in the database until it can "
                "be reached, and is deleted then.");
        request.buttons = {QStringLiteral("OK")};
        m_services.alerts->show(request);
    }
}

bool AppDelegate::waitForClearing(const CodeClearing &clearing)
{
    // The menu and windows go on being served meanwhile.
    QEventLoop loop;
    QTimer check;
    check.setInterval(20);
    connect(&check, &QTimer::timeout, &loop, [&loop, &clearing] {
        if (clearing.state != CodeClearing::Waiting)
            loop.quit();
    });
    QTimer::singleShot(kClearingWaitMs, &loop, &QEventLoop::quit);
    if (clearing.state == CodeClearing::Waiting) {
        check.start();
        loop.exec();
    }
    return clearing.state == CodeClearing::Cleared;
}

void AppDelegate::showPhoneSettings()
{
    if (!m_services.withStatusItem)
        return;
    const Preferences &preferences = *m_services.preferences;
    const PhoneSettings current{preferences.string(PreferenceKey::DatabaseUrl).value_or(QString()),
                                preferences.string(PreferenceKey::CompanionUrl).value_or(QString()), std::nullopt,
                                preferences.boolean(PreferenceKey::ShareTaskTitles),
                                preferences.boolean(PreferenceKey::AnswerFromPhone),
                                phoneKeysFromJson(preferences.string(PreferenceKey::PhoneKeys).value_or(QString()))};
    PhoneSettingsDialog dialog(current, databaseAddressDefault(), companionAddressDefault(),
                               preferences.string(PreferenceKey::PushKey).value_or(QString()));
    // Ticks go on while it is open; only the main thread waits for the user.
    if (dialog.exec() != QDialog::Accepted)
        return;
    applyPhoneSettings(dialog.settings());
}

void AppDelegate::applyPhoneSettings(const PhoneSettings &settings)
{
    Preferences &preferences = *m_services.preferences;
    for (const auto &[key, value] : {std::pair{PreferenceKey::DatabaseUrl, settings.databaseUrl.trimmed()},
                                     std::pair{PreferenceKey::CompanionUrl, settings.companionUrl.trimmed()}}) {
        if (value.isEmpty())
            preferences.remove(key);
        else
            preferences.setString(key, value);
    }
    if (settings.shareTaskTitles)
        preferences.setBoolean(PreferenceKey::ShareTaskTitles, true);
    else
        preferences.remove(PreferenceKey::ShareTaskTitles);
    if (settings.answerFromPhone)
        preferences.setBoolean(PreferenceKey::AnswerFromPhone, true);
    else
        preferences.remove(PreferenceKey::AnswerFromPhone);
    // Keys the user revoked stop counting at once; the next answer they sign is refused.
    const QList<PhoneKey> stored = phoneKeysFromJson(preferences.string(PreferenceKey::PhoneKeys).value_or(QString()));
    for (const PhoneKey &key : stored) {
        if (settings.phoneKeys.contains(key))
            continue;
        if (m_phone) {
            m_phone->revoke(key.key);
        } else {
            QList<PhoneKey> kept = stored;
            kept.removeAll(key);
            preferences.setString(PreferenceKey::PhoneKeys, phoneKeysToJson(kept));
        }
    }
    if (settings.pushKey) {
        if (settings.pushKey->trimmed().isEmpty())
            preferences.remove(PreferenceKey::PushKey);
        else
            preferences.setString(PreferenceKey::PushKey, settings.pushKey->trimmed());
    }
    // The alerts follow the database, the key and the companion's address at once.
    if (m_monitor && m_monitor->pushChannel())
        m_monitor->pushChannel()->configure(pushSettings(preferences));
    // The pairing window follows whatever was saved, once it is applied.
    const auto refresh = qScopeGuard([this] { refreshPairingWindow(); });
    const PhoneAddress database = databaseAddress(preferences);
    if (database.url == m_databaseUrl)
        return;
    m_databaseUrl = database.url;
    std::shared_ptr<RealtimeDatabase> client = database.isSet() ? m_services.makeDatabase(database.url) : nullptr;
    m_mirrorOn = client != nullptr;
    if (client)
        logLine(QStringLiteral("🔵 [Monitor] Phone mirror now goes to ") + shownAddress(database.url));
    else
        logLine(QStringLiteral("⚠️ [Monitor] ") + phoneMirrorOffText());
    if (m_monitor)
        m_monitor->setDatabase(std::move(client));
}

void AppDelegate::showAlertSettings()
{
    if (!m_services.withStatusItem)
        return;
    const Preferences &preferences = *m_services.preferences;
    const std::shared_ptr<AlertChannel> channel = m_monitor ? m_monitor->alertChannel() : nullptr;
    const QString companion = companionAddress(preferences).url;
    AlertsDialog dialog(alertTargets(preferences), channel ? channel->pausedTargets() : QStringList(),
                        companion.startsWith(QLatin1String("https://"), Qt::CaseInsensitive) ? shownAddress(companion)
                                                                                              : QString());
    if (dialog.exec() != QDialog::Accepted)
        return;
    applyAlertTargets(dialog.targets());
}

void AppDelegate::applyAlertTargets(const QVector<AlertTarget> &targets)
{
    setAlertTargets(*m_services.preferences, targets);
    if (m_monitor && m_monitor->alertChannel())
        m_monitor->alertChannel()->configure(targets);
    // Labels only: a target's URL and credentials never reach the log.
    QStringList labels;
    for (const AlertTarget &target : targets)
        labels << target.label;
    logLine(QStringLiteral("📣 [Alerts] Targets: ") + (labels.isEmpty() ? QStringLiteral("none") : labels.join(QStringLiteral(", "))));
}

void AppDelegate::askAboutPhoneKey(const KeyRequest &request)
{
    const bool allow = askToAllowPhoneKey(request.fingerprint, request.label);
    if (m_phone)
        m_phone->decide(request, allow);
}

void AppDelegate::deliverPhoneAnswer(const PromptAnswer &answer)
{
    // The monitor types it into the session's pane once it checked the prompt is still that one.
    // Called from the monitor's own tick, so the monitor is there; tests may take the answer instead.
    if (m_services.answerPrompt)
        m_services.answerPrompt(answer);
    else if (m_monitor)
        m_monitor->answerPrompt(answer);
}

} // namespace vantrel
