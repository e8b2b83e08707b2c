// The platform's factories on Linux.

#include "LinuxBackends.h"

#include "Desktop.h"
#include "LoginItem.h"
#include "Notifier.h"
#include "ProcessListing.h"
#include "ProcessMetricsSource.h"
#include "RunningApplications.h"
#include "SessionSignals.h"
#include "WindowFocus.h"
#include "XdgAutostart.h"

#include <QFile>
#include <QtGlobal>

namespace vantrel {

std::unique_ptr<ProcessListing> makeNativeProcessListing()
{
    return makeProcfsProcessListing();
}

std::unique_ptr<ProcessMetricsSource> makeNativeMetricsSource()
{
    return makeProcStatMetricsSource();
}

std::unique_ptr<SessionStatusSource> makeSessionStatusSource()
{
    // "off" yields no source at all, so callers must accept null from this factory. Any other
    // value, or none, selects the session files.
    if (qgetenv("VANTREL_SESSION_STATUS") == "off")
        return nullptr;
    return makeClaudeSessionFiles();
}

std::unique_ptr<OutputCounterSource> makeOutputCounterSource()
{
    return makeProcIoCounters();
}

std::unique_ptr<WorkingFolderSource> makeWorkingFolderSource()
{
    return makeProcWorkingFolders();
}

std::unique_ptr<Notifier> makeDesktopNotifier()
{
    return makeFreedesktopNotifier();
}

std::unique_ptr<WindowFocus> makeWindowFocus()
{
    return makeX11WindowFocus();
}

// Linux desktops have no list of running applications with bundle identifiers:
// the process table alone drives discovery.
std::unique_ptr<RunningApplications> makeRunningApplications()
{
    return makeNoRunningApplications();
}

// Follows whichever process holds the pid when the file is opened. nullopt covers a process that
// has gone, a missing "Uid:" line and a number that does not parse.
std::optional<qint64> realUserIdOf(qint64 pid)
{
    // "Uid:" in /proc/<pid>/status: real, effective, saved, file system.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Read whole because files under /proc report a size of zero, so the size cannot tell how much
    // there is.
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (!line.startsWith("Uid:"))
            continue;
        bool ok = false;
        // The figures are separated by tabs, which simplified() turns into single spaces while it
        // trims the first: "Uid:\t1000\t0\t0\t0" gives "1000 0 0 0", and value(0) is the real id,
        // 1000. An empty rest gives an empty value, which leaves ok false.
        const qint64 uid = line.mid(4).simplified().split(' ').value(0).toLongLong(&ok);
        return ok ? std::optional<qint64>(uid) : std::nullopt;
    }
    return std::nullopt;
}

std::unique_ptr<LoginItem> makeLoginItem(const QString &program)
{
    return std::make_unique<XdgAutostart>(userAutostartFolder(), program);
}

bool graphicalSessionAvailable()
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return true; // chosen explicitly
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return true;
    // DISPLAY can outlive its X server, so it counts only once a connection succeeds. The two
    // variables above are taken at their word.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return false;
    return x11DisplayReachable();
}

} // namespace vantrel
