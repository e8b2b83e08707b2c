/*
 * Turns a process's running write totals into a busyness figure: advance() divides their growth
 * since the previous reading by the elapsed time, and figure() maps the two rates onto one scale.
 */
#include "OutputActivity.h"

#include <algorithm>

namespace vantrel {
namespace {

// 0 at or below `quiet`, 1 at or above `busy`, linear between.
double scaled(double rate, double quiet, double busy)
{
    return std::clamp((rate - quiet) / (busy - quiet), 0.0, 1.0);
}

} // namespace

double OutputActivity::figure(double bytesPerSecond, double callsPerSecond)
{
    // The lower scale decides: 180 B and 6 calls a second give 0.75 and 0.5, so 30.
    const double working = std::min(scaled(bytesPerSecond, kQuietBytesPerSecond, kBusyBytesPerSecond),
                                    scaled(callsPerSecond, kQuietCallsPerSecond, kBusyCallsPerSecond))
        * kWorkingFigure;
    // 50 B in 2 calls a second gives 0 above, but 10 here.
    if (bytesPerSecond >= kHoldingBytesPerSecond && callsPerSecond >= kHoldingCallsPerSecond)
        return std::max(working, kHoldingFigure);
    return working;
}

std::optional<double> OutputActivity::advance(const OutputCounters &counters, WallTime at)
{
    const std::optional<Reading> previous = m_previous;
    // Stored before the checks, so a rejected reading still becomes the next baseline.
    m_previous = Reading{counters, at};
    m_lastFigure.reset();
    if (!previous)
        return std::nullopt;
    const double interval = at - previous->at;
    // The totals are unsigned, so a lower one would wrap round in the subtraction.
    if (interval <= 0.0 || interval > kMaxIntervalSeconds || counters.bytesWritten < previous->counters.bytesWritten
        || counters.writeCalls < previous->counters.writeCalls)
        return std::nullopt;
    m_lastFigure = figure(double(counters.bytesWritten - previous->counters.bytesWritten) / interval,
                          double(counters.writeCalls - previous->counters.writeCalls) / interval);
    return m_lastFigure;
}

} // namespace vantrel
