#pragma once

// Phone alerts as Web Push: the program itself encrypts and signs each message and
// posts it to the push service of every phone subscribed under the pairing code.

#include "push/PushMessage.h"

#include <QString>

#include <memory>
#include <optional>

namespace vantrel {

class Preferences;

struct PushSettings
{
    QString databaseUrl; // where users/<code>/push is read; empty: none
    QString privateKey;  // the deployment's VAPID private key, base64url of 32 bytes; empty: none
    QString subject;     // the JWT's "sub": the companion's https address, or a mailto: address
};

class PushChannel
{
public:
    virtual ~PushChannel() = default;
    // Sends the notice to every phone subscribed under `code`. Returns at once, from
    // any thread; delivery, retries and the removal of gone subscriptions happen on
    // the channel's own thread.
    virtual void send(const QString &code, const push::PushNotice &notice) = 0;
    // Takes new settings for the messages that follow; from any thread.
    virtual void configure(const PushSettings &settings) = 0;
    // Whether a message would be sent now (a usable key and database).
    virtual bool isOn() const = 0;
    // For tests and tools: blocks until nothing is pending or timeoutMs has passed.
    virtual bool waitUntilIdle(int timeoutMs) = 0;
};

struct PushOptions
{
    int connectTimeoutMs = 10000;
    int requestDeadlineMs = 30000;
    // Back-off after a push service or the database asked to wait (429, 5xx) or could
    // not be reached: this, doubled each time, unless the answer's Retry-After says
    // otherwise; never longer than the cap.
    int initialRetryDelayMs = 2000;
    int maxRetryDelayMs = 10 * 60 * 1000;
    int maxAttempts = 5;
    // Messages waiting at most; beyond it new ones are dropped.
    int maxPending = 200;
};

std::unique_ptr<PushChannel> makePushSender(const PushSettings &settings, const PushOptions &options = {});

// The push settings as the preferences and the environment give them: the database
// address in use, the key stored with Settings → Phone… (else the one in the file
// VANTREL_PUSH_KEY_FILE names), and the companion's address.
PushSettings pushSettings(const Preferences &preferences);

// Why `key` cannot serve as the VAPID private key (a short sentence), or empty when it can.
QString pushKeyProblem(const QString &key);
// The public key (base64url, 65 bytes) the private key belongs to; empty when unusable.
QString pushPublicKey(const QString &privateKey);

} // namespace vantrel
