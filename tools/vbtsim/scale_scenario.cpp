/*
 * Builds a generated load-test installation from one ScaleLayout, which splits a sensor count into
 * interfaces of perInterface sensors each. CheckScaleLayout rejects layouts that cannot be served.
 * Two generators then write the same layout in two forms: ScaleScenario as the JSON scenario
 * vbtsim serves, and ScaleInstallationSql as INSERT rows for the master. Both walk interfaces and
 * addresses in the same order and type sensors with the same sensorType rule, so each scenario
 * device matches exactly one Probe row. Neither generator checks the layout, so callers run
 * CheckScaleLayout first.
 */
#include "scale_scenario.h"

namespace cvx::vbtsim {

namespace {

// Upper bound for perInterface; addresses on one interface run 1..perInterface.
constexpr int MaxAddress = 249;

// Odd addresses get type 4 and even ones type 5: address 1 gives 4, address 2 gives 5.
int sensorType(int address) { return address % 2 ? 4 : 5; }

} // namespace

int ScaleLayout::sensorsOn(int i) const
{
    // Example: 450 sensors at 200 per interface make 3 interfaces, holding 200, 200 and 50 sensors
    // (450 - 2*200). An index outside 0..interfaces()-1 gives 0.
    if (i < 0 || i >= interfaces())
        return 0;
    return qMin(perInterface, sensors - i * perInterface);
}

bool CheckScaleLayout(const ScaleLayout& layout, QString* error)
{
    QString why;
    // Only the first failing rule is reported. The port rule keeps the last port, basePort +
    // interfaces() - 1, at or below 65535: basePort 65535 with 2 interfaces fails.
    if (layout.sensors <= 0)
        why = QStringLiteral("the number of sensors must be positive");
    else if (layout.perInterface < 1 || layout.perInterface > MaxAddress)
        why = QStringLiteral("sensors per interface must be 1..%1").arg(MaxAddress);
    else if (layout.basePort < 0 || layout.basePort + layout.interfaces() > 65536)
        why = QStringLiteral("the ports from %1 do not fit %2 interfaces").arg(layout.basePort).arg(layout.interfaces());
    else if (layout.pollMs <= 0 || layout.recordingMs <= 0)
        why = QStringLiteral("the poll and recording intervals must be positive");
    // On success *error is set to an empty string.
    if (error)
        *error = why;
    return why.isEmpty();
}

QByteArray ScaleScenario(const ScaleLayout& layout)
{
    QByteArray s;
    // Capacity is a rough per-sensor estimate; the array grows past it if needed.
    s.reserve(qsizetype(layout.sensors) * 150);
    s += QStringLiteral(R"({"name": "scale%1", "description": "%1 sensors, %2 per interface", "interfaces": [)")
             .arg(layout.sensors)
             .arg(layout.perInterface)
             .toUtf8();
    for (int i = 0; i < layout.interfaces(); ++i) {
        s += i ? ",\n" : "\n";
        // With basePort 0, every interface is written with port 0.
        const int port = layout.basePort > 0 ? layout.basePort + i : 0;
        s += QStringLiteral(R"({"name": "%1", "protocol": "VBT", "tcp": {"port": %2}, "devices": [)")
                 .arg(ScaleLayout::interfaceName(i))
                 .arg(port)
                 .toUtf8();
        for (int a = 1; a <= layout.sensorsOn(i); ++a) {
            if (a > 1)
                s += ',';
            // Type 5 sensors also get a fixed "P" value; type 4 sensors carry only T and H.
            const int type = sensorType(a);
            // Periods differ so that neighbouring sensors never show the same curve.
            s += QStringLiteral(R"({"name": "d%1_%2", "address": %2, "type": %3, "values": {"T": {"curve": "sine", )"
                                R"("mean": 22, "amplitude": 2, "period": %4}, "H": 45.5%5}})")
                     .arg(i)
                     .arg(a)
                     .arg(type)
                     .arg(300 + a)
                     .arg(type == 5 ? QStringLiteral(R"(, "P": 1013.25)") : QString())
                     .toUtf8();
        }
        s += "]}";
    }
    s += "\n]}\n";
    return s;
}

QByteArray ScaleInstallationSql(const ScaleLayout& layout, const QMap<QString, int>& ports)
{
    QByteArray s;
    s.reserve(qsizetype(layout.sensors) * 200);
    for (int i = 0; i < layout.interfaces(); ++i) {
        const QString name = ScaleLayout::interfaceName(i);
        // An entry in ports for this interface name overrides the computed port. For example,
        // {"if1": 40123} puts 40123 on if1's row.
        const int port = ports.value(name, layout.basePort > 0 ? layout.basePort + i : 0);
        s += QStringLiteral("INSERT INTO Probe_type (Probe_type_id, Probe_type_name, Server_type_code, "
                            "Protocol_type_code, IP, Port, Baudrate, Polling_interval, Probe_type_address, Is_used) "
                            "VALUES (%1, '%2', 2, 1, '127.0.0.1', %3, 115200, %4, 1, 1);\n")
                 .arg(i + 1)
                 .arg(name)
                 .arg(port)
                 .arg(layout.pollMs)
                 .toUtf8();
    }
    // The id counts across all interfaces, so Probe_id and the name "s<id>" stay unique.
    // Probe_type_id is i + 1, matching the rows written by the first loop.
    int id = 0;
    for (int i = 0; i < layout.interfaces(); ++i) {
        for (int a = 1; a <= layout.sensorsOn(i); ++a) {
            ++id;
            s += QStringLiteral("INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, Probe_address, Probe_is_used, "
                                "Sensor_type_code, Recording_rate, Sampling_rate) "
                                "VALUES (%1, 's%1', %2, %3, 1, %4, %5, %6);\n")
                     .arg(id)
                     .arg(i + 1)
                     .arg(a)
                     .arg(sensorType(a))
                     .arg(layout.recordingMs)
                     .arg(layout.pollMs)
                     .toUtf8();
        }
    }
    return s;
}

} // namespace cvx::vbtsim
