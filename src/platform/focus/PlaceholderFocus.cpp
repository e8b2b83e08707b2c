#include "WindowFocus.h"
namespace vantrel {
namespace {
class NoWindowFocus final : public WindowFocus
{
public:
    bool focusProcess(qint64, QString *error) override
    {
        // The reason is optional: a null pointer skips it.
        if (error)
            *error = QStringLiteral("window focus is not available");
        return false;
    }
    bool activateApplication(const QString &) override { return false; }
};
} // namespace
std::unique_ptr<WindowFocus> makeWindowFocus() { return std::make_unique<NoWindowFocus>(); }
} // namespace vantrel
