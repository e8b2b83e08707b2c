/*
 * Satisfies the Notifier interface with an object whose notify() drops both strings it gets.
 */
#include "Notifier.h"
namespace vantrel {
namespace {
class SilentNotifier final : public Notifier
{
public:
    void notify(const QString &, const QString &) override {}
};
} // namespace
std::unique_ptr<Notifier> makeDesktopNotifier() { return std::make_unique<SilentNotifier>(); }
} // namespace vantrel
