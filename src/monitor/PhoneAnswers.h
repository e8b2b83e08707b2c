#pragma once

#include "Clock.h"
#include "PromptAnswer.h"
#include "SessionFacts.h"

#include <QByteArray>
#include <QHash>
#include <QJsonValue>
#include <QList>
#include <QMutex>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace vantrel {

// A phone key the user allowed at this computer (Settings → Phone…).
struct PhoneKey
{
    QByteArray key;      // raw uncompressed P-256 point, 65 bytes
    QString fingerprint; // keyFingerprint(key)
    QString label;       // as the phone named itself, made safe to show
    qint64 allowedAtMs = 0;

    bool operator==(const PhoneKey &other) const { return key == other.key; }
};

// PreferenceKey::PhoneKeys as a list and back; entries that do not read as a key are dropped.
QList<PhoneKey> phoneKeysFromJson(const QString &json);
QString phoneKeysToJson(const QList<PhoneKey> &keys);

// base64url without padding, strictly: nullopt for anything else.
std::optional<QByteArray> fromBase64Url(const QString &text);
QString toBase64Url(const QByteArray &data);

// Whether `raw` is an uncompressed point on P-256 (0x04 || X || Y).
bool isP256Point(const QByteArray &raw);

// The bytes a phone signs to answer a prompt, UTF-8, lines joined by "\n":
//   vantrel-answer/1
//   <machine>     the host name the machine node carries (users/<code>/machine/host)
//   <pid>         decimal
//   <promptAt>    the prompt's statusUpdatedAt, decimal milliseconds
//   <toolUseId>   the tool call's id
//   <choice>      "allow-once" or "deny"
//   <at>          when the phone answered, decimal milliseconds since the epoch
QByteArray answerMessage(const QString &machine, qint64 pid, qint64 promptAtMs, const QString &toolUseId,
                         PromptChoice choice, qint64 atMs);
QString choiceName(PromptChoice choice); // "allow-once" / "deny"

// ECDSA P-256 with SHA-256 over `message`; `signature` as WebCrypto gives it (r || s, 64 bytes).
bool verifyAnswerSignature(const QByteArray &rawKey, const QByteArray &message, const QByteArray &signature);

// How long after the phone's "at" an answer is still taken (either way: clocks differ).
constexpr qint64 kAnswerWindowMs = 2 * 60 * 1000;

// How one answer read from the database went.
enum class AnswerVerdict {
    Accepted,
    Malformed,     // not an answer's shape
    Unsigned,      // no key or no signature
    KeyNotAllowed, // a key the user has not allowed here, or has revoked
    BadSignature,  // not signed by the key it names, or not over what it says
    Stale,         // its time is more than the window away from now
    Replayed,      // that prompt was answered already
    NotWaiting,    // the instance does not wait at a prompt with a known tool call
    PromptChanged, // the instance waits at another prompt
};

// Judges answers the phones wrote under users/<code>/answers: each is accepted once, from an
// allowed key, for the prompt it names, within the window; anything else is refused with one
// line saying why (the key's fingerprint only). Thread-safe.
class PhoneAnswerGate
{
public:
    using FactsOf = std::function<SessionFacts(qint64 pid)>;
    using Sink = std::function<void(const PromptAnswer &)>;

    PhoneAnswerGate(QString machine, std::shared_ptr<Clock> clock, FactsOf facts, Sink sink);

    AnswerVerdict judge(const QJsonValue &answer, const QList<PhoneKey> &allowed);

private:
    const QString m_machine;
    const std::shared_ptr<Clock> m_clock;
    const FactsOf m_facts;
    const Sink m_sink;
    QMutex m_mutex;
    // Prompts answered ("pid/promptAt/toolUseId") and when, kept for twice the window.
    QHash<QString, qint64> m_answered;
};

} // namespace vantrel
