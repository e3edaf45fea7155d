// The settings window's device requests against vbtsim through the running links of the
// loaded interfaces: versions, the logger's clock and parameter block, both
// synchronisations, the erase, a silent device, the withdrawal on closing; and a sensor
// added or deleted in the window while the master records.

#include "probe_settings_fixture.h"

#include "devproto/ds_block.h"
#include "devproto/ds_configurator.h"
#include "events/event.h"
#include "events/task.h"
#include "link/vbt_comms.h"
#include "store/audit_trail.h"
#include "store/schema_additions.h"
#include "link_wait.h"
#include "vbtsim_process.h"
#include "ui/windows/probe_settings_window.h"

#include <QCoreApplication>
#include <QLabel>
#include <QTabWidget>

#include <QElapsedTimer>

using namespace cvx;
using namespace cvx::test;

namespace {

// Upper bound in milliseconds passed to pumpVirtualTime for each wait.
constexpr int IoWaitMs = 60'000;

// Two TCP interfaces on port 0, whose real ports are read back through sim.port. The bridge
// interface (VBTW) holds s1 at address 5, s2 at address 6, and a logger at 249 whose interval of
// 254 appears later as the block's poll interval; the logger records s1 only. The room interface
// (VBT) holds the freezer at address 7 and the rack at address 8.
const char* Scenario = R"({"name": "settings", "interfaces": [
  {"name": "bridge", "protocol": "VBTW", "tcp": {"port": 0}, "devices": [
    {"name": "s1", "address": 5, "type": 4, "values": {"T": 21.5, "H": 40}},
    {"name": "s2", "address": 6, "type": 1, "values": {"T": -18.25}},
    {"name": "logger", "kind": "logger", "address": 249, "interval": 254, "restartSeconds": 0,
     "eraseSeconds": 1, "sensors": ["s1"], "events": false}]},
  {"name": "room", "protocol": "VBT", "tcp": {"port": 0}, "devices": [
    {"name": "freezer", "address": 7, "type": 1, "values": {"T": -18.25}},
    {"name": "rack", "address": 8, "type": 4, "values": {"T": 22.5, "H": 45.2}}]}]})";

// Reads a little-endian unsigned 32-bit value at the given offset. The quint8 casts keep a signed
// char from sign-extending, so bytes 05 00 00 00 give 5.
quint32 le32(const QByteArray& b, int at)
{
    return quint32(quint8(b[at])) | quint32(quint8(b[at + 1])) << 8 | quint32(quint8(b[at + 2])) << 16
           | quint32(quint8(b[at + 3])) << 24;
}

class ProbeSettingsDevice : public ::testing::Test, public ProbeSettingsFixture {
protected:
    // The fixture's clock starts at the current wall-clock time.
    ProbeSettingsDevice() : ProbeSettingsFixture(QDateTime::currentDateTime()) {}
    void SetUp() override
    {
        // The simulator must be running before the interfaces are added, because their ports come
        // from it.
        ASSERT_TRUE(sim.start(Scenario)) << sim.stderrText().toStdString();
        // Interface 1 points at the simulated bridge and carries 249, the logger's address in the
        // scenario.
        addInterface(1, QStringLiteral("bridge"), 3, 4, sim.port(QStringLiteral("bridge")), 249);
        // Sensor 10 on interface 1 at address 5, which is the scenario's s1.
        addSensor(10, 1, 5, 4, true, 1000);
        // A polled interface beside the logger.
        addInterface(2, QStringLiteral("room"), 2, 1, sim.port(QStringLiteral("room")), 1);
        // Sensor 20 on interface 2 at address 8, which is the scenario's rack.
        addSensor(20, 2, 8, 4, true, 1000);
        open();
        // The UI hooks record what the window would show: parameter blocks, confirmation texts
        // (answered with confirmAnswer), progress as "caption/max", steps and busy calls.
        model->Ui.showDetails = [this](const QByteArray& b) { shownBlocks << b; };
        model->Ui.confirmText = [this](const QString& text) {
            confirmed << text;
            return confirmAnswer;
        };
        model->Ui.showProgress = [this](const QString& caption, const QString&, int max) {
            progress << QStringLiteral("%1/%2").arg(caption).arg(max);
        };
        model->Ui.progressStep = [this] { ++steps; };
        model->Ui.setBusy = [this](bool busy, bool disable) {
            busyCalls << busy;
            // True only when the model asks to be busy and to disable the window as well.
            windowDisabled = busy && disable;
        };
        // Acquisition starts only after the hooks are in place, and the fixture then waits until
        // the bridge link reports it is connected.
        acq->StartAll();
        TProbe* iface = lists.FindInterface(1);
        ASSERT_NE(iface, nullptr);
        ASSERT_TRUE(pump([iface] { return iface->Link->Connected(); }));
    }
    QList<AuditRow> trail()
    {
        QList<AuditRow> out;
        EXPECT_TRUE(ReadAuditRows(dm->conMainConnection, 0, [&](const AuditRow& r) { out.append(r); return true; }, nullptr));
        return out;
    }
    // Pumps virtual time until done holds or IoWaitMs runs out. onTheLine tells pumpVirtualTime
    // whether any interface's polling link or logger link is waiting on the simulator.
    bool pump(const std::function<bool()>& done)
    {
        const auto onTheLine = [this] {
            for (const auto& i : lists.Interfaces)
                if (waitingOnDevice(i->Link.get()) || waitingOnDevice(i->LoggerLink.get()))
                    return true;
            return false;
        };
        return pumpVirtualTime(time, onTheLine, done, IoWaitMs);
    }
    // Waits until neither the window model nor its configurator is busy.
    bool idle()
    {
        return pump([this] { return !model->Busy() && !model->Configurator().Busy(); });
    }
    // Clears earlier blocks, reads the logger parameters and waits until the clock field is
    // filled. It returns the first block shown, or an empty QByteArray when none came.
    QByteArray readBlock()
    {
        shownBlocks.clear();
        model->ReadLoggerParameters();
        EXPECT_TRUE(idle());
        EXPECT_TRUE(pump([this] { return !model->IView().clock.isEmpty(); }));
        return shownBlocks.value(0);
    }
    // Measurements are flushed first, so the count includes rows still buffered.
    int measures(int probe)
    {
        dm->FlushMeasurements();
        return scalar(QStringLiteral("SELECT COUNT(*) FROM Measure WHERE Probe_id=%1").arg(probe)).toInt();
    }

    VbtsimProcess sim;
    QList<QByteArray> shownBlocks;
    QStringList confirmed;
    bool confirmAnswer = true;
    QStringList progress;
    int steps = 0;
    QList<bool> busyCalls;
    bool windowDisabled = false;
};

TEST_F(ProbeSettingsDevice, ReadingTheLoggerGivesVersionClockAndTheParameterBlock)
{
    const QByteArray block = readBlock();
    ASSERT_EQ(block.size(), dsblock::BlockSize);
    // The poll interval byte matches the scenario's 254, and sensor slot 0 holds s1's address 5.
    EXPECT_EQ(quint8(block[dsblock::PollIntervalOffset]), 254);
    EXPECT_EQ(le32(block, dsblock::SensorAddressOffset(0)), 5u);
    EXPECT_TRUE(model->IView().version.startsWith(QStringLiteral("verziószám: "))) << model->IView().version.toStdString();
    EXPECT_EQ(model->IView().pollSeconds, "254");
    EXPECT_TRUE(QDateTime::fromString(model->IView().clock, QStringLiteral("yyyy-MM-dd HH:mm:ss")).isValid());
    EXPECT_TRUE(model->IView().paramPanelEnabled);
    // Reading the parameters opens a progress with a maximum of 100.
    EXPECT_EQ(progress.value(0), QStringLiteral("Az adatgyűjtő beállításai/100"));
    // The window is set busy at the start and released at the end.
    EXPECT_EQ(busyCalls.value(0), true);
    EXPECT_EQ(busyCalls.last(), false);
}

TEST_F(ProbeSettingsDevice, TheSensorVersionIsReadThroughTheSensorsLink)
{
    model->SelectSensor(model->Sensors().RowOfKey(10));
    model->CheckSensorVersion();
    // The placeholder text is set at once; the device's answer replaces it later.
    EXPECT_EQ(model->SView().version, "Verzió lekérdezése...");
    ASSERT_TRUE(pump([this] { return model->SView().version.startsWith(QStringLiteral("verziószám: ")); }))
        << model->SView().version.toStdString();
}

// The device's whole description, at the window's default size, in either language.
TEST_F(ProbeSettingsDevice, TheSensorVersionIsShownWholeInTheWindow)
{
    ProbeSettingsWindow window(*model, time);
    window.show();
    // Switches to the second tab before the request.
    window.tabs()->setCurrentIndex(1);
    model->SelectSensor(model->Sensors().RowOfKey(10));
    model->CheckSensorVersion();
    ASSERT_TRUE(pump([this] { return model->SView().version.startsWith(QStringLiteral("verziószám: ")); }))
        << model->SView().version.toStdString();
    // Posted layout requests are processed first, so the label's geometry is current before its
    // height is measured.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    auto* field = window.findChild<QLabel*>(QStringLiteral("sensorVersion"));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(), model->SView().version);
    // The label is at least as tall as its wrapped text needs at its width, so no part of the
    // description is cut off.
    EXPECT_GE(field->height(), field->heightForWidth(field->width())) << field->text().toStdString();
    window.close();
}

TEST_F(ProbeSettingsDevice, TheClockSetIsReadBackWithinASecond)
{
    readBlock();
    // The device starts an hour off.
    sim.control(QStringLiteral("clock logger %1")
                    .arg(time.localNow().addSecs(3600).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"))));
    // The schema additions are upgraded before the action whose audit row is checked below.
    ASSERT_TRUE(UpgradeAdditions(dm->conMainConnection));
    const QString shownBefore = model->IView().clock;
    dialogs.expectQuestion(QStringLiteral("A számítógépen beállított időt fogja elküldeni"), mrYes);
    const QDateTime before = time.localNow();
    // Real elapsed time is measured because the simulator's clock keeps running in real time while
    // the test's clock is virtual.
    QElapsedTimer real;
    real.start();
    model->SetLoggerClock();
    ASSERT_TRUE(idle());
    const QDateTime after = time.localNow();
    // Setting the clock shows a progress with a single step.
    EXPECT_EQ(progress.last(), QStringLiteral("adatgyűjtő/1"));
    readBlock();
    const QDateTime read = QDateTime::fromString(model->IView().clock, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    ASSERT_TRUE(read.isValid());
    // What was sent lies between before and after; the device clock ran on in real time.
    EXPECT_GE(read.toSecsSinceEpoch(), before.toSecsSinceEpoch() - 1);
    // The upper bound adds the real seconds that passed, plus one second for rounding to whole
    // seconds.
    EXPECT_LE(read.toSecsSinceEpoch(), after.toSecsSinceEpoch() + real.elapsed() / 1000 + 1);
    // In the trail: the logger's interface, the time it showed and the time sent.
    const QList<AuditRow> rows = trail();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].action, QStringLiteral("logger clock set"));
    EXPECT_EQ(rows[0].objectId, QStringLiteral("1"));
    EXPECT_EQ(rows[0].objectName, QStringLiteral("bridge"));
    // The old value is the clock as shown before the set, that is, the hour-off time the device
    // reported.
    EXPECT_EQ(rows[0].oldValue, shownBefore);
    const QDateTime sent = QDateTime::fromString(rows[0].newValue, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    ASSERT_TRUE(sent.isValid()) << rows[0].newValue.toStdString();
    EXPECT_GE(sent.toSecsSinceEpoch(), before.toSecsSinceEpoch() - 1);
    EXPECT_LE(sent.toSecsSinceEpoch(), after.toSecsSinceEpoch());
}

TEST_F(ProbeSettingsDevice, SensorSynchronisationIsWrittenAndReadBack)
{
    // Sensor 11 is added to the database at address 6 (s2) with type 1.
    addSensor(11, 1, 6, 1);
    model->Save(); // loads nothing new: the row is added outside; a new object comes from NewSensor
    // Because Save does not load it, the sensor object is created and loaded into the lists by
    // hand.
    lists.Sensors.push_back(std::make_unique<TProbe>());
    ASSERT_TRUE(acq->LoadSensor(*lists.Sensors.back(), 11));
    readBlock();
    // The poll interval that the synchronisation is expected to write into the block.
    model->SetPollSecondsText(QStringLiteral("9"));
    dialogs.expectQuestion(QStringLiteral("szinkronizálja a gyűjtő és az Corvalux szenzorbeállításait"), mrYes);
    model->SyncSensors();
    // The synchronisation asks for the window to be disabled while it runs; idle() then shows it
    // enabled again.
    EXPECT_TRUE(windowDisabled);
    ASSERT_TRUE(idle());
    EXPECT_FALSE(windowDisabled);
    const QByteArray block = readBlock();
    ASSERT_EQ(block.size(), dsblock::BlockSize);
    EXPECT_EQ(quint8(block[dsblock::PollIntervalOffset]), 9);
    EXPECT_EQ(le32(block, dsblock::SensorAddressOffset(0)), 5u);
    EXPECT_EQ(quint8(block[dsblock::SensorTypesOffset]), 4);
    EXPECT_EQ(le32(block, dsblock::SensorAddressOffset(1)), 6u);
    EXPECT_EQ(quint8(block[dsblock::SensorTypesOffset + 1]), 1);
    // The unused third sensor slot reads as all ones.
    EXPECT_EQ(le32(block, dsblock::SensorAddressOffset(2)), 0xFFFFFFFFu);
}

TEST_F(ProbeSettingsDevice, EventSynchronisationIsConfirmedWrittenAndReadBack)
{
    auto t = std::make_unique<TTask>();
    t->Task_id = 1;
    t->Task_name = QStringLiteral("sms");
    t->Task_type_code = ttSms;
    t->Message_destination = QStringLiteral("+36301112222");
    t->Message_text = QStringLiteral("Meleg");
    events->AddTask(std::move(t));
    auto e = std::make_unique<TEvent>(*events);
    e->Event_id = 3;
    e->Event_name = QStringLiteral("hot");
    e->Sensor_list.setCommaText(QStringLiteral("10"));
    e->Task_list.setCommaText(QStringLiteral("1"));
    // Thresholds are given in measure type 1; the block stores 30 as 3000.
    e->Threshold1Value = 30;
    e->Threshold1MeasureType = 1;
    e->Threshold2Value = 28;
    e->Threshold2MeasureType = 1;
    events->AddEvent(std::move(e));
    readBlock();
    dialogs.expectQuestion(QStringLiteral("SMS-sel riasztó események"), mrYes);
    model->SyncEvents();
    // The confirmation lists the event placed into slot 1, and EventOffset(1) below reads that
    // same slot.
    ASSERT_EQ(confirmed.size(), 1);
    EXPECT_TRUE(confirmed[0].contains(QStringLiteral("[1. helyre] felvett esemény: \"hot\"")));
    ASSERT_TRUE(idle());
    const QByteArray block = readBlock();
    ASSERT_EQ(block.size(), dsblock::BlockSize);
    const int at = dsblock::EventOffset(1);
    // Each event record begins with the sensor's device address: 5 for sensor 10.
    EXPECT_EQ(le32(block, at), 5u);
    EXPECT_EQ(qint32(le32(block, at + dsblock::event::Threshold)), 3000);
    // The event fires task slot 1 on activation, and that slot holds the phone number in its first
    // 12 bytes.
    EXPECT_EQ(quint8(block[at + dsblock::event::TaskOnActivate]), 1);
    EXPECT_EQ(quint8(block[at + dsblock::event::Enabled]), 1);
    EXPECT_EQ(block.mid(dsblock::TaskOffset(1) + dsblock::task::Phone1, 12), QByteArray("+36301112222"));
}

TEST_F(ProbeSettingsDevice, TheEraseWaitsWithoutRepeatAndEmptiesTheStore)
{
    // Makes the logger store one record, which the status shows as "(1 of".
    sim.control(QStringLiteral("measure logger"));
    const auto stored = [this] { return sim.control(QStringLiteral("status")).join(u'\n'); };
    ASSERT_TRUE(stored().contains(QStringLiteral("(1 of"))) << stored().toStdString();
    readBlock();
    ASSERT_TRUE(UpgradeAdditions(dm->conMainConnection));
    dialogs.expectQuestion(QStringLiteral("Az adatgyűjtő teljes törlésére készül"), mrYes);
    model->EraseLogger();
    // The erase opens a progress; the test checks its caption and its maximum.
    EXPECT_EQ(progress.last(), QStringLiteral("Adatgyűjtő törlése/182"));
    ASSERT_TRUE(idle());
    EXPECT_GT(steps, 0); // one progress step per second of the wait
    // Sent once: neither acknowledged nor repeated.
    const QString log = sim.stderrText();
    // The simulator's log shows that the erase command arrived exactly once.
    EXPECT_EQ(log.count(QStringLiteral("erasing the record store")), 1) << log.toStdString();
    // The store is empty only some time after the command, so the test waits for "(0 of".
    EXPECT_TRUE(pump([&] { return stored().contains(QStringLiteral("(0 of")); })) << stored().toStdString();
    const QList<AuditRow> rows = trail();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].action, QStringLiteral("logger erased"));
    EXPECT_EQ(rows[0].objectName, QStringLiteral("bridge"));
}

TEST_F(ProbeSettingsDevice, ASilentLoggerGivesTheMessageWithItsCodeAndTheWindowStaysUsable)
{
    // The logger stops answering, so the read fails with code 5.
    sim.control(QStringLiteral("fault logger silence on"));
    dialogs.expectMessage(QStringLiteral("Hibakód: 5"));
    model->ReadLoggerParameters();
    ASSERT_TRUE(idle());
    // Confirms that the expected message was actually shown.
    dialogs.verify();
    EXPECT_FALSE(model->IView().paramPanelEnabled);
    EXPECT_EQ(busyCalls.last(), false);
    // After the failure the parameter panel stays disabled, the busy state is released, and the
    // version reads as unknown.
    EXPECT_EQ(model->IView().version, "Ismeretlen verzió");
    // The next attempt works once the device answers again.
    sim.control(QStringLiteral("fault logger silence off"));
    EXPECT_EQ(readBlock().size(), dsblock::BlockSize);
    EXPECT_TRUE(model->IView().paramPanelEnabled);
}

TEST_F(ProbeSettingsDevice, RequestsStillQueuedWhenTheWindowClosesAreWithdrawnAndNeverReport)
{
    sim.control(QStringLiteral("fault logger silence on"));
    TVBTComms* link = lists.FindInterface(1)->Link.get();
    const int before = link->QueueCount();
    model->ReadLoggerParameters();
    const int queued = link->QueueCount();
    // A read queues at least two requests plus one for each piece of the parameter block.
    EXPECT_GE(queued - before, 2 + dsblock::PieceCount);
    int reported = 0;
    // Counts any progress report that arrives after the close.
    model->Ui.closeProgress = [&] { ++reported; };
    model->Close();
    EXPECT_LE(link->QueueCount(), before + 1); // at most the one on the line
    // One virtual minute is pumped so that late answers or timeouts would have the chance to
    // report.
    const QDateTime until = time.localNow().addSecs(60);
    pump([&] { return time.localNow() >= until; });
    EXPECT_EQ(reported, 0);
}

TEST_F(ProbeSettingsDevice, ASensorAddedInTheWindowIsPolledAndRecordedAndADeletedOneStops)
{
    // Waits until sensor 20 has been recorded, which proves polling is running before the window
    // changes anything.
    ASSERT_TRUE(pump([this] { return measures(20) > 0; }));
    model->NewSensor();
    const int id = model->Sensors().CurrentKey();
    ASSERT_NE(lists.FindSensor(id), nullptr);
    // The new sensor goes on interface 2 (room) at address 7, the freezer, and is marked as used
    // with its rates.
    model->EditSensor(QStringLiteral("Probe_type_id"), 2);
    model->EditSensor(QStringLiteral("Probe_address"), 7);
    model->EditSensor(QStringLiteral("Sensor_type_code"), 1);
    model->EditSensor(QStringLiteral("Probe_is_used"), 1);
    model->EditSensor(QStringLiteral("Recording_rate"), 1000);
    model->EditSensor(QStringLiteral("Sampling_rate"), 500);
    model->Save();
    ASSERT_TRUE(pump([&] { return measures(id) > 0; })) << "the new sensor is never recorded";
    // The freezer's -18.25 is stored as -1825.
    EXPECT_EQ(scalar(QStringLiteral("SELECT Measure_value FROM Measure WHERE Probe_id=%1").arg(id)).toString(),
              "-1825"); // raw units of the measure type

    ASSERT_GT(measures(20), 0);
    model->SelectSensor(model->Sensors().RowOfKey(20));
    dialogs.expectQuestion(QStringLiteral("Biztosan törli a szenzort?"), mrYes);
    model->DeleteSensor();
    // Deleting the sensor removes its measurements at once and drops it from the lists.
    EXPECT_EQ(measures(20), 0);
    EXPECT_EQ(lists.FindSensor(20), nullptr);
    const int later = measures(id);
    // The new sensor keeps being recorded, three or more further rows, while sensor 20 gets none.
    ASSERT_TRUE(pump([&] { return measures(id) > later + 2; }));
    EXPECT_EQ(measures(20), 0);
}

TEST(ProbeSettingsEvents, CancellingTheConfirmationWritesNothingButTheEventsAreAlreadyDisabled)
{
    // No simulator runs here; the interface's port 1001 has no device behind it.
    ProbeSettingsFixture f;
    f.addInterface(1, QStringLiteral("logger"), 3, 4, 1001, 249);
    f.addSensor(10, 1, 5);
    // The task and event rows are also inserted into the database, so that the Event_is_used check
    // below has a row to read.
    f.exec(QStringLiteral("INSERT INTO Task (Task_id, Task_name, Task_type_code, Message_destination, Message_text) "
                          "VALUES (1, 'sms', 2, '+361', 'x')"));
    f.open();
    auto t = std::make_unique<TTask>();
    t->Task_id = 1;
    t->Task_type_code = ttSms;
    t->Message_destination = QStringLiteral("+361");
    f.events->AddTask(std::move(t));
    f.exec(QStringLiteral("INSERT INTO Event (Event_id, Event_name, Event_is_used) VALUES (4, 'e4', 1)"));
    auto e = std::make_unique<TEvent>(*f.events);
    e->Event_id = 4;
    e->Sensor_list.setCommaText(QStringLiteral("10"));
    e->Task_list.setCommaText(QStringLiteral("1"));
    f.events->AddEvent(std::move(e));
    int writes = 0;
    f.model->Ui.showProgress = [&](const QString&, const QString&, int) { ++writes; };
    // Answering false cancels the synchronisation at the confirmation step.
    f.model->Ui.confirmText = [](const QString&) { return false; };
    f.dialogs.expectQuestion(QStringLiteral("SMS-sel riasztó események"), mrYes);
    f.model->SyncEvents();
    EXPECT_EQ(writes, 0);
    EXPECT_FALSE(f.model->Configurator().Busy());
    // Event 4 was disabled in the database before the confirmation, so cancelling leaves it at 0.
    EXPECT_EQ(f.scalar(QStringLiteral("SELECT Event_is_used FROM Event WHERE Event_id=4")).toInt(), 0);
    // The block keeps the records for the next write.
    EXPECT_EQ(quint8(f.model->Configurator().Block()[dsblock::EventOffset(1) + dsblock::event::Enabled]), 1);
}

// No event is defined at all, so nothing can be placed in the block: the message appears and no
// progress is opened.
TEST(ProbeSettingsEvents, NoPlaceableEventShowsTheMessageAndWritesNothing)
{
    ProbeSettingsFixture f;
    f.addInterface(1, QStringLiteral("logger"), 3, 4, 1001, 249);
    f.addSensor(10, 1, 5);
    f.open();
    int writes = 0;
    f.model->Ui.showProgress = [&](const QString&, const QString&, int) { ++writes; };
    f.dialogs.expectQuestion(QStringLiteral("SMS-sel riasztó események"), mrYes);
    f.dialogs.expectMessage(QStringLiteral("Nem találtam a hardver által támogatott eseményt"));
    f.model->SyncEvents();
    EXPECT_EQ(writes, 0);
}

} // namespace
