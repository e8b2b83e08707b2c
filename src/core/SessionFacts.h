#pragma once

#include "ClaudeProcess.h"
#include "SessionFile.h"

#include <QString>

#include <optional>

namespace vantrel {

// What the monitor keeps of a session's own file for the menu, the notices, the cloud
// and focus: the parts a user knows the session by.
struct SessionFacts
{
    std::optional<QString> waitingFor;  // while the session waits on its user: why
    std::optional<QString> folder;      // the last part of its working folder
    std::optional<QString> sessionName; // a name the user gave it in the CLI
    std::optional<QString> tmux;        // "session:@window.%pane" inside tmux

    bool operator==(const SessionFacts &other) const;
    bool operator!=(const SessionFacts &other) const { return !(*this == other); }
};

// The facts in `state`. A wait without a stated reason still waits ("input"); a name
// the CLI derived from the folder is no name of the user's.
SessionFacts sessionFactsOf(const SessionState &state);

// "/home/me/src/api" -> "api"; "/" and "" -> nullopt. Only this part leaves the machine.
std::optional<QString> lastFolderPart(const QString &path);

// How an instance is called in notices: the name given with Rename Instance, else the
// user's own session name, else its record name ("Claude #1").
QString noticeName(const ClaudeProcess &record, const std::optional<QString> &customName, const SessionFacts &facts);

// "12 s", "4 min 12 s", "1 h 03 min"; negative spans read as 0 s.
QString durationText(double seconds);

} // namespace vantrel
