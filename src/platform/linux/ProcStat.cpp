#include "ProcStat.h"

#include <QList>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vantrel {

namespace {

// One whitespace-separated number of a stat line, whole, as QByteArray::toLongLong reads it.
template <typename Number>
bool parseNumber(const char *begin, const char *end, Number &out)
{
    if (begin != end && *begin == '+')
        ++begin;
    const std::from_chars_result parsed = std::from_chars(begin, end, out);
    return parsed.ec == std::errc() && parsed.ptr == end && begin != end;
}

bool isStatSpace(char c)
{
    // One comparison for the digits and letters that make up nearly all of the text.
    const auto u = static_cast<unsigned char>(c);
    return u <= ' ' && (u == ' ' || (u >= '\t' && u <= '\r'));
}

} // namespace

std::optional<ProcStat> parseProcStat(const QByteArray &text)
{
    // memrchr: the name is near the start, the figures after it run to some 300 bytes.
    const char *const closing = static_cast<const char *>(::memrchr(text.constData(), ')', size_t(text.size())));
    if (!closing)
        return std::nullopt;
    const qsizetype close = closing - text.constData();
    // After ")": state(3) ppid(4) ... flags(9) ... utime(14) stime(15) cutime(16) cstime(17) ...
    // starttime(22) vsize(23) rss(24). Read in place: every listed process's file is
    // parsed every tick.
    constexpr int kFieldsUsed = 22;
    const char *fieldBegin[kFieldsUsed];
    const char *fieldEnd[kFieldsUsed];
    int count = 0;
    const char *at = text.constData() + close + 1;
    const char *const end = text.constData() + text.size();
    while (count < kFieldsUsed) {
        while (at != end && isStatSpace(*at))
            ++at;
        if (at == end)
            break;
        fieldBegin[count] = at;
        while (at != end && !isStatSpace(*at))
            ++at;
        fieldEnd[count++] = at;
    }
    if (count < kFieldsUsed)
        return std::nullopt;
    bool ok[8] = {};
    ProcStat stat;
    quint64 utime = 0;
    quint64 stime = 0;
    quint64 cutime = 0;
    quint64 cstime = 0;
    ok[0] = parseNumber(fieldBegin[1], fieldEnd[1], stat.parentPid);
    ok[1] = parseNumber(fieldBegin[6], fieldEnd[6], stat.flags);
    ok[2] = parseNumber(fieldBegin[11], fieldEnd[11], utime);
    ok[3] = parseNumber(fieldBegin[12], fieldEnd[12], stime);
    ok[6] = parseNumber(fieldBegin[13], fieldEnd[13], cutime);
    ok[7] = parseNumber(fieldBegin[14], fieldEnd[14], cstime);
    ok[4] = parseNumber(fieldBegin[19], fieldEnd[19], stat.startTicks);
    ok[5] = parseNumber(fieldBegin[21], fieldEnd[21], stat.residentPages);
    for (bool each : ok) {
        if (!each)
            return std::nullopt;
    }
    stat.state = fieldEnd[0] - fieldBegin[0] == 1 ? *fieldBegin[0] : '?';
    if (const char *open = static_cast<const char *>(std::memchr(text.constData(), '(', size_t(close))))
        stat.name.assign(open + 1, size_t(closing - open - 1));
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
    return parseProcStat(QByteArray::fromRawData(buffer, qsizetype(count)));
}

} // namespace vantrel
