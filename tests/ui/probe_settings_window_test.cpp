// The settings window's wiring: opened from the main menu on the master and on a client,
// its tabs and fields following the model, the client's disabled controls, the save
// question on leaving and the calibration request.

#include "ui_fixture.h"

#include "shell/shell_state.h"
#include "store/data_module.h"
#include "ui/models/held_table.h"
#include "ui/models/probe_settings.h"
#include "ui/windows/calibration_window.h"
#include "ui/windows/probe_settings_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>

using namespace cvx;
using namespace cvx::test;

namespace {

// Fixture for the probe settings window; each test seeds the same two interfaces and two sensors
// twice, as runtime probe objects and as database rows, before opening the window.
class ProbeSettingsWindowTest : public ::testing::Test, public UiFixture {
protected:
    // The probe builder is assigned before start() so it is in place when start() runs; the SQL
    // rows go in after start(), once the connection asserted below exists; MasterMode is cleared
    // last, before any window opens, so the window sees a client.
    void startWithRows(bool client = false)
    {
        writeIni();
        // Interfaces 1 and 2 get the same server and protocol codes as their Probe_type rows below
        // (2/1 and 6/4); sensors 10 (type 4) and 11 (type 8) both hang under interface 1, like
        // their Probe rows with Probe_type_id 1.
        makeProbes = [](ProbeLists& lists) {
            for (int id : {1, 2}) {
                auto p = std::make_unique<TProbe>();
                p->Id = id;
                p->ServerType = id == 2 ? 6 : 2;
                p->ProtocolType = id == 2 ? 4 : 1;
                lists.Interfaces.push_back(std::move(p));
            }
            for (auto [id, type] : {std::pair{10, 4}, std::pair{11, 8}}) {
                auto s = std::make_unique<TProbe>();
                s->Id = id;
                s->SensorType = type;
                s->IsUsed = true;
                // A raw pointer to the first interface, which the Interfaces list owns.
                s->ParentInterface = lists.Interfaces.front().get();
                lists.Sensors.push_back(std::move(s));
            }
        };
        start();
        ASSERT_TRUE(shellState().DbConnected);
        TpSQLConnection& c = shell->DataModule().conMainConnection;
        // Each statement must succeed; interface 2 has an empty IP, interface 1 a full TCP
        // address.
        for (const char* sql :
             {"INSERT INTO Probe_type (Probe_type_id, Probe_type_name, Server_type_code, Protocol_type_code, IP, "
              "Port, Polling_interval, Probe_type_address, Is_used) VALUES (1, 'room', 2, 1, '10.0.0.5', 1001, "
              "2000, 1, 1)",
              "INSERT INTO Probe_type (Probe_type_id, Probe_type_name, Server_type_code, Protocol_type_code, IP, "
              "Port, Polling_interval, Probe_type_address, Is_used) VALUES (2, 'cellar', 6, 4, '', 1, 1000, 249, 1)",
              "INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, Probe_address, Probe_is_used, "
              "Sensor_type_code, Recording_rate) VALUES (10, 'rack', 1, 5, 1, 4, 60000)",
              "INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, Probe_address, Probe_is_used, "
              "Sensor_type_code, Recording_rate) VALUES (11, 'relay', 1, 6, 1, 8, 60000)"}) {
            auto cmd = c.NewCommand(QString::fromLatin1(sql));
            QString error;
            // On failure the connection's error text is printed with the assertion.
            ASSERT_TRUE(cmd->Execute(nullptr, &error)) << error.toStdString();
        }
        if (client)
            shellState().MasterMode = false;
    }
    // Opens through the desktop call rather than the menu; a widget of another type comes back as
    // null, which each caller's ASSERT_NE catches.
    ProbeSettingsWindow* openWindow()
    {
        QWidget* w = desktop->OpenSensorSettings(0);
        return qobject_cast<ProbeSettingsWindow*>(w);
    }
    template <typename T>
    T* control(ProbeSettingsWindow* w, const char* name)
    {
        // A wrong name or control type gives null here.
        return qobject_cast<T*>(w->findControl(QString::fromLatin1(name)));
    }
};

// The menu action runs the window modally, so trigger() does not return until it closes; the
// checks therefore run from a zero-delay timer that fires inside the modal loop.
TEST_F(ProbeSettingsWindowTest, TheMenuItemRunsTheWindowModallyOnTheMaster)
{
    startWithRows();
    QAction* a = action(MenuCommand::SensorSettings);
    ASSERT_TRUE(a->isEnabled());
    bool seen = false;
    QTimer::singleShot(0, [&] {
        auto* w = qobject_cast<ProbeSettingsWindow*>(QApplication::activeModalWidget());
        // An ASSERT inside the lambda only leaves the lambda; seen then stays false and the check
        // after trigger() reports it.
        ASSERT_NE(w, nullptr);
        seen = true;
        EXPECT_EQ(w->windowTitle(), "Szenzorok, csatolók és relék beállítása");
        EXPECT_EQ(w->tabs()->currentIndex(), 0);
        EXPECT_EQ(w->tabs()->tabText(0), "Telepített csatolók");
        EXPECT_EQ(w->tabs()->tabText(1), "Telepített szenzorok és relék");
        // Leaving without an edit expects no question, and the model stays unchanged afterwards.
        qobject_cast<QPushButton*>(w->findControl(QStringLiteral("exitInterface")))->click();
    });
    a->trigger();
    EXPECT_TRUE(seen);
    EXPECT_FALSE(model().SettingsChanged);
}

TEST_F(ProbeSettingsWindowTest, FieldsFollowTheRowsAndAnEditEnablesBothSaveButtons)
{
    startWithRows();
    ProbeSettingsWindow* w = openWindow();
    ASSERT_NE(w, nullptr);
    auto* list = control<QTableView>(w, "interfaceList");
    // One row per Probe_type row; the first, 'room', is current when the window opens.
    ASSERT_EQ(list->model()->rowCount(), 2);
    EXPECT_EQ(list->model()->headerData(1, Qt::Horizontal).toString(), "Válasszon csatolót:");
    auto* name = control<QLineEdit>(w, "interfaceName");
    EXPECT_EQ(name->text(), "room");
    EXPECT_EQ(control<QLineEdit>(w, "ip")->text(), "10.0.0.5");
    EXPECT_FALSE(control<QPushButton>(w, "saveInterface")->isEnabled());
    // The logger row: serial page, VBT address shown, interval hidden, device group shown.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(1, 1)).center());
    EXPECT_EQ(name->text(), "cellar");
    EXPECT_EQ(control<QStackedWidget>(w, "commPages")->currentIndex(), 1);
    EXPECT_FALSE(control<QLineEdit>(w, "vbtAddress")->isHidden());
    EXPECT_TRUE(control<QComboBox>(w, "pollingInterval")->isHidden());
    EXPECT_FALSE(control<QGroupBox>(w, "interfaceDevice")->isHidden());
    EXPECT_FALSE(control<QPushButton>(w, "setClock")->isEnabled()); // until a block was read
    EXPECT_FALSE(control<QPushButton>(w, "saveInterface")->isEnabled()); // a click is no edit
    // Appends to 'cellar', giving 'cellar 2', the name read back from the database below.
    QTest::keyClicks(name, QStringLiteral(" 2"));
    EXPECT_TRUE(control<QPushButton>(w, "saveInterface")->isEnabled());
    // One edit enables saving on both tabs, not just the interface tab.
    EXPECT_TRUE(control<QPushButton>(w, "saveSensor")->isEnabled());
    // The yes answer makes the exit save the edit before the window closes.
    dialogs.expectQuestion(QStringLiteral("Menti a változtatásokat?"), mrYes);
    control<QPushButton>(w, "exitInterface")->click();
    dialogs.verify();
    auto q = shell->DataModule().conMainConnection.NewQuery(
        QStringLiteral("SELECT Probe_type_name FROM Probe_type WHERE Probe_type_id=2"));
    ASSERT_TRUE(q->Open());
    EXPECT_EQ(q->Value(0).toString(), "cellar 2");
}

TEST_F(ProbeSettingsWindowTest, ANewInterfaceShowsTheTypeItIsSavedWithAndATypedPortOutlivesAChosenType)
{
    startWithRows();
    // The runtime object the recording program loads for the new row (id 3); this test
    // program runs no acquisition that would load it.
    auto next = std::make_unique<TProbe>();
    next->Id = 3;
    next->ServerType = 2;
    next->ProtocolType = 1;
    shell->Probes().Interfaces.push_back(std::move(next));
    ProbeSettingsWindow* w = openWindow();
    ASSERT_NE(w, nullptr);
    auto* type = control<QComboBox>(w, "serverType");
    auto* port = control<QLineEdit>(w, "tcpPort");
    // The new row's key must be 3, the id of the object pushed above.
    control<QPushButton>(w, "newInterface")->click();
    HeldTable& t = w->model().Interfaces();
    const int id = t.CurrentKey();
    ASSERT_EQ(id, 3);
    EXPECT_EQ(control<QLineEdit>(w, "interfaceName")->text(), QString::fromUtf8("Új csatoló"));
    // The box shows the type the row holds (its column default), not its first entry.
    EXPECT_EQ(type->currentData().toInt(), t.CurrentValue(QStringLiteral("Server_type_code")).toInt());
    EXPECT_EQ(type->currentText(), QString::fromUtf8("online híd"));
    // A typed port, then "eszközszerver" chosen: the port stays as typed.
    port->selectAll();
    QTest::keyClicks(port, QStringLiteral("4001"));
    const int deviceServer = type->findData(1);
    ASSERT_GE(deviceServer, 0);
    type->setCurrentIndex(deviceServer);
    // setCurrentIndex does not emit activated, which Qt sends only for a user's choice; emitting
    // it by hand runs the same handler a user pick would.
    Q_EMIT type->activated(deviceServer);
    EXPECT_EQ(port->text(), "4001");
    EXPECT_EQ(type->currentData().toInt(), 1);
    // Saving must not reset the box or the port to the type's defaults.
    control<QPushButton>(w, "saveInterface")->click();
    EXPECT_EQ(type->currentData().toInt(), 1);
    EXPECT_EQ(port->text(), "4001");
    auto q = shell->DataModule().conMainConnection.NewQuery(
        QStringLiteral("SELECT Server_type_code, Port FROM Probe_type WHERE Probe_type_id=%1").arg(id));
    ASSERT_TRUE(q->Open());
    ASSERT_FALSE(q->Eof());
    EXPECT_EQ(q->Value(0).toInt(), 1) << "saved as shown";
    EXPECT_EQ(q->Value(1).toInt(), 4001);
    w->close();
}

// Sensor 'rack' has type 4 and 'relay' type 8; the relay number box follows the current row's
// type.
TEST_F(ProbeSettingsWindowTest, TheSensorTabShowsTheRelayNumberOnlyForRelays)
{
    startWithRows();
    ProbeSettingsWindow* w = openWindow();
    ASSERT_NE(w, nullptr);
    w->tabs()->setCurrentIndex(1);
    QCoreApplication::processEvents(); // the tab's layout
    auto* list = control<QTableView>(w, "sensorList");
    EXPECT_EQ(control<QLineEdit>(w, "sensorName")->text(), "rack");
    EXPECT_TRUE(control<QComboBox>(w, "relayNumber")->isHidden());
    // Clicks the second sensor row in column 1, making 'relay' current.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(1, 1)).center());
    EXPECT_EQ(control<QLineEdit>(w, "sensorName")->text(), "relay");
    EXPECT_FALSE(control<QComboBox>(w, "relayNumber")->isHidden());
    w->close();
}

TEST_F(ProbeSettingsWindowTest, OnAClientEveryEditingControlIsDisabled)
{
    // Client mode: the rows are the same, only MasterMode is false.
    startWithRows(true);
    ProbeSettingsWindow* w = openWindow();
    ASSERT_NE(w, nullptr);
    for (const char* name : {"interfaceName", "serverType", "protocol", "ip", "tcpPort", "interfaceUsed",
                             "newInterface", "deleteInterface", "saveInterface", "readParameters", "snmpOid", "saveOid"})
        EXPECT_FALSE(w->findControl(QString::fromLatin1(name))->isEnabled()) << name;
    w->tabs()->setCurrentIndex(1);
    for (const char* name : {"sensorName", "sensorType", "recordingRate", "sensorInterface", "sensorAddress",
                             "sensorUsed", "invertRelay", "newSensor", "deleteSensor", "saveSensor"})
        EXPECT_FALSE(w->findControl(QString::fromLatin1(name))->isEnabled()) << name;
    // The exit button stays usable so a client can still leave the window.
    EXPECT_TRUE(control<QPushButton>(w, "exitSensor")->isEnabled());
    w->close();
}

TEST_F(ProbeSettingsWindowTest, TheCalibrationButtonAsksForTheCurrentSensor)
{
    startWithRows();
    ProbeSettingsWindow* w = openWindow();
    ASSERT_NE(w, nullptr);
    // The spy is attached before the click so the request is counted.
    QSignalSpy spy(desktop.get(), &DesktopProgram::calibrationRequested);
    w->tabs()->setCurrentIndex(1);
    // The calibration window tries the sensor's link at once; this sensor has none, so it
    // says why and does not stay open.
    dialogs.expectMessage(QStringLiteral("CSYRE"));
    control<QPushButton>(w, "calibrate")->click();
    ASSERT_EQ(spy.count(), 1);
    // The request carries the id of the current sensor, 10, the first row of the sensor tab.
    EXPECT_EQ(spy[0][0].toInt(), 10);
    dialogs.verify();
    // No calibration window is left as a child of the settings window.
    EXPECT_EQ(w->findChild<CalibrationWindow*>(), nullptr);
    EXPECT_TRUE(w->isVisible()) << "the settings window goes on";
    w->close();
}

} // namespace

namespace {

TEST_F(ProbeSettingsWindowTest, TheSensorStripEnlargesToTheWholeGroupAndBack)
{
    startWithRows();
    ProbeSettingsWindow* w = openWindow();
    ASSERT_NE(w, nullptr);
    auto* button = control<QPushButton>(w, "enlarge");
    auto* list = control<QTableView>(w, "interfaceSensors");
    auto* name = control<QLineEdit>(w, "interfaceName");
    // Lets the pending layout settle before visibility is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(button->text(), ">>");
    EXPECT_FALSE(list->isVisible());
    button->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(button->text(), "<<");
    EXPECT_TRUE(list->isVisible());
    EXPECT_FALSE(name->isVisible());
    // Enlarged, the list takes the whole group's height.
    EXPECT_GT(list->height(), 200);
    // Both sensors belong to interface 1, the current row.
    EXPECT_EQ(list->model()->rowCount(), 2);
    button->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(button->text(), ">>");
    EXPECT_FALSE(list->isVisible());
    EXPECT_TRUE(name->isVisible());
    w->close();
}

} // namespace

namespace {

TEST_F(ProbeSettingsWindowTest, ADeviceRequestWithoutALinkEndsWithTheMessageAndTheWindowUsable)
{
    startWithRows();
    ProbeSettingsWindow* w = openWindow();
    ASSERT_NE(w, nullptr);
    auto* list = control<QTableView>(w, "interfaceList");
    // Selecting interface 2 is what enables the read button checked next.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(1, 1)).center());
    auto* read = control<QPushButton>(w, "readParameters");
    ASSERT_TRUE(read->isEnabled());
    dialogs.expectMessage(QStringLiteral("Hibakód: 2"));
    read->click();
    dialogs.verify();
    // With no reply the version field shows its unknown-version text.
    EXPECT_EQ(control<QLineEdit>(w, "loggerVersion")->text(), "Ismeretlen verzió");
    EXPECT_TRUE(w->isEnabled());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    // The window is enabled again and the wait cursor is gone, while sync stays disabled because
    // nothing was read.
    EXPECT_FALSE(control<QPushButton>(w, "syncSensors")->isEnabled());
    w->close();
}

} // namespace
