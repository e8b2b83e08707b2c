// The built program as a user starts it from a shell: its options, the pairing code in
// the terminal, one copy per user and preferences folder, and the quit signals.

#include "ChildProcesses.h"
#include "Log.h"
#include "PairingCode.h"
#include "ProgramRunner.h"
#include "TerminalQr.h"
#include "XdgAutostart.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include <sys/mount.h>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

const QString kUsage = QStringLiteral("Usage: vantrel-monitor [--help | --version | --pairing-code | --start-delay SECONDS | --quiet | --verbose]");

QProcessEnvironment headless()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.remove(QStringLiteral("VANTREL_DATABASE_URL"));
    return environment;
}

bool isStartLine(const QString &line)
{
    return line == QStringLiteral("🔵 [Monitor] No display: running without a status icon");
}

bool isAlreadyRunningLine(const QString &line)
{
    return line.startsWith(QStringLiteral("🔵 [Monitor] Vantrel Monitor is already running for these preferences ("))
        && line.endsWith(QStringLiteral("); this copy exits"));
}

TEST(ProgramCommandLine, InformationalOptionsAndErrors)
{
    const struct
    {
        QStringList arguments;
        int status;
        QString firstLine;
    } cases[] = {
        {{"--version"}, 0, QStringLiteral("Vantrel Monitor 0.1.0")},
        {{"--help"}, 0, kUsage},
        {{"-h"}, 0, kUsage},
        {{"--bogus"}, 2, QStringLiteral("vantrel-monitor: Unknown option 'bogus'.")},
        {{"stray"}, 2, QStringLiteral("vantrel-monitor: Unexpected argument 'stray'.")},
        {{"--start-delay", "never"}, 2,
         QStringLiteral("vantrel-monitor: --start-delay takes a whole number of seconds from 0 to 300, not 'never'.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        ProgramRunner program(headless());
        ASSERT_TRUE(program.start(c.arguments));
        EXPECT_EQ(program.waitForExit(10000), c.status);
        ASSERT_FALSE(program.lines().isEmpty());
        EXPECT_EQ(program.lines().first(), c.firstLine);
        if (c.status == 2) {
            EXPECT_EQ(program.lines(), (QStringList{c.firstLine, kUsage}));
        }
        // Nothing of the program ran: no preferences were made.
        EXPECT_FALSE(QFile::exists(program.configFolder() + QStringLiteral("/Vantrel")));
    }
}

// The code is made on first use like the pairing window's first opening makes it,
// printed once, drawn as a QR code that decodes to it, and the same on the next call.
TEST(ProgramCommandLine, PairingCodeIsPrintedOnceWithItsQrCode)
{
    ProgramRunner first(headless());
    ASSERT_TRUE(first.start({QStringLiteral("--pairing-code")}));
    ASSERT_EQ(first.waitForExit(20000), 0) << first.lines().join('\n').toStdString();
    const QStringList lines = first.lines();
    ASSERT_GE(lines.size(), 10);
    ASSERT_TRUE(lines.first().startsWith(QStringLiteral("Pairing code: ")));
    const QString code = lines.first().mid(14);
    EXPECT_TRUE(isWellFormedPairingCode(code)) << code.toStdString();
    // No database anywhere (none in the environment, none in the test build): said last.
    EXPECT_EQ(lines.mid(lines.size() - 2),
              (QStringList{QStringLiteral("Open the companion page on your phone and tap “Scan QR code”, or type the code in."),
                           QStringLiteral("Phone mirror off: no database set — Settings → Phone…")}));
    EXPECT_EQ(lines.filter(code).size(), 1) << "the code is printed once";

    const QStringList qr = lines.mid(1, lines.size() - 3);
    for (const QString &line : qr)
        EXPECT_FALSE(line.contains(QChar(0x1b))) << "no colour codes when the output is not a terminal";
    QTemporaryDir scratch;
    EXPECT_EQ(test::decodeTerminalQr(qr, scratch.filePath(QStringLiteral("qr.png"))), code);

    const QSettings stored(first.configFolder() + QStringLiteral("/Vantrel/vantrel-monitor.conf"), QSettings::IniFormat);
    EXPECT_EQ(stored.value(QStringLiteral("pairingCode")).toString(), code);

    ProgramRunner again(headless());
    again.shareConfigWith(first);
    ASSERT_TRUE(again.start({QStringLiteral("--pairing-code")}));
    ASSERT_EQ(again.waitForExit(20000), 0);
    EXPECT_EQ(again.lines(), lines);

    // With the companion's address (here from the environment) and a database, the QR
    // code is the link a phone's camera opens, and the mirror is not said to be off.
    QProcessEnvironment deployed = headless();
    deployed.insert(QStringLiteral("VANTREL_COMPANION_URL"), QStringLiteral("https://vantrel-demo.web.app/"));
    deployed.insert(QStringLiteral("VANTREL_DATABASE_URL"), QStringLiteral("https://vantrel-demo.firebaseio.com"));
    ProgramRunner linked(deployed);
    linked.shareConfigWith(first);
    ASSERT_TRUE(linked.start({QStringLiteral("--pairing-code")}));
    ASSERT_EQ(linked.waitForExit(20000), 0);
    const QStringList withLink = linked.lines();
    ASSERT_GE(withLink.size(), 10);
    EXPECT_EQ(withLink.first(), QStringLiteral("Pairing code: ") + code);
    EXPECT_EQ(withLink.last(),
              QStringLiteral("Open https://vantrel-demo.web.app/ on your phone, or scan this code with its camera."));
    EXPECT_EQ(test::decodeTerminalQr(withLink.mid(1, withLink.size() - 2), scratch.filePath(QStringLiteral("link.png"))),
              QStringLiteral("https://vantrel-demo.web.app/#code=") + code);
}

// A headless copy makes its code when it starts and mirrors to it: the code printed
// while it runs is that one, with no advice to restart anything.
TEST(ProgramCommandLine, PairingCodeWhileAHeadlessCopyRunsIsTheOneItMirrorsTo)
{
    ProgramRunner running(headless());
    ASSERT_TRUE(running.start());
    ASSERT_GE(running.waitForLine(isStartLine, 10000), 0) << running.lines().join('\n').toStdString();
    ASSERT_GE(running.waitForLine(QStringLiteral("🔵 [Monitor] Created a pairing code; show it with: "
                                                 "vantrel-monitor --pairing-code"),
                                  10000),
              0);
    const QSettings stored(running.configFolder() + QStringLiteral("/Vantrel/vantrel-monitor.conf"), QSettings::IniFormat);
    const QString code = stored.value(QStringLiteral("pairingCode")).toString();
    ASSERT_TRUE(isWellFormedPairingCode(code));

    ProgramRunner print(headless());
    print.shareConfigWith(running);
    ASSERT_TRUE(print.start({QStringLiteral("--pairing-code")}));
    ASSERT_EQ(print.waitForExit(20000), 0);
    ASSERT_FALSE(print.lines().isEmpty());
    EXPECT_EQ(print.lines().first(), QStringLiteral("Pairing code: ") + code);
    EXPECT_TRUE(print.lines().filter(QStringLiteral("restart")).isEmpty()) << print.lines().join('\n').toStdString();
    EXPECT_EQ(running.process().state(), QProcess::Running) << "printing the code leaves the running copy alone";
    ::kill(pid_t(running.process().processId()), SIGTERM);
    EXPECT_EQ(running.waitForExit(10000), 0);
}

// A full disk at the first start: the running copy mirrors to a code it could not save.
// --pairing-code then makes no other code (one that would never be mirrored to); once
// space returns, the running copy saves its code within a minute and --pairing-code
// prints it. The preferences folder is a small tmpfs in the private mount namespace of
// with-private-mounts.sh.
TEST(ProgramCommandLine, PairingCodeWhileTheRunningCopysCodeIsUnsavedMakesNoOther)
{
    if (qEnvironmentVariable("VANTREL_TEST_PRIVATE_MOUNTS").isEmpty())
        GTEST_SKIP() << "needs tests/support/with-private-mounts.sh (run as root)";
    ProgramRunner running(headless());
    const QString folder = running.configFolder() + QStringLiteral("/Vantrel");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                      "size=16k,mode=0700"),
              0)
        << std::strerror(errno);
    struct Unmount
    {
        QString folder;
        ~Unmount() { ::umount2(QFile::encodeName(folder).constData(), MNT_DETACH); }
    } unmount{folder};
    {
        QFile filler(folder + QStringLiteral("/filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }
    ASSERT_TRUE(running.start());
    ASSERT_GE(running.waitForLine(QStringLiteral("🔵 [Monitor] Created a pairing code; show it with: "
                                                 "vantrel-monitor --pairing-code"),
                                  15000),
              0)
        << running.lines().join('\n').toStdString();
    EXPECT_FALSE(running.lines().filter(QStringLiteral("⚠️ Preferences cannot be saved in ") + folder).isEmpty())
        << running.lines().join('\n').toStdString();

    const QString file = folder + QStringLiteral("/vantrel-monitor.conf");
    const auto storedCode = [&file] {
        return QSettings(file, QSettings::IniFormat).value(QStringLiteral("pairingCode")).toString();
    };
    ProgramRunner refused(headless());
    refused.shareConfigWith(running);
    ASSERT_TRUE(refused.start({QStringLiteral("--pairing-code")}));
    EXPECT_EQ(refused.waitForExit(20000), 1);
    EXPECT_EQ(refused.lines().join('\n'),
              QStringLiteral("Vantrel Monitor is running, and its pairing code is not saved yet: show it with "
                             "Settings → Show Pairing Code, or try again in a minute."));
    EXPECT_TRUE(storedCode().isEmpty());

    // Space returns; nothing else changes in the running copy.
    ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/filler")));
    QString code;
    for (int waited = 0; waited < 75000 && code.isEmpty(); waited += 500) {
        QThread::msleep(500);
        code = storedCode();
    }
    ASSERT_TRUE(isWellFormedPairingCode(code)) << running.lines().join('\n').toStdString();
    ProgramRunner print(headless());
    print.shareConfigWith(running);
    ASSERT_TRUE(print.start({QStringLiteral("--pairing-code")}));
    ASSERT_EQ(print.waitForExit(20000), 0);
    ASSERT_FALSE(print.lines().isEmpty());
    EXPECT_EQ(print.lines().first(), QStringLiteral("Pairing code: ") + code);
    ::kill(pid_t(running.process().processId()), SIGTERM);
    EXPECT_EQ(running.waitForExit(10000), 0);
}

TEST(ProgramCommandLine, OneCopyPerUserAndPreferencesFolder)
{
    ProgramRunner first(headless());
    ASSERT_TRUE(first.start());
    ASSERT_GE(first.waitForLine(isStartLine, 10000), 0) << first.lines().join('\n').toStdString();

    ProgramRunner second(headless());
    second.shareConfigWith(first);
    ASSERT_TRUE(second.start());
    EXPECT_EQ(second.waitForExit(10000), 0);
    ASSERT_EQ(second.lines().size(), 1) << second.lines().join('\n').toStdString();
    EXPECT_TRUE(isAlreadyRunningLine(second.lines().first())) << second.lines().first().toStdString();
    EXPECT_TRUE(second.lines().first().contains(first.configFolder() + QStringLiteral("/Vantrel")));
    // The running copy heard it (with a display it shows its pairing window: program_second_start_test).
    EXPECT_GE(first.waitForLine(
                  QStringLiteral("🔵 [Monitor] Started again; this copy runs without a display, so there is nothing to show"),
                  5000),
              0)
        << first.lines().join('\n').toStdString();

    // Other preferences, another copy: side by side.
    ProgramRunner other(headless());
    ASSERT_TRUE(other.start());
    EXPECT_GE(other.waitForLine(isStartLine, 10000), 0) << other.lines().join('\n').toStdString();
    EXPECT_EQ(other.process().state(), QProcess::Running);

    // A crash leaves no lock behind that keeps the next start out.
    ::kill(pid_t(first.process().processId()), SIGKILL);
    EXPECT_EQ(first.waitForExit(10000), std::nullopt);
    EXPECT_EQ(first.process().state(), QProcess::NotRunning);
    ProgramRunner next(headless());
    next.shareConfigWith(first);
    ASSERT_TRUE(next.start());
    EXPECT_GE(next.waitForLine(isStartLine, 10000), 0) << next.lines().join('\n').toStdString();
    QThread::msleep(500);
    EXPECT_EQ(next.process().state(), QProcess::Running);
}

TEST(ProgramCommandLine, QuitSignalsEndTheProgramAsQuitDoes)
{
    for (const auto &[number, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        ProgramRunner program(headless());
        ASSERT_TRUE(program.start());
        ASSERT_GE(program.waitForLine(isStartLine, 10000), 0) << program.lines().join('\n').toStdString();
        ASSERT_EQ(::kill(pid_t(program.process().processId()), number), 0);
        EXPECT_EQ(program.waitForExit(10000), 0) << program.lines().join('\n').toStdString();
        EXPECT_TRUE(program.lines().contains(QStringLiteral("🔵 [Monitor] %1 received; quitting").arg(QLatin1String(name))));

        // The lock went with it.
        ProgramRunner next(headless());
        next.shareConfigWith(program);
        ASSERT_TRUE(next.start());
        EXPECT_GE(next.waitForLine(isStartLine, 10000), 0) << next.lines().join('\n').toStdString();
        ::kill(pid_t(next.process().processId()), SIGTERM);
        EXPECT_EQ(next.waitForExit(10000), 0);
    }
}

// A desktop session may close the program's standard output; its next line must not
// kill it.
TEST(ProgramCommandLine, ClosedStandardOutputIsHarmless)
{
    ProgramRunner program(headless());
    ASSERT_TRUE(program.start());
    ASSERT_GE(program.waitForLine(isStartLine, 10000), 0);
    program.process().closeReadChannel(QProcess::StandardOutput);

    ClaudeChildren children;
    ASSERT_GT(children.startSleeper(), 0); // the program reports it on its next tick
    QThread::msleep(5000);
    ASSERT_EQ(program.process().state(), QProcess::Running);
    ::kill(pid_t(program.process().processId()), SIGTERM);
    EXPECT_EQ(program.waitForExit(10000), 0);
}

// The arguments a desktop's launcher gives the program: what follows the program in an
// entry's Exec line (no field codes or quoted arguments in ours).
QStringList execArguments(const QByteArray &entry)
{
    for (const QByteArray &line : entry.split('\n'))
        if (line.startsWith("Exec="))
            return QString::fromUtf8(line.mid(5)).split(QLatin1Char(' '), Qt::SkipEmptyParts).mid(1);
    return {};
}

// Started from the menu's desktop entry or at login, the program writes into the user's
// journal: only warnings and errors, none of the lines every tick or every instance
// brings. --verbose added to the same command brings them back.
TEST(ProgramCommandLine, StartedByTheDesktopItWritesNoPerTickLine)
{
    QFile menuEntry(qEnvironmentVariable("VANTREL_SOURCE_DIR")
                    + QStringLiteral("/resources/desktop/dev.vantrel.Monitor.desktop"));
    ASSERT_TRUE(menuEntry.open(QIODevice::ReadOnly));
    const QStringList fromMenu = execArguments(menuEntry.readAll());
    QTemporaryDir scratch;
    const std::optional<QByteArray> loginEntry =
        XdgAutostart(scratch.filePath(QStringLiteral("autostart")), QStringLiteral("/usr/bin/vantrel-monitor")).entryText();
    ASSERT_TRUE(loginEntry);
    const QStringList atLogin = execArguments(*loginEntry);
    EXPECT_EQ(fromMenu, QStringList{QStringLiteral("--quiet")});
    EXPECT_EQ(atLogin, (QStringList{QStringLiteral("--start-delay"), QStringLiteral("5"), QStringLiteral("--quiet")}));

    ClaudeChildren children;
    const pid_t child = children.startSleeper();
    ASSERT_GT(child, 0);
    const QString found = QStringLiteral("✅ New Claude process detected: PID %1").arg(child);
    for (const QStringList &arguments : {fromMenu, atLogin}) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        ProgramRunner program(headless());
        ASSERT_TRUE(program.start(arguments));
        QThread::msleep(7000); // three ticks and more, with an instance to report on
        ASSERT_EQ(program.process().state(), QProcess::Running) << program.lines().join('\n').toStdString();
        ::kill(pid_t(program.process().processId()), SIGTERM);
        EXPECT_EQ(program.waitForExit(10000), 0);
        for (const QString &line : program.lines())
            EXPECT_TRUE(isWarningOrError(line)) << line.toStdString();
        EXPECT_FALSE(program.lines().contains(found));
    }

    ProgramRunner verbose(headless());
    ASSERT_TRUE(verbose.start(fromMenu + QStringList{QStringLiteral("--verbose")}));
    EXPECT_GE(verbose.waitForLine(found, 10000), 0) << verbose.lines().join('\n').toStdString();
    ::kill(pid_t(verbose.process().processId()), SIGTERM);
    EXPECT_EQ(verbose.waitForExit(10000), 0);
}

} // namespace
