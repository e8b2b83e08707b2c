/*
 * Converts the system clock's ticks to floating-point seconds, keeping the fraction.
 */
#include "Clock.h"

#include <chrono>

namespace vantrel {

WallTime SystemClock::now() const
{
    using namespace std::chrono;
    return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

} // namespace vantrel
