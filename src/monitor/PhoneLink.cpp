/*
 * Polls the "/keys" and "/answers" nodes under the user's branch and acts on what phones wrote
 * there. tick() starts the reads; their callbacks offer new keys to the request handler, or pass
 * answers to the gate. decide() stores an allowed key in the preferences and marks the request in
 * the database, and later answers are judged against that stored list. m_mutex guards the shared
 * state and the changes to the list, while two atomic flags keep reads of the same node from
 * overlapping. The object must be owned by a shared_ptr, since the callbacks reach it through
 * weak_from_this().
 */
#include "PhoneLink.h"

#include "Log.h"
#include "Preferences.h"
#include "RealtimeDatabase.h"
#include "Secrets.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QRegularExpression>

#include <cmath>

namespace vantrel {
namespace {

const QString kTag = QStringLiteral("✋ [Phone] ");

// "k7" is a slot, "k12" and "K1" are not. decide() tests the name again because it becomes part of
// a database path.
bool isSlot(const QString &name)
{
    static const QRegularExpression shape(QStringLiteral("^k[0-9]$"));
    return shape.match(name).hasMatch();
}

} // namespace

// m_clock copies the pointer before m_gate moves it away. Members are initialised in declaration
// order, so m_clock must stay declared before m_gate.
PhoneLink::PhoneLink(std::shared_ptr<Preferences> preferences, std::shared_ptr<Clock> clock, QString machine,
                     PhoneAnswerGate::FactsOf facts, PhoneAnswerGate::Sink sink)
    : m_preferences(std::move(preferences)), m_clock(clock),
      m_gate(std::move(machine), std::move(clock), std::move(facts), std::move(sink))
{
}

bool PhoneLink::enabled() const
{
    return m_preferences && m_preferences->boolean(PreferenceKey::AnswerFromPhone);
}

// Set this before the first tick: a key found while there is no handler still lands in m_asked and
// is not offered again during this run.
void PhoneLink::setKeyRequestHandler(std::function<void(const KeyRequest &)> handler)
{
    QMutexLocker lock(&m_mutex);
    m_onRequest = std::move(handler);
}

// Takes no lock, because revoke() and decide() call it while holding m_mutex, which is not
// recursive.
QList<PhoneKey> PhoneLink::allowedKeys() const
{
    return phoneKeysFromJson(m_preferences->string(PreferenceKey::PhoneKeys).value_or(QString()));
}

void PhoneLink::revoke(const QByteArray &key)
{
    // Held from reading the list to writing it back, so that a decide() on another thread cannot
    // be overwritten.
    QMutexLocker lock(&m_mutex);
    QList<PhoneKey> keys = allowedKeys();
    const auto gone = std::find_if(keys.begin(), keys.end(), [&](const PhoneKey &k) { return k.key == key; });
    if (gone == keys.end())
        return;
    logLine(kTag + QStringLiteral("Key ") + gone->fingerprint + QStringLiteral(" revoked"));
    keys.erase(gone);
    m_preferences->setString(PreferenceKey::PhoneKeys, phoneKeysToJson(keys));
}

void PhoneLink::tick(const std::shared_ptr<RealtimeDatabase> &database, const std::optional<QString> &userNode,
                     bool promptWaiting)
{
    if (!database || !userNode || !enabled())
        return;
    bool keysDue = false;
    {
        QMutexLocker lock(&m_mutex);
        // The count restarts for a new node, so keys are read on its first tick and then on the
        // 6th and 11th. Ticks that returned early above are not counted.
        if (m_userNode != userNode)
            m_ticks = 0; // a new code: its keys at once
        m_userNode = userNode;
        m_database = database;
        keysDue = m_ticks++ % kKeyReadTicks == 0;
    }
    // The reads start with m_mutex released, since their callbacks lock it themselves.
    if (keysDue)
        readKeys(database, *userNode);
    if (promptWaiting)
        readAnswers(database, *userNode);
}

void PhoneLink::readKeys(const std::shared_ptr<RealtimeDatabase> &database, const QString &userNode)
{
    // exchange() returns the old value, so a second caller leaves while a read is under way; keys
    // then wait for the next due tick.
    if (m_readingKeys.exchange(true))
        return;
    std::weak_ptr<PhoneLink> self = weak_from_this();
    database->readValue(userNode + QStringLiteral("/keys"), kMaxKeysBytes,
                        [self, userNode](std::optional<QByteArray> json) {
        const auto link = self.lock();
        if (!link)
            return;
        // Cleared ahead of the early return below, or one failed read would block later ones for
        // good. The setting is tested again because it may have been switched off meanwhile.
        link->m_readingKeys = false;
        if (!json || !link->enabled())
            return;
        const QJsonObject requests = QJsonDocument::fromJson(*json).object();
        const QList<PhoneKey> allowed = link->allowedKeys();
        for (auto it = requests.begin(); it != requests.end(); ++it) {
            const QJsonObject node = it.value().toObject();
            if (!isSlot(it.key()) || node.contains(QStringLiteral("state")))
                continue; // decided already
            const auto raw = fromBase64Url(node.value(QStringLiteral("key")).toString());
            if (!raw || !isP256Point(*raw))
                continue;
            KeyRequest request;
            request.slot = it.key();
            request.key = *raw;
            request.fingerprint = keyFingerprint(*raw);
            request.label = writtenText(node.value(QStringLiteral("label")).toString(), 40);
            request.requestedAtMs = qint64(node.value(QStringLiteral("requestedAt")).toDouble());
            request.userNode = userNode;
            const bool known = std::any_of(allowed.begin(), allowed.end(), [&](const PhoneKey &k) { return k.key == *raw; });
            if (known) {
                // Allowed before (another code, a lost mark): the phone learns it again.
                link->decide(request, true);
                continue;
            }
            std::function<void(const KeyRequest &)> ask;
            {
                // Lookup and insertion share one lock, so a key is put to the user once, even if
                // it sits in two slots.
                QMutexLocker lock(&link->m_mutex);
                if (link->m_asked.contains(*raw))
                    continue;
                link->m_asked.insert(*raw);
                ask = link->m_onRequest;
            }
            logLine(kTag + QStringLiteral("A phone asks to answer prompts; key ") + request.fingerprint);
            // Called on a copy and without m_mutex, so the handler may call decide() directly.
            if (ask)
                ask(request);
        }
    });
}

void PhoneLink::decide(const KeyRequest &request, bool allow)
{
    const qint64 now = qint64(std::floor(m_clock->now() * 1000.0));
    std::shared_ptr<RealtimeDatabase> database;
    std::optional<QString> userNode;
    {
        QMutexLocker lock(&m_mutex);
        QList<PhoneKey> keys = allowedKeys();
        const bool known = std::any_of(keys.begin(), keys.end(), [&](const PhoneKey &k) { return k.key == request.key; });
        if (allow && !known) {
            keys.append(PhoneKey{request.key, keyFingerprint(request.key), request.label, now});
            m_preferences->setString(PreferenceKey::PhoneKeys, phoneKeysToJson(keys));
            logLine(kTag + QStringLiteral("Key ") + keyFingerprint(request.key) + QStringLiteral(" allowed"));
        } else if (!allow) {
            logLine(kTag + QStringLiteral("Key ") + keyFingerprint(request.key) + QStringLiteral(" refused"));
        }
        // If the client is gone, an allowed key is stored but no mark is written. A later
        // readKeys() then finds the key known and its request undecided, and calls decide() again
        // to write the mark.
        database = m_database.lock();
        userNode = request.userNode.isEmpty() ? m_userNode : std::optional<QString>(request.userNode);
    }
    if (!database || !userNode || !isSlot(request.slot))
        return;
    // The request stays, marked, so that the phone can tell what became of it; a time the
    // rules would refuse is replaced by ours.
    const qint64 requestedAt =
        request.requestedAtMs >= 0 && request.requestedAtMs <= now + 3600000 ? request.requestedAtMs : now;
    database->setValue(*userNode + QStringLiteral("/keys/") + request.slot,
                       QJsonObject{{QStringLiteral("key"), toBase64Url(request.key)},
                                   {QStringLiteral("label"), request.label},
                                   {QStringLiteral("requestedAt"), QJsonValue(requestedAt)},
                                   {QStringLiteral("state"), allow ? QStringLiteral("allowed") : QStringLiteral("refused")},
                                   {QStringLiteral("decidedAt"), QJsonValue(now)}});
}

void PhoneLink::readAnswers(const std::shared_ptr<RealtimeDatabase> &database, const QString &userNode)
{
    if (m_readingAnswers.exchange(true))
        return;
    std::weak_ptr<PhoneLink> self = weak_from_this();
    std::weak_ptr<RealtimeDatabase> client = database;
    database->readValue(userNode + QStringLiteral("/answers"), kMaxAnswersBytes,
                        [self, client, userNode](std::optional<QByteArray> json) {
        const auto link = self.lock();
        if (!link)
            return;
        const auto database = client.lock();
        if (json && database && link->enabled()) {
            const QJsonObject answers = QJsonDocument::fromJson(*json).object();
            const QList<PhoneKey> allowed = link->allowedKeys();
            for (auto it = answers.begin(); it != answers.end(); ++it) {
                // Taken or refused, an answer is gone after one look.
                database->removeValue(userNode + QStringLiteral("/answers/") + it.key());
                // The text holds name and content, so new content under an old name is judged
                // afresh. The same answer under a new name gets past this check, but the gate
                // remembers the prompt.
                const QString text = QString::fromUtf8(QJsonDocument(QJsonObject{{it.key(), it.value()}}).toJson());
                const qint64 now = qint64(std::floor(link->m_clock->now() * 1000.0));
                {
                    QMutexLocker lock(&link->m_mutex);
                    // Entries are kept for 4 * 120000 = 480000 ms, well after their answers have
                    // become stale.
                    for (auto seen = link->m_judged.begin(); seen != link->m_judged.end();)
                        seen = now - seen.value() > 4 * kAnswerWindowMs ? link->m_judged.erase(seen) : std::next(seen);
                    if (link->m_judged.contains(text))
                        continue;
                    link->m_judged.insert(text, now);
                }
                link->m_gate.judge(it.value(), allowed);
            }
        }
        // Cleared last, so the next read cannot start while this batch is still being judged.
        link->m_readingAnswers = false;
    });
}

} // namespace vantrel
