// The database client against a scripted server on loopback, through its public
// interface: what goes on the wire, kept connections, and every way a server can let
// it down — garbage, resets, header floods, chunked and huge bodies, closed, stalled
// and absent servers, redirects, refusals, and answers that trickle or never end.

#include "CapturedLog.h"
#include "RealtimeDatabase.h"
#include "ScriptedHttpServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QSet>
#include <QThread>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

// Lines in failure messages as text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

using namespace vantrel;
using namespace vantrel::testing;
using Reply = ScriptedHttpServer::Reply;
using Then = Reply::Then;

namespace {

// The space makes the escaping visible: it goes on the wire as %20, while the digit at the end
// becomes the key 7 in the parent node.
const QString kNode = QStringLiteral("users/A B/instances/7");

QJsonObject document(int revision) { return {{QStringLiteral("pid"), 7}, {QStringLiteral("revision"), revision}}; }
// Bodies are compared byte for byte. QJsonObject keeps its keys sorted, so the text is
// predictable: document(1) gives {"pid":7,"revision":1}.
QByteArray compact(const QJsonObject &object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// Short time-outs and delays, so that a test sees many rounds.
RealtimeDatabaseOptions quick()
{
    // The tests depend on these numbers. The expected log lines spell them out ("within 1 s", "100
    // bytes/s", "within 3 s"), and the bounds on request counts follow from the delays, so a
    // changed value has to be carried through to both.
    RealtimeDatabaseOptions options;
    options.transferTimeoutMs = 1000;
    options.lowSpeedBytesPerSecond = 100;
    options.requestDeadlineMs = 3000;
    options.initialRetryDelayMs = 200;
    options.maxRetryDelayMs = 400;
    options.initialRefusalDelayMs = 1000;
    options.maxRefusalDelayMs = 2000;
    return options;
}

// Tests compare whole lines, so the prefix is part of what is checked.
QString line(const QString &text) { return QStringLiteral("🔥 [Firebase] ") + text; }

QString connectedLine(const ScriptedHttpServer &server)
{
    return line(QStringLiteral("Connected to the database at ") + server.authority());
}

// The reason is the only part that varies between kinds of failure. The port in the authority
// differs for each server, which is why the line is built from the server at hand.
QString unreachableLine(const ScriptedHttpServer &server, const QString &reason)
{
    return line(QStringLiteral("Database at ") + server.authority() + QStringLiteral(" unreachable: ") + reason
                + QStringLiteral("; retrying"));
}

const QString kRestored = line(QStringLiteral("Database connection restored"));


// A fresh log for each test. It outlives the client and servers, which are locals of the test
// body, so lines written while they shut down are still captured when TearDown reads them.
class DatabaseClientFaults : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // Paths carry the pairing code: no line may hold any part of one.
        for (const QString &text : log.lines()) {
            // Both the raw and the escaped form of the path are looked for. The 7 is searched with
            // its slash, since a bare digit could also occur in a port number.
            for (const char *part : {"users", "A B", "A%20B", "instances", "/7"})
                EXPECT_FALSE(text.contains(QLatin1String(part))) << text.toStdString();
        }
    }

    QString joined() const { return log.lines().join(QLatin1Char('\n')); }

    CapturedLog log;
};

// Waiting for idle after each change gives every one a request of its own and a fixed place in the
// list: three PUTs at 0 to 2, the PATCH at 3, the DELETE at 4.
TEST_F(DatabaseClientFaults, WritesWellFormedRequestsOverOneKeptConnection)
{
    ScriptedHttpServer server([](const auto &) { return Reply{ScriptedHttpServer::noContent()}; });
    auto database = makeRealtimeDatabase(server.url(), quick());
    ASSERT_NE(database, nullptr);
    for (int revision = 1; revision <= 3; ++revision) {
        database->setValue(kNode, document(revision));
        ASSERT_TRUE(database->waitUntilIdle(10000));
    }
    // Two children of one parent travel as a single PATCH to that parent, with the last path
    // segments, 8 and 9, as the keys of its body.
    database->setValues({{QStringLiteral("users/A B/instances/8"), document(8)},
                         {QStringLiteral("users/A B/instances/9"), document(9)}});
    ASSERT_TRUE(database->waitUntilIdle(10000));
    database->removeValue(kNode);
    ASSERT_TRUE(database->waitUntilIdle(10000));

    const auto requests = server.requests();
    // An assertion rather than an expectation, because the indexing below needs all five entries.
    ASSERT_EQ(requests.size(), 5);
    EXPECT_EQ(server.connections(), 1);
    const auto &put = requests[0];
    EXPECT_EQ(put.line(), "PUT /users/A%20B/instances/7.json?print=silent HTTP/1.1");
    EXPECT_EQ(put.header("Host"), server.authority().toLatin1());
    EXPECT_EQ(put.header("Content-Type"), "application/json");
    EXPECT_EQ(put.header("User-Agent"), "Vantrel-Monitor");
    EXPECT_EQ(put.header("Content-Length"), QByteArray::number(put.body.size()));
    // A header that was not sent reads as an empty array. Without Expect, the body is not held
    // back for an interim answer.
    EXPECT_EQ(put.header("Expect"), QByteArray());
    EXPECT_EQ(put.body, compact(document(1)));
    EXPECT_EQ(requests[2].body, compact(document(3)));

    const auto &patch = requests[3];
    EXPECT_EQ(patch.line(), "PATCH /users/A%20B/instances.json?print=silent HTTP/1.1");
    EXPECT_EQ(patch.body, "{\"8\":" + compact(document(8)) + ",\"9\":" + compact(document(9)) + "}");

    const auto &removal = requests[4];
    EXPECT_EQ(removal.line(), "DELETE /users/A%20B/instances/7.json?print=silent HTTP/1.1");
    // A removal carries no body and states no length either.
    EXPECT_EQ(removal.header("Content-Length"), QByteArray());
    EXPECT_TRUE(removal.body.isEmpty());

    EXPECT_EQ(log.lines(), QStringList{connectedLine(server)});
}

// The first answer has the shape under test; every later one is a plain 204.
struct Shape
{
    const char *name;
    Reply reply;
    const char *reason; // nullptr: the write was taken
};

// The buffer is reserved once for the full size. The large chunked answer below uses 40 chunks of
// 0x4000 bytes: 40 * 16384 = 655360 bytes of content, plus the framing of each chunk.
QByteArray repeated(const QByteArray &unit, int times)
{
    QByteArray bytes;
    bytes.reserve(unit.size() * times);
    for (int i = 0; i < times; ++i)
        bytes += unit;
    return bytes;
}

TEST_F(DatabaseClientFaults, ReadsAnswersOfEveryShapeAndRetriesWhatIsNoAnswer)
{
    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    // The shapes without a reason come first, then the failures. The sizes bracket the client's
    // limit on a body: 600000 and 655360 bytes must pass, a stated 50000000 must not. A close is a
    // valid end only where no length was given; with a stated length of 10 and three bytes
    // received, it is an answer cut short.
    const Shape shapes[] = {
        {"chunked, with an extension and a trailer",
         {ok + "Transfer-Encoding: chunked\r\n\r\n4;x=y\r\nnull\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n"},
         nullptr},
        {"an interim answer first", {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"}, nullptr},
        {"a stated length, then the close", {ok + "Content-Length: 4\r\nConnection: close\r\n\r\nnull", Then::Close},
         nullptr},
        {"HTTP/1.0", {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", Then::Close}, nullptr},
        {"a body until the close", {ok + "\r\nsomething", Then::Close}, nullptr},
        {"bare line feeds", {"HTTP/1.1 200 OK\nContent-Length: 2\n\nok"}, nullptr},
        {"a large body within bounds", {ok + "Content-Length: 600000\r\n\r\n" + QByteArray(600000, 'x')}, nullptr},
        {"a large chunked body within bounds",
         {ok + "Transfer-Encoding: chunked\r\n\r\n" + repeated("4000\r\n" + QByteArray(0x4000, 'x') + "\r\n", 40)
          + "0\r\n\r\n"},
         nullptr},
        {"a server error", {"HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"}, "HTTP 503"},
        {"not HTTP", {"SSH-2.0-OpenSSH_9.2\r\n", Then::Close}, "malformed answer"},
        {"a bad chunk size", {ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", Then::Close}, "malformed answer"},
        {"closed without a word", {{}, Then::Close}, "connection closed by the server"},
        {"reset without a word", {{}, Then::Reset}, "connection reset by the server"},
        {"reset in the middle of the head", {"HTTP/1.1 200 OK\r\nContent-", Then::Reset},
         "connection reset by the server"},
        {"a body cut short by the close", {ok + "Content-Length: 10\r\n\r\nabc", Then::Close}, "answer cut short"},
        {"a flood of headers", {ok, Then::KeepOpen, 0, {}, 0, "X-Flood: " + QByteArray(1000, 'a') + "\r\n"},
         "answer too large"},
        {"a huge body", {ok + "Content-Length: 50000000\r\n\r\n", Then::KeepOpen, 0, {}, 0, QByteArray(16384, 'x')},
         "answer too large"},
    };
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.name);
        // Empties the log, so that the lines compared below belong to this shape alone.
        log.take();
        // Only the very first request on the very first connection gets the shape. A retry, on
        // whichever connection it arrives, is answered with 204 and so succeeds.
        ScriptedHttpServer server([&shape](const ScriptedHttpServer::Request &request) {
            return request.connection == 0 && request.index == 0 ? shape.reply
                                                                 : Reply{ScriptedHttpServer::noContent()};
        });
        {
            // The inner block ends the client before the server's records and the log are read, so
            // that nothing more can be added to them.
            auto database = makeRealtimeDatabase(server.url(), quick());
            ASSERT_NE(database, nullptr);
            database->setValue(kNode, document(1));
            // For a failing shape this wait spans the failure, the retry delay and the second
            // attempt; the client is not idle while a write is waiting to be retried.
            EXPECT_TRUE(database->waitUntilIdle(15000));
            // The next write goes on the same connection unless the server ended it.
            database->setValue(kNode, document(2));
            EXPECT_TRUE(database->waitUntilIdle(15000));
        }
        const auto requests = server.requests();
        ASSERT_FALSE(requests.isEmpty());
        EXPECT_EQ(requests.last().body, compact(document(2)));
        if (shape.reason) {
            // With no answer taken before the failure, the first line is the unreachable one, and
            // the success after it reads as restored rather than connected. The three requests are
            // the failed write, its retry and the second write.
            EXPECT_EQ(log.lines(),
                      (QStringList{unreachableLine(server, QString::fromUtf8(shape.reason)), kRestored}));
            EXPECT_EQ(requests.size(), 3);
        } else {
            EXPECT_EQ(log.lines(), QStringList{connectedLine(server)});
            EXPECT_EQ(requests.size(), 2);
            // The connection is expected to end if the server closes it, if the answer is
            // HTTP/1.0, which does not persist by default, or if it says Connection: close. The
            // second write then needs a second connection. Otherwise, as with the bare line feeds,
            // the count stays at 1, which also shows that the body was read exactly to its end.
            const bool ended = shape.reply.then != Then::KeepOpen || shape.reply.bytes.startsWith("HTTP/1.0")
                               || shape.reply.bytes.contains("Connection: close");
            EXPECT_EQ(server.connections(), ended ? 2 : 1);
        }
    }
}

TEST_F(DatabaseClientFaults, ResendsWhenAKeptConnectionWasClosedUnderIt)
{
    // The first connection is dropped after its first answer, when the next request
    // arrives on it, without a word: that request goes again on a new connection.
    ScriptedHttpServer server([](const ScriptedHttpServer::Request &request) {
        // Index 1 is the second request on the first connection. The same silent close on a new
        // connection is reported as a failure in the shapes above; on a kept one it only means
        // that the connection had gone stale.
        if (request.connection == 0 && request.index == 1)
            return Reply{{}, Then::Close};
        return Reply{ScriptedHttpServer::noContent()};
    });
    auto database = makeRealtimeDatabase(server.url(), quick());
    ASSERT_NE(database, nullptr);
    database->setValue(kNode, document(1));
    ASSERT_TRUE(database->waitUntilIdle(10000));
    database->setValue(kNode, document(2));
    ASSERT_TRUE(database->waitUntilIdle(10000));
    EXPECT_EQ(server.connections(), 2);
    // The first write, the second one that got no answer, and the second one again.
    ASSERT_EQ(server.requests().size(), 3);
    EXPECT_EQ(server.requests().last().body, compact(document(2)));
    // The resend is not an outage: neither an unreachable nor a restored line may appear.
    EXPECT_EQ(log.lines(), QStringList{connectedLine(server)});
}

TEST_F(DatabaseClientFaults, ASilentServerTimesOutAndAnAbsentOneIsRefused)
{
    {
        // Atomic because the test changes it while the server may be reading it, and declared
        // before the server because the handler holds a reference to it.
        std::atomic<bool> silent{true};
        ScriptedHttpServer server([&silent](const auto &) {
            return silent ? Reply{{}, Then::Silent} : Reply{ScriptedHttpServer::noContent()};
        });
        RealtimeDatabaseOptions options = quick();
        options.requestDeadlineMs = 30000; // the silence is caught by the transfer time-out
        auto database = makeRealtimeDatabase(server.url(), options);
        ASSERT_NE(database, nullptr);
        database->setValue(kNode, document(1));
        // 500 ms is shorter than the transfer time-out of 1 s, so the write must still be under
        // way.
        EXPECT_FALSE(database->waitUntilIdle(500));
        // Several attempts may time out before the server is healed, yet they add no further
        // lines; the exact comparison below holds the client to that.
        EXPECT_TRUE(QTest::qWaitFor([&] { return log.lines().size() == 1; }, 20000));
        silent = false;
        ASSERT_TRUE(database->waitUntilIdle(20000));
        EXPECT_EQ(log.take(), (QStringList{unreachableLine(server, QStringLiteral("no answer within 1 s")), kRestored}));
    }
    {
        // Nobody listens: refused at once, and tried again and again, quietly.
        int port = 0;
        {
            // Borrows a port that was free a moment ago. The server is gone at the end of this
            // block, so connecting to the port is refused.
            ScriptedHttpServer reserved([](const auto &) { return Reply{}; });
            port = reserved.port();
        }
        auto database = makeRealtimeDatabase(QStringLiteral("http://127.0.0.1:%1").arg(port), quick());
        ASSERT_NE(database, nullptr);
        database->setValue(kNode, document(1));
        // With delays of 200 to 400 ms, 1.5 s leaves room for several refused attempts. The write
        // stays pending throughout, and there is still just one line.
        EXPECT_FALSE(database->waitUntilIdle(1500));
        EXPECT_EQ(database->pendingCount(), 1);
        EXPECT_EQ(log.take(),
                  QStringList{line(QStringLiteral("Database at 127.0.0.1:%1 unreachable: connection refused; retrying")
                                       .arg(port))});
    }
}

// An answer that trickles, or that never ends, must not hold its node for ever: it
// ends as a failure, said once, and is tried again with back-off until the server
// answers properly.
TEST_F(DatabaseClientFaults, TricklingAndEndlessAnswersEndAndAreRetriedWithBackOff)
{
    // The head of a body that never ends: no chunk of size 0 follows in the cases that use it.
    const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each case is built to hit one limit before the others. One byte per 400 ms is 2.5 bytes/s,
    // far below 100, and the 30 s deadline keeps out of the way. The slow endless body sends 38
    // bytes every 20 ms, about 1900 bytes/s, so only the 3 s deadline can stop it. The fast one
    // has no pause and outgrows the size limit before those 3 s are over.
    const struct {
        const char *name;
        Reply reply;
        int deadlineMs;
        const char *reason;
    } cases[] = {
        {"a head one byte at a time", {{}, Then::KeepOpen, 0, "HTTP/1.1 200 OK\r\nX-Slow: " + QByteArray(4000, 'a'), 400},
         30000, "no answer within 1 s"},
        {"a body one byte at a time",
         {"HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n", Then::KeepOpen, 0, QByteArray(4000, 'x'), 400}, 30000,
         "answer slower than 100 bytes/s for 1 s"},
        {"a body without end, slowly",
         {chunked, Then::KeepOpen, 0, {}, 0, "20\r\n" + QByteArray(0x20, 'x') + "\r\n", 20}, 3000,
         "no complete answer within 3 s"},
        {"a body without end, fast",
         {chunked, Then::KeepOpen, 0, {}, 0, "4000\r\n" + QByteArray(0x4000, 'x') + "\r\n"}, 3000,
         "answer too large"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.take();
        // Declared before the server, whose handler reads it through a reference.
        std::atomic<bool> healed{false};
        ScriptedHttpServer server([&](const auto &) { return healed ? Reply{ScriptedHttpServer::noContent()} : c.reply; });
        RealtimeDatabaseOptions options = quick();
        options.requestDeadlineMs = c.deadlineMs;
        auto database = makeRealtimeDatabase(server.url(), options);
        ASSERT_NE(database, nullptr);
        database->setValue(kNode, document(1));
        // The first line appears once the first attempt has been given up, which takes the
        // time-out, the deadline or the size limit of the case.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !log.lines().isEmpty(); }, 30000));
        // Tried again, after a delay rather than at once.
        ASSERT_TRUE(server.waitForRequests(2, 30000));
        const int before = int(server.requests().size());
        QThread::msleep(2000);
        // Even if each attempt failed at once and the delay never grew, 2000 / 200 + 1 = 11
        // requests would be the most that fit into the pause.
        EXPECT_LE(server.requests().size() - before, 2000 / quick().initialRetryDelayMs + 1);
        // Newer states replace the one in trouble.
        database->setValue(kNode, document(2));
        healed = true;
        ASSERT_TRUE(database->waitUntilIdle(40000));
        // The older state was replaced while it waited, so the request that finally succeeds
        // carries revision 2.
        EXPECT_EQ(server.requests().last().body, compact(document(2)));
        EXPECT_EQ(log.lines(), (QStringList{unreachableLine(server, QString::fromUtf8(c.reason)), kRestored}));
    }
}

TEST_F(DatabaseClientFaults, NeverFollowsARedirectAndTriesAgainOnlyAfterALongWait)
{
    // Would accept the write if the client came here, so an empty request list at the end proves
    // that the redirect was not followed.
    ScriptedHttpServer elsewhere([](const auto &) { return Reply{ScriptedHttpServer::noContent()}; });
    std::atomic<bool> moved{true};
    // A 307 asks for the same method and body at the new address, which makes it the redirect most
    // easily followed by mistake for a write.
    const QByteArray redirect = "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + elsewhere.url().toLatin1()
                                + "/users/A%20B/instances/7.json?print=silent\r\nContent-Length: 0\r\n\r\n";
    ScriptedHttpServer server([&](const auto &) { return moved ? Reply{redirect} : Reply{ScriptedHttpServer::noContent()}; });
    auto database = makeRealtimeDatabase(server.url(), quick());
    ASSERT_NE(database, nullptr);
    // Written every 100 ms for 2.5 s: held back 1 s after the first refusal, then 2 s.
    QElapsedTimer writing;
    writing.start();
    int tick = 0;
    while (writing.elapsed() < 2500) {
        database->setValue(kNode, document(++tick));
        QThread::msleep(100);
    }
    // Attempts fall at about 0 s and 1 s, and the next is due at about 3 s, after the loop. That
    // makes two, with one more allowed for timing. Some 25 writes were made meanwhile, so new
    // values must not cut the wait short.
    EXPECT_LE(server.requests().size(), 3);
    EXPECT_GE(server.requests().size(), 2);
    // Later values for the same node replace the waiting one instead of queueing behind it.
    EXPECT_EQ(database->pendingCount(), 1);
    moved = false;
    ASSERT_TRUE(database->waitUntilIdle(10000));
    EXPECT_EQ(server.requests().last().body, compact(document(tick)));
    EXPECT_TRUE(elsewhere.requests().isEmpty());
    // A refusal is still an answer, so the connected line comes first, and the recovery is worded
    // as changes being accepted rather than as a connection restored.
    EXPECT_EQ(log.lines(),
              (QStringList{connectedLine(server),
                           line(QStringLiteral("Database refused a change (HTTP 307): a redirect, not followed; "
                                               "retrying with a long back-off")),
                           line(QStringLiteral("Database accepts changes again"))}));
}

// The database's rules refuse every write: one clear line, and a few requests rather
// than one per node and tick; once the rules allow them, the newest states land.
TEST_F(DatabaseClientFaults, WritesTheRulesRefuseBackOffAndSayItOnce)
{
    // Both statuses must lead to the same wording and the same back-off.
    for (const int status : {401, 403}) {
        SCOPED_TRACE(status);
        log.take();
        std::atomic<bool> refusing{true};
        const QByteArray body = "{\"error\" : \"Permission denied\"}";
        // The length is taken from the body itself, so that the answer is complete and the
        // connection can be kept.
        const QByteArray refusal = "HTTP/1.1 " + QByteArray::number(status)
                                   + " Refused\r\nContent-Type: application/json\r\nContent-Length: "
                                   + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        ScriptedHttpServer server(
            [&](const auto &) { return refusing ? Reply{refusal} : Reply{ScriptedHttpServer::noContent()}; });
        auto database = makeRealtimeDatabase(server.url(), quick());
        ASSERT_NE(database, nullptr);
        // Three instances, written every 100 ms for 3 s, as the monitor's ticks would.
        QList<QPair<QString, QJsonObject>> last;
        QElapsedTimer writing;
        writing.start();
        // The revision encodes tick and instance: tick 2 for pid 3 gives 23. The three bodies of a
        // tick therefore differ, and a body left over from an earlier tick is recognisable.
        for (int tick = 1; writing.elapsed() < 3000; ++tick) {
            last.clear();
            for (int pid = 1; pid <= 3; ++pid)
                last.append({QStringLiteral("users/A B/instances/%1").arg(pid), document(tick * 10 + pid)});
            database->setValues(last);
            QThread::msleep(100);
        }
        // The batch, each node alone, and then each node after 1 s and after 2 s more.
        EXPECT_LE(server.requests().size(), 1 + 3 * 3) << server.requests().size();
        EXPECT_EQ(database->pendingCount(), 3);
        refusing = false;
        ASSERT_TRUE(database->waitUntilIdle(10000));
        // Compared as sets, because the order in which the three nodes are retried does not
        // matter. Each body must be a single document, which shows that the nodes are still sent
        // one by one after the refused batch.
        QSet<QByteArray> landed;
        for (const auto &request : server.requests().mid(server.requests().size() - 3))
            landed << request.body;
        QSet<QByteArray> newest;
        for (const auto &[path, doc] : last)
            newest << compact(doc);
        EXPECT_EQ(landed, newest);
        EXPECT_EQ(log.lines(), (QStringList{connectedLine(server),
                                            line(QStringLiteral("Database refused a change (HTTP %1): its rules do "
                                                                "not allow the write; retrying with a long back-off")
                                                     .arg(status)),
                                            line(QStringLiteral("Database accepts changes again"))}))
            << joined().toStdString();
    }
}

TEST_F(DatabaseClientFaults, ManyRequestsAtOnceShareAFewConnections)
{
    // The delay of 100 ms makes the requests overlap; with instant answers a single connection
    // might serve them all.
    ScriptedHttpServer server([](const auto &) { return Reply{ScriptedHttpServer::noContent(), Then::KeepOpen, 100}; });
    auto database = makeRealtimeDatabase(server.url(), quick());
    ASSERT_NE(database, nullptr);
    // Under different parents, so that each goes on its own.
    QList<QPair<QString, QJsonObject>> documents;
    for (int i = 0; i < 12; ++i)
        documents.append({QStringLiteral("users/A B/n%1/x").arg(i), document(i)});
    database->setValues(documents);
    ASSERT_TRUE(database->waitUntilIdle(20000));
    EXPECT_EQ(server.requests().size(), 12);
    // At most four connections for twelve requests, so they have to be reused, and at least two,
    // so the requests really run side by side.
    EXPECT_LE(server.connections(), 4);
    EXPECT_GE(server.connections(), 2);
}

// Proxy settings of the environment are for the network, never for this machine.
TEST_F(DatabaseClientFaults, TalksToThisMachineWithoutAProxy)
{
    ScriptedHttpServer server([](const auto &) { return Reply{ScriptedHttpServer::noContent()}; });
    // All of these point to a local port that is not the scripted server's. A client that obeyed
    // them would never reach the server, and the request count below would be 0.
    const char *variables[] = {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
    for (const char *variable : variables)
        qputenv(variable, "http://127.0.0.1:9");
    // An exemption for loopback inherited from the environment would let the test pass without the
    // client doing anything itself.
    qunsetenv("NO_PROXY");
    qunsetenv("no_proxy");
    {
        // Created after the variables are set and destroyed before they are removed, so the client
        // lives entirely under them.
        auto database = makeRealtimeDatabase(server.url(), quick());
        ASSERT_NE(database, nullptr);
        database->setValue(kNode, document(1));
        EXPECT_TRUE(database->waitUntilIdle(10000));
    }
    for (const char *variable : variables)
        qunsetenv(variable);
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_EQ(log.lines(), QStringList{connectedLine(server)});
}

// How often the client's thread has been scheduled: each wake-up counts once.
qint64 clientThreadRuns()
{
    // Linux lists one directory here for each thread of the process.
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile name(tasks.filePath(task + QStringLiteral("/comm")));
        // The kernel cuts thread names to 15 characters, which is why the name ends in the middle
        // of a word. The trim removes the line feed after it.
        if (!name.open(QIODevice::ReadOnly) || name.readAll().trimmed() != "vantrel-databas")
            continue;
        QFile stat(tasks.filePath(task + QStringLiteral("/schedstat")));
        if (!stat.open(QIODevice::ReadOnly))
            return -1;
        // The three fields are the time spent running, the time spent waiting to run, and the
        // number of time slices; the last is the count wanted. -1 stands for a thread not found or
        // figures not readable, and the test asserts against it.
        const QList<QByteArray> fields = stat.readAll().trimmed().split(' ');
        return fields.size() == 3 ? fields[2].toLongLong() : -1;
    }
    return -1;
}

// An idle client sleeps until there is work: no timer wakes it, and its connection
// stays open for the next write.
TEST_F(DatabaseClientFaults, AnIdleClientIsNeverWoken)
{
    if (!QFile::exists(QStringLiteral("/proc/self/task")))
        GTEST_SKIP() << "needs /proc";
    ScriptedHttpServer server([](const auto &) { return Reply{ScriptedHttpServer::noContent()}; });
    auto database = makeRealtimeDatabase(server.url(), quick());
    ASSERT_NE(database, nullptr);
    database->setValue(kNode, document(1));
    ASSERT_TRUE(database->waitUntilIdle(10000));
    // Idle is reported before the thread has necessarily gone back to sleep; this pause keeps its
    // last steps out of the count.
    QThread::msleep(200);
    const qint64 before = clientThreadRuns();
    ASSERT_GE(before, 0);
    QThread::msleep(3000);
    // Exact equality: a single wake-up in 3 s is a failure. The pause is also longer than the
    // transfer time-out and as long as the request deadline, so a timer left over from the
    // finished request would show.
    EXPECT_EQ(clientThreadRuns(), before);
    database->setValue(kNode, document(2));
    ASSERT_TRUE(database->waitUntilIdle(10000));
    // The second write went over the connection that had stayed open through the pause.
    EXPECT_EQ(server.connections(), 1);
}

} // namespace
