#include "ProcessFacts.h"

#include <libproc2/pids.h>

#include <limits>

namespace vantrel {
namespace {
// The order of this list is the index into each result stack.
enum pids_item kItems[] = {PIDS_ID_PPID, PIDS_CMD, PIDS_EXE};
enum { kParent, kCommand, kExecutable };
constexpr int kItemCount = sizeof(kItems) / sizeof(kItems[0]);
} // namespace

ProcessReader::ProcessReader()
{
    if (procps_pids_new(&m_info, kItems, kItemCount) < 0)
        m_info = nullptr;
}

ProcessReader::~ProcessReader()
{
    if (m_info)
        procps_pids_unref(&m_info);
}

bool ProcessReader::read(qint64 pid, ProcessFacts *facts)
{
    if (!m_info || pid <= 0 || pid > std::numeric_limits<int>::max())
        return false;
    unsigned wanted = static_cast<unsigned>(pid);
    pids_fetch *fetched = procps_pids_select(m_info, &wanted, 1, PIDS_SELECT_PID);
    if (!fetched || !fetched->counts || fetched->counts->total < 1 || !fetched->stacks
        || !fetched->stacks[0])
        return false;
    pids_stack *stack = fetched->stacks[0];
    facts->parentPid = PIDS_VAL(kParent, s_int, stack, m_info);
    const char *command = PIDS_VAL(kCommand, str, stack, m_info);
    facts->commandName = QString::fromLocal8Bit(command ? command : "");
    // libproc2 reports an executable it may not read (another user's process,
    // a kernel thread) as "-" or an empty string.
    const char *executable = PIDS_VAL(kExecutable, str, stack, m_info);
    QString path = QString::fromLocal8Bit(executable ? executable : "");
    // An executable replaced on disk since the start (an upgrade) still names
    // the program; the kernel only appends this marker.
    const QLatin1String deleted(" (deleted)");
    if (path.endsWith(deleted))
        path.chop(deleted.size());
    facts->executableName = path.startsWith(QLatin1Char('/'))
                                ? path.section(QLatin1Char('/'), -1)
                                : QString();
    return true;
}

} // namespace vantrel
