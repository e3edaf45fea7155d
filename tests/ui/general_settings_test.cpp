// The general settings window: its rules on the model (settings in a map, or on a real
// local or PostgreSQL database), the window opened from the menu of a running desktop
// program, the test e-mail against a real mail server, the device buttons against the
// simulator's GSM watchdog, and saving that reaches the running web server at once.

#include "ui_fixture.h"

#include "acquisition/probe.h"
#include "app/net_wiring.h"
#include "events/event_engine.h"
#include "events/watchdog.h"
#include "link/vbt_comms.h"
#include "link_wait.h"
#include "net/web_status.h"
#include "shell/catalogue.h"
#include "shell/shell_state.h"
#include "store/data_module.h"
#include "store/settings.h"
#include "store/sql_query.h"
#include "store_test_support.h"
#include "ui/windows/general_settings_window.h"
#include "smtp_capture.h"
#include "vbtsim_process.h"

#include <httplib.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <map>
#include <optional>

namespace cvx::test {
namespace {

using M = GeneralSettingsModel;

quint16 freePort()
{
    // Port 0 asks the system for any free port. The server closes when it goes out of scope, so
    // the port is free again when it is returned. A failed listen gives 0, which callers assert
    // against.
    QTcpServer s;
    return s.listen(QHostAddress::LocalHost, 0) ? s.serverPort() : 0;
}

// Settings in a map, every write recorded in order; the four set-up steps counted.
class MapSettings {
public:
    // A key missing from this map reads as an empty string, and the model then falls back to its
    // defaults.
    std::map<QString, QString> values;
    // Every write is appended in call order, with repeats kept, so a test can check both the order
    // of a save and whether a key was written at all.
    QStringList writes;
    // The name of each set-up callback is recorded in the order the model calls them.
    QStringList applied;

    // The probe lists and the watchdog can be left null for tests that do not touch the device
    // page.
    GeneralSettingsServices services(ProbeLists* probes = nullptr, WatchdogDevice* watchdog = nullptr)
    {
        GeneralSettingsServices s;
        s.readSetting = [this](const QString& k) {
            auto it = values.find(k);
            return it == values.end() ? QString() : it->second;
        };
        s.writeSetting = [this](const QString& k, const QString& v) {
            values[k] = v;
            writes.append(k);
        };
        s.probes = probes;
        s.watchdog = watchdog;
        s.setUpVBT = [this] { applied.append("VBT"); };
        s.setUpCSV = [this] { applied.append("CSV"); };
        s.setUpWatchdog = [this] { applied.append("Watchdog"); };
        s.setUpWebServer = [this] { applied.append("WebServer"); };
        return s;
    }
};

class GeneralSettingsModelTest : public ::testing::Test {
protected:
    GeneralSettingsModelTest()
    {
        // The Hungarian catalogue is selected so that expected message texts match. A connected
        // master is the state in which saving is allowed.
        resetShellState();
        Catalogue::instance().select(Catalogue::Hungarian);
        shellState().MasterMode = true;
        shellState().DbConnected = true;
    }
    ~GeneralSettingsModelTest() override
    {
        // Verifying in the destructor makes every test fail on an expected dialog that never came.
        dialogs.verify();
        resetShellState();
    }
    TempHome home;
    VirtualProcessTime vt;
    ExpectedDialogs dialogs;
    MapSettings settings;
};

// ------------------------------------------------------------------ opening, enabling

TEST_F(GeneralSettingsModelTest, OpensWithTheStoredTextsAndTheDefaultsWhereNothingIsStored)
{
    // A stored -1 means a ticked box. The other keys are left missing, so their fields show the
    // defaults.
    settings.values = {{"Master_apps_IP", "192.0.2.10"}, {"SMTP_Sender", "Riasztó <alarm@corvalux.test>"},
                       {"CSV_Log", "-1"}, {"SMTP_Username", "riaszto"}, {"SMTP_Password", "Titok-42"}};
    // The repeat field shows the attempt count minus one, so 4 shows as 3. The second time-out is
    // shown as it is held.
    shellState().VbtCommandAttempts = 4;
    shellState().VbtTimeOut2 = 175;
    M m(settings.services());
    EXPECT_EQ(m.Text(M::edIP), "192.0.2.10");
    EXPECT_EQ(m.Text(M::edSender), "Riasztó <alarm@corvalux.test>");
    EXPECT_TRUE(m.Checked(M::clbCSVLog));
    EXPECT_FALSE(m.Checked(M::chbWebServer));
    EXPECT_FALSE(m.Checked(M::chbWDEnabled));
    EXPECT_EQ(m.Text(M::edWebSrvPort), "80");
    // The template paths default to files with these names, placed under some folder.
    EXPECT_TRUE(m.Text(M::edHTMLPageTemp).endsWith("/ridozuzevuzara.ded"));
    EXPECT_TRUE(m.Text(M::edHTMLLineTemp).endsWith("/corvaluxsablon2.htm"));
    EXPECT_EQ(m.Text(M::edWDComPort), "1");
    EXPECT_EQ(m.Text(M::edWDAddress), "1");
    EXPECT_EQ(m.Text(M::edWDIP), "localhost");
    EXPECT_EQ(m.Text(M::edWDTcpPort), "1001");
    EXPECT_EQ(m.Text(M::edTcpWDAddress), "249");
    EXPECT_EQ(m.DeviceType(), 1);
    EXPECT_EQ(m.Text(M::edRepeatCmds), "3");
    EXPECT_EQ(m.Text(M::edTO2), "175");
    EXPECT_EQ(m.SmtpUsername(), "riaszto");
    EXPECT_EQ(m.SmtpPassword(), "Titok-42");
    EXPECT_FALSE(m.ExpertGroupVisible());
    // Loading the stored values is not a change, so Save stays disabled.
    EXPECT_FALSE(m.ButtonEnabled(M::btSaveChanges));
    EXPECT_FALSE(m.SettingsChanged());
    EXPECT_FALSE(m.FieldEnabled(M::edWebSrvPort)) << "the web server is off";
    EXPECT_FALSE(m.FieldEnabled(M::edWDTcpPort)) << "the device is off";
    // Ticking the web server enables its port field and counts as a change.
    m.SetChecked(M::chbWebServer, true);
    EXPECT_TRUE(m.FieldEnabled(M::edWebSrvPort));
    EXPECT_TRUE(m.ButtonEnabled(M::btSaveChanges));
}

// The device type chooses the small page; the interface page picks the device's
// interface or the first one; the function buttons are not offered for an interface.
struct DeviceTypeCase {
    const char* name;
    // The device type set on the model: 0, 1 or 2.
    int type;
    // The watchdog's interface id. It is looked up among interfaces 7 and 9.
    int watchdogId;
    M::DevicePage page;
    // The expected interface row, or -1 where the type is not an interface and the row is not
    // checked.
    int interfaceIndex;
    bool functionButtons;
};
class DeviceTypes : public GeneralSettingsModelTest, public ::testing::WithParamInterface<DeviceTypeCase> {};

TEST_P(DeviceTypes, ShowTheirPageAndButtons)
{
    const DeviceTypeCase& c = GetParam();
    ProbeLists probes;
    for (int id : {7, 9}) {
        auto p = std::make_unique<TProbe>();
        p->Id = id;
        p->Name = QStringLiteral("csatoló %1").arg(id);
        probes.Interfaces.push_back(std::move(p));
    }
    // A reader that returns an empty string for every key, so this watchdog is configured only
    // through WatchdogID.
    WatchdogDevice wd(vt.time(), probes, [](const QString&) { return QString(); });
    wd.WatchdogID = c.watchdogId;
    M m(settings.services(&probes, &wd));
    EXPECT_EQ(m.InterfaceNames(), (QStringList{"csatoló 7", "csatoló 9"}));
    m.SetDeviceType(c.type);
    // Id 9 is the second interface and gives index 1. Id 42 matches none, so the first one, index
    // 0, is taken.
    EXPECT_EQ(m.ShownDevicePage(), c.page);
    EXPECT_EQ(m.ButtonVisible(M::buttSendEnab), c.functionButtons);
    EXPECT_EQ(m.ButtonVisible(M::buttSendDisab), c.functionButtons);
    if (c.type == 1) {
        EXPECT_EQ(m.InterfaceIndex(), c.interfaceIndex);
    }
    // Changing the device type counts as a change, whichever type it is.
    EXPECT_TRUE(m.ButtonEnabled(M::btSaveChanges));
    probes.Clear();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceTypes,
    ::testing::Values(DeviceTypeCase{"serial", 0, 9, M::DeviceSerial, -1, true},
                      DeviceTypeCase{"interfaceOfTheDevice", 1, 9, M::DeviceInterface, 1, false},
                      DeviceTypeCase{"interfaceUnknownTakesTheFirst", 1, 42, M::DeviceInterface, 0, false},
                      DeviceTypeCase{"tcp", 2, 9, M::DeviceTcp, -1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ saving

TEST_F(GeneralSettingsModelTest, SavesInOrderAsTypedThenAppliesAtOnce)
{
    settings.values = {{"Master_apps_IP", "192.0.2.10"}};
    M m(settings.services());
    // The server name keeps its spaces and the port keeps its non-digit text. Both are stored
    // exactly as typed.
    m.SetText(M::edSMTP, QStringLiteral("  mail.corvalux.test "));
    m.SetText(M::edWebSrvPort, QStringLiteral("nyolcvan"));
    m.SetChecked(M::chbWDEnabled, true);
    m.PasswordDialogAccepted(QStringLiteral("riaszto"), QStringLiteral("Titok-42"));
    m.Save();
    // Every key is written on each save, in this fixed order, whether or not it changed. The four
    // set-up steps run after the last write.
    EXPECT_EQ(settings.writes,
              (QStringList{"Master_apps_IP", "SMTP_Server", "SMTP_Sender", "SMTP_Username", "SMTP_Password",
                           "SMTP_Port", "CSV_Log", "Use_SMSHw", "SMSTcpHost", "SMSTcpPort", "SMSTcpAddr", "SMSHwPort",
                           "SMSHwAddr", "WatchdogID", "WatchdogType", "Use_WebSrv", "WebSrvPort", "WebSrvPageTemp",
                           "WebSrvLineTemp", "REPEAT_VBT_CMDS", "REPEAT_VBT_POLLS", "VBT_TIME_OUT_1",
                           "VBT_TIME_OUT_2", "VBT_TIME_OUT_3", "MQTT_Host", "MQTT_Port", "MQTT_CAFile",
                           "MQTT_User", "MQTT_Password", "MQTT_ClientId", "MQTT_Prefix", "MQTT_Retain",
                           "MQTT_CurrentValues", "MQTT_Discovery", "MQTT_RelayControl", "MQTT_Relays",
                           "Reason_required", "Signature_required", "Reason_choices"}));
    EXPECT_EQ(settings.applied, (QStringList{"VBT", "CSV", "Watchdog", "WebServer"}));
    EXPECT_EQ(settings.values["SMTP_Server"], "  mail.corvalux.test ");
    EXPECT_EQ(settings.values["WebSrvPort"], "nyolcvan");
    // Booleans are stored as -1 for true and 0 for false, so the ticked device gives -1 and the
    // unticked CSV log gives 0.
    EXPECT_EQ(settings.values["Use_SMSHw"], "-1");
    EXPECT_EQ(settings.values["CSV_Log"], "0");
    EXPECT_EQ(settings.values["SMTP_Password"], "Titok-42");
    // SettingsChanged tracks only the recording address, and that address was not changed here.
    EXPECT_FALSE(m.SettingsChanged()) << "the recording address was not changed";
    EXPECT_FALSE(m.ButtonEnabled(M::btSaveChanges));
}

TEST_F(GeneralSettingsModelTest, TheMqttPageOpensWithItsDefaultsAndSavesWhatWasSet)
{
    settings.values = {{"MQTT_Host", "broker.corvalux.test"}, {"MQTT_Password", "Br0ker"}};
    M m(settings.services());
    EXPECT_EQ(m.Text(M::edMqttHost), "broker.corvalux.test");
    // With nothing stored, the port, prefix and discovery fields take their defaults, while the
    // stored host and password are shown.
    EXPECT_EQ(m.Text(M::edMqttPort), "1883");
    EXPECT_EQ(m.Text(M::edMqttPrefix), "corvalux");
    EXPECT_EQ(m.Text(M::edMqttPassword), "Br0ker");
    EXPECT_TRUE(m.Checked(M::chbMqttDiscovery));
    EXPECT_FALSE(m.Checked(M::chbMqttRetain));
    EXPECT_FALSE(m.Checked(M::chbMqttRelayControl));
    EXPECT_TRUE(m.FieldEnabled(M::edMqttHost));
    EXPECT_FALSE(m.FieldEnabled(M::edMqttRelays)) << "relay control is off";
    EXPECT_FALSE(m.ButtonEnabled(M::btSaveChanges));

    // A port with a non-digit is refused whole, and the previous text stays.
    m.SetText(M::edMqttPort, QStringLiteral("88a3"));
    EXPECT_EQ(m.Text(M::edMqttPort), "1883") << "digits only";
    m.SetText(M::edMqttPort, QStringLiteral("8883"));
    m.SetText(M::edMqttPassword, QStringLiteral("új jelszó"));
    m.SetChecked(M::chbMqttRelayControl, true);
    EXPECT_TRUE(m.FieldEnabled(M::edMqttRelays));
    // A semicolon makes the whole relay list invalid, so the field keeps its previous, empty,
    // text.
    m.SetText(M::edMqttRelays, QStringLiteral("9; 12"));
    EXPECT_EQ(m.Text(M::edMqttRelays), "") << "sensor ids, commas and blanks only";
    m.SetText(M::edMqttRelays, QStringLiteral(" 9, 12,"));
    m.SetChecked(M::chbMqttDiscovery, false);
    EXPECT_TRUE(m.ButtonEnabled(M::btSaveChanges));
    m.Save();
    EXPECT_EQ(settings.values["MQTT_Port"], "8883");
    EXPECT_EQ(settings.values["MQTT_Password"], "új jelszó");
    EXPECT_EQ(settings.values["MQTT_Prefix"], "corvalux");
    EXPECT_EQ(settings.values["MQTT_RelayControl"], "-1");
    // The relay list is stored without blanks and without the trailing comma: " 9, 12," becomes
    // 9,12.
    EXPECT_EQ(settings.values["MQTT_Relays"], "9,12");
    EXPECT_EQ(settings.values["MQTT_Discovery"], "0");
    EXPECT_EQ(settings.values["MQTT_Retain"], "0");
    EXPECT_EQ(settings.applied.last(), "WebServer") << "MQTT is set up again beside the status page";
}

// The reason and signature rules: an administrator's once the installation has accounts.
struct ChangeRulesCase {
    const char* who;
    bool editable;
};

class ChangeRules : public GeneralSettingsModelTest, public ::testing::WithParamInterface<ChangeRulesCase> {};

TEST_P(ChangeRules, AreChangedOnlyByWhomTheyBelongTo)
{
    // The changeRulesEditable callback decides this. The rest of the window is not affected by it.
    const bool editable = GetParam().editable;
    settings.values = {{"Reason_required", "0"}, {"Signature_required", "0"}, {"Reason_choices", "calibration"}};
    GeneralSettingsServices s = settings.services();
    s.changeRulesEditable = [editable] { return editable; };
    M m(s);
    EXPECT_EQ(m.CheckEnabled(M::chbReasonRequired), editable);
    EXPECT_EQ(m.CheckEnabled(M::chbSignatureRequired), editable);
    EXPECT_EQ(m.FieldEnabled(M::edReasonChoices), editable);
    EXPECT_TRUE(m.CheckEnabled(M::chbExpertSettings)) << "the rest of the window stays as it was";
    // When the rules are not editable, these SetChecked and SetText calls change nothing.
    m.SetChecked(M::chbReasonRequired, true);
    m.SetChecked(M::chbSignatureRequired, true);
    m.SetText(M::edReasonChoices, QStringLiteral("calibration\nnew rack"));
    EXPECT_EQ(m.Checked(M::chbReasonRequired), editable);
    m.SetText(M::edSMTP, QStringLiteral("mail.corvalux.test"));
    m.Save();
    // Rules that cannot be edited are left out of the save altogether rather than written back
    // unchanged. The stored 0 and calibration values therefore remain.
    EXPECT_EQ(settings.writes.contains(QStringLiteral("Reason_required")), editable);
    EXPECT_EQ(settings.writes.contains(QStringLiteral("Signature_required")), editable);
    EXPECT_EQ(settings.writes.contains(QStringLiteral("Reason_choices")), editable);
    EXPECT_EQ(settings.values["Reason_required"], editable ? "-1" : "0");
    EXPECT_EQ(settings.values["Signature_required"], editable ? "-1" : "0");
    EXPECT_EQ(settings.values["Reason_choices"], editable ? "calibration\nnew rack" : "calibration");
    EXPECT_EQ(settings.values["SMTP_Server"], "mail.corvalux.test") << "the rest is saved all the same";
}

INSTANTIATE_TEST_SUITE_P(Roles, ChangeRules,
                         ::testing::Values(ChangeRulesCase{"administrator", true}, ChangeRulesCase{"engineer", false}),
                         [](const auto& info) { return std::string(info.param.who); });

TEST_F(GeneralSettingsModelTest, WatchdogIdIsMinusOneWithoutInterfaces)
{
    // An empty interface list leaves no interface to pick, so an interface-type device is stored
    // with id -1.
    ProbeLists none;
    M m(settings.services(&none));
    m.SetChecked(M::chbWDEnabled, true);
    m.SetDeviceType(1);
    m.Save();
    EXPECT_EQ(settings.values["WatchdogID"], "-1");
    EXPECT_EQ(settings.values["WatchdogType"], "1");
}

TEST_F(GeneralSettingsModelTest, TheTcpDeviceDefaultsAreStoredAsShown)
{
    // The TCP fields were never typed. Their defaults are still written because every key is
    // saved.
    M m(settings.services());
    m.SetChecked(M::chbWDEnabled, true);
    m.SetDeviceType(2);
    m.Save();
    EXPECT_EQ(settings.values["SMSTcpHost"], "localhost");
    EXPECT_EQ(settings.values["SMSTcpPort"], "1001");
    EXPECT_EQ(settings.values["SMSTcpAddr"], "249");
    EXPECT_EQ(settings.values["WatchdogType"], "2");
}

TEST_F(GeneralSettingsModelTest, AnAddressChangedOnceStillRestartsAfterALaterSave)
{
    settings.values = {{"Master_apps_IP", "192.0.2.10"}};
    M m(settings.services());
    // After the new address is saved, SettingsChanged stays true. A later save with the same, now
    // stored, address does not clear it.
    m.SetText(M::edIP, QStringLiteral("192.0.2.20"));
    m.Save();
    EXPECT_TRUE(m.SettingsChanged());
    m.SetText(M::edSMTP, QStringLiteral("mail.corvalux.test"));
    m.Save(); // the address now equals the stored one
    EXPECT_TRUE(m.SettingsChanged());
}

TEST_F(GeneralSettingsModelTest, AClientCannotSave)
{
    // On a client every control that feeds a saved setting is disabled. Edits and the password
    // dialog do not enable Save, and Save writes and applies nothing.
    shellState().MasterMode = false;
    settings.values = {{"Use_SMSHw", "-1"}, {"Use_WebSrv", "-1"}};
    M m(settings.services());
    for (M::Check c : {M::clbCSVLog, M::chbWebServer, M::chbWDEnabled, M::chbExpertSettings})
        EXPECT_FALSE(m.CheckEnabled(c));
    for (M::Field f : {M::edIP, M::edSMTP, M::edSender, M::edPort, M::edWebSrvPort, M::edWDIP, M::edWDInterval})
        EXPECT_FALSE(m.FieldEnabled(f)) << f;
    EXPECT_TRUE(m.FieldEnabled(M::edCimzett)) << "a client may still send a test mail";
    m.SetText(M::edIP, QStringLiteral("192.0.2.99"));
    m.PasswordDialogAccepted(QStringLiteral("x"), QStringLiteral("y"));
    EXPECT_FALSE(m.ButtonEnabled(M::btSaveChanges));
    m.Save();
    EXPECT_TRUE(settings.writes.isEmpty());
    EXPECT_TRUE(settings.applied.isEmpty());
    EXPECT_FALSE(m.SettingsChanged());
    // Exit asks no question here. Any dialog would fail the verify in the fixture's destructor.
    EXPECT_TRUE(m.Exit()) << "nothing to save: no question";
}

TEST_F(GeneralSettingsModelTest, DeviceTextsKeepTheirLimitsAndDoNotEnableSaving)
{
    settings.values = {{"Use_SMSHw", "-1"}};
    M m(settings.services());
    // The phone number holds at most 20 characters. Text of 21 is refused whole, and the previous
    // 20 stay.
    m.SetText(M::edWDPhoneNum, QString(20, u'1'));
    EXPECT_EQ(m.Text(M::edWDPhoneNum), QString(20, u'1'));
    m.SetText(M::edWDPhoneNum, QString(21, u'1'));
    EXPECT_EQ(m.Text(M::edWDPhoneNum), QString(20, u'1')) << "at most 20 characters";
    m.SetText(M::memoWDSMSText, QString(161, u'x'));
    // A text of 161 characters is refused whole, so the field keeps its previous, empty, text.
    EXPECT_EQ(m.Text(M::memoWDSMSText), QString()) << "at most 160 characters";
    m.SetText(M::memoWDSMSText, QString(160, u'x'));
    EXPECT_EQ(m.Text(M::memoWDSMSText).size(), 160);
    EXPECT_FALSE(m.ButtonEnabled(M::btSaveChanges)) << "device parameters are not saved settings";
}

TEST_F(GeneralSettingsModelTest, TheResetButtonStoresTheLinkDefaults)
{
    M m(settings.services());
    for (M::Field f : {M::edRepeatCmds, M::edRepeatPolls, M::edTO1, M::edTO2, M::edTO3})
        m.SetText(f, QStringLiteral("7"));
    // A negative number is refused, and the field keeps 7.
    m.SetText(M::edTO1, QStringLiteral("-5")); // no negative numbers
    EXPECT_EQ(m.Text(M::edTO1), "7");
    m.Save();
    // The reset changes only the fields. It enables Save, and the stored values stay at 7 until
    // Save runs.
    m.ResetVbtDefaults();
    EXPECT_TRUE(m.ButtonEnabled(M::btSaveChanges));
    EXPECT_EQ(settings.values["VBT_TIME_OUT_1"], "7") << "saved only with the other changes";
    m.Save();
    // The link defaults are 2 repeats, 0 polls and time-outs of 110, 160 and 230.
    EXPECT_EQ(settings.values["REPEAT_VBT_CMDS"], "2");
    EXPECT_EQ(settings.values["REPEAT_VBT_POLLS"], "0");
    EXPECT_EQ(settings.values["VBT_TIME_OUT_1"], "110");
    EXPECT_EQ(settings.values["VBT_TIME_OUT_2"], "160");
    EXPECT_EQ(settings.values["VBT_TIME_OUT_3"], "230");
}

// ------------------------------------------------------------------ leaving

TEST_F(GeneralSettingsModelTest, AYesWhoseSaveDidNotHappenKeepsTheWindowWithItsEdits)
{
    GeneralSettingsServices s = settings.services();
    int attempts = 0;
    // What a cancelled reason or signature gives: nothing stored, no error text.
    s.writeSettings = [&](const QList<QPair<QString, QString>>&, QString*) {
        ++attempts;
        return false;
    };
    M m(s);
    m.SetText(M::edSMTP, QStringLiteral("mail.corvalux.test"));
    dialogs.expectQuestion(QStringLiteral("Menti a változtatásokat?"), mrYes);
    // Yes with a failed save keeps the window open with its edits and Save still enabled. The
    // following No then leaves without trying to save again.
    EXPECT_FALSE(m.Exit());
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(m.Text(M::edSMTP), "mail.corvalux.test");
    EXPECT_TRUE(m.ButtonEnabled(M::btSaveChanges));
    dialogs.expectQuestion(QStringLiteral("Menti a változtatásokat?"), mrNo);
    EXPECT_TRUE(m.Exit());
    EXPECT_EQ(attempts, 1);
}

struct SenderCase {
    const char* name;
    const char* sender;
    bool accepted;
};
class SenderAddresses : public GeneralSettingsModelTest, public ::testing::WithParamInterface<SenderCase> {};

TEST_P(SenderAddresses, AreAcceptedOrRefusedOnLeaving)
{
    const SenderCase& c = GetParam();
    // The edit to the server is what makes Exit ask about saving at all. The sender check runs
    // before that question.
    M m(settings.services());
    m.SetText(M::edSMTP, QStringLiteral("mail.corvalux.test")); // something to save
    m.SetText(M::edSender, QString::fromUtf8(c.sender));
    // The cases show the rule: an empty sender passes, and otherwise the first @ must be neither
    // the first nor the last character. In a@b@ the first @ is at index 1, so it passes.
    EXPECT_EQ(M::SenderAccepted(QString::fromUtf8(c.sender)), c.accepted);
    if (c.accepted)
        dialogs.expectQuestion(QStringLiteral("Menti a változtatásokat?"), mrNo);
    else
        dialogs.expectMessage(QStringLiteral("Hagyja üresen a feladó címét"));
    EXPECT_EQ(m.Exit(), c.accepted);
    dialogs.verify();
    EXPECT_TRUE(settings.writes.isEmpty()) << "nothing saved on No nor while the window stays";
}

INSTANTIATE_TEST_SUITE_P(Cases, SenderAddresses,
                         ::testing::Values(SenderCase{"empty", "", true}, SenderCase{"plain", "a@b", true},
                                           SenderCase{"withName", "Riasztó <alarm@corvalux.test>", true},
                                           SenderCase{"secondAtLast", "a@b@", true},
                                           SenderCase{"atFirst", "@corvalux.test", false},
                                           SenderCase{"atLast", "alarm@", false},
                                           SenderCase{"atOnly", "@", false},
                                           SenderCase{"noAt", "alarm.corvalux.test", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ apostrophes, both engines

class StoredExactly : public GeneralSettingsModelTest, public ::testing::WithParamInterface<DbEngine> {};

TEST_P(StoredExactly, ApostrophesAndStatementTextRoundTrip)
{
    CVX_REQUIRE_ENGINE(GetParam());
    TestDatabase db(GetParam());
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    BuildFresh(db);
    auto c = db.open();
    GeneralSettingsServices s;
    // The services read and write straight through the real database. A value is correct only if
    // it survives the round trip unchanged.
    s.readSetting = [&](const QString& k) { return ReadGlobalSetting(*c, k); };
    s.writeSetting = [&](const QString& k, const QString& v) { WriteGlobalSetting(*c, k, v); };
    const QString sender = QStringLiteral("O'Brien <o'brien@corvalux.test>");
    const QString server = QStringLiteral("mail.o'hara.test");
    // The password holds a quote and SQL text. It must come back as typed, and the table must
    // still exist.
    const QString password = QStringLiteral("pa's'); DROP TABLE Global_settings; --");
    const QString page = QStringLiteral("/srv/it's mine/page.htm");
    {
        M m(s);
        m.SetText(M::edSender, sender);
        m.SetText(M::edSMTP, server);
        m.SetText(M::edHTMLPageTemp, page);
        m.PasswordDialogAccepted(QStringLiteral("o'user"), password);
        m.Save();
    }
    M again(s);
    EXPECT_EQ(again.Text(M::edSender), sender);
    EXPECT_EQ(again.Text(M::edSMTP), server);
    EXPECT_EQ(again.Text(M::edHTMLPageTemp), page);
    EXPECT_EQ(again.SmtpUsername(), "o'user");
    EXPECT_EQ(again.SmtpPassword(), password);
    // After the save, exactly one row exists for the sender key.
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Global_settings WHERE Cfg_key='SMTP_Sender'")).toInt(), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, StoredExactly, ::testing::Values(DbEngine::LocalFile, DbEngine::PostgreSql),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

// ------------------------------------------------------------------ the window in the program

// Runs the menu item; script gets the modal window once it is shown and must close it.
GeneralSettingsWindow* activeSettingsWindow()
{
    // The active modal widget is tried first. Failing that, any visible top-level settings window
    // is taken.
    if (auto* w = qobject_cast<GeneralSettingsWindow*>(QApplication::activeModalWidget()))
        return w;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* g = qobject_cast<GeneralSettingsWindow*>(w); g && g->isVisible())
            return g;
    return nullptr;
}

void typeInto(QLineEdit* e, const QString& text)
{
    // The text is cleared with a key, then typed key by key, so the line edit filters each
    // character as it would for a user.
    e->selectAll();
    QTest::keyClick(e, Qt::Key_Backspace);
    QTest::keyClicks(e, text);
}

class GeneralSettingsWindowTest : public ::testing::Test, public UiFixture {
protected:
    // The menu item, with script run on the open window; false when no window came.
    bool runFromMenu(const std::function<void(GeneralSettingsWindow&)>& script)
    {
        // trigger() runs the window's modal loop. The zero-delay timer runs the script inside it.
        // seen stays false if no settings window was found, and runFromMenu returns that.
        bool seen = false;
        QTimer::singleShot(0, [&] {
            GeneralSettingsWindow* w = activeSettingsWindow();
            if (!w)
                return;
            seen = true;
            script(*w);
            // Closing through close() stands for the title bar, which leaves without the save
            // question.
            if (w->isVisible()) // the script left it open: the title bar closes it
                w->close();
        });
        action(MenuCommand::GeneralSettings)->trigger();
        return seen;
    }
    std::map<QString, QString> storedSettings()
    {
        std::map<QString, QString> out;
        // The whole Global_settings table is read into a map, so tests can compare every key
        // before and after.
        TpSQLQuery q(&shell->DataModule().conMainConnection,
                     QStringLiteral("SELECT Cfg_key, Cfg_value FROM Global_settings"));
        EXPECT_TRUE(q.Open());
        for (; !q.Eof(); q.Next())
            out[q.Value(0).toString()] = q.Value(1).toString();
        return out;
    }
};

struct LeavingCase {
    const char* name;
    M::Field field;     // FieldCount: nothing typed
    // UTF-8 text typed into the field.
    const char* typed;
    int answer;         // mrNone: no question expected
    // Whether the restart message is expected in the log.
    bool restarts;
};
class LeavingTheWindow : public GeneralSettingsWindowTest, public ::testing::WithParamInterface<LeavingCase> {};

TEST_P(LeavingTheWindow, AsksOnlyAfterAChangeAndRestartsOnlyForANewAddress)
{
    const LeavingCase& c = GetParam();
    writeIni();
    start();
    ASSERT_TRUE(shellState().MasterMode);
    EXPECT_TRUE(action(MenuCommand::GeneralSettings)->isEnabled());
    const std::map<QString, QString> before = storedSettings();
    if (c.answer != mrNone)
        dialogs.expectQuestion(QStringLiteral("Menti a változtatásokat?"), c.answer);
    bool modal = false;
    ASSERT_TRUE(runFromMenu([&](GeneralSettingsWindow& w) {
        modal = shellState().ModalOpen;
        // Paging through every page must not count as a change.
        for (int page = 0; page < w.pages()->count(); ++page) // looking is no change
            w.pages()->setCurrentIndex(page);
        if (c.field != M::FieldCount)
            typeInto(w.lineEdit(c.field), QString::fromUtf8(c.typed));
        // Save is enabled only when something was typed.
        EXPECT_EQ(w.button(M::btSaveChanges)->isEnabled(), c.field != M::FieldCount);
        QTest::mouseClick(w.exitButton(), Qt::LeftButton);
        EXPECT_FALSE(w.isVisible());
    }));
    dialogs.verify();
    EXPECT_TRUE(modal);
    EXPECT_EQ(log.contains(Msg("msgRestartAll")), c.restarts);
    std::map<QString, QString> after = storedSettings();
    // When the address was saved, the restart message is expected instead of the stored value
    // being checked. Otherwise the server name must read back as typed.
    if (c.answer == mrYes) {
        const QString key = c.field == M::edIP ? "Master_apps_IP" : "SMTP_Server";
        if (!c.restarts) {
            EXPECT_EQ(after[key], QString::fromUtf8(c.typed));
        }
        EXPECT_EQ(after["SMSTcpPort"], "1001") << "every setting is written";
    } else {
        // No and plain leaving must leave the table exactly as it was.
        EXPECT_EQ(after, before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeavingTheWindow,
    ::testing::Values(LeavingCase{"nothingChanged", M::FieldCount, "", mrNone, false},
                      LeavingCase{"otherSettingSaved", M::edSMTP, "mail.corvalux.test", mrYes, false},
                      LeavingCase{"newAddressSaved", M::edIP, "192.0.2.99", mrYes, true},
                      LeavingCase{"newAddressNotSaved", M::edIP, "192.0.2.99", mrNo, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GeneralSettingsWindowTest, ResetButtonAndPasswordDialogAreSavedByTheSaveButton)
{
    writeIni();
    start();
    ASSERT_TRUE(runFromMenu([&](GeneralSettingsWindow& w) {
        w.pages()->setCurrentIndex(M::PageOperation);
        // The expert group stays hidden until its checkbox is ticked.
        EXPECT_FALSE(w.expertGroup()->isVisibleTo(&w));
        w.checkBox(M::chbExpertSettings)->click();
        EXPECT_TRUE(w.expertGroup()->isVisibleTo(&w));
        typeInto(w.lineEdit(M::edTO1), QStringLiteral("999"));
        typeInto(w.lineEdit(M::edRepeatCmds), QStringLiteral("5"));
        QTest::mouseClick(w.button(M::btSaveChanges), Qt::LeftButton);
        // The first save applies the time-out to the running shell at once.
        EXPECT_EQ(shellState().VbtTimeOut1, 999) << "applied at once";
        QTest::mouseClick(w.resetButton(), Qt::LeftButton);
        // Reset fills the fields with the link defaults, 110 here, without saving them.
        EXPECT_EQ(w.lineEdit(M::edTO1)->text(), "110");
        // passwordButton()->click() blocks in the password dialog's own modal loop. This nested
        // timer fills and accepts that dialog from inside the loop.
        QTimer::singleShot(0, [] {
            auto* d = qobject_cast<SmtpPasswordDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(d, nullptr);
            d->usernameEdit()->setText(QStringLiteral("riaszto"));
            d->passwordEdit()->setText(QStringLiteral("Titok-42"));
            d->accept();
        });
        w.passwordButton()->click();
        QTest::mouseClick(w.button(M::btSaveChanges), Qt::LeftButton);
        EXPECT_FALSE(w.button(M::btSaveChanges)->isEnabled());
        QTest::mouseClick(w.exitButton(), Qt::LeftButton);
    }));
    dialogs.verify();
    std::map<QString, QString> s = storedSettings();
    // The second save stored the reset values, not the 999 and 5 saved earlier, together with the
    // password. No restart follows, because the address did not change.
    EXPECT_EQ(s["REPEAT_VBT_CMDS"], "2");
    EXPECT_EQ(s["REPEAT_VBT_POLLS"], "0");
    EXPECT_EQ(s["VBT_TIME_OUT_1"], "110");
    EXPECT_EQ(s["VBT_TIME_OUT_2"], "160");
    EXPECT_EQ(s["VBT_TIME_OUT_3"], "230");
    EXPECT_EQ(s["SMTP_Username"], "riaszto");
    EXPECT_EQ(s["SMTP_Password"], "Titok-42");
    EXPECT_EQ(shellState().VbtTimeOut1, 110);
    EXPECT_FALSE(log.contains(Msg("msgRestartAll")));
}

TEST_F(GeneralSettingsWindowTest, TheDevicePagesFollowTheTypeList)
{
    // Two interfaces are set up so that the interface list has more than one row.
    interfaces = 2;
    writeIni();
    start();
    ASSERT_TRUE(runFromMenu([&](GeneralSettingsWindow& w) {
        w.pages()->setCurrentIndex(M::PageSms);
        EXPECT_FALSE(w.deviceTypeList()->isEnabled()) << "the device is off";
        w.checkBox(M::chbWDEnabled)->click();
        ASSERT_TRUE(w.deviceTypeList()->isEnabled());
        // With nothing stored, a ticked device takes type 1, and with no device interface yet the
        // first interface is used.
        EXPECT_EQ(w.deviceTypeList()->currentIndex(), 1);
        EXPECT_EQ(w.devicePages()->currentIndex(), int(M::DeviceInterface));
        EXPECT_EQ(w.interfaceList()->count(), 2);
        EXPECT_EQ(w.interfaceList()->currentIndex(), 0) << "no device interface yet: the first";
        EXPECT_FALSE(w.button(M::buttSendEnab)->isVisibleTo(&w));
        // Up moves from type 1 to type 0, the serial page. There the function buttons are shown
        // but stay disabled until a read. Reading is disabled because no device is running.
        QTest::keyClick(w.deviceTypeList(), Qt::Key_Up);
        EXPECT_EQ(w.devicePages()->currentIndex(), int(M::DeviceSerial));
        EXPECT_TRUE(w.button(M::buttSendEnab)->isVisibleTo(&w));
        EXPECT_FALSE(w.button(M::buttSendEnab)->isEnabled()) << "only after a read";
        EXPECT_FALSE(w.button(M::buttReadParams)->isEnabled()) << "the device is not running yet";
        // Two steps down lead to type 2, TCP, whose host shows its default.
        QTest::keyClick(w.deviceTypeList(), Qt::Key_Down);
        QTest::keyClick(w.deviceTypeList(), Qt::Key_Down);
        EXPECT_EQ(w.devicePages()->currentIndex(), int(M::DeviceTcp));
        EXPECT_EQ(w.lineEdit(M::edWDIP)->text(), "localhost");
        w.close(); // the title bar: no question
    }));
    dialogs.verify();
    // The title bar closed the window without saving, so WatchdogType was never written.
    EXPECT_EQ(shell->DataModule().ReadGlobalSetting("WatchdogType"), QString()) << "nothing saved";
}

// On a client the window shows the settings, but nothing can be saved.
TEST_F(GeneralSettingsWindowTest, OnAClientNothingCanBeSaved)
{
    writeIni();
    start();
    // As a client, the address field shows the master's address and cannot be edited.
    restartAsClientOf(QStringLiteral("192.0.2.77"));
    ASSERT_FALSE(shellState().MasterMode);
    const std::map<QString, QString> before = storedSettings();
    ASSERT_TRUE(runFromMenu([&](GeneralSettingsWindow& w) {
        EXPECT_EQ(w.lineEdit(M::edIP)->text(), "192.0.2.77");
        EXPECT_FALSE(w.lineEdit(M::edIP)->isEnabled());
        EXPECT_FALSE(w.lineEdit(M::edSMTP)->isEnabled());
        for (M::Check c : {M::clbCSVLog, M::chbWebServer, M::chbWDEnabled, M::chbExpertSettings})
            EXPECT_FALSE(w.checkBox(c)->isEnabled()) << c;
        // The recipient stays editable, for test mail, but typing into it does not enable Save.
        typeInto(w.lineEdit(M::edCimzett), QStringLiteral("ops@corvalux.test"));
        EXPECT_FALSE(w.button(M::btSaveChanges)->isEnabled());
        QTest::mouseClick(w.exitButton(), Qt::LeftButton); // no question
        EXPECT_FALSE(w.isVisible());
    }));
    dialogs.verify();
    EXPECT_EQ(storedSettings(), before);
}

// Saving reaches the running program at once: the link defaults, the CSV log and the
// web server, which serves on its new port after a second save.
TEST_F(GeneralSettingsWindowTest, SavingAppliesAtOnceWithoutARestart)
{
    writeIni();
    start();
    auto net = std::make_unique<ShellNetwork>(*shell, time);
    // The web server is bound to loopback so that the local client below reaches it.
    net->network().Web().ListenAddress = QStringLiteral("127.0.0.1");
    TWebStatus& web = net->network().Web();
    const quint16 first = freePort(), second = freePort();
    // Two distinct free ports are needed, so that the move to the second port can be told apart
    // from staying on the first.
    ASSERT_TRUE(first && second && first != second);
    {
        // These are the shell's real services, so Save reaches the running shell and its network.
        M m(GeneralSettingsServicesOf(*shell, nullptr, nullptr));
        m.SetChecked(M::chbWebServer, true);
        m.SetText(M::edWebSrvPort, QString::number(first));
        m.SetChecked(M::clbCSVLog, true);
        m.SetText(M::edTO3, QStringLiteral("400"));
        m.Save();
        EXPECT_FALSE(m.SettingsChanged());
        EXPECT_EQ(shellState().VbtTimeOut3, 400);
        EXPECT_TRUE(shell->CsvLogOpen());
        ASSERT_TRUE(web.Running());
        EXPECT_EQ(web.Port(), first);
        // The virtual clock is advanced by one regeneration interval before the page is requested.
        time.advance(TWebStatus::RegenerateIntervalMs);
        httplib::Client http("127.0.0.1", first);
        auto r = http.Get("/");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);

        m.SetText(M::edWebSrvPort, QString::number(second));
        // Saving a new port moves the running server. It answers on the second port and no longer
        // on the first.
        m.Save();
        EXPECT_EQ(web.Port(), second);
        httplib::Client moved("127.0.0.1", second);
        EXPECT_TRUE(moved.Get("/"));
        httplib::Client old("127.0.0.1", first);
        // A two-second connection limit makes the request to the closed port fail quickly.
        old.set_connection_timeout(2);
        EXPECT_FALSE(old.Get("/")) << "the old port is closed";
    }
    EXPECT_FALSE(log.contains(Msg("msgRestartAll")));
    // The network is released while the shell still exists.
    net.reset();
}

TEST_F(GeneralSettingsWindowTest, TheMqttPageMasksThePasswordAndStartsPublishingAtOnce)
{
    writeIni();
    start();
    auto net = std::make_unique<ShellNetwork>(*shell, time);
    const quint16 port = freePort();
    ASSERT_NE(port, 0);
    EXPECT_FALSE(net->network().Mqtt().Running());
    ASSERT_TRUE(runFromMenu([&](GeneralSettingsWindow& w) {
        w.pages()->setCurrentIndex(M::PageMqtt);
        // The password field is masked, and the relay field stays disabled until relay control is
        // ticked.
        EXPECT_EQ(w.lineEdit(M::edMqttPassword)->echoMode(), QLineEdit::Password);
        EXPECT_FALSE(w.lineEdit(M::edMqttRelays)->isEnabled());
        typeInto(w.lineEdit(M::edMqttHost), QStringLiteral("127.0.0.1"));
        typeInto(w.lineEdit(M::edMqttPort), QString::number(port));
        typeInto(w.lineEdit(M::edMqttUser), QStringLiteral("corvalux"));
        typeInto(w.lineEdit(M::edMqttPassword), QStringLiteral("Br0ker-1"));
        w.checkBox(M::chbMqttRelayControl)->click();
        EXPECT_TRUE(w.lineEdit(M::edMqttRelays)->isEnabled());
        typeInto(w.lineEdit(M::edMqttRelays), QStringLiteral("3, 5"));
        QTest::mouseClick(w.button(M::btSaveChanges), Qt::LeftButton);
        QTest::mouseClick(w.exitButton(), Qt::LeftButton);
    }));
    dialogs.verify();
    std::map<QString, QString> s = storedSettings();
    EXPECT_EQ(s["MQTT_Host"], "127.0.0.1");
    EXPECT_EQ(s["MQTT_Port"], QString::number(port));
    EXPECT_EQ(s["MQTT_User"], "corvalux");
    EXPECT_EQ(s["MQTT_Password"], "Br0ker-1");
    EXPECT_EQ(s["MQTT_RelayControl"], "-1");
    // The typed 3, 5 is stored as 3,5 and reaches the running publisher as the set {3, 5}.
    EXPECT_EQ(s["MQTT_Relays"], "3,5");
    // Applied without a restart: the master now publishes to that broker.
    EXPECT_TRUE(net->network().Mqtt().Running());
    EXPECT_EQ(net->network().Mqtt().Settings().relays, (QSet<int>{3, 5}));
    net.reset();
}

// ------------------------------------------------------------------ test e-mail

struct TestMailCase {
    const char* name;
    // A non-empty mode is passed to the capture server as its only argument. --refuse is used for
    // the failing case.
    const char* serverMode; // an argument of the capture server, or ""
    const char* message;
    // The number of messages the capture server should receive: 1 when sent, 0 when refused.
    int delivered;
};
class TestMail : public GeneralSettingsWindowTest, public ::testing::WithParamInterface<TestMailCase> {};

TEST_P(TestMail, GoesThroughTheStoredServerEvenAfterAnUnsavedChange)
{
    const TestMailCase& c = GetParam();
    SmtpCapture server;
    // start() returns the port it listens on. A port of zero or less means the server did not
    // start.
    const int port = server.start(*c.serverMode ? QStringList{QString::fromLatin1(c.serverMode)} : QStringList{});
    ASSERT_GT(port, 0) << "the mail server (python3-aiosmtpd) did not start";
    writeIni();
    start();
    TfDM& dm = shell->DataModule();
    // The loopback server and its port are stored in the database. The edits below stay unsaved,
    // so the test mail must use the stored values.
    dm.WriteGlobalSetting(QStringLiteral("SMTP_Server"), QStringLiteral("127.0.0.1"));
    dm.WriteGlobalSetting(QStringLiteral("SMTP_Port"), QString::number(port));
    dm.WriteGlobalSetting(QStringLiteral("SMTP_Sender"), QStringLiteral("alarm@corvalux.test"));
    EventEngine engine(time, shell->Probes(), &dm);
    {
        M m(GeneralSettingsServicesOf(*shell, nullptr, &engine));
        // This address and port would not reach the capture server. Sending succeeds only if these
        // edits are ignored.
        m.SetText(M::edSMTP, QStringLiteral("192.0.2.1")); // not saved
        m.SetText(M::edPort, QStringLiteral("2525"));
        m.SetText(M::edCimzett, QStringLiteral("ops@corvalux.test"));
        dialogs.expectMessage(QString::fromUtf8(c.message));
        const int shown = dialogs.shown();
        m.SendTestMail();
        // Sending is asynchronous. The test waits up to 30000 ms for the result message to appear.
        EXPECT_TRUE(waitFor([&] { return dialogs.shown() > shown; }, 30000));
        dialogs.verify();
        EXPECT_TRUE(m.ButtonEnabled(M::btSaveChanges)) << "the edits are still unsaved";
    }
    EXPECT_TRUE(log.contains(QStringLiteral("SMTP Port     : %1").arg(port))) << "the stored server was used";
    const std::vector<QJsonObject> received = server.messages();
    ASSERT_EQ(int(received.size()), c.delivered);
    if (c.delivered) {
        const QJsonObject& msg = received[0];
        // The one received message must be addressed to the typed recipient and carry the fixed
        // test body.
        EXPECT_EQ(msg["rcpt_tos"].toVariant().toStringList(), QStringList{"ops@corvalux.test"});
        EXPECT_EQ(msg["body"].toString().trimmed(), "Corvalux Email");
    }
    EXPECT_EQ(dm.ReadGlobalSetting(QStringLiteral("SMTP_Server")), "127.0.0.1");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TestMail,
    ::testing::Values(TestMailCase{"sent", "", "Az email sikeresen elküldve.", 1},
                      TestMailCase{"refused", "--refuse", "Hiba történt az email elküldésekor, kérem, ellenőrizze", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ the GSM watchdog

const QByteArray kGsmScenario = R"({
  "name": "gsm",
  "interfaces": [
    {"name": "gsm", "protocol": "VBT", "devices": [
      {"name": "watchdog", "kind": "watchdog", "address": 249, "smsFile": "sms.jsonl", "checkInterval": 3600,
       "failures": 3, "alarmPhone": "+36301112222", "alarmText": "PC down"}
    ]}
  ]
})";

TEST_F(GeneralSettingsModelTest, DeviceButtonsWorkOnTheGsmWatchdog)
{
    VbtsimProcess sim;
    ASSERT_TRUE(sim.start(kGsmScenario)) << sim.stderrText().toStdString();
    // The log folder is set to the temporary home, so the watchdog writes no files anywhere else.
    shellState().LogFolder = home.path();
    // Type 2 makes the watchdog connect over TCP to the simulator's gsm interface. The device
    // address stays at its default of 249, which matches the scenario's device.
    settings.values = {{"Use_SMSHw", "-1"},
                       {"WatchdogType", "2"},
                       {"SMSTcpHost", "127.0.0.1"},
                       {"SMSTcpPort", QString::number(sim.port("gsm"))}};
    ProbeLists probes;
    WatchdogDevice wd(vt.time(), probes, settings.services().readSetting);
    wd.SetUpWatchdog();
    ASSERT_TRUE(wd.WatchdogEnabled());
    // onTheLine reports whether either watchdog link is waiting on the device. pump runs the
    // virtual clock until done holds, within a limit of 20000.
    auto onTheLine = [&] {
        return waitingOnDevice(wd.WatchdogPortLink()) || waitingOnDevice(wd.WatchdogClientLink());
    };
    auto pump = [&](const std::function<bool()>& done) { return pumpVirtualTime(vt.time(), onTheLine, done, 20000); };
    ASSERT_TRUE(pump([&] { return wd.WatchdogPortLink()->Connected(); }));

    M m(settings.services(&probes, &wd));
    // Once the link is connected, reading is enabled. Writing and the function buttons wait for a
    // first read.
    EXPECT_TRUE(m.ButtonEnabled(M::buttReadVersion));
    EXPECT_TRUE(m.ButtonEnabled(M::buttReadParams));
    EXPECT_FALSE(m.ButtonEnabled(M::buttWriteParams)) << "only after a read";
    EXPECT_FALSE(m.ButtonEnabled(M::buttSendEnab));

    // Each read shows this warning, and the model stays busy until the reply arrives.
    dialogs.expectMessage(QStringLiteral("Figyelem: Ezek a paraméterek"));
    m.ReadParameters();
    EXPECT_TRUE(m.Busy());
    ASSERT_TRUE(pump([&] { return !m.Busy(); }));
    dialogs.verify();
    // The fields show the scenario's values: check interval 3600, 3 failures, and the alarm phone
    // and text.
    EXPECT_EQ(m.Text(M::edWDInterval), "3600");
    EXPECT_EQ(m.Text(M::edWDMaxErr), "3");
    EXPECT_EQ(m.Text(M::edWDPhoneNum), "+36301112222");
    EXPECT_EQ(m.Text(M::memoWDSMSText), "PC down");
    EXPECT_TRUE(m.ButtonEnabled(M::buttWriteParams));
    EXPECT_TRUE(m.ButtonEnabled(M::buttSendDisab));
    EXPECT_FALSE(m.ButtonEnabled(M::btSaveChanges)) << "device parameters are no settings";

    // A number the device cannot hold is refused before anything is sent.
    m.SetText(M::edWDMaxErr, QStringLiteral("256"));
    dialogs.expectMessage(QStringLiteral("(256) nem fér el a készüléken"));
    m.WriteParameters();
    dialogs.verify();
    // A refused value means no write is started.
    EXPECT_FALSE(m.WriteProgressActive());

    m.SetText(M::edWDInterval, QStringLiteral("300"));
    m.SetText(M::edWDMaxErr, QStringLiteral("4"));
    m.SetText(M::edWDPeriod, QStringLiteral("6"));
    m.SetText(M::edWDPhoneNum, QStringLiteral("+36301234567"));
    m.SetText(M::memoWDSMSText, QStringLiteral("A szerver leállt!"));
    m.WriteParameters();
    EXPECT_TRUE(m.WriteProgressActive());
    ASSERT_TRUE(pump([&] { return !m.WriteProgressActive(); }));
    // The write counts its progress up to 6.
    EXPECT_EQ(m.WriteProgressPosition(), 6);

    dialogs.expectMessage(QStringLiteral("Figyelem: Ezek a paraméterek"));
    m.ReadParameters();
    // Reading empties the fields first. The values written above then come back from the
    // simulator.
    EXPECT_EQ(m.Text(M::edWDInterval), "") << "emptied while reading";
    ASSERT_TRUE(pump([&] { return !m.Busy(); }));
    dialogs.verify();
    EXPECT_EQ(m.Text(M::edWDInterval), "300");
    EXPECT_EQ(m.Text(M::edWDMaxErr), "4");
    EXPECT_EQ(m.Text(M::edWDPeriod), "6");
    EXPECT_EQ(m.Text(M::edWDPhoneNum), "+36301234567");
    EXPECT_EQ(m.Text(M::memoWDSMSText), "A szerver leállt!");

    dialogs.expectMessage(QStringLiteral("A watchdog funkció kikapcsolva."));
    // The function is switched off on the device, and the result is shown as a message.
    m.SetFunction(false);
    ASSERT_TRUE(pump([&] { return !m.Busy(); }));
    dialogs.verify();

    m.ReadVersion();
    // A placeholder text is shown until the reply replaces it.
    EXPECT_EQ(m.Text(M::edVersion), "Verzió lekérdezése...");
    ASSERT_TRUE(pump([&] { return !m.Busy(); }));
    EXPECT_TRUE(m.Text(M::edVersion).startsWith("verziószám: ")) << m.Text(M::edVersion).toStdString();

    // Unticking the device empties the parameters and takes the buttons away.
    m.SetChecked(M::chbWDEnabled, false);
    EXPECT_EQ(m.Text(M::edWDInterval), "");
    EXPECT_EQ(m.Text(M::edVersion), "");
    for (M::Button b : {M::buttReadVersion, M::buttReadParams, M::buttWriteParams, M::buttSendEnab, M::buttSendDisab})
        EXPECT_FALSE(m.ButtonEnabled(b)) << b;
    sim.quit();
}

// A data logger used as the watchdog: its parameter block is read and written whole.
const QByteArray kLoggerScenario = R"({
  "name": "logger",
  "interfaces": [
    {"name": "bridge", "protocol": "VBTW", "devices": [
      {"name": "logger", "kind": "logger", "address": 249, "interval": 254, "restartSeconds": 0,
       "watchdog": {"checkInterval": 7, "failures": 4, "pauseMinutes": 120}}
    ]}
  ]
})";

TEST_F(GeneralSettingsModelTest, DeviceButtonsWorkOnADataLoggerWatchdog)
{
    VbtsimProcess sim;
    ASSERT_TRUE(sim.start(kLoggerScenario)) << sim.stderrText().toStdString();
    ProbeLists probes;
    // The interface is a bridge with a logger. Link connects to the simulator's bridge port, and
    // LoggerLink shares that port, addressing device 249.
    auto p = std::make_unique<TProbe>();
    p->Id = 30;
    p->Name = QStringLiteral("Raktár adatgyűjtő");
    p->SensorType = InterfaceSensorType;
    p->ServerType = svBridgeWithLogger;
    p->Link = std::make_unique<TVBTComms>(vt.time());
    p->Link->Host = QStringLiteral("127.0.0.1");
    p->Link->Port = sim.port("bridge");
    p->Link->SetActive(true);
    p->LoggerLink = std::make_unique<TVBTComms>(vt.time());
    p->LoggerLink->PortOwner = p->Link.get();
    p->LoggerLink->VBTAddress = 249;
    p->LoggerLink->SetActive(true);
    TProbe& iface = *p;
    probes.Interfaces.push_back(std::move(p));
    auto onTheLine = [&] { return waitingOnDevice(iface.Link.get()) || waitingOnDevice(iface.LoggerLink.get()); };
    auto pump = [&](const std::function<bool()>& done) { return pumpVirtualTime(vt.time(), onTheLine, done, 30000); };
    ASSERT_TRUE(pump([&] { return iface.Link->Connected(); }));
    // Type 1 with WatchdogID 30 makes the watchdog use this interface's logger link. The assertion
    // below proves it.
    settings.values = {{"Use_SMSHw", "-1"}, {"WatchdogType", "1"}, {"WatchdogID", "30"}};
    WatchdogDevice wd(vt.time(), probes, settings.services().readSetting);
    wd.SetUpWatchdog();
    ASSERT_EQ(wd.WatchdogLink(), iface.LoggerLink.get());

    M m(settings.services(&probes, &wd));
    // The only interface gives index 0. The function buttons are hidden because the device is
    // reached through an interface.
    EXPECT_EQ(m.InterfaceIndex(), 0);
    EXPECT_FALSE(m.ButtonVisible(M::buttSendEnab));
    dialogs.expectMessage(QStringLiteral("Figyelem: Ezek a paraméterek"));
    m.ReadParameters();
    ASSERT_TRUE(pump([&] { return !m.Busy(); }));
    dialogs.verify();
    EXPECT_EQ(m.Text(M::edWDInterval), "7");
    EXPECT_EQ(m.Text(M::edWDMaxErr), "4");
    // The scenario's pauseMinutes of 120 reads back as 2 in the period field.
    EXPECT_EQ(m.Text(M::edWDPeriod), "2");
    EXPECT_FALSE(m.Text(M::edWDMode).isEmpty());
    ASSERT_TRUE(m.ButtonEnabled(M::buttWriteParams));

    m.SetText(M::edWDPeriod, QStringLiteral("3"));
    m.SetText(M::edWDPhoneNum, QStringLiteral("+36301234567"));
    m.WriteParameters();
    ASSERT_TRUE(pump([&] { return !m.Busy(); }));
    // The test waits until the logger link's queue is empty, so the write has gone out before the
    // parameters are read again.
    ASSERT_TRUE(pump([&] { return iface.LoggerLink->QueueCount() == 0; }));
    dialogs.expectMessage(QStringLiteral("Figyelem: Ezek a paraméterek"));
    m.ReadParameters();
    ASSERT_TRUE(pump([&] { return !m.Busy(); }));
    dialogs.verify();
    EXPECT_EQ(m.Text(M::edWDPeriod), "3");
    EXPECT_EQ(m.Text(M::edWDPhoneNum), "+36301234567");
    // The watchdog is torn down before the interface that holds its link is released.
    wd.TearDown();
    probes.Clear();
    sim.quit();
}

TEST_F(GeneralSettingsModelTest, AQueuedDeviceRequestNeverReachesAClosedWindow)
{
    settings.values = {{"Use_SMSHw", "-1"}, {"WatchdogType", "2"}, {"SMSTcpHost", "127.0.0.1"},
                       {"SMSTcpPort", QString::number(freePort())}};
    ProbeLists probes;
    WatchdogDevice wd(vt.time(), probes, settings.services().readSetting);
    wd.SetUpWatchdog();
    ASSERT_TRUE(wd.WatchdogEnabled());
    {
        M m(settings.services(&probes, &wd));
        m.ReadVersion();
        EXPECT_TRUE(m.Busy());
    }
    // Nobody listens on the port: the request would fail with a message; it is gone.
    for (int i = 0; i < 50; ++i) {
        QCoreApplication::processEvents();
        vt.time().advance(1000);
    }
    EXPECT_EQ(dialogs.shown(), 0);
}

} // namespace
} // namespace cvx::test
