#pragma once

// Runs the built program as a user would, with its own preferences folder, and
// collects its standard output line by line.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QDateTime>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <optional>

namespace vantrel::testing {

class ProgramRunner
{
public:
    explicit ProgramRunner(QProcessEnvironment environment = QProcessEnvironment::systemEnvironment())
        : m_config(QDir::tempPath() + QStringLiteral("/vantrel-config-XXXXXX"))
    {
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_config.path());
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { readLines(); });
    }
    ~ProgramRunner()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    QString configFolder() const { return m_config.path(); }
    QString preferencesFile() const { return m_config.path() + QStringLiteral("/Vantrel/vantrel-monitor.conf"); }

    // Writes the program's preferences file, e.g. "[General]\npairingCode=…\n"; false
    // when it cannot.
    bool writePreferences(const QByteArray &contents) const
    {
        QDir().mkpath(m_config.path() + QStringLiteral("/Vantrel"));
        QFile file(preferencesFile());
        return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
    }

    // Another program's preferences (its configFolder()), so that both are the same user's copies.
    void shareConfigWith(const ProgramRunner &other)
    {
        QProcessEnvironment environment = m_process.processEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), other.configFolder());
        m_process.setProcessEnvironment(environment);
    }

    // The built program, or another build of it (a packaged copy) at `program`.
    bool start(const QStringList &arguments = {}, const QString &program = QString())
    {
        m_process.start(program.isEmpty() ? QString::fromUtf8(qgetenv("VANTREL_BINARY_DIR")) + QStringLiteral("/vantrel-monitor")
                                          : program,
                        arguments);
        return m_process.waitForStarted(10000);
    }

    // Waits for the program to end; its exit code, or nullopt when it is still running
    // (or was killed by a signal).
    std::optional<int> waitForExit(int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (m_process.state() != QProcess::NotRunning && timer.elapsed() < timeoutMs) {
            m_process.waitForFinished(100);
            QCoreApplication::processEvents();
        }
        if (m_process.state() != QProcess::NotRunning)
            return std::nullopt;
        readLines();
        if (!m_pending.isEmpty()) {
            m_lines.append(QString::fromUtf8(m_pending));
            m_arrivals.append(QDateTime::currentMSecsSinceEpoch());
            m_pending.clear();
        }
        if (m_process.exitStatus() != QProcess::NormalExit)
            return std::nullopt;
        return m_process.exitCode();
    }

    // Waits until a line satisfies `match`, looking at lines after `from`; returns its index or -1.
    int waitForLine(const std::function<bool(const QString &)> &match, int timeoutMs, int from = 0)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            for (int i = from; i < m_lines.size(); ++i) {
                if (match(m_lines.at(i)))
                    return i;
            }
            if (timer.elapsed() > timeoutMs || m_process.state() == QProcess::NotRunning)
                return -1;
            m_process.waitForReadyRead(100);
            QCoreApplication::processEvents();
        }
    }
    int waitForLine(const QString &exact, int timeoutMs, int from = 0)
    {
        return waitForLine([&](const QString &line) { return line == exact; }, timeoutMs, from);
    }

    const QStringList &lines() const { return m_lines; }
    // When line i was read, in ms since the epoch (lines arrive while the test waits or
    // processes events).
    qint64 arrival(int i) const { return m_arrivals.value(i, 0); }
    // Reads what has arrived, without waiting.
    void poll() { readLines(); }
    QProcess &process() { return m_process; }

private:
    void readLines()
    {
        m_pending += m_process.readAllStandardOutput();
        qsizetype end;
        while ((end = m_pending.indexOf('\n')) >= 0) {
            m_lines.append(QString::fromUtf8(m_pending.left(end)));
            m_arrivals.append(QDateTime::currentMSecsSinceEpoch());
            m_pending.remove(0, end + 1);
        }
    }

    QTemporaryDir m_config;
    QProcess m_process;
    QByteArray m_pending;
    QStringList m_lines;
    QList<qint64> m_arrivals; // per line of m_lines that ended in a line break
};

// How many of `lines` begin with `prefix`.
inline int linesStartingWith(const QStringList &lines, const QString &prefix)
{
    int n = 0;
    for (const QString &line : lines)
        n += line.startsWith(prefix) ? 1 : 0;
    return n;
}

} // namespace vantrel::testing
