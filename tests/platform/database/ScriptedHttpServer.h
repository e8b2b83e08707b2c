/*
 * Accepts connections on one thread and serves each on a thread of its own, where a loop cuts
 * whole requests out of the bytes read, hands each to the script and plays back the Reply it
 * returns. The script, the request log and the list of connection threads are shared under one
 * mutex; the stop flag and the connection count are atomics. A test points its client at url(),
 * waits with waitForRequests() and then inspects requests(). The destructor raises the flag and
 * joins the threads before the listener is closed.
 */
#pragma once

// An HTTP server on loopback that answers each request the way a test's script says:
// at once or a byte at a time, then keeping the connection, closing it, resetting it
// or falling silent; or with an answer that never ends. Plain sockets on threads of
// its own, so that the client under test can be waited for on the test's thread.

#include <QByteArray>
#include <QList>
#include <QString>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel::testing {

class ScriptedHttpServer
{
public:
    struct Request
    {
        int connection = 0; // in order of acceptance, from 0
        int index = 0;      // on its connection, from 0
        QByteArray head;    // request line and headers
        QByteArray body;
        QByteArray line() const { return head.left(head.indexOf("\r\n")); }
        // Names match in any case, and the first matching field wins. Splitting at '\n' leaves a
        // '\r' on the value, which trimmed() removes: "content-length: 5\r" gives "5". A missing
        // field gives an empty array.
        QByteArray header(const QByteArray &name) const
        {
            for (const QByteArray &field : head.split('\n')) {
                if (field.toLower().startsWith(name.toLower() + ':'))
                    return field.mid(name.size() + 1).trimmed();
            }
            return {};
        }
    };

    struct Reply
    {
        enum class Then { KeepOpen, Close, Reset, Silent };
        // Not explicit, so a script may return a plain QByteArray. A default Reply writes nothing
        // and keeps the connection open.
        Reply(QByteArray bytes = {}, Then then = Then::KeepOpen, int delayMs = 0, QByteArray trickle = {},
              int trickleMs = 0, QByteArray endless = {}, int endlessPauseMs = 0)
            : bytes(std::move(bytes)), then(then), delayMs(delayMs), trickle(std::move(trickle)), trickleMs(trickleMs),
              endless(std::move(endless)), endlessPauseMs(endlessPauseMs)
        {
        }
        QByteArray bytes;  // at once
        Then then = Then::KeepOpen;
        int delayMs = 0;    // before the first byte
        QByteArray trickle; // after the bytes, one at a time, trickleMs apart
        int trickleMs = 0;
        // While this is not empty the writing ends only by a failed send or the server stopping,
        // so `then` has no effect.
        QByteArray endless; // written again and again after the bytes until the client goes
        int endlessPauseMs = 0;
    };

    using Script = std::function<Reply(const Request &)>;

    static QByteArray noContent() { return "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n\r\n"; }

    explicit ScriptedHttpServer(Script script) : m_script(std::move(script))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port stays zero in the address, so bind() lets the system pick a free one, and
        // getsockname() reads it back. Several servers can therefore run side by side.
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), length) != 0
            || ::listen(m_listener, 64) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            ADD_FAILURE() << "scripted server: cannot listen";
            // No acceptor runs after a failure and port() stays 0; the destructor copes with that
            // through joinable() and the check of m_listener.
            return;
        }
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }

    ~ScriptedHttpServer()
    {
        // Every thread looks at the flag at least every 50 ms.
        m_stopping = true;
        // The acceptor goes first: it alone adds to m_threads, so once it is joined the list can
        // be walked without the lock.
        if (m_acceptor.joinable())
            m_acceptor.join();
        for (std::thread &thread : m_threads)
            thread.join();
        if (m_listener >= 0)
            ::close(m_listener);
    }

    // Takes effect from the next request on. Waits for a script call in progress, since that runs
    // under the same mutex.
    void setScript(Script script)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_script = std::move(script);
    }

    quint16 port() const { return m_port; }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    QString authority() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }

    QList<Request> requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    int connections() const { return m_connections; }

    // Counts requests over all connections since the start, not since the call, so it returns at
    // once if enough are already logged. False means the time ran out.
    bool waitForRequests(int count, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_requests.size() >= count; });
    }

private:
    void acceptLoop()
    {
        while (!m_stopping) {
            pollfd ready{m_listener, POLLIN, 0};
            // Polling with a limit, instead of blocking in accept4(), lets the loop come back to
            // the stop flag.
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            const int socket = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (socket < 0)
                continue;
            const int connection = m_connections++;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_threads.emplace_back([this, socket, connection] { serve(socket, connection); });
        }
    }

    // Waits up to ms for the stop flag; false when the server is stopping.
    bool pause(int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (m_stopping)
                return false;
            // Sleeps at most 10 ms at a time, so a long delay in a reply does not hold up the
            // destructor.
            std::this_thread::sleep_for(std::min(std::chrono::milliseconds(10),
                                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     end - std::chrono::steady_clock::now())));
        }
        return !m_stopping;
    }

    static bool send(int socket, const char *data, size_t size)
    {
        while (size > 0) {
            // MSG_NOSIGNAL turns a write to a connection the client has closed into an error
            // return; otherwise SIGPIPE would end the test process. A send may take only part of
            // the data, hence the loop.
            const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            data += sent;
            size -= size_t(sent);
        }
        return true;
    }

    void serve(int socket, int connection)
    {
        QByteArray buffer;
        int index = 0;
        bool open = true;
        while (open && !m_stopping) {
            // A whole request: its head, and the body its length states.
            const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
            if (headEnd >= 0) {
                Request request;
                request.connection = connection;
                request.index = index++;
                request.head = buffer.left(headEnd);
                // Without the header this is 0, and the request ends with its head.
                const qsizetype length = request.header("Content-Length").toLongLong();
                // The 4 is the blank line "\r\n\r\n". With headEnd at 80 and a length of 5, the
                // request is whole once 89 bytes are there.
                if (buffer.size() >= headEnd + 4 + length) {
                    request.body = buffer.mid(headEnd + 4, length);
                    // Bytes after the body stay in the buffer; they begin the next request, which
                    // the loop looks for before it reads again.
                    buffer.remove(0, headEnd + 4 + length);
                    Reply reply;
                    {
                        // The script runs under the mutex, so its calls are serialized over all
                        // connections, and it must not call requests(), waitForRequests() or
                        // setScript(), which would lock the mutex again.
                        std::lock_guard<std::mutex> lock(m_mutex);
                        reply = m_script(request);
                        m_requests.append(request);
                    }
                    // Waiters wake before the answer is written, so a logged request does not mean
                    // that the client has received anything.
                    m_arrived.notify_all();
                    open = answer(socket, reply);
                    continue;
                }
                // The body is still incomplete: the number goes back, and the head is parsed
                // afresh after more bytes arrive.
                --index;
            }
            pollfd ready{socket, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            char chunk[16384];
            const ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
            if (got <= 0)
                break;
            buffer.append(chunk, got);
        }
        ::close(socket);
    }

    // False when the connection is done with.
    bool answer(int socket, const Reply &reply)
    {
        if (!pause(reply.delayMs))
            return false;
        if (!send(socket, reply.bytes.constData(), size_t(reply.bytes.size())))
            return false;
        for (const char byte : reply.trickle) {
            // The pause comes before each byte, the first included: "abc" at 20 ms goes out about
            // 20, 40 and 60 ms after the bytes before it.
            if (!pause(reply.trickleMs) || !send(socket, &byte, 1))
                return false;
        }
        while (!reply.endless.isEmpty()) {
            if (!send(socket, reply.endless.constData(), size_t(reply.endless.size())))
                return false;
            if (reply.endlessPauseMs > 0 && !pause(reply.endlessPauseMs))
                return false;
            if (m_stopping)
                return false;
        }
        switch (reply.then) {
        case Reply::Then::KeepOpen:
            return true;
        case Reply::Then::Close:
            ::shutdown(socket, SHUT_RDWR);
            return false;
        case Reply::Then::Reset: {
            // Lingering switched on with a time of zero makes the close() in serve() send a reset
            // instead of an orderly end.
            const linger abort{1, 0};
            ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            return false;
        }
        case Reply::Then::Silent:
            // Reads on and answers nothing, until the client goes.
            for (;;) {
                // Requests read here are thrown away, so they reach neither the script nor
                // requests().
                pollfd ready{socket, POLLIN, 0};
                if (m_stopping)
                    return false;
                if (::poll(&ready, 1, 50) <= 0)
                    continue;
                char chunk[4096];
                if (::recv(socket, chunk, sizeof chunk, 0) <= 0)
                    return false;
            }
        }
        return false;
    }

    Script m_script;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    QList<Request> m_requests;
    std::thread m_acceptor;
    std::vector<std::thread> m_threads; // one per connection
};

} // namespace vantrel::testing
