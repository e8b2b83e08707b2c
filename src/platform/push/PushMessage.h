#pragma once

// What a phone alert says, and how it is addressed, independent of its delivery.

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

class QHostAddress;

namespace vantrel::push {

// One alert about one instance: it finished, or its session waits for its user.
struct PushNotice
{
    enum class State { Done, Waiting };
    QString host; // as the machine node names it
    qint64 pid = 0;
    QString name;   // the display name, as notices show it
    QString folder; // the project folder's last part, or empty
    State state = State::Done;
    QString waitingFor;             // what a waiting session waits for
    std::optional<qint64> seconds;  // how long the task ran, when known
    QString task;                   // what the user asked, only where the user shares task titles
    bool failed = false;            // the task ended on an error of the model's API
    qint64 atMs = 0;                // when, in milliseconds since the epoch
};

// Names the machine to the phone without the code: the first 12 hex digits of
// SHA-256("vantrel-push:" + code).
QString pushRef(const QString &code);
// The Topic header: a newer message of the same instance replaces an undelivered
// older one. Base64url of SHA-256(ref + ":" + pid), cut to 32 characters.
QByteArray pushTopic(const QString &ref, qint64 pid);
// The UTF-8 JSON the phone decrypts; at most kMaxPayloadBytes (long texts are cut).
constexpr int kMaxPayloadBytes = 3000;
QByteArray pushPayload(const PushNotice &notice, const QString &ref);

// Why a subscription's endpoint is not sent to (a short phrase), or empty when it may
// be: https to a host name on port 443, with no user name or password, no control
// character, at most 1000 characters. What the database holds is outside input
// (anyone with the code writes it) and must not steer the program at this machine's or
// the network's own services: no IP address, no "localhost" nor "*.localhost", no
// name ending in a dot, no other port. A test deployment, whose database is on this
// machine, may also use plain http or https to this machine (written as localhost or
// a loopback address, any port), where its stand-in push service runs.
QString endpointProblem(const QString &endpoint, bool testDeployment);
// Whether `endpoint` is one of the test deployment's own on this machine (see above).
bool isTestDeploymentEndpoint(const QUrl &endpoint, bool testDeployment);
// Whether a push message may connect to `address` at `port`, the address a name
// resolved to: for a test deployment's own endpoint a loopback address only; for any
// other a public unicast address on port 443 — not loopback, private, shared,
// link-local, documentation, benchmarking, multicast, reserved, nor IPv6's unique
// local, 6to4, Teredo or an IPv4 address it maps or translates that is one of these.
bool isAllowedPushAddress(const QHostAddress &address, int port, bool testDeploymentEndpoint);
// The endpoint's origin ("https://push.example.net"), the JWT's audience.
QString endpointOrigin(const QUrl &endpoint);

} // namespace vantrel::push
