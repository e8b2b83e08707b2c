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

// Linux desktops have no such list: the process table alone drives discovery.
std::unique_ptr<RunningApplications> makeRunningApplications();

} // namespace vantrel
