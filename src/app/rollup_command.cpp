/*
 * Command-line build of the hourly Measure rollups. It opens the configured database and refuses
 * one whose rollup tables are older than CurrentRollupVersion. It then records an audit entry and
 * calls UpdateRollups repeatedly, each call bounded by a row budget. Running totals are printed
 * and logged until a step reports it has caught up.
 */
#include "rollup_command.h"

#include "command_setup.h"

#include "shell/catalogue.h"
#include "shell/logs.h"
#include "store/audit_trail.h"
#include "store/measure_rollup.h"
#include "store/schema_additions.h"
#include "store/sql_connection.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTextStream>

namespace cvx {

int RunRollupCommand(const QStringList& args)
{
    if (!args.contains(QStringLiteral("--build-rollups")))
        return -1;
    QTextStream out(stdout);
    QTextStream err(stderr);
    SelectCommandLanguage();
    const QString cs = CommandConnectionString(err);
    if (cs.isEmpty())
        return 1;
    TpSQLConnection c(QStringLiteral("conRollupBuild"));
    c.ConnectionString = cs;
    c.LoginPrompt = false;
    QString error;
    const auto fail = [&](const QString& why) {
        const QString line = Fmt("msgRollupBuildFailed", why);
        LogLine(line, true);
        err << line << Qt::endl;
        return 1;
    };
    if (!c.Open(&error))
        return fail(error);
    // The tables come with the database's upgrade, as every addition's do.
    if (StoredAdditionVersion(c, RollupVersionKey) < CurrentRollupVersion)
        return fail(Msg("msgRollupNeedsUpgrade"));
    const AuditActor actor = LocalActor(AuditChannel::CommandLine);
    AuditEntry entry;
    entry.action = QStringLiteral("rollups built");
    entry.objectKind = QStringLiteral("Database");
    entry.objectName = QStringLiteral("Measure_rollup");
    // The audit entry is recorded before the first step, so an interrupted or failed build still
    // leaves one.
    if (!RecordAudit(c, actor, QDateTime::currentDateTimeUtc(), {entry}, &error))
        return fail(error);
    QElapsedTimer clock;
    clock.start();
    RollupOptions options;
    // Each step handles at most this many rows, so every committed step stays bounded.
    options.rowBudget = 500'000;
    RollupReport total, step;
    for (;;) {
        if (!UpdateRollups(c, QDateTime::currentMSecsSinceEpoch(), options, &step, &error))
            return fail(error);
        // A step that reports cleared ends the command at once with status 0 and no totals.
        if (step.cleared) {
            const QString line = Msg("msgRollupEnciphered");
            LogLine(line, true);
            out << line << Qt::endl;
            return 0;
        }
        // Totals add up across steps: steps of 500000 and 120000 rows report 620000. The watermark
        // printed is the last step's own.
        total.rows += step.rows;
        total.hoursWritten += step.hoursWritten;
        const QString line = Fmt("msgRollupProgress", QString::number(total.rows), QString::number(total.hoursWritten),
                                 QString::number(step.watermark));
        LogLine(line);
        out << line << Qt::endl;
        if (step.caughtUp)
            break;
    }
    // Elapsed milliseconds are shown as seconds with one decimal, so 83456 ms gives 83.5.
    const QString line = Fmt("msgRollupBuilt", QString::number(total.rows), QString::number(total.hoursWritten),
                             QString::number(clock.elapsed() / 1000.0, 'f', 1));
    LogLine(line, true);
    out << line << Qt::endl;
    return 0;
}

} // namespace cvx
