#pragma once

// A phone's answering key, made by OpenSSL as the companion's WebCrypto makes one: ECDSA on
// P-256, its public half as the raw uncompressed point, signatures over SHA-256 as r || s.

#include <QByteArray>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

namespace vantrel::testing {

class PhoneKeyPair
{
public:
    PhoneKeyPair() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {}
    ~PhoneKeyPair() { EVP_PKEY_free(m_key); }
    PhoneKeyPair(const PhoneKeyPair &) = delete;
    PhoneKeyPair &operator=(const PhoneKeyPair &) = delete;

    QByteArray raw() const
    {
        unsigned char point[65];
        size_t size = 0;
        EVP_PKEY_get_octet_string_param(m_key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &size);
        return QByteArray(reinterpret_cast<const char *>(point), int(size));
    }

    QByteArray sign(const QByteArray &message) const
    {
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        unsigned char der[80];
        size_t size = sizeof der;
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, m_key);
        EVP_DigestSign(ctx, der, &size, reinterpret_cast<const unsigned char *>(message.constData()),
                       size_t(message.size()));
        EVP_MD_CTX_free(ctx);
        const unsigned char *in = der;
        ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &in, long(size));
        QByteArray p1363(64, '\0');
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char *>(p1363.data()), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char *>(p1363.data()) + 32, 32);
        ECDSA_SIG_free(sig);
        return p1363;
    }

private:
    EVP_PKEY *m_key;
};

} // namespace vantrel::testing
