/*
 * Connects the shell to the instance network and the web console. The constructor gives both of
 * them hook functions that reach the shell's data module only while the database is connected. It
 * also installs the network's socket and web-server actions into the shell's subsystems, and
 * records relay switches from clients and MQTT in the audit trail. ConnectAcquisition and
 * ConnectMetrics attach an acquisition and an event engine later. The destructor removes each hook
 * it put into the shell and stops the servers, so the shell must outlive this object.
 */
#include "net_wiring.h"

#include "activity_supervision.h"
#include "shell_controller.h"

#include "acquisition/acquisition.h"
#include "events/event.h"
#include "events/event_engine.h"
#include "acquisition/probe.h"
#include "shell/shell_state.h"
#include "store/alarm_store.h"
#include "store/audit_trail.h"
#include "store/audited_actions.h"
#include "acquisition/probe.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "platform/time_service.h"
#include "store/data_module.h"
#include "store/master_lease.h"
#include "store/measure_spool.h"
#include "store/settings.h"

#include <QHostInfo>

namespace cvx {

ShellNetwork::ShellNetwork(ShellController& shell, TimeService& time, NetAcquisitionHooks acquisition) : shell_(shell)
{
    InstanceNetwork::Hooks hooks;
    // Global settings read as an empty string while the database is not connected.
    hooks.readGlobalSetting = [&shell](const QString& key) {
        return shellState().DbConnected ? shell.DataModule().ReadGlobalSetting(key) : QString();
    };
    hooks.restartOrdered = [&shell] { shell.RestartOrderedByMaster(); };
    hooks.answerAwaited = [&shell] { shell.Activity().AnswerAwaited(); };
    hooks.answerArrived = [&shell] { shell.Activity().AnswerArrived(); };
    // A client's relay request names the person signed in at its desk.
    hooks.currentUser = [] { return SessionActorSet() ? SessionActor().user : QString(); };
    // The holder's address is returned only on PostgreSQL with the standby-masters setting on
    // (false when unset) and a lease that has a holder. Every other case, including a failed read,
    // gives an empty string.
    hooks.readLeaseHolder = [&shell]() -> QString {
        TfDM& dm = shell.DataModule();
        if (!shellState().DbConnected || dm.conMainConnection.Engine() != DbEngine::PostgreSql
            || !SettingAsBool(dm.ReadGlobalSetting(StandbyMastersSetting), false))
            return QString();
        LeaseSnapshot lease;
        if (!ReadLease(dm.conMainConnection, &lease, nullptr, nullptr))
            return QString();
        return lease.row.holder.isEmpty() ? QString() : lease.row.address;
    };
    net_ = std::make_unique<InstanceNetwork>(time, shell.Probes(), std::move(hooks), std::move(acquisition));

    WebConsole::Hooks console;
    console.readSetting = [&shell](const QString& key) {
        return shellState().DbConnected ? shell.DataModule().ReadGlobalSetting(key) : QString();
    };
    // The recording master serves the console, from its own database.
    console.connection = [&shell]() -> TpSQLConnection* {
        // nullptr unless this program is the recording master with a connected database, so only
        // that instance serves the console data.
        return shellState().MasterMode && shellState().DbConnected ? &shell.DataModule().conMainConnection : nullptr;
    };
    console_ = std::make_unique<WebConsole>(time, shell.Probes(), std::move(console));

    InstanceNetwork* n = net_.get();
    // -1 stands for unknown: no database, no alarm table, or a read error. Otherwise it is the
    // count of unacknowledged alarms.
    n->Web().UnacknowledgedAlarms = [&shell] {
        if (!shellState().DbConnected || !HasAlarmTable(shell.DataModule().conMainConnection))
            return -1;
        QString error;
        const int count = int(AlarmTable(shell.DataModule().conMainConnection).Unacknowledged(&error).size());
        return error.isEmpty() ? count : -1;
    };
    // The master records a relay a client's person switched, under that person's name.
    n->Master().onRelaySwitchedByClient = [&shell, &time](TProbe& sensor, bool on, const QString& user, const QString& peer) {
        // A failed audit is only logged; the switch itself is not undone, and the time comes from
        // the time service converted to UTC.
        if (!shellState().DbConnected)
            return;
        TpSQLConnection& c = shell.DataModule().conMainConnection;
        QString error;
        if (!RecordAudit(c, ClientPersonActor(c, user, peer), time.localNow().toUTC(), {RelaySwitchEntry(sensor.Id, sensor.Name, on)},
                         &error))
            LogLine(Fmt("msgAuditRecordFailed", error), true);
    };
    ShellSubsystems& sub = shell.subsystems();
    sub.setUpSockets = [n] { n->SetUpSockets(); };
    sub.sendRestartToClients = [n] { n->SendRestartToClients(); };
    sub.closeSockets = [n] { n->CloseSockets(); };
    WebConsole* wc = console_.get();
    // The title changes whenever the masters' line does.
    mastersToConsole_ = QObject::connect(&shell, &ShellController::titleChanged, &shell,
                                         [wc, &shell] { wc->SetMastersLine(shell.MastersLine()); });
    sub.setUpWebServer = [n, wc] {
        // The console takes the network web server's listen address before SetUp, so both listen
        // on the same address.
        n->SetUpWebServer();
        wc->ListenAddress = n->Web().ListenAddress;
        wc->SetUp();
    };
    sub.clientConnected = [n] { return n->ClientConnected(); };
    // An empty pair while the console is not running. Otherwise it gives the HTTPS address, using
    // the local host name when no listen address is set, together with the certificate
    // fingerprint.
    sub.webConsole = [wc]() -> QPair<QString, QString> {
        if (!wc->Running())
            return {};
        const QString host = wc->ListenAddress.isEmpty() ? QHostInfo::localHostName() : wc->ListenAddress;
        return {QStringLiteral("https://%1:%2/").arg(host).arg(wc->Port()), wc->Fingerprint()};
    };

    // A relay switched over MQTT is recorded for the broker's login before it is sent.
    TMqttPublisher::RelayHooks relays;
    relays.audit = [&shell](const TProbe& sensor, bool on, const QString& user, QString* error) {
        // Returning false with an error text refuses the switch; without a database the text is
        // "no database".
        if (!shellState().DbConnected) {
            *error = QStringLiteral("no database");
            return false;
        }
        AuditActor actor = LocalActor(AuditChannel::Mqtt);
        actor.user = user;
        AuditEntry e;
        e.action = QStringLiteral("relay switched");
        e.objectKind = QStringLiteral("Probe");
        e.objectId = QString::number(sensor.Id);
        e.objectName = sensor.Name;
        e.field = QStringLiteral("relay");
        // The old value is set only when the sensor holds an mtRState value, and 0.5 or above
        // reads as on: 0.7 gives "on" and 0.2 gives "off".
        if (sensor.HasValue(mtRState))
            e.oldValue = sensor.Values[mtRState] >= 0.5 ? QStringLiteral("on") : QStringLiteral("off");
        e.newValue = on ? QStringLiteral("on") : QStringLiteral("off");
        // Unlike the client path, the timestamp comes from the system's UTC clock, not the time
        // service.
        return RecordAudit(shell.DataModule().conMainConnection, actor, QDateTime::currentDateTimeUtc(), {e}, error);
    };
    net_->Mqtt().SetRelayHooks(std::move(relays));
}

void ShellNetwork::ConnectAcquisition(Acquisition& acquisition)
{
    // An earlier acquisition is unhooked first, so only one acquisition holds the network's hooks
    // and the MQTT view observer at a time.
    DisconnectAcquisition();
    acquisition_ = &acquisition;
    Acquisition* a = &acquisition;
    NetAcquisitionHooks hooks;
    hooks.handleAnswer = [a](TProbe& s, const QByteArray& answer, quint16 code) { a->HandleAnswer(s, answer, code); };
    hooks.setRemoteValue = [a](TProbe& s, int l, const QDateTime& t, double v, bool active, bool online, bool rec) {
        a->SetRemoteValue(s, l, t, v, active, online, rec);
    };
    net_->setAcquisitionHooks(hooks);
    InstanceNetwork* n = net_.get();
    acquisition.Hooks.StartClientReplyTimer = [n] { n->ArmPush(); };
    // The returned token is kept so that DisconnectAcquisition can remove exactly this observer.
    mqttObserver_ = acquisition.AddViewObserver(
        [n](TProbe& sensor, bool recorded, qint64) { n->Mqtt().SensorNotified(sensor, recorded); });
}

void ShellNetwork::ConnectMetrics(Acquisition& acquisition, EventEngine& events)
{
    MetricsSources sources;
    // Each metrics collection reads the counter anew instead of a copy taken here.
    sources.storedMeasurements = [&acquisition] { return acquisition.StoredMeasurements; };
    sources.alarms = [&events] {
        QList<MetricsSources::Alarm> alarms;
        // Only events in use are reported, each with its current Active state.
        for (const auto& e : events.Events)
            if (e->Event_is_used)
                alarms.append({e->Event_name, e->Active});
        return alarms;
    };
    ShellController* shell = &shell_;
    sources.gauges = [shell] {
        QList<MetricsSources::Gauge> gauges;
        // The spool gauges appear only while the data module has a spool.
        if (const MeasureSpool* spool = shell->DataModule().Spool()) {
            gauges.append({"corvalux_spool_rows", "Measurement writes waiting in the local spool for the database.",
                           double(spool->PendingRecords())});
            gauges.append({"corvalux_spool_bytes", "Size of the local spool on disk in bytes.", double(spool->Bytes())});
        }
        return gauges;
    };
    net_->Web().Metrics().SetSources(std::move(sources));
    net_->Web().setNoticeSource([shell] { return shell->DataModule().SpoolStatusLine(); });
    net_->Web().setMastersSource([shell] { return shell->MastersLine(); });
    // Sensor ids of every used, active event, collected in a set so that a sensor named by several
    // events appears once.
    console_->SetSensorsInAlarm([&events] {
        QSet<int> ids;
        for (const auto& e : events.Events)
            if (e->Event_is_used && e->Active)
                for (int id : e->Sensor_list.ids())
                    ids.insert(id);
        return ids;
    });
}

void ShellNetwork::DisconnectAcquisition()
{
    // Nothing to do when no acquisition is connected, so the destructor and a second call are
    // harmless.
    if (!acquisition_)
        return;
    acquisition_->Hooks.StartClientReplyTimer = nullptr;
    acquisition_->RemoveViewObserver(mqttObserver_);
    net_->setAcquisitionHooks({});
    acquisition_ = nullptr;
}

ShellNetwork::~ShellNetwork()
{
    DisconnectAcquisition();
    // The subsystem hooks capture the network and console pointers, so they are cleared before the
    // servers stop and the objects they point to are destroyed.
    ShellSubsystems& sub = shell_.subsystems();
    sub.setUpSockets = nullptr;
    sub.sendRestartToClients = nullptr;
    sub.closeSockets = nullptr;
    sub.setUpWebServer = nullptr;
    sub.clientConnected = nullptr;
    sub.webConsole = nullptr;
    QObject::disconnect(mastersToConsole_);
    net_->CloseSockets();
    console_->Stop();
    net_->Web().Stop();
    net_->Mqtt().Stop();
}

} // namespace cvx
