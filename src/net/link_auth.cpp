/*
 * Implements the key-proof primitives with OpenSSL: random hex from RAND_bytes, HMAC-SHA-256 as
 * hex over NUL-joined fields, a constant-time comparison and a nonce shape check.
 */
#include "net/link_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace cvx::link_auth {

namespace {

QByteArray randomHex(int bytes)
{
    QByteArray raw(bytes, '\0');
    // Failure throws instead of returning a weaker value; success gives 2 hex characters per byte,
    // e.g. 32 bytes become 64.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), bytes) != 1)
        throw std::runtime_error("the system's random generator failed");
    return raw.toHex();
}

QByteArray hmacHex(const QByteArray& key, const QByteArray& message)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // An HMAC failure yields an empty proof, which SameProof never accepts.
    if (!HMAC(EVP_sha256(), key.constData(), int(key.size()), reinterpret_cast<const unsigned char*>(message.constData()),
              size_t(message.size()), out, &len))
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(out), int(len)).toHex();
}

// Fields joined by a byte that none of them can hold (hex nonces, a user name as UTF-8
// without NUL).
QByteArray joined(std::initializer_list<QByteArray> parts)
{
    QByteArray out;
    for (const QByteArray& p : parts) {
        out += p;
        // Each field is followed by NUL, e.g. {"a", "bc"} gives "a\0bc\0", so moving bytes between
        // fields changes the message.
        out += '\0';
    }
    return out;
}

} // namespace

QByteArray NewNonce() { return randomHex(NonceBytes); }
QByteArray NewInstallationKey() { return randomHex(KeyBytes); }

QByteArray ClientProof(const QByteArray& key, const QByteArray& masterNonce, const QByteArray& clientNonce,
                       const QString& user)
{
    // An empty key gives an empty proof, which can never match.
    if (key.isEmpty())
        return QByteArray();
    return hmacHex(key, joined({"corvalux-link client v1", masterNonce, clientNonce, user.toUtf8()}));
}

QByteArray MasterProofOf(const QByteArray& key, const QByteArray& masterNonce, const QByteArray& clientNonce)
{
    if (key.isEmpty())
        return QByteArray();
    return hmacHex(key, joined({"corvalux-link master v1", masterNonce, clientNonce}));
}

bool SameProof(const QByteArray& a, const QByteArray& b)
{
    // An empty first argument is refused even when the second is empty too, so two empty proofs
    // never count as equal.
    if (a.isEmpty() || a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

bool IsWellFormedNonce(const QByteArray& nonce)
{
    // Exactly 64 characters, lower-case hex only; upper-case letters are rejected.
    if (nonce.size() != NonceBytes * 2)
        return false;
    for (char ch : nonce)
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')))
            return false;
    return true;
}

} // namespace cvx::link_auth
