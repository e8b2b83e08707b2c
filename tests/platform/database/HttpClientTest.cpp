// The database client's HTTP/1.1 transport against a scripted server on loopback:
// what goes on the wire, kept connections, and the ways a server can let it down.

#include "HttpClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace vantrel;

namespace {

// What the server does with a request: answer (and maybe close), close without a
// word, or keep silent.
struct Reply
{
    // Written to the socket exactly as given, so the script supplies the whole answer with its
    // head and line ends. Ignored when silent is set.
    QByteArray bytes;
    // Takes effect after the bytes are written. Together with silent it gives a connection that
    // ends without a word.
    bool close = false;
    // Only holds the answer back; the connection stays open unless close is set too.
    bool silent = false;
};

// Reads whole requests (head and stated body) and answers each through the script.
class ScriptedServer : public QObject
{
public:
    using Script = std::function<Reply(int connection, int request, const QByteArray &wire)>;

    // Runs on the test's own thread and needs an event loop to accept or answer anything, which
    // exchange() or the test itself provides.
    explicit ScriptedServer(Script script) : m_script(std::move(script))
    {
        // No port is named, so the system picks a free one; tests have to ask url() for it.
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost));
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // Several clients may be waiting behind one signal, so the queue is emptied each time.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                // Numbers connections from 0 in the order they are accepted; scripts use this
                // number to treat one connection differently.
                const int connection = m_connections++;
                // Both are per connection and outlive this handler, because the readyRead lambda
                // holds copies of the pointers. The pointers also let that lambda change the
                // values, as its own captures are const.
                auto buffer = std::make_shared<QByteArray>();
                auto requests = std::make_shared<int>(0);
                connect(socket, &QTcpSocket::readyRead, this, [=] {
                    buffer->append(socket->readAll());
                    // One read may bring part of a request or several at once. The loop answers
                    // each complete request and leaves the rest in the buffer for the next
                    // readyRead.
                    for (;;) {
                        const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
                        if (headEnd < 0)
                            return;
                        // Stays 0 when no length is stated, so a request such as the DELETE below
                        // ends with its blank line.
                        qsizetype length = 0;
                        for (const QByteArray &line : buffer->left(headEnd).split('\n')) {
                            // The name with its colon is 15 characters long, hence mid(15).
                            // Splitting at the line feed leaves a carriage return on the line,
                            // which trimmed() removes.
                            if (line.toLower().startsWith("content-length:"))
                                length = line.mid(15).trimmed().toLongLong();
                        }
                        // The 4 is the blank line's "\r\n\r\n". With a stated length of 9, the
                        // request is whole once 9 bytes follow it.
                        if (buffer->size() < headEnd + 4 + length)
                            return;
                        const QByteArray wire = buffer->left(headEnd + 4 + length);
                        buffer->remove(0, wire.size());
                        m_wires.append(wire);
                        // The count starts at 0 on each connection, so request == 1 in a script
                        // means the second request of that connection.
                        const Reply reply = m_script(connection, (*requests)++, wire);
                        if (!reply.silent)
                            socket->write(reply.bytes);
                        if (reply.close) {
                            // Qt sends what is still waiting to be written before it closes, so an
                            // answer given with close set still goes out. Requests left in the
                            // buffer are dropped.
                            socket->disconnectFromHost();
                            return;
                        }
                    }
                });
            }
        });
    }

    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort())); }
    // Counts every connection ever accepted and never goes down, so a reopened connection shows as
    // one more.
    int connections() const { return m_connections; }
    // Requests of all connections in one list, in the order they became complete, including those
    // that got no answer.
    const QList<QByteArray> &wires() const { return m_wires; }

private:
    QTcpServer m_server;
    Script m_script;
    int m_connections = 0;
    QList<QByteArray> m_wires;
};

// A 204 has no body, so the answer ends at its blank line without a Content-Length.
const QByteArray kNoContent = "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n\r\n";

// Sends and runs the event loop until the outcome is in (or 10 s have passed).
std::optional<HttpOutcome> exchange(HttpClient &client, HttpRequest request)
{
    std::optional<HttpOutcome> outcome;
    QEventLoop loop;
    client.send(std::move(request), [&](const HttpOutcome &answer) {
        outcome = answer;
        loop.quit();
    });
    // The loop is the timer's context object, so the timer dies with it when the answer comes
    // first.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    // If the callback already ran inside send(), its quit() had no running loop to stop, and
    // exec() would then sit until the timer fires.
    if (!outcome)
        loop.exec();
    return outcome;
}

// The path is already percent-encoded; the first test expects it on the wire unchanged, query
// included.
HttpRequest put(const QByteArray &body)
{
    return HttpRequest{"PUT", "/users/A%20B/instances/7.json?print=silent", body};
}

TEST(HttpClient, SendsWellFormedRequestsOverOneKeptConnection)
{
    ScriptedServer server([](int, int, const QByteArray &) { return Reply{kNoContent}; });
    // The client's time-out of 5 s is shorter than the 10 s of exchange(), so a stall is reported
    // as an outcome and not as an empty optional.
    HttpClient client(server.url(), QSslConfiguration(), 5000);
    for (int i = 0; i < 3; ++i) {
        const auto outcome = exchange(client, put("{\"pid\":7}"));
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->status, 204);
        EXPECT_EQ(outcome->failure, HttpOutcome::Failure::None);
    }
    const auto removal = exchange(client, HttpRequest{"DELETE", "/users/A%20B/instances/7.json", {}});
    ASSERT_TRUE(removal);
    EXPECT_EQ(removal->status, 204);

    EXPECT_EQ(server.connections(), 1);
    // Three PUTs and one DELETE. A fatal check, since first() and last() below need a list that is
    // not empty.
    ASSERT_EQ(server.wires().size(), 4);
    const QByteArray first = server.wires().first();
    EXPECT_TRUE(first.startsWith("PUT /users/A%20B/instances/7.json?print=silent HTTP/1.1\r\n")) << first.toStdString();
    EXPECT_TRUE(first.contains("\r\nHost: 127.0.0.1:" + QByteArray::number(server.url().port()) + "\r\n"));
    EXPECT_TRUE(first.contains("\r\nContent-Type: application/json\r\n"));
    // Pins the length as the last header: {"pid":7} is 9 bytes.
    EXPECT_TRUE(first.endsWith("\r\nContent-Length: 9\r\n\r\n{\"pid\":7}")) << first.toStdString();
    EXPECT_TRUE(server.wires().last().startsWith("DELETE /users/A%20B/instances/7.json HTTP/1.1\r\n"));
    EXPECT_FALSE(server.wires().last().contains("Content-Length"));
}

TEST(HttpClient, ReadsAnswersOfEveryShapeAndReopensWhenTold)
{
    // In turn: a chunked body of 4 bytes, a 24-byte body whose head announces a close, and an
    // interim 100 that arrives in one piece with the real answer.
    const QList<QByteArray> answers{
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nnull\r\n0\r\n\r\n",
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 24\r\nConnection: close\r\n\r\n{\"error\":\"Invalid data\"}",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n",
    };
    ScriptedServer server([&](int, int, const QByteArray &) {
        // Counts over all connections, unlike the request argument, which starts again at 0 when
        // the client reconnects.
        static int next = 0;
        // The server never closes here, not even after the second answer; the client has to act on
        // the Connection: close header itself.
        return Reply{answers[next++ % answers.size()]};
    });
    HttpClient client(server.url(), QSslConfiguration(), 5000);
    QList<int> statuses;
    for (int i = 0; i < 3; ++i) {
        const auto outcome = exchange(client, put("{}"));
        ASSERT_TRUE(outcome);
        statuses << outcome->status;
    }
    EXPECT_EQ(statuses, (QList<int>{200, 400, 503}));
    EXPECT_EQ(server.connections(), 2); // the close asked for by the second answer
}

TEST(HttpClient, ResendsOnceWhenAKeptConnectionWasClosedUnderIt)
{
    // The first connection is dropped right after its first answer, without saying
    // so; the request that finds it closed goes again on a new one.
    ScriptedServer server([](int connection, int request, const QByteArray &) {
        // The second request on the first connection is read in full, then the connection is
        // closed with no answer.
        if (connection == 0 && request == 1)
            return Reply{{}, true, true};
        return Reply{kNoContent};
    });
    HttpClient client(server.url(), QSslConfiguration(), 5000);
    ASSERT_EQ(exchange(client, put("{\"n\":1}"))->status, 204);
    const auto second = exchange(client, put("{\"n\":2}"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 204);
    EXPECT_EQ(server.connections(), 2);
    // The first request, the second on the old connection, and the second again on the new one.
    EXPECT_EQ(server.wires().size(), 3);
}

TEST(HttpClient, ReportsServersThatCloseStallOrAreAbsent)
{
    {
        // Closes every connection without an answer: reported, not retried forever.
        ScriptedServer server([](int, int, const QByteArray &) { return Reply{{}, true, true}; });
        HttpClient client(server.url(), QSslConfiguration(), 5000);
        const auto outcome = exchange(client, put("{}"));
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->status, 0);
        EXPECT_EQ(outcome->failure, HttpOutcome::Failure::Socket);
        EXPECT_EQ(outcome->socketError, QAbstractSocket::RemoteHostClosedError);
        // The request went out on a fresh connection, so it is not sent again, unlike on the kept
        // connection of the test before.
        EXPECT_EQ(server.connections(), 1);
    }
    {
        // Never answers: given up after the transfer time-out.
        ScriptedServer server([](int, int, const QByteArray &) { return Reply{{}, false, true}; });
        // Short, so that the stall costs the test 0.3 s.
        HttpClient client(server.url(), QSslConfiguration(), 300);
        const auto outcome = exchange(client, put("{}"));
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->failure, HttpOutcome::Failure::TimedOut);
    }
    {
        // Answers with something that is not HTTP.
        ScriptedServer server([](int, int, const QByteArray &) { return Reply{"SSH-2.0-OpenSSH_9.2\r\n"}; });
        HttpClient client(server.url(), QSslConfiguration(), 5000);
        const auto outcome = exchange(client, put("{}"));
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->failure, HttpOutcome::Failure::Malformed);
    }
    {
        // Nobody listens.
        QTcpServer reserved;
        ASSERT_TRUE(reserved.listen(QHostAddress::LocalHost));
        const quint16 port = reserved.serverPort();
        // Listening and closing again yields a port that was free a moment ago, so connecting to
        // it should be refused.
        reserved.close();
        HttpClient client(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)), QSslConfiguration(), 5000);
        const auto outcome = exchange(client, put("{}"));
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->socketError, QAbstractSocket::ConnectionRefusedError);
    }
}

TEST(HttpClient, QueuesBeyondItsConnectionsAndAnswersEveryRequest)
{
    // More requests at once than connections: the rest wait their turn.
    ScriptedServer server([](int, int, const QByteArray &) { return Reply{kNoContent}; });
    HttpClient client(server.url(), QSslConfiguration(), 5000);
    int answered = 0;
    QEventLoop loop;
    // Three times the limit, so at least two thirds of the requests cannot have a connection of
    // their own at first.
    const int total = HttpClient::kMaxConnections * 3;
    for (int i = 0; i < total; ++i) {
        client.send(put("{}"), [&](const HttpOutcome &outcome) {
            EXPECT_EQ(outcome.status, 204);
            if (++answered == total)
                loop.quit();
        });
    }
    // Keeps a lost answer from hanging the test; the count below then falls short of the total.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(answered, total);
    EXPECT_LE(server.connections(), HttpClient::kMaxConnections);
}

} // namespace

int main(int argc, char **argv)
{
    // Must exist before the tests run, as Qt's event loops, timers and sockets rely on it.
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
