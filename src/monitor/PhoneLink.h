#pragma once

#include "PhoneAnswers.h"

#include <QSet>

#include <atomic>

namespace vantrel {

class Preferences;
class RealtimeDatabase;

// A phone's request to answer prompts on this machine, as it put it under
// users/<code>/keys/<slot>: made safe to show.
struct KeyRequest
{
    QString slot; // "k0" … "k9"
    QByteArray key;
    QString fingerprint;
    QString label;
    qint64 requestedAtMs = 0;
    QString userNode; // where it was read ("users/<code>"): the mark goes there. Never logged.
};

// The bounds the database rules set, read no further.
constexpr qint64 kMaxKeysBytes = 16 * 1024;
constexpr qint64 kMaxAnswersBytes = 16 * 1024;
// The keys node is read every this many ticks (about 10 s), the answers every tick while
// an instance waits at a permission prompt; neither while phones may not answer.
constexpr int kKeyReadTicks = 5;

// Lets phones the user allowed at this computer answer permission prompts
// (Settings → Phone… → "Let paired phones answer prompts"), and asks the user about the
// keys phones offer. Nothing is read while the setting is off. Thread-safe.
class PhoneLink : public std::enable_shared_from_this<PhoneLink>
{
public:
    PhoneLink(std::shared_ptr<Preferences> preferences, std::shared_ptr<Clock> clock, QString machine,
              PhoneAnswerGate::FactsOf facts, PhoneAnswerGate::Sink sink);

    // Called once per tick, on any thread: the client, "users/<code>" (nothing while there is no
    // mirror) and whether some instance waits at a permission prompt with a known tool call.
    void tick(const std::shared_ptr<RealtimeDatabase> &database, const std::optional<QString> &userNode,
              bool promptWaiting);

    // Told once about each key a phone offers that the user has not decided on; called on
    // the database client's thread. The application shows its dialog and calls decide().
    void setKeyRequestHandler(std::function<void(const KeyRequest &)> handler);
    void decide(const KeyRequest &request, bool allow);

    QList<PhoneKey> allowedKeys() const;
    void revoke(const QByteArray &key);

    bool enabled() const;

private:
    void readKeys(const std::shared_ptr<RealtimeDatabase> &database, const QString &userNode);
    void readAnswers(const std::shared_ptr<RealtimeDatabase> &database, const QString &userNode);

    const std::shared_ptr<Preferences> m_preferences;
    const std::shared_ptr<Clock> m_clock;
    PhoneAnswerGate m_gate;
    mutable QMutex m_mutex;
    std::function<void(const KeyRequest &)> m_onRequest;
    QSet<QByteArray> m_asked; // keys put to the user this run
    // Answers looked at (by their text), until long after the window: a read that comes before
    // the removal of an answer finds it again, and it was judged already.
    QHash<QString, qint64> m_judged;
    std::weak_ptr<RealtimeDatabase> m_database;
    std::optional<QString> m_userNode;
    int m_ticks = 0;
    std::atomic<bool> m_readingKeys{false};
    std::atomic<bool> m_readingAnswers{false};
};

} // namespace vantrel
