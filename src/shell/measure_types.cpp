/*
 * Holds the fixed table of measure types, indexed directly by code, with row 0 as the fallback for
 * any code outside 1..20. Lookups, plausibility checks and value formatting all go through
 * measureType. An unknown code therefore gets the empty row's factor 1 and no range check, instead
 * of an index outside the array.
 */
#include "measure_types.h"

#include "catalogue.h"
#include "conventions.h"

namespace cvx {

namespace {

// Row order must match the codes, with row i holding code i, because lookups index by code without
// searching.
constexpr MeasureTypeInfo kMeasureTypes[MeasureTypeCount + 1] = {
    {0, "", "", 0, 1, 0, false, 0, 0, ""},
    {1, "labMeasureTypeCode1", "T", 2, 100, 2, true, -9900, 12400, "°C"},
    {2, "labMeasureTypeCode2", "H", 2, 10, 1, true, 0, 1000, "%"},
    {3, "labMeasureTypeCode3", "P", 4, 1000, 3, true, 14500, 1160000, "kpa"},
    {4, "labMeasureTypeCode4", "AV", 2, 100, 2, true, 0, 400, "m/s"},
    {5, "labMeasureTypeCode5", "RState", 1, 1, 0, true, 0, 255, "[0: ki]"},
    {6, "labMeasureTypeCode6", "WState", 1, 1, 0, false, 0, 0, "[0: nincs]"},
    {7, "labMeasureTypeCode7", "U", 2, 1, 0, false, 0, 0, "V"},
    {8, "labMeasureTypeCode8", "TOutd", 2, 100, 2, false, 0, 0, "°C"},
    {9, "labMeasureTypeCode9", "HOutd", 2, 10, 1, false, 0, 0, "%"},
    {10, "labMeasureTypeCode10", "WndSp", 2, 10, 1, false, 0, 0, "m/s"},
    {11, "labMeasureTypeCode11", "WndDir", 1, 1, 0, false, 0, 0, "[x 22.5°]"},
    {12, "labMeasureTypeCode12", "WndCh", 2, 100, 2, false, 0, 0, "°C"},
    {13, "labMeasureTypeCode13", "Dewp", 2, 100, 2, false, 0, 0, "°C"},
    {14, "labMeasureTypeCode14", "Rain1h", 4, 100, 2, false, 0, 0, "mm"},
    {15, "labMeasureTypeCode15", "Rain24h", 4, 100, 2, false, 0, 0, "mm"},
    {16, "labMeasureTypeCode16", "RainTot", 4, 100, 2, false, 0, 0, "mm"},
    {17, "labMeasureTypeCode17", "Ue", 2, 100, 2, true, 0, 10000, "%"},
    {18, "labMeasureTypeCode18", "TAv", 2, 100, 2, true, -9900, 12400, "°C"},
    {19, "labMeasureTypeCode19", "TMin", 2, 100, 2, true, -9900, 12400, "°C"},
    {20, "labMeasureTypeCode20", "TMax", 2, 100, 2, true, -9900, 12400, "°C"},
};

} // namespace

const MeasureTypeInfo& measureType(int code)
{
    return isValidMeasureType(code) ? kMeasureTypes[code] : kMeasureTypes[0];
}

bool isValidMeasureType(int code) { return code >= 1 && code <= MeasureTypeCount; }

bool isPlausibleRaw(int code, qint64 raw)
{
    const MeasureTypeInfo& m = measureType(code);
    // Code 1 accepts raw values from -9900 to 12400, which at factor 100 is -99,00 to 124,00 °C.
    // Unchecked types, the fallback row included, accept any raw value.
    return !m.checked || (raw >= m.minRaw && raw <= m.maxRaw);
}

QString measureTypeText(int code)
{
    return isValidMeasureType(code) ? Msg(kMeasureTypes[code].catalogueKey) : QString();
}

QString StoredValueText(qint64 raw, int measureTypeCode)
{
    // Raw 1845 with code 1 gives 1845 / 100 = 18.45, written "18,45". An unknown code divides by 1
    // and shows the raw number itself.
    return ShortestDecimalText(double(raw) / measureType(measureTypeCode).factor);
}

} // namespace cvx
