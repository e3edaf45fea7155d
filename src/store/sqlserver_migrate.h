#pragma once
// Copy of the configuration tables of the current database into the database that
// "SQLServer.udl" names (any engine this program supports; SQL Server itself has no
// driver here and is refused at connect). Measurements stay behind.

#include "store/migration_log.h"
#include "store/sql_connection.h"

#include <QString>

namespace cvx {

class TdmSQLServerMigrate {
public:
    TdmSQLServerMigrate();

    // The target; connected from the connection file for the duration of a run.
    TpSQLConnection SQLServerConnection;

    // Deletes the 14 tables on the target in reverse order and copies them from source in
    // order, logging into "SQLMigrateLog.log" and the sink. True when every table was
    // read and every row arrived; failed statements are logged and the run goes on.
    bool Run(TpSQLConnection& source, const MigrationLogSink& sink = {});
    // The connection file the run reads (replaceable by tests; default: the working
    // folder's "SQLServer.udl").
    QString UdlFile;
};

} // namespace cvx
