#pragma once
// The console's TLS: a server context that speaks TLS 1.2 or later with the
// installation's certificate, and the self-signed certificate the master makes when
// none is named, kept in the working folder so browsers that trusted it keep doing so.

#include <QString>
#include <QStringList>

typedef struct ssl_ctx_st SSL_CTX;

namespace cvx {

// Makes a self-signed certificate (P-256 key, valid ten years, the names as DNS names
// or IP addresses) unless both files exist already. The key file is readable by the
// owner only. False with the reason.
bool EnsureSelfSignedCertificate(const QString& certPath, const QString& keyPath, const QStringList& names,
                                 QString* error);

// "AB:CD:..." SHA-256 over the certificate's DER form; empty with the reason when the
// file holds no certificate.
QString CertificateFingerprint(const QString& certPath, QString* error);

// A server context with the certificate chain and its key; nullptr with the reason.
// The caller frees it with FreeTlsContext.
SSL_CTX* MakeServerTlsContext(const QString& certPath, const QString& keyPath, QString* error);
void FreeTlsContext(SSL_CTX* context);

} // namespace cvx
