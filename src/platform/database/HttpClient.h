#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <deque>
#include <functional>
#include <memory>

namespace vantrel {

struct HttpRequest
{
    QByteArray method;
    QByteArray target; // "/path?query", already encoded
    QByteArray body;   // sent as application/json when the method carries one
};

struct HttpOutcome
{
    enum class Failure { None, Socket, TimedOut, Malformed };
    int status = 0; // the server's answer; 0 when there was none
    Failure failure = Failure::None;
    QAbstractSocket::SocketError socketError = QAbstractSocket::UnknownSocketError;
    QString tlsProblem; // the first certificate problem of a failed handshake
};

class HttpConnection;

// "localhost" or a loopback address: traffic that never leaves this machine.
bool isLoopbackHost(const QString &host);

// A small HTTP/1.1 client for one server, living on the thread that creates it:
// a few keep-alive connections, each carrying one request at a time, and a queue
// in front of them. It reads what arrives in whole blocks, where Qt's access manager
// costs a second thread and a system call per byte of every answer's head, which a
// write every two seconds, all day, cannot afford.
class HttpClient : public QObject
{
public:
    using Done = std::function<void(const HttpOutcome &)>;

    // `base` gives scheme, host and port; https verifies the server against `tls`.
    HttpClient(const QUrl &base, const QSslConfiguration &tls, int transferTimeoutMs, QObject *parent = nullptr);
    ~HttpClient() override;

    // Queues the request; `done` runs on this thread once it has an outcome, unless the
    // client is destroyed first (which `done` itself may do). A request that found a
    // kept connection closed under it before any answer is sent once more on a new
    // one (the requests are idempotent).
    void send(HttpRequest request, Done done);

    static constexpr int kMaxConnections = 4;

private:
    friend class HttpConnection;
    struct Queued
    {
        HttpRequest request;
        Done done;
    };
    void dispatch();

    const QUrl m_base;
    const QSslConfiguration m_tls;
    const int m_transferTimeoutMs;
    std::deque<Queued> m_queue;
    QList<HttpConnection *> m_connections;
};

} // namespace vantrel
