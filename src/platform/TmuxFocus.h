#pragma once

#include <QString>

#include <optional>

namespace vantrel {

// Where an instance runs inside tmux, and the client that shows it. A tmux server owns no
// window, so the terminal to raise is that of an attached client.
struct TmuxFocusOutcome
{
    enum class Kind {
        NotInTmux, // the process runs in no tmux pane this program can find
        Selected,  // window and pane selected, a client switched to them: raise clientPid's window
        NoClient,  // the pane was selected, but no terminal has its server attached
        Failed,    // tmux did not answer as expected (detail says how)
    };
    Kind kind = Kind::NotInTmux;
    qint64 clientPid = 0;
    QString session; // the tmux session that holds the pane
    QString pane;    // its id, "%3"
    QString detail;
};

// Selects the pane of the process `pid` in its tmux server and switches an attached client
// to it (one on that session first). `paneHint` is what the claude session file says
// ("session:@window.%pane"). The server's socket comes from the process's own TMUX
// variable, else from a tmux server among its ancestors (its -L/-S option or the default
// socket). tmux runs with an argument list, never through a shell, a few seconds at most.
TmuxFocusOutcome selectTmuxPane(qint64 pid, const std::optional<QString> &paneHint);

} // namespace vantrel
