#pragma once

// Web Push message encryption (RFC 8291, "aes128gcm" of RFC 8188) and the sender's
// VAPID signature (RFC 8292), on OpenSSL. Pure functions: what is random (the salt,
// the sender's one-time key) can be given, so that known vectors can be checked.

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace vantrel::push {

// Base64url without padding (RFC 4648 §5), as every Web Push key and token is written.
QByteArray base64UrlEncode(const QByteArray &data);
// Accepts padded or unpadded base64url; nullopt for anything else (plain base64's
// "+" and "/" included, and whitespace).
std::optional<QByteArray> base64UrlDecode(QByteArrayView text);

// A P-256 key: a private one (that signs and agrees) or a peer's public one.
class P256Key
{
public:
    ~P256Key();
    P256Key(P256Key &&) noexcept;
    P256Key &operator=(P256Key &&) noexcept;

    static std::optional<P256Key> generate();
    // The 32-byte private scalar; its public point is derived.
    static std::optional<P256Key> fromPrivate(const QByteArray &scalar);
    // A 65-byte uncompressed point (0x04 || x || y) that lies on the curve.
    static std::optional<P256Key> fromPublic(const QByteArray &point);

    bool hasPrivate() const { return !m_private.isEmpty(); }
    QByteArray publicPoint() const { return m_public; }    // 65 bytes
    QByteArray privateScalar() const { return m_private; } // 32 bytes, empty for a public key

    // ECDH with the peer: the shared x coordinate, 32 bytes; empty on failure.
    QByteArray agree(const P256Key &peer) const;
    // ES256 over data: r || s, 32 bytes each (JWS form, not DER); empty on failure.
    QByteArray sign(const QByteArray &data) const;
    bool verify(const QByteArray &data, const QByteArray &rawSignature) const;

private:
    struct Pkey;
    P256Key(std::unique_ptr<Pkey> key, QByteArray publicPoint, QByteArray privateScalar);
    std::unique_ptr<Pkey> m_key;
    QByteArray m_public;
    QByteArray m_private;
};

// The one record of an aes128gcm message holds at most this (header excluded).
constexpr int kRecordSize = 4096;

// The body of a push message for the receiver's public key (p256dh) and auth secret:
// salt(16) || rs(4) || idlen(1) || sender's public key(65) || one encrypted record,
// the plaintext ended by the last-record delimiter 0x02. nullopt for a bad receiver
// key, a plaintext too long for one record, or a failure of the library.
std::optional<QByteArray> encryptMessage(const QByteArray &plaintext, const QByteArray &receiverPublic,
                                         const QByteArray &authSecret);
// The same with the salt and the sender's one-time key given.
std::optional<QByteArray> encryptMessage(const QByteArray &plaintext, const QByteArray &receiverPublic,
                                         const QByteArray &authSecret, const QByteArray &salt, const P256Key &sender);
// The receiver's side: the plaintext of a one-record message; nullopt when it does not
// decrypt (wrong keys, altered bytes, a missing delimiter).
std::optional<QByteArray> decryptMessage(const QByteArray &body, const P256Key &receiver, const QByteArray &authSecret);

// "vapid t=<JWT>, k=<public key>" for a push service at `audience` (its origin),
// valid until `expiresAtSeconds` (Unix time); `subject` is a mailto: or https: URL.
// Empty when the key cannot sign.
QByteArray vapidAuthorization(const P256Key &key, const QString &audience, qint64 expiresAtSeconds,
                              const QString &subject);
// The JWT alone.
QByteArray vapidToken(const P256Key &key, const QString &audience, qint64 expiresAtSeconds, const QString &subject);

} // namespace vantrel::push
