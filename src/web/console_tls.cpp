/*
 * Builds the console's TLS material with OpenSSL. EnsureSelfSignedCertificate generates a P-256
 * key and a self-signed certificate and writes both as PEM through writeBio.
 * CertificateFingerprint reads a PEM certificate and returns its SHA-256 digest, and
 * MakeServerTlsContext loads a chain and key into a server context. Failures go through fail with
 * text from opensslError, while the unique_ptr aliases free the OpenSSL objects on every early
 * return.
 */
#include "web/console_tls.h"

#include <QFile>
#include <QHostAddress>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>

namespace cvx {

namespace {

QString opensslError(const char* what)
{
    // Takes the earliest queued OpenSSL error and then clears the queue, so a later message does
    // not pick up a stale entry. With nothing queued, only `what` is returned.
    const unsigned long e = ERR_get_error();
    char text[256] = {};
    if (e != 0)
        ERR_error_string_n(e, text, sizeof(text));
    ERR_clear_error();
    return e != 0 ? QStringLiteral("%1: %2").arg(QLatin1String(what), QLatin1String(text)) : QLatin1String(what);
}

bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

// The free function is a template argument, so each pointer stays pointer-sized and is freed on
// every return path.
template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

bool addExtension(X509* cert, int nid, const QString& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as both issuer and subject because it signs itself. The "hash" key
    // identifier is computed from its public key, so the key must already be set.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.toLatin1().constData());
    if (!ext)
        return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    // Freed here whether or not X509_add_ext succeeded.
    X509_EXTENSION_free(ext);
    return ok;
}

bool writeBio(const QString& path, const std::function<bool(BIO*)>& write, QFile::Permissions permissions,
              QString* error)
{
    // The PEM is encoded in memory before the file is opened, so a failed encoding leaves an
    // existing file untouched.
    BioPtr mem(BIO_new(BIO_s_mem()));
    if (!mem || !write(mem.get()))
        return fail(error, opensslError("PEM"));
    char* data = nullptr;
    // The memory BIO's contents are written out whole, with their length taken from the BIO.
    const long n = BIO_get_mem_data(mem.get(), &data);
    QFile f(path);
    // The permissions before the content: a key is never readable by others, not even for a moment.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || !f.setPermissions(permissions))
        return fail(error, QStringLiteral("%1: %2").arg(path, f.errorString()));
    if (f.write(data, n) != n || !f.flush())
        return fail(error, QStringLiteral("%1: %2").arg(path, f.errorString()));
    return true;
}

X509Ptr readCertificate(const QString& path, QString* error)
{
    // Only the first certificate in the file is read.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        fail(error, QStringLiteral("%1: %2").arg(path, f.errorString()));
        return nullptr;
    }
    const QByteArray pem = f.readAll();
    BioPtr bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert)
        fail(error, QStringLiteral("%1: %2").arg(path, opensslError("no certificate")));
    return cert;
}

} // namespace

bool EnsureSelfSignedCertificate(const QString& certPath, const QString& keyPath, const QStringList& names,
                                 QString* error)
{
    // Existing files are not inspected. If only one of the two exists, both are made anew and
    // overwritten.
    if (QFile::exists(certPath) && QFile::exists(keyPath))
        return true;
    PKeyPtr key(EVP_EC_gen("P-256"));
    if (!key)
        return fail(error, opensslError("key"));
    X509Ptr cert(X509_new());
    if (!cert)
        return fail(error, opensslError("certificate"));
    // X.509 versions count from zero, so 2 means v3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof(serial)) != 1)
        return fail(error, opensslError("random"));
    // DER integers are signed, so clearing the top bit keeps the serial positive. That leaves 127
    // random bits.
    serial[0] &= 0x7f;   // a positive serial number
    BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
    ASN1_INTEGER* sn = X509_get_serialNumber(cert.get());
    BN_to_ASN1_INTEGER(bn, sn);
    BN_free(bn);
    // The start is moved one hour back so that clients with slightly slow clocks accept the
    // certificate. The end is ten 365-day years ahead, ignoring leap days.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    // The CN takes the first name as given, untrimmed, or localhost when the list is empty.
    const QString cn = names.isEmpty() ? QStringLiteral("localhost") : names.first();
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Corvalux"), -1, -1, 0);
    const QByteArray cnUtf8 = cn.toUtf8();
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cnUtf8.constData()),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), subject);
    QStringList alt;
    for (const QString& n : names) {
        if (n.trimmed().isEmpty())
            continue;
        QHostAddress ip;
        alt << (ip.setAddress(n.trimmed()) ? QStringLiteral("IP:") : QStringLiteral("DNS:")) + n.trimmed();
    }
    alt.removeDuplicates();
    if (!addExtension(cert.get(), NID_basic_constraints, QStringLiteral("critical,CA:FALSE"))
        || !addExtension(cert.get(), NID_key_usage, QStringLiteral("critical,digitalSignature"))
        || !addExtension(cert.get(), NID_ext_key_usage, QStringLiteral("serverAuth"))
        || !addExtension(cert.get(), NID_subject_key_identifier, QStringLiteral("hash"))
        || (!alt.isEmpty() && !addExtension(cert.get(), NID_subject_alt_name, alt.join(u','))))
        return fail(error, opensslError("extension"));
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        return fail(error, opensslError("sign"));
    // The key is written first, with owner-only permissions. If the certificate write then fails,
    // the next call regenerates both, because the early return needs both files to exist.
    if (!writeBio(keyPath,
                  [&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1; },
                  QFile::ReadOwner | QFile::WriteOwner, error))
        return false;
    return writeBio(certPath, [&](BIO* b) { return PEM_write_bio_X509(b, cert.get()) == 1; },
                    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther, error);
}

QString CertificateFingerprint(const QString& certPath, QString* error)
{
    X509Ptr cert = readCertificate(certPath, error);
    if (!cert)
        return QString();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(cert.get(), EVP_sha256(), md, &n) != 1) {
        fail(error, opensslError("digest"));
        return QString();
    }
    // For example, the digest bytes AB and 01 come out as "AB:01".
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(md), int(n)).toHex(':').toUpper());
}

SSL_CTX* MakeServerTlsContext(const QString& certPath, const QString& keyPath, QString* error)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        fail(error, opensslError("TLS"));
        return nullptr;
    }
    // The server refuses anything below TLS 1.2 and turns off compression and renegotiation.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    // TLS 1.2 with forward secrecy and authenticated encryption only; 1.3's own suites stay.
    SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20");
    const QByteArray cert = QFile::encodeName(certPath);
    const QByteArray key = QFile::encodeName(keyPath);
    // The chain file is read leaf first, with any intermediates after it.
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.constData()) != 1) {
        fail(error, QStringLiteral("%1: %2").arg(certPath, opensslError("certificate")));
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // SSL_CTX_check_private_key rejects a key that does not match the loaded certificate.
    if (SSL_CTX_use_PrivateKey_file(ctx, key.constData(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        fail(error, QStringLiteral("%1: %2").arg(keyPath, opensslError("key")));
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

void FreeTlsContext(SSL_CTX* context)
{
    // A null context is accepted and ignored.
    if (context)
        SSL_CTX_free(context);
}

} // namespace cvx
