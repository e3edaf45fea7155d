// A sensor's calibration parameters: preset in the measure's units, in effect from the
// start, a written one only after the restart, and the status telling them apart.
#include "json_reader.h"
#include "sim_harness.h"

#include <gtest/gtest.h>

using namespace cvx::vbtsim;
using namespace cvx::vbtsim::test;

namespace {

// Wraps one device's JSON in a scenario with a single VBT interface named srv, so each test states
// only the device object itself.
QByteArray sensorScenario(const char* device)
{
    return QByteArray(R"({"interfaces": [{"name": "srv", "protocol": "VBT", "devices": [)") + device + "]}]}";
}

// Asks the control channel for status and returns the first trimmed line that starts with
// "calibration:", or an empty string if there is none. A failed reply is recorded, but its lines
// are still searched.
QString calibrationLine(SimHarness& h)
{
    const auto reply = h.control("status");
    EXPECT_TRUE(reply.ok);
    for (const QString& l : reply.lines)
        if (l.trimmed().startsWith(QStringLiteral("calibration:")))
            return l.trimmed();
    return {};
}

} // namespace

TEST(SensorCalibration, PresetInUnitsIsInEffectFromTheStartAndAWrittenOneAfterTheRestart)
{
    // restartSeconds 0 lets the restart finish as soon as the clock moves at all. With the
    // presets, T 23.4 - 2.0 reads 21.40 and H 50 + 1.5 reads 51.5, so the preset shows in the very
    // first poll.
    SimHarness h(sensorScenario(
        R"({"name":"s","address":5,"type":4,"restartSeconds":0,"values":{"T":23.4,"H":50},"calibration":{"T":-2.0,"H":1.5}})"));
    // Reads the calibration parameters before anything has been written, so the answer holds the
    // preset in the measure's units.
    h.send(request(5, QByteArray("CSYRE") + hex("0A 00 04"), InfoNoAck, 1));
    EXPECT_EQ(h.single().payload, QByteArray("ASYRE") + hex("38 FF 0F 00"));
    h.send(request(5, "c", InfoNoAck, 2));
    EXPECT_EQ(h.single().payload, QByteArray("AITGD") + hex("5C 08 03 02")); // 21.40, 51.5
    EXPECT_EQ(calibrationLine(h), QStringLiteral("calibration: T=-2, H=1.5"));

    // The written T parameter is accepted at once, but status shows it only as pending next to the
    // value still in use.
    h.send(request(5, QByteArray("CSYWE") + hex("0A 00 02 B6 FE"), InfoNoAck, 3)); // -3.30
    EXPECT_EQ(h.single().payload, QByteArray("ASYWE"));
    EXPECT_EQ(calibrationLine(h), QStringLiteral("calibration: T=-2 (after restart -3.3), H=1.5"));
    h.send(request(5, "c", InfoNoAck, 4));
    // Same poll bytes as before the write: the measure keeps the preset until the device restarts.
    EXPECT_EQ(h.single().payload, QByteArray("AITGD") + hex("5C 08 03 02")) << "not before the restart";

    // CSYRS with an acknowledgement wanted is answered by a bare acknowledgement.
    h.send(request(5, "CSYRS", InfoWantAck, 5));
    EXPECT_EQ(h.single().info, InfoAck);
    // Moves the manual clock 10 seconds, past the zero-second restart, so the written value takes
    // over: 23.4 - 3.3 = 20.10.
    h.time().advance(10);
    h.send(request(5, "c", InfoNoAck, 6));
    EXPECT_EQ(h.single().payload, QByteArray("AITGD") + hex("DA 07 03 02")); // 20.10
    // After the restart only one T value is left, and the pending part is gone.
    EXPECT_EQ(calibrationLine(h), QStringLiteral("calibration: T=-3.3, H=1.5"));
}

// One rejected preset: a label for the test name, the device JSON, and text that the scenario
// error must contain.
struct PresetErrorCase {
    const char* name;
    const char* device;
    const char* message;
};
// Lets gtest print a case by its label instead of dumping its pointers.
void PrintTo(const PresetErrorCase& c, std::ostream* os) { *os << c.name; }

class CalibrationPresetErrors : public ::testing::TestWithParam<PresetErrorCase> {};

TEST_P(CalibrationPresetErrors, NameTheMeasure)
{
    // A bare Simulator on a manual clock and a quiet log is enough here, because only the
    // exception from load is checked.
    cvx::ManualTimeService time;
    SimLog log(time);
    log.setEchoToStderr(false);
    Simulator sim(time, log);
    try {
        sim.load(sensorScenario(GetParam().device));
        // Reaching this line means load accepted the bad preset.
        FAIL() << "accepted";
    } catch (const ScenarioError& e) {
        // Matched as a substring, so the path in front of "calibration" is not pinned; the full
        // text is printed on a mismatch.
        EXPECT_TRUE(e.text().contains(QString::fromUtf8(GetParam().message))) << e.text().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Vbtsim, CalibrationPresetErrors,
    ::testing::Values(
        PresetErrorCase{"no_parameter_for_it", R"({"name":"s","address":5,"type":11,"calibration":{"U":1}})",
                        "calibration: \"U\": only T, H, P and AV have a calibration parameter"},
        PresetErrorCase{"not_a_number", R"({"name":"s","address":5,"type":4,"calibration":{"T":"cold"}})",
                        "calibration: \"T\": needs a number"},
        PresetErrorCase{"too_large", R"({"name":"s","address":5,"type":4,"calibration":{"T":400}})",
                        "does not fit the two-byte parameter"}),
    [](const auto& info) { return std::string(info.param.name); });
