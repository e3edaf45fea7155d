/*
 * Copies DevHub interfaces and sensors into the kommcsatornak, hardvereszkozok and szenzorok
 * tables over a connection read from a UDL file. Run makes three passes: each interface gets a
 * channel by IP and port, plus a collector device when hasCollector is true; each sensor gets a
 * device; then each sensor gets the rows from sensorLines, hung from the collector or from its own
 * device. Every insert is preceded by a look-up, so a repeated run reuses existing rows, and
 * counts_ counts only the new ones. A failed look-up ends the run through LookupFailed, while a
 * failed insert is logged and only makes the result false.
 */
#include "store/devhub_migrate.h"

#include "shell/catalogue.h"
#include "shell/safe_format.h"
#include "store/sql_query.h"
#include "store/udl_file.h"

#include <QFileInfo>

#include <algorithm>
#include <map>

namespace cvx {

namespace {

// Compared with DevHubInterface::protocol. Any other value matches neither, so sensorLines gives
// such a sensor no line, and its device look-up takes the non-DOV form.
constexpr int ProtocolVbt = 1;
constexpr int ProtocolDov = 2;
constexpr int KindSensorDevice = 75;   // letter K
constexpr int KindTelnetDevice = 76;   // letter L
constexpr int KindCollector = 77;      // letter M
// Written as vbtcim of every collector device.
constexpr int CollectorAddress = 256;

// For these server types, every sensor row of the interface is attached to the one collector in
// the third pass.
bool hasCollector(const DevHubInterface& i) { return i.serverType == 3 || i.serverType == 6; }

// A look-up the run cannot go on without.
struct LookupFailed {
    QString error;
};

using Params = QList<QPair<QString, QVariant>>;

// One line of the DevHub sensors a sensor gets.
struct SensorLine {
    // The id_szenzortipus written and matched. Lines of type 4 and 5 also get a numbered name in
    // sensorLines.
    int type;
    bool withSerial;   // the look-up also matches the serial number
    qint64 serial;
    QString name;
    // Catalogue keys for the log lines of a new and of an existing row. createKey is formatted
    // with the device id, and also with the serial when withSerial is set.
    const char* createKey;
    const char* existsKey;
};

// Example: sensor type 4 on a DOV interface with address 3 gives lines of type 1 and type 2, both
// matched with serial 2. Type 9 on VBT with relayIndex 3 gives one type-4 line named "BEM [#02]".
std::vector<SensorLine> sensorLines(const DevHubSensor& s, const DevHubInterface& i)
{
    std::vector<SensorLine> out;
    const int t = s.sensorType;
    const bool dov = i.protocol == ProtocolDov;
    const bool vbt = i.protocol == ProtocolVbt;
    // Address 0 or relayIndex 0 makes these -1. Run then skips those lines.
    const qint64 dovSerial = qint64(s.address) - 1;
    const qint64 relaySerial = qint64(s.relayIndex) - 1;
    if (t >= 1 && t <= 4 && dov)
        out.push_back({1, true, dovSerial, QStringLiteral("HŐM_I2C"), "msgDhNewI2CTemp", "msgDhI2CTempExists"});
    if (t >= 2 && t <= 5 && vbt)
        out.push_back({1, false, 0, QStringLiteral("HŐM"), "msgDhNewTemp", "msgDhTempExists"});
    if (t >= 4 && t <= 5 && dov)
        out.push_back({2, true, dovSerial, QStringLiteral("PÁRAT_I2C"), "msgDhNewI2CHum", "msgDhI2CHumExists"});
    if (t >= 4 && t <= 5 && vbt)
        out.push_back({2, false, 0, QStringLiteral("PÁRAT"), "msgDhNewHum", "msgDhHumExists"});
    if (t == 5 && vbt)
        out.push_back({3, false, 0, QStringLiteral("LÉGNY"), "msgDhNewPressure", "msgDhPressureExists"});
    if (t == 9 && vbt)
        out.push_back({4, true, relaySerial, QString(), "msgDhNewInput", "msgDhInputExists"});
    if ((t == 8 || t == 13) && vbt)
        out.push_back({5, true, relaySerial, QString(), "msgDhNewOutput", "msgDhOutputExists"});
    for (SensorLine& l : out) {
        if (l.type == 4 || l.type == 5)
            l.name = QString::asprintf(l.type == 4 ? "BEM [#%.2lld]" : "KIM [#%.2lld]", (long long)l.serial);
    }
    return out;
}

} // namespace

TdmDevHubMigrate::TdmDevHubMigrate() : DevHubConnection(QStringLiteral("DevHubConnection"))
{
    // Both timeouts are set once here and apply to every Run.
    DevHubConnection.CommandTimeout = 1200;
    DevHubConnection.ConnectionTimeout = 1800;
}

bool TdmDevHubMigrate::Run(const std::vector<DevHubInterface>& interfaces, const std::vector<DevHubSensor>& sensors,
                           const MigrationLogSink& sink)
{
    // counts_ restarts at zero for each run.
    counts_ = {};
    MigrationLog log(QString::fromLatin1(DevHubMigrateLogName), sink);
    DevHubConnection.Close();
    // The UdlFile member, when set, overrides the default UDL path.
    const QString udl = UdlFile.isEmpty() ? UdlPath(DevHubUdlName) : UdlFile;
    // A missing file, an unreadable UDL or a failed open only writes a log line, and the run goes
    // on.
    if (QFileInfo::exists(udl)) {
        QString cs, error;
        if (!ReadUdlFile(udl, &cs, &error)) {
            log.Write(Fmt("errMigUdlIs", error));
        } else {
            DevHubConnection.ConnectionString = cs;
            if (!DevHubConnection.Open(&error))
                log.Write(Fmt("errMigConnectIs", MaskPassword(cs), error));
        }
    }

    // Cleared by any refused or row-less insert, and returned as the result of a run that
    // finished.
    bool allCreated = true;
    // First id of the look-up, 0 when there is no row; a failing look-up ends the run.
    auto lookup = [this](const QString& sql, const Params& params) -> qint64 {
        auto q = DevHubConnection.NewQuery(sql);
        for (const auto& p : params)
            q->SetParam(p.first, p.second);
        QString error;
        if (!q->Open(&error))
            throw LookupFailed{error};
        return q->Eof() ? 0 : q->Value(0).toLongLong();
    };
    // The new row's id, 0 (logged) when the insert was refused or made no row.
    auto create = [this, &log, &allCreated](const QString& sql, const Params& params) -> qint64 {
        auto cmd = DevHubConnection.NewCommand(sql);
        for (const auto& p : params)
            cmd->SetParam(p.first, p.second);
        QString error;
        if (!cmd->Execute(nullptr, &error)) {
            log.Write(Msg("errMigInsert") + error);
            allCreated = false;
            return 0;
        }
        const qint64 id = cmd->ReturnedValue().toLongLong();
        if (id <= 0) {
            log.Write(Msg("errMigInsert") + Msg("errDhNoNewRow"));
            allCreated = false;
        }
        return id;
    };
    auto createDevice = [&](int kind, int address, qint64 channel, const QString& name) -> qint64 {
        // The site id comes from the first telephelyek row. With no such row, the select yields
        // nothing to insert.
        const qint64 id = create(QStringLiteral(
            "insert into hardvereszkozok (nev, id_kommcsatorna, vbtcim, id_hardvertipus, id_telephely) "
            "select :nev, cast(:ch as integer), cast(:addr as integer), cast(:kind as integer), id "
            "from telephelyek limit 1 returning id"),
            {{QStringLiteral("nev"), QStringLiteral("CVXAuto ") + name}, {QStringLiteral("ch"), channel},
             {QStringLiteral("addr"), address}, {QStringLiteral("kind"), kind}});
        if (id > 0) {
            log.Write(Msg("msgDhNewDeviceId") + QString::number(id));
            ++counts_.devices;
        }
        return id;
    };

    std::map<int, const DevHubInterface*> byId;
    std::map<int, qint64> channelOf, collectorOf, deviceOf;
    try {
        for (const DevHubInterface& i : interfaces) {
            // Pointers into interfaces stay valid for the whole run because the vector is not
            // changed. With a duplicate id, the later interface wins.
            byId[i.id] = &i;
            qint64 ch = lookup(QStringLiteral("select id from kommcsatornak where ipcim = :ip and port = :port"),
                               {{QStringLiteral("ip"), i.host}, {QStringLiteral("port"), i.port}});
            if (ch > 0) {
                log.Write(Msg("msgDhChannelExists") + QString::number(ch));
            } else {
                log.Write(Fmt("msgDhNewChannel", i.host, i.port));
                ch = create(QStringLiteral("insert into kommcsatornak (IPCim, Port, Nev, vbt) "
                                           "values (:ip, :port, :nev, :vbt) returning id"),
                            {{QStringLiteral("ip"), i.host}, {QStringLiteral("port"), i.port},
                             {QStringLiteral("nev"), QStringLiteral("CVXAuto ") + i.host},
                             {QStringLiteral("vbt"), i.protocol == ProtocolVbt ? 1 : 0}});
                if (ch > 0) {
                    log.Write(Msg("msgDhNewChannelId") + QString::number(ch));
                    ++counts_.channels;
                }
            }
            // Stored even when the channel insert failed and ch is 0. The sensor passes read it by
            // interface id.
            channelOf[i.id] = ch;
            if (!hasCollector(i))
                continue;
            qint64 hw = lookup(QStringLiteral("select id from hardvereszkozok where id_kommcsatorna = :ch "
                                              "and id_hardvertipus = 77"),
                               {{QStringLiteral("ch"), ch}});
            if (hw > 0) {
                log.Write(Msg("msgDhCollectorExists") + QString::number(hw));
            } else {
                log.Write(Fmt("msgDhNewCollector", i.host, i.port));
                hw = createDevice(KindCollector, CollectorAddress, ch, QStringLiteral("ADATGYŰJTŐ ") + i.name);
            }
            collectorOf[i.id] = hw;
        }

        for (const DevHubSensor& s : sensors) {
            const auto it = byId.find(s.interfaceId);
            // Sensors of an interface not in the list get no device and no sensor rows.
            if (it == byId.end())
                continue;
            const DevHubInterface& i = *it->second;
            const qint64 ch = channelOf[i.id];
            // On DOV interfaces any device on the channel is reused regardless of address.
            // Elsewhere the device must match both address and channel.
            qint64 hw = i.protocol != ProtocolDov
                ? lookup(QStringLiteral("select id from hardvereszkozok where vbtcim = :addr and id_kommcsatorna = :ch"),
                         {{QStringLiteral("addr"), s.address}, {QStringLiteral("ch"), ch}})
                : lookup(QStringLiteral("select id from hardvereszkozok where id_kommcsatorna = :ch"),
                         {{QStringLiteral("ch"), ch}});
            if (hw > 0) {
                log.Write(Msg("msgDhDeviceExists") + QString::number(hw));
            } else {
                log.Write(Fmt("msgDhNewDevice", ch, s.address));
                // serverType 1 and 7 get the kind-76 device, named after the interface. Every
                // other type gets kind 75, named from the sensor type and carrying the address.
                const int kind = (i.serverType == 1 || i.serverType == 7) ? KindTelnetDevice : KindSensorDevice;
                QString name;
                if (kind == KindTelnetDevice) {
                    name = QStringLiteral("TELNET ") + i.name;
                } else {
                    if (s.sensorType == 8 || s.sensorType == 13)
                        name = QStringLiteral("VBT KIM ") + i.name;
                    else if (s.sensorType == 9)
                        name = QStringLiteral("VBT BEM ") + i.name;
                    else
                        name = QStringLiteral("VBT ") + s.name;
                    name += QStringLiteral(" [cím: %1]").arg(s.address);
                }
                hw = createDevice(kind, s.address, ch, name);
            }
            deviceOf[s.id] = hw;
        }

        for (const DevHubSensor& s : sensors) {
            const auto it = byId.find(s.interfaceId);
            if (it == byId.end())
                continue;
            const DevHubInterface& i = *it->second;
            // operator[] yields 0 for a missing entry, so a sensor whose device creation failed
            // uses 0 here.
            const qint64 hw = hasCollector(i) ? collectorOf[i.id] : deviceOf[s.id];
            for (const SensorLine& line : sensorLines(s, i)) {
                if (line.serial < 0) {
                    // Relay index 0 (the first relay) or DOV address 0: the serial number
                    // would be negative. No value is free for it on the device without
                    // taking the next relay's, so the installer adds it by hand.
                    log.Write(Fmt("msgDhNegativeSerial", s.name, s.id, line.serial));
                    continue;
                }
                Params find{{QStringLiteral("hw"), hw}};
                // Only the integer line.type is placed into the text. The device id and the serial
                // are bound as parameters.
                QString sql = QStringLiteral("select id from szenzorok where id_hardvereszkoz = :hw and id_szenzortipus = %1")
                                  .arg(line.type);
                if (line.withSerial) {
                    sql += QStringLiteral(" and szenzorsorszam = :serial");
                    find.append({QStringLiteral("serial"), line.serial});
                }
                const qint64 existing = lookup(sql, find);
                if (existing > 0) {
                    log.Write(Msg(line.existsKey) + QString::number(existing));
                    continue;
                }
                log.Write(line.withSerial ? Fmt(line.createKey, hw, line.serial) : Fmt(line.createKey, hw));
                const qint64 id = create(
                    QStringLiteral("insert into szenzorok (megnevezes, szenzorsorszam, hardvercim, corvalux_id, "
                                   "lekerdezes_surusege_sec, tarolas_surusege_sec, id_hardvereszkoz, id_szenzortipus) "
                                   "values (:nev, :serial, :addr, :cid, :poll, :rec, :hw, :type) returning id"),
                    {{QStringLiteral("nev"), QStringLiteral("CVXAuto ") + line.name + u' ' + s.name},
                     {QStringLiteral("serial"), line.serial},
                     {QStringLiteral("addr"), s.address},
                     {QStringLiteral("cid"), s.id},
                     {QStringLiteral("poll"), std::max<qint64>(i.pollIntervalMs / 1000, 5)},
                     {QStringLiteral("rec"), std::max<qint64>(s.recordingRateMs / 1000, 60)},
                     {QStringLiteral("hw"), hw},
                     {QStringLiteral("type"), line.type}});
                if (id > 0) {
                    log.Write(Msg("msgDhNewSensorId") + QString::number(id));
                    ++counts_.sensors;
                }
            }
        }
    } catch (const LookupFailed& e) {
        log.Write(Msg("errDhMigrating") + e.error);
        DevHubConnection.Close();
        return false;
    }

    log.Write(Msg("msgDhDone"));
    log.Write(Msg("msgDhChannelCount") + QString::number(counts_.channels));
    log.Write(Msg("msgDhDeviceCount") + QString::number(counts_.devices));
    log.Write(Msg("msgDhSensorCount") + QString::number(counts_.sensors));
    DevHubConnection.Close();
    // The connection is closed on both exits. A finished run reports false when any insert made no
    // row.
    return allCreated;
}

} // namespace cvx
