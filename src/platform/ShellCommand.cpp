#include "ShellCommand.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace vantrel {
namespace {

using Clock = std::chrono::steady_clock;

bool reapWithin(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t result = waitpid(pid, &status, WNOHANG);
        if (result == pid || (result < 0 && errno != EINTR))
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Ends the child's process group and reaps the child in the background, so the
// caller's time limit is not stretched by a slow exit.
void terminateGroup(pid_t pid)
{
    ::kill(-pid, SIGTERM);
    std::thread([pid] {
        if (!reapWithin(pid, std::chrono::milliseconds(1000))) {
            ::kill(-pid, SIGKILL);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        // Whatever else of the pipeline is still in the group goes too.
        ::kill(-pid, SIGKILL);
    }).detach();
}

} // namespace

ShellResult runShellCommand(const QString &commandLine, std::chrono::milliseconds limit)
{
    ShellResult result;
    int fds[2];
    // Close-on-exec, so children spawned by other threads don't inherit the pipe
    // and hold our output open.
#ifdef VANTREL_HAVE_PIPE2
    if (::pipe2(fds, O_CLOEXEC) != 0) {
#else
    if (::pipe(fds) != 0 || ::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
#endif
        result.error = QString::fromLocal8Bit(std::strerror(errno));
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t noMask;
    sigemptyset(&noMask);
    posix_spawnattr_setsigmask(&attributes, &noMask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const QByteArray command = commandLine.toUtf8();
    char bash[] = "/bin/bash";
    char dashC[] = "-c";
    char *argv[] = {bash, dashC, const_cast<char *>(command.constData()), nullptr};
    pid_t pid = 0;
    const int spawnError = posix_spawn(&pid, bash, &actions, &attributes, argv, environ);
    const auto deadline = Clock::now() + limit;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    if (spawnError != 0) {
        ::close(fds[0]);
        result.error = QString::fromLocal8Bit(std::strerror(spawnError));
        return result;
    }

    // Drain standard output while the command runs; the output ends when every
    // process of the pipeline has closed it.
    bool endOfOutput = false;
    char buffer[16384];
    while (!endOfOutput) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0)
            break;
        pollfd entry{fds[0], POLLIN, 0};
        const int ready = ::poll(&entry, 1, int(remaining.count()) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue; // the deadline check above ends the loop
        const ssize_t count = ::read(fds[0], buffer, sizeof buffer);
        if (count > 0)
            result.output.append(buffer, qsizetype(count));
        else if (count == 0 || errno != EINTR)
            endOfOutput = true;
    }
    ::close(fds[0]);

    if (endOfOutput) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (reapWithin(pid, std::max(remaining, std::chrono::milliseconds(0)))) {
            result.outcome = ShellResult::Outcome::Finished;
            return result;
        }
    }
    terminateGroup(pid);
    result.output.clear();
    result.outcome = ShellResult::Outcome::TimedOut;
    return result;
}

} // namespace vantrel
