/*
 * Provides the migration menu actions and the "--migrate-to" command. Each menu item's
 * availability follows whether its .udl file exists in the working folder. The SQL Server and
 * DevHub actions hand their work to their migrate classes; DevHub first gets interfaces and
 * sensors flattened from the probe lists. The menu move and the command line both run an
 * InstallationMove and then record a successful move in the audit trail of both databases.
 * ProgressText and TimeLeftText turn progress into text; the command line draws it as a bar on a
 * terminal and as one line per report otherwise.
 */
#include "app/migration_actions.h"

#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "link/vbt_comms.h"
#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/config_file.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "store/audited_actions.h"
#include "store/connection_string.h"
#include "store/sqlserver_migrate.h"
#include "store/udl_file.h"

#include <QDir>
#include <QFileInfo>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace cvx {

bool MigrationActions::SqlServerCopyAvailable()
{
    return QFileInfo::exists(UdlPath(SqlServerUdlName));
}

bool MigrationActions::DevHubTransferAvailable()
{
    return QFileInfo::exists(UdlPath(DevHubUdlName));
}

bool MigrationActions::RunSqlServerCopy(TpSQLConnection& current, const MigrationLogSink& log)
{
    TdmSQLServerMigrate migrate;
    return migrate.Run(current, log);
}

std::vector<DevHubInterface> MigrationActions::DevHubInterfaces(const ProbeLists& lists)
{
    std::vector<DevHubInterface> out;
    for (const auto& p : lists.Interfaces) {
        DevHubInterface i;
        i.id = p->Id;
        i.name = p->Name;
        // An interface without a Link is exported with an empty host and port 0.
        i.host = p->Link ? p->Link->Host : QString();
        i.port = p->Link ? p->Link->Port : 0;
        i.protocol = p->ProtocolType;
        i.serverType = p->ServerType;
        i.pollIntervalMs = p->PollInterval;
        out.push_back(i);
    }
    return out;
}

std::vector<DevHubSensor> MigrationActions::DevHubSensors(const ProbeLists& lists)
{
    std::vector<DevHubSensor> out;
    for (const auto& p : lists.Sensors) {
        DevHubSensor s;
        s.id = p->Id;
        s.name = p->Name;
        // A sensor without a parent interface is exported with interfaceId 0.
        s.interfaceId = p->ParentInterface ? p->ParentInterface->Id : 0;
        s.address = p->Address;
        s.sensorType = p->SensorType;
        s.relayIndex = p->RelayIndex;
        s.recordingRateMs = p->RecordingRate;
        out.push_back(s);
    }
    return out;
}

bool MigrationActions::RunDevHubTransfer(const ProbeLists& lists, const MigrationLogSink& log)
{
    TdmDevHubMigrate migrate;
    return migrate.Run(DevHubInterfaces(lists), DevHubSensors(lists), log);
}

namespace {

// A finished move is recorded in the database the installation came from, whose trail
// holds its history, and in the one it goes on in, whose trail the move copied.
void recordMove(const MoveOutcome& out, const QString& from, const QString& to)
{
    // A move is recorded only when it is ok and its error text is empty; an ok outcome that
    // carries an error text is not recorded.
    if (!out.ok || !out.error.isEmpty())
        return;
    RecordAuditAt(from, ProgramActor(), {DatabaseMoveEntry(from, to)});
    RecordAuditAt(to, ProgramActor(), {DatabaseMoveEntry(from, to)});
}

} // namespace

MoveOutcome MigrationActions::MoveToPostgreSql(const QString& currentConnectionString, const QString& target,
                                               TimeService& time, const MigrationLogSink& log,
                                               const std::function<void(const MoveProgress&)>& progress,
                                               const std::function<bool(const QString&)>& askSwitch)
{
    MoveOptions options;
    options.target = target;
    options.askSwitch = askSwitch;
    InstallationMove move(time, log, progress);
    const MoveOutcome out = move.Run(currentConnectionString, options);
    recordMove(out, currentConnectionString, target);
    return out;
}

QString MigrationActions::TimeLeftText(qint64 seconds)
{
    // A negative count means the remaining time is unknown.
    if (seconds < 0)
        return QStringLiteral("?");
    // Hours do not wrap at 24: 3725 seconds gives "01:02:05" and 90000 gives "25:00:00".
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
        .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString MigrationActions::ProgressText(const MoveProgress& p)
{
    // The rate is rounded to the nearest whole row by adding 0.5 before truncating: 12.5 gives 13
    // and 12.4 gives 12.
    return Fmt("labMoveProgress", p.done, p.total, qint64(p.rowsPerSecond + 0.5), TimeLeftText(p.secondsLeft));
}

namespace {

QString argumentValue(const QStringList& args, const QString& name)
{
    // Accepts both "--migrate-to CS" and "--migrate-to=CS", and the first match wins. A bare name
    // in the last position has no value, so the search goes on and ends with an empty string.
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == name && i + 1 < args.size())
            return args[i + 1];
        if (args[i].startsWith(name + u'='))
            return args[i].mid(name.size() + 1);
    }
    return {};
}

} // namespace

int RunMigrateCommand(const QStringList& args, TimeService& time)
{
    const bool asked = std::any_of(args.begin(), args.end(), [](const QString& a) {
        return a == QLatin1String("--migrate-to") || a.startsWith(QLatin1String("--migrate-to="));
    });
    // -1 tells main that no move was asked, so normal startup continues.
    if (!asked)
        return -1;
    const QString target = argumentValue(args, QStringLiteral("--migrate-to"));
    // The flag without a value exits with status 2 before the configuration is touched.
    if (target.isEmpty()) {
        std::fputs("--migrate-to needs a PostgreSQL connection string\n", stderr);
        return 2;
    }
    mainLog().setAttached(true);
    Catalogue& cat = Catalogue::instance();
    cat.registerLanguageFiles(AppPaths::programDir());
    cat.select(ReadStartupValues().languageId);
    shellState().LogFolder = AppPaths::logFolder();
    QDir().mkpath(shellState().LogFolder);
    // Unlike the database check, an empty configured connection string is passed on as it is, with
    // no default local database.
    const QString current = ReadConnectionAndOthers(shellState());

    // Interactive: one bar line redrawn in place; otherwise a line per batch.
    const bool terminal = ::isatty(::fileno(stderr)) == 1;
    auto progress = [terminal](const MoveProgress& p) {
        const QString text = MigrationActions::ProgressText(p);
        if (terminal) {
            constexpr int Width = 30;
            // The bar is filled in 64-bit arithmetic: with done 50 and total 200, 30*50/200 gives
            // 7 hashes and 23 dots. A total of 0 draws an empty bar.
            const int filled = p.total > 0 ? int(qint64(Width) * p.done / p.total) : 0;
            const QString bar = QString(filled, u'#') + QString(Width - filled, u'.');
            // The carriage return redraws the same line, and the trailing spaces cover what is
            // left of a longer earlier text.
            std::fprintf(stderr, "\r[%s] %s   ", qPrintable(bar), text.toLocal8Bit().constData());
            std::fflush(stderr);
        } else {
            std::fprintf(stdout, "progress: %s\n", text.toLocal8Bit().constData());
            std::fflush(stdout);
        }
    };
    MoveOptions options;
    options.target = target;
    options.switchConnection = args.contains(QStringLiteral("--switch"));
    // No log sink is given here, so the progress callback is the command's own output during the
    // move.
    InstallationMove move(time, {}, progress);
    const MoveOutcome out = move.Run(current, options);
    recordMove(out, current, target);
    // Ends the bar line so later output starts on a fresh line.
    if (terminal)
        std::fputs("\n", stderr);
    // Status 3 for a refused move is checked before success or failure.
    if (out.refused)
        return 3;
    return out.ok && out.error.isEmpty() ? 0 : 1;
}

} // namespace cvx
