#pragma once

#include <QString>
#include <QVector>

#include <memory>
#include <optional>

namespace vantrel {

struct RunningApplication
{
    std::optional<QString> bundleIdentifier;
    std::optional<QString> displayName;
    qint64 pid = 0;
};

// The desktop's list of running applications with bundle identifiers.
class RunningApplications
{
public:
    virtual ~RunningApplications() = default;
    virtual QVector<RunningApplication> list() = 0;
};

// The platform's list; an empty one where the desktop keeps none.
std::unique_ptr<RunningApplications> makeRunningApplications();
std::unique_ptr<RunningApplications> makeNoRunningApplications();

} // namespace vantrel
