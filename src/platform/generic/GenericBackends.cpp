// The platform's factories where no folder of its own serves yet: the portable
// back-ends only (the ps pipeline and the ps -p query), no notifications and no
// window focus.

#include "PromptTyping.h"
#include "Desktop.h"
#include "FocusChain.h"
#include "LoginItem.h"
#include "Notifier.h"
#include "ProcessListing.h"
#include "ProcessMetricsSource.h"
#include "RunningApplications.h"
#include "SessionSignals.h"
#include "TmuxFocus.h"
#include "WindowFocus.h"

namespace vantrel {
namespace {

class NoWindowFocus final : public WindowFocus
{
public:
    bool focusProcess(qint64, QString *error) override
    {
        if (error)
            *error = QStringLiteral("window focus is not available on this system");
        return false;
    }
    bool activateApplication(const QString &) override { return false; }
    std::optional<Parent> parentOf(qint64, QString *) override { return std::nullopt; }
};

} // namespace

std::unique_ptr<ProcessListing> makeNativeProcessListing()
{
    return nullptr;
}

std::unique_ptr<SessionStatusSource> makeSessionStatusSource()
{
    return nullptr;
}

std::unique_ptr<OutputCounterSource> makeOutputCounterSource()
{
    return nullptr;
}

std::unique_ptr<WorkingFolderSource> makeWorkingFolderSource()
{
    return nullptr;
}

std::optional<qint64> realUserIdOf(qint64)
{
    return std::nullopt;
}

std::unique_ptr<ProcessMetricsSource> makeNativeMetricsSource()
{
    return nullptr;
}

std::unique_ptr<Notifier> makeDesktopNotifier()
{
    return nullptr;
}

std::unique_ptr<WindowFocus> makeWindowFocus()
{
    return std::make_unique<NoWindowFocus>();
}

TmuxFocusOutcome selectTmuxPane(qint64, const std::optional<QString> &)
{
    return {}; // not yet looked for on this platform
}

std::vector<std::unique_ptr<FocusStep>> makeTerminalTabSteps()
{
    return {}; // not yet looked for on this platform
}

std::vector<std::unique_ptr<FocusStep>> makeCompositorSteps()
{
    return {};
}

std::unique_ptr<FocusStep> makeWaylandLimitStep()
{
    return nullptr;
}

std::unique_ptr<RunningApplications> makeRunningApplications()
{
    return makeNoRunningApplications();
}

std::unique_ptr<LoginItem> makeLoginItem(const QString &)
{
    return nullptr;
}

bool graphicalSessionAvailable()
{
    return true;
}

bool statusAreaAvailable()
{
    return true;
}

std::unique_ptr<PromptTyping> makePromptTyping()
{
    return nullptr;
}

} // namespace vantrel
