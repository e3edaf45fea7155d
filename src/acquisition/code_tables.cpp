/*
 * Gives meaning to the numeric sensor, server and protocol type codes. Each sensor type has a bit
 * mask of the measure types it carries. A switch gives the 1-based position where each value
 * starts in that type's measurement data, and small predicates classify the server types. Every
 * lookup is guarded by a validity check, so a code outside its range yields false, 0 or an empty
 * text and never reads past a table. Display texts come from the message catalogue, under keys
 * built from the code number.
 */
#include "code_tables.h"

#include "shell/catalogue.h"

namespace cvx {

namespace {

// Bit l set: the sensor type carries measure type l.
constexpr std::uint32_t bit(int l) { return 1u << l; }
// The average, minimum and maximum temperature are computed from the temperature, so every type
// below that carries mtT also carries these three.
constexpr std::uint32_t kTempDerived = bit(mtTAv) | bit(mtTMin) | bit(mtTMax);
// The array is indexed directly by the sensor type code, so entry 0 is a zero placeholder and
// there are SensorTypeCount + 1 entries. Types 6 and 14 carry no measure type at all. Because
// bit() shifts 1u, measure type codes must stay below 32.
constexpr std::uint32_t kCarries[SensorTypeCount + 1] = {
    0,
    bit(mtT) | kTempDerived,                                     // 1 cabled temperature
    bit(mtT) | kTempDerived,                                     // 2 temperature
    bit(mtT) | kTempDerived,                                     // 3 PT100
    bit(mtT) | bit(mtH) | bit(mtUe) | kTempDerived,              // 4 temperature + humidity
    bit(mtT) | bit(mtH) | bit(mtP) | bit(mtUe) | kTempDerived,   // 5 + pressure
    0,                                                           // 6 UPS
    bit(mtAV),                                                   // 7 air speed
    bit(mtRState),                                               // 8 relay panel
    bit(mtRState),                                               // 9 input panel
    bit(mtT) | bit(mtWState) | kTempDerived,                     // 10 moisture
    bit(mtU),                                                    // 11 voltage
    bit(mtT) | bit(mtH) | bit(mtP) | bit(mtTOutd) | bit(mtHOutd) | bit(mtWndSp) | bit(mtWndDir) | bit(mtWndCh)
        | bit(mtDewp) | bit(mtRain1h) | bit(mtRain24h) | bit(mtRainTot) | bit(mtUe) | kTempDerived, // 12 weather
    bit(mtRState),                                               // 13 serial relay controller
    0,                                                           // 14 DAC
    bit(mtT) | bit(mtH) | bit(mtUe) | kTempDerived,              // 15 SNMP climate
};

// One row of the weather station's position table: the measure type and where its value starts.
struct Position {
    int measureType;
    int start;
};

} // namespace

// Sensor type codes run from 1 to SensorTypeCount. Zero, negative codes such as
// InterfaceSensorType, and anything above 15 are rejected.
bool isValidSensorType(int code) { return code >= 1 && code <= SensorTypeCount; }

bool sensorCarries(int sensorType, int measureType)
{
    // Both validity checks run first, so kCarries is never indexed out of range and bit() never
    // shifts by an invalid amount. For example, sensorCarries(7, mtAV) tests the mtAV bit of entry
    // 7 and returns true.
    return isValidSensorType(sensorType) && isValidMeasureType(measureType)
        && (kCarries[sensorType] & bit(measureType)) != 0;
}

// This switch is independent of kCarries. The derived temperature types are carried but always
// return 0 here, because they are computed rather than read from the data. Types 6, 14 and unknown
// codes fall to the default and return 0.
int dataStartPosition(int sensorType, int mt)
{
    switch (sensorType) {
    case 1:
        return mt == mtT ? 1 : 0;
    case 2:
    case 3:
    case 15:
        return mt == mtT ? 1 : mt == mtH ? 3 : 0;
    case 4:
        return mt == mtT ? 1 : mt == mtH ? 3 : mt == mtUe ? 5 : 0;
    case 5:
        // For type 5 the temperature starts at 1, humidity at 3, pressure at 5 and mtUe at 9. Any
        // other measure type returns 0.
        return mt == mtT ? 1 : mt == mtH ? 3 : mt == mtP ? 5 : mt == mtUe ? 9 : 0;
    case 7:
        return mt == mtAV ? 1 : 0;
    case 8:
    case 9:
    case 13:
        return mt == mtRState ? 1 : 0;
    case 10:
        return mt == mtT ? 1 : mt == mtWState ? 5 : 0;
    case 11:
        return mt == mtU ? 1 : 0;
    case 12: {
        // The entries are searched linearly and the first match wins. For example, mtRain24h
        // returns 24, and a type absent from the table, such as mtAV, falls through to 0.
        static constexpr Position weather[] = {{mtT, 1},      {mtH, 3},       {mtP, 5},        {mtTOutd, 9},
                                               {mtHOutd, 11}, {mtWndSp, 13},  {mtWndDir, 15},  {mtWndCh, 16},
                                               {mtDewp, 18},  {mtRain1h, 20}, {mtRain24h, 24}, {mtRainTot, 28},
                                               {mtUe, 32}};
        for (const Position& p : weather)
            if (p.measureType == mt)
                return p.start;
        return 0;
    }
    default:
        return 0;
    }
}

// Server type codes run from 1 to 7.
bool isValidServerType(int code) { return code >= 1 && code <= 7; }
bool serverUsesSerialPort(int serverType) { return serverType == 4 || serverType == 6; }
bool serverHasDataLogger(int serverType) { return serverType == 3 || serverType == 6; }
// Protocol type codes run from 1 to 4, matching ptVBT through ptVBTW.
bool isValidProtocolType(int code) { return code >= 1 && code <= 4; }

QString sensorTypeText(int code)
{
    // The catalogue key carries the code number, so code 4 looks up "labSensorTypeCode4". An
    // invalid code never reaches the catalogue.
    return isValidSensorType(code) ? Msg(QStringLiteral("labSensorTypeCode%1").arg(code)) : QString();
}

QString serverTypeText(int code)
{
    return isValidServerType(code) ? Msg(QStringLiteral("labServerTypeCode%1").arg(code)) : QString();
}

QString protocolTypeText(int code)
{
    return isValidProtocolType(code) ? Msg(QStringLiteral("labProtocolTypeCode%1").arg(code)) : QString();
}

} // namespace cvx
