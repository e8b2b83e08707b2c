// A stand-in for a Claude process with a scripted activity, e.g.
//   claude idle 3 busy 12 idle 600
// idles (sleeps) or keeps one core busy for the given seconds, phase by phase.
// "ignore-term 1" makes it ignore SIGTERM from then on; "again N" runs the phases
// before it N more times, so a long script keeps a short command line, as a real
// instance has:  claude idle 1.5 busy 0.5 again 1800
//
// Tools, as a real instance runs builds and tests in child processes; each tool is
// the program named by VANTREL_ACTIVITY_TOOL (this program, when unset) and ends
// with its parent:
//   "tool N"    runs a tool that keeps a core busy for N seconds, and waits for it;
//   "serve N"   starts a tool that sleeps N seconds (a dev server at rest), and goes on;
//   "orphan N"  runs a tool that leaves behind a process that keeps a core busy for
//               N seconds, re-parented away from this one, and waits for the tool.
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

void burn(double seconds)
{
    static volatile unsigned long long sink = 0;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end)
        for (int k = 0; k < 100000; ++k)
            sink = sink + k;
}

// Starts the tool program with one phase; its pid, or -1.
pid_t startTool(const char *phase, const char *seconds)
{
    const char *tool = std::getenv("VANTREL_ACTIVITY_TOOL");
    std::string program = tool && *tool ? tool : "/proc/self/exe";
    std::string first = phase;
    std::string second = seconds;
    char *argv[] = {program.data(), first.data(), second.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0)
        return -1;
    return pid;
}

void waitFor(pid_t pid)
{
    int status = 0;
    if (pid > 0)
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
}

} // namespace

int main(int argc, char **argv)
{
    // A tool's life ends with its parent's, as a test that stops the parent expects;
    // a tool that is the parent of an orphan has ended before this matters.
    if (getenv("VANTREL_ACTIVITY_TOOL_CHILD"))
        prctl(PR_SET_PDEATHSIG, SIGKILL);
    setenv("VANTREL_ACTIVITY_TOOL_CHILD", "1", 1);

    long repeats = -1; // not yet counting
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "again") == 0) {
            if (repeats < 0)
                repeats = std::atol(argv[i + 1]);
            if (repeats-- > 0)
                i = -1; // back to the first phase
            continue;
        }
        const double seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "ignore-term") == 0) {
            std::signal(SIGTERM, SIG_IGN);
        } else if (std::strcmp(argv[i], "busy") == 0) {
            burn(seconds);
        } else if (std::strcmp(argv[i], "tool") == 0) {
            waitFor(startTool("busy", argv[i + 1]));
        } else if (std::strcmp(argv[i], "serve") == 0) {
            startTool("idle", argv[i + 1]);
        } else if (std::strcmp(argv[i], "orphan") == 0) {
            waitFor(startTool("leave-busy", argv[i + 1]));
        } else if (std::strcmp(argv[i], "leave-busy") == 0) {
            // The child outlives this process and is re-parented; it must not end with it.
            if (fork() == 0) {
                prctl(PR_SET_PDEATHSIG, 0);
                burn(seconds);
                _exit(0);
            }
            return 0;
        } else {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        }
    }
    return 0;
}
