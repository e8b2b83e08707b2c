// `vantrel-monitor --pairing-code` in a plain xterm (its default font and colours) on a
// private X desktop: a screenshot of the window scans as a phone's camera would read it,
// to the bare code and, with the companion's address set, to its link.

#include "ChildProcesses.h"
#include "PairingCode.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

using namespace vantrel;

namespace {

// Checks that the pairing code printed in a terminal can be scanned from the pixels on the screen.
// For each case the test writes a preferences file with a known code, runs the program inside
// xterm, then grabs the screen and hands the saved image to zbarimg until something decodes. An
// empty result from decode() means "not readable yet" and keeps that loop going. Both cases share
// one generated code and differ only in the companion address in the environment.
QString decode(const QString &png)
{
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--quiet"), QStringLiteral("--raw"), png});
    if (!zbar.waitForFinished(30000) || zbar.exitCode() != 0)
        return {};
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

TEST(TerminalQrScreenshot, APlainXtermShowsACodeThatScans)
{
    const QString program = qEnvironmentVariable("VANTREL_BINARY_DIR") + QStringLiteral("/vantrel-monitor");
    const QString shots = qEnvironmentVariable("VANTREL_BINARY_DIR") + QStringLiteral("/screenshots");
    QDir().mkpath(shots);
    const QString code = generatePairingCode(systemRandomSource());
    const struct
    {
        QString companion;
        QString expected;
        const char *shot;
    } cases[] = {
        {QString(), code, "terminal-qr-code.png"},
        {QStringLiteral("https://vantrel-demo.web.app/"), QStringLiteral("https://vantrel-demo.web.app/#code=") + code,
         "terminal-qr-link.png"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shot);
        QTemporaryDir config;
        QDir().mkpath(config.filePath(QStringLiteral("Vantrel")));
        QFile preferences(config.filePath(QStringLiteral("Vantrel/vantrel-monitor.conf")));
        ASSERT_TRUE(preferences.open(QIODevice::WriteOnly));
        preferences.write("[General]\npairingCode=" + code.toUtf8() + "\n");
        // Closing flushes the file, which has to be on disk before the program starts and reads
        // it.
        preferences.close();

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        // An address inherited from the caller's environment would turn the bare code of the first
        // case into a link.
        environment.remove(QStringLiteral("VANTREL_COMPANION_URL"));
        if (!c.companion.isEmpty())
            environment.insert(QStringLiteral("VANTREL_COMPANION_URL"), c.companion);
        // Tall enough for the code, its QR code and the hints; top left of the screen.
        QProcess xterm;
        xterm.setProcessEnvironment(environment);
        // The argument after the script becomes $0 in sh -c, so the program's path needs no
        // escaping. The sleep keeps the window open after the program has printed and ended, or
        // there would be nothing left to grab.
        xterm.start(QStringLiteral("xterm"), {QStringLiteral("-geometry"), QStringLiteral("80x40+0+0"), QStringLiteral("-e"),
                                              QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                              QStringLiteral("\"$0\" --pairing-code; sleep 60"), program});
        ASSERT_TRUE(xterm.waitForStarted(10000));

        QString read;
        QString path = shots + QLatin1Char('/') + QLatin1String(c.shot);
        // Up to 20 tries, each after a half-second pause, since the window takes time to draw.
        // Every try overwrites the same image, so the file left behind is the one last judged.
        for (int attempt = 0; attempt < 20 && read.isEmpty(); ++attempt) {
            QTest::qWait(500);
            const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
            ASSERT_TRUE(screen.save(path));
            read = decode(path);
        }
        EXPECT_EQ(read, c.expected) << "see " << path.toStdString();
        ::kill(pid_t(xterm.processId()), SIGTERM);
        xterm.waitForFinished(5000);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Must be set before QGuiApplication is constructed, which is when Qt picks its platform
    // plugin. The application object in turn has to exist before the test can grab the screen.
    qputenv("QT_QPA_PLATFORM", "xcb"); // the private X desktop's screen
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
