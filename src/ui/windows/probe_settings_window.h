#pragma once
// "Szenzorok, csatolók és relék beállítása": the interface tab and the sensor tab over a
// ProbeSettingsModel, and the report window of a logger's parameter block. The window
// only shows the model and forwards the user's edits and clicks to it.

#include <QDialog>

#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTableView;
class QTabWidget;
class QWidget;

namespace cvx {

class ProbeSettingsModel;
class ProgressWindow;
class TimeService;

// The logger parameter block as a readable report; also the confirmation of the event
// synchronisation (with "&Mégse").
class DsDetailsWindow : public QDialog {
    Q_OBJECT
public:
    explicit DsDetailsWindow(QWidget* parent = nullptr);
    void SetBlock(const QByteArray& block);
    // The report of the block, modal, with the close button only.
    void ShowDetails(const QByteArray& block);
    // The text with the first button and "&Mégse"; true for the first button.
    bool ConfirmText(const QString& text);
    QPlainTextEdit* text() const { return text_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    QPlainTextEdit* text_;
    QPushButton* ok_;
    QPushButton* cancel_;
};

class ProbeSettingsWindow : public QDialog {
    Q_OBJECT
public:
    ProbeSettingsWindow(ProbeSettingsModel& model, TimeService& time, QWidget* parent = nullptr);
    ~ProbeSettingsWindow() override;

    ProbeSettingsModel& model() { return model_; }
    QTabWidget* tabs() const { return tabs_; }
    DsDetailsWindow& details() { return *details_; }
    QWidget* findControl(const QString& name) const;
    void refreshInterface();
    void refreshSensor();

Q_SIGNALS:
    // "Kalibrációs értékek beállítása...": the calibration window for this sensor.
    void calibrationRequested(int probeId);

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void build();
    QWidget* buildInterfaceTab();
    QWidget* buildSensorTab();
    void fillChoices();
    void refreshDevice();
    void setEditable();
    void leave();

    ProbeSettingsModel& model_;
    TimeService& time_;
    std::unique_ptr<DsDetailsWindow> details_;
    ProgressWindow* progress_ = nullptr;
    bool filling_ = false;
    bool left_ = false;
    bool waitCursor_ = false;

    QTabWidget* tabs_ = nullptr;
    // interface tab
    QTableView* ifaceList_ = nullptr;
    QPushButton *newIface_ = nullptr, *delIface_ = nullptr, *saveIface_ = nullptr, *exitIface_ = nullptr;
    QGroupBox* ifaceGroup_ = nullptr;
    QLineEdit* ifaceName_ = nullptr;
    QComboBox *serverType_ = nullptr, *protocol_ = nullptr, *pollInterval_ = nullptr;
    QLabel *protocolLabel_ = nullptr, *pollLabel_ = nullptr;
    QCheckBox *ifaceUsed_ = nullptr, *relayLines_ = nullptr;
    QLabel* vbtAddressLabel_ = nullptr;
    QLineEdit* vbtAddress_ = nullptr;
    QStackedWidget* commPages_ = nullptr;
    QLineEdit *ip_ = nullptr, *tcpPort_ = nullptr, *serialPort_ = nullptr, *baud_ = nullptr;
    QGroupBox* ifaceDevice_ = nullptr;
    QStackedWidget* devicePages_ = nullptr;
    QLineEdit *loggerVersion_ = nullptr, *pollSeconds_ = nullptr, *clock_ = nullptr, *snmpOid_ = nullptr;
    QPushButton *readParams_ = nullptr, *setClock_ = nullptr, *erase_ = nullptr, *syncSensors_ = nullptr,
                *syncEvents_ = nullptr, *saveOid_ = nullptr;
    QWidget* paramPanel_ = nullptr;
    QWidget* ifaceSensorsPanel_ = nullptr;
    QTableView* ifaceSensors_ = nullptr;
    QPushButton* enlarge_ = nullptr;
    // sensor tab
    QTableView* sensorList_ = nullptr;
    QPushButton *newSensor_ = nullptr, *delSensor_ = nullptr, *saveSensor_ = nullptr, *exitSensor_ = nullptr;
    QGroupBox* sensorGroup_ = nullptr;
    QLineEdit *sensorName_ = nullptr, *sensorAddress_ = nullptr;
    QComboBox *sensorType_ = nullptr, *recordingRate_ = nullptr, *sensorIface_ = nullptr, *relayNumber_ = nullptr,
              *graphShift_ = nullptr, *graphAmp_ = nullptr, *dac1_ = nullptr, *dac2_ = nullptr;
    QLabel* relayNumberLabel_ = nullptr;
    QCheckBox *sensorUsed_ = nullptr, *invertRelay_ = nullptr;
    QWidget* dacPanel_ = nullptr;
    QLineEdit *dac1Start_ = nullptr, *dac1End_ = nullptr, *dac2Start_ = nullptr, *dac2End_ = nullptr;
    QGroupBox* sensorDevice_ = nullptr;
    QLabel* sensorVersion_ = nullptr;
    QPushButton *checkSensor_ = nullptr, *calibrate_ = nullptr;
};

// Opens the window modally over the model; true when the settings changed.
bool RunProbeSettings(ProbeSettingsModel& model, TimeService& time, QWidget* parent);

} // namespace cvx
