#include "MachineHeartbeat.h"

#include "InstanceDocument.h"
#include "RealtimeDatabase.h"

#include <QJsonValue>
#include <QMutexLocker>
#include <QSysInfo>

#ifndef VANTREL_VERSION
#define VANTREL_VERSION "0.0.0"
#endif

namespace vantrel {

MachineInfo currentMachineInfo()
{
    MachineInfo info;
    info.host = QSysInfo::machineHostName();
    info.os = QSysInfo::prettyProductName();
    info.version = QStringLiteral(VANTREL_VERSION);
    return info;
}

int heartbeatIntervalMs()
{
    bool ok = false;
    const int fromEnvironment = qEnvironmentVariableIntValue("VANTREL_HEARTBEAT_INTERVAL_MS", &ok);
    return ok && fromEnvironment > 0 ? fromEnvironment : 60000;
}

QJsonObject machineDocument(const MachineInfo &info, WallTime now, bool stopped)
{
    // Cut to what the database rules accept, so that an odd host name cannot stop the heartbeat.
    QJsonObject document{
        {QStringLiteral("host"), info.host.left(255)},
        {QStringLiteral("os"), info.os.left(255)},
        {QStringLiteral("version"), info.version.left(64)},
        {QStringLiteral("lastSeen"), QJsonValue(toEpochMilliseconds(now))},
    };
    if (stopped)
        document.insert(QStringLiteral("stoppedAt"), QJsonValue(toEpochMilliseconds(now)));
    return document;
}

MachineHeartbeat::MachineHeartbeat(std::shared_ptr<RealtimeDatabase> database, std::shared_ptr<Clock> clock,
                                   MachineInfo info, int intervalMs)
    : m_database(std::move(database))
    , m_clock(std::move(clock))
    , m_info(std::move(info))
    , m_intervalSeconds(intervalMs / 1000.0)
{
}

void MachineHeartbeat::beat(const std::optional<QString> &userNode)
{
    if (!m_database)
        return;
    if (!userNode) {
        // Without a branch there is nothing to keep fresh; whichever comes next, even
        // the same one again (its branch may have gone meanwhile), is written at once.
        QMutexLocker lock(&m_mutex);
        m_lastNode.reset();
        return;
    }
    const WallTime now = m_clock->now();
    {
        QMutexLocker lock(&m_mutex);
        if (m_stopped)
            return;
        // A clock set back counts as due: better one early beat than a long silence.
        const bool due = m_lastNode != userNode || now - m_lastWrite >= m_intervalSeconds || now < m_lastWrite;
        if (!due)
            return;
        m_lastNode = userNode;
        m_lastWrite = now;
    }
    m_database->setValue(*userNode + QStringLiteral("/machine"), machineDocument(m_info, now));
}

void MachineHeartbeat::stop(const std::optional<QString> &userNode)
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_stopped)
            return;
        m_stopped = true;
    }
    if (!m_database || !userNode)
        return;
    m_database->setValue(*userNode + QStringLiteral("/machine"), machineDocument(m_info, m_clock->now(), true));
}

} // namespace vantrel
