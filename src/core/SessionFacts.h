#pragma once

#include "ClaudeProcess.h"
#include "PromptAnswer.h"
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
    // While it waits at a permission prompt: when that wait began (its statusUpdatedAt) and
    // the tool call it waits on, when the transcript tells it. Raw outside text.
    std::optional<qint64> promptUpdatedAtMs;
    std::optional<PendingToolCall> pendingCall;

    bool operator==(const SessionFacts &other) const;
    bool operator!=(const SessionFacts &other) const { return !(*this == other); }
};

// The longest text a fact keeps (the reason, folder and name, as a document carries them).
constexpr int kFactLimit = 200;

// The facts in `state`, each made safe to write (writtenText, cut at kFactLimit): they
// come from a file any program of the user's may write. A wait without a stated reason
// still waits ("input"); a name the CLI derived from the folder is no name of the user's.
SessionFacts sessionFactsOf(const SessionState &state);

// "/home/me/src/api" -> "api"; "/" and "" -> nullopt. Only this part leaves the machine.
std::optional<QString> lastFolderPart(const QString &path);

// How an instance is called everywhere (menu, dialogs, notices, tooltip, phone): the
// name given with Rename Instance, else the user's own session name, else its record
// name and the last part of its folder ("Claude #3 · api"; "Claude #3" when no folder
// is known). Made safe to write and cut at `limit`.
QString instanceName(const ClaudeProcess &record, const std::optional<QString> &customName, const SessionFacts &facts,
                     int limit = kFactLimit);
// The name the user chose for the instance (given with Rename Instance, else the
// session's own), nullopt while it goes by its record name; what the phone document
// carries as "customName".
std::optional<QString> chosenName(const std::optional<QString> &customName, const SessionFacts &facts);

// "12 s", "4 min 12 s", "1 h 03 min"; negative spans read as 0 s.
QString durationText(double seconds);

} // namespace vantrel
