/*
 * Backs the probe settings window with three held tables: interfaces, sensors, and the sensors
 * filtered to the current interface. Each table is bound to a list model. The current rows are
 * mirrored into view state (iv_ and sv_), which the window reads after interfaceShown, sensorShown
 * or viewChanged. Edits change the held tables and only enable saving; Save writes sensor and
 * interface edits in one audited change, requeries, reloads every acquisition object and restores
 * the selection. Device commands go through the current interface's logger link or a sensor's
 * link, and their results arrive in callbacks that check closed_. Open must succeed before
 * editing, and Close, run by Leave and by the destructor, withdraws queued commands from every
 * link used.
 */
#include "probe_settings.h"

#include "logger_sync.h"

#include "acquisition/acquisition.h"
#include "acquisition/probe_lists.h"
#include "acquisition/snmp_poller.h"
#include "devproto/binary_params.h"
#include "devproto/commands.h"
#include "devproto/device_info.h"
#include "devproto/ds_block.h"
#include "devproto/ds_configurator.h"
#include "events/event_engine.h"
#include "link/kuldendo.h"
#include "link/vbt_comms.h"
#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/dialogs.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "change_approval.h"
#include "store/audited_actions.h"
#include "store/data_module.h"
#include "store/settings.h"
#include "store/sql_ops.h"

#include <algorithm>

namespace cvx {

namespace {

// Interface fields whose edits enable saving. EditInterface matches them case-insensitively, so
// other fields are written but do not turn on the save buttons through that path.
const QStringList& trackedInterfaceFields()
{
    static const QStringList f{QStringLiteral("Probe_type_name"), QStringLiteral("Polling_interval"),
                               QStringLiteral("IP"),           QStringLiteral("Port"),
                               QStringLiteral("Baudrate"),     QStringLiteral("Probe_type_address"),
                               QStringLiteral("Is_used")};
    return f;
}

// Sensor fields whose edits enable saving, matched case-insensitively by EditSensor. A field
// outside this list is still written to the row.
const QStringList& trackedSensorFields()
{
    static const QStringList f{QStringLiteral("Probe_name"),     QStringLiteral("Probe_address"),
                               QStringLiteral("Recording_rate"), QStringLiteral("Probe_type_id"),
                               QStringLiteral("Sensor_type_code"), QStringLiteral("Probe_is_used"),
                               QStringLiteral("Invert_relay"),   QStringLiteral("dac1_id_sensor"),
                               QStringLiteral("dac2_id_sensor")};
    return f;
}

// Case-insensitive membership test, so "ip" and "IP" both count as tracked; an empty field name
// never matches these lists.
bool containsField(const QStringList& list, const QString& field)
{
    return std::any_of(list.begin(), list.end(),
                       [&](const QString& f) { return f.compare(field, Qt::CaseInsensitive) == 0; });
}

// Code 6 passes both tests, so such an interface counts as a logger and a serial server at once.
// ChooseInterfaceType therefore gives it Port 1 and also the logger defaults.
bool isLoggerServer(int code) { return code == 3 || code == 6; }
bool isSerialServer(int code) { return code == 4 || code == 6; }

// Returns the index of the row with the largest key, or -1 on an empty table. With keys 3, 9 and 5
// in rows 0 to 2 it returns 1. New* uses it after an insert to select the row with the highest
// key.
int maxKeyRow(const HeldTable& t)
{
    int best = -1;
    for (int i = 0; i < t.RowCount(); ++i)
        if (best < 0 || t.Key(i) > t.Key(best))
            best = i;
    return best;
}

} // namespace

ProbeSettingsModel::ProbeSettingsModel(ProbeSettingsContext context, QObject* parent)
    : QObject(parent),
      ctx_(std::move(context)),
      interfaces_(QStringLiteral("Probe_type"), QStringLiteral("Probe_type_id")),
      sensors_(QStringLiteral("Probe"), QStringLiteral("Probe_id")),
      ifaceSensors_(QStringLiteral("Probe"), QStringLiteral("Probe_id"), QStringLiteral("Probe_type_id")),
      configurator_(std::make_unique<TDataStoreConfigurator>())
{
    interfaces_.NameField = QStringLiteral("Probe_type_name");
    sensors_.NameField = QStringLiteral("Probe_name");
    ifaceSensors_.NameField = QStringLiteral("Probe_name");
    // The list models start with no columns; Retranslate, called below, supplies them.
    interfaceList_ = std::make_unique<HeldTableModel>(interfaces_, QList<HeldTableModel::Column>{});
    sensorList_ = std::make_unique<HeldTableModel>(sensors_, QList<HeldTableModel::Column>{});
    ifaceSensorList_ = std::make_unique<HeldTableModel>(ifaceSensors_, QList<HeldTableModel::Column>{});
    // Each table reports resets and row changes straight to its list model, so the view follows
    // requeries and edits without this class relaying them.
    const auto bind = [](HeldTable& t, HeldTableModel* m) {
        t.OnReset = [m](bool about) { m->TableChanging(about); };
        t.OnValueChanged = [m](int row) { m->RowChanged(row); };
    };
    bind(interfaces_, interfaceList_.get());
    bind(sensors_, sensorList_.get());
    bind(ifaceSensors_, ifaceSensorList_.get());
    Retranslate();

    // The configurator callbacks capture only a weak copy of alive_ and test it together with
    // closed_, so a reply that arrives after Close or after destruction is dropped.
    std::weak_ptr<bool> alive = alive_;
    configurator_->OnDSDataRead = [this, alive](TDataStoreConfigurator& c, int code) {
        if (alive.expired() || closed_)
            return;
        commonEnding();
        // A nonzero code is a failed read: noAnswer reports it, and the parameter panel stays
        // disabled with an empty poll interval.
        if (code != 0) {
            noAnswer(quint16(code));
            return;
        }
        if (Ui.copyToDetails)
            Ui.copyToDetails(c.Block());
        // The poll interval is one byte of the block, cast to unsigned first, so a byte of 200
        // shows as "200" and not as a negative number.
        iv_.pollSeconds = QString::number(quint8(c.Block().at(dsblock::PollIntervalOffset)));
        iv_.paramPanelEnabled = true;
        Q_EMIT viewChanged();
        if (Ui.showDetails)
            Ui.showDetails(c.Block());
    };
    configurator_->OnDSDataWritten = [this, alive](TDataStoreConfigurator&, int code) {
        if (alive.expired() || closed_)
            return;
        commonEnding();
        // A write only reports its outcome; noAnswer stays silent on code 0.
        noAnswer(quint16(code));
    };
    configurator_->OnPercentDone = [this, alive](TDataStoreConfigurator&, int percent) {
        if (!alive.expired() && !closed_ && Ui.progressPosition)
            Ui.progressPosition(percent);
    };
    // Without a time service no timers exist: progress never steps, and SetLoggerClock sends at
    // once.
    if (ctx_.time) {
        stepTimer_ = ctx_.time->createTimer([this] {
            if (Ui.progressStep)
                Ui.progressStep();
        });
        stepTimer_->setInterval(StepIntervalMs);
        // The pause is single-shot; SetLoggerClock sets its callback anew before each start.
        clockPause_ = ctx_.time->createTimer();
        clockPause_->setSingleShot(true);
    }
}

ProbeSettingsModel::~ProbeSettingsModel()
{
    // Close runs first, so queued link commands and the configurator are stopped while the object
    // is still whole.
    Close();
    *alive_ = false;
}

// Master mode gates every edit, insert, delete and save in this class; outside it those calls
// return without effect.
bool ProbeSettingsModel::Master() const { return shellState().MasterMode; }

// Rebuilds the column captions from the message catalogue, so it must run again after a language
// change. Only the detail list gets Probe_address, Probe_is_used and Recording_rate columns and
// the yes/no texts.
void ProbeSettingsModel::Retranslate()
{
    using C = HeldTableModel::Column;
    interfaceList_->SetColumns({C{QStringLiteral("Probe_type_id"), Msg("labPsColId")},
                                C{QStringLiteral("Probe_type_name"), Msg("labPsChooseIntf")}});
    sensorList_->SetColumns({C{QStringLiteral("Probe_id"), Msg("labPsColId")},
                             C{QStringLiteral("Probe_name"), Msg("labPsChooseSensor")}});
    ifaceSensorList_->SetColumns({C{QStringLiteral("Probe_id"), Msg("labPsColSensorId")},
                                  C{QStringLiteral("Probe_name"), Msg("labPsColName")},
                                  C{QStringLiteral("Probe_address"), Msg("labPsColAddress")},
                                  C{QStringLiteral("Probe_is_used"), Msg("labPsColActive"), true},
                                  C{QStringLiteral("Recording_rate"), Msg("labPsColRecordingRate")}});
    ifaceSensorList_->SetBooleanTexts(Msg("labYesCaption"), Msg("labNoCaption"));
}

// Opens interfaces and sensors first, because the detail filter comes from the current interface
// key. Returns false without a data module, or when a table fails to open, with error filled by
// that open. A successful open resets the typed fields, the save state and SettingsChanged, then
// fills both views.
bool ProbeSettingsModel::Open(QString* error)
{
    if (!ctx_.dm)
        return false;
    TpSQLConnection& c = ctx_.dm->conMainConnection;
    if (!interfaces_.Open(c, error) || !sensors_.Open(c, error))
        return false;
    ifaceSensors_.FilterValue = interfaces_.CurrentKey();
    if (!ifaceSensors_.Open(c, error))
        return false;
    // Clearing closed_ lets the device callbacks act again after an earlier Close.
    closed_ = false;
    typedInterfaceFields_.clear();
    setSaveEnabled(false);
    SettingsChanged = false;
    ShowInterface();
    ShowSensor();
    return true;
}

void ProbeSettingsModel::Close()
{
    // Repeated calls return here, so Leave followed by the destructor closes only once.
    if (closed_)
        return;
    closed_ = true;
    withdraw();
    if (stepTimer_)
        stepTimer_->stop();
    if (clockPause_)
        clockPause_->stop();
}

// Removes this model's pending logger results and sensor-version handlers from each link it sent
// through, then stops the configurator. Links whose life token has expired are skipped, because
// those objects are gone. A link can appear several times, since each send appends it.
void ProbeSettingsModel::withdraw()
{
    const auto result = TOnVBTCmdResult::member(this, &ProbeSettingsModel::onLoggerResult);
    const auto tagged = TOnIncoming_tagged::member(this, &ProbeSettingsModel::onSensorVersion);
    for (const auto& [link, token] : usedLinks_) {
        if (token.expired())
            continue;
        link->ClearQueueByResultHandler(result);
        link->ClearQueueByHandler(tagged);
    }
    usedLinks_.clear();
    configurator_->Stop();
}

// ------------------------------------------------------------------ showing

TProbe* ProbeSettingsModel::CurrentInterfaceObject() const
{
    // Maps the current interface row to its loaded acquisition object by key. Returns null without
    // lists, or when that interface was never loaded.
    return ctx_.lists ? ctx_.lists->FindInterface(interfaces_.CurrentKey()) : nullptr;
}

void ProbeSettingsModel::requeryDetail()
{
    // The detail rows follow the current interface, so this must run after every change of
    // interface selection and every interface requery.
    ifaceSensors_.FilterValue = interfaces_.CurrentKey();
    ifaceSensors_.Requery();
}

void ProbeSettingsModel::ShowInterface()
{
    // If the current row has no loaded object, the first loaded interface is selected and the
    // detail refreshed. Returns silently if there is none or it cannot be located.
    if (!interfaces_.Active())
        return;
    TProbe* obj = CurrentInterfaceObject();
    if (!obj) {
        if (!ctx_.lists || ctx_.lists->Interfaces.empty())
            return;
        obj = ctx_.lists->Interfaces.front().get();
        if (!interfaces_.Locate(obj->Id))
            return;
        requeryDetail();
    }
    // The page flags mix the row's own codes, which may hold unsaved edits, with the loaded
    // object's ProtocolType and ServerType, which reflect the last load.
    const int server = interfaces_.CurrentValue(QStringLiteral("Server_type_code")).toInt();
    const int protocol = interfaces_.CurrentValue(QStringLiteral("Protocol_type_code")).toInt();
    iv_.serialPage = isSerialServer(server);
    // A protocol type other than 1, 3 or 4 leaves devicePage as it was.
    if (obj->ProtocolType == 1 || obj->ProtocolType == 4)
        iv_.devicePage = DevicePage::Vbt;
    else if (obj->ProtocolType == 3)
        iv_.devicePage = DevicePage::Snmp;
    iv_.snmpOid = ctx_.dm ? ctx_.dm->ReadGlobalSetting(QStringLiteral("SNMP_OID")) : QString();
    iv_.vbtAddressVisible = isLoggerServer(server);
    // Example: server code 3 shows the VBT address and hides the interval. Server 4 with protocol
    // 2 also hides it. Server 4 with protocol 1 shows it, enabled only in master mode.
    iv_.intervalVisible = !iv_.vbtAddressVisible && protocol != 2;
    iv_.intervalEnabled = iv_.intervalVisible && Master();
    // Readings from the previously shown interface are cleared, so they never appear against this
    // one.
    iv_.version.clear();
    iv_.pollSeconds.clear();
    iv_.clock.clear();
    iv_.paramPanelEnabled = false;
    iv_.deviceGroupVisible = (Master() && isLoggerServer(obj->ServerType)) || obj->ProtocolType == 3;
    iv_.relayLinesEnabled = Master() && isSerialServer(server);
    Q_EMIT interfaceShown();
}

void ProbeSettingsModel::ShowSensor()
{
    // The relay default and the version are reset before any early return, so an inactive table
    // still shows blank values.
    sv_.relayDefaultOn = false;
    sv_.version.clear();
    if (!sensors_.Active()) {
        Q_EMIT sensorShown();
        return;
    }
    const int type = sensors_.CurrentValue(QStringLiteral("Sensor_type_code")).toInt();
    // For type code 14 this collects every other sensor's id and trimmed name for the DAC choices,
    // ordered by id. A failed query leaves the list empty.
    sv_.dacVisible = type == 14;
    if (sv_.dacVisible && ctx_.dm) {
        otherSensors_.clear();
        auto q = ctx_.dm->conMainConnection.NewQuery(
            QStringLiteral("select * from Probe where probe_id <> :id order by probe_id"));
        q->SetParam(QStringLiteral("id"), sensors_.CurrentKey());
        if (q->Open())
            for (; !q->Eof(); q->Next())
                otherSensors_.append({int(q->AsInteger(QStringLiteral("Probe_id"))),
                                      q->AsString(QStringLiteral("Probe_name")).trimmed()});
    }
    TProbe* obj = ctx_.lists ? ctx_.lists->FindSensor(sensors_.CurrentKey()) : nullptr;
    if (!obj) {
        // A sensor row that was never loaded falls back to the first loaded sensor. If there is
        // none, or it cannot be located, the view is emitted with only the resets above.
        if (!ctx_.lists || ctx_.lists->Sensors.empty() || !sensors_.Locate(ctx_.lists->Sensors.front()->Id)) {
            Q_EMIT sensorShown();
            return;
        }
        obj = ctx_.lists->Sensors.front().get();
    }
    // Read again rather than reusing type, because the fallback Locate may have changed the
    // current row.
    const int rowType = sensors_.CurrentValue(QStringLiteral("Sensor_type_code")).toInt();
    sv_.relayNumberVisible = rowType == 8 || rowType == 9 || rowType == 13;
    const TProbe* iface = obj->ParentInterface;
    // Only sensor types 2 to 5 count here. The device group also needs a parent interface with
    // protocol 1 or 4, a sensor in use, and master mode.
    const bool measuring = obj->SensorType >= 2 && obj->SensorType <= 5;
    sv_.deviceGroupVisible = iface && (iface->ProtocolType == 1 || iface->ProtocolType == 4) && obj->IsUsed
                             && measuring && Master();
    Q_EMIT sensorShown();
}

// Builds the lookup table name from the kind's code field: Protocol reads
// Protocol_type_code_to_string, ordered by its _as_int column. Returns pairs of integer code and
// trimmed text. The list is empty without a data module or when the query fails.
QList<QPair<int, QString>> ProbeSettingsModel::CodeList(CodeKind kind) const
{
    QList<QPair<int, QString>> out;
    if (!ctx_.dm)
        return out;
    const QString prefix = kind == CodeKind::Server     ? QStringLiteral("Server_type_code")
                           : kind == CodeKind::Protocol ? QStringLiteral("Protocol_type_code")
                                                        : QStringLiteral("Sensor_type_code");
    auto q = ctx_.dm->conMainConnection.NewQuery(QStringLiteral("SELECT * FROM ") + prefix
                                                 + QStringLiteral("_to_string ORDER BY ") + prefix
                                                 + QStringLiteral("_as_int"));
    if (q->Open())
        for (; !q->Eof(); q->Next())
            out.append({int(q->AsInteger(prefix + QStringLiteral("_as_int"))),
                        q->AsString(prefix + QStringLiteral("_as_str")).trimmed()});
    return out;
}

// Labels are the trimmed name followed by the key in parentheses, for example "North (7)" for key
// 7, in the table's current order.
QList<QPair<int, QString>> ProbeSettingsModel::InterfaceChoices() const
{
    QList<QPair<int, QString>> out;
    for (int i = 0; i < interfaces_.RowCount(); ++i)
        out.append({interfaces_.Key(i), QStringLiteral("%1 (%2)")
                                            .arg(interfaces_.Value(i, QStringLiteral("Probe_type_name"))
                                                     .toString()
                                                     .trimmed())
                                            .arg(interfaces_.Key(i))});
    return out;
}

// ------------------------------------------------------------------ rows and fields

void ProbeSettingsModel::SelectInterface(int row)
{
    // The detail requery comes before ShowInterface, so the listed sensors already match the new
    // interface when the view is emitted.
    interfaces_.SetCurrent(row);
    requeryDetail();
    ShowInterface();
}

void ProbeSettingsModel::SelectSensor(int row)
{
    sensors_.SetCurrent(row);
    ShowSensor();
}

// The lower-cased field name is recorded under the row's key, so a later type choice will not
// overwrite what the user typed.
void ProbeSettingsModel::EditInterface(const QString& field, const QVariant& value)
{
    if (!Master())
        return;
    interfaces_.SetValue(field, value);
    if (interfaces_.Current() >= 0)
        typedInterfaceFields_[interfaces_.CurrentKey()].insert(field.toLower());
    if (containsField(trackedInterfaceFields(), field))
        trackChange(true);
}

void ProbeSettingsModel::EditSensor(const QString& field, const QVariant& value)
{
    if (!Master())
        return;
    sensors_.SetValue(field, value);
    if (containsField(trackedSensorFields(), field))
        trackChange(false);
}

// Changing the type applies the type's defaults, and a change enables saving only if something
// actually changed.
void ProbeSettingsModel::ChooseInterfaceType(int code)
{
    if (!Master())
        return;
    // Picking the type the row already has changes only what is still empty: its
    // defaults would overwrite a saved port and, for a logger, where its download stopped.
    const bool same = interfaces_.Current() >= 0
        && !interfaces_.CurrentValue(QStringLiteral("Server_type_code")).isNull()
        && interfaces_.CurrentValue(QStringLiteral("Server_type_code")).toInt() == code;
    interfaces_.SetValue(QStringLiteral("Server_type_code"), code);
    // A type's defaults fill only the fields the user has not typed into.
    const QSet<QString> typed = typedInterfaceFields_.value(interfaces_.CurrentKey());
    // A different type always counts as a change; re-picking the same type counts only if a
    // default was filled in.
    bool changed = !same;
    const auto fill = [&](const QString& field, const QVariant& value) {
        if (typed.contains(field.toLower()))
            return;
        // Example: re-picking code 4 on a row whose Port holds "5" keeps 5. On a row with an empty
        // Port, code 4 fills in 1 and code 3 fills in 1001, unless Port was typed.
        if (same && !interfaces_.CurrentValue(field).toString().trimmed().isEmpty())
            return;
        interfaces_.SetValue(field, value);
        changed = true;
    };
    fill(QStringLiteral("Port"), isSerialServer(code) ? 1 : 1001);
    if (isLoggerServer(code)) {
        fill(QStringLiteral("Protocol_type_code"), 4);
        fill(QStringLiteral("Probe_type_address"), 249);
        // Last_Rec and Pending_queries are cleared only on a real change to a logger type, even if
        // the user typed into them.
        if (!same) {
            interfaces_.SetValue(QStringLiteral("Last_Rec"), QString());
            interfaces_.SetValue(QStringLiteral("Pending_queries"), QString());
        }
    }
    // ShowInterface reruns the visibility rules with the new server code before the change is
    // tracked.
    ShowInterface();
    if (changed)
        trackChange(true);
}

// Unlike ShowInterface, this recomputes only the interval flags from the new code and leaves the
// rest of the view state alone. It marks the protocol as typed, so a later type choice keeps it.
void ProbeSettingsModel::ChooseProtocol(int code)
{
    if (!Master())
        return;
    interfaces_.SetValue(QStringLiteral("Protocol_type_code"), code);
    if (interfaces_.Current() >= 0)
        typedInterfaceFields_[interfaces_.CurrentKey()].insert(QStringLiteral("protocol_type_code"));
    iv_.intervalVisible = !iv_.vbtAddressVisible && code != 2;
    iv_.intervalEnabled = iv_.intervalVisible && Master();
    Q_EMIT interfaceShown();
    trackChange(true);
}

void ProbeSettingsModel::ChooseSensorType(int code)
{
    if (!Master())
        return;
    // ShowSensor runs before trackChange, so the DAC and relay flags already reflect the new type.
    // Code 13 then also shows a reminder.
    sensors_.SetValue(QStringLiteral("Sensor_type_code"), code);
    ShowSensor();
    trackChange(false);
    if (code == 13)
        ShowMessageBox(Msg("msgSerialRelayReminder"));
}

void ProbeSettingsModel::trackChange(bool interfaceSide)
{
    const HeldTable& t = interfaceSide ? interfaces_ : sensors_;
    // A change reported while the table is scrolling is ignored, unless the table is active with
    // exactly one row.
    if ((!t.Active() || t.RowCount() != 1) && t.Scrolling())
        return;
    if (!Master())
        return;
    // The two save buttons run the same save; they are enabled together.
    setSaveEnabled(true);
}

void ProbeSettingsModel::setSaveEnabled(bool on)
{
    // Emits only on a real change, so repeated calls with the same value are silent.
    if (saveEnabled_ == on)
        return;
    saveEnabled_ = on;
    Q_EMIT saveEnabledChanged(on);
}

void ProbeSettingsModel::SortInterfaces(int column)
{
    // A column with no field name, as FieldOfColumn reports it, leaves the order unchanged.
    const QString f = interfaceList_->FieldOfColumn(column);
    if (!f.isEmpty())
        interfaces_.SortBy(f);
}

void ProbeSettingsModel::SortSensors(int column)
{
    const QString f = sensorList_->FieldOfColumn(column);
    if (!f.isEmpty())
        sensors_.SortBy(f);
}

// ------------------------------------------------------------------ new, delete, save

void ProbeSettingsModel::addObject(bool isInterface, int id)
{
    // Appends a fresh object to the interface or sensor list and loads it from the database by id.
    // If loading fails, the object is found again by address and removed. A negative id, or
    // missing lists or acquisition, does nothing.
    if (!ctx_.lists || !ctx_.acquisition || id < 0)
        return;
    auto& list = isInterface ? ctx_.lists->Interfaces : ctx_.lists->Sensors;
    list.push_back(std::make_unique<TProbe>());
    TProbe* p = list.back().get();
    const bool ok = isInterface ? ctx_.acquisition->LoadInterface(*p, id) : ctx_.acquisition->LoadSensor(*p, id);
    if (!ok) {
        const auto it = std::find_if(list.begin(), list.end(), [p](const auto& x) { return x.get() == p; });
        if (it != list.end())
            list.erase(it);
        return;
    }
    // The object is started only for a master while acquisition runs, and only as far as its
    // IsUsed flag says.
    if (Master() && ctx_.acquisition->Started())
        ctx_.acquisition->Activate(*p, p->IsUsed);
    if (ctx_.rebuildMonitor)
        ctx_.rebuildMonitor();
}

void ProbeSettingsModel::freeObject(TProbe* object)
{
    // Looks in the sensors first, then the interfaces. The list holding the object deactivates and
    // erases it, which destroys it through its unique_ptr, so the caller's pointer is dangling
    // afterwards. A null or unknown object is ignored.
    if (!object || !ctx_.lists)
        return;
    for (auto* list : {&ctx_.lists->Sensors, &ctx_.lists->Interfaces}) {
        const auto it =
            std::find_if(list->begin(), list->end(), [object](const auto& x) { return x.get() == object; });
        if (it != list->end()) {
            if (ctx_.acquisition)
                ctx_.acquisition->Activate(*object, false);
            list->erase(it);
            return;
        }
    }
}

void ProbeSettingsModel::NewInterface()
{
    if (!Master() || !ctx_.dm)
        return;
    QString error;
    const QString name = Msg("labNewIntf");
    // Inserts a row named with the new-interface caption through an audited desktop change. A
    // failure is logged only when an error text came back.
    if (!RunDesktopChange(
            ctx_.dm->conMainConnection,
            [&](AuditBatch& b, QString* e) {
                return b.InsertRow(QStringLiteral("Probe_type"), QStringLiteral("Probe_type_id"), name,
                                   {{QStringLiteral("Probe_type_name"), name}}, nullptr, e);
            },
            &error)) {
        if (!error.isEmpty())
            LogLine(QStringLiteral("%1 %2").arg(Msg("errAddingIntf"), error), true);
        return;
    }
    interfaces_.Requery();
    SettingsChanged = true;
    // The highest key is taken as the new row; it is selected, the detail refreshed, and the
    // object loaded under that key.
    interfaces_.SetCurrent(maxKeyRow(interfaces_));
    requeryDetail();
    addObject(true, interfaces_.CurrentKey());
    ShowInterface();
}

void ProbeSettingsModel::NewSensor()
{
    if (!Master() || !ctx_.dm)
        return;
    TpSQLConnection& c = ctx_.dm->conMainConnection;
    auto q = c.NewQuery(QStringLiteral("SELECT Probe_type_id FROM Probe_type"));
    QVariant iface;
    // The new sensor is attached to the first interface row the query returns. With no interfaces,
    // Probe_type_id stays a null QVariant.
    if (q->Open() && !q->Eof())
        iface = q->Value(0);
    q->Close();
    QString error;
    const QString name = Msg("labNewSensor");
    if (!RunDesktopChange(
            c,
            [&](AuditBatch& b, QString* e) {
                return b.InsertRow(QStringLiteral("Probe"), QStringLiteral("Probe_id"), name,
                                   {{QStringLiteral("Probe_name"), name}, {QStringLiteral("Probe_type_id"), iface}},
                                   nullptr, e);
            },
            &error)) {
        if (!error.isEmpty())
            LogLine(QStringLiteral("%1 %2").arg(Msg("errAddingSensor"), error), true);
        return;
    }
    sensors_.Requery();
    requeryDetail();
    SettingsChanged = true;
    // As for interfaces, the row with the highest key is selected as the new sensor and loaded
    // into the acquisition lists.
    sensors_.SetCurrent(maxKeyRow(sensors_));
    addObject(false, sensors_.CurrentKey());
    ShowSensor();
}

void ProbeSettingsModel::DeleteSensor()
{
    if (!Master() || !ctx_.dm || sensors_.Current() < 0)
        return;
    // The last sensor can never be deleted, and nothing is written before the user confirms.
    if (sensors_.RowCount() == 1) {
        ShowMessageBox(Msg("msgMustKeepOneSensor"));
        return;
    }
    if (AskQuestion(Msg("msgRUSDeletingSensor"), DialogButton::Yes | DialogButton::No, QStringLiteral("Corvalux"))
        != mrYes)
        return;
    const int id = sensors_.CurrentKey();
    QString error;
    // Measurements still held by the writer would otherwise land after the delete.
    ctx_.dm->FlushMeasurements();
    // The object is looked up before the delete and freed only after the database change succeeds.
    TProbe* obj = ctx_.lists ? ctx_.lists->FindSensor(id) : nullptr;
    // The sensor and its measurements go in one change: the trail names the sensor,
    // the measurements count as part of deleting it.
    if (!sensors_.DeleteRow(sensors_.Current(), &error,
                            [id](AuditBatch& b, QString* e) { return DeleteSensorMeasurements(b, id, e); })) {
        if (!error.isEmpty())
            ShowMessageBox(Fmt("errDeletingSensor", error));
        return;
    }
    sensors_.Requery();
    requeryDetail();
    freeObject(obj);
    if (ctx_.rebuildMonitor)
        ctx_.rebuildMonitor();
    SettingsChanged = true;
    ShowSensor();
}

void ProbeSettingsModel::DeleteInterface()
{
    if (!Master() || !ctx_.dm || interfaces_.Current() < 0)
        return;
    // The last interface is refused, and so is an interface still referenced by any sensor row. A
    // failed check query reports its error and deletes nothing.
    if (interfaces_.RowCount() == 1) {
        ShowMessageBox(Msg("msgMustKeepOneIntf"));
        return;
    }
    if (AskQuestion(Msg("msgRUSDeletingIntf"), DialogButton::Yes | DialogButton::No, QStringLiteral("Corvalux"))
        != mrYes)
        return;
    const int id = interfaces_.CurrentKey();
    auto q = ctx_.dm->conMainConnection.NewQuery(QStringLiteral("SELECT * FROM Probe WHERE Probe_type_id=:id"));
    q->SetParam(QStringLiteral("id"), id);
    QString error;
    if (!q->Open(&error)) {
        ShowMessageBox(Fmt("errDeletingInterface", error));
        return;
    }
    if (!q->Eof()) {
        ShowMessageBox(Msg("msgDeletingSensorNotAllowed"));
        return;
    }
    // Looked up before the delete and freed only after it succeeds, as for sensors.
    TProbe* obj = ctx_.lists ? ctx_.lists->FindInterface(id) : nullptr;
    if (!interfaces_.DeleteRow(interfaces_.Current(), &error)) {
        if (!error.isEmpty())
            ShowMessageBox(Fmt("errDeletingInterface", error));
        return;
    }
    interfaces_.Requery();
    requeryDetail();
    freeObject(obj);
    if (ctx_.rebuildMonitor)
        ctx_.rebuildMonitor();
    ShowInterface();
    SettingsChanged = true;
}

void ProbeSettingsModel::Save()
{
    if (!Master())
        return;
    // Acquisition stays in loading state for the whole save and is released at the end, whether or
    // not the write succeeded.
    if (ctx_.acquisition)
        ctx_.acquisition->SetLoading(true);
    busy(true, true);
    // The current keys are kept so the same rows can be located again after the requeries.
    const int iKey = interfaces_.CurrentKey();
    const int sKey = sensors_.CurrentKey();
    QString error;
    bool saved = true;
    // Sensors and interfaces are one save: one reason, one signature, all or nothing.
    if (ctx_.dm && (sensors_.HasEdits() || interfaces_.HasEdits())) {
        if (RunDesktopChange(
                ctx_.dm->conMainConnection,
                [&](AuditBatch& b, QString* e) { return sensors_.WriteEdits(b, e) && interfaces_.WriteEdits(b, e); },
                &error)) {
            sensors_.EditsWritten();
            interfaces_.EditsWritten();
        } else {
            saved = false; // the edits stay held for another try
            if (!error.isEmpty())
                LogLine(Fmt("errSavingSensors", error), true);
        }
    }
    // Requeries and reloads run even when nothing was written or the write failed.
    sensors_.Requery();
    requeryDetail();
    interfaces_.Requery();
    if (ctx_.lists && ctx_.acquisition) {
        // Every loaded interface and sensor is reloaded, not only the edited ones.
        for (const auto& i : ctx_.lists->Interfaces)
            ctx_.acquisition->Reload(*i);
        for (const auto& s : ctx_.lists->Sensors)
            ctx_.acquisition->Reload(*s);
    }
    // The detail is requeried again after Locate, because Locate may change the current interface.
    interfaces_.Locate(iKey);
    sensors_.Locate(sKey);
    requeryDetail();
    if (ctx_.rebuildMonitor)
        ctx_.rebuildMonitor();
    ShowSensor();
    ShowInterface();
    // After a failure saving stays enabled, and Leave reads that to keep the window open.
    setSaveEnabled(!saved);
    busy(false, false);
    if (ctx_.acquisition)
        ctx_.acquisition->SetLoading(false);
    // SettingsChanged is set even when the save failed.
    SettingsChanged = true;
}

bool ProbeSettingsModel::Leave()
{
    // Returns false only when the user chose to save and saving is still enabled afterwards. In
    // every other case it closes and returns true; without master mode or pending edits it closes
    // at once.
    if (Master() && saveEnabled_) {
        if (AskQuestion(Msg("msgSaveChanges"), DialogButton::Yes | DialogButton::No, QStringLiteral("Corvalux"))
            == mrYes) {
            Save();
            // A save that did not happen (a reason or signature cancelled, a failed
            // write) keeps the window and its edits; "No" still leaves.
            if (saveEnabled_)
                return false;
        } else {
            // Discarding also forgets the typed fields, so type defaults apply again later.
            interfaces_.Discard();
            sensors_.Discard();
            typedInterfaceFields_.clear();
            setSaveEnabled(false);
        }
    }
    Close();
    return true;
}

// ------------------------------------------------------------------ devices

void ProbeSettingsModel::busy(bool on, bool disable)
{
    // busy_ records the state; the window's handler, when set, is also told whether to disable its
    // controls.
    busy_ = on;
    if (Ui.setBusy)
        Ui.setBusy(on, disable);
}

void ProbeSettingsModel::startProgress(const QString& caption, const QString& text, int max, bool stepTimer)
{
    if (Ui.showProgress)
        Ui.showProgress(caption, text, max);
    // The step timer runs only when asked for and when a time service exists; commonEnding stops
    // it.
    if (stepTimer && stepTimer_)
        stepTimer_->start();
}

// Shared end of a device operation: stop stepping, close the progress display, clear busy. The
// version and clock replies skip it, so during a parameter read only the block read ends the
// operation.
void ProbeSettingsModel::commonEnding()
{
    if (stepTimer_)
        stepTimer_->stop();
    if (Ui.closeProgress)
        Ui.closeProgress();
    busy(false, false);
}

void ProbeSettingsModel::noAnswer(quint16 code)
{
    // Code 0 is success and shows nothing; any other code appears in the no-answer message.
    if (code != 0)
        ShowMessageBox(Fmt("msgNoAnswerFromSensor", int(code)));
}

void ProbeSettingsModel::sendToLogger(const QByteArray& data, const QByteArray& expected, int tag, int waitTime,
                                      quint32 options)
{
    // The packet goes to the link's VBT address, or 0 without a link, with the result routed to
    // onLoggerResult.
    TProbe* iface = CurrentInterfaceObject();
    TVBTComms* link = iface ? iface->LoggerLink.get() : nullptr;
    auto p = std::make_unique<TKuldendo>(data, link ? link->VBTAddress : 0);
    p->ExpectedAnswer = expected;
    p->Tag = tag;
    p->WaitTime = waitTime;
    p->Options = TVBTSendOptions(QFlag(int(options)));
    p->OnResult = TOnVBTCmdResult::member(this, &ProbeSettingsModel::onLoggerResult);
    // Without a link the result is delivered at once with rcNotActive, so the caller's progress
    // and busy state still end.
    if (!link) {
        onLoggerResult(nullptr, {}, vbt::rcNotActive, tag, nullptr, {});
        return;
    }
    // The link and its life token are recorded before sending, so withdraw can remove the queued
    // packet later.
    usedLinks_.append({link, link->LifeToken()});
    try {
        SendWith(std::move(p), link);
    } catch (const VBTError& e) {
        LogLine(e.text(), true);
        onLoggerResult(link, {}, vbt::rcNotActive, tag, nullptr, {});
    }
}

void ProbeSettingsModel::onLoggerResult(TVBTComms*, const QByteArray& s, quint16 code, int tag, void*, const QString&)
{
    if (closed_)
        return;
    // Version and Clock only update the view. Any other tag ends the operation and reports a
    // nonzero code.
    switch (tag) {
    case probe_settings_tag::Version:
        iv_.version = code != 0 ? Msg("labUnknownVersion") : Msg("labVersion") + QStringLiteral(": ") + FormatDeviceInfo(s);
        Q_EMIT viewChanged();
        return;
    case probe_settings_tag::Clock: {
        // A failed reply or an invalid decoded time shows an empty clock.
        const QDateTime t = code != 0 ? QDateTime() : DecodePackedDateTime(s, 5);
        iv_.clock = t.isValid() ? t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QString();
        Q_EMIT viewChanged();
        return;
    }
    default:
        commonEnding();
        noAnswer(code);
        // For ClockSet and Erase the pending audit entry is always taken out, but recorded only
        // when code is 0. std::exchange empties it first, so a second result cannot record it
        // again.
        if ((tag == probe_settings_tag::ClockSet || tag == probe_settings_tag::Erase) && loggerAudit_) {
            const AuditEntry done = *std::exchange(loggerAudit_, std::nullopt);
            if (code == 0 && ctx_.dm) {
                QString error;
                if (!RecordAudit(ctx_.dm->conMainConnection, SessionActor(AuditChannel::Desktop), AuditNow(), {done},
                                 &error))
                    LogLine(Fmt("msgAuditRecordFailed", error), true);
            }
        }
    }
}

void ProbeSettingsModel::onSensorVersion(const QByteArray& s, quint16 code, int)
{
    if (closed_)
        return;
    // A failure shows the unknown-version text and a dialog with the code; success shows the
    // decoded device info.
    if (code != 0) {
        sv_.version = Msg("labUnknownVersion");
        Q_EMIT viewChanged();
        ShowMessageBox(Fmt("msgDevNotRespondingDlg", int(code)));
        return;
    }
    sv_.version = Msg("labVersion") + QStringLiteral(": ") + FormatDeviceInfo(s);
    Q_EMIT viewChanged();
}

void ProbeSettingsModel::CheckSensorVersion()
{
    // Uses the sensor's own link. Its port owner is recorded too, so withdraw also clears the
    // handlers queued there.
    TProbe* sensor = ctx_.lists ? ctx_.lists->FindSensor(sensors_.CurrentKey()) : nullptr;
    TVBTComms* link = sensor ? sensor->Link.get() : nullptr;
    sv_.version = Msg("msgRequiringVersionInProgress");
    Q_EMIT viewChanged();
    const auto handler = TOnIncoming_tagged::member(this, &ProbeSettingsModel::onSensorVersion);
    // Without a link the failure path runs at once with rcNotActive.
    if (!link) {
        onSensorVersion({}, vbt::rcNotActive, 0);
        return;
    }
    usedLinks_.append({link, link->LifeToken()});
    if (link->PortOwner)
        usedLinks_.append({link->PortOwner, link->PortOwner->LifeToken()});
    try {
        // The same handler is passed in both handler positions, so every reply ends in
        // onSensorVersion.
        SendTagged(link, QByteArray(cmd::CSYSI), link->VBTAddress, 0, 0, handler, handler, QByteArray(cmd::ASYSI));
    } catch (const VBTError& e) {
        LogLine(e.text(), true);
        onSensorVersion({}, vbt::rcNotActive, 0);
    }
}

void ProbeSettingsModel::ReadLoggerParameters()
{
    TProbe* iface = CurrentInterfaceObject();
    // An interface that is not loaded has no link to ask, so this is reported like an inactive
    // link.
    if (!iface || !iface->LoggerLink) {
        // Nothing to ask (the interface is not loaded): as a link that is not active.
        iv_.version = Msg("labUnknownVersion");
        Q_EMIT viewChanged();
        noAnswer(vbt::rcNotActive);
        return;
    }
    busy(true, false);
    startProgress(Msg("labDSReadParamsPrBarLabel"), Msg("labDSReadParamsPrBarMsg"), 100, true);
    iv_.version = Msg("msgRequiringVersionInProgress");
    iv_.pollSeconds.clear();
    iv_.clock.clear();
    Q_EMIT viewChanged();
    // Three requests start together: version and clock through the logger link, and a full block
    // read through the configurator. Only the block read's OnDSDataRead closes the progress
    // display and clears busy.
    sendToLogger(QByteArray(cmd::CSYSI), QByteArray(cmd::ASYSI), probe_settings_tag::Version, 0, 0);
    sendToLogger(QByteArray(cmd::CRTGC), QByteArray(cmd::ARTGC), probe_settings_tag::Clock, 0, 0);
    try {
        TVBTComms* link = iface ? iface->LoggerLink.get() : nullptr;
        // The configurator gets the same logger link and address, so the block read goes to the
        // same device.
        configurator_->SetVBTPort(link);
        configurator_->VBTAddress = link ? link->VBTAddress : 0;
        configurator_->ReadBlock();
    } catch (const DevProtoError& e) {
        commonEnding();
        ShowMessageBox(QString::fromUtf8(e.what()));
    }
}

void ProbeSettingsModel::SetLoggerClock()
{
    // Nothing changes before the user confirms.
    if (AskQuestion(Msg("msgAreYouSureSettingTime"), DialogButton::Yes | DialogButton::No,
                    Msg("labAreYouSureSettingTime"))
        != mrYes)
        return;
    busy(true, false);
    startProgress(Msg("labDataStore"), Msg("msgSettingDateAndTime"), 1, false);
    // A short pause first, with the window kept responsive, as the device expects.
    const auto send = [this] {
        if (closed_)
            return;
        // The time to set is taken when the pause ends, not when the user confirms.
        const QDateTime now = ctx_.time ? ctx_.time->localNow() : QDateTime::currentDateTime();
        // The audit entry pairs the clock last read, parsed back from the view text, with the time
        // sent. The old time is invalid if no clock was read.
        if (const TProbe* iface = CurrentInterfaceObject())
            loggerAudit_ = LoggerClockEntry(iface->Id, iface->Name,
                                            QDateTime::fromString(iv_.clock, QStringLiteral("yyyy-MM-dd HH:mm:ss")), now);
        sendToLogger(QByteArray(cmd::CRTSC) + EncodePackedDateTime(now), {}, probe_settings_tag::ClockSet, 0, 0);
    };
    // Without a pause timer the send runs at once.
    if (!clockPause_) {
        send();
        return;
    }
    clockPause_->setCallback(send);
    clockPause_->start(ClockSetPauseMs);
}

void ProbeSettingsModel::EraseLogger()
{
    // Nothing changes before the user confirms.
    if (AskQuestion(Msg("msgClearFlashDialog"), DialogButton::Yes | DialogButton::No, Msg("labClearFlash")) != mrYes)
        return;
    busy(true, false);
    startProgress(Msg("labClearFlash"), Msg("msgClearFlashProgrBar"), EraseProgressMax, true);
    // The audit entry is set before sending; onLoggerResult records it only if the erase succeeds.
    if (const TProbe* iface = CurrentInterfaceObject())
        loggerAudit_ = LoggerEraseEntry(iface->Id, iface->Name);
    // The erase waits EraseWaitMs and is sent with the psoDontAck and psoNoRepeat options.
    sendToLogger(QByteArray(cmd::CELFE), {}, probe_settings_tag::Erase, EraseWaitMs, psoDontAck | psoNoRepeat);
}

// Writes the configurator's current block. Completion arrives through OnDSDataWritten, while a
// thrown error ends the operation at once.
void ProbeSettingsModel::StartBlockWrite(const QString& caption, const QString& text)
{
    startProgress(caption, text, 100, false);
    busy(true, true);
    try {
        configurator_->WriteBlock();
    } catch (const DevProtoError& e) {
        commonEnding();
        ShowMessageBox(QString::fromUtf8(e.what()));
    }
}

void ProbeSettingsModel::SyncSensors()
{
    if (AskQuestion(Msg("msgSyncronizeProbesDialog"), DialogButton::Yes | DialogButton::No,
                    Msg("labSyncronizeProbes"))
        != mrYes)
        return;
    // Fills a copy of the last block read from the loaded sensors and the shown poll interval,
    // stores it back, shows it, then writes it. Without lists the block is written back unchanged.
    QByteArray block = configurator_->Block();
    if (ctx_.lists)
        SyncLoggerSensors(block, iv_.pollSeconds, *ctx_.lists, CurrentInterfaceObject());
    configurator_->SetBlock(block);
    if (Ui.copyToDetails)
        Ui.copyToDetails(configurator_->Block());
    StartBlockWrite(Msg("labSyncronizeProbes"), Msg("msgSyncronizeProbesProgrBar"));
}

void ProbeSettingsModel::SyncEvents()
{
    // Needs the event engine, the lists and the data module; without any of them it returns before
    // asking.
    if (!ctx_.events || !ctx_.lists || !ctx_.dm)
        return;
    if (AskQuestion(Msg("msgSyncronizeEventsDialog"), DialogButton::Yes | DialogButton::No,
                    Msg("labSyncronizeEvents"))
        != mrYes)
        return;
    EventEngine& engine = *ctx_.events;
    QByteArray block = configurator_->Block();
    // Fills a copy of the block with the events the logger can run and reports which events were
    // placed and the lines to confirm.
    const EventSyncResult r = SyncLoggerEvents(
        block, engine.Events, engine.Tasks, [&engine](int id) { return engine.FindTask(id); }, *ctx_.lists,
        CurrentInterfaceObject());
    // The logger runs these events from now on; the program must not send the SMS too.
    if (!r.placedEvents.isEmpty()) {
        QString error;
        const bool ok = RunAudited(
            ctx_.dm->conMainConnection, SessionActor(AuditChannel::Desktop), AuditNow(),
            [&](AuditBatch& b, QString* e) {
                for (int id : r.placedEvents) {
                    const TEvent* ev = engine.FindEvent(id);
                    // Each placed event gets Event_is_used set to 0 in one audited change, with
                    // its old value and name for the trail.
                    if (!b.UpdateRow(QStringLiteral("Event"), QStringLiteral("Event_id"), id,
                                     ev ? ev->Event_name : QString(),
                                     {{QStringLiteral("Event_is_used"), ev ? int(ev->Event_is_used) : QVariant(), 0}}, e))
                        return false;
                }
                return true;
            },
            &error);
        // A failed update is logged, but it does not stop the block from being stored and written.
        if (!ok)
            LogLine(Fmt("msgSQLErrorOccured", error), true);
    }
    // The block is stored back even when no event was placed, but it is written only after
    // confirmation.
    configurator_->SetBlock(block);
    if (r.placedEvents.isEmpty()) {
        ShowMessageBox(Msg("msgNoCompatibleEventFound"));
        return;
    }
    // Without a confirm handler, or if the user declines, nothing is written and events are not
    // reloaded.
    if (Ui.confirmText && Ui.confirmText(r.lines.join(QStringLiteral("\r\n")))) {
        engine.ReloadEvents();
        StartBlockWrite(Msg("labSyncronizeEvents"), Msg("msgSyncronizeEventsProgrBar"));
    }
}

void ProbeSettingsModel::SaveSnmpOid()
{
    // Stores the shown OID as a global setting in an audited change. Only after that succeeds does
    // the running SNMP poller get the new prefix.
    if (!Master() || !ctx_.dm)
        return;
    QString error;
    if (!RunDesktopChange(
            ctx_.dm->conMainConnection,
            [&](AuditBatch& b, QString* e) { return PutGlobalSetting(b, QStringLiteral("SNMP_OID"), iv_.snmpOid, e); },
            &error)) {
        if (!error.isEmpty())
            LogLine(QStringLiteral("%1 %2").arg(Msg("errWritingGlobalSettings"), error), true);
        return;
    }
    if (ctx_.acquisition && ctx_.acquisition->SnmpPoller())
        ctx_.acquisition->SnmpPoller()->OidPrefix = iv_.snmpOid;
}

int ProbeSettingsModel::CalibrationSensor() const
{
    // Returns the id of the loaded sensor for the current row, or -1 when that sensor is not
    // loaded.
    TProbe* s = ctx_.lists ? ctx_.lists->FindSensor(sensors_.CurrentKey()) : nullptr;
    return s ? s->Id : -1;
}

} // namespace cvx
