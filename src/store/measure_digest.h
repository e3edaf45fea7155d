#pragma once
// Hourly digests of the Measure table, written into the audit trail by the recording
// master, so that a measurement changed, deleted or inserted behind the program's back
// shows as a digest that no longer matches.
//
// A digest run covers every row that entered a closed hour since the run before:
//  - the hours that closed since then (an hour closes DigestMarginMinutes after its end),
//  - rows that arrived late in hours already digested (logger downloads, the spool's
//    drain): they get a supplementary entry of their own, never a change of the old one,
//  - rows the program may still rewrite (the newest row of each sensor's measure type,
//    "open" rows) are left out until they are closed, then taken into the run that
//    sees them closed, in whatever hour they ended up.
// Which rows a run covers depends only on the numbers the run records (the highest
// Measure_id it saw, the first hour it did not digest, where the next run must look
// back from, the open rows), so checking a run is computing it again on today's table.
//
// Each entry is per sensor and hour: the row count, a SHA-256 over the rows' canonical
// texts in Measure_id order, and two sums over the rows' fingerprints that locate the
// one row which was changed, deleted or inserted (one of them weighted by Measure_id).
// Rows inserted behind the program's back between two runs are indistinguishable from
// late rows: the digest protects what it covered.

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace cvx {

class TpSQLConnection;

// The audit row's action and object kind of a digest run.
inline const QString MeasureDigestAction = QStringLiteral("measurement digest");
inline const QString MeasureDigestKind = QStringLiteral("Measure");
inline constexpr int DigestMarginMinutes = 15;

struct DigestEntry {
    int probeId = 0;
    QString hour;          // "yyyy-MM-dd HH", local time as stored
    qint64 count = 0;
    QByteArray sha256;     // lower-case hex
    quint64 sum = 0;       // fingerprints, mod 2^61-1
    quint64 idSum = 0;     // fingerprints weighted by Measure_id, mod 2^61-1
    bool operator==(const DigestEntry&) const = default;
};

struct DigestRun {
    bool base = false;        // the first run: only sets the state, covers no rows
    qint64 prevTop = 0;       // highest Measure_id the run before saw
    qint64 top = 0;           // highest Measure_id this run saw
    QString prevCut;          // first hour the run before left undigested
    QString cut;              // first hour this run leaves undigested
    qint64 rescanFrom = 0;    // rows from here on may belong to a hour not yet digested
    qint64 nextRescanFrom = 0;
    QList<qint64> prevOpen;
    QList<qint64> open;
    QList<DigestEntry> entries;
};

// The run's text in the audit row's New_value, and back.
QString DigestRunText(const DigestRun& run);
std::optional<DigestRun> ParseDigestRun(const QString& text);
std::optional<DigestRun> ParseDigestRun(QByteArrayView utf8);

// "yyyy-MM-dd HH" of the hour that closes last at localNow (hours before it are closed).
QString DigestCutAt(const QDateTime& localNow);

// The entries of a run whose numbers (all but entries and nextRescanFrom) are set.
bool ComputeDigestRun(TpSQLConnection& connection, DigestRun& run, QString* error);

// The next run after prev (nullopt: none yet) at localNow, with the rows the program
// may still rewrite; base when there was none. Computed, ready to record.
bool MakeDigestRun(TpSQLConnection& connection, const std::optional<DigestRun>& prev, const QDateTime& localNow,
                   const QSet<qint64>& openRows, DigestRun& run, QString* error);

// Makes the next run and appends it to the audit trail as the master's row.
struct AuditActor;
bool AppendDigestRun(TpSQLConnection& connection, const AuditActor& actor, const QDateTime& localNow,
                     const QSet<qint64>& openRows, DigestRun* made, QString* error);

// The last run recorded in the audit trail, if any.
bool LastDigestRun(TpSQLConnection& connection, std::optional<DigestRun>& run, QString* error);

// How a recomputed entry differs from the recorded one.
struct DigestMismatch {
    int probeId = 0;
    QString hour;
    qint64 recordedCount = 0;
    qint64 actualCount = 0;
    std::optional<qint64> measureId; // the one row, when it can be named
};
// Compares a recorded run with the table; the mismatches in mismatches.
bool CheckDigestRun(TpSQLConnection& connection, const DigestRun& recorded, QList<DigestMismatch>& mismatches,
                    const QSet<int>& skipProbes, QString* error);

} // namespace cvx
