#pragma once

#include "MenuModel.h"
#include "PairingCodeView.h"
#include "AlertsDialog.h"
#include "PhoneSettingsDialog.h"
#include "FocusChain.h"
#include "VantrelMonitor.h"

#include <QObject>
#include <QPointer>
#include <QThread>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

class QMenu;

namespace vantrel {

class PhoneLink;
struct KeyRequest;

class Alerts;
class FocusStep;
class LoginItem;
class Notifier;
class Preferences;
class RealtimeDatabase;
class TrayStatusItem;
class WindowFocus;

struct AppServices
{
    std::shared_ptr<Preferences> preferences;
    std::shared_ptr<Notifier> notifier; // the platform's; the delegate delivers through it only while switched on
    std::shared_ptr<WindowFocus> focus; // the X11 window step of Focus Window, after the compositor's
    // Focus Window's steps inside the terminal (tmux, kitty, ...) and through the compositor
    // (KWin, sway, ...); empty: the platform's.
    std::function<std::vector<std::unique_ptr<FocusStep>>()> terminalTabSteps;
    std::function<std::vector<std::unique_ptr<FocusStep>>()> compositorSteps;
    std::shared_ptr<Alerts> alerts;
    std::shared_ptr<LoginItem> loginItem; // null: the program cannot start itself at login here
    // Called once at launch; the monitor gets the delegate's notifier, and its preferences are the ones above.
    std::function<MonitorServices()> monitorServices;
    // A database client for an address the user set in Settings → Phone…; null when
    // it cannot make one. Empty: the program's own (makeRealtimeDatabase).
    std::function<std::shared_ptr<RealtimeDatabase>(const QString &url)> makeDatabase;
    QString feedbackAddress;
    std::function<bool(const QUrl &)> openUrl;
    bool withStatusItem = true; // false: no display, no tray, no windows
    QString killProgram = QStringLiteral("/bin/kill");
    QString psProgram = QStringLiteral("/bin/ps");
    // Where answers phones gave go, on any thread; empty: the monitor types them (answerPrompt).
    std::function<void(const PromptAnswer &)> answerPrompt;
};

AppServices makeDefaultAppServices(std::shared_ptr<Preferences> preferences, bool withStatusItem);

// Launches the program and carries every user command. Lives on the main thread.
class AppDelegate : public QObject
{
    Q_OBJECT
public:
    explicit AppDelegate(AppServices services, QObject *parent = nullptr);
    ~AppDelegate() override;

    void applicationDidFinishLaunching();

    // The menu as it would be built now, and the menu built into a widget menu.
    QVector<MenuItem> menuModel() const;
    void showMenu(QMenu *menu);

    // Focus Window: the steps run on a worker of their own (each waits for an outside
    // program or a D-Bus answer, 3 s at most), so the tray and its menu stay responsive;
    // one focus at a time. What it did is logged and alerted back on this thread, then
    // focusFinished(pid).
    void focusInstance(qint64 pid);
    bool isFocusing() const { return m_focusing; }
    void renameInstance(qint64 pid);
    void killInstance(qint64 pid);
    void toggleNotifications();
    void toggleStartAtLogin();
    void forceDoneStatus();
    void openFeedback();
    void showPairingCode();
    // The program was started again while this copy runs (the desktop's menu entry):
    // the pairing window comes up, so the start visibly did something.
    void anotherStartAsked();
    // Stores a new code (asked first) and opens the pairing window on it.
    void generateNewCode();
    // Rebuilds an open pairing window from the settings of now (code, addresses,
    // notifications), in place; nothing when none is open.
    void refreshPairingWindow();
    // Settings → Phone…: the dialog, then applyPhoneSettings() with what was saved.
    void showPhoneSettings();
    // Stores the addresses (an empty one is removed, so the environment's or the
    // build's applies again) and, when the database to use changed, hands the monitor
    // a client for it: no restart needed.
    void applyPhoneSettings(const PhoneSettings &settings);
    // Settings → Alerts…: the dialog, then applyAlertTargets() with what was saved.
    void showAlertSettings();
    // Stores the targets and hands them to the monitor's alert channel at once.
    void applyAlertTargets(const QVector<AlertTarget> &targets);
    void perform(MenuAction action, std::optional<qint64> pid);

    VantrelMonitor *monitor() const { return m_monitor.get(); }
    TrayStatusItem *statusItem() const { return m_statusItem.get(); }
    PairingCodeView *pairingWindow() const { return m_pairingWindow.data(); }

signals:
    void focusFinished(qint64 pid);

private:
    // Waits a moment, serving events, for the deletion of a replaced code's branch;
    // true when the database has taken it.
    bool waitForClearing(const CodeClearing &clearing);
    void scheduleSurvivalCheck(qint64 pid);
    bool processRuns(qint64 pid) const; // `ps -p` finds it
    void notify(const QString &title, const QString &body); // while notifications are on
    std::optional<ClaudeProcess> lookUp(qint64 pid) const;
    QString displayName(const ClaudeProcess &record) const;
    // A phone offers its key: the user allows or refuses it (main thread).
    void askAboutPhoneKey(const KeyRequest &request);
    // An answer a phone gave that passed every check: to the session it names.
    void deliverPhoneAnswer(const PromptAnswer &answer);

    AppServices m_services;
    std::shared_ptr<PhoneLink> m_phone;
    std::unique_ptr<TrayStatusItem> m_statusItem;
    std::unique_ptr<VantrelMonitor> m_monitor;
    QPointer<PairingCodeView> m_pairingWindow;
    bool m_storingNewCode = false;
    void reportFocus(qint64 pid, const FocusOutcome &outcome, bool parentActivated);

    bool m_focusing = false; // a focus waits for outside programs; a second click must not start another
    std::unique_ptr<QThread> m_focusThread;
    QString m_databaseUrl; // the address the mirror's client was made for
    bool m_mirrorOn = false;  // the monitor has a database client
};

} // namespace vantrel
