#include "store/installation_move.h"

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

#include <algorithm>
#include <memory>

namespace cvx {

// ---------------------------------------------------------------- MoveRate

void MoveRate::start(qint64 tickMs, qint64 total)
{
    startTick_ = tickMs;
    total_ = total;
}

MoveProgress MoveRate::at(qint64 tickMs, qint64 done) const
{
    MoveProgress p;
    p.done = done;
    p.total = std::max(total_, done);
    const qint64 elapsed = tickMs - startTick_;
    if (elapsed > 0 && done > 0) {
        p.rowsPerSecond = double(done) * 1000.0 / double(elapsed);
        p.secondsLeft = qint64(double(p.total - done) / p.rowsPerSecond + 0.5);
    }
    return p;
}

namespace {

// Tables copied whole besides the configuration tables (measurements go separately).
QStringList wholeTables()
{
    QStringList t = ConfigurationTables();
    t << QStringLiteral("User_settings") << QStringLiteral("Tmp_measure");
    return t;
}

// Tables whose rows show that a database is in use by some installation.
const QStringList& dataTables()
{
    static const QStringList t = {QStringLiteral("Measure"), QStringLiteral("Probe_type"), QStringLiteral("Probe"),
                                  QStringLiteral("Event"),   QStringLiteral("Task"),       QStringLiteral("Threshold"),
                                  QStringLiteral("Grafikonok")};
    return t;
}

const char* const MeasureColumns = "measure_id, measure_value, probe_id, measure_type_code, measure_datetime";

// The bulk side of the target: a libpq connection of its own for COPY.
class PgBulk {
public:
    ~PgBulk()
    {
        if (conn_)
            PQfinish(conn_);
    }
    bool connect(const PgAddress& a, QString* error)
    {
        const QByteArray host = a.host.toUtf8(), port = QByteArray::number(a.port), user = a.user.toUtf8(),
                         password = a.password.toUtf8(), db = a.database.toUtf8();
        const char* keys[] = {"host", "port", "user", "password", "dbname", "client_encoding", "options", nullptr};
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
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        if (!ok)
            *error = QString::fromUtf8(PQresultErrorMessage(r)).trimmed();
        PQclear(r);
        return ok;
    }
    bool beginCopy(const QByteArray& sql, QString* error)
    {
        PGresult* r = PQexec(conn_, sql.constData());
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
        QStringList values;
        char* buf = nullptr;
        int n;
        while ((n = PQgetCopyData(conn_, &buf, 0)) > 0) {
            values.clear();
            const QByteArray line = QByteArray::fromRawData(buf, n);
            qsizetype from = 0;
            for (;;) {
                qsizetype tab = line.indexOf('\t', from);
                qsizetype end = tab < 0 ? line.size() : tab;
                if (end > from && line.at(end - 1) == '\n' && tab < 0)
                    --end;
                values << copyField(line.mid(from, end - from));
                if (tab < 0)
                    break;
                from = tab + 1;
            }
            sum.add(RowHash(values));
            PQfreemem(buf);
        }
        if (n == -2) {
            *error = lastError();
            return false;
        }
        if (!drainResults(error))
            return false;
        *out = sum;
        return true;
    }

private:
    // The canonical text of one field of COPY's text format.
    static QString copyField(const QByteArray& raw)
    {
        if (raw == "\\N")
            return CanonicalValue(QVariant());
        if (!raw.contains('\\'))
            return CanonicalText(QString::fromUtf8(raw));
        QByteArray out;
        out.reserve(raw.size());
        for (qsizetype i = 0; i < raw.size(); ++i) {
            char c = raw.at(i);
            if (c == '\\' && i + 1 < raw.size()) {
                const char e = raw.at(++i);
                c = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'b' ? '\b' : e == 'f' ? '\f'
                    : e == 'v' ? '\v' : e;
            }
            out.append(c);
        }
        return CanonicalText(QString::fromUtf8(out));
    }
    bool drainResults(QString* error)
    {
        bool ok = true;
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

bool hasRows(TpSQLConnection& c, const QString& table)
{
    auto q = NewPlainQuery(c, QStringLiteral("select 1 from %1 limit 1").arg(table));
    return q->Open() && !q->Eof();
}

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
    auto fail = [&](const QString& text) {
        out.error = text;
        log.Write(text);
        return out;
    };
    log.Write(Fmt("msgMoveStart", MaskPassword(sourceCs), MaskPassword(options.target)));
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

    // --- whose data the target holds
    QString installation = ReadGlobalSetting(source, QString::fromLatin1(InstallationIdKey)).trimmed();
    if (installation.isEmpty()) {
        installation = QUuid::createUuid().toString(QUuid::WithoutBraces);
        WriteGlobalSetting(source, QString::fromLatin1(InstallationIdKey), installation);
        if (ReadGlobalSetting(source, QString::fromLatin1(InstallationIdKey)).trimmed() != installation)
            return fail(Msg("errMoveMarkSource"));
    }
    const QString targetInstallation = ReadGlobalSetting(target, QString::fromLatin1(InstallationIdKey)).trimmed();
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
    const QStringList whole = wholeTables();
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
    for (const QString& table : whole) {
        if (!SetSequencesPastIds(target, table, &error)) {
            target.Rollback();
            return fail(Fmt("errMoveConfigIs", error));
        }
    }
    if (!target.Commit(&error))
        return fail(Fmt("errMoveConfigIs", error));

    // --- measurements: COPY in id order, one committed transaction per batch
    PgBulk bulk;
    if (!bulk.connect(address, &error))
        return fail(Fmt("errMoveOpenTargetIs", error));
    bool ok = false;
    qint64 last = scalar(target, QStringLiteral("select coalesce(max(measure_id), 0) from measure"), {}, &ok);
    if (!ok)
        return fail(Fmt("errMoveMeasureIs", target.LastError()));
    out.resumedAfterId = last;
    if (last > 0)
        log.Write(Fmt("msgMoveResuming", last));
    auto remaining = [&](qint64 after) {
        bool countOk = false;
        const qint64 n = scalar(source, QStringLiteral("select count(*) from Measure where Measure_id > :last"),
                                {{QStringLiteral("last"), after}}, &countOk);
        return countOk ? n : 0;
    };
    MoveRate rate;
    rate.start(time_.tickMs(), remaining(last));
    log.Write(Fmt("msgMoveMeasures", rate.total()));

    auto read = NewPlainQuery(source, QStringLiteral(
        "select Measure_id, Measure_value, Probe_id, Measure_type_code, Measure_datetime from Measure "
        "where Measure_id > :last order by Measure_id limit :n"));
    read->ForwardOnly = true;
    const QByteArray copySql = QByteArrayLiteral("COPY measure (") + MeasureColumns + QByteArrayLiteral(") FROM STDIN");
    const int batchRows = std::max(1, options.batchRows);
    // Copies batches until a pass finds nothing new; false on an error.
    auto copyUntilCaughtUp = [&]() -> bool {
        QByteArray buf;
        for (;;) {
            read->SetParam(QStringLiteral("last"), last);
            read->SetParam(QStringLiteral("n"), batchRows);
            if (!read->Open(&error))
                return false;
            if (read->Eof()) {
                read->Close();
                return true;
            }
            if (!bulk.exec("BEGIN", &error) || !bulk.beginCopy(copySql, &error))
                return false;
            qint64 rows = 0, batchLast = last;
            buf.clear();
            for (; !read->Eof(); read->Next()) {
                batchLast = read->Value(0).toLongLong();
                buf.append(QByteArray::number(batchLast));
                for (int f = 1; f < 5; ++f) {
                    buf.append('\t');
                    appendCopyText(buf, read->Value(f));
                }
                buf.append('\n');
                ++rows;
                if (buf.size() >= (1 << 20)) {
                    if (!bulk.put(buf, &error))
                        return false;
                    buf.clear();
                }
            }
            read->Close();
            if (!bulk.put(buf, &error) || !bulk.endCopy(&error) || !bulk.exec("COMMIT", &error)) {
                QString ignored;
                bulk.exec("ROLLBACK", &ignored);
                return false;
            }
            last = batchLast;
            out.copiedRows += rows;
            if (progress_) {
                if (out.copiedRows > rate.total())
                    rate.setTotal(out.copiedRows + remaining(last));
                progress_(rate.at(time_.tickMs(), out.copiedRows));
            }
        }
    };
    if (!copyUntilCaughtUp())
        return fail(Fmt("errMoveMeasureIs", error));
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
        for (const QString& table : whole) {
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
        const QStringList measureCols = QString::fromLatin1(MeasureColumns).split(QStringLiteral(", "));
        if (!ChecksumTable(source, QStringLiteral("Measure"), measureCols, &m.source, &error,
                           QStringLiteral("Measure_id <= :hw"), {{QStringLiteral("hw"), last}})
            || !bulk.checksumMeasure(last, &m.target, &error))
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
    if (remaining(last) > 0) {
        log.Write(Msg("errMoveStillRecording"));
        out.error = Msg("errMoveStillRecording");
        return out;
    }
    if (ExecuteSql(target, QStringLiteral("select setval(pg_get_serial_sequence('measure', 'measure_id'), "
                                          "coalesce((select max(measure_id) from measure), 0) + 1, false)"),
                   Msg("errMoveMeasureIs"))
        != 0)
        return fail(Fmt("errMoveMeasureIs", target.LastError()));
    WriteConnectionString(options.target);
    out.switched = true;
    log.Write(Fmt("msgMoveSwitched", MaskPassword(sourceCs), MaskPassword(options.target)));
    return out;
}

} // namespace cvx
