// A stand-in for a Claude process with a scripted activity, e.g.
//   claude idle 3 busy 12 idle 600
// idles (sleeps) or keeps one core busy for the given seconds, phase by phase.
// "ignore-term 1" makes it ignore SIGTERM from then on; "again N" runs the phases
// before it N more times, so a long script keeps a short command line, as a real
// instance has:  claude idle 1.5 busy 0.5 again 1800
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char **argv)
{
    using Clock = std::chrono::steady_clock;
    volatile unsigned long long sink = 0;
    long repeats = -1; // not yet counting
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "again") == 0) {
            if (repeats < 0)
                repeats = std::atol(argv[i + 1]);
            if (repeats-- > 0)
                i = -1; // back to the first phase
            continue;
        }
        const auto length = std::chrono::duration<double>(std::atof(argv[i + 1]));
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(length);
        if (std::strcmp(argv[i], "ignore-term") == 0) {
            std::signal(SIGTERM, SIG_IGN);
            continue;
        }
        if (std::strcmp(argv[i], "busy") == 0) {
            while (Clock::now() < end)
                for (int k = 0; k < 100000; ++k)
                    sink = sink + k;
        } else {
            std::this_thread::sleep_until(end);
        }
    }
    return 0;
}
