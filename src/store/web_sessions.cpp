/*
 * Stores browser sessions and API tokens for the web console in the tables Web_session and
 * Api_token, which CreateWebConsoleTables makes on demand. NewSecret draws 32 random bytes and the
 * caller keeps the resulting text; only its SHA-256 hex from SecretHash is stored and looked up.
 * Sessions are written directly and ended by stamping Ended. Tokens are created and revoked inside
 * RunAudited through an AuditBatch, while their use is only timestamped. Times use StoredUtcText
 * from the users code, and each statement here is kept out of the SQL log.
 */
#include "store/web_sessions.h"

#include "store/schema_additions.h"
#include "store/sql_connection.h"
#include "store/sql_ops.h"
#include "store/sql_query.h"
#include "store/users.h"

#include <QCryptographicHash>

#include <openssl/rand.h>

namespace cvx {

namespace {

// The column order must match the indices sessionFromRow reads.
const QString SessionColumns = QStringLiteral(
    "Session_id, Token_hash, User_id, User_name, Csrf_token, Created, Last_seen, Ended, Remote_address");
// The column order must match the indices tokenFromRow reads.
const QString TokenColumns =
    QStringLiteral("Token_id, User_id, User_name, Label, Token_hash, Created, Last_used, Revoked");

bool hasTable(TpSQLConnection& c, const QString& name) { return c.Tables().contains(name, Qt::CaseInsensitive); }

WebSession sessionFromRow(const TpSQLQuery& q)
{
    WebSession s;
    s.id = q.Value(0).toLongLong();
    s.tokenHash = q.Value(1).toString();
    s.userId = q.Value(2).toInt();
    s.userName = q.Value(3).toString();
    s.csrfToken = q.Value(4).toString();
    s.created = FromStoredUtcText(q.Value(5).toString());
    s.lastSeen = FromStoredUtcText(q.Value(6).toString());
    // A null or empty Ended becomes an invalid time, which is how an open session reads.
    s.ended = FromStoredUtcText(q.Value(7).toString());
    s.remoteAddress = q.Value(8).toString();
    return s;
}

ApiToken tokenFromRow(const TpSQLQuery& q)
{
    ApiToken t;
    t.id = q.Value(0).toLongLong();
    t.userId = q.Value(1).toInt();
    t.userName = q.Value(2).toString();
    t.label = q.Value(3).toString();
    t.tokenHash = q.Value(4).toString();
    t.created = FromStoredUtcText(q.Value(5).toString());
    t.lastUsed = FromStoredUtcText(q.Value(6).toString());
    t.revoked = FromStoredUtcText(q.Value(7).toString());
    return t;
}

// Sets error only when it is given and returns false, so a failure is reported in one return
// statement.
bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

} // namespace

bool HasWebConsoleTables(TpSQLConnection& c)
{
    return hasTable(c, QStringLiteral("Web_session")) && hasTable(c, QStringLiteral("Api_token"));
}

bool CreateWebConsoleTables(TpSQLConnection& c)
{
    // Each part only when missing, so a step run again after a failure finishes the job.
    if (!hasTable(c, QStringLiteral("Web_session"))
        && (ExecuteSql(c,
                       AdditionDdl(c, QStringLiteral("CREATE TABLE Web_session (Session_id %ID%, "
                                                     "Token_hash varchar(64) NOT NULL UNIQUE, User_id integer NOT NULL, "
                                                     "User_name varchar(64) NOT NULL, Csrf_token varchar(64) NOT NULL, "
                                                     "Created varchar(32) NOT NULL, Last_seen varchar(32) NOT NULL, "
                                                     "Ended varchar(32), Remote_address varchar(64))")),
                       QString())
            != 0))
        return false;
    // Same pattern for the second table: if the first was created and this one fails, a later call
    // creates only this one.
    if (!hasTable(c, QStringLiteral("Api_token"))
        && (ExecuteSql(c,
                       AdditionDdl(c, QStringLiteral("CREATE TABLE Api_token (Token_id %ID%, User_id integer NOT NULL, "
                                                     "User_name varchar(64) NOT NULL, Label varchar(100), "
                                                     "Token_hash varchar(64) NOT NULL UNIQUE, Created varchar(32) NOT NULL, "
                                                     "Last_used varchar(32), Revoked varchar(32))")),
                       QString())
            != 0))
        return false;
    return true;
}

QString SecretHash(const QString& secret)
{
    // Gives 64 lower-case hex characters, the width of both Token_hash columns; the same secret
    // always gives the same hash, which lookups rely on.
    return QString::fromLatin1(QCryptographicHash::hash(secret.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString NewSecret()
{
    QByteArray raw(32, '\0');
    // An empty string means the random generator could not deliver; Create treats empty as
    // failure.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(raw.size())) != 1)
        return QString();
    // 32 bytes in URL-safe Base64 without padding give 43 characters, which fit a header or URL
    // unchanged.
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// ------------------------------------------------------------------ sessions

bool WebSessionTable::Insert(WebSession& s, QString* error)
{
    auto cmd = c_.NewCommand(QStringLiteral(
        "INSERT INTO Web_session (Token_hash, User_id, User_name, Csrf_token, Created, Last_seen, Remote_address) "
        "VALUES (:hash, :user, :name, :csrf, :created, :seen, :remote)"));
    // Even hashes of live secrets stay out of the SQL log.
    cmd->Logged = false;
    cmd->SetParam(QStringLiteral("hash"), s.tokenHash);
    cmd->SetParam(QStringLiteral("user"), s.userId);
    cmd->SetParam(QStringLiteral("name"), s.userName);
    cmd->SetParam(QStringLiteral("csrf"), s.csrfToken);
    cmd->SetParam(QStringLiteral("created"), StoredUtcText(s.created));
    cmd->SetParam(QStringLiteral("seen"), StoredUtcText(s.lastSeen));
    cmd->SetParam(QStringLiteral("remote"), s.remoteAddress);
    if (!cmd->Execute(nullptr, error))
        return false;
    // The id comes from the database, so the row is read back by its token hash, which the table
    // keeps unique.
    const auto stored = Find(s.tokenHash, error);
    if (!stored)
        return error && !error->isEmpty() ? false : fail(error, QStringLiteral("the new session is missing"));
    s.id = stored->id;
    return true;
}

std::optional<WebSession> WebSessionTable::Find(const QString& tokenHash, QString* error) const
{
    TpSQLQuery q(&c_, QStringLiteral("SELECT %1 FROM Web_session WHERE Token_hash=:hash").arg(SessionColumns));
    q.Logged = false;
    q.SetParam(QStringLiteral("hash"), tokenHash);
    if (!q.Open(error) || q.Eof())
        return std::nullopt;
    return sessionFromRow(q);
}

bool WebSessionTable::Touch(qint64 id, const QDateTime& nowUtc, QString* error)
{
    auto cmd = c_.NewCommand(QStringLiteral("UPDATE Web_session SET Last_seen=:seen WHERE Session_id=:id"));
    cmd->Logged = false;
    cmd->SetParam(QStringLiteral("seen"), StoredUtcText(nowUtc));
    cmd->SetParam(QStringLiteral("id"), id);
    return cmd->Execute(nullptr, error);
}

bool WebSessionTable::End(qint64 id, const QDateTime& nowUtc, QString* error)
{
    auto cmd = c_.NewCommand(
        QStringLiteral("UPDATE Web_session SET Ended=:ended WHERE Session_id=:id AND (Ended IS NULL OR Ended='')"));
    cmd->Logged = false;
    cmd->SetParam(QStringLiteral("ended"), StoredUtcText(nowUtc));
    cmd->SetParam(QStringLiteral("id"), id);
    return cmd->Execute(nullptr, error);
}

// ------------------------------------------------------------------ API tokens

bool ApiTokenTable::Create(int userId, const QString& userName, const QString& label, const AuditActor& actor,
                           const QDateTime& nowUtc, QString* secret, ApiToken* created, QString* error)
{
    // The plain secret exists only here and in *secret; the table receives its hash.
    const QString s = NewSecret();
    if (s.isEmpty())
        return fail(error, QStringLiteral("no random bytes"));
    ApiToken t;
    t.userId = userId;
    t.userName = userName;
    // Trimmed and cut to 100 characters, the width of the Label column.
    t.label = label.trimmed().left(100);
    t.tokenHash = SecretHash(s);
    t.created = nowUtc;
    const bool ok = RunAudited(
        c_, actor, nowUtc,
        [&](AuditBatch& b, QString* e) {
            QVariant key;
            if (!b.InsertRow(QStringLiteral("Api_token"), QStringLiteral("Token_id"), t.label,
                             {{QStringLiteral("User_id"), t.userId},
                              {QStringLiteral("User_name"), t.userName},
                              {QStringLiteral("Label"), t.label},
                              {QStringLiteral("Token_hash"), t.tokenHash},
                              {QStringLiteral("Created"), StoredUtcText(t.created)}},
                             &key, e))
                return false;
            // key was filled by InsertRow with the new Token_id.
            t.id = key.toLongLong();
            return true;
        },
        error);
    // secret and created are filled only after the audited work succeeded, so on failure they are
    // left as they were.
    if (!ok)
        return false;
    if (secret)
        *secret = s;
    if (created)
        *created = t;
    return true;
}

bool ApiTokenTable::Revoke(qint64 id, const AuditActor& actor, const QDateTime& nowUtc, QString* error)
{
    return RunAudited(
        c_, actor, nowUtc,
        [&](AuditBatch& b, QString* e) {
            TpSQLQuery q(&c_, QStringLiteral("SELECT %1 FROM Api_token WHERE Token_id=:id").arg(TokenColumns));
            q.Logged = false;
            q.SetParam(QStringLiteral("id"), id);
            if (!q.Open(e))
                return false;
            if (q.Eof())
                return fail(e, QStringLiteral("no API token %1").arg(id));
            const ApiToken t = tokenFromRow(q);
            // Revoking a token that is already revoked succeeds without a change and keeps the
            // first revocation time.
            if (t.revoked.isValid())
                return true;
            // Only Revoked changes, set to the current UTC text, and the change goes through the
            // batch that RunAudited provides.
            return b.UpdateRow(QStringLiteral("Api_token"), QStringLiteral("Token_id"), id, t.label,
                               {{QStringLiteral("Revoked"), QVariant(), StoredUtcText(nowUtc)}}, e);
        },
        error);
}

std::optional<ApiToken> ApiTokenTable::FindInForce(const QString& secret, QString* error) const
{
    // An empty secret matches nothing, and no query is made.
    if (secret.isEmpty())
        return std::nullopt;
    TpSQLQuery q(&c_, QStringLiteral("SELECT %1 FROM Api_token WHERE Token_hash=:hash").arg(TokenColumns));
    q.Logged = false;
    // The presented secret is hashed the same way as at creation, so only hashes are compared.
    q.SetParam(QStringLiteral("hash"), SecretHash(secret));
    if (!q.Open(error) || q.Eof())
        return std::nullopt;
    ApiToken t = tokenFromRow(q);
    // A revoked token comes back as not found, the same result as an unknown secret.
    if (t.revoked.isValid())
        return std::nullopt;
    return t;
}

QList<ApiToken> ApiTokenTable::OfUser(int userId, QString* error) const
{
    QList<ApiToken> out;
    TpSQLQuery q(&c_, QStringLiteral("SELECT %1 FROM Api_token WHERE User_id=:user ORDER BY Token_id").arg(TokenColumns));
    q.Logged = false;
    q.SetParam(QStringLiteral("user"), userId);
    if (!q.Open(error))
        return out;
    for (; !q.Eof(); q.Next())
        out << tokenFromRow(q);
    return out;
}

bool ApiTokenTable::MarkUsed(qint64 id, const QDateTime& nowUtc, QString* error)
{
    // Only the last-use time is written, outside any audited batch.
    auto cmd = c_.NewCommand(QStringLiteral("UPDATE Api_token SET Last_used=:used WHERE Token_id=:id"));
    cmd->Logged = false;
    cmd->SetParam(QStringLiteral("used"), StoredUtcText(nowUtc));
    cmd->SetParam(QStringLiteral("id"), id);
    return cmd->Execute(nullptr, error);
}

} // namespace cvx
