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

// Milliseconds since the epoch of a stored "yyyy-MM-dd HH:mm:ss[.zzz]" (also with "T")
// in local time; false for any other text.
bool StoredTimeMsecs(QByteArrayView text, qint64* msecs);

} // namespace cvx
