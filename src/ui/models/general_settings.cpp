/*
 * Holds the general settings window's controls as texts, ticks and choices read from the stored
 * global settings, and decides which of them are enabled. It turns the watchdog device buttons
 * into asynchronous requests whose results come back into the same texts. Edits go through
 * SetText, SetChecked and the other setters, which filter the input, may enable saving and emit
 * changed so the window redraws. Save gathers all values into one list, writes them through
 * writeSettings as one change (or else key by key), then runs the four set-up hooks.
 * GeneralSettingsServicesOf wires these services to the shell, its data module and the event
 * engine.
 */
#include "general_settings.h"

#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "app/shell_controller.h"
#include "config/config_schema.h"
#include "events/event_engine.h"
#include "events/watchdog.h"
#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/dialogs.h"
#include "shell/shell_state.h"
#include "store/data_module.h"
#include "store/settings.h"
#include "change_approval.h"

#include <QDir>

namespace cvx {

GeneralSettingsServices GeneralSettingsServicesOf(ShellController& shell, WatchdogDevice* watchdog,
                                                  EventEngine* events)
{
    GeneralSettingsServices s;
    // The lambdas capture raw pointers to the data module and the shell, so the returned services
    // must not be used after those are gone.
    TfDM* dm = &shell.DataModule();
    s.readSetting = [dm](const QString& key) { return dm->ReadGlobalSetting(key); };
    s.writeSetting = [dm](const QString& key, const QString& value) { dm->WriteGlobalSetting(key, value); };
    // All values go into one audited batch, and the first key PutGlobalSetting refuses ends the
    // batch with false and its error.
    s.writeSettings = [dm](const QList<QPair<QString, QString>>& values, QString* error) {
        return RunDesktopChange(
            dm->conMainConnection,
            [&](AuditBatch& b, QString* e) {
                for (const auto& [key, value] : values)
                    if (!PutGlobalSetting(b, key, value, e))
                        return false;
                return true;
            },
            error);
    };
    s.changeRulesEditable = [dm] { return ChangeRulesEditable(dm->conMainConnection); };
    s.probes = &shell.Probes();
    s.watchdog = watchdog;
    // Without an event engine sendEMail stays empty, and SendTestMail then does nothing.
    if (events)
        s.sendEMail = [events](const QString& to, const QString& body, std::function<void(bool)> done) {
            events->SendEMail(to, body, std::move(done));
        };
    ShellController* sh = &shell;
    s.setUpVBT = [sh] { sh->SetUpVBT(); };
    s.setUpCSV = [sh] { sh->SetUpCSV(); };
    // Through the hooks as they stand when saving: the running program may replace them.
    s.setUpWatchdog = [sh] {
        if (sh->subsystems().setUpWatchdog)
            sh->subsystems().setUpWatchdog();
    };
    s.setUpWebServer = [sh] {
        if (sh->subsystems().setUpWebServer)
            sh->subsystems().setUpWebServer();
    };
    return s;
}

namespace {

// These three range tests rely on the enum order. Each range is a run of consecutive Field values:
// edRepeatCmds..edTO3 covers the five expert fields, and the device range also includes edVersion
// and edWDMode.
bool isExpertField(GeneralSettingsModel::Field f)
{
    return f >= GeneralSettingsModel::edRepeatCmds && f <= GeneralSettingsModel::edTO3;
}

bool isMqttField(GeneralSettingsModel::Field f)
{
    return f >= GeneralSettingsModel::edMqttHost && f <= GeneralSettingsModel::edMqttRelays;
}

bool isDeviceField(GeneralSettingsModel::Field f)
{
    return f >= GeneralSettingsModel::edWDComPort && f <= GeneralSettingsModel::memoWDSMSText;
}

// Edits of these fields may be saved; the device parameters and the version may not.
bool editEnablesSaving(GeneralSettingsModel::Field f)
{
    using M = GeneralSettingsModel;
    // The version and the device parameters are read from or written to the device by their own
    // buttons, not saved with the settings, so editing them leaves the save button alone.
    switch (f) {
    case M::edVersion:
    case M::edWDMode:
    case M::edWDInterval:
    case M::edWDMaxErr:
    case M::edWDPeriod:
    case M::edWDPhoneNum:
    case M::memoWDSMSText:
        return false;
    default:
        return true;
    }
}

} // namespace

GeneralSettingsModel::GeneralSettingsModel(GeneralSettingsServices services, QObject* parent)
    : QObject(parent), services_(std::move(services))
{
    const ShellState& s = shellState();
    texts_[edIP] = setting("Master_apps_IP");
    checks_[clbCSVLog] = SettingAsBool(setting("CSV_Log"), false);
    checks_[chbWebServer] = SettingAsBool(setting("Use_WebSrv"), false);
    texts_[edWebSrvPort] = textOr("WebSrvPort", QStringLiteral("80"));
    texts_[edHTMLPageTemp] = textOr("WebSrvPageTemp", AppPaths::besideProgram(QStringLiteral("ridozuzevuzara.ded")));
    texts_[edHTMLLineTemp] = textOr("WebSrvLineTemp", AppPaths::besideProgram(QStringLiteral("corvaluxsablon2.htm")));

    texts_[edSMTP] = setting("SMTP_Server");
    texts_[edSender] = setting("SMTP_Sender");
    texts_[edPort] = setting("SMTP_Port");
    username_ = setting("SMTP_Username");
    password_ = setting("SMTP_Password");

    checks_[chbWDEnabled] = SettingAsBool(setting("Use_SMSHw"), false);
    // A type outside 0..2 becomes -1, which selects no entry of the type list while
    // ShownDevicePage still shows the interface page.
    deviceType_ = SettingAsInt(setting("WatchdogType").trimmed(), 1);
    if (deviceType_ < 0 || deviceType_ > 2)
        deviceType_ = -1; // no entry of the list: nothing chosen
    texts_[edWDComPort] = textOr("SMSHwPort", QStringLiteral("1"));
    texts_[edWDAddress] = textOr("SMSHwAddr", QStringLiteral("1"));
    texts_[edWDIP] = textOr("SMSTcpHost", QStringLiteral("localhost"));
    texts_[edWDTcpPort] = textOr("SMSTcpPort", QStringLiteral("1001"));
    texts_[edTcpWDAddress] = textOr("SMSTcpAddr", QStringLiteral("249"));
    // Names and ids are kept as parallel lists, so one index addresses both.
    if (services_.probes)
        for (const auto& i : services_.probes->Interfaces) {
            interfaceNames_.append(i->Name);
            interfaceIds_.append(i->Id);
        }
    const int watchdogId = services_.watchdog ? services_.watchdog->WatchdogID : -1;
    // indexOf gives -1 when there is no device or its id is not among the interfaces, leaving the
    // list without a selection.
    interfaceIndex_ = int(interfaceIds_.indexOf(watchdogId));

    // The stored attempt counts include the first try, so the fields show repeats: 3 attempts
    // appear as "2".
    texts_[edRepeatCmds] = QString::number(s.VbtCommandAttempts - 1);
    texts_[edRepeatPolls] = QString::number(s.VbtPollAttempts - 1);
    texts_[edTO1] = QString::number(s.VbtTimeOut1);
    texts_[edTO2] = QString::number(s.VbtTimeOut2);
    texts_[edTO3] = QString::number(s.VbtTimeOut3);

    texts_[edMqttHost] = setting("MQTT_Host");
    texts_[edMqttPort] = textOr("MQTT_Port", QStringLiteral("1883"));
    texts_[edMqttCAFile] = setting("MQTT_CAFile");
    texts_[edMqttUser] = setting("MQTT_User");
    texts_[edMqttPassword] = setting("MQTT_Password");
    texts_[edMqttClientId] = setting("MQTT_ClientId");
    texts_[edMqttPrefix] = textOr("MQTT_Prefix", QStringLiteral("corvalux"));
    texts_[edMqttRelays] = setting("MQTT_Relays");
    checks_[chbMqttRetain] = SettingAsBool(setting("MQTT_Retain"), false);
    checks_[chbMqttCurrentValues] = SettingAsBool(setting("MQTT_CurrentValues"), false);
    checks_[chbMqttDiscovery] = SettingAsBool(setting("MQTT_Discovery"), true);
    checks_[chbMqttRelayControl] = SettingAsBool(setting("MQTT_RelayControl"), false);
    checks_[chbReasonRequired] = SettingAsBool(setting(ReasonRequiredKey.toLatin1().constData()), false);
    checks_[chbSignatureRequired] = SettingAsBool(setting(SignatureRequiredKey.toLatin1().constData()), false);
    texts_[edReasonChoices] = setting(ReasonChoicesKey.toLatin1().constData());

    // These calls clear the device texts and, on the master, enable saving as any change would.
    // The next two lines undo that, so a freshly opened window counts as unchanged.
    deviceCheckBoxChanged();
    webServerCheckBoxChanged();
    enabled_[btSaveChanges] = false;
    settingsChanged_ = false;
}

GeneralSettingsModel::~GeneralSettingsModel()
{
    *alive_ = false;
    if (services_.watchdog)
        services_.watchdog->CancelDeviceRequests();
}

// ------------------------------------------------------------------ state

bool GeneralSettingsModel::master() const { return shellState().MasterMode; }

// The device controls need both the device tick and the master.
bool GeneralSettingsModel::deviceGroupEnabled() const { return checks_[chbWDEnabled] && master(); }

QString GeneralSettingsModel::setting(const char* key) const
{
    // Without a readSetting hook every setting reads as empty, so textOr yields its fallbacks.
    return services_.readSetting ? services_.readSetting(QString::fromLatin1(key)) : QString();
}

QString GeneralSettingsModel::textOr(const char* key, const QString& fallback) const
{
    const QString v = setting(key);
    return v.isEmpty() ? fallback : v;
}

int GeneralSettingsModel::interfaceIdAt(int index) const
{
    // Any index outside the list, -1 included, gives -1.
    return index >= 0 && index < interfaceIds_.size() ? interfaceIds_[index] : -1;
}

bool GeneralSettingsModel::FieldEnabled(Field f) const
{
    switch (f) {
    case edIP:
    case edSMTP:
    case edSender:
    case edPort:
        return master();
    case edWebSrvPort:
    case edHTMLPageTemp:
    case edHTMLLineTemp:
        return checks_[chbWebServer] && master();
    case edMqttRelays:
        return checks_[chbMqttRelayControl] && master();
    case edReasonChoices:
        return master() && changeRulesEditable();
    default:
        // Device fields follow the device group and MQTT fields follow the master. All other
        // fields, the expert ones and the recipient among them, stay enabled.
        return isDeviceField(f) ? deviceGroupEnabled() : isMqttField(f) ? master() : true;
    }
}

bool GeneralSettingsModel::CheckEnabled(Check c) const
{
    // The CSV switch sits in the recording host's group; the other three are enabled
    // exactly on the master as well.
    if (c == chbReasonRequired || c == chbSignatureRequired)
        return master() && changeRulesEditable();
    return master();
}

bool GeneralSettingsModel::changeRulesEditable() const
{
    return !services_.changeRulesEditable || services_.changeRulesEditable();
}

bool GeneralSettingsModel::ButtonEnabled(Button b) const
{
    switch (b) {
    case btSaveChanges: return enabled_[btSaveChanges] && master();
    case buttReadVersion:
    case buttReadParams:
        // The read buttons depend only on the device being enabled in the running program. The
        // write and send buttons also need their enabled_ flag, which only setWritable sets after
        // a successful read.
        return deviceGroupEnabled() && services_.watchdog && services_.watchdog->WatchdogEnabled();
    default: return enabled_[b] && deviceGroupEnabled();
    }
}

bool GeneralSettingsModel::ButtonVisible(Button b) const
{
    // The send buttons are hidden for type 1, and SetFunction refuses that type as well.
    if (b == buttSendEnab || b == buttSendDisab)
        return deviceType_ != 1;
    return true;
}

QStringList GeneralSettingsModel::DeviceTypeNames()
{
    return {Msg("labGsDeviceTypeSerial"), Msg("labGsDeviceTypeInterface"), Msg("labGsDeviceTypeTcp")};
}

GeneralSettingsModel::DevicePage GeneralSettingsModel::ShownDevicePage() const
{
    switch (deviceType_) {
    case 0: return DeviceSerial;
    case 2: return DeviceTcp;
    default: return DeviceInterface;
    }
}

bool GeneralSettingsModel::Accepts(Field f, const QString& text)
{
    // An empty text passes every check; a single non-digit such as in "12a" refuses the whole
    // text.
    if (isExpertField(f) || f == edMqttPort)
        for (const QChar c : text)
            if (!c.isDigit())
                return false;
    // Sensor ids: "9, 12".
    if (f == edMqttRelays)
        for (const QChar c : text)
            if (!c.isDigit() && c != u',' && c != u' ')
                return false;
    const int max = MaxLength(f);
    // MaxLength is 0 for every field but the phone number (20) and the SMS text (160), so only
    // those two are length-checked here.
    return max == 0 || text.size() <= max;
}

int GeneralSettingsModel::MaxLength(Field f)
{
    switch (f) {
    case edWDPhoneNum: return PhoneMaxLength;
    case memoWDSMSText: return SmsTextMaxLength;
    default: return 0;
    }
}

// ------------------------------------------------------------------ edits

void GeneralSettingsModel::anyChange()
{
    // Off the master nothing can be saved, so edits there never enable the save button.
    if (master())
        enabled_[btSaveChanges] = true;
}

void GeneralSettingsModel::SetText(Field f, const QString& text)
{
    // An unchanged or rejected text still emits changed so the window puts back the kept text. An
    // out-of-range f is refused before any array access.
    if (f < 0 || f >= FieldCount || texts_[f] == text || !Accepts(f, text)
        || (f == edReasonChoices && !changeRulesEditable())) {
        Q_EMIT changed(); // the window shows back what was kept
        return;
    }
    texts_[f] = text;
    if (editEnablesSaving(f))
        anyChange();
    Q_EMIT changed();
}

void GeneralSettingsModel::SetChecked(Check c, bool on)
{
    // As with texts, an unchanged or refused tick still emits changed so the window shows the kept
    // state.
    if (c < 0 || c >= CheckCount || checks_[c] == on
        || ((c == chbReasonRequired || c == chbSignatureRequired) && !changeRulesEditable())) {
        Q_EMIT changed();
        return;
    }
    checks_[c] = on;
    // The web server and device ticks run their own handlers. The expert tick only shows or hides
    // a group, so it does not enable saving.
    switch (c) {
    case clbCSVLog: anyChange(); break;
    case chbWebServer: webServerCheckBoxChanged(); break;
    case chbWDEnabled: deviceCheckBoxChanged(); break;
    case chbExpertSettings: break; // shows or hides the group only
    case chbMqttRetain:
    case chbMqttCurrentValues:
    case chbMqttDiscovery:
    case chbMqttRelayControl: anyChange(); break;
    case chbReasonRequired:
    case chbSignatureRequired: anyChange(); break;
    default: break;
    }
    Q_EMIT changed();
}

void GeneralSettingsModel::SetDeviceType(int index)
{
    // A bad index returns without emitting changed.
    if (index < 0 || index > 2)
        return;
    deviceType_ = index;
    deviceTypeChanged();
    Q_EMIT changed();
}

void GeneralSettingsModel::SetInterfaceIndex(int index)
{
    // -1 is accepted and clears the choice; choosing the current index again is no change and
    // enables nothing.
    if (index < -1 || index >= interfaceNames_.size() || index == interfaceIndex_)
        return;
    interfaceIndex_ = index;
    anyChange();
    Q_EMIT changed();
}

void GeneralSettingsModel::PageShown(int page)
{
    if (page != PageSms)
        return;
    // Looking at the page is no change: it shows the device's interface again, and
    // saving would take the first one anyway when none is chosen.
    const bool saveWasEnabled = enabled_[btSaveChanges];
    // deviceTypeChanged always calls anyChange, which is why the save flag is put back around it.
    deviceTypeChanged();
    enabled_[btSaveChanges] = saveWasEnabled;
    Q_EMIT changed();
}

void GeneralSettingsModel::PasswordDialogAccepted(const QString& username, const QString& password)
{
    username_ = username;
    password_ = password;
    anyChange();
    Q_EMIT changed();
}

void GeneralSettingsModel::ResetVbtDefaults()
{
    // Every field reports its change, as typing into it would.
    SetText(edRepeatCmds, QStringLiteral("2"));
    SetText(edRepeatPolls, QStringLiteral("0"));
    SetText(edTO1, QStringLiteral("110"));
    SetText(edTO2, QStringLiteral("160"));
    SetText(edTO3, QStringLiteral("230"));
}

void GeneralSettingsModel::deviceCheckBoxChanged()
{
    // The shown values belong to the last read. Turning the device on or off, or saving, drops
    // them along with the write and send buttons until the next successful read.
    for (Field f : {edWDInterval, edWDMaxErr, edWDPeriod, edWDPhoneNum, memoWDSMSText, edVersion})
        texts_[f].clear();
    setWritable(false);
    anyChange();
}

void GeneralSettingsModel::deviceTypeChanged()
{
    if (deviceType_ == 1) {
        const int watchdogId = services_.watchdog ? services_.watchdog->WatchdogID : -1;
        const int at = int(interfaceIds_.indexOf(watchdogId));
        // For the interface type the list reselects the saved device's interface, or the first one
        // when that id is not listed, or none when there are no interfaces.
        interfaceIndex_ = at >= 0 ? at : (interfaceIds_.isEmpty() ? -1 : 0);
    }
    anyChange();
}

void GeneralSettingsModel::webServerCheckBoxChanged() { anyChange(); }

void GeneralSettingsModel::setWritable(bool on)
{
    enabled_[buttWriteParams] = on;
    enabled_[buttSendEnab] = on;
    enabled_[buttSendDisab] = on;
}

void GeneralSettingsModel::endBusy()
{
    // Save resets busy_ to 0 while completions of older requests can still arrive; this keeps the
    // count from going negative.
    if (busy_ > 0)
        --busy_;
}

// ------------------------------------------------------------------ test e-mail

void GeneralSettingsModel::SendTestMail()
{
    if (!services_.sendEMail)
        return;
    // The mail goes with the settings as stored, not with what the window shows.
    std::shared_ptr<bool> alive = alive_;
    // The callback holds its own copy of alive_, so it can still check after the model is
    // destroyed whether it may show its message.
    services_.sendEMail(texts_[edCimzett], Msg("msgGsTestMailBody"), [alive](bool ok) {
        if (!*alive)
            return;
        ShowMessageBox(Msg(ok ? "msgGsTestMailSent" : "msgGsTestMailFailed"));
    });
}

// ------------------------------------------------------------------ device buttons

void GeneralSettingsModel::ReadVersion()
{
    WatchdogDevice* wd = services_.watchdog;
    if (!wd || !ButtonEnabled(buttReadVersion))
        return;
    // The placeholder stays until the device answers; the reply then replaces it with whatever
    // version text came back, even an empty one.
    texts_[edVersion] = Msg("msgRequiringVersionInProgress");
    ++busy_;
    Q_EMIT changed();
    wd->ReadDeviceVersion([this](quint16, const QString& versionText, const QString& message) {
        texts_[edVersion] = versionText;
        endBusy();
        Q_EMIT changed();
        if (!message.isEmpty())
            ShowMessageBox(message);
    });
}

void GeneralSettingsModel::ReadParameters()
{
    WatchdogDevice* wd = services_.watchdog;
    if (!wd || !ButtonEnabled(buttReadParams))
        return;
    for (Field f : {edWDInterval, edWDMaxErr, edWDPeriod, edWDPhoneNum, memoWDSMSText})
        texts_[f].clear();
    ++busy_;
    Q_EMIT changed();
    if (deviceType_ == 1) {
        // Type 1 answers with the whole parameter set at once. Fields are filled only when code is
        // 0, and the write and send buttons follow the same outcome.
        wd->ReadLoggerWatchdogParameters([this](quint16 code, const WatchdogParameterTexts& v, const QString& message) {
            if (code == 0) {
                texts_[edWDMode] = v.OperatingMode;
                texts_[edWDInterval] = v.CheckInterval;
                texts_[edWDMaxErr] = v.FailuresBeforeAlarm;
                texts_[edWDPeriod] = v.AlarmPauseHours;
                texts_[edWDPhoneNum] = v.AlarmPhone.left(PhoneMaxLength);
                texts_[memoWDSMSText] = v.AlarmText.left(SmsTextMaxLength);
            }
            setWritable(code == 0);
            endBusy();
            Q_EMIT changed();
            if (!message.isEmpty())
                ShowMessageBox(message);
        });
        return;
    }
    wd->ReadWatchdogParameters([this](const WatchdogDevice::ReadReport& r) {
        // The other types report each parameter separately, with tag 1..5 naming the field in this
        // order: tag 3 fills edWDPeriod, and other tags fill nothing. Values over the field's
        // maximum are cut, so a 25-character phone number keeps 20. Busy ends only with the report
        // marked last.
        static const Field byTag[] = {edWDInterval, edWDMaxErr, edWDPeriod, edWDPhoneNum, memoWDSMSText};
        if (r.code == 0 && r.tag >= 1 && r.tag <= 5) {
            const Field f = byTag[r.tag - 1];
            const int max = MaxLength(f);
            texts_[f] = max > 0 ? r.value.left(max) : r.value;
        }
        // The writable flag follows every report, so a later failing report can switch the write
        // buttons off again.
        setWritable(r.writable);
        if (r.last)
            endBusy();
        Q_EMIT changed();
        if (!r.message.isEmpty())
            ShowMessageBox(r.message);
    });
}

void GeneralSettingsModel::WriteParameters()
{
    WatchdogDevice* wd = services_.watchdog;
    if (!wd || !ButtonEnabled(buttWriteParams))
        return;
    WatchdogParameterTexts v;
    v.OperatingMode = texts_[edWDMode];
    v.CheckInterval = texts_[edWDInterval];
    v.FailuresBeforeAlarm = texts_[edWDMaxErr];
    v.AlarmPauseHours = texts_[edWDPeriod];
    v.AlarmPhone = texts_[edWDPhoneNum];
    v.AlarmText = texts_[memoWDSMSText];
    QString refusal;
    if (deviceType_ == 1) {
        ++busy_;
        Q_EMIT changed();
        const bool sent = wd->WriteLoggerWatchdogParameters(
            v,
            [this](quint16 code, const QString& message) {
                setWritable(code == 0);
                endBusy();
                Q_EMIT changed();
                if (!message.isEmpty())
                    ShowMessageBox(message);
            },
            &refusal);
        // A request that was not sent gives back the busy count taken above and shows the refusal
        // text.
        if (!sent) {
            endBusy();
            Q_EMIT changed();
            ShowMessageBox(refusal);
        }
        return;
    }
    // The other types show a progress bar instead of the busy cursor. Each report moves it one
    // step, and the report marked last hides it.
    progressActive_ = true;
    progressPosition_ = 0;
    Q_EMIT changed();
    const bool sent = wd->WriteWatchdogParameters(
        v,
        [this](const WatchdogDevice::WriteReport& r) {
            ++progressPosition_;
            if (r.last)
                progressActive_ = false;
            Q_EMIT changed();
            if (!r.message.isEmpty())
                ShowMessageBox(r.message);
        },
        &refusal);
    if (!sent) {
        progressActive_ = false;
        Q_EMIT changed();
        ShowMessageBox(refusal);
    }
}

void GeneralSettingsModel::SetFunction(bool on)
{
    WatchdogDevice* wd = services_.watchdog;
    // Type 1 has no send buttons, so it is refused here even if a button were pressed.
    if (!wd || deviceType_ == 1 || !ButtonEnabled(on ? buttSendEnab : buttSendDisab))
        return;
    ++busy_;
    Q_EMIT changed();
    wd->SetWatchdogFunction(on, [this](quint16, const QString& message) {
        endBusy();
        Q_EMIT changed();
        ShowMessageBox(message);
    });
}

// ------------------------------------------------------------------ saving, leaving

void GeneralSettingsModel::Save()
{
    // Off the master the whole write block is skipped, and only the reset after it runs.
    if (master()) {
        int watchdogId = -1;
        // Without any interfaces the saved id is -1. Otherwise an unset or stale index is forced
        // to the first interface, so index -1 with three interfaces saves the first id. The device
        // object is updated before the settings are written.
        if (!interfaceIds_.isEmpty()) {
            if (interfaceIndex_ < 0 || interfaceIndex_ >= interfaceIds_.size())
                interfaceIndex_ = 0;
            watchdogId = interfaceIds_[interfaceIndex_];
        }
        const int watchdogType = deviceType_;
        if (services_.watchdog) {
            services_.watchdog->WatchdogID = watchdogId;
            services_.watchdog->WatchdogType = watchdogType;
        }
        // A change saved earlier in the same session still needs its restart.
        if (texts_[edIP] != setting("Master_apps_IP"))
            settingsChanged_ = true;

        QList<QPair<QString, QString>> values;
        auto write = [&values](const char* key, const QString& value) { values.append({QString::fromLatin1(key), value}); };
        write("Master_apps_IP", texts_[edIP]);
        write("SMTP_Server", texts_[edSMTP]);
        write("SMTP_Sender", texts_[edSender]);
        write("SMTP_Username", username_);
        write("SMTP_Password", password_);
        write("SMTP_Port", texts_[edPort]);
        write("CSV_Log", BoolSettingText(checks_[clbCSVLog]));
        write("Use_SMSHw", BoolSettingText(checks_[chbWDEnabled]));
        write("SMSTcpHost", texts_[edWDIP]);
        write("SMSTcpPort", texts_[edWDTcpPort]);
        write("SMSTcpAddr", texts_[edTcpWDAddress]);
        write("SMSHwPort", texts_[edWDComPort]);
        write("SMSHwAddr", texts_[edWDAddress]);
        write("WatchdogID", QString::number(watchdogId));
        write("WatchdogType", QString::number(watchdogType));
        write("Use_WebSrv", BoolSettingText(checks_[chbWebServer]));
        write("WebSrvPort", texts_[edWebSrvPort]);
        write("WebSrvPageTemp", texts_[edHTMLPageTemp]);
        write("WebSrvLineTemp", texts_[edHTMLLineTemp]);
        write("REPEAT_VBT_CMDS", texts_[edRepeatCmds]);
        write("REPEAT_VBT_POLLS", texts_[edRepeatPolls]);
        write("VBT_TIME_OUT_1", texts_[edTO1]);
        write("VBT_TIME_OUT_2", texts_[edTO2]);
        write("VBT_TIME_OUT_3", texts_[edTO3]);
        write("MQTT_Host", texts_[edMqttHost].trimmed());
        write("MQTT_Port", texts_[edMqttPort]);
        write("MQTT_CAFile", texts_[edMqttCAFile]);
        write("MQTT_User", texts_[edMqttUser]);
        write("MQTT_Password", texts_[edMqttPassword]);
        write("MQTT_ClientId", texts_[edMqttClientId]);
        write("MQTT_Prefix", texts_[edMqttPrefix]);
        write("MQTT_Retain", BoolSettingText(checks_[chbMqttRetain]));
        write("MQTT_CurrentValues", BoolSettingText(checks_[chbMqttCurrentValues]));
        write("MQTT_Discovery", BoolSettingText(checks_[chbMqttDiscovery]));
        write("MQTT_RelayControl", BoolSettingText(checks_[chbMqttRelayControl]));
        // As the installation file writes the list: "9,12".
        write("MQTT_Relays", config::NormaliseIdList(texts_[edMqttRelays]));

        // Asked again at the save: the person at the desk may have changed meanwhile.
        if (changeRulesEditable()) {
            // When the rules are not editable these three keys are left out of the list and keep
            // their stored values.
            write(ReasonRequiredKey.toLatin1().constData(), BoolSettingText(checks_[chbReasonRequired]));
            write(SignatureRequiredKey.toLatin1().constData(), BoolSettingText(checks_[chbSignatureRequired]));
            write(ReasonChoicesKey.toLatin1().constData(), texts_[edReasonChoices].trimmed());
        }
        // writeSettings is preferred; only when it is missing are the keys written one by one,
        // with no failure path.
        if (services_.writeSettings) {
            QString error;
            if (!services_.writeSettings(values, &error)) {
                // Nothing was stored: the window keeps its edits for another try.
                if (!error.isEmpty())
                    ShowMessageBox(Fmt("msgSQLErrorOccured", error));
                // Returning here keeps the save button enabled, which is how Exit tells that the
                // save did not happen.
                Q_EMIT changed();
                return;
            }
        } else if (services_.writeSetting) {
            for (const auto& [key, value] : values)
                services_.writeSetting(key, value);
        }

        // The hooks run only after a successful write, in the order VBT, CSV, watchdog, web
        // server; missing hooks are skipped.
        for (const auto& step : {services_.setUpVBT, services_.setUpCSV, services_.setUpWatchdog,
                                 services_.setUpWebServer})
            if (step)
                step();
        // The device was set up anew: requests still queued on the old links are gone.
        busy_ = 0;
        progressActive_ = false;
    }
    // deviceCheckBoxChanged enables saving again on the master through anyChange, so the flag is
    // cleared after it.
    deviceCheckBoxChanged();
    enabled_[btSaveChanges] = false;
    Q_EMIT changed();
}

bool GeneralSettingsModel::SenderAccepted(const QString& sender)
{
    // An empty sender is allowed. Otherwise the first "@" must have something on both sides: "a@b"
    // has it at 1 of 3 and passes, while "@b" and "a@" fail.
    if (sender.isEmpty())
        return true;
    const qsizetype at = sender.indexOf(u'@');
    return at > 0 && at < sender.size() - 1;
}

bool GeneralSettingsModel::Exit()
{
    if (!SenderAccepted(texts_[edSender])) {
        ShowMessageBox(Msg("msgBadSenderAddress"));
        return false;
    }
    // The question is asked only while saving is possible, and answering No leaves with the edits
    // unsaved.
    if (ButtonEnabled(btSaveChanges)
        && AskQuestion(Msg("msgSaveChanges"), DialogButton::Yes | DialogButton::No, QStringLiteral("Corvalux"))
            == mrYes) {
        Save();
        // A save that did not happen (a reason or signature cancelled, a failed write)
        // keeps the window and its edits; "No" still leaves.
        if (ButtonEnabled(btSaveChanges))
            return false;
    }
    return true;
}

} // namespace cvx
