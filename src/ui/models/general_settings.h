#pragma once
// The general settings window ("Általános beállítások") without widgets: the controls of
// its five pages as texts, ticks and choices, what enables and shows them, the name and
// password dialog's values, the test e-mail, the buttons of the watchdog device, saving
// (written in a fixed order, then applied at once) and leaving. The window shows the
// state and reports every edit here; `changed` asks it to show the state again.

#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <memory>

namespace cvx {

class EventEngine;
class ProbeLists;
class ShellController;
class WatchdogDevice;

// What the window reaches the rest of the program through. Missing hooks do nothing.
struct GeneralSettingsServices {
    std::function<QString(const QString& key)> readSetting;
    std::function<void(const QString& key, const QString& value)> writeSetting;
    // The whole save at once, as one audited change; preferred over writeSetting when
    // set. False with the error, empty when the person cancelled the reason or signature.
    std::function<bool(const QList<QPair<QString, QString>>& values, QString* error)> writeSettings;
    ProbeLists* probes = nullptr;       // the interfaces for a data-logger watchdog
    WatchdogDevice* watchdog = nullptr; // the device as last saved
    // Mails with the stored mail settings; done(ok) afterwards, on the main thread.
    std::function<void(const QString& recipients, const QString& body, std::function<void(bool ok)> done)> sendEMail;
    // Whether the person may change the reason and signature rules (administrators once
    // the installation has accounts); empty: anyone who may save.
    std::function<bool()> changeRulesEditable;
    // Applied right after saving, in this order.
    std::function<void()> setUpVBT, setUpCSV, setUpWatchdog, setUpWebServer;
};

// The services of the running program: the shell's settings and set-up steps.
GeneralSettingsServices GeneralSettingsServicesOf(ShellController& shell, WatchdogDevice* watchdog,
                                                  EventEngine* events);

class GeneralSettingsModel : public QObject {
    Q_OBJECT
public:
    enum Page { PageServer = 0, PageMail = 1, PageSms = 2, PageOperation = 3, PageMqtt = 4 };

    // The text fields, by their control names.
    enum Field {
        edIP,
        edWebSrvPort,
        edHTMLPageTemp,
        edHTMLLineTemp,
        edSMTP,
        edSender,
        edPort,
        edCimzett,
        edWDComPort,
        edWDAddress,
        edWDIP,
        edWDTcpPort,
        edTcpWDAddress,
        edVersion,
        edWDMode,
        edWDInterval,
        edWDMaxErr,
        edWDPeriod,
        edWDPhoneNum,
        memoWDSMSText,
        edRepeatCmds,
        edRepeatPolls,
        edTO1,
        edTO2,
        edTO3,
        edMqttHost,
        edMqttPort,
        edMqttCAFile,
        edMqttUser,
        edMqttPassword,
        edMqttClientId,
        edMqttPrefix,
        edMqttRelays,
        edReasonChoices, // the administrator's reasons, one a line
        FieldCount
    };
    enum Check {
        clbCSVLog,
        chbWebServer,
        chbWDEnabled,
        chbExpertSettings,
        chbMqttRetain,
        chbMqttCurrentValues,
        chbMqttDiscovery,
        chbMqttRelayControl,
        chbReasonRequired,
        chbSignatureRequired,
        CheckCount
    };
    enum Button {
        btSaveChanges,
        buttReadVersion,
        buttReadParams,
        buttWriteParams,
        buttSendEnab,
        buttSendDisab,
        ButtonCount
    };
    // The three small pages of the device types.
    enum DevicePage { DeviceSerial = 0, DeviceInterface = 1, DeviceTcp = 2 };

    static constexpr int PhoneMaxLength = 20;
    static constexpr int SmsTextMaxLength = 160;

    // Opening: fills every control from the stored settings.
    explicit GeneralSettingsModel(GeneralSettingsServices services, QObject* parent = nullptr);
    // Results of device requests still queued never reach a closed window.
    ~GeneralSettingsModel() override;

    // ---- state shown by the window
    QString Text(Field f) const { return texts_[f]; }
    bool Checked(Check c) const { return checks_[c]; }
    bool FieldEnabled(Field f) const;
    bool CheckEnabled(Check c) const;
    bool ButtonEnabled(Button b) const;
    bool ButtonVisible(Button b) const;
    // The device type list and the interface list (names, in load order).
    static QStringList DeviceTypeNames();
    int DeviceType() const { return deviceType_; }
    bool DeviceTypeEnabled() const { return deviceGroupEnabled(); }
    QStringList InterfaceNames() const { return interfaceNames_; }
    int InterfaceIndex() const { return interfaceIndex_; } // -1: none selected
    bool InterfaceListEnabled() const { return deviceGroupEnabled(); }
    DevicePage ShownDevicePage() const;
    bool ExpertGroupVisible() const { return checks_[chbExpertSettings]; }
    // Whether the field takes the text (the expert fields take digits only).
    static bool Accepts(Field f, const QString& text);
    static int MaxLength(Field f); // 0: no limit
    // A device request is running: the busy cursor.
    bool Busy() const { return busy_ > 0; }
    // The progress of writing a stand-alone device's parameters (steps 0..6).
    bool WriteProgressActive() const { return progressActive_; }
    int WriteProgressPosition() const { return progressPosition_; }
    bool SettingsChanged() const { return settingsChanged_; }
    QString SmtpUsername() const { return username_; }
    QString SmtpPassword() const { return password_; }

    // ---- edits
    void SetText(Field f, const QString& text);
    void SetChecked(Check c, bool on);
    void SetDeviceType(int index);
    void SetInterfaceIndex(int index);
    // A page became visible; the SMS page shows the small page of the selected type.
    void PageShown(int page);
    // The name and password dialog closed with "OK".
    void PasswordDialogAccepted(const QString& username, const QString& password);
    // "Alapértékek visszaállítása".
    void ResetVbtDefaults();

    // ---- buttons
    void SendTestMail();            // "Küldés"
    void ReadVersion();             // "Ellenőrzés"
    void ReadParameters();          // "EEPROM-paraméterek beolvasása"
    void WriteParameters();         // "EEPROM-paraméterek kiírása"
    void SetFunction(bool on);      // "A funkció engedélyezése" / "letiltása"
    void Save();                    // "Változtatások mentése"
    // "Kilépés": false while the window must stay open (a sender address that is no
    // address). Asks whether to save unsaved changes.
    bool Exit();
    static bool SenderAccepted(const QString& sender);

Q_SIGNALS:
    void changed();

private:
    bool master() const;
    bool deviceGroupEnabled() const;
    bool changeRulesEditable() const;
    void anyChange();
    void deviceCheckBoxChanged();
    void deviceTypeChanged();
    void webServerCheckBoxChanged();
    void setWritable(bool on);
    void endBusy();
    QString setting(const char* key) const;
    QString textOr(const char* key, const QString& fallback) const;
    int interfaceIdAt(int index) const;

    GeneralSettingsServices services_;
    std::array<QString, FieldCount> texts_;
    std::array<bool, CheckCount> checks_{};
    std::array<bool, ButtonCount> enabled_{};
    int deviceType_ = 1;
    QStringList interfaceNames_;
    QList<int> interfaceIds_;
    int interfaceIndex_ = -1;
    QString username_, password_;
    int busy_ = 0;
    bool progressActive_ = false;
    int progressPosition_ = 0;
    bool settingsChanged_ = false;
    // Cleared when the model goes: mail outcomes arrive later.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace cvx
