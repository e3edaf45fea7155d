/*
 * Copies the configuration tables from a source connection into the database named by a UDL
 * connection file. It opens the target, empties every table in reverse list order, then copies
 * each table forward and moves PostgreSQL sequences past the copied ids. Errors go to the
 * migration log, and only a source table that cannot be read stops the run.
 */
#include "store/sqlserver_migrate.h"

#include "shell/catalogue.h"
#include "store/sql_ops.h"
#include "store/sql_query.h"
#include "store/table_transfer.h"
#include "store/udl_file.h"

#include <QFileInfo>

namespace cvx {

TdmSQLServerMigrate::TdmSQLServerMigrate() : SQLServerConnection(QStringLiteral("SQLServerConnection"))
{
    SQLServerConnection.CommandTimeout = 1200;
    SQLServerConnection.ConnectionTimeout = 1800;
}

bool TdmSQLServerMigrate::Run(TpSQLConnection& source, const MigrationLogSink& sink)
{
    MigrationLog log(QString::fromLatin1(SqlMigrateLogName), sink);
    SQLServerConnection.Close();
    const QString udl = UdlFile.isEmpty() ? UdlPath(SqlServerUdlName) : UdlFile;
    // A missing file skips the connect without a log line, and a failed read or open is only
    // logged. The run then goes on against a closed target, where every delete fails and is
    // logged, so the result is false.
    if (QFileInfo::exists(udl)) {
        QString cs, error;
        if (!ReadUdlFile(udl, &cs, &error)) {
            log.Write(Fmt("errMigUdlIs", error));
        } else {
            SQLServerConnection.ConnectionString = cs;
            if (!SQLServerConnection.Open(&error))
                log.Write(Fmt("errMigConnectIs", MaskPassword(cs), error));
        }
    }

    bool allArrived = true;
    log.Write(Msg("msgMigDeleting"));
    const QStringList& tables = ConfigurationTables();
    // The reverse order empties tables later in the list before earlier ones. A failed delete is
    // logged, and the table is still reported as deleted.
    for (auto it = tables.crbegin(); it != tables.crend(); ++it) {
        auto del = SQLServerConnection.NewCommand(QStringLiteral("delete from %1").arg(*it));
        QString error;
        if (!del->Execute(nullptr, &error)) {
            log.Write(Msg("errMigDelete") + error);
            allArrived = false;
        }
        log.Write(Fmt("msgMigDeleted", *it));
    }

    log.Write(Msg("msgMigCopying"));
    for (const QString& table : tables) {
        const TableCopyOutcome done = CopyTableRows(source, SQLServerConnection, table, [&log](const QString& error) {
            log.Write(Msg("errMigInsert") + error);
        });
        // Only a failed source read ends the run early, closing the target and returning false.
        if (!done.sourceRead) {
            log.Write(Msg("errMigMigrating") + done.error);
            SQLServerConnection.Close();
            return false;
        }
        if (done.failedRows > 0)
            allArrived = false;
        // Ids were copied as they are: on a server the sequences must continue after them.
        QString seqError;
        if (SQLServerConnection.Connected() && !SetSequencesPastIds(SQLServerConnection, table, &seqError)) {
            log.Write(Msg("errMigSequence") + seqError);
            allArrived = false;
        }
        log.Write(Fmt("msgMigCopied", table, done.sourceRows));
    }
    SQLServerConnection.Close();
    return allArrived;
}

} // namespace cvx
