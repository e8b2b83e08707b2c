// The database client against a real Firebase-compatible server (started by
// tests/support/with-firebase-server.sh), read back through the official JS SDK
// the way the phone companion reads.

#include "ChildProcesses.h"
#include "Log.h"
#include "RealtimeDatabase.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

// Values in failure messages as JSON.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QJsonValue &value, std::ostream *out)
{
    *out << QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).toStdString();
}
QT_END_NAMESPACE

using namespace vantrel;

namespace {

QString env(const char *name) { return qEnvironmentVariable(name); }

// Reads a node through the official SDK: its value, or undefined when the read failed.
QJsonValue readNode(const QString &path)
{
    QProcess node;
    node.start(QStringLiteral("node"), {env("VANTREL_TEST_COMPANION_DIR") + QStringLiteral("/read-node.mjs"),
                                        env("VANTREL_TEST_DATABASE_URL"), path, QStringLiteral("20000")});
    if (!node.waitForFinished(40000) || node.exitCode() != 0) {
        ADD_FAILURE() << "read-node failed: " << node.readAllStandardError().toStdString();
        return QJsonValue(QJsonValue::Undefined);
    }
    // Wrapped, since a bare null or number is no JSON document for Qt.
    const QJsonDocument wrapped = QJsonDocument::fromJson("[" + node.readAllStandardOutput() + "]");
    return wrapped.isArray() ? wrapped.array().at(0) : QJsonValue(QJsonValue::Undefined);
}

QJsonObject instanceDocument(qint64 pid, const QString &status, int revision, bool withTimes = true)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QJsonObject document{
        {QStringLiteral("pid"), pid},
        {QStringLiteral("cpu"), 12.3},
        {QStringLiteral("memory"), 300 + revision},
        {QStringLiteral("status"), status},
        {QStringLiteral("command"), QStringLiteral("claude --resume \"fix ünïcode\"")},
        {QStringLiteral("name"), QStringLiteral("Claude 1")},
        {QStringLiteral("timestamp"), now},
    };
    if (withTimes) {
        document.insert(QStringLiteral("stateChangeTime"), now - 4000);
        document.insert(QStringLiteral("runningStartTime"), now - 9000);
    }
    return document;
}

QString newPairingCode()
{
    return QStringLiteral("VNT-%1-%2")
        .arg(QRandomGenerator::global()->bounded(100, 1000))
        .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'))
        .toUpper();
}

void signalServer(int signal)
{
    ASSERT_EQ(::kill(pid_t(env("VANTREL_TEST_FIREBASE_PID").toLongLong()), signal), 0);
}

// Whatever a failing test leaves behind, the server runs again for the next one.
struct ServerRestorer
{
    ~ServerRestorer()
    {
        const pid_t pid = pid_t(env("VANTREL_TEST_FIREBASE_PID").toLongLong());
        ::kill(pid, SIGCONT);
        ::kill(pid, SIGUSR2);
    }
};

class RealServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(env("VANTREL_TEST_DATABASE_URL").isEmpty())
            << "run through tests/support/with-firebase-server.sh";
        setLogSink([this](const QString &line) {
            std::lock_guard<std::mutex> lock(m_linesMutex);
            m_lines << line;
            fprintf(stderr, "[log] %s\n", qPrintable(line));
        });
    }

    void TearDown() override
    {
        setLogSink(nullptr);
        // Paths carry the pairing code: neither may reach the log.
        for (const QString &line : lines()) {
            EXPECT_FALSE(line.contains(QLatin1String("users")) || line.contains(QLatin1String("instances")))
                << line.toStdString();
            for (const QString &code : m_codes)
                EXPECT_FALSE(line.contains(code)) << line.toStdString();
        }
    }

    QString code()
    {
        m_codes << newPairingCode();
        return m_codes.last();
    }

    QStringList lines() const
    {
        std::lock_guard<std::mutex> lock(m_linesMutex);
        return m_lines;
    }

    int linesContaining(const QString &text) const { return int(lines().filter(text).size()); }

    QStringList m_codes;

private:
    mutable std::mutex m_linesMutex;
    QStringList m_lines;
};

TEST(DatabaseClient, ChoosesItsUrlAndRefusesUnsafeOnes)
{
    qputenv("VANTREL_DATABASE_URL", "https://vantrel-test.firebaseio.com");
    EXPECT_EQ(configuredDatabaseUrl(), QStringLiteral("https://vantrel-test.firebaseio.com"));
    qunsetenv("VANTREL_DATABASE_URL");
    EXPECT_EQ(configuredDatabaseUrl(), QStringLiteral(VANTREL_EXPECTED_BUILD_DATABASE_URL));

    QStringList lines;
    setLogSink([&lines](const QString &line) { lines << line; });
    EXPECT_EQ(makeRealtimeDatabase(QString()), nullptr);
    EXPECT_EQ(lines.size(), 0);
    EXPECT_EQ(makeRealtimeDatabase(QStringLiteral("http://vantrel-test.firebaseio.com")), nullptr);
    EXPECT_EQ(makeRealtimeDatabase(QStringLiteral("ftp://127.0.0.1/")), nullptr);
    EXPECT_NE(makeRealtimeDatabase(QStringLiteral("https://vantrel-test.firebaseio.com")), nullptr);
    EXPECT_NE(makeRealtimeDatabase(QStringLiteral("http://127.0.0.1:9")), nullptr);
    setLogSink(nullptr);
    EXPECT_EQ(lines.size(), 2);
    EXPECT_FALSE(lines.join(QLatin1Char('\n')).contains(QLatin1String("firebaseio")));
}

TEST_F(RealServer, WritesReplacesAndRemovesInstanceDocuments)
{
    auto database = makeRealtimeDatabase(env("VANTREL_TEST_DATABASE_URL"));
    ASSERT_NE(database, nullptr);
    const QString instances = QStringLiteral("users/") + code() + QStringLiteral("/instances/");

    const QJsonObject first = instanceDocument(4242, QStringLiteral("running"), 1);
    database->setValue(instances + QStringLiteral("4242"), first);
    database->setValue(instances + QStringLiteral("4343"), instanceDocument(4343, QStringLiteral("idle"), 1));
    ASSERT_TRUE(database->waitUntilIdle(20000));
    EXPECT_EQ(readNode(instances + QStringLiteral("4242")), QJsonValue(first));

    // A write replaces the node whole: keys the new document lacks disappear.
    const QJsonObject second = instanceDocument(4242, QStringLiteral("done"), 2, false);
    database->setValue(instances + QStringLiteral("4242"), second);
    ASSERT_TRUE(database->waitUntilIdle(20000));
    EXPECT_EQ(readNode(instances + QStringLiteral("4242")), QJsonValue(second));

    database->removeValue(instances + QStringLiteral("4242"));
    ASSERT_TRUE(database->waitUntilIdle(20000));
    const QJsonValue left = readNode(instances.chopped(1));
    ASSERT_TRUE(left.isObject());
    EXPECT_EQ(left.toObject().keys(), QStringList{QStringLiteral("4343")});

    EXPECT_EQ(lines(), QStringList{QStringLiteral("🔥 [Firebase] Connected to the database at ")
                                   + QUrl(env("VANTREL_TEST_DATABASE_URL")).authority()});
}

// Reads: the node's JSON, null for an absent one, nothing for what is larger than asked.
TEST_F(RealServer, ReadsANodeWithinItsBound)
{
    auto database = makeRealtimeDatabase(env("VANTREL_TEST_DATABASE_URL"));
    ASSERT_NE(database, nullptr);
    const QString user = QStringLiteral("users/") + code();
    const QJsonObject document = instanceDocument(4242, QStringLiteral("idle"), 1);
    database->setValue(user + QStringLiteral("/instances/4242"), document);
    ASSERT_TRUE(database->waitUntilIdle(20000));

    const auto read = [&](const QString &path, qint64 maxBytes) {
        std::promise<std::optional<QByteArray>> answer;
        database->readValue(path, maxBytes, [&](std::optional<QByteArray> json) { answer.set_value(json); });
        auto future = answer.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return future.get();
    };
    const auto whole = read(user + QStringLiteral("/instances/4242"), 16 * 1024);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(QJsonDocument::fromJson(*whole).object(), document);
    EXPECT_EQ(read(user + QStringLiteral("/keys"), 16 * 1024), std::optional<QByteArray>("null"));
    EXPECT_EQ(read(user + QStringLiteral("/instances/4242"), 20), std::nullopt);
}

TEST_F(RealServer, EncodesEachPathSegment)
{
    auto database = makeRealtimeDatabase(env("VANTREL_TEST_DATABASE_URL"));
    ASSERT_NE(database, nullptr);
    // Characters a URL path cannot carry as they are, and one ("%41") that a second
    // decoding would turn into "A".
    m_codes << QStringLiteral("Ünï cødé %41+?&=;€✓");
    const QString path = QStringLiteral("users/") + m_codes.last() + QStringLiteral("/instances/77");
    const QJsonObject document = instanceDocument(77, QStringLiteral("idle"), 1);
    database->setValue(path, document);
    ASSERT_TRUE(database->waitUntilIdle(20000));

    EXPECT_EQ(readNode(path), QJsonValue(document));
    const QJsonValue users = readNode(QStringLiteral("users"));
    ASSERT_TRUE(users.isObject());
    EXPECT_TRUE(users.toObject().contains(m_codes.last()));
    for (const QString &key : users.toObject().keys())
        EXPECT_FALSE(key.contains(QLatin1String("%C3")) || key.contains(QLatin1String("cødé A"))) << key.toStdString();
}

TEST_F(RealServer, DropsRefusedChangesSaysSoOnceAndHoldsTheirNodeBack)
{
    RealtimeDatabaseOptions options;
    options.initialRefusalDelayMs = 1500;
    options.maxRefusalDelayMs = 3000;
    auto database = makeRealtimeDatabase(env("VANTREL_TEST_DATABASE_URL"), options);
    ASSERT_NE(database, nullptr);
    const QString instances = QStringLiteral("users/") + code() + QStringLiteral("/instances/");

    // "." is not allowed in a key: the database answers 400, and asking again with the
    // same change cannot help, so it is dropped.
    database->setValue(instances + QStringLiteral("12.5"), instanceDocument(12, QStringLiteral("idle"), 1));
    ASSERT_TRUE(database->waitUntilIdle(5000)) << "a change refused for what it is must not be retried";
    // The node's next change waits a while instead of going at once, every tick.
    for (int revision = 2; revision <= 4; ++revision)
        database->setValue(instances + QStringLiteral("12.5"), instanceDocument(12, QStringLiteral("idle"), revision));
    EXPECT_FALSE(database->waitUntilIdle(700));
    EXPECT_EQ(database->pendingCount(), 1);
    ASSERT_TRUE(database->waitUntilIdle(5000));

    // Other nodes go on meanwhile.
    const QJsonObject document = instanceDocument(12, QStringLiteral("idle"), 4);
    database->setValue(instances + QStringLiteral("12"), document);
    ASSERT_TRUE(database->waitUntilIdle(20000));
    EXPECT_EQ(readNode(instances + QStringLiteral("12")), QJsonValue(document));

    EXPECT_EQ(linesContaining(QStringLiteral("refused a change (HTTP 400); dropped")), 1);
    EXPECT_EQ(lines().size(), 2) << lines().join(QLatin1Char('\n')).toStdString();
}

// The writes of one sync travel together; a child the database refuses must not
// take the others down with it.
TEST_F(RealServer, WritesTogetherAndARefusedChildHoldsNoOtherBack)
{
    auto database = makeRealtimeDatabase(env("VANTREL_TEST_DATABASE_URL"));
    ASSERT_NE(database, nullptr);
    const QString instances = QStringLiteral("users/") + code() + QStringLiteral("/instances/");
    const QJsonObject first = instanceDocument(21, QStringLiteral("running"), 1);
    const QJsonObject second = instanceDocument(22, QStringLiteral("idle"), 1);
    database->setValues({{instances + QStringLiteral("21"), first},
                         {instances + QStringLiteral("12.5"), instanceDocument(12, QStringLiteral("idle"), 1)},
                         {instances + QStringLiteral("22"), second}});
    ASSERT_TRUE(database->waitUntilIdle(20000));
    EXPECT_EQ(readNode(instances + QStringLiteral("21")), QJsonValue(first));
    EXPECT_EQ(readNode(instances + QStringLiteral("22")), QJsonValue(second));
    EXPECT_EQ(linesContaining(QStringLiteral("refused a change (HTTP 400); dropped")), 1);

    // A removal queued behind a write of the same node still wins.
    database->setValue(instances + QStringLiteral("21"), instanceDocument(21, QStringLiteral("done"), 2));
    database->removeValue(instances + QStringLiteral("21"));
    const QJsonObject later = instanceDocument(22, QStringLiteral("idle"), 2);
    database->setValue(instances + QStringLiteral("22"), later);
    ASSERT_TRUE(database->waitUntilIdle(20000));
    EXPECT_EQ(readNode(instances + QStringLiteral("21")), QJsonValue(QJsonValue::Null));
    EXPECT_EQ(readNode(instances + QStringLiteral("22")), QJsonValue(later));
}

// Changes of overlapping nodes reach the server in the order they were made: the
// server is stalled so that the first request is surely under way when the next is made.
TEST_F(RealServer, KeepsTheOrderOfChangesToOverlappingNodes)
{
    ServerRestorer restorer;
    auto database = makeRealtimeDatabase(env("VANTREL_TEST_DATABASE_URL"));
    ASSERT_NE(database, nullptr);
    const QString branch = QStringLiteral("users/") + code();
    const QString instances = branch + QStringLiteral("/instances");
    database->setValue(instances + QStringLiteral("/1"), instanceDocument(1, QStringLiteral("idle"), 0));
    ASSERT_TRUE(database->waitUntilIdle(20000));

    // The children written together, then the whole branch removed: the branch is gone.
    signalServer(SIGSTOP);
    database->setValues({{instances + QStringLiteral("/1"), instanceDocument(1, QStringLiteral("idle"), 1)},
                         {instances + QStringLiteral("/2"), instanceDocument(2, QStringLiteral("idle"), 1)}});
    QThread::msleep(300);
    database->removeValue(branch);
    signalServer(SIGCONT);
    ASSERT_TRUE(database->waitUntilIdle(20000));
    EXPECT_EQ(readNode(branch), QJsonValue(QJsonValue::Null));

    // The parent replaced by exactly a set of children, then children written: all there.
    // (Pids far from 0, or the SDK would read the node as an array.)
    const QJsonObject kept = instanceDocument(303, QStringLiteral("idle"), 1);
    signalServer(SIGSTOP);
    database->setValue(instances, QJsonObject{{QStringLiteral("303"), kept},
                                              {QStringLiteral("304"), instanceDocument(304, QStringLiteral("idle"), 1)}});
    QThread::msleep(300);
    const QJsonObject four = instanceDocument(304, QStringLiteral("running"), 2);
    const QJsonObject five = instanceDocument(305, QStringLiteral("idle"), 2);
    database->setValues({{instances + QStringLiteral("/304"), four}, {instances + QStringLiteral("/305"), five}});
    signalServer(SIGCONT);
    ASSERT_TRUE(database->waitUntilIdle(20000));
    EXPECT_EQ(readNode(instances), QJsonValue(QJsonObject{{QStringLiteral("303"), kept},
                                                          {QStringLiteral("304"), four},
                                                          {QStringLiteral("305"), five}}));
    EXPECT_EQ(lines().size(), 1) << lines().join(QLatin1Char('\n')).toStdString();
}

// Writes like the monitor does, from a thread without an event loop, while the server is
// out of reach; checks that no call waits and that pending work stays one slot per node.
class Feeder
{
public:
    Feeder(RealtimeDatabase &database, const QString &instances, int ticks,
           std::function<void(RealtimeDatabase &, int)> extra)
        : m_thread([this, &database, instances, ticks, extra] {
              for (int tick = 1; tick <= ticks; ++tick) {
                  QElapsedTimer call;
                  call.start();
                  m_last[0] = instanceDocument(101, QStringLiteral("running"), tick);
                  m_last[1] = instanceDocument(102, QStringLiteral("idle"), tick);
                  database.setValue(instances + QStringLiteral("101"), m_last[0]);
                  database.setValue(instances + QStringLiteral("102"), m_last[1]);
                  extra(database, tick);
                  m_longestCallMs = std::max<qint64>(m_longestCallMs, call.elapsed());
                  m_mostPending = std::max(m_mostPending.load(), database.pendingCount());
                  QThread::msleep(50);
              }
          })
    {
    }
    ~Feeder() { finish(); }
    void finish()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    QJsonObject m_last[2];
    std::atomic<qint64> m_longestCallMs{0};
    std::atomic<int> m_mostPending{0};

private:
    std::thread m_thread;
};

TEST_F(RealServer, RidesOutStalledAndClosedServerAndConverges)
{
    ServerRestorer restorer;
    RealtimeDatabaseOptions options;
    options.transferTimeoutMs = 2000;
    options.initialRetryDelayMs = 200;
    options.maxRetryDelayMs = 1000;
    auto database = makeRealtimeDatabase(env("VANTREL_TEST_DATABASE_URL"), options);
    ASSERT_NE(database, nullptr);
    const QString instances = QStringLiteral("users/") + code() + QStringLiteral("/instances/");
    database->setValue(instances + QStringLiteral("103"), instanceDocument(103, QStringLiteral("idle"), 0));
    ASSERT_TRUE(database->waitUntilIdle(20000));

    // Stalled: requests hang until the transfer time-out. 103 gets a write that is stuck
    // on the wire and then a removal; 104 is written and removed back to back.
    signalServer(SIGSTOP);
    {
        Feeder feeder(*database, instances, 120, [&instances](RealtimeDatabase &db, int tick) {
            if (tick == 5)
                db.setValue(instances + QStringLiteral("103"), instanceDocument(103, QStringLiteral("done"), tick));
            if (tick == 10)
                db.removeValue(instances + QStringLiteral("103"));
            if (tick == 20) {
                db.setValue(instances + QStringLiteral("104"), instanceDocument(104, QStringLiteral("idle"), tick));
                db.removeValue(instances + QStringLiteral("104"));
            }
        });
        feeder.finish();
        EXPECT_GT(database->pendingCount(), 0);
        // How soon a stall is noticed depends on how much was sent before it.
        QElapsedTimer waited;
        waited.start();
        while (linesContaining(QStringLiteral("unreachable")) == 0 && waited.elapsed() < 20000)
            QThread::msleep(50);
        signalServer(SIGCONT);
        ASSERT_TRUE(database->waitUntilIdle(30000));

        EXPECT_LT(feeder.m_longestCallMs, 500);
        EXPECT_LE(feeder.m_mostPending, 4);
        const QJsonObject expected{{QStringLiteral("101"), feeder.m_last[0]},
                                   {QStringLiteral("102"), feeder.m_last[1]}};
        EXPECT_EQ(readNode(instances.chopped(1)), QJsonValue(expected));
    }
    // A stopped server's kernel still takes connections until its backlog is full: the
    // stall shows as no answer, or, after enough requests, as no connection. Said once.
    EXPECT_EQ(linesContaining(QStringLiteral("unreachable: no answer within 2 s; retrying"))
                  + linesContaining(QStringLiteral("unreachable: no connection within 2 s; retrying")),
              1);
    EXPECT_EQ(linesContaining(QStringLiteral("Database connection restored")), 1);

    // Closed: connections are refused at once, and the retries back off.
    signalServer(SIGUSR1);
    {
        Feeder feeder(*database, instances, 60, [&instances](RealtimeDatabase &db, int tick) {
            if (tick == 30)
                db.removeValue(instances + QStringLiteral("102"));
        });
        feeder.finish();
        signalServer(SIGUSR2);
        ASSERT_TRUE(database->waitUntilIdle(30000));

        EXPECT_LT(feeder.m_longestCallMs, 500);
        EXPECT_LE(feeder.m_mostPending, 2);
        // 102 was written again after its removal, so it stays.
        const QJsonObject expected{{QStringLiteral("101"), feeder.m_last[0]},
                                   {QStringLiteral("102"), feeder.m_last[1]}};
        EXPECT_EQ(readNode(instances.chopped(1)), QJsonValue(expected));
    }
    // Refused, or, for a request that met the port as it closed, closed under it, or a
    // failed connect whose system error libcurl did not keep: said once.
    EXPECT_EQ(linesContaining(QStringLiteral("unreachable: connection refused; retrying"))
                  + linesContaining(QStringLiteral("unreachable: connection closed by the server; retrying"))
                  + linesContaining(QStringLiteral("unreachable: connection reset by the server; retrying"))
                  + linesContaining(QStringLiteral("unreachable: could not connect; retrying")),
              1);
    EXPECT_EQ(linesContaining(QStringLiteral("Database connection restored")), 2);
    EXPECT_EQ(lines().size(), 5) << lines().join(QLatin1Char('\n')).toStdString();
}

// Runs a program to the end; false (with its output reported) when it fails.
bool run(const QString &directory, const QString &program, const QStringList &arguments)
{
    const vantrel::testing::ToolRun tool = vantrel::testing::runToolForOutput(program, arguments, 60000, directory);
    if (tool.status == 0)
        return true;
    ADD_FAILURE() << program.toStdString() << " failed: " << tool.output.toStdString();
    return false;
}

// The made-up name of an https database that only the test proxy resolves.
const QString kProxiedHost = QStringLiteral("db.vantrel.test");

// A private authority, and a server certificate it signed for 127.0.0.1 and kProxiedHost.
struct TestAuthority
{
    QTemporaryDir dir;
    QString certificate() const { return dir.filePath(QStringLiteral("server.pem")); }
    QString key() const { return dir.filePath(QStringLiteral("server.key")); }
    QByteArray authorityPem() const
    {
        QFile file(dir.filePath(QStringLiteral("ca.pem")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    bool create()
    {
        if (!dir.isValid())
            return false;
        const QString ec = QStringLiteral("ec_paramgen_curve:prime256v1");
        QFile extensions(dir.filePath(QStringLiteral("server.ext")));
        if (!extensions.open(QIODevice::WriteOnly))
            return false;
        extensions.write("subjectAltName=IP:127.0.0.1,DNS:" + kProxiedHost.toLatin1()
                         + "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                           "extendedKeyUsage=serverAuth\n");
        extensions.close();
        return run(dir.path(), QStringLiteral("openssl"),
                   {"req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                    "-days", "2", "-subj", "/CN=Vantrel Test Authority", "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"})
               && run(dir.path(), QStringLiteral("openssl"),
                      {"req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", "server.key", "-out", "server.csr",
                       "-subj", "/CN=127.0.0.1"})
               && run(dir.path(), QStringLiteral("openssl"),
                      {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                       "-out", "server.pem", "-days", "2", "-extfile", "server.ext"});
    }
};

// A test tool of tests/companion, running until its standard input closes; prints
// "listening URL" when ready, and its later lines are kept.
class CompanionTool
{
public:
    CompanionTool(const QString &script, const QStringList &arguments)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("node"), QStringList{env("VANTREL_TEST_COMPANION_DIR") + '/' + script} + arguments);
        if (!m_process.waitForStarted(10000))
            return;
        QElapsedTimer waited;
        waited.start();
        while (m_url.isEmpty() && waited.elapsed() < 20000) {
            if (!m_process.canReadLine() && !m_process.waitForReadyRead(500))
                continue;
            const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
            if (line.startsWith(QLatin1String("listening ")))
                m_url = line.mid(10);
        }
    }
    ~CompanionTool()
    {
        m_process.closeWriteChannel(); // it ends with its input
        if (!m_process.waitForFinished(10000))
            m_process.kill();
    }
    QString url() const { return m_url; }
    QStringList lines()
    {
        m_process.waitForReadyRead(100);
        while (m_process.canReadLine())
            m_lines << QString::fromUtf8(m_process.readLine()).trimmed();
        return m_lines;
    }

private:
    QProcess m_process;
    QString m_url;
    QStringList m_lines;
};

TEST_F(RealServer, HttpsWritesLandOnlyWhenTheServerIsVerified)
{
    TestAuthority authority;
    ASSERT_TRUE(authority.create());
    CompanionTool front(QStringLiteral("tls-proxy.mjs"), {"--cert", authority.certificate(), "--key", authority.key(),
                                                         "--target", env("VANTREL_TEST_DATABASE_URL")});
    const QString frontUrl = front.url();
    ASSERT_TRUE(frontUrl.startsWith(QLatin1String("https://127.0.0.1:"))) << frontUrl.toStdString();

    const QString instances = QStringLiteral("users/") + code() + QStringLiteral("/instances/");
    RealtimeDatabaseOptions trusting;
    trusting.extraCaCertificatesPem = authority.authorityPem();
    {
        auto database = makeRealtimeDatabase(frontUrl, trusting);
        ASSERT_NE(database, nullptr);
        const QJsonObject document = instanceDocument(501, QStringLiteral("running"), 1);
        database->setValue(instances + QStringLiteral("501"), document);
        ASSERT_TRUE(database->waitUntilIdle(20000));
        EXPECT_EQ(readNode(instances + QStringLiteral("501")), QJsonValue(document));
    }
    EXPECT_EQ(lines(), QStringList{QStringLiteral("🔥 [Firebase] Connected to the database at ")
                                   + QUrl(frontUrl).authority()});

    // Without the authority the server cannot be verified, and nothing is sent.
    RealtimeDatabaseOptions plain;
    plain.initialRetryDelayMs = 200;
    plain.maxRetryDelayMs = 500;
    {
        auto database = makeRealtimeDatabase(frontUrl, plain);
        ASSERT_NE(database, nullptr);
        database->setValue(instances + QStringLiteral("502"), instanceDocument(502, QStringLiteral("idle"), 1));
        EXPECT_FALSE(database->waitUntilIdle(4000));
        EXPECT_EQ(database->pendingCount(), 1);
    }
    EXPECT_EQ(readNode(instances + QStringLiteral("502")), QJsonValue(QJsonValue::Null));

    EXPECT_EQ(linesContaining(QStringLiteral("unreachable: TLS handshake failed: certificate not trusted; retrying")), 1)
        << lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(lines().size(), 2) << lines().join(QLatin1Char('\n')).toStdString();
}

// Sets proxy variables for the life of the object, and clears every other one.
class ProxyEnvironment
{
public:
    explicit ProxyEnvironment(const QList<QPair<const char *, QByteArray>> &settings)
    {
        clear();
        for (const auto &[name, value] : settings)
            qputenv(name, value);
    }
    ~ProxyEnvironment() { clear(); }

private:
    static void clear()
    {
        for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY"})
            qunsetenv(name);
    }
};

// An https database behind a proxy that tunnels, the way a corporate network reaches
// the internet: the proxy is taken from the environment as curl reads it, and skipped
// for a host that NO_PROXY names.
TEST_F(RealServer, ReachesAnHttpsDatabaseThroughTheProxyOfTheEnvironment)
{
    TestAuthority authority;
    ASSERT_TRUE(authority.create());
    CompanionTool front(QStringLiteral("tls-proxy.mjs"), {"--cert", authority.certificate(), "--key", authority.key(),
                                                         "--target", env("VANTREL_TEST_DATABASE_URL")});
    ASSERT_TRUE(front.url().startsWith(QLatin1String("https://127.0.0.1:"))) << front.url().toStdString();
    CompanionTool proxy(QStringLiteral("connect-proxy.mjs"),
                        {"--map", kProxiedHost + QStringLiteral(":443=127.0.0.1:") + QString::number(QUrl(front.url()).port())});
    ASSERT_TRUE(proxy.url().startsWith(QLatin1String("http://127.0.0.1:"))) << proxy.url().toStdString();
    const QString databaseUrl = QStringLiteral("https://") + kProxiedHost;
    const QString instances = QStringLiteral("users/") + code() + QStringLiteral("/instances/");
    RealtimeDatabaseOptions options;
    options.extraCaCertificatesPem = authority.authorityPem();
    options.initialRetryDelayMs = 200;
    options.maxRetryDelayMs = 500;

    const char *const variables[] = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY"};
    int pid = 600;
    for (const char *variable : variables) {
        SCOPED_TRACE(variable);
        const QJsonObject document = instanceDocument(++pid, QStringLiteral("running"), 1);
        {
            ProxyEnvironment environment({{variable, proxy.url().toLatin1()}});
            auto database = makeRealtimeDatabase(databaseUrl, options);
            ASSERT_NE(database, nullptr);
            database->setValue(instances + QString::number(pid), document);
            EXPECT_TRUE(database->waitUntilIdle(20000));
        }
        EXPECT_EQ(readNode(instances + QString::number(pid)), QJsonValue(document));
    }
    EXPECT_EQ(proxy.lines(), QStringList(std::size(variables), QStringLiteral("CONNECT ") + kProxiedHost + ":443"));
    EXPECT_EQ(linesContaining(QStringLiteral("🔥 [Firebase] Connected to the database at ") + kProxiedHost),
              int(std::size(variables)));

    // Named in NO_PROXY: tried directly, where nobody knows the name.
    {
        ProxyEnvironment environment({{"HTTPS_PROXY", proxy.url().toLatin1()}, {"NO_PROXY", kProxiedHost.toLatin1()}});
        auto database = makeRealtimeDatabase(databaseUrl, options);
        ASSERT_NE(database, nullptr);
        database->setValue(instances + QStringLiteral("699"), instanceDocument(699, QStringLiteral("idle"), 1));
        EXPECT_FALSE(database->waitUntilIdle(3000));
    }
    EXPECT_EQ(readNode(instances + QStringLiteral("699")), QJsonValue(QJsonValue::Null));
    EXPECT_EQ(proxy.lines().size(), int(std::size(variables))) << proxy.lines().join('\n').toStdString();
    EXPECT_EQ(linesContaining(QStringLiteral("🔥 [Firebase] Database at ") + kProxiedHost
                              + QStringLiteral(" unreachable: host not found; retrying")),
              1)
        << lines().join(QLatin1Char('\n')).toStdString();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
