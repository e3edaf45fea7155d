/*
 * Keeps a hash-chained audit trail: each row's Row_hash is a hex Sha256 digest of the previous
 * row's hash, a newline and a length-prefixed canonical text of the row, so an edited, removed or
 * reordered row no longer links. AuditBatch collects entries while the caller's work changes
 * tables through UpdateRow, InsertRow and DeleteRow; RunAudited runs that work and appends the
 * batch's rows in one transaction, so a change and its trail commit or roll back together.
 * AppendAuditRows takes the chain lock, reads the last id and hash and numbers new rows
 * consecutively from there. VerifyAuditChain reads every row from id 1 and recomputes each link.
 * Fields that look secret are stored masked and their statements kept out of the SQL log.
 */
#include "store/audit_trail.h"

#include "store/measure_scan.h"
#include "store/sha256.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"
#include "store/users.h"

#include <QRegularExpression>
#include <QSysInfo>

#include <algorithm>
#include <charconv>
#include <memory>

#include <pwd.h>
#include <unistd.h>

namespace cvx {

namespace {

// Any fixed number: appending rows on a server is serialized on it, so two programs
// writing at once cannot fork the chain. An advisory lock needs no privilege beyond
// the login, so an insert-only grant on the table is enough.
constexpr qint64 ChainLockKey = 0x43565841; // "CVXA"

// The order matches the column indexes ReadAuditRow reads and the placeholder order of the insert
// tuples.
const QString Columns = QStringLiteral("Audit_id, Audit_time, User_name, User_role, Computer, Channel, Action, "
                                       "Object_kind, Object_id, Object_name, Field_name, Old_value, New_value, "
                                       "Reason, Meaning, Prev_hash, Row_hash");

// Null or invalid values become empty text; doubles use 15 significant digits, so 0.1 is stored as
// "0.1" rather than a 17-digit expansion; bools become "1" or "0".
QString valueText(const QVariant& v)
{
    if (!v.isValid() || v.isNull())
        return QString();
    switch (v.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
        return QString::number(v.toDouble(), 'g', 15);
    case QMetaType::Bool:
        return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QMetaType::QDateTime:
        return v.toDateTime().toString(Qt::ISODateWithMs);
    default:
        return v.toString();
    }
}

// Each field is written as its UTF-8 byte length, a colon, the bytes and a newline, so field
// boundaries cannot shift: "ab","c" gives "2:ab\n1:c\n" while "a","bc" gives "1:a\n2:bc\n". In the
// fast path every code unit is below 0x80, so the UTF-16 length equals the byte count and each
// unit casts to one byte; an empty field gives "0:\n".
void appendField(QByteArray& out, const QString& text)
{
    // Most fields are short plain ASCII: copied without a UTF-8 conversion of their own.
    // Long ones (a digest run's text) go through Qt's vectorised conversion.
    const ushort* u = text.utf16();
    const qsizetype n = text.size();
    qsizetype i = 0;
    // Above 256 units the scan is skipped, i stays 0 and the text always takes the toUtf8 branch.
    if (n <= 256)
        while (i < n && u[i] < 0x80)
            ++i;
    if (i < n) {
        const QByteArray utf8 = text.toUtf8();
        out += QByteArray::number(utf8.size());
        out += ':';
        out += utf8;
        out += '\n';
        return;
    }
    // 24 characters hold any qsizetype in decimal.
    char len[24];
    out.append(len, std::to_chars(len, len + sizeof len, n).ptr - len);
    out += ':';
    const qsizetype at = out.size();
    out.resize(at + n);
    char* p = out.data() + at;
    for (qsizetype k = 0; k < n; ++k)
        p[k] = char(u[k]);
    out += '\n';
}

// The advisory lock lasts until the transaction ends, so it must be taken inside the transaction
// that appends; both callers of AppendAuditRows run it inside inTransaction.
bool lockChain(TpSQLConnection& c, QString* error)
{
    if (c.Engine() != DbEngine::PostgreSql)
        return true; // the local file's writer lock (BEGIN IMMEDIATE) already serializes
    TpSQLQuery q(&c, QStringLiteral("SELECT pg_advisory_xact_lock(:k)"));
    q.Logged = false;
    q.SetParam(QStringLiteral("k"), ChainLockKey);
    return q.Open(error);
}

// An empty table yields id 0 and an empty hash, so the first row gets id 1 and an empty Prev_hash,
// which is what VerifyAuditChain expects.
bool lastLink(TpSQLConnection& c, qint64* id, QByteArray* hash, QString* error)
{
    const QString sql = c.Engine() == DbEngine::SqlServer
        ? QStringLiteral("SELECT TOP 1 Audit_id, Row_hash FROM Audit_trail ORDER BY Audit_id DESC")
        : QStringLiteral("SELECT Audit_id, Row_hash FROM Audit_trail ORDER BY Audit_id DESC LIMIT 1");
    TpSQLQuery q(&c, sql);
    q.Logged = false;
    if (!q.Open(error))
        return false;
    *id = q.Eof() ? 0 : q.Value(0).toLongLong();
    *hash = q.Eof() ? QByteArray() : q.Value(1).toString().toLatin1();
    return true;
}

// Table and field names go into the statement text unquoted (a server folds them to
// lower case as it did when the tables were made), so only plain names are let in.
bool plainNames(std::initializer_list<QString> names, QString* error)
{
    // A name with a space, quote, dot or semicolon fails the pattern and no statement is built.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    for (const QString& n : names)
        if (!plain.match(n).hasMatch()) {
            if (error)
                *error = QStringLiteral("not a plain table or field name: %1").arg(n);
            return false;
        }
    return true;
}

// The unbounded text type of each engine, used for values and reasons of any length.
QString tableText(TpSQLConnection& c) { return c.Engine() == DbEngine::SqlServer ? QStringLiteral("nvarchar(max)") : QStringLiteral("text"); }

} // namespace

// The returned text is what the Channel column stores and the row hash covers.
QString AuditChannelName(AuditChannel channel)
{
    switch (channel) {
    case AuditChannel::Desktop: return QStringLiteral("desktop");
    case AuditChannel::Web: return QStringLiteral("web");
    case AuditChannel::CommandLine: return QStringLiteral("command line");
    case AuditChannel::ClientInstance: return QStringLiteral("client instance");
    case AuditChannel::Mqtt: return QStringLiteral("mqtt");
    case AuditChannel::Master: return QStringLiteral("master");
    }
    return QString();
}

// The effective user's login name from the password database; if the lookup fails the user stays
// empty. No role is set.
AuditActor LocalActor(AuditChannel channel)
{
    AuditActor a;
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name)
        a.user = QString::fromLocal8Bit(pw->pw_name);
    a.computer = QSysInfo::machineHostName();
    a.channel = channel;
    return a;
}

namespace {
// A function-local static, so one session actor per process, made on first use.
std::optional<AuditActor>& sessionActor()
{
    static std::optional<AuditActor> actor;
    return actor;
}
} // namespace

void SetSessionActor(const std::optional<AuditActor>& actor) { sessionActor() = actor; }

bool SessionActorSet() { return sessionActor().has_value(); }

// A set session actor supplies user, role and computer; reason and meaning are cleared so one
// change's reason never carries over to the next.
AuditActor SessionActor(AuditChannel channel)
{
    AuditActor a = sessionActor().value_or(LocalActor(channel));
    a.channel = channel;
    a.reason.clear();
    a.meaning.clear();
    return a;
}

// Matched by words split on '_': "Must_change_password" starts with "must" and is not secret;
// "DBPasswd" is one word ending in "passwd" and is; "Password_min_length" ends in "length" and is
// not. The ending is a suffix test, so any last word ending in "key" or "hash" counts.
bool IsSecretField(const QString& field)
{
    const QString f = field.toLower();
    if (f.contains(QLatin1String("connection_string")) || f.contains(QLatin1String("connectionstring")))
        return true;
    const QStringList words = f.split(u'_', Qt::SkipEmptyParts);
    if (words.isEmpty())
        return false;
    // A flag or a rule about a secret is none ("Must_change_password", "Use_password",
    // "Password_min_length"), nor is the name column of the settings ("Cfg_key").
    static const QStringList notSecret = {QStringLiteral("must"), QStringLiteral("use"), QStringLiteral("is"),
                                          QStringLiteral("has"), QStringLiteral("cfg")};
    if (notSecret.contains(words.first()))
        return false;
    // The value itself: the name ends with what it holds ("SMTP_Password", "DBPasswd",
    // "Password_hash", "Installation_key").
    static const char* const secret[] = {"password", "passwd", "pwd", "secret", "token", "key", "hash"};
    for (const char* s : secret)
        if (words.last().endsWith(QLatin1String(s)))
            return true;
    return false;
}

void AuditBatch::Record(AuditEntry entry) { entries_.append(std::move(entry)); }

// For a secret field the old value is left empty and the new one replaced by AuditSecretText, so
// the trail shows that it changed without showing the value.
void AuditBatch::RecordField(const QString& action, const QString& kind, const QString& id, const QString& name,
                             const QString& field, const QVariant& oldValue, const QVariant& newValue)
{
    const bool secret = IsSecretField(field);
    entries_.append({action, kind, id, name, field, secret ? QString() : valueText(oldValue),
                     secret ? AuditSecretText : valueText(newValue)});
}

namespace {

// logged false keeps the statement out of the SQL log (a secret among its values).
bool executeOn(TpSQLConnection& c, const QString& sql, const SqlParams& params, QString* error, bool logged)
{
    // Errors come back through error; the first argument of Execute is not used here.
    TpSQLCommand cmd(&c, sql);
    cmd.Logged = logged;
    for (const auto& [name, value] : params)
        cmd.SetParam(name, value);
    return cmd.Execute(nullptr, error);
}

} // namespace

// Logged, and records no entry: the caller records what the statement changed.
bool AuditBatch::Execute(const QString& sql, const SqlParams& params, QString* error)
{
    return executeOn(c_, sql, params, error, true);
}

// Nothing is written or recorded for an empty change list. Each field gets placeholder v0, v1, …
// with the key bound last; the entries, one per field, are recorded only after the update
// succeeds, and their old values come from the caller's FieldChange, not from the table.
bool AuditBatch::UpdateRow(const QString& table, const QString& keyField, const QVariant& key,
                           const QString& objectName, const QList<FieldChange>& changes, QString* error)
{
    if (changes.isEmpty())
        return true;
    if (!plainNames({table, keyField}, error))
        return false;
    QStringList sets;
    SqlParams params;
    for (int i = 0; i < changes.size(); ++i) {
        if (!plainNames({changes[i].field}, error))
            return false;
        sets << QStringLiteral("%1 = :v%2").arg(changes[i].field).arg(i);
        params.append({QStringLiteral("v%1").arg(i), changes[i].newValue});
    }
    params.append({QStringLiteral("key"), key});
    // A secret's value stays out of the SQL log as it stays out of the trail.
    const bool logged = std::none_of(changes.begin(), changes.end(),
                                     [](const FieldChange& ch) { return IsSecretField(ch.field); });
    if (!executeOn(c_, QStringLiteral("UPDATE %1 SET %2 WHERE %3 = :key").arg(table, sets.join(QStringLiteral(", ")), keyField),
                   params, error, logged))
        return false;
    for (const FieldChange& ch : changes)
        RecordField(QStringLiteral("update"), table, valueText(key), objectName, ch.field, ch.oldValue, ch.newValue);
    return true;
}

// The new key comes from RETURNING on PostgreSQL and from LastInsertId elsewhere; without a key
// field it stays null and the entries have an empty object id. An insert with no fields still
// records one entry without a field name.
bool AuditBatch::InsertRow(const QString& table, const QString& keyField, const QString& objectName,
                           const QList<QPair<QString, QVariant>>& fields, QVariant* newKey, QString* error)
{
    if (!plainNames({table}, error) || (!keyField.isEmpty() && !plainNames({keyField}, error)))
        return false;
    QStringList names, values;
    SqlParams params;
    for (int i = 0; i < fields.size(); ++i) {
        if (!plainNames({fields[i].first}, error))
            return false;
        names << fields[i].first;
        values << QStringLiteral(":v%1").arg(i);
        params.append({QStringLiteral("v%1").arg(i), fields[i].second});
    }
    QString sql = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                      .arg(table, names.join(QStringLiteral(", ")), values.join(QStringLiteral(", ")));
    const bool returning = c_.Engine() == DbEngine::PostgreSql && !keyField.isEmpty();
    if (returning)
        sql += QStringLiteral(" RETURNING ") + keyField;
    TpSQLCommand cmd(&c_, sql);
    cmd.Logged = std::none_of(fields.begin(), fields.end(), [](const auto& f) { return IsSecretField(f.first); });
    for (const auto& [name, value] : params)
        cmd.SetParam(name, value);
    if (!cmd.Execute(nullptr, error))
        return false;
    QVariant key;
    if (!keyField.isEmpty())
        key = returning ? cmd.ReturnedValue() : cmd.LastInsertId();
    if (newKey)
        *newKey = key;
    for (const auto& [field, value] : fields)
        RecordField(QStringLiteral("insert"), table, valueText(key), objectName, field, QVariant(), value);
    if (fields.isEmpty())
        Record({QStringLiteral("insert"), table, valueText(key), objectName, {}, {}, {}});
    return true;
}

// The row is read first so the trail keeps every value it had, the key column aside since it is
// already the object id; secret values are masked in the old value.
bool AuditBatch::DeleteRow(const QString& table, const QString& keyField, const QVariant& key,
                           const QString& objectName, QString* error)
{
    if (!plainNames({table, keyField}, error))
        return false;
    TpSQLQuery q(&c_, QStringLiteral("SELECT * FROM %1 WHERE %2 = :key").arg(table, keyField));
    q.Logged = false;
    q.SetParam(QStringLiteral("key"), key);
    if (!q.Open(error))
        return false;
    QList<AuditEntry> was;
    if (!q.Eof())
        for (const QString& f : q.FieldNames())
            if (f.compare(keyField, Qt::CaseInsensitive) != 0) {
                const bool secret = IsSecretField(f);
                was.append({QStringLiteral("delete"), table, valueText(key), objectName, f,
                            secret ? AuditSecretText : valueText(q.Value(f)), QString()});
            }
    // The read is closed before the delete runs on the same connection.
    q.Close();
    if (!Execute(QStringLiteral("DELETE FROM %1 WHERE %2 = :key").arg(table, keyField),
                 {{QStringLiteral("key"), key}}, error))
        return false;
    // A key with no row still runs the delete and records one entry without a field.
    if (was.isEmpty())
        was.append({QStringLiteral("delete"), table, valueText(key), objectName, {}, {}, {}});
    entries_.append(was);
    return true;
}

bool HasAuditTable(TpSQLConnection& connection)
{
    // Compared without letter case, since a server may report the name folded.
    return connection.Tables().contains(QStringLiteral("Audit_trail"), Qt::CaseInsensitive);
}

// Audit_id has no automatic numbering: AppendAuditRows assigns each id. ExecuteSql returning 0 is
// taken as success, and the Audit_time index serves the time filters.
bool CreateAuditTable(TpSQLConnection& c)
{
    if (HasAuditTable(c))
        return true;
    const QString text = tableText(c);
    const QString sql =
        QStringLiteral("CREATE TABLE Audit_trail (Audit_id bigint NOT NULL PRIMARY KEY, Audit_time varchar(32) NOT NULL, "
                       "User_name varchar(128), User_role varchar(20), Computer varchar(255), Channel varchar(32), "
                       "Action varchar(64) NOT NULL, Object_kind varchar(64), Object_id varchar(64), "
                       "Object_name varchar(255), Field_name varchar(128), Old_value %1, New_value %1, Reason %1, "
                       "Meaning varchar(64), Prev_hash varchar(64), Row_hash varchar(64) NOT NULL)")
            .arg(text);
    return ExecuteSql(c, sql, QString()) == 0
        && ExecuteSql(c, QStringLiteral("CREATE INDEX Audit_trail_time ON Audit_trail (Audit_time)"), QString()) == 0;
}

// The id first, then 14 fields in a fixed order, the time in its stored form; the hashes are left
// out because AuditRowHash feeds the previous one separately. Changing this order or the field set
// changes every hash and fails the check of existing rows.
QByteArray AuditCanonicalText(const AuditRow& r)
{
    QByteArray out;
    out.reserve(256);
    out += QByteArray::number(r.id);
    out += '\n';
    const QString time = StoredUtcText(r.time);
    for (const QString* f : {&time, &r.user, &r.role, &r.computer,
                             &r.channel, &r.action, &r.objectKind, &r.objectId, &r.objectName, &r.field, &r.oldValue,
                             &r.newValue, &r.reason, &r.meaning})
        appendField(out, *f);
    return out;
}

QByteArray AuditRowHash(const QByteArray& prevHash, const AuditRow& row)
{
    // One context per thread, reset on each call, so threads never share state.
    thread_local Sha256 h; // a whole check hashes a million rows: one context, reused
    h.reset();
    h.add(prevHash);
    h.add("\n");
    h.add(AuditCanonicalText(row));
    // Hex text fits the varchar(64) hash columns and compares equal to what is read back.
    return h.result().toHex();
}

bool AppendAuditRows(TpSQLConnection& c, const AuditActor& actor, const QDateTime& nowUtc,
                     const QList<AuditEntry>& entries, QString* error)
{
    // An empty list takes no lock and reads nothing.
    if (entries.isEmpty())
        return true;
    qint64 lastId = 0;
    QByteArray prev;
    if (!lockChain(c, error) || !lastLink(c, &lastId, &prev, error))
        return false;
    AuditRow row;
    row.time = nowUtc.toUTC();
    // Stored with millisecond precision; the hash covers what is stored.
    row.time = FromStoredUtcText(StoredUtcText(row.time));
    row.user = actor.user;
    row.role = actor.role;
    row.computer = actor.computer;
    row.channel = AuditChannelName(actor.channel);
    row.reason = actor.reason;
    row.meaning = actor.meaning;
    const QString timeText = StoredUtcText(row.time);
    // Several rows to a statement on a server: a settings save of fifty fields costs two
    // round trips, not fifty. The local file has no round trips; one prepared row there.
    const qsizetype perStatement = c.Engine() == DbEngine::PostgreSql ? 25 : 1;
    const auto statement = [&](qsizetype rows) {
        QStringList tuples;
        for (qsizetype i = 0; i < rows; ++i)
            tuples << QStringLiteral("(:id%1, :time%1, :user%1, :role%1, :computer%1, :channel%1, :action%1, :kind%1, "
                                     ":oid%1, :oname%1, :field%1, :old%1, :new%1, :reason%1, :meaning%1, :prev%1, "
                                     ":hash%1)")
                          .arg(i);
        auto cmd = std::make_unique<TpSQLCommand>(
            &c, QStringLiteral("INSERT INTO Audit_trail (%1) VALUES %2").arg(Columns, tuples.join(QStringLiteral(", "))));
        cmd->Logged = false;
        return cmd;
    };
    std::unique_ptr<TpSQLCommand> full;
    for (qsizetype from = 0; from < entries.size(); from += perStatement) {
        const qsizetype rows = std::min<qsizetype>(entries.size() - from, perStatement);
        std::unique_ptr<TpSQLCommand> part;
        if (rows == perStatement && !full)
            full = statement(rows);
        TpSQLCommand& cmd = rows == perStatement ? *full : *(part = statement(rows));
        for (qsizetype i = 0; i < rows; ++i) {
            // Only the AuditEntry part is overwritten; the actor fields set above stay for every
            // row.
            static_cast<AuditEntry&>(row) = entries[from + i];
            row.id = ++lastId;
            row.prevHash = prev;
            // Each row's hash becomes the next row's prev, so rows within one call chain to each
            // other as well as to the stored last row.
            row.hash = AuditRowHash(prev, row);
            const QString n = QString::number(i);
            const auto set = [&](const char* name, const QVariant& value) {
                cmd.SetParam(QLatin1String(name) + n, value);
            };
            set("id", row.id);
            set("time", timeText);
            set("user", row.user);
            set("role", row.role);
            set("computer", row.computer);
            set("channel", row.channel);
            set("action", row.action);
            set("kind", row.objectKind);
            set("oid", row.objectId);
            set("oname", row.objectName);
            set("field", row.field);
            set("old", row.oldValue);
            set("new", row.newValue);
            set("reason", row.reason);
            set("meaning", row.meaning);
            set("prev", QString::fromLatin1(row.prevHash));
            set("hash", QString::fromLatin1(row.hash));
            prev = row.hash;
        }
        // A failed statement returns false; the caller's transaction then rolls back every row of
        // this call.
        if (!cmd.Execute(nullptr, error))
            return false;
    }
    return true;
}

namespace {

// On a failed work step the transaction is rolled back and the work's message becomes the error; a
// failed commit is rolled back too.
bool inTransaction(TpSQLConnection& c, const std::function<bool(QString*)>& work, QString* error)
{
    // The measurement writer's open batch commits first, so nothing of this change
    // joins it.
    c.RunStatementBarrier();
    if (!c.BeginTransaction(error, true))
        return false;
    QString failure;
    if (!work(&failure)) {
        c.Rollback();
        if (error)
            *error = failure;
        return false;
    }
    if (!c.Commit(error)) {
        c.Rollback();
        return false;
    }
    return true;
}

} // namespace

// The table check runs before the transaction; without an Audit_trail the work still runs, only
// unaudited. The trail rows are appended after the work, and a failed append rolls the work back
// with them.
bool RunAudited(TpSQLConnection& c, const AuditActor& actor, const QDateTime& nowUtc,
                const std::function<bool(AuditBatch&, QString*)>& work, QString* error)
{
    const bool audited = HasAuditTable(c);
    return inTransaction(
        c,
        [&](QString* failure) {
            AuditBatch batch(c);
            if (!work(batch, failure))
                return false;
            return !audited || AppendAuditRows(c, actor, nowUtc, batch.entries(), failure);
        },
        error);
}

// For entries not tied to a data change; they get a transaction of their own.
bool RecordAudit(TpSQLConnection& c, const AuditActor& actor, const QDateTime& nowUtc,
                 const QList<AuditEntry>& entries, QString* error)
{
    if (entries.isEmpty() || !HasAuditTable(c))
        return true;
    return inTransaction(c, [&](QString* failure) { return AppendAuditRows(c, actor, nowUtc, entries, failure); },
                         error);
}

const QString& AuditColumns() { return Columns; }

// The indexes follow the order of Columns; hashes come back as Latin-1 bytes, the same form
// AuditRowHash produces.
void ReadAuditRow(const TpSQLQuery& q, AuditRow& r)
{
    r.id = q.Value(0).toLongLong();
    r.time = FromStoredUtcText(q.Value(1).toString());
    r.user = q.Value(2).toString();
    r.role = q.Value(3).toString();
    r.computer = q.Value(4).toString();
    r.channel = q.Value(5).toString();
    r.action = q.Value(6).toString();
    r.objectKind = q.Value(7).toString();
    r.objectId = q.Value(8).toString();
    r.objectName = q.Value(9).toString();
    r.field = q.Value(10).toString();
    r.oldValue = q.Value(11).toString();
    r.newValue = q.Value(12).toString();
    r.reason = q.Value(13).toString();
    r.meaning = q.Value(14).toString();
    r.prevHash = q.Value(15).toString().toLatin1();
    r.hash = q.Value(16).toString().toLatin1();
}

// SelectLocalRows is tried first; when it gives an answer that is the result, otherwise the
// generic query below reads the same rows in the same order.
bool ReadAuditRows(TpSQLConnection& c, qint64 fromId, const std::function<bool(const AuditRow&)>& visit,
                   QString* error)
{
    const QString sql = QStringLiteral("SELECT %1 FROM Audit_trail WHERE Audit_id >= :from ORDER BY Audit_id").arg(Columns);
    {
        // On the local file straight through SQLite: a whole check reads every row.
        AuditRow r;
        // Neighbouring rows mostly share user, computer, channel, time...: a column whose
        // bytes did not change keeps its text, without a conversion.
        QByteArray last[15];
        bool lastNull[15];
        std::fill(std::begin(lastNull), std::end(lastNull), true);
        QString timeText;
        // Returns false and leaves out unchanged when the bytes and their nullness equal the
        // previous row's; since r lives across rows, that field still holds the earlier value.
        // Index 0 of the arrays is never used.
        auto text = [&](const LocalRow& l, int i, QString& out) {
            const QByteArrayView b = l.Text(i);
            if (b.isNull() == lastNull[i] && b == QByteArrayView(last[i]))
                return false;
            last[i] = b.toByteArray();
            lastNull[i] = b.isNull();
            out = QString::fromUtf8(b);
            return true;
        };
        const std::optional<bool> local = SelectLocalRows(
            c, sql, {{QStringLiteral("from"), fromId}},
            [&](const LocalRow& l) {
                r.id = l.Int64(0);
                // The time is parsed again only when its text changed.
                if (text(l, 1, timeText))
                    r.time = FromStoredUtcText(timeText);
                text(l, 2, r.user);
                text(l, 3, r.role);
                text(l, 4, r.computer);
                text(l, 5, r.channel);
                text(l, 6, r.action);
                text(l, 7, r.objectKind);
                text(l, 8, r.objectId);
                text(l, 9, r.objectName);
                text(l, 10, r.field);
                text(l, 11, r.oldValue);
                text(l, 12, r.newValue);
                text(l, 13, r.reason);
                text(l, 14, r.meaning);
                r.prevHash = l.Text(15).toByteArray();
                r.hash = l.Text(16).toByteArray();
                return visit(r);
            },
            error, false);
        if (local)
            return *local;
    }
    TpSQLQuery q(&c, sql);
    q.Logged = false;
    q.ForwardOnly = true;
    q.SetParam(QStringLiteral("from"), fromId);
    if (!q.Open(error))
        return false;
    AuditRow r;
    for (; !q.Eof(); q.Next()) {
        ReadAuditRow(q, r);
        if (!visit(r))
            break;
    }
    return true;
}

// The kind chooses the message; the id is the row the break was found at.
QString AuditBreak::text() const
{
    switch (kind) {
    case Changed: return QStringLiteral("row %1 changed").arg(id);
    case Missing: return QStringLiteral("row %1 missing").arg(id);
    case Unlinked: return QStringLiteral("row %1 does not follow the row before it").arg(id);
    }
    return QString();
}

bool VerifyAuditChain(TpSQLConnection& c, AuditChainResult& result, QString* error)
{
    return VerifyAuditChain(c, result, error, {});
}

// The result is reset and ids are expected as 1, 2, 3… each with Prev_hash equal to the hash
// before it. E.g. rows 1, 2, 4: at row 4 the expected id is 3, so the break is Missing at 3. The
// walk stops at the first break and still returns true; false means only that the rows could not
// be read.
bool VerifyAuditChain(TpSQLConnection& c, AuditChainResult& result, QString* error,
                      const std::function<void(const AuditRow&)>& visit)
{
    result = {};
    qint64 expectedId = 1;
    QByteArray prev;
    const bool ok = ReadAuditRows(
        c, 0,
        [&](const AuditRow& r) {
            // The row that breaks is counted too, and visit sees only rows that passed.
            ++result.rows;
            if (r.id != expectedId) {
                // A gap is a deleted row; an id below the expected one cannot occur
                // under the primary key, but say so rather than trust it.
                result.firstBreak = AuditBreak{r.id > expectedId ? AuditBreak::Missing : AuditBreak::Unlinked,
                                               r.id > expectedId ? expectedId : r.id};
                return false;
            }
            if (r.prevHash != prev) {
                result.firstBreak = AuditBreak{AuditBreak::Unlinked, r.id};
                return false;
            }
            if (AuditRowHash(prev, r) != r.hash) {
                result.firstBreak = AuditBreak{AuditBreak::Changed, r.id};
                return false;
            }
            prev = r.hash;
            ++expectedId;
            if (visit)
                visit(r);
            return true;
        },
        error);
    return ok;
}

} // namespace cvx
