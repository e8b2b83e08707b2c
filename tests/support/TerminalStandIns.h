#pragma once

// Stand-ins for a terminal's side of a session: a process with the environment a terminal
// gives its children, and a D-Bus service that records what it is called with.

#include "ChildProcesses.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QList>
#include <QMutex>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <chrono>

namespace vantrel::testing {

// A process whose environment holds `variables`, stopped when the object goes.
class ProcessWith
{
public:
    explicit ProcessWith(const QStringList &variables)
        : pid(spawnProcess(QStringList{QStringLiteral("env")} + variables + QStringList{QStringLiteral("sleep"), QStringLiteral("600")}))
    {
        // env replaces itself with sleep: wait until the environment is sleep's.
        for (int i = 0; i < 100; ++i) {
            QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
            if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "sleep")
                break;
            QThread::msleep(20);
        }
    }
    ~ProcessWith() { stopProcess(pid, std::chrono::milliseconds(0)); }
    const pid_t pid;
};

// A stand-in that a blocking call from the main thread can reach: its own connection,
// served by its own thread. Records the calls it gets and answers them empty.
class StandInService : public QThread
{
public:
    StandInService(QString service, QString path)
        : m_service(std::move(service))
        , m_path(std::move(path))
    {
    }
    ~StandInService() override
    {
        quit();
        wait();
    }
    bool startServing()
    {
        start();
        for (int i = 0; i < 200 && !m_ready; ++i)
            QThread::msleep(10);
        return m_ready;
    }
    QList<QDBusMessage> calls()
    {
        QMutexLocker lock(&m_mutex);
        return m_calls;
    }

protected:
    void run() override
    {
        class Recorder final : public QDBusVirtualObject
        {
        public:
            explicit Recorder(StandInService *owner)
                : m_owner(owner)
            {
            }
            bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
            {
                {
                    QMutexLocker lock(&m_owner->m_mutex);
                    m_owner->m_calls.append(message);
                }
                connection.send(message.createReply());
                return true;
            }
            QString introspect(const QString &) const override { return {}; }

        private:
            StandInService *m_owner;
        } recorder(this);
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("stand-in"));
        m_ready = bus.registerService(m_service) && bus.registerVirtualObject(m_path, &recorder);
        exec();
        bus.unregisterObject(m_path);
        QDBusConnection::disconnectFromBus(QStringLiteral("stand-in"));
    }

private:
    QString m_service, m_path;
    QMutex m_mutex;
    QList<QDBusMessage> m_calls;
    std::atomic<bool> m_ready{false};
};

} // namespace vantrel::testing
