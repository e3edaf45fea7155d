#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

struct evp_md_ctx_st;

namespace cvx {

// SHA-256 through OpenSSL, which uses the processor's SHA instructions: a full audit
// check hashes every digested measurement twice, and Qt's own code is three times slower.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void reset();
    void add(QByteArrayView data);
    // The 32-byte digest; the hasher starts over afterwards.
    QByteArray result();
    void result(unsigned char out[32]);

    static QByteArray hash(QByteArrayView data);
    static void hash(QByteArrayView data, unsigned char out[32]);

private:
    std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> ctx_;
};

} // namespace cvx
