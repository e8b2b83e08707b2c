#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace vantrel {

// What a claude session publishes about itself in sessions/<pid>.json of its
// configuration folder, rewritten when its state changes and removed when it exits.
struct SessionState
{
    // Shell: a background shell the session started lives on; work only while a turn is
    // open. Other: a status this program does not know, or a wait nobody must answer (a
    // dialog the user opened): it changes nothing.
    enum class Activity { Idle, Busy, Waiting, Shell, Other };
    Activity activity = Activity::Idle;
    QString status;                       // as written: "idle", "busy", "waiting", "shell", …
    std::optional<QString> waitingFor;    // what a waiting session waits for
    std::optional<qint64> updatedAtMs;    // statusUpdatedAt, ms since the epoch
    std::optional<QString> cwd;
    std::optional<QString> name;
    std::optional<QString> nameSource;    // "derived" from the folder, or how the user set it
    std::optional<QString> tmux;          // "session:@window.%pane" inside tmux
    std::optional<QString> sessionId;
    std::optional<QString> version;

    bool operator==(const SessionState &other) const;
};

// A session file is read at most this large; a larger one is not a session file.
constexpr qint64 kSessionFileMaxBytes = 64 * 1024;

// The session state in `bytes`, when they are a well-formed session file of the process
// `pid` started at `startTime` (clock ticks after boot, as the process table reads it);
// nullopt for anything else: malformed, oversized, of another process, without a status.
std::optional<SessionState> parseSessionFile(const QByteArray &bytes, qint64 pid, quint64 startTime);

} // namespace vantrel
