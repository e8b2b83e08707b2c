// The command line, the terminal QR code and the single-instance lock, in-process.

#include "CommandLine.h"
#include "InstalledProgram.h"
#include "QrText.h"
#include "SingleInstance.h"
#include "TerminalQr.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace vantrel;

namespace {

TEST(CommandLineParsing, OptionsAndErrors)
{
    using Mode = CommandLine::Mode;
    const struct
    {
        QStringList arguments;
        Mode mode;
        int delay;
        bool quiet = false;
    } cases[] = {
        {{}, Mode::Run, 0},
        {{"--quiet"}, Mode::Run, 0, true},
        {{"--start-delay", "5", "--quiet"}, Mode::Run, 5, true}, // what the login start runs
        {{"--quiet", "--verbose"}, Mode::Run, 0, false},       // the last one wins
        {{"--verbose", "--quiet"}, Mode::Run, 0, true},
        {{"--verbose"}, Mode::Run, 0, false},
        {{"--help"}, Mode::Help, 0},
        {{"-h"}, Mode::Help, 0},
        {{"--version"}, Mode::Version, 0},
        {{"-v"}, Mode::Version, 0},
        {{"--pairing-code"}, Mode::PairingCode, 0},
        {{"--start-delay", "5"}, Mode::Run, 5},
        {{"--start-delay=0"}, Mode::Run, 0},
        {{"--start-delay", "300"}, Mode::Run, 300},
        {{"--version", "--help"}, Mode::Help, 0}, // help wins, as asking for help should
        {{"--bogus"}, Mode::Error, 0},
        {{"-platform", "xcb"}, Mode::Error, 0}, // Qt's own options are not ours to take
        {{"extra"}, Mode::Error, 0},
        {{"--start-delay"}, Mode::Error, 0},
        {{"--start-delay", "-1"}, Mode::Error, 0},
        {{"--start-delay", "301"}, Mode::Error, 0},
        {{"--start-delay", "soon"}, Mode::Error, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const CommandLine parsed = parseCommandLine(QStringList{"vantrel-monitor"} + c.arguments);
        EXPECT_EQ(parsed.mode, c.mode);
        EXPECT_EQ(parsed.startDelaySeconds, c.delay);
        EXPECT_EQ(parsed.quiet, c.quiet);
        EXPECT_EQ(parsed.error.isEmpty(), c.mode != Mode::Error) << parsed.error.toStdString();
        EXPECT_FALSE(parsed.error.contains('\n'));
    }
}

TEST(CommandLineParsing, HelpAndUsageNameEveryOption)
{
    const QString help = helpText(PhoneAddress{}, PhoneAddress{});
    for (const char *option :
         {"--help", "--version", "--pairing-code", "--start-delay SECONDS", "--quiet", "--verbose"}) {
        EXPECT_TRUE(usageLine().contains(QLatin1String(option))) << option;
        EXPECT_TRUE(help.contains(QLatin1String(option))) << option;
    }
    EXPECT_TRUE(help.startsWith(usageLine() + '\n'));
    EXPECT_TRUE(versionLine().startsWith(QStringLiteral("Vantrel Monitor ")));
}

// --help says where the phone's data goes and where that setting comes from, and says
// plainly when there is nowhere; a query (which may hold a credential) is not shown.
TEST(CommandLineParsing, HelpSaysWhatThePhoneCompanionUses)
{
    const QString off = helpText(PhoneAddress{}, PhoneAddress{});
    EXPECT_TRUE(off.contains(QStringLiteral("\n  Phone mirror off: no database set — Settings → Phone…\n"))) << off.toStdString();
    EXPECT_TRUE(off.contains(QStringLiteral("\n  companion  not set (the QR code holds the bare code)\n")));

    const QString on = helpText({QStringLiteral("https://demo-rtdb.firebaseio.com/?auth=secret"), AddressSource::Settings},
                                {QStringLiteral("https://demo.web.app/"), AddressSource::Environment});
    EXPECT_FALSE(on.contains(QStringLiteral("Phone mirror off")));
    EXPECT_FALSE(on.contains(QStringLiteral("secret")));
    EXPECT_TRUE(on.contains(QStringLiteral("\n  database   https://demo-rtdb.firebaseio.com/ (from Settings → Phone…)\n")))
        << on.toStdString();
    EXPECT_TRUE(on.contains(
        QStringLiteral("\n  companion  https://demo.web.app/ (from the environment (VANTREL_COMPANION_URL))\n")));
}

// The half-block drawing decodes to the text, plain and coloured; coloured lines set
// the same black-on-white around every line so that any terminal shows dark modules dark.
TEST(TerminalQrCode, DecodesInBothFormsAndColoursEveryLine)
{
    const QString code = QStringLiteral("QRS-042-0badf00d");
    const QStringList plain = qrCodeLines(code, false);
    const QStringList coloured = qrCodeLines(code, true);
    ASSERT_FALSE(plain.isEmpty());
    ASSERT_EQ(plain.size(), coloured.size());
    for (int i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(coloured[i], QStringLiteral("\x1b[30;47m") + plain[i] + QStringLiteral("\x1b[0m"));
        EXPECT_EQ(plain[i].size(), plain.first().size());
    }
    // The quiet zone: four light modules around, so two blank lines above.
    EXPECT_EQ(plain[0].trimmed(), QString());
    EXPECT_EQ(plain[1].trimmed(), QString());
    EXPECT_TRUE(plain[2].startsWith(QStringLiteral("    ")));

    QTemporaryDir scratch;
    EXPECT_EQ(test::decodeTerminalQr(plain, scratch.filePath("plain.png")), code);
    EXPECT_EQ(test::decodeTerminalQr(coloured, scratch.filePath("coloured.png")), code);
    EXPECT_TRUE(qrCodeLines(QString(), false).isEmpty());
}

class SingleInstanceLock : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(runtime.isValid() && config.isValid());
        previous = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    }
    void TearDown() override { qputenv("XDG_RUNTIME_DIR", previous); }

    QTemporaryDir runtime;
    QTemporaryDir config;
    QByteArray previous;
};

TEST_F(SingleInstanceLock, OnePerPreferencesFolderReleasedOnRelease)
{
    const QString folder = config.filePath("Vantrel");
    ASSERT_TRUE(QDir().mkpath(folder));
    SingleInstance first(folder);
    EXPECT_TRUE(first.lockPath().startsWith(runtime.path() + "/dev.vantrel.Monitor-"));
    ASSERT_EQ(first.tryAcquire(), SingleInstance::Outcome::Acquired);

    // The same folder by another spelling is the same lock.
    ASSERT_TRUE(QFile::link(config.path(), config.path() + "-link"));
    SingleInstance viaLink(config.path() + "-link/Vantrel");
    SingleInstance viaDots(config.filePath("Vantrel/../Vantrel"));
    EXPECT_EQ(viaLink.lockPath(), first.lockPath());
    EXPECT_EQ(viaLink.tryAcquire(), SingleInstance::Outcome::HeldByAnother);
    EXPECT_EQ(viaDots.tryAcquire(), SingleInstance::Outcome::HeldByAnother);
    QFile::remove(config.path() + "-link");

    SingleInstance elsewhere(config.filePath("Other/Vantrel"));
    EXPECT_NE(elsewhere.lockPath(), first.lockPath());
    EXPECT_EQ(elsewhere.tryAcquire(), SingleInstance::Outcome::Acquired);

    first.release();
    EXPECT_EQ(viaDots.tryAcquire(), SingleInstance::Outcome::Acquired);
}

TEST_F(SingleInstanceLock, FallbackFolderAndUnusableLocksAreReported)
{
    // Without XDG_RUNTIME_DIR: a folder of the user's own in the temporary folder.
    QTemporaryDir temporary;
    const QByteArray previousTemp = qgetenv("TMPDIR");
    qputenv("TMPDIR", temporary.path().toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", runtime.filePath("gone").toLocal8Bit());
    const QString fallbackFolder = temporary.filePath(QStringLiteral("vantrel-monitor-%1").arg(::getuid()));
    {
        SingleInstance fallback(config.filePath("Vantrel"));
        EXPECT_TRUE(fallback.lockPath().startsWith(fallbackFolder + "/")) << fallback.lockPath().toStdString();
        EXPECT_EQ(fallback.tryAcquire(), SingleInstance::Outcome::Acquired);
        EXPECT_EQ(QFileInfo(fallbackFolder).permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther),
                  QFileDevice::Permissions());
    }
    // That folder open to others: a lock there could be held against us.
    ASSERT_TRUE(QFile::setPermissions(fallbackFolder, QFileDevice::Permissions(0x7777)));
    SingleInstance shared(config.filePath("Vantrel"));
    EXPECT_EQ(shared.tryAcquire(), SingleInstance::Outcome::Unavailable);
    EXPECT_TRUE(shared.error().contains(QStringLiteral("not this user's alone"))) << shared.error().toStdString();
    qputenv("TMPDIR", previousTemp);
    if (previousTemp.isEmpty())
        qunsetenv("TMPDIR");

    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    SingleInstance blocked(config.filePath("Vantrel"));
    ASSERT_TRUE(QDir().mkpath(blocked.lockPath())); // a folder where the file should be
    EXPECT_EQ(blocked.tryAcquire(), SingleInstance::Outcome::Unavailable);
    EXPECT_TRUE(blocked.error().contains(blocked.lockPath()));
}

// A start that finds the lock held rings the holder over the socket beside the lock; the
// holder runs its handler once per ring and answers. Nobody serving: no answer.
TEST_F(SingleInstanceLock, AnotherStartRingsTheHolder)
{
    int argc = 1;
    char name[] = "command_line_test";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    const QString folder = config.filePath("Vantrel");
    SingleInstance holder(folder);
    SingleInstance second(folder);
    EXPECT_EQ(holder.socketPath(), holder.lockPath().chopped(5) + ".sock");
    EXPECT_FALSE(holder.listenForOtherStarts([] {})) << "only the lock's holder serves";
    ASSERT_EQ(holder.tryAcquire(), SingleInstance::Outcome::Acquired);
    ASSERT_EQ(second.tryAcquire(), SingleInstance::Outcome::HeldByAnother);
    EXPECT_FALSE(second.ringRunningCopy(500)) << "nobody serves yet";

    // A socket file left by a copy that crashed is taken over.
    QFile stale(holder.socketPath());
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    int rings = 0;
    ASSERT_TRUE(holder.listenForOtherStarts([&rings] { ++rings; })) << holder.error().toStdString();
    EXPECT_EQ(QFileInfo(holder.socketPath()).permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther),
              QFileDevice::Permissions());

    // The ring blocks its caller, as in a second program: here on a thread of its own,
    // while this one serves.
    for (int expected = 1; expected <= 2; ++expected) {
        std::atomic<int> answered{-1};
        std::thread ringer([&second, &answered] { answered = second.ringRunningCopy(5000) ? 1 : 0; });
        QDeadlineTimer deadline(10000);
        while (answered < 0 && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        ringer.join();
        EXPECT_EQ(answered, 1);
        EXPECT_EQ(rings, expected);
    }

    // Anything but a ring rings nothing.
    QLocalSocket stranger;
    stranger.connectToServer(holder.socketPath());
    ASSERT_TRUE(stranger.waitForConnected(2000) || stranger.state() == QLocalSocket::ConnectedState);
    stranger.write("quit now\n");
    stranger.flush();
    QDeadlineTimer settle(1000);
    while (!settle.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(rings, 2);

    holder.release();
    EXPECT_FALSE(second.ringRunningCopy(500)) << "released, the socket goes with the lock";
}

// The login start runs an installed program: the running one when it is installed,
// else an installed copy on PATH, else the running one.
TEST(InstalledProgramChoice, PrefersAnInstalledCopy)
{
    QTemporaryDir root;
    const auto program = [&root](const QString &prefix, bool withEntry) {
        QDir().mkpath(root.filePath(prefix + "/bin"));
        const QString path = root.filePath(prefix + "/bin/vantrel-monitor");
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        if (withEntry) {
            QDir().mkpath(root.filePath(prefix + "/share/applications"));
            QFile entry(root.filePath(prefix + "/share/applications/dev.vantrel.Monitor.desktop"));
            entry.open(QIODevice::WriteOnly);
        }
        return path;
    };
    const QString installed = program("usr", true);
    const QString local = program("home/.local", true);
    const QString build = program("work/build", false);
    const QString bin = [](const QString &path) { return QFileInfo(path).absolutePath(); }(installed);
    const QString localBin = QFileInfo(local).absolutePath();

    EXPECT_TRUE(isInstalledProgram(installed));
    EXPECT_FALSE(isInstalledProgram(build));
    EXPECT_FALSE(isInstalledProgram(root.filePath("nowhere/bin/vantrel-monitor")));

    const struct
    {
        QString running;
        QString path;
        QString chosen;
    } cases[] = {
        {installed, "/usr/bin:/bin", installed},
        {local, bin, local},
        {build, bin + ":" + localBin, installed},
        {build, "relative/bin:" + localBin, local},
        {build, root.filePath("empty/bin"), build},
        {build, "", build},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((c.running + " PATH=" + c.path).toStdString());
        EXPECT_EQ(programForLoginStart(c.running, c.path), c.chosen);
    }
}

} // namespace
