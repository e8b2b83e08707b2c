#pragma once

// Real child processes for tests and the benchmark: started by pid, stopped and
// reaped by pid. ClaudeChildren starts them under names such as `claude`, for
// tests of discovery, sampling and the program itself.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace vantrel::testing {

// Where a child's standard output goes.
struct ChildOutput
{
    enum Kind { Inherited, Discarded, Closed, Descriptor } kind = Inherited;
    int fd = -1; // with Descriptor
};

// Starts arguments[0] (looked up in PATH when it holds no "/") with the rest as its
// arguments, standard input from /dev/null, standard output as `output` says (standard
// error discarded along with a discarded output). Returns its pid, or -1 when it cannot
// be started.
inline pid_t spawnProcess(const QStringList &arguments, ChildOutput output)
{
    if (arguments.isEmpty())
        return -1;
    std::vector<QByteArray> words;
    for (const QString &argument : arguments)
        words.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    switch (output.kind) {
    case ChildOutput::Inherited:
        break;
    case ChildOutput::Discarded:
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        break;
    case ChildOutput::Closed:
        posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
        break;
    case ChildOutput::Descriptor:
        posix_spawn_file_actions_adddup2(&actions, output.fd, STDOUT_FILENO);
        break;
    }
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed ? -1 : pid;
}

// The same with the output inherited, or discarded when `quiet`.
inline pid_t spawnProcess(const QStringList &arguments, bool quiet = false)
{
    return spawnProcess(arguments, ChildOutput{quiet ? ChildOutput::Discarded : ChildOutput::Inherited});
}

// Reaps the child once it has ended; its exit status (128 + signal when killed), or
// nullopt when it is still running after `limit`.
inline std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (reaped < 0 || std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Asks the child to end (SIGTERM), kills it when it is still there after `grace`,
// and reaps it, so it is gone from the process table.
inline void stopProcess(pid_t pid, std::chrono::milliseconds grace = std::chrono::milliseconds(3000))
{
    if (pid <= 0)
        return;
    if (grace.count() > 0) {
        ::kill(pid, SIGTERM);
        if (waitForExit(pid, grace))
            return;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Runs a short command-line tool to completion; true when it exits with 0 within 10 s.
inline bool runTool(const QStringList &arguments)
{
    const pid_t pid = spawnProcess(arguments);
    if (pid <= 0)
        return false;
    const std::optional<int> status = waitForExit(pid, std::chrono::seconds(10));
    if (!status)
        stopProcess(pid, std::chrono::milliseconds(0));
    return status == 0;
}

// A tool run to its end: its exit status (-1 when it could not start, crashed or did
// not finish in time) and what it printed.
struct ToolRun
{
    int status = -1;
    QString output;
};

// Runs a tool in `folder` (or here) and waits at most `timeoutMs`; with `mergeErrors`
// its standard error is part of the output, otherwise it is dropped.
inline ToolRun runToolForOutput(const QString &program, const QStringList &arguments, int timeoutMs = 60000,
                                const QString &folder = QString(), bool mergeErrors = true)
{
    QProcess process;
    process.setProcessChannelMode(mergeErrors ? QProcess::MergedChannels : QProcess::SeparateChannels);
    if (!folder.isEmpty())
        process.setWorkingDirectory(folder);
    process.start(program, arguments);
    ToolRun result;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        result.output = QStringLiteral("(did not finish) ");
    }
    result.output += QString::fromUtf8(process.readAllStandardOutput());
    if (process.exitStatus() == QProcess::NormalExit && process.error() != QProcess::FailedToStart)
        result.status = process.exitCode();
    return result;
}

// Children that live in a folder of their own under chosen names, stopped when the
// object goes.
class ClaudeChildren
{
public:
    // The folder's path holds neither "monitor" nor "tracker": the pipeline drops such lines.
    ClaudeChildren() : m_dir(QDir::tempPath() + QStringLiteral("/vantrel-claude-XXXXXX")) {}
    ~ClaudeChildren() { stopAll(); }

    // Copies `program` into the folder under `name` and starts it with `arguments`.
    pid_t start(const QString &program, const QStringList &arguments, const QString &name = QStringLiteral("claude"))
    {
        const QString path = m_dir.path() + QLatin1Char('/') + name;
        if (!QFile::exists(path)) {
            QFile::copy(program, path);
            QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
        }
        const pid_t pid = spawnProcess(QStringList{path} + arguments);
        if (pid > 0)
            m_children.push_back(pid);
        return pid;
    }

    // A copy of sleep; the copy keeps the name for later starts from this object.
    pid_t startSleeper() { return start(QStringLiteral("/bin/sleep"), {QStringLiteral("600")}); }

    // Ends the child at once and waits for it, so it is gone from the process table.
    static void stop(pid_t pid) { stopProcess(pid, std::chrono::milliseconds(0)); }

    void stopAll()
    {
        for (pid_t pid : m_children) {
            // Only a child still running: one already reaped may have passed its pid on.
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == 0)
                stop(pid);
        }
        m_children.clear();
    }

    QString folder() const { return m_dir.path(); }
    const std::vector<pid_t> &pids() const { return m_children; }

private:
    QTemporaryDir m_dir;
    std::vector<pid_t> m_children;
};

inline bool processExists(qint64 pid)
{
    return QFile::exists(QStringLiteral("/proc/%1").arg(pid));
}

} // namespace vantrel::testing
