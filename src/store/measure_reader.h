#pragma once
// Reading stored measurements for graphs, exports and the temperature window: one
// sensor's measure type over a time range, in time order, through the index on
// (Measure_type_code, Probe_id, Measure_datetime). Usable from a worker thread on a
// connection opened in that thread (a clone of the main connection).

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>

namespace cvx {

class TpSQLConnection;

struct MeasurePoint {
    qint64 id = 0;
    // Local time, with the UTC offset the local zone had in that hour.
    QDateTime time;
    qint64 raw = 0; // stored integer: physical value x precision
};

// The statement the range read runs (parameters :mtc, :pid, :dt1, :dt2; both ends included).
QString MeasureRangeSql();

// Calls sink for every row whose value is (after deciphering with dbPassword, when
// given) an integer; other rows are skipped and counted in skipped. The sink returns
// false to stop early. False on a database error (text in error).
bool ReadMeasureRange(TpSQLConnection& connection, int probeId, int measureTypeCode, const QDateTime& from,
                      const QDateTime& to, const QString& dbPassword,
                      const std::function<bool(const MeasurePoint&)>& sink, QString* error = nullptr,
                      qint64* skipped = nullptr);

// The same with the deciphering in the caller's hands (the acquisition deciphers through
// its store): decipher gives the plain text of a stored value, ok false when it cannot.
using MeasureDecipher = std::function<QString(qint64 measureId, const QString& stored, bool* ok)>;
bool ReadMeasureRange(TpSQLConnection& connection, int probeId, int measureTypeCode, const QDateTime& from,
                      const QDateTime& to, const MeasureDecipher& decipher,
                      const std::function<bool(const MeasurePoint&)>& sink, QString* error = nullptr,
                      qint64* skipped = nullptr);

// One type's rows of the given sensors in [from, to], sensor by sensor (in the order of
// their numbers) and in time order within each: a few statements where a start would
// otherwise ask once per sensor. The sink gets the sensor's number with each row;
// undecipherable rows are skipped and counted as above.
bool ReadMeasureRangeOfProbes(TpSQLConnection& connection, QList<int> probeIds, int measureTypeCode,
                              const QDateTime& from, const QDateTime& to, const MeasureDecipher& decipher,
                              const std::function<bool(int probeId, const MeasurePoint&)>& sink,
                              QString* error = nullptr, qint64* skipped = nullptr);

// Parses the stored date-time text ("yyyy-MM-dd HH:mm:ss[.zzz]", also with "T").
QDateTime ParseStoredDateTime(const QVariant& value);

// The earliest (or latest) stored measurement time; `now` for an empty table or a failed
// read, which is logged as the catalogue text of errorKey with the error.
QDateTime ReadStoredMeasureTime(TpSQLConnection& connection, bool latest, const char* errorKey,
                                const QDateTime& now);

} // namespace cvx
