/*
 * Command-line entry for the Measure partitioning and the retention setting. RunPartitionCommand
 * picks the command from args and reads the database's connection string. It then either writes
 * retention keys through setRetention or runs MeasurePartitioning, with its progress on standard
 * output. It returns -1 for args that name neither command, so the caller can go on to other
 * commands.
 */
#include "partition_command.h"

#include "command_line.h"
#include "command_setup.h"

#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "store/audit_trail.h"
#include "store/connection_string.h"
#include "store/measure_partitions.h"
#include "store/measure_retention.h"
#include "store/settings.h"
#include "store/sql_connection.h"

#include <QTextStream>

namespace cvx {

namespace {

int setRetention(const CommandLine& cl, const QString& cs, TimeService& time, QTextStream& out, QTextStream& err)
{
    // Exit status 2 marks bad arguments, such as "--retention-days -5" or "abc"; it is returned
    // before any database is opened.
    bool ok = false;
    const int days = cl.value(QStringLiteral("--retention-days")).toInt(&ok);
    if (!ok || days < 0) {
        err << Fmt("errRetentionDaysIs", cl.value(QStringLiteral("--retention-days"))) << Qt::endl;
        return 2;
    }
    QList<QPair<QString, QString>> values;
    if (cl.has(QStringLiteral("--sensors"))) {
        // Empty pieces are skipped, so "3,,7" gives keys for sensors 3 and 7. Any zero, negative
        // or non-numeric id stops the whole command with nothing written.
        for (const QString& id : cl.value(QStringLiteral("--sensors")).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const int sensor = id.trimmed().toInt(&ok);
            if (!ok || sensor <= 0) {
                err << Fmt("errRetentionSensorIs", id) << Qt::endl;
                return 2;
            }
            values << qMakePair(RetentionSensorKey(sensor), QString::number(days));
        }
    } else {
        values << qMakePair(RetentionAllKey, QString::number(days));
    }
    TpSQLConnection c(QStringLiteral("conRetention"));
    c.ConnectionString = cs;
    c.LoginPrompt = false;
    QString error;
    // All keys go in one audited write, stamped with the UTC time of the time service.
    if (!c.Open(&error)
        || !WriteGlobalSettingsAudited(c, LocalActor(AuditChannel::CommandLine), time.localNow().toUTC(), values,
                                       &error)) {
        err << Fmt("errRetentionFailedIs", error) << Qt::endl;
        return 1;
    }
    for (const auto& [key, value] : std::as_const(values))
        out << Fmt("msgRetentionSet", key, value) << Qt::endl;
    return 0;
}

} // namespace

int RunPartitionCommand(const QStringList& args, TimeService& time)
{
    const bool partition = args.contains(QStringLiteral("--partition-measure"));
    const bool retention = args.contains(QStringLiteral("--retention-days"));
    if (!partition && !retention)
        return -1;
    CommandLine cl;
    cl.parse(args);
    QTextStream out(stdout);
    QTextStream err(stderr);
    SelectCommandLanguage();
    const QString cs = CommandConnectionString(err);
    if (cs.isEmpty())
        return 1;
    // When both switches are given, only the retention is set.
    if (retention)
        return setRetention(cl, cs, time, out, err);
    // Progress lines are written to standard output as the partitioning reports them.
    MeasurePartitioning run(time, [&out](const QString& line) { out << line << Qt::endl; });
    const PartitionOutcome o = run.Run(cs, {});
    if (o.refused)
        return 3;
    return o.ok ? 0 : 1;
}

} // namespace cvx
