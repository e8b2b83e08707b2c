#pragma once

#include <QByteArray>

#include <optional>

namespace vantrel {

// The figures of /proc/<pid>/stat that the monitor uses.
struct ProcStat
{
    qint64 parentPid = 0;
    quint64 cpuTicks = 0;   // utime + stime, in clock ticks
    quint64 startTicks = 0; // process start, in clock ticks after boot
    qint64 residentPages = 0;
};

// Parses the text of /proc/<pid>/stat. The command name in parentheses may hold
// spaces and ")", so the fields are counted from the last ")".
std::optional<ProcStat> parseProcStat(const QByteArray &text);

// Reads /proc/<pid>/stat; nullopt when the process has gone.
std::optional<ProcStat> readProcStat(qint64 pid);

} // namespace vantrel
