/*
 * Reads a process's stat line from /proc and extracts its parent, CPU time, start time and
 * resident pages. One missing or malformed field rejects the whole line, so callers never get
 * partly filled figures.
 */
#include "ProcStat.h"

#include <QList>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace vantrel {

std::optional<ProcStat> parseProcStat(const QByteArray &text)
{
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    // After ")": state(3) ppid(4) ... utime(14) stime(15) ... starttime(22) vsize(23) rss(24).
    const QList<QByteArray> fields = text.mid(close + 1).simplified().split(' ');
    // Field n of the line sits at index n - 3: utime (14) at 11, starttime (22) at 19. The last
    // one used, rss (24), is at 21, hence at least 22 fields.
    if (fields.size() < 22)
        return std::nullopt;
    bool ok[5] = {};
    ProcStat stat;
    stat.parentPid = fields.at(1).toLongLong(&ok[0]);
    const quint64 utime = fields.at(11).toULongLong(&ok[1]);
    const quint64 stime = fields.at(12).toULongLong(&ok[2]);
    stat.startTicks = fields.at(19).toULongLong(&ok[3]);
    stat.residentPages = fields.at(21).toLongLong(&ok[4]);
    for (bool each : ok) {
        if (!each)
            return std::nullopt;
    }
    stat.cpuTicks = utime + stime;
    return stat;
}

std::optional<ProcStat> readProcStat(qint64 pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lld/stat", static_cast<long long>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buffer[4096];
    const ssize_t count = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    // The process can exit between open and read, which then fails.
    if (count <= 0)
        return std::nullopt;
    return parseProcStat(QByteArray(buffer, qsizetype(count)));
}

} // namespace vantrel
