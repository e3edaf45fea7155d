#pragma once
// The measure types 1..20 that every layer shares: what a stored integer means (raw =
// value x factor), how many decimals it carries, its plausible range and its unit. The
// devices' parameter blocks, the database's code tables, the acquisition, the status page
// and the exports all read this one table.

#include <QString>

namespace cvx {

constexpr int MeasureTypeCount = 20;
// Raw 20000 and value 20000.0 mean "no valid value" everywhere.
constexpr int NoValueMarker = 20000;
constexpr double NoValue = 20000.0;

enum MeasureType : int {
    mtT = 1, mtH, mtP, mtAV, mtRState, mtWState, mtU, mtTOutd, mtHOutd, mtWndSp, mtWndDir, mtWndCh,
    mtDewp, mtRain1h, mtRain24h, mtRainTot, mtUe, mtTAv, mtTMin, mtTMax
};

struct MeasureTypeInfo {
    int code;
    const char* catalogueKey;   // display text
    const char* shortName;      // column heads of the measurement text log
    int bytes;                  // width inside measurement data
    int factor;                 // raw = value * factor
    int decimals;
    bool checked;               // false: any raw value is plausible
    int minRaw, maxRaw;         // inclusive plausible raw range when checked
    const char* unit;
};

// Index 1..20; any other code gives an empty entry with factor 1.
const MeasureTypeInfo& measureType(int code);
bool isValidMeasureType(int code);
// Whether a raw value lies inside the plausible range of the measure type.
bool isPlausibleRaw(int code, qint64 raw);
QString measureTypeText(int code);

// A value as it is stored: raw / factor, at most the type's decimals, the shortest text,
// decimal comma ("18,45", "-18,08", "22").
QString StoredValueText(qint64 raw, int measureTypeCode);

} // namespace cvx
