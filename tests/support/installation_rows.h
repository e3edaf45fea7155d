#pragma once
// The rows an end-to-end test configures a recording master with: interfaces
// (Probe_type) on loopback ports, their sensors (Probe) and global settings, written as
// statements for TestDatabase::exec. Fields are named where they are set:
//   db.exec(Rows({Interface({.id = 1, .name = "Room", .port = sim.port("room")}),
//                 Sensor({.id = 1, .name = "Rack", .address = 5, .sensorType = 4}),
//                 Setting("CSV_Log", "-1")}));

#include <QString>
#include <QStringList>

#include <initializer_list>

namespace cvx::test {

struct InterfaceRow {
    int id = 1;
    QString name;
    int port = 0;          // on 127.0.0.1
    int serverType = 1;    // 1: device server, 3: bridge with a data logger
    int protocol = 1;      // 1: VBT, 4: VBTW
    int pollMs = 1000;
    int address = 1;       // a bridge's data logger: 249
    bool used = true;
};

struct SensorRow {
    int id = 1;
    QString name;
    int interfaceId = 1;
    int address = 5;
    int sensorType = 4;    // 1: cable temperature, 4: temperature and humidity, 8: relay panel
    int recordingMs = 60000;
    int samplingMs = 1000;
    int relayNumber = 1;
    bool used = true;
};

inline QString SqlText(const QString& s)
{
    return QLatin1Char('\'') + QString(s).replace(QLatin1Char('\''), QLatin1String("''")) + QLatin1Char('\'');
}

inline QString Interface(const InterfaceRow& r)
{
    return QStringLiteral("INSERT INTO Probe_type (Probe_type_id, Probe_type_name, Server_type_code, Protocol_type_code, "
                          "IP, Port, Baudrate, Polling_interval, Probe_type_address, Is_used, Relekezeles, Last_RecID) "
                          "VALUES (%1, %2, %3, %4, '127.0.0.1', %5, 115200, %6, %7, %8, 0, 0)")
        .arg(r.id)
        .arg(SqlText(r.name))
        .arg(r.serverType)
        .arg(r.protocol)
        .arg(r.port)
        .arg(r.pollMs)
        .arg(r.address)
        .arg(r.used ? 1 : 0);
}

inline QString Sensor(const SensorRow& r)
{
    return QStringLiteral("INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, Probe_address, Probe_is_used, "
                          "Recording_rate, Sampling_rate, Sensor_type_code, Relay_number) "
                          "VALUES (%1, %2, %3, %4, %5, %6, %7, %8, %9)")
        .arg(r.id)
        .arg(SqlText(r.name))
        .arg(r.interfaceId)
        .arg(r.address)
        .arg(r.used ? 1 : 0)
        .arg(r.recordingMs)
        .arg(r.samplingMs)
        .arg(r.sensorType)
        .arg(r.relayNumber);
}

inline QString Setting(const QString& key, const QString& value)
{
    return QStringLiteral("INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES (%1, %2)")
        .arg(SqlText(key), SqlText(value));
}

// The statements as one text for TestDatabase::exec (";"-separated).
inline QString Rows(std::initializer_list<QString> statements) { return QStringList(statements).join(u';'); }

} // namespace cvx::test
