/*
 * Runs the "--verify-audit" command. It selects the language, reads the connection string, opens a
 * separate connection without a login prompt, and verifies the trail against the anchor file. It
 * then prints the outcome. Only a whole trail moves the anchor to its last row, so a later run
 * notices rows cut from the end.
 */
#include "audit_command.h"

#include "command_setup.h"

#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/config_file.h"
#include "shell/dialogs.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "store/audit_verify.h"
#include "store/connection_string.h"
#include "store/db_check.h"
#include "store/sql_connection.h"

#include <QDir>
#include <QTextStream>

namespace cvx {

int RunAuditCommand(const QStringList& args)
{
    // -1 tells the caller that this command was not asked for, so another command can be tried.
    if (!args.contains(QStringLiteral("--verify-audit")))
        return -1;
    QTextStream out(stdout);
    QTextStream err(stderr);
    SelectCommandLanguage();
    const QString cs = CommandConnectionString(err);
    // CommandConnectionString has already written the reason to err.
    if (cs.isEmpty())
        return 1;
    // Checking never changes the database: no upgrade, no additions.
    TpSQLConnection c(QStringLiteral("conAuditCheck"));
    c.ConnectionString = cs;
    c.LoginPrompt = false;
    QString error;
    if (!c.Open(&error)) {
        err << Fmt("msgAuditCheckFailed", error) << Qt::endl;
        return 1;
    }
    const QString anchorPath = AuditAnchorPath();
    AuditVerifyReport report;
    // A false return means the check could not run; a report that is not whole means it ran and
    // found damage. Both paths exit with 1.
    if (!VerifyAudit(c, ReadAuditAnchor(anchorPath), report, &error)) {
        err << Fmt("msgAuditCheckFailed", error) << Qt::endl;
        return 1;
    }
    if (!report.whole()) {
        err << Msg("msgAuditBroken") << Qt::endl;
        for (const QString& line : AuditReportLines(report))
            err << line << Qt::endl;
        return 1;
    }
    // report.last may be empty, for example on an empty trail; then the anchor file is left as it
    // was.
    if (report.last)
        WriteAuditAnchor(anchorPath, *report.last);
    if (!report.retained.isEmpty())
        out << Fmt("msgAuditMeasureRetained", QString::number(report.retained.size())) << Qt::endl;
    out << Fmt("msgAuditWhole", QString::number(report.chain.rows), QString::number(report.digestRuns),
               QString::number(report.digestEntries))
        << Qt::endl;
    return 0;
}

} // namespace cvx
