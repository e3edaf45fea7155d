// Generated scale scenarios: what vbtsim serves and the master's rows describe the same
// sensors, interface by interface.
#include "device.h"
#include "platform/manual_time_service.h"
#include "scale_scenario.h"
#include "sim_interface.h"
#include "sim_log.h"
#include "simulator.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace cvx::vbtsim;

namespace {

// Expected outcome of one layout: sensors split into interfaces of perInterface sensors, with any
// remainder on the last interface.
struct LayoutCase {
    const char* name;
    int sensors;
    int perInterface;
    int interfaces;
    int lastInterfaceHolds;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class ScaleScenarios : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ScaleScenarios, ServeAndListTheSameSensors)
{
    const LayoutCase& c = GetParam();
    ScaleLayout layout;
    layout.sensors = c.sensors;
    layout.perInterface = c.perInterface;
    QString error;
    // The layout must pass CheckScaleLayout before the interface count is compared.
    ASSERT_TRUE(CheckScaleLayout(layout, &error)) << error.toStdString();
    // The count is the sensors divided by perInterface, rounded up: 1001 / 200 gives 6 interfaces,
    // the last holding 1 sensor.
    ASSERT_EQ(layout.interfaces(), c.interfaces);

    cvx::ManualTimeService time;
    SimLog log(time);
    log.setEchoToStderr(false);
    Simulator sim(time, log);
    // The generated scenario JSON must load in the simulator without an exception.
    ASSERT_NO_THROW(sim.load(ScaleScenario(layout)));
    ASSERT_EQ(int(sim.interfaces().size()), c.interfaces);
    int devices = 0;
    for (const auto& i : sim.interfaces())
        devices += int(i->devices().size());
    EXPECT_EQ(devices, c.sensors);
    EXPECT_EQ(int(sim.interfaces().back()->devices().size()), c.lastInterfaceHolds);
    // Devices are found as "if<interface>/<address>". The last interface's device at address
    // lastInterfaceHolds exists, so addresses count from 1 within each interface.
    EXPECT_NE(sim.findDevice(QStringLiteral("if%1/%2").arg(c.interfaces - 1).arg(c.lastInterfaceHolds)), nullptr);

    // The rows: one Probe_type per interface, one Probe per device, on the same address.
    QMap<QString, int> ports;
    for (int i = 0; i < c.interfaces; ++i)
        ports[ScaleLayout::interfaceName(i)] = 40000 + i;
    const QStringList lines = QString::fromUtf8(ScaleInstallationSql(layout, ports)).split('\n', Qt::SkipEmptyParts);
    // A Probe_type row's id is its interface number plus one, and its port comes from the map.
    static const QRegularExpression typeRow(
        QStringLiteral(R"(^INSERT INTO Probe_type .* VALUES \((\d+), 'if(\d+)', 2, 1, '127.0.0.1', (\d+), 115200, 2000, 1, 1\);$)"));
    // A Probe row holds its id, the Probe_type id (interface + 1), the address on that interface,
    // and sensor type 4 or 5.
    static const QRegularExpression probeRow(
        QStringLiteral(R"(^INSERT INTO Probe .* VALUES \((\d+), 's\d+', (\d+), (\d+), 1, ([45]), 60000, 2000\);$)"));
    int typeRows = 0;
    int probeRows = 0;
    for (const QString& line : lines) {
        if (const auto m = typeRow.match(line); m.hasMatch()) {
            ++typeRows;
            EXPECT_EQ(m.captured(1).toInt(), m.captured(2).toInt() + 1) << line.toStdString();
            EXPECT_EQ(m.captured(3).toInt(), 40000 + m.captured(2).toInt()) << line.toStdString();
        } else if (const auto p = probeRow.match(line); p.hasMatch()) {
            ++probeRows;
            const int iface = p.captured(2).toInt() - 1;
            const int address = p.captured(3).toInt();
            const Device* d = sim.findDevice(QStringLiteral("if%1/%2").arg(iface).arg(address));
            ASSERT_NE(d, nullptr) << line.toStdString();
            // Probe ids run on across interfaces: with perInterface 200, address 3 on interface 1
            // gets 1 * 200 + 3 = 203.
            EXPECT_EQ(p.captured(1).toInt(), iface * c.perInterface + address) << line.toStdString();
        } else {
            // Any line that is neither kind of row fails the test.
            ADD_FAILURE() << "unexpected line: " << line.toStdString();
        }
    }
    EXPECT_EQ(typeRows, c.interfaces);
    EXPECT_EQ(probeRows, c.sensors);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ScaleScenarios,
                         ::testing::Values(LayoutCase{"even", 1000, 200, 5, 200},
                                           LayoutCase{"one_left_over", 1001, 200, 6, 1},
                                           LayoutCase{"one_full_bus", 249, 249, 1, 249},
                                           LayoutCase{"one_per_bus", 3, 1, 3, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScaleScenarios, RefuseLayoutsThatCannotBeServed)
{
    struct Bad {
        int sensors;
        int perInterface;
        int basePort;
        const char* says;
    };
    // Each case is rejected: zero sensors, perInterface 250 or 0 (outside 1..249), and 1000 / 10 =
    // 100 interfaces counted from port 65500, which run past port 65535.
    for (const Bad& b : {Bad{0, 200, 0, "positive"}, Bad{100, 250, 0, "1..249"}, Bad{100, 0, 0, "1..249"},
                         Bad{1000, 10, 65500, "do not fit"}}) {
        ScaleLayout layout;
        layout.sensors = b.sensors;
        layout.perInterface = b.perInterface;
        layout.basePort = b.basePort;
        QString error;
        EXPECT_FALSE(CheckScaleLayout(layout, &error));
        EXPECT_TRUE(error.contains(QLatin1String(b.says))) << error.toStdString();
    }
}

TEST(ScaleScenarios, BasePortGoesIntoScenarioAndRows)
{
    ScaleLayout layout;
    layout.sensors = 5;
    layout.perInterface = 2;
    layout.basePort = 41000;
    // 5 sensors at 2 per interface make if0..if2. if2 listens on 41000 + 2, and its Probe_type row
    // has id 3.
    EXPECT_TRUE(ScaleScenario(layout).contains(R"("name": "if2", "protocol": "VBT", "tcp": {"port": 41002})"));
    EXPECT_TRUE(ScaleInstallationSql(layout).contains("VALUES (3, 'if2', 2, 1, '127.0.0.1', 41002,"));
}

} // namespace
