/*
 * Checks the answers that phones signed with P-256 keys, and converts the list of allowed keys to
 * and from JSON. PhoneAnswerGate::judge() runs a fixed chain: shape, signature present, key on the
 * list, signature over answerMessage(), time window, prompt not yet answered, and last the
 * instance's present state from the facts callback. An answer that passes is noted in m_answered
 * and handed to the sink; a failure ends the chain with a log line and a verdict. m_mutex guards
 * m_answered and is free while the facts and sink callbacks run.
 */
#include "PhoneAnswers.h"

#include "Log.h"
#include "Secrets.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QRegularExpression>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cmath>

namespace vantrel {
namespace {

const QString kTag = QStringLiteral("✋ [Phone] ");

constexpr int kRawKeyBytes = 65;
constexpr int kSignatureBytes = 64;
constexpr qint64 kMaxPid = 9999999999LL;

// A whole number JSON carries exactly (below 2^53).
std::optional<qint64> wholeNumber(const QJsonValue &value, qint64 min, qint64 max)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // The range is tested on the double, before the cast, because casting a double that does not
    // fit a qint64 is undefined. With min 1 and max 10, 7.0 gives 7, while 7.5 and 11 give
    // nullopt.
    if (!std::isfinite(number) || std::floor(number) != number || number < double(min) || number > double(max))
        return std::nullopt;
    return qint64(number);
}

// Builds an OpenSSL key from the raw point, or returns nullptr if the length, the prefix or the
// curve check fails. The caller owns the result and must release it with EVP_PKEY_free.
EVP_PKEY *publicKeyOf(const QByteArray &raw)
{
    if (raw.size() != kRawKeyBytes || raw.at(0) != 0x04)
        return nullptr;
    OSSL_PARAM_BLD *build = OSSL_PARAM_BLD_new();
    if (!build)
        return nullptr;
    EVP_PKEY *key = nullptr;
    OSSL_PARAM *params = nullptr;
    // The builder only points at the octet string until OSSL_PARAM_BLD_to_param copies it, so raw
    // must live that long. If a step fails, params stays null, which OSSL_PARAM_free accepts.
    if (OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0)
        && OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, raw.constData(), size_t(raw.size()))
        && (params = OSSL_PARAM_BLD_to_param(build))) {
        if (EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)) {
            if (EVP_PKEY_fromdata_init(ctx) <= 0 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
                key = nullptr;
            EVP_PKEY_CTX_free(ctx);
        }
    }
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    if (!key)
        return nullptr;
    // A point off the curve is no key.
    bool valid = false;
    if (EVP_PKEY_CTX *check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr)) {
        valid = EVP_PKEY_public_check(check) == 1;
        EVP_PKEY_CTX_free(check);
    }
    if (!valid) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

// WebCrypto's r || s as the DER sequence OpenSSL verifies.
QByteArray derSignature(const QByteArray &p1363)
{
    if (p1363.size() != kSignatureBytes)
        return {};
    ECDSA_SIG *sig = ECDSA_SIG_new();
    if (!sig)
        return {};
    BIGNUM *r = BN_bin2bn(reinterpret_cast<const unsigned char *>(p1363.constData()), 32, nullptr);
    BIGNUM *s = BN_bin2bn(reinterpret_cast<const unsigned char *>(p1363.constData()) + 32, 32, nullptr);
    QByteArray der;
    if (r && s && ECDSA_SIG_set0(sig, r, s) == 1) {
        // ECDSA_SIG_set0 takes ownership only when it succeeds. Clearing the pointers keeps the
        // BN_free calls below from freeing the numbers twice; after a failure those calls release
        // them.
        r = s = nullptr; // owned by sig now
        // DER integers vary in length (one with its top bit set gains a zero byte), so a first
        // call asks for the size. The second call moves the pointer it is given, hence the
        // separate variable out.
        const int size = i2d_ECDSA_SIG(sig, nullptr);
        if (size > 0) {
            der.resize(size);
            unsigned char *out = reinterpret_cast<unsigned char *>(der.data());
            if (i2d_ECDSA_SIG(sig, &out) != size)
                der.clear();
        }
    }
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return der;
}

// Key of m_answered: PID 4321, time 1000 and call abc give "4321/1000/abc". The choice is left
// out, so allowing and denying the same prompt count as one answer.
QString promptIdentity(qint64 pid, qint64 promptAtMs, const QString &toolUseId)
{
    return QString::number(pid) + QLatin1Char('/') + QString::number(promptAtMs) + QLatin1Char('/') + toolUseId;
}

} // namespace

std::optional<QByteArray> fromBase64Url(const QString &text)
{
    static const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9_-]*$"));
    // Tested on the QString because toLatin1() would replace characters outside Latin-1. An empty
    // text passes and decodes to an empty array, so callers check the size themselves.
    if (!alphabet.match(text).hasMatch())
        return std::nullopt;
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::Base64UrlEncoding
                                                                       | QByteArray::OmitTrailingEquals
                                                                       | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return decoded.decoded;
}

QString toBase64Url(const QByteArray &data)
{
    return QString::fromLatin1(data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

bool isP256Point(const QByteArray &raw)
{
    EVP_PKEY *key = publicKeyOf(raw);
    EVP_PKEY_free(key);
    return key != nullptr;
}

QList<PhoneKey> phoneKeysFromJson(const QString &json)
{
    QList<PhoneKey> keys;
    const QJsonArray list = QJsonDocument::fromJson(json.toUtf8()).array();
    for (const QJsonValue &entry : list) {
        const QJsonObject object = entry.toObject();
        const auto raw = fromBase64Url(object.value(QStringLiteral("key")).toString());
        if (!raw || !isP256Point(*raw))
            continue;
        PhoneKey key;
        key.key = *raw;
        key.fingerprint = keyFingerprint(*raw); // never trusted from the file
        key.label = writtenText(object.value(QStringLiteral("label")).toString(), 40);
        key.allowedAtMs = qint64(object.value(QStringLiteral("allowedAt")).toDouble());
        // PhoneKey compares by key bytes alone, so of two entries with the same key the first
        // stays, with its label and time.
        if (!keys.contains(key))
            keys.append(key);
    }
    return keys;
}

QString phoneKeysToJson(const QList<PhoneKey> &keys)
{
    QJsonArray list;
    for (const PhoneKey &key : keys)
        list.append(QJsonObject{{QStringLiteral("key"), toBase64Url(key.key)},
                                {QStringLiteral("fingerprint"), key.fingerprint},
                                {QStringLiteral("label"), key.label},
                                {QStringLiteral("allowedAt"), QJsonValue(key.allowedAtMs)}});
    return QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
}

// These names are part of the signed text and must match the ones judge() accepts, or good
// signatures stop verifying.
QString choiceName(PromptChoice choice)
{
    return choice == PromptChoice::AllowOnce ? QStringLiteral("allow-once") : QStringLiteral("deny");
}

QByteArray answerMessage(const QString &machine, qint64 pid, qint64 promptAtMs, const QString &toolUseId,
                         PromptChoice choice, qint64 atMs)
{
    // The bytes must equal what the phone signed, so changing the order, separator or number
    // format breaks verification. Numbers are printed from the parsed values: a pid sent as 4321.0
    // becomes "4321".
    const QStringList lines{QStringLiteral("vantrel-answer/1"), machine,   QString::number(pid),
                            QString::number(promptAtMs),        toolUseId, choiceName(choice),
                            QString::number(atMs)};
    return lines.join(QLatin1Char('\n')).toUtf8();
}

bool verifyAnswerSignature(const QByteArray &rawKey, const QByteArray &message, const QByteArray &signature)
{
    const QByteArray der = derSignature(signature);
    if (der.isEmpty())
        return false;
    EVP_PKEY *key = publicKeyOf(rawKey);
    if (!key)
        return false;
    bool verified = false;
    if (EVP_MD_CTX *ctx = EVP_MD_CTX_new()) {
        // Both calls return 1 for success, but errors can give negative numbers, which would read
        // as true without the comparison.
        verified = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1
                   && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(der.constData()), size_t(der.size()),
                                       reinterpret_cast<const unsigned char *>(message.constData()),
                                       size_t(message.size()))
                          == 1;
        EVP_MD_CTX_free(ctx);
    }
    EVP_PKEY_free(key);
    return verified;
}

PhoneAnswerGate::PhoneAnswerGate(QString machine, std::shared_ptr<Clock> clock, FactsOf facts, Sink sink)
    : m_machine(std::move(machine)), m_clock(std::move(clock)), m_facts(std::move(facts)), m_sink(std::move(sink))
{
}

// Cheap checks on shape and key come before the signature. The prompt is marked as answered only
// once the other checks have passed, so a refused answer does not use it up.
AnswerVerdict PhoneAnswerGate::judge(const QJsonValue &value, const QList<PhoneKey> &allowed)
{
    const QJsonObject answer = value.toObject();
    const auto pid = wholeNumber(answer.value(QStringLiteral("pid")), 1, kMaxPid);
    const auto promptAt = wholeNumber(answer.value(QStringLiteral("promptAt")), 0, kMaxPid * 1000000);
    const auto at = wholeNumber(answer.value(QStringLiteral("at")), 0, kMaxPid * 1000000);
    const QString toolUseId = answer.value(QStringLiteral("toolUseId")).toString();
    const QString choiceText = answer.value(QStringLiteral("choice")).toString();
    static const QRegularExpression idShape(QStringLiteral("^[A-Za-z0-9_-]{1,100}$"));
    const bool knownChoice = choiceText == QLatin1String("allow-once") || choiceText == QLatin1String("deny");
    const QString where = pid ? QStringLiteral("for PID %1").arg(*pid) : QString();
    auto refuse = [&](AnswerVerdict verdict, const QString &why, const QString &fingerprint = QString()) {
        QString line = kTag + QStringLiteral("Answer refused");
        if (!where.isEmpty())
            line += QLatin1Char(' ') + where;
        if (!fingerprint.isEmpty())
            line += QStringLiteral(" from key ") + fingerprint;
        logLine(line + QStringLiteral(": ") + why);
        return verdict;
    };
    if (!value.isObject() || !pid || !promptAt || !at || !idShape.match(toolUseId).hasMatch() || !knownChoice)
        return refuse(AnswerVerdict::Malformed, QStringLiteral("not an answer"));
    const PromptChoice choice = choiceText == QLatin1String("allow-once") ? PromptChoice::AllowOnce : PromptChoice::Deny;

    const auto key = fromBase64Url(answer.value(QStringLiteral("key")).toString());
    const auto signature = fromBase64Url(answer.value(QStringLiteral("sig")).toString());
    // An empty signature decodes without error, so it is caught here; another wrong length ends as
    // BadSignature.
    if (!key || key->size() != kRawKeyBytes || !signature || signature->isEmpty())
        return refuse(AnswerVerdict::Unsigned, QStringLiteral("not signed"));
    const QString fingerprint = keyFingerprint(*key);
    // Compares the full key bytes, not the fingerprint. The key in the answer merely selects a
    // list entry; the signature must then prove it.
    const auto trusted = std::find_if(allowed.begin(), allowed.end(), [&](const PhoneKey &k) { return k.key == *key; });
    if (trusted == allowed.end())
        return refuse(AnswerVerdict::KeyNotAllowed, QStringLiteral("a key not allowed on this computer"), fingerprint);
    // The machine name comes from the gate, not the answer, so an answer signed for another host
    // name fails verification.
    const QByteArray message = answerMessage(m_machine, *pid, *promptAt, toolUseId, choice, *at);
    if (!verifyAnswerSignature(*key, message, *signature))
        return refuse(AnswerVerdict::BadSignature, QStringLiteral("the signature does not match"), fingerprint);

    const qint64 now = qint64(std::floor(m_clock->now() * 1000.0));
    // The limit is inclusive: with now at 1000000, times from 880000 to 1120000 pass and 879999 is
    // refused.
    if (std::llabs(now - *at) > kAnswerWindowMs)
        return refuse(AnswerVerdict::Stale, QStringLiteral("given more than 2 minutes from now"), fingerprint);

    const QString prompt = promptIdentity(*pid, *promptAt, toolUseId);
    {
        QMutexLocker lock(&m_mutex);
        // An answer dated 120000 ms ahead stays inside the window until 240000 ms after it was
        // accepted, so entries must live for twice the window. At 240000 the entry is still there;
        // one millisecond later the answer is stale.
        for (auto it = m_answered.begin(); it != m_answered.end();)
            it = now - it.value() > 2 * kAnswerWindowMs ? m_answered.erase(it) : std::next(it);
        if (m_answered.contains(prompt))
            return refuse(AnswerVerdict::Replayed, QStringLiteral("that prompt was answered already"), fingerprint);
    }

    // Called without m_mutex, so a slow callback does not hold up other threads. If no callback
    // was given, the empty facts lead to NotWaiting.
    const SessionFacts facts = m_facts ? m_facts(*pid) : SessionFacts();
    if (!facts.promptUpdatedAtMs || !facts.pendingCall)
        return refuse(AnswerVerdict::NotWaiting, QStringLiteral("the instance waits at no prompt"), fingerprint);
    if (*facts.promptUpdatedAtMs != *promptAt || facts.pendingCall->id != toolUseId)
        return refuse(AnswerVerdict::PromptChanged, QStringLiteral("the instance waits at another prompt"),
                      fingerprint);

    {
        QMutexLocker lock(&m_mutex);
        // Two readers may race here; only the first takes it.
        if (m_answered.contains(prompt))
            return refuse(AnswerVerdict::Replayed, QStringLiteral("that prompt was answered already"), fingerprint);
        // Noted before the sink runs, so a second thread with the same prompt stops at the check
        // above.
        m_answered.insert(prompt, now);
    }
    PromptAnswer accepted;
    accepted.pid = *pid;
    accepted.choice = choice;
    accepted.from = QStringLiteral("phone ") + fingerprint.left(4);
    accepted.promptUpdatedAtMs = *promptAt;
    accepted.toolUseId = toolUseId;
    if (m_sink)
        m_sink(accepted);
    return AnswerVerdict::Accepted;
}

} // namespace vantrel
