#pragma once

// Alerts on a phone with nothing to deploy: ntfy topics (built in, libcurl) and the
// services Apprise knows (its `apprise` command). The targets are secrets: kept in the
// preferences file, never logged (a line names a target by its label only), never
// mirrored.

#include "ClaudeProcess.h"
#include "SessionFacts.h"
#include "StatusMachine.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace vantrel {

class Preferences;

struct AlertTarget
{
    enum class Kind { Ntfy, Apprise };
    enum Hears { Finished = 1, NeedsYou = 2, Both = 3 };

    QString id;    // stable while the target exists; names its state in the sender
    QString label; // the only part of a target a log line or the dialog's list shows
    Kind kind = Kind::Ntfy;
    QString url;   // ntfy: the topic URL; Apprise: one Apprise URL
    int hears = Both;
    // ntfy only: an access token (tk_…), else user and password, else none.
    QString token;
    QString user;
    QString password;
    int priorityFinished = 3; // ntfy's 1 (min) … 5 (max)
    int priorityNeedsYou = 4;

    bool operator==(const AlertTarget &other) const;
    bool operator!=(const AlertTarget &other) const { return !(*this == other); }
};

// One event as every channel tells it.
struct AlertMessage
{
    enum class Event { Finished, NeedsYou, Test };
    Event event = Event::Finished;
    qint64 pid = 0;
    QString title;
    QString body;
    QString click; // the companion's address, when one is set; empty: none
};

// The alert of an instance's event, with the texts of the desktop notice: "<name>
// finished" and what the session's transcript told of the task (finishedNotice), else
// "Claude instance has completed execution — finished after …"; or "<name> needs you"
// and the reason and folder.
AlertMessage alertMessage(const ClaudeProcess &record, const std::optional<QString> &customName,
                          const SessionFacts &facts, std::optional<double> ranSeconds, bool needsYou,
                          const std::optional<FinishedTask> &task = std::nullopt);

// Whether `target` hears `event` (a test is heard by every target).
bool hears(const AlertTarget &target, AlertMessage::Event event);

// Why the target cannot be used (a short sentence for the dialog), or empty when it can.
QString targetProblem(const AlertTarget &target);

// The stored list (preference "alertTargets", JSON); targets that cannot be read are left out.
QVector<AlertTarget> alertTargets(const Preferences &preferences);
void setAlertTargets(Preferences &preferences, const QVector<AlertTarget> &targets);
QByteArray alertTargetsJson(const QVector<AlertTarget> &targets);
QVector<AlertTarget> alertTargetsFromJson(const QByteArray &json);

// A fresh id for a new target.
QString newAlertTargetId();

// ntfy's publish request as sent: JSON to the server's root ({"topic", "title",
// "message", "priority", "tags", "click"}), the credentials in an Authorization header.
struct NtfyRequest
{
    QByteArray url;                // the root the topic URL names, with no credentials
    QList<QByteArray> headers;     // "Name: value"
    QByteArray body;
};
// ntfy keeps at most 4,096 bytes of a message (more is refused or turned into an attachment).
constexpr int kNtfyMessageLimit = 4096;
std::optional<NtfyRequest> ntfyRequest(const AlertTarget &target, const AlertMessage &message);

// What one delivery came to.
struct AlertOutcome
{
    bool delivered = false;
    // Worth trying again later: no answer, a time-out, 408, 429, 5xx, apprise failing.
    bool transient = false;
    long httpStatus = 0;                 // ntfy: the answer's status; 0: none
    std::optional<qint64> retryAfterMs;  // from the answer's Retry-After
    QString detail; // what the answer said, made safe; never the target's URL or secrets
    // "Sent (HTTP 200)", "Failed: HTTP 401 unauthorized", "Failed: apprise is not installed — sudo apt install apprise"
    QString summary() const;
};

struct AlertDeliveryOptions
{
    int connectTimeoutMs = 10000;
    int requestDeadlineMs = 30000;
    int appriseTimeoutMs = 15000;
    QString appriseProgram = QStringLiteral("apprise"); // found on PATH
};

// Delivers one message to one target and waits for the answer; for the sender's
// threads and the dialog's test (never on the main thread). `cancel`, when set, ends
// the delivery early.
AlertOutcome deliverAlert(const AlertTarget &target, const AlertMessage &message,
                          const AlertDeliveryOptions &options = {}, const std::atomic<bool> *cancel = nullptr);

// The `apprise` command's path, or empty where it is not installed.
QString appriseCommand(const QString &program = QStringLiteral("apprise"));

struct AlertOptions
{
    AlertDeliveryOptions delivery;
    // Back-off after a failed try: this, doubled each time, up to the cap; a 429's
    // Retry-After wins when it says longer.
    qint64 initialRetryDelayMs = 2000;
    qint64 maxRetryDelayMs = 5 * 60 * 1000;
    // An alert older than this is dropped: news of an hour ago is no alert.
    qint64 maxAgeMs = 60 * 60 * 1000;
    // Failures in a row after which a target is paused until it is saved again.
    int pauseAfterFailures = 10;
    int maxPendingPerTarget = 100;
    // Milliseconds of a monotonic clock; injected by tests.
    std::function<qint64()> monotonicMs;
};

// Delivers alerts to the configured targets: a thread per target, so that a slow one
// holds up no other, and nothing blocks the caller.
class AlertChannel
{
public:
    virtual ~AlertChannel() = default;
    // Queues the message for every target that hears it; returns at once, from any thread.
    virtual void send(const AlertMessage &message) = 0;
    // Takes a new list: unchanged targets keep their queue and state, changed ones start afresh.
    virtual void configure(const QVector<AlertTarget> &targets) = 0;
    // Ids of the targets paused after failing too often in a row.
    virtual QStringList pausedTargets() const = 0;
    // For tests and tools: blocks until nothing is queued or timeoutMs has passed.
    virtual bool waitUntilIdle(int timeoutMs) = 0;
};

std::unique_ptr<AlertChannel> makeAlertChannel(const QVector<AlertTarget> &targets, const AlertOptions &options = {});

} // namespace vantrel
