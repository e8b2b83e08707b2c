/*
 * Turns a payload into an encrypted push body, reverses that on the receiver's side, and signs the
 * token that identifies the sender. Both directions go through P256Key: agree gives the shared
 * secret, deriveKeys turns it into an AES key and a nonce, and AES-128-GCM does the rest. The
 * shorter encryptMessage draws the random inputs and hands them to the longer one, which builds
 * the body that decryptMessage takes apart at the same offsets. The VAPID functions use only sign
 * and the encoded public point. Functions keep no state between calls, and failures come back as
 * an empty array, nullopt, null or false.
 */
#include "WebPushCrypto.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

namespace vantrel::push {
namespace {

constexpr int kScalarBytes = 32;
constexpr int kPointBytes = 65;
constexpr int kSaltBytes = 16;
constexpr int kTagBytes = 16;
// Offset of the ciphertext in a body: 16 + 4 + 1 + 65 = 86 bytes.
constexpr int kHeaderBytes = kSaltBytes + 4 + 1 + kPointBytes;

// Binds an OpenSSL free function at compile time, so the unique_ptr aliases below release their
// object on each early return. Bignum uses BN_clear_free, which wipes the number before releasing
// it, because fromPrivate keeps the secret scalar in one.
template <typename T, void (*Free)(T *)>
struct Deleter
{
    void operator()(T *p) const { Free(p); }
};
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using ParamBuild = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using Signature = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

const unsigned char *bytes(const QByteArray &data) { return reinterpret_cast<const unsigned char *>(data.constData()); }

// A successful result is 32 bytes long, so callers can take an empty array as failure.
QByteArray hmacSha256(const QByteArray &key, const QByteArray &data)
{
    QByteArray out(32, '\0');
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.constData(), int(key.size()), bytes(data), size_t(data.size()),
              reinterpret_cast<unsigned char *>(out.data()), &length)
        || length != 32)
        return {};
    return out;
}

// HKDF (RFC 5869) with one block of output, which is all Web Push asks for.
QByteArray hkdf(const QByteArray &salt, const QByteArray &ikm, const QByteArray &info, int length)
{
    // Extract step: the salt is the HMAC key and the input keying material is the message.
    // Swapping them would give other keys than the peer's.
    const QByteArray prk = hmacSha256(salt, ikm);
    if (prk.isEmpty())
        return {};
    // Expand step: the first block is HMAC(prk, info || 0x01), cut to length. With a single block,
    // length must not exceed 32; a larger value would still return 32 bytes.
    return hmacSha256(prk, info + '\x01').left(length);
}

// On success the caller owns the returned EC_POINT and must free it.
std::optional<EC_POINT *> parsePoint(const EC_GROUP *group, const QByteArray &point)
{
    // The size test comes first so that at(0) is valid on empty input. The prefix test then rules
    // out 65-byte hybrid encodings, which start with 0x06 or 0x07.
    if (point.size() != kPointBytes || point.at(0) != '\x04')
        return std::nullopt;
    EC_POINT *parsed = EC_POINT_new(group);
    // oct2point refuses a point that is not on the curve.
    if (!parsed || !EC_POINT_oct2point(group, parsed, bytes(point), size_t(point.size()), nullptr)) {
        // EC_POINT_free accepts null, so this also covers a failed allocation.
        EC_POINT_free(parsed);
        return std::nullopt;
    }
    return parsed;
}

// Builds an OpenSSL key from its encoded point and, when scalar is not null, the private number.
// The caller owns the result, which is null on failure. The point is not checked against the
// scalar here; fromPrivate derives one from the other, and fromPublic runs parsePoint first.
EVP_PKEY *pkeyFromData(const QByteArray &point, const BIGNUM *scalar)
{
    ParamBuild build(OSSL_PARAM_BLD_new());
    if (!build)
        return nullptr;
    if (!OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0)
        || !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.constData(),
                                             size_t(point.size()))
        || (scalar && !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar)))
        return nullptr;
    // The builder may refer to the pushed data until this call, so point and scalar have to stay
    // alive up to here.
    Params params(OSSL_PARAM_BLD_to_param(build.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY *key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0
        || EVP_PKEY_fromdata(ctx.get(), &key, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return nullptr;
    return key;
}

// QJsonObject keeps its keys sorted, so the token header comes out as {"alg":"ES256","typ":"JWT"}
// whatever order the initializer uses.
QByteArray jsonSegment(const QJsonObject &object)
{
    return base64UrlEncode(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

QByteArray base64UrlEncode(const QByteArray &data)
{
    return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

std::optional<QByteArray> base64UrlDecode(QByteArrayView text)
{
    const auto decoded = QByteArray::fromBase64Encoding(
        text.toByteArray(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    // Tests the decoding status, not the length: empty text decodes to an empty array and is not
    // an error.
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

// Sole owner of the EVP_PKEY. P256Key holds it through a unique_ptr, so moving a key hands over
// the pointer and the handle is freed once.
struct P256Key::Pkey
{
    explicit Pkey(EVP_PKEY *k) : key(k) {}
    ~Pkey() { EVP_PKEY_free(key); }
    EVP_PKEY *key;
};

P256Key::P256Key(std::unique_ptr<Pkey> key, QByteArray publicPoint, QByteArray privateScalar)
    : m_key(std::move(key)), m_public(std::move(publicPoint)), m_private(std::move(privateScalar))
{
}

P256Key::~P256Key()
{
    m_private.fill('\0');
}
// The moves are defined here because the header only declares Pkey, and unique_ptr needs the full
// type to destroy it. A moved-from key has a null m_key, which agree and verify check for.
P256Key::P256Key(P256Key &&) noexcept = default;
P256Key &P256Key::operator=(P256Key &&) noexcept = default;

// Draws 32 random bytes and lets fromPrivate accept or reject them, which keeps the choice uniform
// where reducing modulo the order would not. The P-256 order is so close to 2^256 that about one
// draw in 2^32 is out of range, so eight failures in a row point to a library error, not to
// chance.
std::optional<P256Key> P256Key::generate()
{
    QByteArray scalar(kScalarBytes, '\0');
    // A scalar of the right range: below the order and not zero, which fromPrivate checks.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (RAND_bytes(reinterpret_cast<unsigned char *>(scalar.data()), kScalarBytes) != 1)
            return std::nullopt;
        if (auto key = fromPrivate(scalar)) {
            scalar.fill('\0');
            return key;
        }
    }
    return std::nullopt;
}

std::optional<P256Key> P256Key::fromPrivate(const QByteArray &scalar)
{
    if (scalar.size() != kScalarBytes)
        return std::nullopt;
    Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    Bignum d(BN_bin2bn(bytes(scalar), kScalarBytes, nullptr));
    // The bytes are read as a big-endian number that must lie in 1 to order - 1. Zero would give
    // the point at infinity, which has no 65-byte encoding.
    if (!group || !d || BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0)
        return std::nullopt;
    Point point(EC_POINT_new(group.get()));
    // With the scalar in the third argument and no other point, this computes d times the curve's
    // generator, the public point.
    if (!point || !EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr))
        return std::nullopt;
    QByteArray encoded(kPointBytes, '\0');
    if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
                           reinterpret_cast<unsigned char *>(encoded.data()), kPointBytes, nullptr)
        != size_t(kPointBytes))
        return std::nullopt;
    EVP_PKEY *key = pkeyFromData(encoded, d.get());
    if (!key)
        return std::nullopt;
    // Pkey takes over the raw key here.
    return P256Key(std::make_unique<Pkey>(key), encoded, scalar);
}

std::optional<P256Key> P256Key::fromPublic(const QByteArray &point)
{
    Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (!group)
        return std::nullopt;
    // The parsed point serves only as a check and is freed at once; the key itself is built from
    // the original bytes.
    const std::optional<EC_POINT *> parsed = parsePoint(group.get(), point);
    if (!parsed)
        return std::nullopt;
    EC_POINT_free(*parsed);
    EVP_PKEY *key = pkeyFromData(point, nullptr);
    if (!key)
        return std::nullopt;
    return P256Key(std::make_unique<Pkey>(key), point, QByteArray());
}

QByteArray P256Key::agree(const P256Key &peer) const
{
    if (!hasPrivate() || !m_key || !peer.m_key)
        return {};
    // The private half comes from this key and only the public half from the peer, so a peer made
    // by fromPublic is enough.
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_key->key, nullptr));
    size_t length = 0;
    // The derive call with a null buffer only reports the size. Anything but 32 bytes is refused
    // before the buffer is allocated.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.m_key->key) <= 0
        || EVP_PKEY_derive(ctx.get(), nullptr, &length) <= 0 || length != size_t(kScalarBytes))
        return {};
    QByteArray secret(int(length), '\0');
    if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char *>(secret.data()), &length) <= 0)
        return {};
    return secret;
}

QByteArray P256Key::sign(const QByteArray &data) const
{
    if (!hasPrivate())
        return {};
    MdCtx ctx(EVP_MD_CTX_new());
    // The first EVP_DigestSign call sets this to the largest possible DER size, the second to the
    // real one. For P-256 the maximum is 72 bytes and many signatures are shorter, so the parser
    // below gets length and not der.size().
    size_t length = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, m_key->key) <= 0
        || EVP_DigestSign(ctx.get(), nullptr, &length, bytes(data), size_t(data.size())) <= 0)
        return {};
    QByteArray der(int(length), '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(der.data()), &length, bytes(data),
                       size_t(data.size()))
        <= 0)
        return {};
    // OpenSSL writes DER; JWS wants r and s as two fixed 32-byte numbers.
    const unsigned char *cursor = bytes(der);
    Signature signature(d2i_ECDSA_SIG(nullptr, &cursor, long(length)));
    if (!signature)
        return {};
    QByteArray raw(2 * kScalarBytes, '\0');
    auto *out = reinterpret_cast<unsigned char *>(raw.data());
    // BN_bn2binpad pads with zeros on the left. An r that fits in 31 bytes is written as 00
    // followed by those bytes, so s still starts at offset 32.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), out, kScalarBytes) != kScalarBytes
        || BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), out + kScalarBytes, kScalarBytes) != kScalarBytes)
        return {};
    return raw;
}

// The reverse of sign: splits the 64 bytes into r and s and re-encodes them as DER, the form
// EVP_DigestVerify expects. It needs only the public half.
bool P256Key::verify(const QByteArray &data, const QByteArray &rawSignature) const
{
    if (!m_key || rawSignature.size() != 2 * kScalarBytes)
        return false;
    Signature signature(ECDSA_SIG_new());
    BIGNUM *r = BN_bin2bn(bytes(rawSignature), kScalarBytes, nullptr);
    BIGNUM *s = BN_bin2bn(bytes(rawSignature) + kScalarBytes, kScalarBytes, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On this failure path they
    // still belong to this function, and BN_free accepts null.
    if (!signature || !r || !s || !ECDSA_SIG_set0(signature.get(), r, s)) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    // Null makes i2d_ECDSA_SIG allocate the buffer, which is then released with OPENSSL_free.
    unsigned char *der = nullptr;
    const int derLength = i2d_ECDSA_SIG(signature.get(), &der);
    if (derLength <= 0)
        return false;
    MdCtx ctx(EVP_MD_CTX_new());
    // Only 1 means a match; EVP_DigestVerify returns 0 for a bad signature and can return a
    // negative value for an error.
    const bool good = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, m_key->key) > 0
                      && EVP_DigestVerify(ctx.get(), der, size_t(derLength), bytes(data), size_t(data.size())) == 1;
    OPENSSL_free(der);
    return good;
}

std::optional<QByteArray> encryptMessage(const QByteArray &plaintext, const QByteArray &receiverPublic,
                                         const QByteArray &authSecret)
{
    // A fresh key and salt for every message: the content key must never repeat.
    std::optional<P256Key> sender = P256Key::generate();
    QByteArray salt(kSaltBytes, '\0');
    if (!sender || RAND_bytes(reinterpret_cast<unsigned char *>(salt.data()), kSaltBytes) != 1)
        return std::nullopt;
    // The sender's public point travels in the body, while its private half goes away with this
    // call. The receiver can repeat the agreement from its own private key.
    return encryptMessage(plaintext, receiverPublic, authSecret, salt, *sender);
}

namespace {

// One AES-128 key (16 bytes) and one GCM nonce (12 bytes). RFC 8188 XORs the nonce with the record
// number; the single record is number 0, so the nonce is used as derived.
struct Keys
{
    QByteArray contentKey;
    QByteArray nonce;
};

// RFC 8291 §3.3-3.4: the input keying material from the shared secret and the auth
// secret, then RFC 8188's content key and nonce from it and the salt.
std::optional<Keys> deriveKeys(const QByteArray &shared, const QByteArray &authSecret, const QByteArray &receiverPublic,
                               const QByteArray &senderPublic, const QByteArray &salt)
{
    if (shared.isEmpty())
        return std::nullopt;
    // The zero byte is appended explicitly because the QByteArray made from the literal leaves out
    // its terminator. The receiver's point comes first on both sides, giving 13 + 1 + 65 + 65 =
    // 144 bytes; another order would yield different keys.
    const QByteArray keyInfo = QByteArray("WebPush: info") + '\0' + receiverPublic + senderPublic;
    const QByteArray ikm = hkdf(authSecret, shared, keyInfo, 32);
    Keys keys{hkdf(salt, ikm, QByteArray("Content-Encoding: aes128gcm") + '\0', 16),
              hkdf(salt, ikm, QByteArray("Content-Encoding: nonce") + '\0', 12)};
    // ikm needs its own test: HMAC accepts empty data, so the two calls above would still return
    // keys of the right size after a failed first step.
    if (ikm.isEmpty() || keys.contentKey.size() != 16 || keys.nonce.size() != 12)
        return std::nullopt;
    return keys;
}

} // namespace

std::optional<QByteArray> encryptMessage(const QByteArray &plaintext, const QByteArray &receiverPublic,
                                         const QByteArray &authSecret, const QByteArray &salt, const P256Key &sender)
{
    // The delimiter and the tag count towards the record, so the longest plaintext is 4096 - 1 -
    // 16 = 4079 bytes. Empty plaintext is allowed and gives a one-byte record.
    if (salt.size() != kSaltBytes || authSecret.isEmpty() || !sender.hasPrivate()
        || plaintext.size() + 1 + kTagBytes > kRecordSize)
        return std::nullopt;
    const std::optional<P256Key> receiver = P256Key::fromPublic(receiverPublic);
    if (!receiver)
        return std::nullopt;
    const std::optional<Keys> keys =
        deriveKeys(sender.agree(*receiver), authSecret, receiverPublic, sender.publicPoint(), salt);
    if (!keys)
        return std::nullopt;

    const QByteArray record = plaintext + '\x02'; // the last (and only) record, no padding
    // GCM output is as long as its input, and the tag goes right behind it. For the plaintext
    // "hello" the record is 6 bytes, this buffer 22 and the whole body 86 + 22 = 108.
    QByteArray cipher(record.size() + kTagBytes, '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int written = 0, finished = 0;
    auto *out = reinterpret_cast<unsigned char *>(cipher.data());
    // The order matters: the cipher is chosen first, then the nonce length, then key and nonce are
    // loaded. The tag can be read only after EVP_EncryptFinal_ex.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(keys->contentKey), bytes(keys->nonce)) != 1
        || EVP_EncryptUpdate(ctx.get(), out, &written, bytes(record), int(record.size())) != 1
        || EVP_EncryptFinal_ex(ctx.get(), out + written, &finished) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out + written + finished) != 1)
        return std::nullopt;
    cipher.truncate(written + finished + kTagBytes);

    QByteArray header = salt;
    const quint32 rs = kRecordSize;
    // The record size goes out big-endian: 4096 is 0x00001000, written as 00 00 10 00. It is an
    // upper limit, so the record itself may be shorter.
    header += char(rs >> 24);
    header += char((rs >> 16) & 0xff);
    header += char((rs >> 8) & 0xff);
    header += char(rs & 0xff);
    // Length of the key id that follows, which here is the sender's public point.
    header += char(kPointBytes);
    header += sender.publicPoint();
    return header + cipher;
}

std::optional<QByteArray> decryptMessage(const QByteArray &body, const P256Key &receiver, const QByteArray &authSecret)
{
    // The shortest body is 86 + 16 + 1 = 103 bytes, since even an empty plaintext has its
    // delimiter. The length test runs first, so reading the key length at offset 20 stays in
    // bounds.
    if (body.size() < kHeaderBytes + kTagBytes + 1 || quint8(body.at(kSaltBytes + 4)) != kPointBytes)
        return std::nullopt;
    const QByteArray salt = body.left(kSaltBytes);
    // The sender's point starts at offset 21, after the salt, the record size and the length byte.
    // fromPublic rejects a point off the curve before the private key is used with it.
    const std::optional<P256Key> sender = P256Key::fromPublic(body.mid(kSaltBytes + 5, kPointBytes));
    if (!sender)
        return std::nullopt;
    // ECDH gives the same secret from either side, but the two points keep their receiver, sender
    // order, as in encryptMessage.
    const std::optional<Keys> keys =
        deriveKeys(receiver.agree(*sender), authSecret, receiver.publicPoint(), sender->publicPoint(), salt);
    if (!keys)
        return std::nullopt;
    // What lies between header and tag: a 108-byte body leaves 108 - 86 - 16 = 6 bytes.
    const QByteArray cipher = body.mid(kHeaderBytes, body.size() - kHeaderBytes - kTagBytes);
    QByteArray tag = body.right(kTagBytes);
    QByteArray plain(cipher.size() + 16, '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int written = 0, finished = 0;
    auto *out = reinterpret_cast<unsigned char *>(plain.data());
    // The tag has to be set before EVP_DecryptFinal_ex, which compares it. Until that succeeds the
    // bytes in plain are unauthenticated, so a failure returns none of them.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1
        || EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(keys->contentKey), bytes(keys->nonce)) != 1
        || EVP_DecryptUpdate(ctx.get(), out, &written, bytes(cipher), int(cipher.size())) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1
        || EVP_DecryptFinal_ex(ctx.get(), out + written, &finished) != 1)
        return std::nullopt;
    plain.truncate(written + finished);
    // Padding is zeros after the delimiter; the last record's delimiter is 0x02.
    while (!plain.isEmpty() && plain.back() == '\0')
        plain.chop(1);
    // An all-zero record has been stripped to nothing, and a record ending in 0x01, the delimiter
    // of a non-final record, is refused as well. Zeros belonging to the message survive because
    // they stand before the delimiter: 61 00 02 00 00 becomes 61 00.
    if (plain.isEmpty() || plain.back() != '\x02')
        return std::nullopt;
    plain.chop(1);
    return plain;
}

QByteArray vapidToken(const P256Key &key, const QString &audience, qint64 expiresAtSeconds, const QString &subject)
{
    const QByteArray signingInput =
        jsonSegment(QJsonObject{{QStringLiteral("typ"), QStringLiteral("JWT")}, {QStringLiteral("alg"), QStringLiteral("ES256")}})
        + '.'
        + jsonSegment(QJsonObject{{QStringLiteral("aud"), audience},
                                  {QStringLiteral("exp"), QJsonValue(expiresAtSeconds)},
                                  {QStringLiteral("sub"), subject}});
    // The signature covers the encoded text with its dot, and that same array is returned below,
    // so the JSON must not be serialized again in between. A public-only key gives an empty
    // signature and so an empty token.
    const QByteArray signature = key.sign(signingInput);
    if (signature.isEmpty())
        return {};
    return signingInput + '.' + base64UrlEncode(signature);
}

QByteArray vapidAuthorization(const P256Key &key, const QString &audience, qint64 expiresAtSeconds,
                              const QString &subject)
{
    const QByteArray token = vapidToken(key, audience, expiresAtSeconds, subject);
    if (token.isEmpty())
        return {};
    // k carries the public key that matches the token's signature, so the push service can verify
    // it; 65 bytes become 87 characters.
    return "vapid t=" + token + ", k=" + base64UrlEncode(key.publicPoint());
}

} // namespace vantrel::push
