#include "HttpClient.h"

#include "HttpResponseParser.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QPointer>
#include <QSslError>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

namespace vantrel {
bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

namespace {

bool carriesBody(const QByteArray &method) { return method == "PUT" || method == "PATCH" || method == "POST"; }

} // namespace

// One connection: one request at a time, kept open between requests while the
// server allows it.
class HttpConnection : public QObject
{
public:
    explicit HttpConnection(HttpClient *client) : QObject(client), m_client(client)
    {
        m_timer.setSingleShot(true);
        m_timer.setInterval(client->m_transferTimeoutMs);
        connect(&m_timer, &QTimer::timeout, this, [this] { timedOut(); });
    }

    ~HttpConnection() override
    {
        // Nothing is reported from here: the client is going away.
        m_done = nullptr;
        if (m_socket) {
            QObject::disconnect(m_socket, nullptr, this, nullptr);
            delete m_socket;
        }
    }

    bool busy() const { return m_busy; }
    bool open() const { return m_socket && m_ready; }

    void start(HttpRequest request, HttpClient::Done done)
    {
        m_request = std::move(request);
        m_done = std::move(done);
        m_busy = true;
        m_parser.reset();
        m_tlsProblem.clear();
        m_retried = false;
        m_timer.start();
        if (m_socket && m_ready && m_socket->state() == QAbstractSocket::ConnectedState) {
            m_reused = true;
            writeRequest();
        } else {
            m_reused = false;
            connectToServer();
        }
    }

private:
    void connectToServer()
    {
        dropSocket();
        const QUrl &base = m_client->m_base;
        const bool tls = base.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
        const quint16 port = quint16(base.port(tls ? 443 : 80));
        if (tls) {
            auto *socket = new QSslSocket;
            socket->setSslConfiguration(m_client->m_tls);
            connect(socket, &QSslSocket::encrypted, this, [this] { ready(); });
            connect(socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError> &errors) {
                // Not ignored: the handshake fails, and this says why.
                if (!errors.isEmpty() && m_tlsProblem.isEmpty())
                    m_tlsProblem = errors.first().errorString();
            });
            connect(socket, &QSslSocket::encryptedBytesWritten, this, [this] { progress(); });
            m_socket = socket;
        } else {
            m_socket = new QTcpSocket;
            connect(m_socket, &QAbstractSocket::connected, this, [this] { ready(); });
            connect(m_socket, &QAbstractSocket::bytesWritten, this, [this] { progress(); });
        }
        if (isLoopbackHost(base.host()))
            m_socket->setProxy(QNetworkProxy::NoProxy);
        connect(m_socket, &QAbstractSocket::readyRead, this, [this] { readAnswer(); });
        connect(m_socket, &QAbstractSocket::errorOccurred, this,
                [this](QAbstractSocket::SocketError error) { failed(error); });
        connect(m_socket, &QAbstractSocket::disconnected, this,
                [this] { failed(QAbstractSocket::RemoteHostClosedError); });
        if (tls)
            static_cast<QSslSocket *>(m_socket)->connectToHostEncrypted(base.host(), port);
        else
            m_socket->connectToHost(base.host(), port);
    }

    void ready()
    {
        m_ready = true;
        if (busy()) {
            progress();
            writeRequest();
        }
    }

    void writeRequest()
    {
        const QUrl &base = m_client->m_base;
        QByteArray head;
        head.reserve(256 + m_request.target.size());
        head += m_request.method + ' ' + m_request.target + " HTTP/1.1\r\nHost: ";
        head += base.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded).toLatin1();
        head += "\r\nUser-Agent: Vantrel-Monitor\r\nAccept: application/json\r\n";
        if (carriesBody(m_request.method)) {
            head += "Content-Type: application/json\r\nContent-Length: ";
            head += QByteArray::number(m_request.body.size());
            head += "\r\n";
        }
        head += "\r\n";
        head += m_request.body;
        // Out now, rather than when the loop next polls for room to write: one wake-up less.
        m_socket->write(head);
        m_socket->flush();
    }

    void progress()
    {
        if (busy())
            m_timer.start();
    }

    void readAnswer()
    {
        const QByteArray bytes = m_socket->readAll();
        if (!busy()) {
            dropSocket(); // nothing was asked: the connection is out of step
            return;
        }
        progress();
        switch (m_parser.feed(bytes)) {
        case HttpResponseParser::State::Incomplete:
            return;
        case HttpResponseParser::State::Complete: {
            HttpOutcome outcome;
            outcome.status = m_parser.status();
            finish(outcome, m_parser.keepAlive());
            return;
        }
        case HttpResponseParser::State::Malformed: {
            HttpOutcome outcome;
            outcome.failure = HttpOutcome::Failure::Malformed;
            finish(outcome, false);
            return;
        }
        }
    }

    void failed(QAbstractSocket::SocketError error)
    {
        if (!busy()) {
            dropSocket(); // the server closed an idle connection, as it may
            return;
        }
        if (error == QAbstractSocket::RemoteHostClosedError) {
            // What arrived with the close still counts.
            if (m_socket && m_socket->bytesAvailable() > 0)
                m_parser.feed(m_socket->readAll());
            if (m_parser.state() == HttpResponseParser::State::Complete) {
                HttpOutcome outcome;
                outcome.status = m_parser.status();
                finish(outcome, false);
                return;
            }
            if (m_parser.state() == HttpResponseParser::State::Malformed) {
                HttpOutcome outcome;
                outcome.failure = HttpOutcome::Failure::Malformed;
                finish(outcome, false);
                return;
            }
            // An answer whose body runs until the close ends here.
            if (m_parser.started() && m_parser.closed() == HttpResponseParser::State::Complete) {
                HttpOutcome outcome;
                outcome.status = m_parser.status();
                finish(outcome, false);
                return;
            }
            // A kept connection the server had let go before our request reached it:
            // the requests are idempotent, so it goes once more, on a new connection.
            if (m_reused && !m_parser.started() && !m_retried) {
                m_retried = true;
                m_reused = false;
                m_parser.reset();
                m_timer.start();
                connectToServer();
                return;
            }
        }
        HttpOutcome outcome;
        outcome.failure = HttpOutcome::Failure::Socket;
        outcome.socketError = error;
        outcome.tlsProblem = m_tlsProblem;
        finish(outcome, false);
    }

    void timedOut()
    {
        if (!busy())
            return;
        HttpOutcome outcome;
        outcome.failure = HttpOutcome::Failure::TimedOut;
        finish(outcome, false);
    }

    void finish(const HttpOutcome &outcome, bool keepOpen)
    {
        m_timer.stop();
        if (!keepOpen)
            dropSocket();
        HttpClient::Done done = std::move(m_done);
        m_done = nullptr;
        m_busy = false;
        // The callback may send again (through this very connection) or even end
        // the client, this connection with it.
        QPointer<HttpClient> client = m_client;
        if (done)
            done(outcome);
        if (client)
            client->dispatch();
    }

    // Called from the socket's own signals too, so the socket goes later.
    void dropSocket()
    {
        if (!m_socket)
            return;
        QObject::disconnect(m_socket, nullptr, this, nullptr);
        m_socket->abort();
        m_socket->deleteLater();
        m_socket = nullptr;
        m_ready = false;
    }

    HttpClient *const m_client;
    QAbstractSocket *m_socket = nullptr;
    bool m_ready = false;  // connected, and for https verified and encrypted
    bool m_busy = false;
    bool m_reused = false; // the request went out on a connection that had carried one
    bool m_retried = false;
    HttpRequest m_request;
    HttpClient::Done m_done;
    HttpResponseParser m_parser;
    QTimer m_timer;
    QString m_tlsProblem;
};

HttpClient::HttpClient(const QUrl &base, const QSslConfiguration &tls, int transferTimeoutMs, QObject *parent)
    : QObject(parent), m_base(base), m_tls(tls), m_transferTimeoutMs(std::max(transferTimeoutMs, 1))
{
}

HttpClient::~HttpClient()
{
    // Connections are children, destroyed after this; none reports anything then.
    m_queue.clear();
}

void HttpClient::send(HttpRequest request, Done done)
{
    m_queue.push_back(Queued{std::move(request), std::move(done)});
    dispatch();
}

void HttpClient::dispatch()
{
    while (!m_queue.empty()) {
        // An open idle connection first, then any idle one, then a new one.
        HttpConnection *chosen = nullptr;
        for (HttpConnection *connection : std::as_const(m_connections)) {
            if (!connection->busy() && (!chosen || connection->open()))
                chosen = connection;
        }
        if (!chosen) {
            if (m_connections.size() >= kMaxConnections)
                return;
            chosen = new HttpConnection(this);
            m_connections.append(chosen);
        }
        Queued next = std::move(m_queue.front());
        m_queue.pop_front();
        chosen->start(std::move(next.request), std::move(next.done));
    }
}

} // namespace vantrel
