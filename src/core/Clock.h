#pragma once

namespace vantrel {

// Wall-clock time as seconds since 1970-01-01 00:00:00 UTC, sub-second precision.
using WallTime = double;

class Clock
{
public:
    virtual ~Clock() = default;
    virtual WallTime now() const = 0;
};

class SystemClock final : public Clock
{
public:
    WallTime now() const override;
};

} // namespace vantrel
