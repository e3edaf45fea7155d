#pragma once
// Registers the program's interfaces and sensors in the database of DevHub (the maker's
// hardware-server program) that "DevHub.udl" names: communication channels, hardware
// devices and DevHub sensors, each looked up first so that a second run creates nothing.

#include "store/migration_log.h"
#include "store/sql_connection.h"

#include <QString>

#include <vector>

namespace cvx {

// What the transfer needs of an interface (the loaded interface list).
struct DevHubInterface {
    int id = 0;
    QString name;
    QString host;
    int port = 0;
    int protocol = 1;   // 1 VBT, 2 DOV
    int serverType = 2; // 3 and 6 have a data-collector function
    qint64 pollIntervalMs = 0;
};

// What the transfer needs of a sensor (the loaded sensor list).
struct DevHubSensor {
    int id = 0;
    QString name;
    int interfaceId = 0;
    int address = 0;
    int sensorType = 0;
    int relayIndex = 0; // relay number - 1, not below 0
    qint64 recordingRateMs = 0;
};

struct DevHubCounts {
    int channels = 0;
    int devices = 0;
    int sensors = 0;
};

class TdmDevHubMigrate {
public:
    TdmDevHubMigrate();

    TpSQLConnection DevHubConnection;
    // The connection file the run reads (default: the working folder's "DevHub.udl").
    QString UdlFile;

    // Logs into "MigrateLog.log" and the sink. False when a look-up failed (the run ends
    // there) or a creation was refused.
    bool Run(const std::vector<DevHubInterface>& interfaces, const std::vector<DevHubSensor>& sensors,
             const MigrationLogSink& sink = {});
    // What the last run created.
    const DevHubCounts& Counts() const { return counts_; }

private:
    DevHubCounts counts_;
};

} // namespace cvx
