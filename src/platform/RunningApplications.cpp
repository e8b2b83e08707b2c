/*
 * Supplies a list that is empty on every call, so callers can loop over it without special
 * handling.
 */
#include "RunningApplications.h"

namespace vantrel {
namespace {
class NoRunningApplications final : public RunningApplications
{
public:
    QVector<RunningApplication> list() override { return {}; }
};
} // namespace

std::unique_ptr<RunningApplications> makeNoRunningApplications()
{
    return std::make_unique<NoRunningApplications>();
}

} // namespace vantrel
