#pragma once
// What the main window's migration menu items call, without any window: whether an
// item is visible, and running it with a log sink (the log area) and, for the move, a
// progress callback and the question before switching. The command line's
// "--migrate-to" uses the same move.

#include "store/devhub_migrate.h"
#include "store/installation_move.h"
#include "store/migration_log.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace cvx {

class ProbeLists;
class TimeService;
class TpSQLConnection;

class MigrationActions {
public:
    // "Adatok migrálása MS SQL adatbázisba...": visible exactly when "SQLServer.udl"
    // exists in the working folder.
    static bool SqlServerCopyAvailable();
    // "Szenzorok és csatolók migrálása DevHub rendszerbe...": visible exactly when
    // "DevHub.udl" exists.
    static bool DevHubTransferAvailable();

    // The configuration tables of the current database to the "SQLServer.udl" target.
    static bool RunSqlServerCopy(TpSQLConnection& current, const MigrationLogSink& log);
    // The loaded interfaces and sensors to the "DevHub.udl" target.
    static bool RunDevHubTransfer(const ProbeLists& lists, const MigrationLogSink& log);
    static std::vector<DevHubInterface> DevHubInterfaces(const ProbeLists& lists);
    static std::vector<DevHubSensor> DevHubSensors(const ProbeLists& lists);

    // "Adatbázis áthelyezése PostgreSQL-kiszolgálóra...": the whole installation to the
    // target; askSwitch is asked once everything compared equal.
    static MoveOutcome MoveToPostgreSql(const QString& currentConnectionString, const QString& target,
                                        TimeService& time, const MigrationLogSink& log,
                                        const std::function<void(const MoveProgress&)>& progress,
                                        const std::function<bool(const QString& question)>& askSwitch);

    // "%d / %d rows, %d rows/s, time left: %s" in the current language.
    static QString ProgressText(const MoveProgress& p);
    // "hh:mm:ss", or "?" while unknown.
    static QString TimeLeftText(qint64 seconds);
};

// Command line: "corvalux [--home DIR] --migrate-to "CONNECTION STRING" [--switch]".
// Returns the exit code (0 moved and verified, 1 failed, 3 refused), or -1 when the
// arguments ask for no move.
int RunMigrateCommand(const QStringList& args, TimeService& time);

} // namespace cvx
