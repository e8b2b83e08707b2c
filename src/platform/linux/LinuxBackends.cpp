// The platform's factories on Linux.

#include "LinuxBackends.h"

#include "Desktop.h"
#include "LoginItem.h"
#include "Notifier.h"
#include "ProcessListing.h"
#include "ProcessMetricsSource.h"
#include "RunningApplications.h"
#include "WindowFocus.h"
#include "XdgAutostart.h"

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
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return false;
    return x11DisplayReachable();
}

} // namespace vantrel
