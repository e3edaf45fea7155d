/*
 * Moves an installation's database to a PostgreSQL target and can then switch the program over to
 * it. Run checks both sides' schema versions, creates the target database and schema when missing,
 * and refuses a target holding another installation's data, judged by an id written into the
 * source. Configuration tables are replaced whole in one transaction, and the audit trail is
 * appended past the target's highest id. Measurements go through a separate libpq connection as
 * COPY batches in id order, each committed alone, so an interrupted move resumes after the
 * target's largest id. Checksums of both sides are compared at the end, and MoveRate turns copied
 * rows into progress.
 */
#include "store/installation_move.h"

#include "store/audit_trail.h"
#include "store/schema_additions.h"

#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/config_file.h"
#include "store/connection_string.h"
#include "store/db_check.h"
#include "store/settings.h"
#include "store/sql_connection.h"
#include "store/sql_ops.h"
#include "store/sql_query.h"

#include <QUuid>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <memory>

namespace cvx {

// ---------------------------------------------------------------- MoveRate

void MoveRate::start(qint64 tickMs, qint64 total)
{
    // Remembers when counting began and how many rows were then expected; at measures against
    // both.
    startTick_ = tickMs;
    total_ = total;
}

MoveProgress MoveRate::at(qint64 tickMs, qint64 done) const
{
    MoveProgress p;
    p.done = done;
    // The total never falls below done, so more rows than expected still show at most 100 %.
    p.total = std::max(total_, done);
    const qint64 elapsed = tickMs - startTick_;
    // Example: start at tick 1000 with 10000 rows. At tick 3000 with 4000 done, the rate is 2000
    // rows/s and secondsLeft rounds 3.0 to 3. Without elapsed time or rows, both fields keep their
    // defaults.
    if (elapsed > 0 && done > 0) {
        p.rowsPerSecond = double(done) * 1000.0 / double(elapsed);
        p.secondsLeft = qint64(double(p.total - done) / p.rowsPerSecond + 0.5);
    }
    return p;
}

namespace {

// Tables copied whole besides the configuration tables (measurements go separately):
// the accounts and the alarms' tables go along where the source has them.
QStringList wholeTables(TpSQLConnection& source)
{
    // Run follows this list backward for the deletes and forward for the copies.
    QStringList t = ConfigurationTables();
    t << QStringLiteral("User_settings") << QStringLiteral("Tmp_measure");
    const QStringList present = source.Tables();
    // An addition is taken only when the source has it, with names matched without regard to case.
    for (const char* addition :
         {"Users", "Event_alarm", "Alarm", "Event_escalation", "Alarm_notification", "Alarm_shelf"})
        if (present.contains(QLatin1String(addition), Qt::CaseInsensitive))
            t << QLatin1String(addition);
    return t;
}

// The audit trail is never emptied: the target gets the rows it does not hold yet (an
// earlier, interrupted move of the same installation left a prefix of them).
const QString AuditTable = QStringLiteral("Audit_trail");

// Tables whose rows show that a database is in use by some installation.
const QStringList& dataTables()
{
    // A row in any of these, or a different installation id, marks a target as used by another
    // installation.
    static const QStringList t = {QStringLiteral("Measure"), QStringLiteral("Probe_type"), QStringLiteral("Probe"),
                                  QStringLiteral("Event"),   QStringLiteral("Task"),       QStringLiteral("Threshold"),
                                  QStringLiteral("Grafikonok")};
    return t;
}

// One column order is shared by COPY in, the target's COPY-out checksum and SqlMeasureSource's
// checksum, which splits it on ", ".
const char* const MeasureColumns = "measure_id, measure_value, probe_id, measure_type_code, measure_datetime";

// The bulk side of the target: a libpq connection of its own for COPY.
class PgBulk {
public:
    // Owns the PGconn. PQfinish is needed even after a failed connect, since libpq returns a
    // connection object either way.
    ~PgBulk()
    {
        if (conn_)
            PQfinish(conn_);
    }
    bool connect(const PgAddress& a, QString* error)
    {
        // The byte arrays hold the text that the keys and values point to until PQconnectdbParams
        // returns.
        const QByteArray host = a.host.toUtf8(), port = QByteArray::number(a.port), user = a.user.toUtf8(),
                         password = a.password.toUtf8(), db = a.database.toUtf8();
        const char* keys[] = {"host", "port", "user", "password", "dbname", "client_encoding", "options", nullptr};
        // UTF8 matches the bytes the COPY data is built from. ISO DateStyle fixes the form of
        // timestamps in the COPY text this connection sends and reads.
        const char* values[] = {host.constData(), port.constData(), user.constData(), password.constData(),
                                db.constData(), "UTF8", "-c DateStyle=ISO", nullptr};
        conn_ = PQconnectdbParams(keys, values, 0);
        if (PQstatus(conn_) != CONNECTION_OK) {
            *error = lastError();
            return false;
        }
        return true;
    }
    bool exec(const char* sql, QString* error)
    {
        PGresult* r = PQexec(conn_, sql);
        // Both plain commands and statements that return rows count as success.
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        if (!ok)
            *error = QString::fromUtf8(PQresultErrorMessage(r)).trimmed();
        PQclear(r);
        return ok;
    }
    bool beginCopy(const QByteArray& sql, QString* error)
    {
        PGresult* r = PQexec(conn_, sql.constData());
        // Success is the COPY IN state; put and endCopy must follow before any other command.
        const bool ok = PQresultStatus(r) == PGRES_COPY_IN;
        if (!ok)
            *error = QString::fromUtf8(PQresultErrorMessage(r)).trimmed();
        PQclear(r);
        return ok;
    }
    bool put(const QByteArray& data, QString* error)
    {
        if (data.isEmpty())
            return true;
        // Any return but 1 is treated as failure, with libpq's connection message as the reason.
        if (PQputCopyData(conn_, data.constData(), int(data.size())) != 1) {
            *error = lastError();
            return false;
        }
        return true;
    }
    bool endCopy(QString* error)
    {
        if (PQputCopyEnd(conn_, nullptr) != 1) {
            *error = lastError();
            return false;
        }
        // After the end marker, the server's verdict on the whole COPY arrives as results, which
        // are read here.
        return drainResults(error);
    }
    // Count and checksum of the target's measurements up to an id, read through COPY.
    bool checksumMeasure(qint64 upToId, TableChecksum* out, QString* error)
    {
        // The bound is a number this program computed: COPY takes no parameters.
        const QByteArray sql = QByteArrayLiteral("COPY (SELECT ") + MeasureColumns
            + QByteArrayLiteral(" FROM measure WHERE measure_id <= ") + QByteArray::number(upToId)
            + QByteArrayLiteral(") TO STDOUT");
        PGresult* r = PQexec(conn_, sql.constData());
        const bool started = PQresultStatus(r) == PGRES_COPY_OUT;
        if (!started)
            *error = QString::fromUtf8(PQresultErrorMessage(r)).trimmed();
        PQclear(r);
        if (!started)
            return false;
        TableChecksum sum;
        char* buf = nullptr;
        int n;
        // Each call returns one row ending in a newline, which is cut before hashing. -1 ends the
        // data and -2 is an error.
        while ((n = PQgetCopyData(conn_, &buf, 0)) > 0) {
            sum.add(CopyLineHash(QByteArrayView(buf, buf[n - 1] == '\n' ? n - 1 : n)));
            PQfreemem(buf);
        }
        if (n == -2) {
            *error = lastError();
            return false;
        }
        // The COPY's final result must still be read before the connection takes another command.
        if (!drainResults(error))
            return false;
        *out = sum;
        return true;
    }

private:
    bool drainResults(QString* error)
    {
        bool ok = true;
        // Reads until libpq has no more results, so the connection is idle afterwards; the last
        // failure's message is kept.
        while (PGresult* r = PQgetResult(conn_)) {
            if (PQresultStatus(r) != PGRES_COMMAND_OK) {
                ok = false;
                *error = QString::fromUtf8(PQresultErrorMessage(r)).trimmed();
            }
            PQclear(r);
        }
        return ok;
    }
    QString lastError() const { return QString::fromUtf8(PQerrorMessage(conn_)).trimmed(); }
    PGconn* conn_ = nullptr;
};

// Appends one field in COPY's text format.
void appendCopyText(QByteArray& buf, const QVariant& v)
{
    // NULL is written as COPY's \N, and integers as plain numbers that need no escapes. Timestamps
    // go out as yyyy-MM-dd HH:mm:ss.zzz.
    if (v.isNull()) {
        buf.append("\\N");
        return;
    }
    QByteArray text;
    switch (v.typeId()) {
    case QMetaType::QDateTime:
        text = v.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toUtf8();
        break;
    case QMetaType::Int:
    case QMetaType::LongLong:
        buf.append(QByteArray::number(v.toLongLong()));
        return;
    default:
        text = v.toString().toUtf8();
    }
    // Backslash, tab, newline and carriage return are escaped because COPY's text format uses them
    // as separators, so a tab inside a value goes out as backslash-t.
    for (char c : text) {
        switch (c) {
        case '\\': buf.append("\\\\"); break;
        case '\t': buf.append("\\t"); break;
        case '\n': buf.append("\\n"); break;
        case '\r': buf.append("\\r"); break;
        default: buf.append(c);
        }
    }
}

// The same escaping applied to raw bytes of an explicit length, the form in which SQLite hands out
// column text.
void appendCopyBytes(QByteArray& buf, const char* text, int size)
{
    for (int i = 0; i < size; ++i) {
        const char c = text[i];
        switch (c) {
        case '\\': buf.append("\\\\"); break;
        case '\t': buf.append("\\t"); break;
        case '\n': buf.append("\\n"); break;
        case '\r': buf.append("\\r"); break;
        default: buf.append(c);
        }
    }
}

// The source's measurements in id order: batches in COPY's text form, and their count
// and checksum up to an id.
class MeasureSource {
public:
    virtual ~MeasureSource() = default;
    // Appends at most n rows with ids above after; rows read and the last id come back.
    virtual bool readBatch(qint64 after, int n, QByteArray& copy, qint64* rows, qint64* lastId, QString* error) = 0;
    virtual bool checksum(qint64 upToId, TableChecksum* out, QString* error) = 0;
    // Whether it may be used from a thread other than the one that made it (one at a time).
    virtual bool threadSafe() const = 0;
};

// A local file is read straight through SQLite: its values come as the text that goes
// on the wire, without a variant per value (which would halve the rate).
class SqliteMeasureSource final : public MeasureSource {
public:
    // sqlite3_finalize and sqlite3_close accept null, so a partly failed open is torn down the
    // same way.
    ~SqliteMeasureSource() override
    {
        sqlite3_finalize(batch_);
        sqlite3_finalize(upTo_);
        sqlite3_close(db_);
    }
    bool open(const QString& path, QString* error)
    {
        // Opened read-only; this handle only reads measurements.
        if (sqlite3_open_v2(path.toUtf8().constData(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            return fail(error);
        // Waits up to 5 s on a lock held by another writer of the file instead of failing at once.
        sqlite3_busy_timeout(db_, 5000);
        // Both statements are prepared once and reused through reset and bind for every batch and
        // checksum.
        if (sqlite3_prepare_v2(db_,
                               "select Measure_id, Measure_value, Probe_id, Measure_type_code, Measure_datetime "
                               "from Measure where Measure_id > ?1 order by Measure_id limit ?2",
                               -1, &batch_, nullptr)
                != SQLITE_OK
            || sqlite3_prepare_v2(db_,
                                  "select Measure_id, Measure_value, Probe_id, Measure_type_code, Measure_datetime "
                                  "from Measure where Measure_id <= ?1",
                                  -1, &upTo_, nullptr)
                != SQLITE_OK)
            return fail(error);
        return true;
    }
    bool threadSafe() const override { return true; }
    bool readBatch(qint64 after, int n, QByteArray& copy, qint64* rows, qint64* lastId, QString* error) override
    {
        // Reset before binding so the statement starts over with the new bounds.
        sqlite3_reset(batch_);
        sqlite3_bind_int64(batch_, 1, after);
        sqlite3_bind_int(batch_, 2, n);
        *rows = 0;
        int rc;
        // lastId is set only when a row arrives, so with no rows it keeps what the caller passed
        // in.
        while ((rc = sqlite3_step(batch_)) == SQLITE_ROW) {
            for (int f = 0; f < 5; ++f) {
                if (f > 0)
                    copy.append('\t');
                if (sqlite3_column_type(batch_, f) == SQLITE_NULL) {
                    copy.append("\\N");
                    continue;
                }
                const char* text = reinterpret_cast<const char*>(sqlite3_column_text(batch_, f));
                appendCopyBytes(copy, text, sqlite3_column_bytes(batch_, f));
            }
            copy.append('\n');
            *lastId = sqlite3_column_int64(batch_, 0);
            ++*rows;
        }
        sqlite3_reset(batch_);
        // Only SQLITE_DONE means the whole result was read; any other code fails with SQLite's
        // message.
        return rc == SQLITE_DONE || fail(error);
    }
    bool checksum(qint64 upToId, TableChecksum* out, QString* error) override
    {
        sqlite3_reset(upTo_);
        sqlite3_bind_int64(upTo_, 1, upToId);
        TableChecksum sum;
        QStringList values;
        int rc;
        // Each row's five fields, with NULL as an empty variant, go through the shared canonical
        // forms into one row hash that is added to the sum.
        while ((rc = sqlite3_step(upTo_)) == SQLITE_ROW) {
            values.clear();
            for (int f = 0; f < 5; ++f) {
                if (sqlite3_column_type(upTo_, f) == SQLITE_NULL) {
                    values << CanonicalValue(QVariant());
                    continue;
                }
                const char* text = reinterpret_cast<const char*>(sqlite3_column_text(upTo_, f));
                values << CanonicalText(QString::fromUtf8(text, sqlite3_column_bytes(upTo_, f)));
            }
            sum.add(RowHash(values));
        }
        sqlite3_reset(upTo_);
        if (rc != SQLITE_DONE)
            return fail(error);
        *out = sum;
        return true;
    }

private:
    bool fail(QString* error) const
    {
        *error = QString::fromUtf8(db_ ? sqlite3_errmsg(db_) : "out of memory");
        return false;
    }
    sqlite3* db_ = nullptr;
    sqlite3_stmt* batch_ = nullptr;
    sqlite3_stmt* upTo_ = nullptr;
};

// Any other source goes through the SQL layer.
class SqlMeasureSource final : public MeasureSource {
public:
    // The query is prepared once, and each batch rebinds :last and :n.
    explicit SqlMeasureSource(TpSQLConnection& c)
        : c_(c),
          read_(NewPlainQuery(c, QStringLiteral("select Measure_id, Measure_value, Probe_id, Measure_type_code, "
                                                "Measure_datetime from Measure where Measure_id > :last "
                                                "order by Measure_id limit :n")))
    {
        read_->ForwardOnly = true;
    }
    // Qt's connections belong to the thread that opened them.
    bool threadSafe() const override { return false; }
    bool readBatch(qint64 after, int n, QByteArray& copy, qint64* rows, qint64* lastId, QString* error) override
    {
        read_->SetParam(QStringLiteral("last"), after);
        read_->SetParam(QStringLiteral("n"), n);
        *rows = 0;
        if (!read_->Open(error))
            return false;
        // The id is written as a number and the other four fields through appendCopyText; lastId
        // ends at the batch's last row.
        for (; !read_->Eof(); read_->Next()) {
            *lastId = read_->Value(0).toLongLong();
            copy.append(QByteArray::number(*lastId));
            for (int f = 1; f < 5; ++f) {
                copy.append('\t');
                appendCopyText(copy, read_->Value(f));
            }
            copy.append('\n');
            ++*rows;
        }
        // Closed so that the next Open runs with the new parameters.
        read_->Close();
        return true;
    }
    bool checksum(qint64 upToId, TableChecksum* out, QString* error) override
    {
        // Checksums the Measure rows with ids up to hw through the shared ChecksumTable, using
        // MeasureColumns split back into names.
        return ChecksumTable(c_, QStringLiteral("Measure"), QString::fromLatin1(MeasureColumns).split(QStringLiteral(", ")),
                             out, error, QStringLiteral("Measure_id <= :hw"), {{QStringLiteral("hw"), upToId}});
    }

private:
    TpSQLConnection& c_;
    std::unique_ptr<TpSQLQuery> read_;
};

bool hasRows(TpSQLConnection& c, const QString& table)
{
    // The table name comes from dataTables, and one row is enough.
    auto q = NewPlainQuery(c, QStringLiteral("select 1 from %1 limit 1").arg(table));
    return q->Open() && !q->Eof();
}

// Returns 0 both when the statement fails and when it yields no row; ok tells the failure apart.
qint64 scalar(TpSQLConnection& c, const QString& sql, const SqlParams& params, bool* ok)
{
    auto q = NewPlainQuery(c, sql);
    for (const auto& p : params)
        q->SetParam(p.first, p.second);
    *ok = q->Open();
    return *ok && !q->Eof() ? q->Value(0).toLongLong() : 0;
}

} // namespace

InstallationMove::InstallationMove(TimeService& time, MigrationLogSink log, std::function<void(const MoveProgress&)> progress)
    : time_(time), sink_(std::move(log)), progress_(std::move(progress))
{
}

MoveOutcome InstallationMove::Run(const QString& sourceCs, const MoveOptions& options)
{
    MoveOutcome out;
    MigrationLog log(QString::fromLatin1(MoveLogName), sink_);
    // Records the reason in out and in the log, then returns out for Run to hand back.
    auto fail = [&](const QString& text) {
        out.error = text;
        log.Write(text);
        return out;
    };
    log.Write(Fmt("msgMoveStart", MaskPassword(sourceCs), MaskPassword(options.target)));
    // Only a PostgreSQL target is accepted, because the measurements go in through libpq COPY.
    if (EngineOf(options.target) != DbEngine::PostgreSql)
        return fail(Msg("errMoveTargetNotPg"));
    if (sourceCs.trimmed().isEmpty())
        return fail(Msg("errMoveNoSource"));

    // --- the source
    TpSQLConnection source(QStringLiteral("conMoveSource"), &time_);
    source.ConnectionString = sourceCs;
    source.CommandTimeout = 0;
    // The move keeps its own log; a line per copied row would only bury the SQL log.
    source.SQLLoggingDisabled = true;
    QString error;
    if (!source.Open(&error))
        return fail(Fmt("errMoveOpenSourceIs", error));
    // Both versions must equal the program's, so rows are copied between identical schemas.
    if (StoredDbVersion(source) != CurrentDbVersion)
        return fail(Fmt("errMoveSourceVersion", StoredDbVersion(source), CurrentDbVersion));

    // --- the target: created when missing, given the schema when empty
    const PgAddress address = PostgreSqlAddress(options.target);
    if (address.database.isEmpty())
        return fail(Msg("errMoveNoTargetDb"));
    auto makeTarget = [&] {
        auto c = std::make_unique<TpSQLConnection>(QStringLiteral("conMoveTarget"), &time_);
        c->ConnectionString = options.target;
        c->CommandTimeout = 0;
        c->SQLLoggingDisabled = true;
        return c;
    };
    std::unique_ptr<TpSQLConnection> targetConn = makeTarget();
    // When the target cannot be opened, the server's postgres database is used to create it, but
    // only if it does not exist. An existing database that refuses the connection is reported with
    // the original error.
    if (!targetConn->Open(&error)) {
        TpSQLConnection admin(QStringLiteral("conMoveAdmin"), &time_);
        admin.ConnectionString = AppendConnectionValue(options.target, QStringLiteral("Initial Catalog"), QStringLiteral("postgres"));
        admin.SQLLoggingDisabled = true;
        QString adminError;
        if (!admin.Open(&adminError))
            return fail(Fmt("errMoveOpenTargetIs", error));
        bool ok = false;
        const bool exists = scalar(admin, QStringLiteral("select count(*) from pg_database where datname = :n"),
                                   {{QStringLiteral("n"), address.database}}, &ok) > 0;
        if (!ok || exists)
            return fail(Fmt("errMoveOpenTargetIs", error));
        log.Write(Fmt("msgMoveCreatingDb", address.database));
        // The name goes through SqlIdentifier because CREATE DATABASE takes no parameters; a
        // nonzero result means failure.
        if (ExecuteSql(admin, QStringLiteral("CREATE DATABASE %1 ENCODING 'UTF8'").arg(SqlIdentifier(address.database)),
                       Msg("errCreatingDB"))
            != 0)
            return fail(Fmt("errMoveOpenTargetIs", address.database));
        admin.Close();
        // A connection whose first open failed keeps reporting that error: start afresh.
        targetConn = makeTarget();
        if (!targetConn->Open(&error))
            return fail(Fmt("errMoveOpenTargetIs", error));
    }
    TpSQLConnection& target = *targetConn;
    QStringList tables = target.Tables(&error);
    bool hasMeasure = false;
    for (const QString& t : tables)
        hasMeasure = hasMeasure || t.compare(QLatin1String("measure"), Qt::CaseInsensitive) == 0;
    // An empty target gets the schema. A target with tables but no measure table belongs to
    // something else and is refused, as is one with another schema version.
    if (tables.isEmpty()) {
        log.Write(Msg("msgMoveCreatingSchema"));
        if (!CreateServerSchema(target, &error, options.statementFile))
            return fail(Fmt("errMoveSchemaIs", error));
    } else if (!hasMeasure) {
        out.refused = true;
        return fail(Msg("errMoveForeignTables"));
    } else if (StoredDbVersion(target) != CurrentDbVersion) {
        out.refused = true;
        return fail(Fmt("errMoveTargetVersion", StoredDbVersion(target), CurrentDbVersion));
    }
    // The additions' tables (accounts, audit trail, alarms), so that their rows can follow.
    if (!UpgradeAdditions(target))
        return fail(Fmt("errMoveSchemaIs", target.LastError()));

    // --- whose data the target holds
    QString installation = ReadGlobalSetting(source, QString::fromLatin1(InstallationIdKey)).trimmed();
    if (installation.isEmpty()) {
        installation = QUuid::createUuid().toString(QUuid::WithoutBraces);
        WriteGlobalSetting(source, QString::fromLatin1(InstallationIdKey), installation);
        if (ReadGlobalSetting(source, QString::fromLatin1(InstallationIdKey)).trimmed() != installation)
            return fail(Msg("errMoveMarkSource"));
    }
    const QString targetInstallation = ReadGlobalSetting(target, QString::fromLatin1(InstallationIdKey)).trimmed();
    // A target with the same id holds an earlier move of this installation and is resumed. A
    // different id, or any data row without an id, refuses the move.
    if (targetInstallation != installation) {
        bool inUse = !targetInstallation.isEmpty();
        for (const QString& t : dataTables())
            inUse = inUse || hasRows(target, t);
        if (inUse) {
            out.refused = true;
            return fail(Msg("errMoveOtherInstallation"));
        }
    }

    // --- configuration: replaced whole, in one transaction
    log.Write(Msg("msgMoveConfig"));
    const QStringList whole = wholeTables(source);
    // All deletes and copies run in one transaction, so a failure rolls the target back to its
    // previous configuration whole.
    if (!target.BeginTransaction(&error))
        return fail(Fmt("errMoveConfigIs", error));
    bool configOk = true;
    for (auto it = whole.crbegin(); it != whole.crend() && configOk; ++it) {
        auto del = target.NewCommand(QStringLiteral("delete from %1").arg(*it));
        configOk = del->Execute(nullptr, &error);
    }
    for (const QString& table : whole) {
        if (!configOk)
            break;
        const TableCopyOutcome done = CopyTableRows(source, target, table, [&](const QString& e) { error = e; });
        // A row the target refused fails the table with the callback's message; an unreadable
        // source table uses the outcome's error.
        configOk = done.sourceRead && done.failedRows == 0;
        if (!done.sourceRead)
            error = done.error;
        if (configOk)
            log.Write(Fmt("msgMigCopied", table, done.sourceRows));
    }
    if (!configOk) {
        target.Rollback();
        return fail(Fmt("errMoveConfigIs", error));
    }
    // Sequences are moved past the copied ids so that later inserts on the target do not reuse
    // them.
    for (const QString& table : whole) {
        if (!SetSequencesPastIds(target, table, &error)) {
            target.Rollback();
            return fail(Fmt("errMoveConfigIs", error));
        }
    }
    if (!target.Commit(&error))
        return fail(Fmt("errMoveConfigIs", error));

    const bool withTrail = HasAuditTable(source);
    if (withTrail) {
        bool read = false;
        // Only rows above the target's highest Audit_id are copied: with 250 held, Audit_id 251
        // onward follows.
        const qint64 held =
            scalar(target, QStringLiteral("select coalesce(max(Audit_id), 0) from Audit_trail"), {}, &read);
        if (!read || !target.BeginTransaction(&error))
            return fail(Fmt("errMoveConfigIs", read ? error : target.LastError()));
        const TableCopyOutcome done = CopyTableRows(source, target, AuditTable, [&](const QString& e) { error = e; },
                                                    QStringLiteral("Audit_id > %1").arg(held));
        if (!done.sourceRead || done.failedRows != 0 || !target.Commit(&error)) {
            target.Rollback();
            return fail(Fmt("errMoveConfigIs", done.sourceRead ? error : done.error));
        }
        log.Write(Fmt("msgMigCopied", AuditTable, done.sourceRows));
    }

    // --- measurements: COPY in id order, one committed transaction per batch
    PgBulk bulk;
    // COPY runs on a libpq connection of its own, beside target, which serves the ordinary
    // statements.
    if (!bulk.connect(address, &error))
        return fail(Fmt("errMoveOpenTargetIs", error));
    bool ok = false;
    // Batches are committed in id order, so the target's largest id marks where copying resumes:
    // after an interruption at 40000, the rows above 40000 follow.
    qint64 last = scalar(target, QStringLiteral("select coalesce(max(measure_id), 0) from measure"), {}, &ok);
    if (!ok)
        return fail(Fmt("errMoveMeasureIs", target.LastError()));
    out.resumedAfterId = last;
    if (last > 0)
        log.Write(Fmt("msgMoveResuming", last));
    // Counts the rows the source holds above an id; gives 0 when the count fails.
    auto remaining = [&](qint64 after) {
        bool countOk = false;
        const qint64 n = scalar(source, QStringLiteral("select count(*) from Measure where Measure_id > :last"),
                                {{QStringLiteral("last"), after}}, &countOk);
        return countOk ? n : 0;
    };
    MoveRate rate;
    rate.start(time_.tickMs(), remaining(last));
    log.Write(Fmt("msgMoveMeasures", rate.total()));

    std::unique_ptr<MeasureSource> measures;
    if (source.Engine() == DbEngine::LocalFile) {
        auto local = std::make_unique<SqliteMeasureSource>();
        if (!local->open(LocalDatabasePath(sourceCs), &error))
            return fail(Fmt("errMoveOpenSourceIs", error));
        measures = std::move(local);
    } else {
        measures = std::make_unique<SqlMeasureSource>(source);
    }
    const QByteArray copySql = QByteArrayLiteral("COPY measure (") + MeasureColumns + QByteArrayLiteral(") FROM STDIN");
    // A batch size below 1 is raised to 1.
    const int batchRows = std::max(1, options.batchRows);
    // Copies batches until a pass finds nothing new; false on an error.
    // Sends one batch in its own transaction.
    auto sendBatch = [&](const QByteArray& data) -> bool {
        // Runs BEGIN, COPY, the data, the end and COMMIT in turn. Any failure rolls back, so a
        // batch lands whole or not at all, and the failing step's message stays in error.
        if (!bulk.exec("BEGIN", &error) || !bulk.beginCopy(copySql, &error) || !bulk.put(data, &error)
            || !bulk.endCopy(&error) || !bulk.exec("COMMIT", &error)) {
            QString ignored;
            bulk.exec("ROLLBACK", &ignored);
            return false;
        }
        return true;
    };
    auto batchDone = [&](qint64 rows, qint64 lastId) {
        // last advances only after the commit, so a failure leaves it at the last batch the target
        // holds.
        last = lastId;
        out.copiedRows += rows;
        if (progress_) {
            // When copying passes the estimate, the total is recounted: 1200 copied of an expected
            // 1000, with 300 left, gives 1500.
            if (out.copiedRows > rate.total())
                rate.setTotal(out.copiedRows + remaining(last));
            progress_(rate.at(time_.tickMs(), out.copiedRows));
        }
    };
    // One pass from the last copied id to the end the source has now: the rows copied,
    // -1 on an error. A local file is read one batch ahead on a thread of its own, so
    // that reading and the server's work overlap; at most two batches wait in memory.
    auto copyPass = [&]() -> qint64 {
        const qint64 before = out.copiedRows;
        // A source bound to the thread that made it is read and sent in turn on this thread.
        if (!measures->threadSafe()) {
            for (;;) {
                QByteArray buf;
                qint64 rows = 0, lastId = last;
                if (!measures->readBatch(last, batchRows, buf, &rows, &lastId, &error))
                    return -1;
                if (rows == 0)
                    return out.copiedRows - before;
                if (!sendBatch(buf))
                    return -1;
                batchDone(rows, lastId);
            }
        }
        struct Batch {
            QByteArray data;
            qint64 rows = 0;
            qint64 lastId = 0;
        };
        std::mutex m;
        std::condition_variable cv;
        std::deque<Batch> ready;
        bool readerDone = false, stop = false;
        QString readError;
        // The reader starts from last and follows its own position. It ends on an empty batch or a
        // read error and sets readerDone.
        std::thread reader([&, after = last]() mutable {
            for (;;) {
                Batch b;
                QString err;
                const bool ok = measures->readBatch(after, batchRows, b.data, &b.rows, &b.lastId, &err);
                std::unique_lock lock(m);
                if (!ok || b.rows == 0) {
                    readError = ok ? QString() : err;
                    readerDone = true;
                    cv.notify_all();
                    return;
                }
                after = b.lastId;
                // Waits while two batches are queued, which bounds memory; stop lets it end when
                // the sender gives up.
                cv.wait(lock, [&] { return ready.size() < 2 || stop; });
                if (stop)
                    return;
                ready.push_back(std::move(b));
                cv.notify_all();
            }
        });
        bool failed = false;
        for (;;) {
            Batch b;
            {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return !ready.empty() || readerDone; });
                // The queue is empty here only once the reader is done, so every queued batch is
                // sent before the pass ends.
                if (ready.empty())
                    break;
                b = std::move(ready.front());
                ready.pop_front();
                // Wakes a reader that is waiting for room in the queue.
                cv.notify_all();
            }
            if (!sendBatch(b.data)) {
                failed = true;
                break;
            }
            batchDone(b.rows, b.lastId);
        }
        {
            std::lock_guard lock(m);
            // Setting stop wakes a reader blocked on a full queue, so join can return.
            stop = true;
        }
        cv.notify_all();
        reader.join();
        // A read error counts only when sending did not already fail, so error keeps the first
        // cause.
        if (!failed && !readError.isEmpty()) {
            error = readError;
            failed = true;
        }
        return failed ? -1 : out.copiedRows - before;
    };
    // Passes until one finds nothing new: rows the master wrote meanwhile are caught up.
    auto copyUntilCaughtUp = [&]() -> bool {
        for (;;) {
            const qint64 n = copyPass();
            // A pass of 0 rows means caught up and -1 means failure. A positive count runs another
            // pass for rows written meanwhile.
            if (n <= 0)
                return n == 0;
        }
    };
    if (!copyUntilCaughtUp())
        return fail(Fmt("errMoveMeasureIs", error));
    // With is_called false, the next id is max + 1: a largest id of 52000 makes new rows start at
    // 52001, and an empty table starts at 1.
    if (ExecuteSql(target, QStringLiteral("select setval(pg_get_serial_sequence('measure', 'measure_id'), "
                                          "coalesce((select max(measure_id) from measure), 0) + 1, false)"),
                   Msg("errMoveMeasureIs"))
        != 0)
        return fail(Fmt("errMoveMeasureIs", target.LastError()));
    log.Write(Fmt("msgMoveCopied", out.copiedRows, last));

    // --- comparison of both sides
    auto compare = [&]() -> bool {
        out.comparisons.clear();
        bool equal = true;
        QStringList compared = whole;
        if (withTrail)
            compared << AuditTable;
        for (const QString& table : compared) {
            // Only the columns both sides have are compared, so a column one side lacks does not
            // make the tables differ.
            QStringList srcCols = TableColumns(source, table), common;
            const QStringList tgtCols = TableColumns(target, table);
            for (const QString& c : srcCols)
                if (tgtCols.contains(c))
                    common << c;
            TableComparison cmp;
            cmp.table = table;
            if (!ChecksumTable(source, table, common, &cmp.source, &error)
                || !ChecksumTable(target, table, common, &cmp.target, &error))
                return false;
            equal = equal && cmp.equal();
            out.comparisons.push_back(cmp);
        }
        TableComparison m;
        m.table = QStringLiteral("Measure");
        // Both sides at once when the source allows it: each is a full read of its table.
        bool sourceOk = false;
        QString sourceError;
        std::thread sourceSide;
        // Measure is compared only up to last, and rows written later are left for the final
        // passes. A source usable on another thread checksums in parallel with the target's COPY
        // read.
        if (measures->threadSafe())
            sourceSide = std::thread([&] { sourceOk = measures->checksum(last, &m.source, &sourceError); });
        else
            sourceOk = measures->checksum(last, &m.source, &sourceError);
        const bool targetOk = bulk.checksumMeasure(last, &m.target, &error);
        if (sourceSide.joinable())
            sourceSide.join();
        if (!sourceOk)
            error = sourceError;
        // A read failure returns false with error set, while differing sums return false with
        // error empty; Run tells the two apart.
        if (!sourceOk || !targetOk)
            return false;
        equal = equal && m.equal();
        out.comparisons.push_back(m);
        return equal;
    };
    auto report = [&]() {
        for (const TableComparison& c : out.comparisons)
            log.Write(Fmt(c.equal() ? "msgMoveTableEqual" : "errMoveTableDiffers", c.table, c.source.rows,
                          QStringLiteral("%1").arg(c.source.sum, 16, 16, QLatin1Char('0')), c.target.rows,
                          QStringLiteral("%1").arg(c.target.sum, 16, 16, QLatin1Char('0'))));
    };
    log.Write(Msg("msgMoveVerifying"));
    if (!compare())
        return error.isEmpty() ? (report(), fail(Msg("errMoveDiffers"))) : fail(Fmt("errMoveVerifyIs", error));
    report();
    out.ok = true;
    log.Write(Msg("msgMoveVerified"));

    // --- the switch
    const bool wanted = options.askSwitch ? options.askSwitch(Msg("msgMoveAskSwitch")) : options.switchConnection;
    if (!wanted) {
        log.Write(Msg("msgMoveNotSwitched"));
        return out;
    }
    // Rows the master wrote after the final pass would stay behind in the old database:
    // catch them up and compare again; a master that keeps writing must be stopped first.
    for (int round = 0; round < 3 && remaining(last) > 0; ++round) {
        log.Write(Msg("msgMoveFinalPass"));
        if (!copyUntilCaughtUp())
            return fail(Fmt("errMoveMeasureIs", error));
        if (!compare()) {
            out.ok = false;
            return error.isEmpty() ? (report(), fail(Msg("errMoveDiffers"))) : fail(Fmt("errMoveVerifyIs", error));
        }
    }
    // Rows still arriving after three rounds stop the move before the switch; out.ok stays true
    // and out.error says why.
    if (remaining(last) > 0) {
        log.Write(Msg("errMoveStillRecording"));
        out.error = Msg("errMoveStillRecording");
        return out;
    }
    // The final passes may have raised the largest id, so the sequence is set again.
    if (ExecuteSql(target, QStringLiteral("select setval(pg_get_serial_sequence('measure', 'measure_id'), "
                                          "coalesce((select max(measure_id) from measure), 0) + 1, false)"),
                   Msg("errMoveMeasureIs"))
        != 0)
        return fail(Fmt("errMoveMeasureIs", target.LastError()));
    // The target's string is written as the program's connection string, and only after that is
    // switched set.
    WriteConnectionString(options.target);
    out.switched = true;
    log.Write(Fmt("msgMoveSwitched", MaskPassword(sourceCs), MaskPassword(options.target)));
    return out;
}

} // namespace cvx
