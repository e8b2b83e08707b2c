#include "LineWriter.h"

#include <QThread>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace vantrel {

struct LineWriter::State
{
    State(int fd, LineWriterLimits limits) : fd(fd), limits(limits) {}

    const int fd;
    const LineWriterLimits limits;

    mutable std::mutex mutex;
    std::condition_variable wake; // the writer: something to write, or stop
    std::condition_variable idle; // drain(): the queue went out, or the output is gone
    std::vector<QByteArray> pieces;
    qsizetype queuedLines = 0;
    qsizetype queuedBytes = 0;
    qsizetype dropped = 0; // since the last piece queued
    bool started = false;
    bool sleeping = false;
    bool writing = false;
    bool gone = false;
    bool stopping = false;
    bool finished = false;
    QThread *thread = nullptr; // deleted once finished; one stuck in a write is left alone

    bool settled() const { return gone || (pieces.empty() && dropped == 0 && !writing); }
};

namespace {

// False once the output has failed for good.
bool writeAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written > 0) {
            data += written;
            left -= written;
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Someone made the descriptor non-blocking: wait here, where waiting is allowed.
            pollfd ready{fd, POLLOUT, 0};
            ::poll(&ready, 1, -1);
            continue;
        }
        return false; // EPIPE, EBADF, EIO, ENOSPC, ...: nobody is listening any more
    }
    return true;
}

} // namespace

QByteArray droppedLinesNotice(qsizetype count)
{
    const QByteArray number = QByteArray::number(count);
    return count == 1 ? QByteArray("⚠️ [Monitor] 1 diagnostic line was dropped while standard output was blocked\n")
                      : "⚠️ [Monitor] " + number + " diagnostic lines were dropped while standard output was blocked\n";
}

LineWriter::LineWriter(int fd, LineWriterLimits limits) : m_state(std::make_shared<State>(fd, limits)) {}

LineWriter::~LineWriter()
{
    State &s = *m_state;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.started)
        return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    s.stopping = true;
    s.wake.notify_one();
    // The thread owns a share of the state: stuck in a write, it may outlive us.
    if (!s.idle.wait_until(lock, deadline, [&] { return s.finished; }))
        return;
    QThread *thread = s.thread;
    lock.unlock();
    thread->wait(); // it has set `finished`: only its last steps are left
    delete thread;
}

void LineWriter::submit(QByteArray text, qsizetype lines, bool wake)
{
    State &s = *m_state;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.gone || text.isEmpty())
        return;
    // An empty queue takes any piece, so a batch larger than the bound still goes out.
    const bool fits = s.pieces.empty()
        || (s.queuedLines + lines <= s.limits.lines && s.queuedBytes + text.size() <= s.limits.bytes);
    if (!fits) {
        s.dropped += lines;
        return;
    }
    if (s.dropped > 0) {
        // The count stands where the dropped lines would have been.
        QByteArray notice = droppedLinesNotice(s.dropped);
        s.dropped = 0;
        s.queuedLines += 1;
        s.queuedBytes += notice.size();
        s.pieces.push_back(std::move(notice));
    }
    s.queuedLines += lines;
    s.queuedBytes += text.size();
    s.pieces.push_back(std::move(text));
    if (!s.started) {
        s.started = true;
        // Signals go to the other threads: a handler must never wait behind a stalled
        // write, and a SIGPIPE from this thread's writes stays blocked, so write()
        // reports EPIPE whatever the program's disposition.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        // Named through Qt, so that the thread shows as "vantrel-log" on every system.
        s.thread = QThread::create(&LineWriter::run, m_state);
        s.thread->setObjectName(QStringLiteral("vantrel-log"));
        s.thread->start();
        if (!s.thread->isRunning()) {
            delete s.thread; // no thread, no output; the caller must not block instead
            s.thread = nullptr;
            s.gone = true;
            s.pieces.clear();
            s.queuedLines = s.queuedBytes = 0;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return;
    }
    if (wake && s.sleeping)
        s.wake.notify_one();
}

void LineWriter::wake()
{
    State &s = *m_state;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.sleeping && !s.pieces.empty())
        s.wake.notify_one();
}

bool LineWriter::drain(std::chrono::steady_clock::time_point deadline)
{
    State &s = *m_state;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.started)
        return true;
    if (s.sleeping && !s.pieces.empty())
        s.wake.notify_one();
    return s.idle.wait_until(lock, deadline, [&] { return s.settled(); });
}

bool LineWriter::isGone() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->gone;
}

void LineWriter::giveUp()
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->gone = true;
    m_state->pieces.clear();
    m_state->queuedLines = m_state->queuedBytes = m_state->dropped = 0;
    m_state->wake.notify_one();
    m_state->idle.notify_all();
}

LineWriter::Queued LineWriter::queued() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return {m_state->queuedLines, m_state->queuedBytes, m_state->dropped};
}

void LineWriter::run(const std::shared_ptr<State> &shared)
{
    State &s = *shared;
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        while (s.pieces.empty() && s.dropped == 0 && !s.stopping && !s.gone) {
            s.sleeping = true;
            s.wake.wait(lock);
            s.sleeping = false;
        }
        if (s.gone)
            break;
        QByteArray out;
        if (!s.pieces.empty()) {
            if (s.pieces.size() == 1) {
                out = std::move(s.pieces.front());
            } else {
                out.reserve(s.queuedBytes);
                for (const QByteArray &piece : s.pieces)
                    out += piece;
            }
            s.pieces.clear();
            s.queuedLines = s.queuedBytes = 0;
        } else if (s.dropped > 0) {
            // The output took the queue again and nothing came after the dropped lines.
            out = droppedLinesNotice(s.dropped);
            s.dropped = 0;
        } else {
            break; // stopping, all written
        }
        s.writing = true;
        lock.unlock();
        const bool written = writeAll(s.fd, out);
        out.clear();
        lock.lock();
        s.writing = false;
        if (!written) {
            s.gone = true;
            s.pieces.clear();
            s.queuedLines = s.queuedBytes = s.dropped = 0;
        }
        if (s.settled())
            s.idle.notify_all();
    }
    s.finished = true;
    s.idle.notify_all();
}

} // namespace vantrel
