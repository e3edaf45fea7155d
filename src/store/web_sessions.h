#pragma once
// What the web console keeps in the shared database (an addition after schema version
// 27, versioned by "Web_console_Version"): its sign-in sessions and the people's API
// tokens. Only hashes of the secrets are stored: a copy of the database lets nobody in.
// Times are ISO-8601 UTC text, the same on every engine.

#include "store/audit_trail.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace cvx {

class TpSQLConnection;

inline const QString WebConsoleVersionKey = QStringLiteral("Web_console_Version");
inline constexpr int CurrentWebConsoleVersion = 1;

bool CreateWebConsoleTables(TpSQLConnection& connection);
bool HasWebConsoleTables(TpSQLConnection& connection);

// Lower-case hex SHA-256 of a secret handed to a browser or a script.
QString SecretHash(const QString& secret);
// A new random secret of 32 bytes, URL-safe base64 without padding; empty when the
// system's random source failed.
QString NewSecret();

struct WebSession {
    qint64 id = 0;
    QString tokenHash;
    int userId = 0;
    QString userName;
    QString csrfToken;
    QDateTime created;    // UTC
    QDateTime lastSeen;   // UTC
    QDateTime ended;      // UTC; invalid while it lasts
    QString remoteAddress;
};

class WebSessionTable {
public:
    explicit WebSessionTable(TpSQLConnection& connection) : c_(connection) {}

    // A new session; its id in session.id.
    bool Insert(WebSession& session, QString* error = nullptr);
    // The session of that token hash, ended or not.
    std::optional<WebSession> Find(const QString& tokenHash, QString* error = nullptr) const;
    bool Touch(qint64 id, const QDateTime& nowUtc, QString* error = nullptr);
    // A session ended stays ended: its cookie never opens it again.
    bool End(qint64 id, const QDateTime& nowUtc, QString* error = nullptr);

private:
    TpSQLConnection& c_;
};

struct ApiToken {
    qint64 id = 0;
    int userId = 0;
    QString userName;
    QString label;
    QString tokenHash;
    QDateTime created;    // UTC
    QDateTime lastUsed;   // UTC; invalid: never
    QDateTime revoked;    // UTC; invalid: in force
};

class ApiTokenTable {
public:
    explicit ApiTokenTable(TpSQLConnection& connection) : c_(connection) {}

    // A new token for the user, audited for the actor; the secret (shown once, never
    // stored) in *secret.
    bool Create(int userId, const QString& userName, const QString& label, const AuditActor& actor,
                const QDateTime& nowUtc, QString* secret, ApiToken* created, QString* error);
    // Revokes one token, audited; a token revoked already is left as it is.
    bool Revoke(qint64 id, const AuditActor& actor, const QDateTime& nowUtc, QString* error);
    // The token a script presents, when it is in force.
    std::optional<ApiToken> FindInForce(const QString& secret, QString* error = nullptr) const;
    QList<ApiToken> OfUser(int userId, QString* error = nullptr) const;
    bool MarkUsed(qint64 id, const QDateTime& nowUtc, QString* error = nullptr);

private:
    TpSQLConnection& c_;
};

} // namespace cvx
