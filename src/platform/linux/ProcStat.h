#pragma once

#include <QByteArray>

#include <optional>
#include <string>

namespace vantrel {

// The figures of /proc/<pid>/stat that the monitor uses.
struct ProcStat
{
    qint64 parentPid = 0;
    quint64 cpuTicks = 0;   // utime + stime, in clock ticks
    quint64 childrenCpuTicks = 0; // cutime + cstime: what its reaped children used
    quint64 startTicks = 0; // process start, in clock ticks after boot
    qint64 residentPages = 0;
    quint64 flags = 0;      // the kernel's PF_* flags of the task
    char state = '?';       // R, S, D, Z, ...: Z for a process that has ended, not yet reaped
    std::string name;       // its command name (comm), as the kernel keeps it

    bool isKernelThread() const { return flags & kKernelThreadFlag; }
    static constexpr quint64 kKernelThreadFlag = 0x00200000; // PF_KTHREAD
};

// Parses the text of /proc/<pid>/stat. The command name in parentheses may hold
// spaces and ")", so the fields are counted from the last ")".
std::optional<ProcStat> parseProcStat(const QByteArray &text);

// Opens /proc/<pid>/stat, close-on-exec; -1 when the process has gone. The second
// form names the pid as its directory under an open /proc.
int openProcStat(qint64 pid);
int openProcStatAt(int procFd, const char *pid);

// How many /proc descriptors one reader may keep open from pass to pass: a quarter
// of what the process may open, at most 4096, so the program never runs short.
int keptDescriptorBudget();

// Reads a stat file through an open descriptor: a read from offset 0 regenerates
// it. nullopt when the process has gone; a descriptor of a process that has gone
// never reads again, even once another process has its pid.
std::optional<ProcStat> preadProcStat(int fd);

} // namespace vantrel
