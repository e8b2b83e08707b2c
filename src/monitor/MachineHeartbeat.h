#pragma once

#include "Clock.h"

#include <QJsonObject>
#include <QMutex>
#include <QString>

#include <memory>
#include <optional>

namespace vantrel {

class RealtimeDatabase;

// What the companion shows of this machine.
struct MachineInfo
{
    QString host;    // the machine's name
    QString os;      // e.g. "Debian GNU/Linux 12 (bookworm)"
    QString version; // the program's version
};

MachineInfo currentMachineInfo();

// Milliseconds between heartbeats: VANTREL_HEARTBEAT_INTERVAL_MS when it holds a
// positive whole number (tests), else 60 s.
int heartbeatIntervalMs();

// {"host", "os", "version", "lastSeen"}, and "stoppedAt" once the program has quit;
// times in whole milliseconds since the epoch.
QJsonObject machineDocument(const MachineInfo &info, WallTime now, bool stopped = false);

// Keeps users/<code>/machine fresh, so the companion can tell a machine that has gone
// quiet from one whose instances merely stand still. beat() is called often (every
// tick); it writes when the interval has passed or the code's branch has changed.
// Thread-safe; never waits for the network.
class MachineHeartbeat
{
public:
    MachineHeartbeat(std::shared_ptr<RealtimeDatabase> database, std::shared_ptr<Clock> clock, MachineInfo info,
                     int intervalMs = heartbeatIntervalMs());

    // userNode: "users/<code>", or nothing while there is no mirror.
    void beat(const std::optional<QString> &userNode);
    // The program quits: the node says since when it has been stopped, so the phone need
    // not wait for the heartbeat to lapse. No beat follows.
    void stop(const std::optional<QString> &userNode);

private:
    const std::shared_ptr<RealtimeDatabase> m_database;
    const std::shared_ptr<Clock> m_clock;
    const MachineInfo m_info;
    const double m_intervalSeconds;
    QMutex m_mutex;
    std::optional<QString> m_lastNode;
    WallTime m_lastWrite = 0.0;
    bool m_stopped = false;
};

} // namespace vantrel
