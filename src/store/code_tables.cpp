/*
 * Rebuilds and relabels the lookup tables that map numeric codes to texts from the message
 * catalogue, and checks that a database has every table the program uses. FillConvTables runs the
 * drop-and-create statements from structureStatements, fills each table through insertTexts,
 * writes the precision of measure types 1..20 and then raises a process-wide flag read through
 * CodeTablesRefilled. RelabelCodeTables only rewrites the text column of rows already present,
 * numbering them from 1 up to the row count. CheckTables compares the connection's table list with
 * SchemaTables, ignoring letter case.
 */
#include "store/code_tables.h"

#include "shell/measure_types.h"

#include "shell/catalogue.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "store/sql_connection.h"
#include "store/sql_ops.h"
#include "store/sql_query.h"

#include <atomic>

namespace cvx {

namespace {

// Atomic, so a read on one thread and a store on another do not race; false until FillConvTables
// or SetCodeTablesRefilled sets it.
std::atomic<bool> g_refilled{false};


// One recreated code table: codes 1..count get a row each, in columns prefix+"as_int" and
// prefix+"as_str", with the text of catalogue key labelKey followed by the code, e.g.
// labTaskTypeCode12 for the last task code.
struct CodeTable {
    const char* table;      // as created on the local file and SQL Server
    const char* prefix;     // column prefix
    const char* labelKey;   // catalogue prefix
    int count;
};

// The tables FillConvTables recreates.
constexpr CodeTable Recreated[] = {
    {"Sensor_type_code_to_string", "Sensor_type_code_", "labSensorTypeCode", 15},
    {"Server_type_code_to_string", "Server_type_code_", "labServerTypeCode", 7},
    {"Protocol_type_code_to_string", "Protocol_type_code_", "labProtocolTypeCode", 4},
    {"Task_type_code_to_string", "Task_type_code_", "labTaskTypeCode", 12},
};

// The measure texts are only deleted because that table is kept, and every drop comes before every
// create, so no create meets a leftover table. On PostgreSQL names and prefixes are lowercased and
// each table gets a serial pid primary key, e.g. CREATE TABLE server_type_code_to_string
// (server_type_code_as_int smallint NULL, server_type_code_as_str char(100) NULL, pid serial ...);
// elsewhere only the two columns are made.
QStringList structureStatements(DbEngine engine)
{
    const bool postgres = engine == DbEngine::PostgreSql;
    QStringList s;
    s << QStringLiteral("DELETE FROM Measure_type_code_to_string");
    // Both engines can skip a table that is not there yet instead of logging a failure.
    const QString drop = engine == DbEngine::SqlServer ? QStringLiteral("DROP TABLE %1") : QStringLiteral("DROP TABLE IF EXISTS %1");
    for (const CodeTable& t : Recreated)
        s << drop.arg(QLatin1String(t.table));
    s << drop.arg(QStringLiteral("Measure_type_precisions"));
    for (const CodeTable& t : Recreated) {
        if (postgres) {
            const QString name = QString::fromLatin1(t.table).toLower();
            const QString prefix = QString::fromLatin1(t.prefix).toLower();
            s << QStringLiteral("CREATE TABLE %1 (%2as_int smallint NULL, %2as_str char(100) NULL, pid serial NOT "
                                "NULL UNIQUE, CONSTRAINT %1_pk PRIMARY KEY (pid)) WITH (OIDS=FALSE)")
                     .arg(name, prefix);
        } else {
            s << QStringLiteral("CREATE TABLE %1 (%2as_int smallint NULL, %2as_str char(100) NULL)")
                     .arg(QLatin1String(t.table), QLatin1String(t.prefix));
        }
    }
    if (postgres)
        s << QStringLiteral("CREATE TABLE measure_type_precisions (measure_type_id integer NULL, precision_value "
                            "integer NULL, pid serial NOT NULL UNIQUE, CONSTRAINT measure_type_precisions_pk "
                            "PRIMARY KEY (pid)) WITH (OIDS=FALSE)");
    else
        s << QStringLiteral("CREATE TABLE Measure_type_precisions (Measure_type_id integer NULL, Precision_value "
                            "integer NULL)");
    return s;
}

// One statement text with named parameters serves every row; code runs 1..count, so count 0
// inserts nothing, and labProtocolTypeCode with count 4 looks up keys labProtocolTypeCode1 to
// labProtocolTypeCode4.
void insertTexts(TpSQLConnection& c, const QString& table, const QString& prefix, const QString& labelKey, int count)
{
    const QString sql = QStringLiteral("INSERT INTO %1 (%2as_int,%2as_str) VALUES (:code,:text)").arg(table, prefix);
    for (int code = 1; code <= count; ++code) {
        const QString text = Msg(labelKey + QString::number(code));
        ExecuteSql(c, sql, QStringLiteral("SQL: ") + sql,
                   {{QStringLiteral("code"), code}, {QStringLiteral("text"), text}});
    }
}

} // namespace

// The factor of the measure type for codes isValidMeasureType accepts; 0 for any other code.
int MeasureTypePrecision(int code) { return isValidMeasureType(code) ? measureType(code).factor : 0; }

bool CodeTablesRefilled() { return g_refilled.load(); }
void SetCodeTablesRefilled(bool value) { g_refilled.store(value); }

// Returns true in every case; the outcome of single statements does not change it. The measure
// table gets 20 texts after being emptied, the four recreated tables get 15, 7, 4 and 12, and the
// flag is set only after every statement has been issued.
bool FillConvTables(TpSQLConnection& connection)
{
    for (const QString& line : structureStatements(connection.Engine()))
        ExecuteSql(connection, line, QStringLiteral("SQL: ") + line);

    insertTexts(connection, QStringLiteral("Measure_type_code_to_string"), QStringLiteral("Measure_type_code_"),
                QStringLiteral("labMeasureTypeCode"), 20);
    for (const CodeTable& t : Recreated)
        insertTexts(connection, QLatin1String(t.table), QLatin1String(t.prefix), QLatin1String(t.labelKey), t.count);
    const QString precision =
        QStringLiteral("INSERT INTO Measure_type_precisions  (Measure_type_id , Precision_value) VALUES (:code,:precision)");
    // Codes 1..20 match the 20 measure-type texts inserted above; a code the measure type list
    // rejects is stored with precision 0.
    for (int code = 1; code <= 20; ++code)
        ExecuteSql(connection, precision, QStringLiteral("SQL: ") + precision,
                   {{QStringLiteral("code"), code}, {QStringLiteral("precision"), MeasureTypePrecision(code)}});
    SetCodeTablesRefilled(true);
    return true;
}

// Runs only on a connected master. Each table name is its prefix plus "to_string", e.g.
// Alarm_type_code_to_string. Its row count N decides which codes are rewritten, 1 to N, so the
// rows are taken to hold codes 1..N. A failed count query skips that table, and update results are
// not checked.
void RelabelCodeTables(TpSQLConnection& connection)
{
    const ShellState& s = shellState();
    if (!s.DbConnected || !s.MasterMode)
        return;
    static const char* const prefixes[][2] = {
        {"Measure_type_code_", "labMeasureTypeCode"},   {"Alarm_type_code_", "labAlarmTypeCode"},
        {"Treshold_type_code_", "labTresholdTypeCode"}, {"Server_type_code_", "labServerTypeCode"},
        {"Protocol_type_code_", "labProtocolTypeCode"}, {"Sensor_type_code_", "labSensorTypeCode"},
        {"Task_type_code_", "labTaskTypeCode"},
    };
    for (const auto& p : prefixes) {
        const QString prefix = QLatin1String(p[0]);
        const QString table = prefix + QStringLiteral("to_string");
        // Tables that an older database no longer has are skipped without a log line.
        if (!connection.Tables().contains(table, Qt::CaseInsensitive))
            continue;
        TpSQLQuery rows(&connection, QStringLiteral("SELECT COUNT(*) FROM %1").arg(table));
        if (!rows.Open())
            continue;
        const int count = rows.Value(0).toInt();
        rows.Close();
        // One command serves every row of the table; only its two parameters change between
        // executions.
        TpSQLCommand update(&connection, QStringLiteral("UPDATE %1 SET %2as_str=:text WHERE %2as_int=:code").arg(table, prefix));
        for (int k = 1; k <= count; ++k) {
            update.SetParam(QStringLiteral("text"), Msg(QLatin1String(p[1]) + QString::number(k)));
            update.SetParam(QStringLiteral("code"), k);
            update.Execute();
        }
    }
}

QStringList SchemaTables()
{
    return {QStringLiteral("Measure"),
            QStringLiteral("Tmp_measure"),
            QStringLiteral("Probe_type"),
            QStringLiteral("Probe"),
            QStringLiteral("Global_settings"),
            QStringLiteral("User_settings"),
            QStringLiteral("Threshold"),
            QStringLiteral("Event"),
            QStringLiteral("Task"),
            QStringLiteral("Grafikonok"),
            QStringLiteral("Measure_type_code_to_string"),
            QStringLiteral("Treshold_type_code_to_string"),
            QStringLiteral("Sensor_type_code_to_string"),
            QStringLiteral("Server_type_code_to_string"),
            QStringLiteral("Protocol_type_code_to_string"),
            QStringLiteral("Task_type_code_to_string"),
            QStringLiteral("Measure_type_precisions")};
}

// Opens the connection first when it is closed. On an open or listing failure it logs and returns
// false without touching missing; otherwise missing is overwritten, and is empty when nothing is
// absent.
bool CheckTables(TpSQLConnection& connection, QStringList* missing)
{
    QString error;
    if (!connection.Connected() && !connection.Open(&error)) {
        LogLine(Fmt("errCheckingTablesIs", error));
        return false;
    }
    const QStringList tables = connection.Tables(&error);
    if (!error.isEmpty()) {
        LogLine(Fmt("errCheckingTablesIs", error));
        return false;
    }
    LogLine(Fmt("labTablesFound", int(tables.size())));
    // Every table the program reads or writes: a database that lacks one fails later,
    // at the worst moment (an event's task, a graph), instead of now.
    QStringList absent;
    for (const QString& t : SchemaTables())
        if (!tables.contains(t, Qt::CaseInsensitive))
            absent << t;
    if (missing)
        *missing = absent;
    const bool ok = absent.isEmpty();
    LogLine(Msg(ok ? "msgTablesOK" : "msgTablesNotOK"));
    return ok;
}

} // namespace cvx
