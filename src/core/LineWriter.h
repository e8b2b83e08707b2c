#pragma once

#include <QByteArray>

#include <chrono>
#include <memory>

namespace vantrel {

// How much a LineWriter holds while its output does not take it.
struct LineWriterLimits
{
    qsizetype lines = 2000;
    qsizetype bytes = 1024 * 1024;
};

// Writes lines to a file descriptor from a thread of its own, so that whoever hands
// them over never waits for the output: a pipe nobody reads must not stop the monitor.
// Pieces go out whole and in the order they were handed over. While the output is
// stalled and the queue is full, pieces are dropped and counted; the count goes out as
// one line where they would have been. An output that fails (a closed pipe, a closed
// descriptor, a hung-up terminal) is given up for good. The thread starts with the first
// piece and sleeps while there is nothing to write.
class LineWriter
{
public:
    explicit LineWriter(int fd, LineWriterLimits limits = LineWriterLimits());
    // Waits up to a second for the queue to go out, then leaves the thread to itself.
    ~LineWriter();
    LineWriter(const LineWriter &) = delete;
    LineWriter &operator=(const LineWriter &) = delete;

    // Queues `text`, `lines` whole lines each ending in '\n', to go out in one piece.
    // Never blocks on the output. Without `wake`, the writer takes it the next time it
    // is woken (several hand-overs, one wake-up).
    void submit(QByteArray text, qsizetype lines, bool wake = true);
    void wake();

    // Wakes the writer and waits until everything handed over has gone out or the
    // output is gone (true), or the deadline has passed (false).
    bool drain(std::chrono::steady_clock::time_point deadline);

    // The output failed; nothing is written any more.
    bool isGone() const;
    void giveUp(); // for an output known to be gone before anything was written

    struct Queued
    {
        qsizetype lines = 0;
        qsizetype bytes = 0;
        qsizetype dropped = 0; // not yet reported
    };
    Queued queued() const;

private:
    struct State;
    static void run(const std::shared_ptr<State> &state);
    std::shared_ptr<State> m_state;
};

// The line that stands for `count` dropped lines.
QByteArray droppedLinesNotice(qsizetype count);

} // namespace vantrel
