#include "AppDelegate.h"
#include "ApplicationIdentity.h"
#include "CommandLine.h"
#include "Desktop.h"
#include "InstalledProgram.h"
#include "Log.h"
#include "PairingCodeCommand.h"
#include "PhoneAddresses.h"
#include "Preferences.h"
#include "QuitSignals.h"
#include "SingleInstance.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <functional>
#include <memory>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace vantrel;

void printText(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void nameApplication()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Vantrel"));
    // The status item's title on StatusNotifierItem hosts is the application name.
    QCoreApplication::setApplicationName(applicationDisplayName());
    QCoreApplication::setApplicationVersion(QStringLiteral(VANTREL_VERSION));
}

// Calls launch() as soon as the desktop's status area is there, or after `seconds`
// at most: Qt picks the tray protocol (StatusNotifierItem or XEmbed) once, at its
// first question, and at login the program may start before the panel. Until launch
// nothing asks Qt.
void launchWhenStatusAreaReady(int seconds, const std::function<void()> &launch)
{
    if (seconds <= 0 || statusAreaAvailable()) {
        launch();
        return;
    }
    logLine(QStringLiteral("🔵 [Monitor] Waiting up to %1 s for the desktop's status area").arg(seconds));
    auto *poll = new QTimer(QCoreApplication::instance());
    poll->setInterval(250);
    const QDeadlineTimer deadline(qint64(seconds) * 1000);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, deadline, launch] {
        if (!statusAreaAvailable() && !deadline.hasExpired())
            return;
        poll->stop();
        poll->deleteLater();
        launch();
    });
    poll->start();
}

int runPairingCode(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    nameApplication();
    SingleInstance lock(SingleInstance::userPreferencesFolder());
    const bool anotherCopyRunning = lock.tryAcquire() == SingleInstance::Outcome::HeldByAnother;
    lock.release();
    std::unique_ptr<Preferences> preferences = makeUserPreferences();
    const bool colours = ::isatty(STDOUT_FILENO) && qEnvironmentVariableIsEmpty("NO_COLOR");
    return printPairingCode(*preferences, stdout, colours, anotherCopyRunning);
}

// The process table is read through descriptors kept open from tick to tick, within a
// quarter of what the program may open: the desktop's usual 1,024 would leave most
// processes of a busy machine to be opened and closed again at every tick. Up to 8,192,
// as far as the hard limit allows; nothing here waits on descriptors with select().
void raiseOpenFileLimit()
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return;
    const rlim_t wanted = files.rlim_max == RLIM_INFINITY ? rlim_t(8192) : std::min<rlim_t>(files.rlim_max, 8192);
    if (wanted > files.rlim_cur) {
        files.rlim_cur = wanted;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    // First of all: from here on a quit signal waits for the event loop instead of
    // killing the program half-way, and a closed standard output is harmless.
    QuitSignals::install();

    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const CommandLine command = parseCommandLine(arguments);
    switch (command.mode) {
    case CommandLine::Mode::Help: {
        // What the phone companion uses now, as the running program would see it.
        QCoreApplication app(argc, argv);
        nameApplication();
        const std::unique_ptr<Preferences> preferences = makeUserPreferences();
        printText(helpText(databaseAddress(*preferences), companionAddress(*preferences)));
        return 0;
    }
    case CommandLine::Mode::Version:
        printText(versionLine() + QLatin1Char('\n'));
        return 0;
    case CommandLine::Mode::Error:
        logLine(programFileName() + QStringLiteral(": ") + command.error);
        logLine(usageLine());
        return 2;
    case CommandLine::Mode::PairingCode:
        return runPairingCode(argc, argv);
    case CommandLine::Mode::Run:
        break;
    }
    if (command.quiet)
        setLogDetail(LogDetail::WarningsAndErrors);
    raiseOpenFileLimit();

    // One copy per user and preferences folder, headless or not, decided before the
    // display is touched: a second copy would notify twice and fight over the preferences.
    const QString preferencesFolder = SingleInstance::userPreferencesFolder();
    SingleInstance instance(preferencesFolder);
    const SingleInstance::Outcome lock = instance.tryAcquire();
    switch (lock) {
    case SingleInstance::Outcome::Acquired:
        break;
    case SingleInstance::Outcome::HeldByAnother: {
        // Started again from the desktop's menu (quietly): the running copy shows itself,
        // so the start is not met with nothing.
        QCoreApplication ringing(argc, argv);
        instance.ringRunningCopy(1000);
        logLine(QStringLiteral("🔵 [Monitor] Vantrel Monitor is already running for these preferences (%1); this copy exits")
                    .arg(preferencesFolder));
        return 0;
    }
    case SingleInstance::Outcome::Unavailable:
        logLine(QStringLiteral("⚠️ [Monitor] Cannot make sure only one copy runs (%1); starting anyway").arg(instance.error()));
        break;
    }

    const bool gui = vantrel::graphicalSessionAvailable();
    std::unique_ptr<QCoreApplication> app;
    if (gui) {
        QGuiApplication::setDesktopFileName(applicationId());
        auto *application = new QApplication(argc, argv);
        application->setQuitOnLastWindowClosed(false); // closing the pairing window never ends the program
        app.reset(application);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    // Qt adopts the user's locale; numbers in the diagnostics stay in the C form.
    std::setlocale(LC_NUMERIC, "C");
    nameApplication();

    QuitSignals quitSignals;
    QObject::connect(&quitSignals, &QuitSignals::received, [](int number) {
        logLine(QStringLiteral("🔵 [Monitor] %1 received; quitting").arg(signalName(number)));
        QCoreApplication::quit();
    });

    std::shared_ptr<vantrel::Preferences> preferences = vantrel::makeUserPreferences();
    vantrel::AppDelegate delegate(vantrel::makeDefaultAppServices(preferences, gui));
    if (lock == SingleInstance::Outcome::Acquired && !instance.listenForOtherStarts([&delegate] { delegate.anotherStartAsked(); }))
        logLine(QStringLiteral("⚠️ [Monitor] Another start of the program cannot reach this copy (%1)").arg(instance.error()));
    launchWhenStatusAreaReady(gui ? command.startDelaySeconds : 0, [&delegate] { delegate.applicationDidFinishLaunching(); });
    const int status = app->exec();
    instance.release();
    return status;
}
