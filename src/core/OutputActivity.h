#pragma once

#include "Clock.h"

#include <QtGlobal>

#include <optional>

namespace vantrel {

// A process's running totals of what it wrote: bytes and write calls.
struct OutputCounters
{
    quint64 bytesWritten = 0;
    quint64 writeCalls = 0;
};

// How busy a claude process looks from what it writes, on the scale of the CPU figure
// the activity state machine reads. The CLI waits for the model and for its tools at a
// few per cent of CPU, but meanwhile redraws its spinner and status line many times a
// second; at its prompt, and at a permission prompt, it writes almost nothing. Both the
// bytes and the calls must pass their marks, so that one large write alone does not
// count as work.
//
// Sustained writing counts as kWorkingFigure, above every threshold that keeps or makes
// an instance "running" (30 %, 25 %, 35 %), but low enough that one sample of the idle
// CLI's periodic burst (about 3 KB in 22 writes every 20 s or so) cannot lift a
// three-sample mean above 30 %.
class OutputActivity
{
public:
    // Rates measured on the CLI 2.1.349 (see docs/performance.md), per second:
    //   idle at its prompt        16-24 B,  2-3 calls
    //   retrying a stalled stream 42-73 B,  1.9-3 calls
    //   at a permission prompt    ~95 B,    4-5 calls
    //   waiting for the model     ~230 B,   ~8 calls
    //   streaming, or a tool      360-600 B, 11-16 calls
    static constexpr double kQuietBytesPerSecond = 120.0;
    static constexpr double kBusyBytesPerSecond = 200.0;
    static constexpr double kQuietCallsPerSecond = 5.0;
    static constexpr double kBusyCallsPerSecond = 7.0;
    static constexpr double kWorkingFigure = 60.0;
    // A connection that stalls: after about 45 s without a byte from the API the CLI
    // shows "Waiting for API response · will retry in 3m 59s" and redraws it at 42-73 B
    // in 1.9-3 writes a second (1-2 % CPU), above its prompt's 8-28 B (one second in
    // twenty up to 54 B) but below every working mark. Such steady writing holds a running task (a figure above the 5 % a
    // "done" needs, below the 30 % that starts one): two samples of three must fall
    // quiet before it can end.
    static constexpr double kHoldingBytesPerSecond = 36.0;
    static constexpr double kHoldingCallsPerSecond = 1.5;
    static constexpr double kHoldingFigure = 10.0;
    // A reading further apart than this from the previous one only sets the baseline.
    static constexpr double kMaxIntervalSeconds = 30.0;

    // The figure since the previous reading, or nullopt for the first reading (and after
    // a gap, or totals that went back). `at` is the time of the reading.
    std::optional<double> advance(const OutputCounters &counters, WallTime at);
    void reset()
    {
        m_previous.reset();
        m_lastFigure.reset();
    }

    // Whether a tick at `now` may go without reading the counters: the last figure was 0,
    // the process and its children used no CPU since (`cpu` exactly 0: not one clock
    // tick), its task is not running (so nothing is held by a trickle of writes), and the
    // last reading is recent. Writing at a rate that could start a task costs far more
    // CPU than that; the next reading measures over the whole time since the last.
    bool mayWait(WallTime now, double cpu, bool running) const
    {
        return !running && cpu == 0.0 && m_previous && m_lastFigure && *m_lastFigure == 0.0
            && now >= m_previous->at && now - m_previous->at < kLongestWaitSeconds;
    }
    static constexpr double kLongestWaitSeconds = 20.0; // within kMaxIntervalSeconds

    // The figure of rates: 0 up to the quiet marks, kWorkingFigure from the busy ones;
    // at least kHoldingFigure from the holding marks.
    static double figure(double bytesPerSecond, double callsPerSecond);

private:
    struct Reading
    {
        OutputCounters counters;
        WallTime at = 0;
    };
    std::optional<Reading> m_previous;
    std::optional<double> m_lastFigure; // what the last reading gave, when it gave one
};

} // namespace vantrel
