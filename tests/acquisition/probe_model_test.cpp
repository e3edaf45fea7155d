// Interfaces and sensors loaded from a local database and from the configuration
// file, their links and timers; recording into a real database.

#include "acquisition_fixture.h"

#include "acquisition/long_timer.h"
#include "acquisition/weather_station.h"
#include "devproto/binary_params.h"
#include "devproto/flash_manager.h"
#include "link/vbt_comms.h"
#include "store/connection_string.h"
#include "store/data_module.h"
#include "store/db_check.h"
#include "store/sql_query.h"

#include <QFileInfo>

#include <set>

using namespace cvx;
using namespace cvx::test;

namespace {

// Fixture that runs the acquisition model on a database created fresh in the test's home folder.
// It opens a TfDM on the fixture's virtual time and hands its main connection to the acquisition
// object. The interface and sensor rows each test needs are inserted through exec.
class DbModelTest : public AcquisitionTest {
protected:
    DbModelTest()
    {
        const QString conn = LocalConnectionString(home.file(QStringLiteral("acq.db")));
        QString error;
        created = CreateLocalDatabase(conn, &error);
        // EXPECT rather than ASSERT: a constructor cannot return early, so a failure is reported
        // and the fixture goes on.
        EXPECT_TRUE(created) << error.toStdString();
        dm = std::make_unique<TfDM>(time);
        EXPECT_TRUE(dm->OpenMainConnection(conn, &error)) << error.toStdString();
        acq->SetDatabase(&dm->conMainConnection, dm.get());
    }
    // The acquisition object is reset first because it saves through the connection. Resetting dm
    // first would leave it nothing to save through.
    ~DbModelTest() override
    {
        acq.reset(); // saves through the connection
        dm.reset();
    }
    // Runs one statement and fails the test with the statement and the error text. As an ASSERT in
    // a void helper, it returns only from this helper.
    void exec(const QString& sql)
    {
        auto c = dm->conMainConnection.NewCommand(sql);
        QString error;
        ASSERT_TRUE(c->Execute(nullptr, &error)) << sql.toStdString() << ": " << error.toStdString();
    }
    QVariant scalar(const QString& sql)
    {
        // Flushes buffered measurements first, so queries see rows that are written lazily. The
        // result is a null QVariant when the query fails or returns no row.
        dm->FlushMeasurements();
        auto q = dm->conMainConnection.NewQuery(sql);
        return q->Open() && !q->Eof() ? q->Value(0) : QVariant();
    }
    // Inserts an interface row with a fixed baud rate of 9600. The arguments fill the placeholders
    // in column order: address, Last_RecID, Is_used, then Relekezeles. relayLines therefore goes
    // last even though it comes before used in the parameter list.
    void addInterfaceRow(int id, const QString& name, int server, int protocol, const QString& ip, int port,
                         int interval, int address = 1, int lastRecId = 0, int relayLines = 0, int used = 1)
    {
        exec(QStringLiteral("INSERT INTO Probe_type (Probe_type_id, Probe_type_name, Server_type_code, "
                            "Protocol_type_code, IP, Port, Baudrate, Polling_interval, Probe_type_address, Last_RecID, "
                            "Is_used, Relekezeles) VALUES (%1, '%2', %3, %4, '%5', %6, 9600, %7, %8, %9, %10, %11)")
                 .arg(id)
                 .arg(name)
                 .arg(server)
                 .arg(protocol)
                 .arg(ip)
                 .arg(port)
                 .arg(interval)
                 .arg(address)
                 .arg(lastRecId)
                 .arg(used)
                 .arg(relayLines));
    }
    // Inserts a sensor row named "sensor N" after its identifier, because %1 appears twice; the
    // log checks rely on these names. Graph shift and amplitude are always 3 and 1.5.
    void addSensorRow(int id, int iface, int type, int address, int relayNumber = 1, int invert = 0,
                      int recording = 60000, int sampling = 2000, int used = 1)
    {
        exec(QStringLiteral("INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, Probe_address, Probe_is_used, "
                            "Sensor_type_code, Recording_rate, Sampling_rate, Relay_number, Graph_shift, Graph_amp, "
                            "Invert_relay) VALUES (%1, 'sensor %1', %2, %3, %4, %5, %6, %7, %8, 3, 1.5, %9)")
                 .arg(id)
                 .arg(iface)
                 .arg(address)
                 .arg(used)
                 .arg(type)
                 .arg(recording)
                 .arg(sampling)
                 .arg(relayNumber)
                 .arg(invert));
    }

    bool created = false;
    std::unique_ptr<TfDM> dm;
};

TEST_F(DbModelTest, LoadAllBuildsAndWiresTheModelAndSkipsBrokenRows)
{
    // Six interface rows. Server type 9 (row 12) is rejected, so five interfaces load. Of the
    // seven sensors, 3 has unknown type 99, 4 points at missing interface 99, and 6 points at
    // rejected interface 12, which leaves four.
    addInterfaceRow(7, QStringLiteral("Szerver/1: B"), 2, 1, QStringLiteral("127.0.0.1"), 4001, 2000);
    addInterfaceRow(8, QStringLiteral("soros"), 4, 1, QStringLiteral("10.0.0.9"), 3, 6000, 1, 0, 1);
    addInterfaceRow(9, QStringLiteral("logger"), 3, 4, QStringLiteral("127.0.0.1"), 4002, 60000, 249, 100);
    addInterfaceRow(10, QStringLiteral("snmp"), 1, 3, QStringLiteral("127.0.0.1:1161"), 161, 10000);
    addInterfaceRow(11, QStringLiteral("dov"), 1, 2, QStringLiteral("127.0.0.1"), 4003, 2000);
    addInterfaceRow(12, QStringLiteral("broken"), 9, 1, QStringLiteral("127.0.0.1"), 4004, 2000);
    addSensorRow(1, 7, stTempHumidity, 5);
    addSensorRow(2, 7, stRelayPanel, 20, /*relay number*/ 0, /*invert*/ 1);
    addSensorRow(3, 7, 99, 6);
    addSensorRow(4, 99, stTempHumidity, 7);
    addSensorRow(5, 9, stWeatherStation, 6);
    addSensorRow(6, 12, stTempHumidity, 8);
    addSensorRow(7, 10, stSNMPClimate, 3);
    int purged = 0;
    // Counts calls to the relay list purge hook; a single LoadAll must call it exactly once.
    acq->Hooks.PurgeTaskRelayLists = [&] { ++purged; };

    acq->LoadAll();

    ASSERT_EQ(lists.Interfaces.size(), 5u);
    ASSERT_EQ(lists.Sensors.size(), 4u);
    EXPECT_TRUE(log.contains(QStringLiteral("5 csatoló beolvasva.")));
    EXPECT_TRUE(log.contains(QStringLiteral("4 szenzor beolvasva.")));
    EXPECT_TRUE(log.contains(Fmt("errUnknownServerType", 12, QStringLiteral("broken"), 9)));
    EXPECT_TRUE(log.contains(Fmt("errUnknownSensorType", 3, QStringLiteral("sensor 3"), 99)));
    EXPECT_TRUE(log.contains(Fmt("errSensorInterfaceMissing", 4, QStringLiteral("sensor 4"), 99)));
    EXPECT_TRUE(log.contains(Fmt("errSensorInterfaceMissing", 6, QStringLiteral("sensor 6"), 12)));
    EXPECT_EQ(purged, 1);
    EXPECT_FALSE(acq->Loading());

    TProbe* tcp = lists.FindInterface(7);
    ASSERT_TRUE(tcp);
    EXPECT_EQ(tcp->SensorType, -1);
    EXPECT_TRUE(tcp->isInterface());
    EXPECT_EQ(tcp->Link->Host, "127.0.0.1");
    EXPECT_EQ(tcp->Link->Port, 4001);
    EXPECT_EQ(tcp->Link->PollTimerInterval, 2000);
    EXPECT_TRUE(tcp->Link->Pollingolo);
    EXPECT_EQ(tcp->Link->PollCmd, "c");
    EXPECT_FALSE(tcp->Link->MindenNaplozasa);
    EXPECT_EQ(tcp->Link->VBTMode(), PMDecodeBothEncodeVBT);
    EXPECT_EQ(tcp->LoggerLink->PortOwner, tcp->Link.get());
    EXPECT_EQ(tcp->LoggerLink->VBTAddress, 1u);
    // The comm log file name is the identifier in three digits followed by the name, with '/' and
    // ':' replaced by '_': "Szerver/1: B" becomes "007 Szerver_1_ B.commlog", placed in the home
    // folder.
    EXPECT_EQ(QFileInfo(tcp->CommLog->LogFile).fileName(), "007 Szerver_1_ B.commlog");
    EXPECT_EQ(QFileInfo(tcp->CommLog->LogFile).absolutePath(), QFileInfo(home.path()).absoluteFilePath());
    EXPECT_EQ(tcp->CommLog->LogLimit, 50'000'000);
    EXPECT_TRUE(tcp->CommLog->Logging);
    EXPECT_EQ(tcp->Link->LogWriter, tcp->CommLog.get());
    EXPECT_EQ(tcp->MeasureGap, 2000);

    TProbe* serial = lists.FindInterface(8);
    // Server type 4 is the serial bridge. Its host stays empty, the port field holds the port
    // number, the fixed 9600 becomes the baud rate, and Relekezeles 1 turns on relay control on
    // the serial port.
    EXPECT_TRUE(serial->Link->Host.isEmpty()) << "a serial bridge has no host";
    EXPECT_EQ(serial->Link->Port, 3);
    EXPECT_EQ(serial->Link->Baud, 9600);
    EXPECT_TRUE(serial->Link->ReleVezerlesSorosPorton);

    // Server type 3 with protocol 4 is the data logger at VBT address 249. Because it carries a
    // weather station sensor, its poll timeout is 20 000 ms.
    TProbe* logger = lists.FindInterface(9);
    EXPECT_FALSE(logger->Link->Pollingolo) << "the logger polls its sensors itself";
    EXPECT_TRUE(logger->Link->MindenNaplozasa);
    EXPECT_EQ(logger->Link->VBTMode(), PMDecodeBothEncodeVBTW);
    EXPECT_EQ(logger->LoggerLink->VBTAddress, 249u);
    EXPECT_EQ(logger->Link->Timeout_Poll, 20'000) << "a weather station answers slowly";

    // Protocol 3 (SNMP) opens no port and is not polled through the link. Protocol 2 turns on
    // DOV-to-VBT translation and raw data logging.
    TProbe* snmp = lists.FindInterface(10);
    EXPECT_FALSE(snmp->Link->Pollingolo);
    EXPECT_TRUE(snmp->Link->NoPortOpen);
    TProbe* dov = lists.FindInterface(11);
    EXPECT_TRUE(dov->Link->DOV_to_VBT);
    EXPECT_TRUE(dov->Link->Log_Raw_Data);

    TProbe* th = lists.FindSensor(1);
    ASSERT_TRUE(th);
    // A sensor shares its interface's link as port owner, polls at its own VBT address and takes
    // the interface's polling interval.
    EXPECT_EQ(th->ParentInterface, tcp);
    EXPECT_EQ(th->ServerType, 2);
    EXPECT_EQ(th->ProtocolType, 1);
    EXPECT_EQ(th->Link->PortOwner, tcp->Link.get());
    EXPECT_EQ(th->Link->VBTAddress, 5u);
    EXPECT_EQ(th->Link->PollCmd, "c");
    EXPECT_EQ(th->Link->PollAns, "AITGD");
    EXPECT_EQ(th->PollInterval, 2000);
    EXPECT_EQ(th->RecordingRate, 60000);
    EXPECT_EQ(th->GraphShift, 3);
    EXPECT_DOUBLE_EQ(th->GraphAmp, 1.5);
    EXPECT_TRUE(th->AveragesReady);
    // Until a measurement arrives, raw values hold NoValueMarker.
    EXPECT_EQ(th->RawValues[mtT], NoValueMarker);

    TProbe* relay = lists.FindSensor(2);
    // Relay number 0 becomes relay index 0.
    EXPECT_EQ(relay->RelayIndex, 0) << "relay number 0 counts as relay 1";
    EXPECT_TRUE(relay->InvertRelay);
    // A relay panel's link has no port owner. The interface's panel timer polls it with CRLGS
    // followed by the relay index byte, and it can be found by its address on the interface.
    EXPECT_EQ(relay->Link->PortOwner, nullptr);
    EXPECT_EQ(relay->Link->PollCmd, QByteArray("CRLGS") + char(0));
    EXPECT_EQ(lists.FindSensorByAddress(tcp, 20), relay);

    TProbe* ws = lists.FindSensor(5);
    EXPECT_EQ(ws->Link->PollCmd, QByteArray("CWSRM") + char(0x46) + char(0x03) + char(2) + char(0));
    EXPECT_EQ(ws->Link->PollAns, "AWSRM");
    ASSERT_TRUE(ws->Weather);
    // A weather station starts with ReadIndex -1.
    EXPECT_EQ(ws->Weather->ReadIndex, -1);

    EXPECT_EQ(lists.FindSensor(-1), nullptr);
    // Sensor 3 was rejected, so it cannot be found, just like identifier -1.
    EXPECT_EQ(lists.FindSensor(3), nullptr);
}

TEST_F(DbModelTest, WithoutAnyInterfaceNoSensorIsRead)
{
    // Protocol 7 is unknown, so no interface loads. With no interface, sensors are not read at
    // all, and not even the missing-interface error is logged for them.
    addInterfaceRow(1, QStringLiteral("broken"), 2, 7, QStringLiteral("h"), 1, 1000);
    addSensorRow(1, 1, stTempHumidity, 5);
    acq->LoadAll();
    EXPECT_TRUE(lists.Interfaces.empty());
    EXPECT_TRUE(lists.Sensors.empty());
    EXPECT_TRUE(log.contains(Fmt("errUnknownProtocolType", 1, QStringLiteral("broken"), 7)));
    EXPECT_TRUE(log.contains(QStringLiteral("0 szenzor beolvasva.")));
    EXPECT_FALSE(log.contains(Fmt("errSensorInterfaceMissing", 1, QStringLiteral("sensor 1"), 1)));
}

TEST_F(DbModelTest, ReloadTakesTheChangedRowAndActivatesAgain)
{
    addInterfaceRow(1, QStringLiteral("a"), 2, 1, QStringLiteral("127.0.0.1"), 4001, 2000);
    addInterfaceRow(2, QStringLiteral("b"), 2, 1, QStringLiteral("127.0.0.1"), 4002, 2000);
    addSensorRow(1, 1, stTempHumidity, 5);
    acq->LoadAll();
    acq->StartAll();
    TProbe* s = lists.FindSensor(1);
    ASSERT_TRUE(s->Link->Active());
    EXPECT_TRUE(lists.FindInterface(1)->Link->Active());

    // Moves sensor 1 to interface 2 at address 9 and changes its name and recording rate. Reload
    // must unregister it from interface 1's client list, register it with interface 2's link and
    // leave it active.
    exec(QStringLiteral("UPDATE Probe SET Probe_type_id=2, Probe_address=9, Recording_rate=5000, "
                        "Probe_name='renamed' WHERE Probe_id=1"));
    ASSERT_TRUE(acq->Reload(*s));
    EXPECT_EQ(s->Name, "renamed");
    EXPECT_EQ(s->RecordingRate, 5000);
    EXPECT_EQ(s->ParentInterface, lists.FindInterface(2));
    EXPECT_EQ(s->Link->PortOwner, lists.FindInterface(2)->Link.get());
    EXPECT_TRUE(s->Link->Active());
    EXPECT_TRUE(lists.FindInterface(2)->Link->Clients().contains(s->Link.get()));
    EXPECT_FALSE(lists.FindInterface(1)->Link->Clients().contains(s->Link.get()));

    // Reload of a row marked unused leaves the sensor inactive. Reload of a deleted row returns
    // false.
    exec(QStringLiteral("UPDATE Probe SET Probe_is_used=0 WHERE Probe_id=1"));
    ASSERT_TRUE(acq->Reload(*s));
    EXPECT_FALSE(s->Link->Active()) << "an unused sensor stays inactive";

    exec(QStringLiteral("DELETE FROM Probe WHERE Probe_id=1"));
    EXPECT_FALSE(acq->Reload(*s));
}

TEST_F(DbModelTest, StartAllActivatesOnTheMasterOnly)
{
    addInterfaceRow(1, QStringLiteral("a"), 2, 1, QStringLiteral("127.0.0.1"), 4001, 2000);
    addInterfaceRow(2, QStringLiteral("unused"), 2, 1, QStringLiteral("127.0.0.1"), 4002, 2000, 1, 0, 0, 0);
    addSensorRow(1, 1, stTempHumidity, 5);
    addSensorRow(2, 1, stTempHumidity, 6, 1, 0, 60000, 2000, 0);
    acq->LoadAll();
    // Outside master mode StartAll activates nothing. In master mode only the used interface and
    // the used sensor become active.
    shellState().MasterMode = false;
    acq->StartAll();
    EXPECT_FALSE(lists.FindInterface(1)->Link->Active());
    EXPECT_FALSE(lists.FindInterface(1)->PanelTimer->isActive());
    shellState().MasterMode = true;
    acq->StartAll();
    EXPECT_TRUE(acq->Started());
    EXPECT_TRUE(lists.FindInterface(1)->Link->Active());
    EXPECT_TRUE(lists.FindInterface(1)->PanelTimer->isActive());
    // The logger link and the clock timer run only for a data logger.
    EXPECT_FALSE(lists.FindInterface(1)->LoggerLink->Active()) << "not a data logger";
    EXPECT_FALSE(lists.FindInterface(1)->ClockTimer->isActive());
    EXPECT_FALSE(lists.FindInterface(2)->Link->Active());
    EXPECT_TRUE(lists.FindSensor(1)->Link->Active());
    EXPECT_FALSE(lists.FindSensor(2)->Link->Active());
    // Deactivating the interface stops both its link and its panel timer.
    acq->Activate(*lists.FindInterface(1), false);
    EXPECT_FALSE(lists.FindInterface(1)->Link->Active());
    EXPECT_FALSE(lists.FindInterface(1)->PanelTimer->isActive());
}

TEST_F(DbModelTest, TemperatureWindowIsFilledFromStoredTemperatures)
{
    addInterfaceRow(1, QStringLiteral("a"), 2, 1, QStringLiteral("127.0.0.1"), 4001, 2000);
    addSensorRow(1, 1, stTempHumidity, 5);
    addSensorRow(2, 1, stVoltage, 6);
    // Formats a time some minutes in the past the way Measure_datetime is stored.
    const auto at = [&](int minutesAgo) {
        return now().addSecs(-60 * minutesAgo).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    };
    const auto row = [&](int probe, int mt, const QString& value, int minutesAgo) {
        exec(QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) "
                            "VALUES ('%1', %2, %3, '%4')")
                 .arg(value)
                 .arg(probe)
                 .arg(mt)
                 .arg(at(minutesAgo)));
    };
    // Only the 30-minute 2000 and the 10-minute 2200 enter the window. Average 2100, minimum 2000
    // and maximum 2200 show that the default window reaches past 30 minutes but not 200.
    row(1, mtT, QStringLiteral("2000"), 30);
    row(1, mtT, QStringLiteral("2100 "), 30); // same time: skipped
    row(1, mtT, QStringLiteral("2200"), 10);
    row(1, mtT, QStringLiteral("abc"), 5);    // not an integer: skipped
    row(1, mtT, QStringLiteral("3000"), 200); // older than the window
    row(1, mtH, QStringLiteral("9999"), 1);   // not a temperature
    row(2, mtT, QStringLiteral("1000"), 1);   // another sensor

    acq->LoadAll();
    TProbe* s = lists.FindSensor(1);
    EXPECT_TRUE(s->AveragesReady);
    EXPECT_EQ(s->TempWindow.Count(), 2);
    EXPECT_EQ(s->RawValues[mtTAv], 2100);
    EXPECT_EQ(s->RawValues[mtTMin], 2000);
    EXPECT_EQ(s->RawValues[mtTMax], 2200);
    EXPECT_TRUE(log.contains(
        QStringLiteral("Average temp. calculated for probe sensor 1. TOpen: 0 TRead: 0 Record count: 2")));
    EXPECT_FALSE(lists.FindSensor(2)->AveragesReady) << "a voltage sensor has no temperature window";

    // A 20-minute window keeps only the 10-minute row, so the count is 1 and the average is 2200.
    AverageWindowMinutes() = 20;
    acq->RefillAllTempWindows();
    EXPECT_EQ(s->TempWindow.Count(), 1);
    EXPECT_EQ(s->RawValues[mtTAv], 2200);
}

// All windows come from one read ordered by sensor: a sensor's rows must not spill into
// the next one's window, and the same moment at two sensors is two rows.
TEST_F(DbModelTest, EverySensorsWindowHoldsOnlyItsOwnRows)
{
    addInterfaceRow(1, QStringLiteral("a"), 2, 1, QStringLiteral("127.0.0.1"), 4001, 2000);
    addSensorRow(1, 1, stTempHumidity, 5);
    addSensorRow(3, 1, stTempHumidity, 7);
    addSensorRow(4, 1, stTempHumidity, 8, 1, 0, 60000, 2000, 0); // not used: no window
    const QString tenAgo = now().addSecs(-600).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    const QString fiveAgo = now().addSecs(-300).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    const auto row = [&](int probe, const QString& value, const QString& at) {
        exec(QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) "
                            "VALUES ('%1', %2, %3, '%4')")
                 .arg(value)
                 .arg(probe)
                 .arg(mtT)
                 .arg(at));
    };
    // The rows are inserted with sensors interleaved. Sensor 1 gets 2000, sensor 3 gets 3000 and
    // 3200 (average 3100, maximum 3200), unused sensor 4 gets no window, and sensor 9's row
    // matches no sensor.
    row(3, QStringLiteral("3000"), tenAgo);
    row(1, QStringLiteral("2000"), tenAgo);
    row(3, QStringLiteral("3200"), fiveAgo);
    row(4, QStringLiteral("9000"), fiveAgo);
    row(9, QStringLiteral("9900"), fiveAgo); // a sensor that is not loaded

    acq->LoadAll();
    TProbe* one = lists.FindSensor(1);
    TProbe* three = lists.FindSensor(3);
    ASSERT_TRUE(one && three);
    EXPECT_TRUE(one->AveragesReady);
    EXPECT_TRUE(three->AveragesReady);
    EXPECT_EQ(one->TempWindow.Count(), 1);
    EXPECT_EQ(one->RawValues[mtTAv], 2000);
    EXPECT_EQ(three->TempWindow.Count(), 2);
    EXPECT_EQ(three->RawValues[mtTAv], 3100);
    EXPECT_EQ(three->RawValues[mtTMax], 3200);
    EXPECT_FALSE(lists.FindSensor(4)->AveragesReady);
    EXPECT_EQ(lists.FindSensor(4)->TempWindow.Count(), 0);
    // Each filled sensor still logs its own line; an unused one none.
    EXPECT_TRUE(log.contains(QStringLiteral("Average temp. calculated for probe sensor 1. TOpen: 0 TRead: 0 Record count: 1")));
    EXPECT_TRUE(log.contains(QStringLiteral("Average temp. calculated for probe sensor 3. TOpen: 0 TRead: 0 Record count: 2")));
    EXPECT_FALSE(log.contains(QStringLiteral("for probe sensor 4.")));

    // One sensor reloaded on its own reads its own rows.
    row(1, QStringLiteral("2400"), fiveAgo);
    ASSERT_TRUE(acq->Reload(*one));
    EXPECT_EQ(one->TempWindow.Count(), 2);
    EXPECT_EQ(one->RawValues[mtTAv], 2200);
    EXPECT_EQ(three->TempWindow.Count(), 2);
}

TEST_F(DbModelTest, MeasurementsAreRecordedAndTheNewestRowsUpdatedInTheDatabase)
{
    addInterfaceRow(1, QStringLiteral("a"), 2, 1, QStringLiteral("127.0.0.1"), 4001, 2000);
    addSensorRow(1, 1, stTempHumidity, 5, 1, 0, 60000);
    acq->LoadAll();
    TProbe* s = lists.FindSensor(1);
    const QString t0 = now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    // The first answer stores six rows for this sensor, and LastRowIds keeps the identifier of the
    // temperature row for later updates.
    acq->HandleAnswer(*s, aitgd({2245, 415}), 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM Measure WHERE Probe_id=1")).toInt(), 6);
    EXPECT_EQ(scalar(QStringLiteral("SELECT Measure_value FROM Measure WHERE Measure_type_code=1")).toString(), "2245");
    EXPECT_EQ(scalar(QStringLiteral("SELECT Measure_id FROM Measure WHERE Measure_type_code=1")).toLongLong(),
              s->LastRowIds[mtT]);

    // 20 s is within the 60 000 ms recording rate, so the newest rows are updated in place: the
    // count stays 6 and the temperature row takes the new value and time.
    time.advance(20'000);
    const QString t1 = now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    acq->HandleAnswer(*s, aitgd({2300, 430}), 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM Measure WHERE Probe_id=1")).toInt(), 6);
    EXPECT_EQ(scalar(QStringLiteral("SELECT Measure_value FROM Measure WHERE Measure_type_code=1")).toString(), "2300");
    EXPECT_EQ(scalar(QStringLiteral("SELECT Measure_value FROM Measure WHERE Measure_type_code=2")).toString(), "430");
    EXPECT_EQ(scalar(QStringLiteral("SELECT Measure_datetime FROM Measure WHERE Measure_type_code=1")).toString(), t1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT Measure_value FROM Measure WHERE Measure_type_code=18")).toString(), "2272")
        << "the average of 22.45 and 23.00 is 22.725: 2272 (ties to even)";

    // 60 s after the first answer, a new set of six rows is added, making twelve. No row keeps the
    // first time, because every update moved it to t1.
    time.advance(40'000);
    acq->HandleAnswer(*s, aitgd({2400, 440}), 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM Measure WHERE Probe_id=1")).toInt(), 12);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM Measure WHERE Measure_datetime='%1'").arg(t0)).toInt(), 0)
        << "the first rows moved to the time of their last update";
}

TEST_F(DbModelTest, NothingIsStoredWhileRecordingIsSuspended)
{
    addInterfaceRow(1, QStringLiteral("a"), 2, 1, QStringLiteral("127.0.0.1"), 4001, 2000);
    addSensorRow(1, 1, stTempHumidity, 5);
    acq->LoadAll();
    // While recording is suspended, the value is still shown but no row is written.
    shellState().RecordingSuspended = true;
    acq->HandleAnswer(*lists.FindSensor(1), aitgd({2245, 415}), 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM Measure")).toInt(), 0);
    EXPECT_TRUE(lists.FindSensor(1)->HasValue(mtT));
}

TEST_F(DbModelTest, TheLastLoggerRecordIdentifierIsKeptInTheInterfaceRow)
{
    // Server type 3 creates a flash manager for the interface. It starts from Last_RecID 100 and
    // talks through the logger link; the interface and its sensor both resolve to it as their
    // owning flash manager.
    addInterfaceRow(1, QStringLiteral("logger"), 3, 1, QStringLiteral("127.0.0.1"), 4001, 60000, 249, 100);
    addSensorRow(1, 1, stTempHumidity, 5);
    acq->LoadAll();
    TProbe* logger = lists.FindInterface(1);
    ASSERT_TRUE(logger->FlashManager);
    EXPECT_EQ(logger->FlashManager->LastRecIDOnPC(), 100);
    EXPECT_EQ(logger->FlashManager->FirmwareType(), FMFWCorvalux);
    EXPECT_EQ(logger->FlashManager->VBTPort(), logger->LoggerLink.get());
    EXPECT_EQ(logger->OwningFlashManager(), logger->FlashManager.get());
    EXPECT_EQ(lists.FindSensor(1)->OwningFlashManager(), logger->FlashManager.get());

    // Record 101 follows 100 in sequence. Handling it writes the new identifier to the interface
    // row at once.
    QByteArray rec = IntToParam4(101) + EncodePackedDateTime(now()) + 'g' + char(5) + char(0) + le16(2000) + le16(400);
    rec.resize(21, '\0');
    acq->HandleLoggerEvent(*logger, QByteArray("EELDL") + rec, 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT Last_RecID FROM Probe_type WHERE Probe_type_id=1")).toInt(), 101);
    logger->FlashManager->SetLastRecIDOnPC(140);
    // Clearing the lists destroys the interface, which saves the 140 set just before.
    lists.Clear(); // destroying the interface saves its identifier
    EXPECT_EQ(scalar(QStringLiteral("SELECT Last_RecID FROM Probe_type WHERE Probe_type_id=1")).toInt(), 140);
}

// ------------------------------------------------------------------ ini-file mode

TEST_F(AcquisitionTest, IniFileModeNumbersEntriesFromOneAndSkipsBrokenOnes)
{
    // Interfaces are numbered by their key index from 1. INTERFACE3 has type 42 and is rejected.
    // SENSOR2 hangs on that rejected interface and SENSOR3 has type 0, so only sensors 1 and 4
    // load.
    writeFile(home.iniPath(), "[INTERFACES]\n"
                              "INTERFACE1_NAME=first\nINTERFACE1_TIPUS=2\nINTERFACE1_PROTOKOL=1\nINTERFACE1_PORT=4001\n"
                              "INTERFACE1_IP=127.0.0.1\nINTERFACE1_INTERVAL=3000\n"
                              "INTERFACE2_NAME=serial\nINTERFACE2_TIPUS=4\nINTERFACE2_PORT=101\nINTERFACE2_IP=1.2.3.4\n"
                              "INTERFACE3_NAME=bad\nINTERFACE3_TIPUS=42\n"
                              "[SENSORS]\n"
                              "SENSOR1_NAME=rack\nSENSOR1_INTERFACE=1\nSENSOR1_TYPE=5\nSENSOR1_ADDRESS=7\n"
                              "SENSOR2_NAME=lost\nSENSOR2_INTERFACE=3\nSENSOR2_TYPE=4\n"
                              "SENSOR3_NAME=odd\nSENSOR3_INTERFACE=2\nSENSOR3_TYPE=0\n"
                              "SENSOR4_NAME=door\nSENSOR4_INTERFACE=2\nSENSOR4_TYPE=9\nSENSOR4_ADDRESS=3\n");
    // No database, so everything is read from the ini file.
    acq->SetDatabase(nullptr, nullptr);
    acq->LoadAll();
    ASSERT_EQ(lists.Interfaces.size(), 2u);
    ASSERT_EQ(lists.Sensors.size(), 2u);
    EXPECT_EQ(lists.Interfaces[0]->Id, 1);
    EXPECT_EQ(lists.Interfaces[1]->Id, 2);
    EXPECT_TRUE(lists.Interfaces[1]->Link->Host.isEmpty());
    EXPECT_EQ(lists.Interfaces[1]->Link->Port, 101) << "the link maps 101 to /dev/ttyUSB1";
    TProbe* rack = lists.FindSensor(1);
    ASSERT_TRUE(rack);
    EXPECT_EQ(rack->ParentInterface, lists.FindInterface(1));
    EXPECT_EQ(rack->Address, 7);
    // With no interval of its own, the sensor polls at its interface's 3000 ms.
    EXPECT_EQ(rack->PollInterval, 3000);
    EXPECT_TRUE(rack->IsUsed);
    EXPECT_TRUE(rack->AveragesReady) << "no database: an empty window is all there is";
    EXPECT_EQ(lists.FindSensor(4)->ParentInterface, lists.FindInterface(2));
    EXPECT_TRUE(log.contains(QStringLiteral("2 csatoló beolvasva.")));
    EXPECT_TRUE(log.contains(QStringLiteral("2 szenzor beolvasva.")));

    // A measurement without a database is shown, not stored.
    acq->HandleAnswer(*rack, aitgd({2000, 500}) + le32(101325), 0);
    EXPECT_TRUE(rack->HasValue(mtP));
    EXPECT_TRUE(store.adds.empty());
}

// ------------------------------------------------------------------ interface timers

TEST(LongTimer, FiresAfterAPeriodBeyondThirtyTwoBits)
{
    // 3 600 000 minutes is 216 000 000 000 ms, beyond a 32-bit int. The timer keeps the full
    // deadline, reports int's maximum as its interval and waits in steps of at most MaxStepMs.
    ManualTimeService time;
    int fired = 0;
    LongTimer t(time, [&] { ++fired; });
    const qint64 period = 3'600'000LL * 60'000; // the configuration default, 3 600 000 minutes
    t.setLongInterval(period);
    t.start();
    const qint64 start = time.tickMs();
    EXPECT_EQ(t.deadlineTick(), start + period);
    EXPECT_EQ(t.interval(), std::numeric_limits<int>::max());
    EXPECT_LE(time.msUntilNextTimer(), LongTimer::MaxStepMs);
    time.advance(period - 1);
    EXPECT_EQ(fired, 0);
    // It fires exactly at the deadline and, being repeating, moves the next deadline a full period
    // on.
    time.advance(1);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(t.deadlineTick(), start + 2 * period);
    t.stop();
    time.advance(2 * period);
    EXPECT_EQ(fired, 1);

    // A single-shot start of 5 ms fires once and leaves the timer inactive.
    t.setSingleShot(true);
    t.start(5);
    time.advance(20);
    EXPECT_EQ(fired, 2);
    EXPECT_FALSE(t.isActive());
}

TEST_F(AcquisitionTest, RestartAndClockTimersBroadcastTheirCommands)
{
    // A 2-minute restart interval gives a 120 000 ms period. The restart goes out as CSYRS
    // broadcast to 255 without asking for an acknowledgement.
    shellState().Restart_everything_interval_minutes = 2;
    transports.autoConnect = true;
    TProbe& logger = addInterface(1, svBridgeWithLogger, ptVBT, 60000);
    acq->StartAll();
    ASSERT_TRUE(logger.Link->Connected());
    EXPECT_TRUE(logger.LoggerLink->Active());
    EXPECT_TRUE(logger.ClockTimer->isActive());
    EXPECT_EQ(static_cast<LongTimer&>(*logger.RestartTimer).longInterval(), 120'000);
    time.advance(120'000);
    auto frames = framesOn(*transports.tcp);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, "CSYRS");
    EXPECT_EQ(frames[0].to, 255u);
    EXPECT_EQ(frames[0].info, nem_kerek_nyugtat);

    // By 300 s the second restart (at 240 s) and the five-minute clock frame have gone out, in
    // that order: three frames in all.
    time.advance(180'000); // 300 s: the clock, and the second restart at 240 s
    frames = framesOn(*transports.tcp);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].data, "CSYRS");
    EXPECT_EQ(frames[2].data, QByteArray("CRTSC") + EncodePackedDateTime(now()));
    EXPECT_EQ(frames[2].to, 255u);
}

TEST_F(AcquisitionTest, RestartPeriodOfTheDefaultConfigurationIsKeptWhole)
{
    TProbe& iface = addInterface(1);
    acq->StartAll();
    EXPECT_TRUE(iface.RestartTimer->isActive());
    // The default restart period is kept whole as 3 600 000 minutes in milliseconds. An interval
    // of 0 takes effect at the next activation and leaves the timer off.
    EXPECT_EQ(static_cast<LongTimer&>(*iface.RestartTimer).longInterval(), 3'600'000LL * 60'000);
    shellState().Restart_everything_interval_minutes = 0;
    acq->Activate(iface, false);
    acq->Activate(iface, true);
    EXPECT_FALSE(iface.RestartTimer->isActive()) << "0 switches it off";
}

TEST_F(AcquisitionTest, PanelTimerPollsRelayPanelsThroughTheInterfaceLink)
{
    transports.autoConnect = true;
    TProbe& iface = addInterface(1, svDeviceServer, ptVBT, 2000);
    TProbe& panel = addSensor(2, 1, stRelayPanel, 20);
    // Relay index 3 is the byte sent after CRLGS.
    panel.RelayIndex = 3;
    TProbe& unused = addSensor(3, 1, stInputPanel, 21);
    unused.IsUsed = false;
    acq->StartAll();
    EXPECT_FALSE(panel.Link->Active()) << "a panel's own link only carries its address";
    // The panel timer fires at 2000 ms; the extra 5 ms lets the queued poll go out on the line.
    time.advance(2000);
    time.advance(5);
    auto frames = framesOn(*transports.tcp);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().data, QByteArray("CRLGS") + char(3));
    EXPECT_EQ(frames.back().to, 20u);
    // The panel answers: its state arrives through the poll's read handler.
    TVBTProtocol device;
    device.VBTMode = PMVBTOnly;
    device.Cimzett = 250;
    device.Felado = 20;
    device.Felado_rovid_cim = 20;
    device.CsomagSorszam = quint8(frames.back().serial);
    transports.tcp->feed(device.EncodeFrame(QByteArray("ARLGS") + char(1)));
    time.advance(2);
    EXPECT_EQ(panel.RawValues[mtRState], 1);
    for (const auto& f : framesOn(*transports.tcp))
        EXPECT_NE(f.to, 21u) << "an unused panel is not asked";
    EXPECT_EQ(iface.Link->QueueCount(), 0);
}

TEST_F(AcquisitionTest, DestroyingASensorWithdrawsItsWaitingPanelPolls)
{
    // The interface never connects, so each panel timer tick leaves one waiting poll per used
    // panel.
    TProbe& iface = addInterface(1, svDeviceServer, ptVBT, 1000); // never connects: polls wait
    addSensor(2, 1, stRelayPanel, 20);
    addSensor(3, 1, stRelayPanel, 21);
    acq->StartAll();
    time.advance(1000);
    ASSERT_EQ(iface.Link->QueueCount(), 2);
    // Erasing the sensor destroys it, which removes its waiting poll; only address 21's stays.
    lists.Sensors.erase(lists.Sensors.begin()); // sensor 2 goes
    ASSERT_EQ(iface.Link->QueueCount(), 1);
    EXPECT_EQ(iface.Link->QueuedPacket(0)->Address, 21u);
}

TEST_F(AcquisitionTest, SnmpTimerMarksTheInterfacesSensorsPending)
{
    // Only the SNMP interface runs an SNMP timer. When it fires, it marks its own used sensors
    // pending and leaves unused ones and other interfaces' sensors alone.
    TProbe& snmp = addInterface(1, svDeviceServer, ptSNMP, 10'000);
    TProbe& a = addSensor(2, 1, stSNMPClimate, 1);
    TProbe& b = addSensor(3, 1, stSNMPClimate, 2);
    b.IsUsed = false;
    addInterface(4);
    TProbe& other = addSensor(5, 4, stTempHumidity, 1);
    acq->StartAll();
    EXPECT_TRUE(snmp.SnmpTimer->isActive());
    EXPECT_FALSE(lists.FindInterface(4)->SnmpTimer->isActive());
    time.advance(10'000);
    EXPECT_TRUE(a.PollPending);
    EXPECT_FALSE(b.PollPending);
    EXPECT_FALSE(other.PollPending);
}

} // namespace

TEST_F(AcquisitionTest, PanelTimerAsksEachInterfacesOwnPanelsAsTheyAreNow)
{
    TProbe& a = addInterface(1, svDeviceServer, ptVBT, 1000); // never connects: polls wait
    TProbe& b = addInterface(2, svDeviceServer, ptVBT, 1000);
    addSensor(3, 1, stRelayPanel, 20);
    addSensor(4, 2, stRelayPanel, 30);
    TProbe& plain = addSensor(5, 1, 4, 40); // a temperature sensor
    acq->StartAll();
    time.advance(1000);
    // Collects the addresses of an interface's waiting polls; as a set, a panel polled twice
    // counts once.
    auto queued = [](TProbe& iface) {
        std::set<quint32> to;
        for (int i = 0; i < iface.Link->QueueCount(); ++i)
            to.insert(iface.Link->QueuedPacket(i)->Address);
        return to;
    };
    EXPECT_EQ(queued(a), (std::set<quint32>{20}));
    EXPECT_EQ(queued(b), (std::set<quint32>{30}));

    // Sensor 5 becomes a panel in place (the list keeps its length); sensor 4 goes and
    // another panel of interface 2 takes its place in the count.
    IniSensorEntry e;
    e.number = 5;
    e.name = QStringLiteral("s5");
    e.interfaceNumber = 1;
    e.type = stInputPanel;
    e.address = 41;
    // Reloads sensor 5 from an ini entry as an input panel at address 41 on interface 1. The
    // sensor list keeps its length.
    ASSERT_TRUE(acq->LoadSensorFromIni(plain, e));
    // Erasing index 1 destroys sensor 4 and withdraws its poll to 30. Sensor 6 then adds a panel
    // at 31 on interface 2.
    lists.Sensors.erase(lists.Sensors.begin() + 1);
    addSensor(6, 2, stRelayPanel, 31);
    time.advance(1000);
    // The next tick builds each interface's polls from the panels it has now: 41 is added to
    // interface 1, and interface 2 holds only 31.
    EXPECT_EQ(queued(a), (std::set<quint32>{20, 41}));
    EXPECT_EQ(queued(b), (std::set<quint32>{31}));
}
