#include "ProcStat.h"

#include <QList>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vantrel {

std::optional<ProcStat> parseProcStat(const QByteArray &text)
{
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    // After ")": state(3) ppid(4) ... flags(9) ... utime(14) stime(15) cutime(16) cstime(17) ...
    // starttime(22) vsize(23) rss(24).
    const QList<QByteArray> fields = text.mid(close + 1).simplified().split(' ');
    if (fields.size() < 22)
        return std::nullopt;
    bool ok[8] = {};
    ProcStat stat;
    stat.parentPid = fields.at(1).toLongLong(&ok[0]);
    stat.flags = fields.at(6).toULongLong(&ok[1]);
    const quint64 utime = fields.at(11).toULongLong(&ok[2]);
    const quint64 stime = fields.at(12).toULongLong(&ok[3]);
    const quint64 cutime = fields.at(13).toULongLong(&ok[6]);
    const quint64 cstime = fields.at(14).toULongLong(&ok[7]);
    stat.startTicks = fields.at(19).toULongLong(&ok[4]);
    stat.residentPages = fields.at(21).toLongLong(&ok[5]);
    for (bool each : ok) {
        if (!each)
            return std::nullopt;
    }
    stat.cpuTicks = utime + stime;
    stat.childrenCpuTicks = cutime + cstime;
    return stat;
}

int keptDescriptorBudget()
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        return int(std::min<rlim_t>(files.rlim_cur / 4, 4096));
    return 1024;
}

int openProcStat(qint64 pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lld/stat", static_cast<long long>(pid));
    return ::open(path, O_RDONLY | O_CLOEXEC);
}

int openProcStatAt(int procFd, const char *pid)
{
    char path[300];
    std::snprintf(path, sizeof path, "%s/stat", pid);
    return ::openat(procFd, path, O_RDONLY | O_CLOEXEC);
}

std::optional<ProcStat> preadProcStat(int fd)
{
    // The file comes out whole in one read when the buffer is larger than it is.
    char buffer[4096];
    ssize_t count;
    do
        count = ::pread(fd, buffer, sizeof buffer - 1, 0);
    while (count < 0 && errno == EINTR);
    if (count <= 0)
        return std::nullopt;
    return parseProcStat(QByteArray(buffer, qsizetype(count)));
}

} // namespace vantrel
