/*
 * Wraps an OpenSSL digest context for SHA-256. The constructor and reset start the context with
 * the SHA-256 method, add feeds bytes to it, and result finishes the digest and starts the context
 * again, so one object can hash message after message. The static hash reuses one hasher per
 * thread.
 */
#include "store/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace cvx {

namespace {

// Fetched once: an implicit fetch on every initialisation costs as much as the hash.
const EVP_MD* sha256Md()
{
    // A function-local static is set up once and thread-safely; if the fetch gives null, it stays
    // null and every call throws.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!md)
        throw std::runtime_error("OpenSSL offers no SHA-256");
    return md;
}

void start(EVP_MD_CTX* c)
{
    if (EVP_DigestInit_ex2(c, sha256Md(), nullptr) != 1)
        throw std::runtime_error("SHA-256 initialisation failed");
}

} // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free)
{
    if (!ctx_)
        throw std::bad_alloc();
    start(ctx_.get());
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::reset() { start(ctx_.get()); }

void Sha256::add(QByteArrayView data)
{
    EVP_DigestUpdate(ctx_.get(), data.data(), size_t(data.size()));
}

void Sha256::result(unsigned char out[32])
{
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &len);
    start(ctx_.get());
}

QByteArray Sha256::result()
{
    QByteArray out(32, Qt::Uninitialized);
    result(reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

void Sha256::hash(QByteArrayView data, unsigned char out[32])
{
    // Each thread has its own hasher, so concurrent calls share no context; result restarts it for
    // the thread's next call.
    thread_local Sha256 h;
    h.add(data);
    h.result(out);
}

QByteArray Sha256::hash(QByteArrayView data)
{
    QByteArray out(32, Qt::Uninitialized);
    hash(data, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

} // namespace cvx
