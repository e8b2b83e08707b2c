#pragma once

#include "PromptAnswer.h"

#include <QString>

#include <memory>
#include <optional>

namespace vantrel {

// A session's permission prompt as its own files tell it at the moment of reading.
struct PromptNow
{
    bool atPermissionPrompt = false;         // status "waiting" for a "permission prompt"
    std::optional<qint64> promptUpdatedAtMs; // its statusUpdatedAt
    std::optional<PendingToolCall> call;     // the call without a result, from the transcript
};

// What typing an answer did.
struct TypedAnswer
{
    enum class Kind {
        Typed,    // the choice's key went into the session's pane
        NotShown, // the pane does not show the permission choices: nothing typed
        NoWay,    // its terminal offers no way to type into the pane: nothing typed
        Failed,   // the terminal refused
    };
    Kind kind = Kind::NoWay;
    QString where; // "tmux pane %3", "kitty window 4"
    QString why;   // one short phrase when not typed
};

// Types an answer into the pane of a claude session, through its terminal's own remote
// control: never synthesised key events, and nothing but a choice's fixed key. Each call
// may run outside programs for a few seconds: never on the main thread.
class PromptTyping
{
public:
    virtual ~PromptTyping() = default;
    // nullopt when the terminal of `pid` takes typed answers; else why not, one short
    // phrase ("its terminal takes no typed answers"). Reads only the process's environment;
    // `tmuxHint` as for type().
    virtual std::optional<QString> whyNoTyping(qint64 pid, const std::optional<QString> &tmuxHint) = 0;
    // The prompt the session waits at now, read afresh; nullopt when its files cannot be read.
    virtual std::optional<PromptNow> promptNow(qint64 pid) = 0;
    // Types the key of `choice`, when the pane, where it can be read, shows the choices.
    // `tmuxHint` is what the session file says ("session:@window.%pane").
    virtual TypedAnswer type(qint64 pid, const std::optional<QString> &tmuxHint, PromptChoice choice) = 0;
};

// The platform's; null where there is none.
std::unique_ptr<PromptTyping> makePromptTyping();

// The key that picks `choice` among the permission choices `screen` shows ("1" for the first,
// "Yes"; the number of "No" to refuse); nullopt when the screen shows no such choices.
std::optional<QString> choiceKeyOnScreen(const QString &screen, PromptChoice choice);

} // namespace vantrel
