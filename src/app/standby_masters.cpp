#include "standby_masters.h"

#include "platform/time_service.h"
#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/ini_file.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "shell/warnings.h"
#include "store/audit_trail.h"
#include "store/audited_actions.h"
#include "store/data_module.h"
#include "store/measure_writer.h"
#include "store/sql_connection.h"

#include <QCoreApplication>
#include <QSysInfo>

namespace cvx {

MasterIdentity LocalMasterIdentity()
{
    const ShellState& s = shellState();
    MasterIdentity me;
    me.computer = QSysInfo::machineHostName();
    TCreateMissingValuesIni ini(AppPaths::iniPath());
    me.name = ini.ReadString(QStringLiteral("OTHERS"), QStringLiteral("MASTER_NAME"), QString()).trimmed();
    if (me.name.isEmpty())
        me.name = me.computer + QLatin1Char(':') + AppPaths::homeDir();
    me.process = QCoreApplication::applicationPid();
    me.address = s.ConfiguredHost;
    me.port = s.TCPIP_PORT;
    return me;
}

StandbyMasters::StandbyMasters(TimeService& time, TfDM& dm, MasterIdentity me, qint64 failoverDelayMs)
    : time_(time), dm_(dm), me_(std::move(me)), delayMs_(failoverDelayMs)
{
    restartTimer_ = time_.createTimer(0, true, [this] {
        if (restartNeeded)
            restartNeeded();
    });
}

StandbyMasters::~StandbyMasters() { Stop(); }

const LeaseRow& StandbyMasters::Holder() const { return keeper_ ? keeper_->lastSeen().row : noHolder_; }

bool StandbyMasters::Decide(QString* error)
{
    if (!connection_) {
        connection_ = dm_.conMainConnection.Clone();
        connection_->Name = QStringLiteral("conLease");
        connection_->ConnectionString = dm_.conMainConnection.ConnectionString;
        // A lease statement must fail fast: the fence is timed by the event loop.
        connection_->ConnectionTimeout = 3;
        connection_->CommandTimeout = 5;
    }
    if (!connection_->Connected() && !connection_->Open(error))
        return false;
    if (!keeper_) {
        store_ = std::make_unique<SqlLeaseStore>(*connection_);
        keeper_ = std::make_unique<LeaseKeeper>(time_, *store_, me_, delayMs_);
        keeper_->onRoleChanged = [this](LeaseKeeper::Role from, LeaseKeeper::Role to) { roleChanged(from, to); };
        keeper_->onStoreError = [](const QString& e) { LogLine(Fmt("errLeaseCommandFailed", e), true); };
        // Watch (and take a free lease) before the start goes on.
        deciding_ = true;
        keeper_->Step();
        deciding_ = false;
        keeper_->Start();
    }
    return true;
}

void StandbyMasters::GuardWriter()
{
    MeasureWriter& w = dm_.Writer();
    if (!Active()) {
        w.SetFenced(true);
        return;
    }
    const qint64 epoch = Epoch();
    TpSQLConnection* main = &dm_.conMainConnection;
    w.SetCommitGuard([main, epoch](QString* e, bool* stale) {
        const LeaseOutcome o = CheckLeaseEpoch(*main, epoch, e);
        *stale = o == LeaseOutcome::Refused;
        return o == LeaseOutcome::Done;
    });
    w.SetStaleHandler([this](const QString&) {
        // Someone else records now: look at the lease at once instead of at the next renewal.
        if (keeper_)
            keeper_->Step();
    });
    w.SetFenced(false);
}

void StandbyMasters::Stop()
{
    stopping_ = true;
    if (keeper_)
        keeper_->Stop();
}

void StandbyMasters::roleChanged(LeaseKeeper::Role from, LeaseKeeper::Role to)
{
    using Role = LeaseKeeper::Role;
    // The start's own decision and the stop's hand-back are no change of role to report.
    if (deciding_ || stopping_)
        return;
    if (to == Role::Fenced) {
        LogLine(Fmt("msgLeaseFenced", keeper_->epoch()), true);
        dm_.Writer().SetFenced(true);
        if (fenced)
            fenced();
        return;
    }
    if (to == Role::Active && from == Role::Standby) {
        const QString text = Fmt("msgLeaseTakenOver", me_.name, keeper_->epoch());
        LogLine(text, true);
        ShowWarning(text);
        QString error;
        if (!RecordAudit(*connection_, LocalActor(AuditChannel::Master), QDateTime::currentDateTimeUtc(),
                         {{QStringLiteral("takeover"), QStringLiteral("Master_lease"), QString::number(keeper_->epoch()),
                           me_.name, QStringLiteral("Holder"), QString(), me_.name}},
                         &error))
            LogLine(Fmt("errLeaseCommandFailed", error), true);
    } else if (to == Role::Standby) {
        LogLine(Fmt("msgLeaseLost", me_.name), true);
        dm_.Writer().SetFenced(true);
    } else if (to == Role::Active && from == Role::Fenced) {
        LogLine(Fmt("msgLeaseRenewedAgain", keeper_->epoch()), true);
    }
    restartTimer_->start(0);
}

} // namespace cvx
