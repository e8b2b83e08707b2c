#pragma once

// Real child processes whose command line names `claude`, for tests of discovery,
// sampling and the program itself. Each child is stopped (by pid) when the
// owning object goes.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char **environ;

namespace vantrel::testing {

class ClaudeChildren
{
public:
    // The folder's path holds neither "monitor" nor "tracker": the pipeline drops such lines.
    ClaudeChildren() : m_dir(QDir::tempPath() + QStringLiteral("/vantrel-claude-XXXXXX")) {}
    ~ClaudeChildren()
    {
        for (pid_t pid : m_children)
            stop(pid);
    }

    // Copies `program` into the folder under `name` and starts it with `arguments`.
    pid_t start(const QString &program, const QStringList &arguments, const QString &name = QStringLiteral("claude"))
    {
        const QString path = m_dir.path() + QLatin1Char('/') + name;
        if (!QFile::exists(path)) {
            QFile::copy(program, path);
            QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
        }
        std::vector<QByteArray> words{path.toLocal8Bit()};
        for (const QString &argument : arguments)
            words.push_back(argument.toLocal8Bit());
        std::vector<char *> argv;
        for (QByteArray &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            return -1;
        m_children.push_back(pid);
        return pid;
    }

    // A copy of sleep; the copy keeps the name for later starts from this object.
    pid_t startSleeper() { return start(QStringLiteral("/bin/sleep"), {QStringLiteral("600")}); }

    // Ends the child and waits for it, so it is gone from the process table.
    static void stop(pid_t pid)
    {
        if (pid <= 0)
            return;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }

    QString folder() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    std::vector<pid_t> m_children;
};

inline bool processExists(qint64 pid)
{
    return QFile::exists(QStringLiteral("/proc/%1").arg(pid));
}

} // namespace vantrel::testing
