// Sensor calibration: the byte conversions as tables, the model and window on virtual
// time over an in-memory line with a scripted sensor behind it, and the whole exchange
// against the device simulator through a running link.

#include "../link/fake_transport.h"
#include "expected_dialogs.h"
#include "ui_fixture.h"
#include "link_wait.h"
#include "test_support.h"
#include "vbtsim_process.h"

#include "acquisition/acquisition.h"
#include "acquisition/probe_lists.h"
#include "link/vbt_comms.h"
#include "link/vbt_protocol.h"
#include "platform/manual_time_service.h"
#include "shell/catalogue.h"
#include "shell/config_file.h"
#include "shell/conventions.h"
#include "shell/shell_state.h"
#include "ui/models/calibration.h"
#include "ui/windows/calibration_window.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

using namespace cvx;
using namespace cvx::test;

namespace {

// Spaces are stripped before decoding, so "38 FF" gives the two bytes 0x38 0xFF and an empty text
// gives an empty array.
QByteArray hexBytes(const char* text) { return QByteArray::fromHex(QByteArray(text).replace(' ', "")); }
// Lower-case hex with single spaces, so a failed byte comparison prints readable pairs such as "0c
// 00" instead of raw bytes.
std::string hexText(const QByteArray& b) { return b.toHex(' ').toStdString(); }

// ---- byte conversions ---------------------------------------------------------------------

struct ReadCase {
    const char* name;
    int measureType;
    const char* bytes; // the answer's parameters
    qint64 raw;
    const char* text;
};
// Makes the test name and failure output show the case name rather than a dump of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class CalibrationRead : public ::testing::TestWithParam<ReadCase> {};

// Prefixing "ASYRE" builds a complete answer, so the raw value must come from the two bytes after
// those five letters, low byte first and signed. Example: "38 FF" is 0xFF38, which is -200;
// temperature has two decimals, giving "-2,00 °C". The "no_bytes" case pins that an answer without
// parameters reads as 0.
TEST_P(CalibrationRead, ShowsTheSigned16BitParameterInTheUnitsOfTheType)
{
    const ReadCase& c = GetParam();
    // The Hungarian catalogue supplies the decimal comma in the value text and the message
    // template checked below, so it is selected before any formatting.
    Catalogue::instance().select(Catalogue::Hungarian);
    const qint64 raw = CalibrationRawOfAnswer(QByteArray("ASYRE") + hexBytes(c.bytes));
    EXPECT_EQ(raw, c.raw);
    EXPECT_EQ(CalibrationValueText(raw, c.measureType), QString::fromUtf8(c.text));
    EXPECT_EQ(Fmt("msgCalibValueIs", CalibrationValueText(raw, c.measureType)),
              QStringLiteral("A beállított kalibrációs érték: ") + QString::fromUtf8(c.text));
}

// Each unit has its own number of decimals: humidity 12 becomes "1,2", pressure 1000 becomes
// "1,000" and air speed 32767 becomes "327,67". The bytes "00 80" are 0x8000, the smallest signed
// 16-bit value, -32768.
INSTANTIATE_TEST_SUITE_P(Calibration, CalibrationRead,
                         ::testing::Values(ReadCase{"temperature_minus_2", mtT, "38 FF", -200, "-2,00 °C"},
                                           ReadCase{"humidity_1_2", mtH, "0C 00", 12, "1,2 %"},
                                           ReadCase{"pressure_1", mtP, "E8 03", 1000, "1,000 kpa"},
                                           ReadCase{"air_speed_largest", mtAV, "FF 7F", 32767, "327,67 m/s"},
                                           ReadCase{"air_speed_smallest", mtAV, "00 80", -32768, "-327,68 m/s"},
                                           ReadCase{"no_bytes", mtT, "", 0, "0,00 °C"}));

struct WriteCase {
    const char* name;
    int measureType;
    const char* text;
    // When a payload is given, it is the parameter address low byte first, then the byte count 02,
    // then the raw value low byte first.
    const char* payload; // after "CSYWE"; empty: refused
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class CalibrationWrite : public ::testing::TestWithParam<WriteCase> {};

// Parsing and conversion must both succeed before the frame is built. Example
// "humidity_truncated": "1,239" times 10 for one decimal is 12.39, truncated to 12, which is 0C
// 00. It goes to address 0C 00 (12) with count 02.
TEST_P(CalibrationWrite, SendsTheRawValueLowByteFirst)
{
    const WriteCase& c = GetParam();
    double value = 0;
    qint64 raw = 0;
    // The && short-circuits, so when the text does not parse, raw stays 0 and only the refusal is
    // checked.
    const bool ok = CalibrationNumber(QString::fromUtf8(c.text), &value) && CalibrationRawOf(value, c.measureType, &raw);
    // Refused cases print the raw value so that a conversion which wrongly succeeded shows what it
    // produced.
    if (*c.payload == '\0') {
        EXPECT_FALSE(ok) << "raw " << raw;
        return;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(hexText(CalibrationWriteCommand(c.measureType, raw)),
              hexText(QByteArray("CSYWE") + hexBytes(c.payload)));
}

// Worked values for temperature, scaled by 100 at address 0A: "-2,5" gives -250, that is 0xFF06,
// sent as "06 FF". "-0,019" gives -1.9, truncated toward zero to -1, sent as FF FF. "0,29" must
// give 29 (1D) even if the product lands just below 29 in binary. Pressure "1,5" times 1000 is
// 1500 (DC 05). Air speed "0,4" gives 40 (28). A type without a parameter goes to address FF
// unscaled. "400" gives 40000 and "-3276,9" humidity gives -32769, both outside two signed bytes,
// so both are refused.
INSTANTIATE_TEST_SUITE_P(
    Calibration, CalibrationWrite,
    ::testing::Values(WriteCase{"humidity_truncated", mtH, "1,239", "0C 00 02 0C 00"},
                      WriteCase{"temperature_negative", mtT, "-2,5", "0A 00 02 06 FF"},
                      WriteCase{"decimal_point_too", mtT, "-2.5", "0A 00 02 06 FF"},
                      WriteCase{"truncated_toward_zero", mtT, "-0,019", "0A 00 02 FF FF"},
                      WriteCase{"binary_noise_is_no_truncation", mtT, "0,29", "0A 00 02 1D 00"},
                      WriteCase{"pressure", mtP, "1,5", "08 00 02 DC 05"},
                      WriteCase{"air_speed", mtAV, "0,4", "0E 00 02 28 00"},
                      WriteCase{"no_parameter_of_its_own", mtU, "3", "FF 00 02 03 00"},
                      WriteCase{"largest", mtT, "327,67", "0A 00 02 FF 7F"},
                      WriteCase{"too_large_for_two_bytes", mtT, "400", ""},
                      WriteCase{"too_small_for_two_bytes", mtH, "-3276,9", ""},
                      WriteCase{"not_a_number", mtT, "sok", ""},
                      WriteCase{"empty", mtT, "", ""},
                      WriteCase{"the_no_number_mark", mtT, "-40000", ""}));

struct SuggestCase {
    const char* name;
    int measureType;
    double live;
    qint64 currentRaw;
    double reference;
    const char* text;
};
void PrintTo(const SuggestCase& c, std::ostream* os) { *os << c.name; }

class CalibrationSuggest : public ::testing::TestWithParam<SuggestCase> {};

TEST_P(CalibrationSuggest, IsTheReferenceLessTheUncalibratedValue)
{
    const SuggestCase& c = GetParam();
    EXPECT_EQ(ShortestDecimalText(CalibrationSuggestion(c.reference, c.live, c.currentRaw, c.measureType)),
              QString::fromUtf8(c.text));
}

INSTANTIATE_TEST_SUITE_P(Calibration, CalibrationSuggest,
                         ::testing::Values(SuggestCase{"issue_example", mtT, 23.40, -200, 22.1, "-3,3"},
                                           SuggestCase{"no_parameter_read", mtT, 23.40, NoValueMarker, 22.1, "-1,3"},
                                           SuggestCase{"half_down_to_even", mtH, 45.0, 0, 47.25, "2,2"},
                                           SuggestCase{"half_up_to_even", mtH, 45.0, 0, 47.35, "2,4"},
                                           SuggestCase{"already_right", mtT, 21.5, 150, 21.5, "1,5"}));

// ---- a sensor behind an in-memory line, on virtual time ------------------------------------

// Answers the frames the link writes for one address as a sensor with a parameter
// memory does: an acknowledgement when asked, then the answer.
class ScriptedSensor {
public:
    // Unwritten memory is 0xFF, so reading an unset address gives FF FF, which is -1. Offset 1
    // holds the restart seconds, offset 10 the temperature parameter (-200, that is -2.00) and
    // offset 12 the humidity parameter (0).
    ScriptedSensor(FakeTransports& transports, quint32 address) : transports_(transports), address_(address)
    {
        memory = QByteArray(256, char(0xFF));
        memory[1] = char(5);                                  // restart seconds
        memory.replace(10, 2, hexBytes("38 FF"));             // temperature -2.00
        memory.replace(12, 2, hexBytes("00 00"));             // humidity 0
    }

    // Every frame to this address, in order.
    std::vector<QByteArray> received;
    // Parameter memory, changed by every CSYWE request so tests can check what the device holds.
    QByteArray memory;
    // A silent sensor still records frames in received but sends neither acknowledgement nor
    // answer.
    bool silent = false;
    // Temperature in hundredths returned to each poll: 2340 is read as 23.40.
    int temperatureRaw = 2340;

    // Matches by prefix and is case-sensitive, so count("c") counts only the lower-case polls and
    // not the upper-case CSY requests.
    int count(const QByteArray& prefix) const
    {
        return int(std::count_if(received.begin(), received.end(),
                                 [&](const QByteArray& p) { return p.startsWith(prefix); }));
    }

    // Resumes at seen_, so across repeated calls each written frame is handled exactly once. Does
    // nothing until the link has opened its line.
    void serve()
    {
        FakeLine* line = transports_.line();
        if (!line)
            return;
        while (seen_ < line->writes.size()) {
            const QByteArray bytes = line->writes[seen_++].bytes;
            TVBTProtocol d;
            d.VBTMode = PMDecodeBothEncodeVBT;
            // The decoder accepts either encoding, so whatever the link writes can be decoded.
            // Frames with decode errors or for another address are skipped without being recorded.
            const QByteArray payload = d.DecodeFrame(bytes);
            if (d.ErrorCode() != 0 || d.Cimzett != address_)
                continue;
            received.push_back(payload);
            if (silent)
                continue;
            // The acknowledgement goes out before the answer, and both reuse the request's serial
            // number so the link can match them to the request.
            if (d.Info == kerek_nyugtat)
                send({}, pozitiv_nyugta, d.CsomagSorszam);
            if (const QByteArray answer = answerTo(payload); !answer.isEmpty())
                send(answer, nem_kerek_nyugtat, d.CsomagSorszam);
        }
    }

private:
    // A poll "c" is answered with "AITGD", the temperature low byte first and two fixed bytes. For
    // CSYRE and CSYWE, bytes 5 and 6 are the address low byte first and byte 7 is the count.
    // Shorter payloads read as address 0, count 0. Any other request, such as CSYRS, gets no
    // answer, only the acknowledgement if one was asked for.
    QByteArray answerTo(const QByteArray& p)
    {
        if (p == "c") {
            QByteArray a("AITGD");
            a += char(temperatureRaw & 0xFF);
            a += char((temperatureRaw >> 8) & 0xFF);
            return a + hexBytes("F4 01");
        }
        const int at = p.size() >= 8 ? quint8(p[5]) | (quint8(p[6]) << 8) : 0;
        const int n = p.size() >= 8 ? quint8(p[7]) : 0;
        if (p.startsWith("CSYRE"))
            return QByteArray("ASYRE") + memory.mid(at, n);
        if (p.startsWith("CSYWE")) {
            // The n bytes after the eight-byte header overwrite memory at the address, so a later
            // read returns them.
            memory.replace(at, n, p.mid(8, n));
            return "ASYWE";
        }
        return {};
    }
    // Frames go from the sensor's address to 250 and are fed into the fake TCP transport as
    // incoming bytes; nothing is sent while no TCP fake exists.
    void send(const QByteArray& payload, TInfo info, quint8 serial)
    {
        TVBTProtocol p;
        p.VBTMode = PMVBTOnly;
        p.Cimzett = 250;
        p.Felado = address_;
        p.Felado_rovid_cim = quint8(address_);
        p.Info = info;
        p.CsomagSorszam = serial;
        if (transports_.tcp)
            transports_.tcp->feed(p.EncodeFrame(payload));
    }

    FakeTransports& transports_;
    quint32 address_;
    size_t seen_ = 0;
};

// One interface polled every 2000 ms carries sensors 10, 11 and 12 at addresses 5, 6 and 7. Only
// address 5 is scripted, and sensor 12 starts unused, so used() begins as true, true, false. The
// first 10 ms let the connection open before a test begins.
class CalibrationModelTest : public ::testing::Test {
protected:
    CalibrationModelTest()
    {
        resetShellState();
        Catalogue::instance().select(Catalogue::Hungarian);
        shellState().MasterMode = true;
        shellState().LogFolder = home.path();
        transports.autoConnect = true;
        acq = std::make_unique<Acquisition>(time, lists, &transports);
        addInterface(1, 2000);
        addSensor(10, 1, 5);
        addSensor(11, 1, 6);
        addSensor(12, 1, 7);
        lists.FindSensor(12)->IsUsed = false;
        acq->StartAll();
        run(10);
    }
    ~CalibrationModelTest() override
    {
        // The acquisition is destroyed before the shell state is reset, so nothing it tears down
        // finds a state already reset.
        acq.reset();
        resetShellState();
    }

    // ASSERT_TRUE here only leaves this helper on failure; the failure is still recorded against
    // the test.
    void addInterface(int id, int interval)
    {
        IniInterfaceEntry e;
        e.number = id;
        e.name = QStringLiteral("if%1").arg(id);
        e.serverType = 2;
        e.protocol = 1;
        e.ip = QStringLiteral("127.0.0.1");
        e.port = 4001;
        e.interval = interval;
        auto p = std::make_unique<TProbe>();
        ASSERT_TRUE(acq->LoadInterfaceFromIni(*p, e));
        lists.Interfaces.push_back(std::move(p));
    }
    void addSensor(int id, int iface, int address)
    {
        IniSensorEntry e;
        e.number = id;
        e.name = QStringLiteral("s%1").arg(id);
        e.interfaceNumber = iface;
        e.type = stTempHumidity;
        e.address = address;
        auto p = std::make_unique<TProbe>();
        ASSERT_TRUE(acq->LoadSensorFromIni(*p, e));
        lists.Sensors.push_back(std::move(p));
    }
    // Virtual time in steps of a millisecond, the sensor answering as it goes.
    void run(int ms)
    {
        for (int i = 0; i < ms; ++i) {
            time.advance(1);
            sensor.serve();
            time.runDue();
        }
    }
    // Sensor 10 sits at address 5, the only address the scripted sensor answers.
    TProbe& calibrated() { return *lists.FindSensor(10); }
    TVBTComms& ifaceLink() { return *lists.FindInterface(1)->Link; }
    // Lists the IsUsed flags in list order, so tests can compare the whole set before, during and
    // after calibration.
    std::vector<bool> used() const
    {
        std::vector<bool> u;
        for (const auto& s : lists.Sensors)
            u.push_back(s->IsUsed);
        return u;
    }

    ManualTimeService time{QDateTime(QDate(2024, 5, 21), QTime(10, 0)), 1'000'000};
    FakeTransports transports{&time};
    TempHome home;
    CapturedMainLog log;
    ProbeLists lists;
    std::unique_ptr<Acquisition> acq;
    // Declared after transports, which it refers to, so transports is constructed first and
    // destroyed later.
    ScriptedSensor sensor{transports, 5};
};

// Showing the model sends two reads: one byte at address 1 for the restart seconds and two bytes
// at address 10 for the temperature parameter. The parameter text shows the querying message until
// the answer arrives.
TEST_F(CalibrationModelTest, OpeningReadsTheRestartTimeAndTheFirstParameter)
{
    ExpectedDialogs dialogs;
    CalibrationModel m(time, lists, calibrated());
    EXPECT_EQ(m.MeasureType(), 1);
    EXPECT_EQ(CalibrationModel::MeasureTypeChoices().size(), 20);
    EXPECT_EQ(CalibrationModel::MeasureTypeChoices().first(), QStringLiteral("hőmérséklet"));
    m.Show();
    EXPECT_EQ(m.ParameterText(), QStringLiteral("Kalibrációs paraméter lekérdezése..."));
    run(200);
    EXPECT_EQ(sensor.count(hexBytes("43 53 59 52 45 01 00 01")), 1) << "CSYRE 1, 1";
    EXPECT_EQ(sensor.count(hexBytes("43 53 59 52 45 0A 00 02")), 1) << "CSYRE 10, 2";
    EXPECT_EQ(m.RestartSeconds(), 5);
    EXPECT_EQ(calibrated().CalibRaw[mtT], -200);
    EXPECT_EQ(m.ParameterText(), QStringLiteral("A beállított kalibrációs érték: -2,00 °C"));

    // The other types read their own addresses, 255 for a type without a parameter.
    m.SelectMeasureType(mtP);
    // Both requests are sent even though the choice changes at once. Each answer lands in CalibRaw
    // for its own type, while the text is formatted with the type chosen when the answer arrives.
    m.SelectMeasureType(mtU);
    run(200);
    EXPECT_EQ(sensor.count(hexBytes("43 53 59 52 45 08 00 02")), 1);
    EXPECT_EQ(sensor.count(hexBytes("43 53 59 52 45 FF 00 02")), 1);
    // Address 255 was never written, so it reads as FF FF, which is -1.
    EXPECT_EQ(calibrated().CalibRaw[mtU], -1) << "the bytes 0xFF 0xFF";
    EXPECT_EQ(calibrated().CalibRaw[mtP], -1) << "kept, though no longer chosen";
    EXPECT_EQ(m.ParameterText(), QStringLiteral("A beállított kalibrációs érték: -1 V"))
        << "the pressure answer came while voltage was chosen: " << m.ParameterText().toStdString();
}

// Without a live value, Suggest clears the new-parameter field instead of computing from the
// no-value mark.
TEST_F(CalibrationModelTest, NoSuggestionWithoutALiveValue)
{
    ExpectedDialogs dialogs;
    calibrated().InvalidateValues();
    CalibrationModel m(time, lists, calibrated());
    m.Show();
    run(200);
    m.SetNewParameterText(QStringLiteral("1"));
    m.SetReferenceText(QStringLiteral("22,1"));
    m.Suggest();
    EXPECT_EQ(m.NewParameterText(), QString()) << "the no-value mark would have suggested about -19978";
}

// Poll answers update Values at once, but the measured text is only refreshed by a half-second
// timer. The loop waits up to about 2000 ms for a poll that carries 2412, which is 24.12.
TEST_F(CalibrationModelTest, TheLiveValueFollowsEveryHalfSecond)
{
    ExpectedDialogs dialogs;
    calibrated().InvalidateValues();
    CalibrationModel m(time, lists, calibrated());
    m.Show();
    run(50);
    EXPECT_EQ(m.MeasuredText(), QStringLiteral("A mért érték: <nincs adat> °C")) << "no poll answered yet";
    run(1300);
    EXPECT_EQ(m.MeasuredText(), QStringLiteral("A mért érték: 23,40 °C"));
    sensor.temperatureRaw = 2412;
    int waited = 0;
    while (calibrated().Values[mtT] != 24.12 && waited++ < 2000)
        run(1);
    ASSERT_DOUBLE_EQ(calibrated().Values[mtT], 24.12);
    EXPECT_EQ(m.MeasuredText(), QStringLiteral("A mért érték: 23,40 °C")) << "shown at the next tick";
    run(500);
    EXPECT_EQ(m.MeasuredText(), QStringLiteral("A mért érték: 24,12 °C"));
}

// Suggest is enabled only while the reference parses as a number, so "22,1 fok" disables it. With
// type 0 chosen, the suggestion is "0".
TEST_F(CalibrationModelTest, SuggestionFromTheLiveValueTheParameterAndTheReference)
{
    ExpectedDialogs dialogs;
    CalibrationModel m(time, lists, calibrated());
    m.Show();
    run(1000);
    EXPECT_FALSE(m.SuggestEnabled());
    m.SetReferenceText(QStringLiteral("22,1 fok"));
    EXPECT_FALSE(m.SuggestEnabled()) << "not a number";
    m.SetReferenceText(QStringLiteral("22,1"));
    EXPECT_TRUE(m.SuggestEnabled());
    m.Suggest();
    EXPECT_EQ(m.NewParameterText(), QStringLiteral("-3,3"));
    m.SelectMeasureType(0);
    m.Suggest();
    EXPECT_EQ(m.NewParameterText(), QStringLiteral("0"));
}

// While a write is pending the text shows "Kalibráció...". The write is followed by a read-back,
// which updates CalibRaw, the text, and clears the input fields. "1,239" is stored as 0C 00 at
// offset 12, and "-2,5" as 06 FF at offset 10.
TEST_F(CalibrationModelTest, WritingSendsTheRawBytesAndReadsTheParameterBack)
{
    ExpectedDialogs dialogs;
    CalibrationModel m(time, lists, calibrated());
    m.Show();
    run(200);
    m.SelectMeasureType(mtH);
    run(200);
    m.SetNewParameterText(QStringLiteral("1,239"));
    m.Write();
    EXPECT_EQ(m.ParameterText(), QStringLiteral("Kalibráció..."));
    run(2000);
    EXPECT_EQ(sensor.count(QByteArray("CSYWE") + hexBytes("0C 00 02 0C 00")), 1);
    EXPECT_EQ(hexText(sensor.memory.mid(12, 2)), "0c 00");
    EXPECT_EQ(calibrated().CalibRaw[mtH], 12);
    EXPECT_EQ(m.ParameterText(), QStringLiteral("A beállított kalibrációs érték: 1,2 %"));
    EXPECT_EQ(m.NewParameterText(), QString()) << "a read clears the fields";

    m.SelectMeasureType(mtT);
    run(200);
    m.SetNewParameterText(QStringLiteral("-2,5"));
    m.Write();
    run(2000);
    EXPECT_EQ(hexText(sensor.memory.mid(10, 2)), "06 ff");
    EXPECT_EQ(m.ParameterText(), QStringLiteral("A beállított kalibrációs érték: -2,50 °C"));
}

// Three refusals, each with its message: text that does not parse, 400 (which is 40000 raw, beyond
// two bytes), and no type chosen. verify() checks all three appeared. Only frames after the count
// taken earlier are checked, so the opening reads do not count.
TEST_F(CalibrationModelTest, InvalidInputSendsNothing)
{
    ExpectedDialogs dialogs;
    CalibrationModel m(time, lists, calibrated());
    m.Show();
    run(200);
    const int before = int(sensor.received.size());
    dialogs.expectMessage(QStringLiteral("Nem jó paraméterformátum"));
    m.SetNewParameterText(QStringLiteral("két fok"));
    m.Write();
    dialogs.expectMessage(QStringLiteral("Nem jó paraméterformátum"));
    m.SetNewParameterText(QStringLiteral("400"));
    m.Write();
    dialogs.expectMessage(QStringLiteral("Válasszon méréstípust!"));
    m.SelectMeasureType(0);
    m.SetNewParameterText(QStringLiteral("1"));
    m.Write();
    dialogs.verify();
    for (size_t i = size_t(before); i < sensor.received.size(); ++i)
        EXPECT_FALSE(sensor.received[i].startsWith("CSYWE"));
}

// The countdown starts at 9 here, with five restart seconds; the simulator test with zero restart
// seconds starts at 4. Each tick lasts a second, and no parameter is read while it runs. Once the
// controls return, one read follows within 200 ms.
TEST_F(CalibrationModelTest, TheCountdownHidesTheControlsForNineTicks)
{
    ExpectedDialogs dialogs;
    CalibrationModel m(time, lists, calibrated());
    m.Show();
    run(200);
    ASSERT_EQ(m.RestartSeconds(), 5);
    m.Restart();
    EXPECT_FALSE(m.ControlsVisible());
    EXPECT_EQ(m.PanelText(), QStringLiteral("A készülék újraindítása... (9 mperc)"));
    const int readsBefore = sensor.count("CSYRE");
    for (int tick = 1; tick <= 8; ++tick) {
        run(1000);
        EXPECT_FALSE(m.ControlsVisible()) << "tick " << tick;
        EXPECT_EQ(m.PanelText(), QStringLiteral("A készülék újraindítása... (%1 mperc)").arg(9 - tick));
    }
    EXPECT_EQ(sensor.count("CSYRS"), 1);
    EXPECT_EQ(sensor.count("CSYRE"), readsBefore) << "nothing read while the sensor restarts";
    run(1000);
    EXPECT_TRUE(m.ControlsVisible());
    EXPECT_EQ(m.PanelText(), QString());
    run(200);
    EXPECT_EQ(sensor.count("CSYRE"), readsBefore + 1) << "the parameter is read again";
    EXPECT_EQ(m.ParameterText(), QStringLiteral("A beállított kalibrációs érték: -2,00 °C"));
}

// Constructing the model alone sets the interface to 800 ms and marks every other sensor unused.
// Sensor 12 was already unused and is restored that way. 8000 ms at 800 ms gives 10 polls; after
// destruction, 2000 ms gives 4 polls in the same span.
TEST_F(CalibrationModelTest, WhileOpenTheInterfacePollsEvery800MsForTheCalibratedSensorOnly)
{
    ExpectedDialogs dialogs;
    const std::vector<bool> before = used();
    ASSERT_EQ(before, (std::vector<bool>{true, true, false}));
    run(4000);
    {
        CalibrationModel m(time, lists, calibrated());
        EXPECT_EQ(ifaceLink().PollTimerInterval, 800);
        EXPECT_EQ(used(), (std::vector<bool>{true, false, false}));
        m.Show();
        run(50);
        const int polls = sensor.count("c");
        run(8000);
        EXPECT_EQ(sensor.count("c") - polls, 10);
    }
    EXPECT_EQ(ifaceLink().PollTimerInterval, 2000);
    EXPECT_EQ(used(), before);
    const int polls = sensor.count("c");
    run(8000);
    EXPECT_EQ(sensor.count("c") - polls, 4);
}

// With no answers, each of the two opening requests fails with code 5 and its own message. Close
// drops the humidity read still queued and restores the interval and the flags, so no third
// message comes in the next 2000 ms.
TEST_F(CalibrationModelTest, ASilentSensorGivesTheMessageWithItsCodeAndClosingRestores)
{
    ExpectedDialogs dialogs;
    sensor.silent = true;
    dialogs.expectMessage(QStringLiteral("nem támogatja a kalibrálást. Hibakód: 5"));
    dialogs.expectMessage(QStringLiteral("Hibakód: 5"));
    {
        CalibrationModel m(time, lists, calibrated());
        m.Show();
        run(2000);
        EXPECT_EQ(m.ParameterText(), QStringLiteral("<nincs adat>"));
        EXPECT_EQ(dialogs.shown(), 2);
        // A request still waiting when the window closes never reaches it.
        m.SelectMeasureType(mtH);
        m.Close();
        EXPECT_EQ(ifaceLink().QueueCount(), 0);
        EXPECT_EQ(ifaceLink().PollTimerInterval, 2000);
        EXPECT_EQ(used(), (std::vector<bool>{true, true, false}));
        run(2000);
    }
    EXPECT_EQ(dialogs.shown(), 2);
}

// ---- the window ---------------------------------------------------------------------------

TEST_F(CalibrationModelTest, WindowShowsTheModelAndHidesTheAskingWindowWhileOpen)
{
    ExpectedDialogs dialogs;
    QWidget settings;
    settings.show();
    // Calibrating sensor 10 hides the asking window and marks a modal as open until the window
    // closes. The combo lists 20 types, starting at index 0.
    QPointer<CalibrationWindow> w = Calibrate(time, lists, 10, nullptr, &settings);
    ASSERT_TRUE(w);
    EXPECT_FALSE(settings.isVisible());
    EXPECT_TRUE(shellState().ModalOpen);
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Szenzor kalibrálása"));
    EXPECT_EQ(w->measureTypeBox()->count(), 20);
    EXPECT_EQ(w->measureTypeBox()->currentIndex(), 0);
    run(1000);
    EXPECT_EQ(w->parameterLabel()->text(), QStringLiteral("A beállított kalibrációs érték: -2,00 °C"));
    EXPECT_EQ(w->measuredLabel()->text(), QStringLiteral("A mért érték: 23,40 °C"));

    EXPECT_FALSE(w->suggestButton()->isEnabled());
    // "22,1x" does not parse, so Suggest stays disabled; one backspace leaves "22,1", which does.
    QTest::keyClicks(w->referenceEdit(), QStringLiteral("22,1x"));
    EXPECT_FALSE(w->suggestButton()->isEnabled());
    QTest::keyClick(w->referenceEdit(), Qt::Key_Backspace);
    EXPECT_TRUE(w->suggestButton()->isEnabled());
    w->suggestButton()->click();
    EXPECT_EQ(w->newParameterEdit()->text(), QStringLiteral("-3,3"));

    // Index 1 selects humidity. Changing the type starts a read and clears the reference field;
    // humidity zero shows as "0,0 %".
    w->measureTypeBox()->setCurrentIndex(1);
    EXPECT_EQ(w->model().MeasureType(), mtH);
    EXPECT_EQ(w->referenceEdit()->text(), QString()) << "reading clears the reference";
    run(300);
    EXPECT_EQ(w->parameterLabel()->text(), QStringLiteral("A beállított kalibrációs érték: 0,0 %"));

    w->restartButton()->click();
    for (QWidget* c : w->panelControls())
        EXPECT_TRUE(c->isHidden());
    EXPECT_FALSE(w->panelTextLabel()->isHidden());
    EXPECT_EQ(w->panelTextLabel()->text(), QStringLiteral("A készülék újraindítása... (9 mperc)"));
    // 9000 ms covers all nine countdown ticks, after which the panel controls are back and the
    // countdown label is hidden.
    run(9000);
    for (QWidget* c : w->panelControls())
        EXPECT_FALSE(c->isHidden());
    EXPECT_TRUE(w->panelTextLabel()->isHidden());

    w->exitButton()->click();
    EXPECT_TRUE(settings.isVisible());
    EXPECT_EQ(ifaceLink().PollTimerInterval, 2000);
    EXPECT_EQ(used(), (std::vector<bool>{true, true, false}));
    // The window deletes itself with deleteLater, so the posted delete is processed before
    // checking that the guard is null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(w.isNull()) << "the window frees itself";
    EXPECT_FALSE(shellState().ModalOpen);
}

TEST_F(CalibrationModelTest, NoWindowForAnUnknownSensor)
{
    ExpectedDialogs dialogs;
    // An unknown id opens nothing and leaves the poll interval untouched.
    EXPECT_EQ(Calibrate(time, lists, 99, nullptr), nullptr);
    EXPECT_EQ(ifaceLink().PollTimerInterval, 2000);
}

TEST_F(CalibrationModelTest, AWindowThatCannotStartGivesEverythingBack)
{
    ExpectedDialogs dialogs;
    // A sensor without a link: submitting its first request throws.
    auto odd = std::make_unique<TProbe>();
    odd->Id = 20;
    odd->SensorType = stTempHumidity;
    odd->ParentInterface = lists.FindInterface(1);
    odd->IsUsed = true;
    lists.Sensors.push_back(std::move(odd));
    QWidget settings;
    settings.show();
    dialogs.expectMessage(QStringLiteral("Unassigned VBTPort"));
    EXPECT_EQ(Calibrate(time, lists, 20, nullptr, &settings), nullptr);
    dialogs.verify();
    EXPECT_TRUE(settings.isVisible());
    EXPECT_EQ(ifaceLink().PollTimerInterval, 2000);
    EXPECT_EQ(used(), (std::vector<bool>{true, true, false, true}));
    EXPECT_FALSE(shellState().ModalOpen);
}

// ---- from the running desktop program ----------------------------------------------------

TEST(CalibrationDesktopTest, TheWindowOpensOverTheAskingWindowAndGivesEverythingBackOnClose)
{
    // NoPortOpen keeps requests queued, so the two opening reads can be counted while waiting.
    // Opened from the desktop, the window is a child of the asking window, which stays visible.
    // Closing empties the queue and restores 3000 ms. Id 8 opens nothing and adds no child.
    UiFixture f;
    f.makeProbes = [&f](ProbeLists& lists) {
        auto iface = std::make_unique<TProbe>();
        iface->Id = 1;
        iface->Link = std::make_unique<TVBTComms>(f.time);
        iface->Link->Host = QStringLiteral("nowhere");
        iface->Link->NoPortOpen = true;
        iface->Link->PollTimerInterval = 3000;
        iface->Link->SetActive(true);
        auto sensor = std::make_unique<TProbe>();
        sensor->Id = 7;
        sensor->SensorType = stTempHumidity;
        sensor->ParentInterface = iface.get();
        sensor->IsUsed = true;
        sensor->Link = std::make_unique<TVBTComms>(f.time);
        sensor->Link->PortOwner = iface->Link.get();
        sensor->Link->VBTAddress = 5;
        sensor->Link->SetActive(true);
        lists.Interfaces.push_back(std::move(iface));
        lists.Sensors.push_back(std::move(sensor));
    };
    f.writeIni();
    f.start();
    TVBTComms& link = *f.shell->Probes().FindInterface(1)->Link;

    // A settings window asks with the sensor's id; it runs a modal loop of its own, so it
    // stays shown under the calibration window.
    QWidget settings;
    settings.show();
    CalibrationWindow* w = f.desktop->Calibrate(7, &settings);
    ASSERT_NE(w, nullptr);
    QPointer<CalibrationWindow> guard = w;
    EXPECT_EQ(w->parentWidget(), &settings);
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(settings.isVisible());
    EXPECT_EQ(link.PollTimerInterval, 800);
    EXPECT_EQ(link.QueueCount(), 2) << "restart time and the temperature parameter wait for the connection";

    w->exitButton()->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
    EXPECT_TRUE(settings.isVisible());
    EXPECT_EQ(link.PollTimerInterval, 3000);
    EXPECT_EQ(link.QueueCount(), 0);

    EXPECT_EQ(f.desktop->Calibrate(8, &settings), nullptr) << "no such sensor: nothing opens";
    EXPECT_EQ(settings.findChild<CalibrationWindow*>(), nullptr);
    EXPECT_TRUE(settings.isVisible());
    f.stop();
}

// ---- against the device simulator -------------------------------------------------------

constexpr int IoWaitMs = 30'000;

// "rack" measures 25.4 and holds "38 FF" (-2.00) at parameter 10, with zero restart seconds.
// "mute" never answers. Port 0 makes the simulator choose a port, which is read back with
// sim.port.
const char* SimScenario = R"({"name": "calibration", "interfaces": [
  {"name": "room", "protocol": "VBT", "tcp": {"port": 0}, "devices": [
    {"name": "rack", "address": 5, "type": 4, "restartSeconds": 0, "values": {"T": 25.4, "H": 50},
     "params": {"10": "38 FF"}},
    {"name": "mute", "address": 7, "type": 4, "faults": {"silence": true}}]}]})";

// Passing nullptr instead of fake transports makes acquisition talk to the simulator over real
// TCP.
class CalibrationSimTest : public ::testing::Test {
protected:
    CalibrationSimTest()
    {
        resetShellState();
        Catalogue::instance().select(Catalogue::Hungarian);
        shellState().MasterMode = true;
        shellState().LogFolder = home.path();
    }
    ~CalibrationSimTest() override
    {
        acq.reset();
        resetShellState();
    }
    // Returns only once rack has reported a temperature, so every test starts with a live value.
    void start()
    {
        ASSERT_TRUE(sim.start(SimScenario)) << sim.stderrText().toStdString();
        acq = std::make_unique<Acquisition>(time, lists, nullptr);
        IniInterfaceEntry e;
        e.number = 1;
        e.name = QStringLiteral("room");
        e.serverType = 2;
        e.protocol = 1;
        e.ip = QStringLiteral("127.0.0.1");
        e.port = sim.port(QStringLiteral("room"));
        e.interval = 2000;
        auto iface = std::make_unique<TProbe>();
        ASSERT_TRUE(acq->LoadInterfaceFromIni(*iface, e));
        lists.Interfaces.push_back(std::move(iface));
        for (const auto& [id, address] : {std::pair{1, 5}, std::pair{2, 7}}) {
            IniSensorEntry s;
            s.number = id;
            s.name = QStringLiteral("s%1").arg(id);
            s.interfaceNumber = 1;
            s.type = stTempHumidity;
            s.address = address;
            auto p = std::make_unique<TProbe>();
            ASSERT_TRUE(acq->LoadSensorFromIni(*p, s));
            lists.Sensors.push_back(std::move(p));
        }
        acq->StartAll();
        ASSERT_TRUE(pump([&] { return rack().Values[mtT] != NoValue; })) << sim.stderrText().toStdString();
    }
    // pumpVirtualTime gets the condition, a limit of IoWaitMs, and a check of whether any
    // interface link is still waiting on a device.
    bool pump(const std::function<bool()>& done)
    {
        const auto onTheLine = [this] {
            for (const auto& i : lists.Interfaces)
                if (waitingOnDevice(i->Link.get()))
                    return true;
            return false;
        };
        return pumpVirtualTime(time, onTheLine, done, IoWaitMs);
    }
    TProbe& rack() { return *lists.FindSensor(1); }

    TempHome home;
    CapturedMainLog log;
    ManualTimeService time{QDateTime::currentDateTime()};
    VbtsimProcess sim;
    ProbeLists lists;
    std::unique_ptr<Acquisition> acq;
};

// 25.40 measured with -2.00 applied gives 23.40, and the suggestion for 22.1 matches the table
// case, -3.3.
TEST_F(CalibrationSimTest, ReadsTheParameterAndSuggestsFromTheLiveValue)
{
    ExpectedDialogs dialogs;
    start();
    EXPECT_DOUBLE_EQ(rack().Values[mtT], 23.40) << "25.40 as measured, -2.00 applied";
    CalibrationModel m(time, lists, rack());
    m.Show();
    ASSERT_TRUE(pump([&] { return m.ParameterText().contains(QStringLiteral("°C")); }));
    EXPECT_EQ(m.ParameterText(), QStringLiteral("A beállított kalibrációs érték: -2,00 °C"));
    EXPECT_EQ(m.RestartSeconds(), 0);
    ASSERT_TRUE(pump([&] { return !m.MeasuredText().isEmpty(); }));
    EXPECT_EQ(m.MeasuredText(), QStringLiteral("A mért érték: 23,40 °C"));
    m.SetReferenceText(QStringLiteral("22,1"));
    m.Suggest();
    EXPECT_EQ(m.NewParameterText(), QStringLiteral("-3,3"));
}

// Same values as the in-memory test: humidity "1,239" is stored as 12, temperature "-2,5" as -250.
TEST_F(CalibrationSimTest, WritesHumidityAndTemperatureParameters)
{
    ExpectedDialogs dialogs;
    start();
    CalibrationModel m(time, lists, rack());
    m.Show();
    ASSERT_TRUE(pump([&] { return m.ParameterText().contains(QStringLiteral("°C")); }));
    m.SelectMeasureType(mtH);
    ASSERT_TRUE(pump([&] { return m.ParameterText().contains(QStringLiteral("%")); }));
    EXPECT_EQ(m.ParameterText(), QStringLiteral("A beállított kalibrációs érték: 0,0 %"));
    m.SetNewParameterText(QStringLiteral("1,239"));
    m.Write();
    ASSERT_TRUE(pump([&] { return m.ParameterText().contains(QStringLiteral("1,2 %")); }))
        << m.ParameterText().toStdString();
    EXPECT_EQ(rack().CalibRaw[mtH], 12) << "the device holds 0x0C 0x00";

    m.SelectMeasureType(mtT);
    ASSERT_TRUE(pump([&] { return m.ParameterText().contains(QStringLiteral("°C")); }));
    m.SetNewParameterText(QStringLiteral("-2,5"));
    m.Write();
    ASSERT_TRUE(pump([&] { return m.ParameterText().contains(QStringLiteral("-2,50 °C")); }))
        << m.ParameterText().toStdString();
    EXPECT_EQ(rack().CalibRaw[mtT], -250) << "the device holds 0x06 0xFF";
}

// The new parameter takes effect only after a restart. Two more handled answers still show 23.40;
// after the countdown, 25.40 - 3.30 = 22.10. The countdown is 4 because rack has zero restart
// seconds.
TEST_F(CalibrationSimTest, AfterTheRestartTheSensorReportsTheShiftedValue)
{
    ExpectedDialogs dialogs;
    start();
    CalibrationModel m(time, lists, rack());
    m.Show();
    ASSERT_TRUE(pump([&] { return m.ParameterText().contains(QStringLiteral("°C")); }));
    m.SetNewParameterText(QStringLiteral("-3,3"));
    m.Write();
    ASSERT_TRUE(pump([&] { return m.ParameterText().contains(QStringLiteral("-3,30 °C")); }));
    // Written, not yet in effect: the sensor reads its parameters when it starts.
    const qint64 answers = acq->AnswersHandled();
    ASSERT_TRUE(pump([&] { return acq->AnswersHandled() >= answers + 2; }));
    EXPECT_DOUBLE_EQ(rack().Values[mtT], 23.40);

    m.Restart();
    EXPECT_FALSE(m.ControlsVisible());
    EXPECT_EQ(m.Countdown(), 4);
    ASSERT_TRUE(pump([&] { return m.ControlsVisible() && m.ParameterText().contains(QStringLiteral("°C")); }));
    EXPECT_EQ(m.ParameterText(), QStringLiteral("A beállított kalibrációs érték: -3,30 °C"));
    ASSERT_TRUE(pump([&] { return rack().Values[mtT] != 23.40; }));
    EXPECT_DOUBLE_EQ(rack().Values[mtT], 22.10) << "25.40 measured, -3.30 applied";
    ASSERT_TRUE(pump([&] { return m.MeasuredText().contains(QStringLiteral("22,10")); }));
}

// Calibrating the silent sensor 2 marks rack unused and sets 800 ms. Both opening requests fail
// with code 5, yet the window stays open. Exit restores the earlier interval and both sensors'
// flags.
TEST_F(CalibrationSimTest, ASilentSensorGivesTheMessageWithItsCodeAndTheSettingsComeBack)
{
    ExpectedDialogs dialogs;
    start();
    const int interval = lists.FindInterface(1)->Link->PollTimerInterval;
    dialogs.expectMessage(QStringLiteral("Hibakód: 5"));
    dialogs.expectMessage(QStringLiteral("Hibakód: 5"));
    QPointer<CalibrationWindow> w = Calibrate(time, lists, 2, nullptr);
    ASSERT_TRUE(w);
    EXPECT_EQ(lists.FindInterface(1)->Link->PollTimerInterval, 800);
    EXPECT_FALSE(rack().IsUsed);
    ASSERT_TRUE(pump([&] { return dialogs.shown() == 2; }));
    EXPECT_EQ(w->parameterLabel()->text(), QStringLiteral("<nincs adat>"));
    EXPECT_TRUE(w->isVisible()) << "the window stays usable";
    w->exitButton()->click();
    EXPECT_EQ(lists.FindInterface(1)->Link->PollTimerInterval, interval);
    EXPECT_TRUE(rack().IsUsed);
    EXPECT_TRUE(lists.FindSensor(2)->IsUsed);
}

} // namespace
