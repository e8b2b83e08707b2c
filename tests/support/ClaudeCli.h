#pragma once

// The real claude CLI for end-to-end tests and the detection benchmark: the scripted
// Messages API of tests/claude/messages-api.mjs on loopback, and sessions in tmux on a
// private socket through tests/claude/claude-session.sh. Everything started is stopped
// by pid when the objects go.

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <optional>

#include <signal.h>

namespace vantrel::testing {

inline QString claudeHarnessFolder()
{
    const QByteArray source = qgetenv("VANTREL_SOURCE_DIR");
    return QString::fromLocal8Bit(source.isEmpty() ? QByteArray(".") : source) + QStringLiteral("/tests/claude");
}

// Whether the pinned CLI is installed (scripts/setup runs npm ci in tests/claude).
inline bool claudeCliInstalled()
{
    return QFile::exists(claudeHarnessFolder() + QStringLiteral("/node_modules/@anthropic-ai/claude-code-linux-x64/claude"))
        || QFile::exists(claudeHarnessFolder() + QStringLiteral("/node_modules/.bin/claude"));
}

// The scripted stand-in for the model's API: "listening <port>", then "turn-end <ms>"
// each time a turn of a session's conversation ends.
class MessagesApi
{
public:
    MessagesApi()
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { read(); });
        m_process.start(QStringLiteral("node"), {claudeHarnessFolder() + QStringLiteral("/messages-api.mjs")});
        QElapsedTimer timer;
        timer.start();
        while (m_port == 0 && timer.elapsed() < 15000 && m_process.state() != QProcess::NotRunning) {
            m_process.waitForReadyRead(100);
            read();
        }
    }
    ~MessagesApi()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(3000)) {
                m_process.kill();
                m_process.waitForFinished(3000);
            }
        }
    }
    bool running() const { return m_port != 0; }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    // The ends of turns so far, in ms since the epoch.
    QList<qint64> turnEnds()
    {
        read();
        return m_turnEnds;
    }

private:
    void read()
    {
        m_pending += m_process.readAllStandardOutput();
        qsizetype end;
        while ((end = m_pending.indexOf('\n')) >= 0) {
            const QByteArray line = m_pending.left(end).trimmed();
            m_pending.remove(0, end + 1);
            if (line.startsWith("listening "))
                m_port = line.mid(10).toInt();
            else if (line.startsWith("turn-end "))
                m_turnEnds.append(line.mid(9).toLongLong());
        }
    }

    QProcess m_process;
    QByteArray m_pending;
    int m_port = 0;
    QList<qint64> m_turnEnds;
};

// Sessions of the real CLI, each in a tmux session on one private socket, with a private
// HOME each. Paths hold neither "monitor" nor "tracker": the discovery filter drops such lines.
class ClaudeSessions
{
public:
    struct Options
    {
        QString wrapper = QStringLiteral("tmux"); // tmux, bash or none
        bool skipPermissions = true;
    };

    explicit ClaudeSessions(QString apiUrl)
        : m_apiUrl(std::move(apiUrl))
        , m_root(QDir::tempPath() + QStringLiteral("/vtl-cli-XXXXXX"))
        , m_socket(QStringLiteral("vtl-%1").arg(QRandomGenerator::global()->generate() % 1000000))
    {
    }
    ~ClaudeSessions() { run({QStringLiteral("stop"), QStringLiteral("--socket"), m_socket}, 30000); }

    // The pid of the session's claude process; nullopt when it did not come up.
    std::optional<qint64> start(const QString &name) { return start(name, Options()); }
    std::optional<qint64> start(const QString &name, const Options &options)
    {
        const QString home = m_root.path() + QLatin1Char('/') + name;
        const QString work = home + QStringLiteral("/project-") + name;
        QDir().mkpath(work);
        const QString out = run({QStringLiteral("start"), QStringLiteral("--socket"), m_socket, QStringLiteral("--name"),
                                 name, QStringLiteral("--home"), home, QStringLiteral("--workdir"), work,
                                 QStringLiteral("--api-url"), m_apiUrl, QStringLiteral("--wrapper"), options.wrapper,
                                 options.skipPermissions ? QStringLiteral("--skip-permissions")
                                                         : QStringLiteral("--default-permissions"),
                                 QStringLiteral("--timeout"), QStringLiteral("90")},
                                120000);
        for (const QString &line : out.split(QLatin1Char('\n'))) {
            if (line.startsWith(QStringLiteral("pid ")))
                return line.mid(4).toLongLong();
        }
        return std::nullopt;
    }
    bool prompt(const QString &name, const QString &text)
    {
        return run({QStringLiteral("prompt"), QStringLiteral("--socket"), m_socket, QStringLiteral("--name"), name,
                    QStringLiteral("--text"), text},
                   20000)
            .startsWith(QStringLiteral("sent"));
    }
    // One key as tmux names it ("Escape", "3"), pressed in the session's pane.
    bool keys(const QString &name, const QString &key)
    {
        return run({QStringLiteral("keys"), QStringLiteral("--socket"), m_socket, QStringLiteral("--name"), name,
                    QStringLiteral("--text"), key},
                   15000)
            .startsWith(QStringLiteral("sent"));
    }
    bool approve(const QString &name)
    {
        return run({QStringLiteral("approve"), QStringLiteral("--socket"), m_socket, QStringLiteral("--name"), name,
                    QStringLiteral("--timeout"), QStringLiteral("30")},
                   40000)
            .startsWith(QStringLiteral("approved"));
    }
    // Answers a permission prompt with Escape: the command is refused.
    bool deny(const QString &name)
    {
        return run({QStringLiteral("deny"), QStringLiteral("--socket"), m_socket, QStringLiteral("--name"), name,
                    QStringLiteral("--timeout"), QStringLiteral("30")},
                   40000)
            .startsWith(QStringLiteral("denied"));
    }
    // One key, as tmux names it (Escape interrupts a turn).
    bool key(const QString &name, const QString &key)
    {
        return run({QStringLiteral("keys"), QStringLiteral("--socket"), m_socket, QStringLiteral("--name"), name,
                    QStringLiteral("--text"), key},
                   20000)
            .startsWith(QStringLiteral("sent"));
    }
    QString screen(const QString &name)
    {
        return run({QStringLiteral("screen"), QStringLiteral("--socket"), m_socket, QStringLiteral("--name"), name},
                   15000);
    }
    QString socket() const { return m_socket; }
    // The session's home folder (its claude configuration is in .claude below it).
    QString home(const QString &name) const { return m_root.path() + QLatin1Char('/') + name; }

private:
    static QString run(const QStringList &arguments, int timeoutMs)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(claudeHarnessFolder() + QStringLiteral("/claude-session.sh"), arguments);
        if (!process.waitForFinished(timeoutMs)) {
            process.kill();
            process.waitForFinished(3000);
        }
        return QString::fromUtf8(process.readAllStandardOutput());
    }

    QString m_apiUrl;
    QTemporaryDir m_root;
    QString m_socket;
};

// One headless run of the real CLI, `claude -p <prompt>`, a child of the test (no
// terminal), with a private HOME whose folder is `project-<name>`. Ended by pid when
// still running at destruction.
class HeadlessRun
{
public:
    HeadlessRun(const QString &apiUrl, const QString &name, const QString &prompt)
        : m_root(QDir::tempPath() + QStringLiteral("/vtl-run-XXXXXX"))
    {
        const QString home = m_root.path();
        const QString work = home + QStringLiteral("/project-") + name;
        const QString bin = home + QStringLiteral("/.vtl-bin");
        QDir().mkpath(work);
        QDir().mkpath(bin);
        QString binary = claudeHarnessFolder() + QStringLiteral("/node_modules/@anthropic-ai/claude-code-linux-x64/claude");
        if (!QFile::exists(binary))
            binary = QFileInfo(claudeHarnessFolder() + QStringLiteral("/node_modules/.bin/claude")).canonicalFilePath();
        // Through a link named claude, so that its command line and comm say claude.
        QFile::link(QFileInfo(binary).absoluteFilePath(), bin + QStringLiteral("/claude"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
        environment.insert(QStringLiteral("ANTHROPIC_BASE_URL"), apiUrl);
        environment.insert(QStringLiteral("ANTHROPIC_API_KEY"),
                           QStringLiteral("sk-ant-api03-vtl-fake-key-000000000000000000000000000000-0123456789abcdefghij"));
        environment.insert(QStringLiteral("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"), QStringLiteral("1"));
        environment.insert(QStringLiteral("DISABLE_AUTOUPDATER"), QStringLiteral("1"));
        environment.remove(QStringLiteral("CLAUDE_CONFIG_DIR"));
        // The CLI refuses to skip permissions as root unless told it runs in a sandbox.
        environment.insert(QStringLiteral("IS_SANDBOX"), QStringLiteral("1"));
        m_process.setProcessEnvironment(environment);
        m_process.setWorkingDirectory(work);
        m_process.setStandardInputFile(QProcess::nullDevice());
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(bin + QStringLiteral("/claude"),
                        {QStringLiteral("-p"), QStringLiteral("--dangerously-skip-permissions"), prompt});
        m_process.waitForStarted(10000);
    }
    ~HeadlessRun()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    qint64 pid() const { return m_process.processId(); }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    // Collects the exit once it came (the test calls this while it waits).
    bool finished() { return m_process.state() == QProcess::NotRunning || m_process.waitForFinished(0); }
    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }
    QProcess &process() { return m_process; }

private:
    QTemporaryDir m_root;
    QProcess m_process;
};

// The pid and every descendant of it now alive, read from /proc.
inline QSet<qint64> processTreeOf(qint64 root)
{
    QHash<qint64, QList<qint64>> children;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');
        if (close < 0)
            continue;
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() > 1)
            children[fields[1].toLongLong()].append(pid);
    }
    QSet<qint64> tree{root};
    QList<qint64> pending{root};
    while (!pending.isEmpty()) {
        const qint64 pid = pending.takeFirst();
        for (qint64 child : children.value(pid)) {
            if (!tree.contains(child)) {
                tree.insert(child);
                pending.append(child);
            }
        }
    }
    return tree;
}

inline qint64 parentOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() : 0;
}

} // namespace vantrel::testing
