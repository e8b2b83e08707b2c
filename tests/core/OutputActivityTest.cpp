#include "OutputActivity.h"

#include <gtest/gtest.h>

using namespace vantrel;

TEST(OutputActivity, FigureOfTheRatesTheCliShows)
{
    struct Case
    {
        const char *phase;
        double bytesPerSecond;
        double callsPerSecond;
        double low, high; // the figure lies in [low, high]
    };
    constexpr double W = OutputActivity::kWorkingFigure;
    constexpr double H = OutputActivity::kHoldingFigure;
    const Case cases[] = {
        {"idle at the prompt", 16, 2, 0, 0},
        {"idle, its busiest two seconds", 24, 3, 0, 0},
        {"idle, its quietest", 8, 1, 0, 0},
        {"idle, a busy second and a quiet one", (54 + 14) / 2.0, (4.3 + 1.8) / 2, 0, 0},
        // Measured on 2.1.349 against a stream that stalls for 110 s (docs/performance.md).
        {"retrying a stalled stream, quietest", 42.6, 1.9, H, H},
        {"retrying a stalled stream, busiest", 72.6, 3.0, H, H},
        {"at a permission prompt", 96, 5, H, H},
        {"one large write", 5000, 0.5, 0, 0},
        {"waiting for the model's first byte", 231, 8, W, W},
        {"streaming, slowest second seen", 364, 11, W, W},
        {"a tool, median", 499, 13, W, W},
        {"a big write without many calls", 100000, 1, 0, 0},
        {"many tiny writes", 20, 40, 0, 0},
        {"halfway", 160, 6, W / 2 - 1, W / 2 + 1},
    };
    for (const Case &c : cases) {
        const double figure = OutputActivity::figure(c.bytesPerSecond, c.callsPerSecond);
        EXPECT_GE(figure, c.low) << c.phase;
        EXPECT_LE(figure, c.high) << c.phase;
    }
}

// The idle CLI's periodic burst in one sample, between quiet ones, never makes a mean
// of three samples start a task.
TEST(OutputActivity, OneBurstAtThePromptStartsNoTask)
{
    const double burst = OutputActivity::figure(3026.0 / 2, 22.0 / 2);
    const double quiet = OutputActivity::figure(20, 2);
    EXPECT_LT((burst + 2 * quiet) / 3, 30.0);
    // Two working samples do.
    EXPECT_LT((OutputActivity::kHoldingFigure + 2 * quiet) / 3, 5.0); // one holding sample holds nothing
    EXPECT_GE((2 * OutputActivity::kHoldingFigure + quiet) / 3, 5.0); // two hold a task
    EXPECT_GT((2 * OutputActivity::figure(450, 13) + quiet) / 3, 30.0);
}

TEST(OutputActivity, RatesComeFromTheTotalsBetweenReadings)
{
    OutputActivity activity;
    EXPECT_FALSE(activity.advance({1000, 10}, 100.0)); // the baseline
    EXPECT_EQ(activity.advance({1000 + 2 * 500, 10 + 2 * 12}, 102.0), OutputActivity::kWorkingFigure);
    EXPECT_EQ(activity.advance({2000 + 2 * 16, 34 + 2 * 2}, 104.0), 0.0);
    // Totals that went back (another process under the pid) or a long gap only set a baseline.
    EXPECT_FALSE(activity.advance({10, 1}, 106.0));
    EXPECT_EQ(activity.advance({10 + 2 * 500, 1 + 2 * 12}, 108.0), OutputActivity::kWorkingFigure);
    EXPECT_FALSE(activity.advance({5000, 100}, 108.0 + OutputActivity::kMaxIntervalSeconds + 1));
    EXPECT_FALSE(activity.advance({6000, 200}, 108.0 + OutputActivity::kMaxIntervalSeconds + 1)); // no time passed
}

// A reading is skipped only for a quiet instance whose tree used no CPU since, that is
// not running, and was read less than the longest wait ago; the next reading measures
// over the whole time since the last.
TEST(OutputActivity, AQuietInstanceWithoutCpuWaitsForItsNextReading)
{
    OutputActivity fresh;
    EXPECT_FALSE(fresh.mayWait(100.0, 0.0, false)); // nothing read yet

    OutputActivity quiet;
    quiet.advance({1000, 10}, 100.0);
    EXPECT_FALSE(quiet.mayWait(102.0, 0.0, false)); // a baseline alone gives no figure
    EXPECT_EQ(quiet.advance({1000 + 2 * 16, 10 + 2 * 2}, 102.0), 0.0);
    struct Case
    {
        const char *why;
        double at;
        double cpu;
        bool running;
        bool waits;
    };
    const Case cases[] = {
        {"quiet, no CPU, idle", 104.0, 0.0, false, true},
        {"quiet, no CPU, idle, just before the longest wait", 102.0 + OutputActivity::kLongestWaitSeconds - 0.1, 0.0,
         false, true},
        {"the longest wait is over", 102.0 + OutputActivity::kLongestWaitSeconds, 0.0, false, false},
        {"one clock tick of CPU", 104.0, 0.5, false, false},
        {"its task runs", 104.0, 0.0, true, false},
        {"the clock went back", 101.0, 0.0, false, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(quiet.mayWait(c.at, c.cpu, c.running), c.waits) << c.why;

    // Writing that counted: read at every tick until a reading is quiet again.
    OutputActivity writing;
    writing.advance({1000, 10}, 100.0);
    writing.advance({1000 + 2 * 500, 10 + 2 * 12}, 102.0);
    EXPECT_FALSE(writing.mayWait(104.0, 0.0, false));
    // After a wait, the rate is over the whole time: a little writing spread thin is quiet.
    EXPECT_EQ(quiet.advance({1032 + 8 * 16, 14 + 8 * 2}, 110.0), 0.0);
    EXPECT_TRUE(quiet.mayWait(112.0, 0.0, false));
    quiet.reset();
    EXPECT_FALSE(quiet.mayWait(112.0, 0.0, false));
}
