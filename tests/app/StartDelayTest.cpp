// Why the login start waits: Qt picks the tray protocol once, at its first question.
// On an X desktop (with-x11-desktop.sh) with a private session bus
// (with-session-bus.sh) whose StatusNotifierWatcher comes up two seconds after the
// program, a program started with --start-delay (as the login start does) waits for
// the panel and registers its item; one started without has chosen XEmbed by then
// and never registers.

#include "ProgramRunner.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

using namespace vantrel::testing;

namespace {

QStringList registeredItems()
{
    QDBusMessage message = QDBusMessage::createMethodCall(
        QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    message.setArguments({QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("RegisteredStatusNotifierItems")});
    const QDBusMessage reply = QDBusConnection::sessionBus().call(message, QDBus::Block, 5000);
    return reply.arguments().value(0).value<QDBusVariant>().variant().toStringList();
}

// The panel's watcher and host (tests/support/sni-watcher.py), stopped by pid.
class Watcher
{
public:
    bool start()
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("/usr/bin/python3"),
                        {QString::fromUtf8(qgetenv("VANTREL_SOURCE_DIR")) + QStringLiteral("/tests/support/sni-watcher.py")});
        if (!m_process.waitForStarted(10000))
            return false;
        QElapsedTimer timer;
        timer.start();
        while (!m_output.contains("ready\n") && timer.elapsed() < 15000 && m_process.state() == QProcess::Running) {
            m_process.waitForReadyRead(100);
            m_output += m_process.readAll();
        }
        return m_output.contains("ready\n");
    }
    ~Watcher()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(m_process.processId()), SIGTERM);
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

private:
    QProcess m_process;
    QByteArray m_output;
};

std::unique_ptr<ProgramRunner> startProgram(const QStringList &arguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.remove(QStringLiteral("VANTREL_DATABASE_URL"));
    auto program = std::make_unique<ProgramRunner>(environment);
    if (!program->writePreferences("[General]\nfirstLaunchDone=true\npairingCode=DLY-123-0a1b2c3d\n"))
        return nullptr;
    if (!program->start(arguments))
        return nullptr;
    return program;
}

TEST(StartDelay, WaitsForTheStatusAreaThatComesUpLater)
{
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run me through the wrappers (see CMakeLists.txt)";
    for (const bool delayed : {false, true}) {
        SCOPED_TRACE(delayed ? "--start-delay 20" : "no delay");
        std::unique_ptr<ProgramRunner> program =
            startProgram(delayed ? QStringList{QStringLiteral("--start-delay"), QStringLiteral("20")} : QStringList{});
        ASSERT_TRUE(program);
        // Started at once: the program has made its choice before the panel is up.
        ASSERT_GE(program->waitForLine(
                      [delayed](const QString &line) {
                          return delayed ? line == QStringLiteral("🔵 [Monitor] Waiting up to 20 s for the desktop's status area")
                                         : line.startsWith(QStringLiteral("⚠️ [Monitor] No system tray is running"));
                      },
                      15000),
                  0)
            << program->lines().join('\n').toStdString();
        QThread::msleep(2000);

        Watcher watcher;
        ASSERT_TRUE(watcher.start());
        QElapsedTimer waited;
        waited.start();
        while (registeredItems().isEmpty() && waited.elapsed() < (delayed ? 15000 : 6000)) {
            program->waitForLine([](const QString &) { return false; }, 100);
        }
        if (delayed) {
            EXPECT_FALSE(registeredItems().isEmpty()) << program->lines().join('\n').toStdString();
            EXPECT_LT(waited.elapsed(), 15000) << "it waited for the panel, not for the whole delay";
            EXPECT_TRUE(program->lines().filter(QStringLiteral("No system tray is running")).isEmpty());
        } else {
            EXPECT_TRUE(registeredItems().isEmpty()) << "the item registered although Qt had chosen XEmbed";
        }
        ::kill(pid_t(program->process().processId()), SIGTERM);
        EXPECT_EQ(program->waitForExit(10000), 0);
    }
}

} // namespace
