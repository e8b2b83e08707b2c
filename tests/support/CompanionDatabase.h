#pragma once

// Helpers for tests run through tests/support/with-firebase-server.sh: read a node
// through the official JS SDK as the phone companion does, stall or close the test
// server, and poll the database until it shows what a test waits for.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QProcess>
#include <QString>
#include <QThread>

#include <gtest/gtest.h>

#include <signal.h>
#include <functional>
#include <sys/types.h>

namespace vantrel::testing {

inline QString testEnv(const char *name) { return qEnvironmentVariable(name); }

// A node's value as the SDK reads it (null when absent), or undefined when the read
// itself failed, which is also reported as a test failure.
inline QJsonValue readNode(const QString &path)
{
    QProcess node;
    node.start(QStringLiteral("node"), {testEnv("VANTREL_TEST_COMPANION_DIR") + QStringLiteral("/read-node.mjs"),
                                        testEnv("VANTREL_TEST_DATABASE_URL"), path, QStringLiteral("20000")});
    if (!node.waitForFinished(40000) || node.exitStatus() != QProcess::NormalExit || node.exitCode() != 0) {
        ADD_FAILURE() << "read-node failed: " << node.readAllStandardError().toStdString();
        return QJsonValue(QJsonValue::Undefined);
    }
    // Wrapped, since a bare null or number is no JSON document for Qt.
    const QJsonDocument wrapped = QJsonDocument::fromJson("[" + node.readAllStandardOutput() + "]");
    return wrapped.isArray() ? wrapped.array().at(0) : QJsonValue(QJsonValue::Undefined);
}

// Reads `path` until `accept` holds or `timeoutMs` has passed; returns the last value
// read. Keeps the calling thread's events flowing between reads.
inline QJsonValue readNodeUntil(const QString &path, const std::function<bool(const QJsonValue &)> &accept,
                                int timeoutMs)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const QJsonValue value = readNode(path);
        if (accept(value) || waited.elapsed() > timeoutMs)
            return value;
        QCoreApplication::processEvents();
        QThread::msleep(300);
    }
}

inline pid_t databaseServerPid() { return pid_t(testEnv("VANTREL_TEST_FIREBASE_PID").toLongLong()); }

inline bool signalDatabaseServer(int signal) { return ::kill(databaseServerPid(), signal) == 0; }

// Whatever a failing test leaves behind, the server runs and listens for the next one.
struct DatabaseServerRestorer
{
    ~DatabaseServerRestorer()
    {
        ::kill(databaseServerPid(), SIGCONT);
        ::kill(databaseServerPid(), SIGUSR2);
    }
};

// This process's resident set size in kB (VmRSS), or -1.
inline qint64 residentKilobytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

} // namespace vantrel::testing
