// A stand-in for a Claude process with a scripted activity, e.g.
//   claude idle 3 busy 12 idle 600
// idles (sleeps) or keeps one core busy for the given seconds, phase by phase.
// "ignore-term 1" makes it ignore SIGTERM from then on.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char **argv)
{
    using Clock = std::chrono::steady_clock;
    volatile unsigned long long sink = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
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
