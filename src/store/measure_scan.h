#pragma once
// The fastest read of one sensor's measure type over a time range, oldest first, for
// graphs of a year of minute values: straight through the engine's own interface on the
// connection's handle (SQLite; libpq streaming COPY text), without per-value conversions;
// through the connection's forward-only query where neither applies. Values come as the
// stored bytes, times as milliseconds since the epoch. Use it on the thread that opened
// the connection.

#include <QByteArrayView>
#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace cvx {

class TpSQLConnection;

struct MeasureScanRow {
    qint64 id = 0;
    QByteArrayView value;   // as stored (trailing blanks kept); valid during the call
    qint64 msecs = 0;       // local time of the stored text, as ms since the epoch
};

// Both ends included; the start is bound without milliseconds so that a row stored at
// that second is inside with or without them. sink returns false to stop. False on a
// database error (text in error).
bool ScanMeasureRange(TpSQLConnection& connection, int probeId, int measureTypeCode, const QDateTime& from,
                      const QDateTime& to, const std::function<bool(const MeasureScanRow&)>& sink,
                      QString* error = nullptr);

// The same rows without an early stop, handed over inside the engine where it can: on
// the local file an aggregate function receives them in the index's order, so no row
// crosses the statement's interface (a quarter less work for a year of minute values);
// elsewhere through ScanMeasureRange. Should the engine ever give the rows out of time
// order, *inOrder is false and the caller reads them again with ScanMeasureRange.
bool FoldMeasureRange(TpSQLConnection& connection, int probeId, int measureTypeCode, const QDateTime& from,
                      const QDateTime& to, const std::function<void(const MeasureScanRow&)>& sink, bool* inOrder,
                      QString* error = nullptr);

// One row of SelectLocalRows: columns as the stored bytes, valid during the call.
class LocalRow {
public:
    explicit LocalRow(void* statement) : st_(statement) {}
    int Column(const char* name) const; // -1 when the result has no such column
    qint64 Int64(int column) const;
    QByteArrayView Text(int column) const;

private:
    void* st_;
};

// Whether SelectLocalRows can run on the connection (an open local file).
bool LocalRowsAvailable(TpSQLConnection& connection);

// A SELECT of many rows on the local file through SQLite's own interface, with the
// ":name" parameters bound as the connection's queries bind them and the statement
// logged as they log it. std::nullopt when the connection is not the local file (nothing
// run); otherwise false on a database error (text in error). sink returns false to stop.
std::optional<bool> SelectLocalRows(TpSQLConnection& connection, const QString& sql,
                                    const std::vector<std::pair<QString, QVariant>>& params,
                                    const std::function<bool(const LocalRow&)>& sink, QString* error = nullptr,
                                    bool logged = true);

// The rows of a SELECT as text fields (a null field is a view without data), valid
// during the call: on the local file through SQLite's own interface, on PostgreSQL
// through COPY, elsewhere through the connection's forward-only query. The statement
// carries its values (integers and times this program formatted); no parameters. sink
// returns false to stop. False on a database error (text in error).
bool StreamTextRows(TpSQLConnection& connection, const QString& sql,
                    const std::function<bool(const QByteArrayView* fields, int count)>& sink,
                    QString* error = nullptr);

// A row of Measure as the upkeep of what is derived from it reads it; fields valid during
// the call.
struct StoredMeasureRow {
    qint64 id = 0;
    int probeId = 0;
    int measureTypeCode = 0;
    bool complete = false;  // id, sensor and type are all there
    bool hasValue = false;
    QByteArrayView value;   // as stored
    bool hasTime = false;
    qint64 msecs = 0;       // local time of the stored time, as ms since the epoch
};

// The rows of a SELECT of Measure_id, Measure_value, Probe_id, Measure_type_code and
// Measure_datetime (in that order; the statement carries its values): on PostgreSQL by
// COPY's binary form, so the server formats no id and no time (half of what it does to
// send a row as text), elsewhere as StreamTextRows gives them. sink returns false to
// stop. False on a database error (text in error).
bool StreamMeasureRows(TpSQLConnection& connection, const QString& sql,
                       const std::function<bool(const StoredMeasureRow&)>& sink, QString* error = nullptr);

// Milliseconds since the epoch of a stored "yyyy-MM-dd HH:mm:ss[.zzz]" (also with "T")
// in local time; false for any other text.
bool StoredTimeMsecs(QByteArrayView text, qint64* msecs);

} // namespace cvx
