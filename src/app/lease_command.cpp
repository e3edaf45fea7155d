/*
 * Implements "--lease" and "--hand-over". It chooses the command language and reads the configured
 * connection string. It refuses any engine but PostgreSQL, then opens a connection of its own.
 * With "--hand-over" it first asks for the hand-over. It then reads the lease and the standby rows
 * and prints the holder (or a free lease), each standby, and how many seconds ago each was seen.
 * Every failure prints to standard error and returns 1.
 */
#include "lease_command.h"

#include "command_setup.h"

#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/config_file.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "store/audit_trail.h"
#include "store/master_lease.h"
#include "store/sql_connection.h"

#include <QDir>
#include <QTextStream>

namespace cvx {

namespace {

// Milliseconds as seconds with one decimal, with negative ages clamped to zero: 1234 gives "1.2"
// and -50 gives "0.0".
QString secondsAgo(qint64 ms) { return QString::number(double(qMax<qint64>(0, ms)) / 1000.0, 'f', 1); }

} // namespace

int RunLeaseCommand(const QStringList& args)
{
    const bool show = args.contains(QStringLiteral("--lease"));
    const bool handOver = args.contains(QStringLiteral("--hand-over"));
    if (!show && !handOver)
        return -1;
    QTextStream out(stdout);
    QTextStream err(stderr);
    SelectCommandLanguage();
    const QString cs = CommandConnectionString(err);
    if (cs.isEmpty())
        return 1;
    if (EngineOf(cs) != DbEngine::PostgreSql) {
        err << Msg("errStandbyNeedsServer") << Qt::endl;
        return 1;
    }
    TpSQLConnection c(QStringLiteral("conLease"));
    c.ConnectionString = cs;
    c.LoginPrompt = false;
    QString error;
    if (!c.Open(&error)) {
        err << Fmt("errLeaseCommandFailed", error) << Qt::endl;
        return 1;
    }
    // A refused request, meaning no standby to take over, ends with status 1 before anything is
    // printed on standard output.
    if (handOver) {
        const LeaseOutcome o = RequestHandOver(c, LocalActor(AuditChannel::CommandLine), &error);
        if (o == LeaseOutcome::Failed) {
            err << Fmt("errLeaseCommandFailed", error) << Qt::endl;
            return 1;
        }
        if (o == LeaseOutcome::Refused) {
            err << Msg("errHandOverNobody") << Qt::endl;
            return 1;
        }
    }
    // The lease is read after any hand-over request, so the printed holder and epoch show the
    // state right after asking.
    LeaseSnapshot lease;
    QList<StandbyRow> standbys;
    if (!ReadLease(c, &lease, &standbys, &error)) {
        err << Fmt("errLeaseCommandFailed", error) << Qt::endl;
        return 1;
    }
    const LeaseRow& r = lease.row;
    if (handOver)
        out << Fmt("msgHandOverAsked", r.holder) << Qt::endl;
    if (r.holder.isEmpty())
        out << Fmt("labLeaseFree", QString::number(r.epoch)) << Qt::endl;
    else
        out << Fmt("labLeaseHeld", r.holder, r.computer, QString::number(r.process), r.address, QString::number(r.port),
                   QString::number(r.epoch), secondsAgo(lease.ageMs()))
            << Qt::endl;
    if (standbys.isEmpty())
        out << Msg("labLeaseNoStandby") << Qt::endl;
    // A standby's age is taken against the server's clock (serverNowMs minus seenMs), not this
    // computer's clock.
    for (const StandbyRow& b : std::as_const(standbys))
        out << Fmt("labLeaseStandby", b.name, b.computer, QString::number(b.process), b.address, QString::number(b.port),
                   secondsAgo(lease.serverNowMs - b.seenMs))
            << Qt::endl;
    return 0;
}

} // namespace cvx
