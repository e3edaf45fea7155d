#pragma once
// The Measure table on PostgreSQL, partitioned by month (range on Measure_datetime).
// Readers see one table with the same name and columns as ever; underneath, each
// calendar month is a table of its own, so a month past retention goes as a whole
// and a range query only opens the months it covers.
//
// - Measure_id stays unique in practice (one sequence gives every id) but the table's
//   unique index is (Measure_id, Measure_datetime): a unique index of a partitioned
//   table must hold its partition key. Writers skip duplicates with a plain
//   "ON CONFLICT DO NOTHING", which works on both layouts.
// - A DEFAULT partition takes any row whose month has no partition yet (a logger's
//   record from long ago, a clock set wrong): no row is ever refused. When the month's
//   partition is made later, its rows are moved out of the default partition in the
//   same transaction.
// - The recording master keeps the current and the next month's partitions made
//   (MonthsAhead), checked every hour.
// - An existing database is converted by MeasurePartitioning (corvalux
//   --partition-measure): a copy in Measure_id batches while recording goes on, a
//   verification, and a short final lock for the rest and the swap of names.

#include "store/audit_trail.h"
#include "store/installation_move.h"
#include "store/migration_log.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace cvx {

class TimeService;
class TpSQLConnection;

// Months after the current one whose partitions exist ahead of time.
inline constexpr int MonthsAhead = 1;
inline constexpr const char* PartitionLogName = "PartitionMeasure.log";

struct MeasurePartition {
    QString name;          // lower case, as the server spells it
    bool isDefault = false;
    QDateTime from, to;    // [from, to), local time as stored; invalid for the default
};

// True when Measure is a partitioned table (PostgreSQL only; false elsewhere).
bool IsMeasurePartitioned(TpSQLConnection& connection);
// "measure_p202612" for December 2026.
QString MonthPartitionName(const QDate& month);
// The partitions of a partitioned table (default: Measure), in no particular order.
bool ListMeasurePartitions(TpSQLConnection& connection, QList<MeasurePartition>& out, QString* error,
                           const QString& parent = QStringLiteral("measure"));
// Makes the missing month partitions of [firstMonth, lastMonth] (any day of the month)
// under parent; rows of such a month waiting in the default partition move into it.
// The names made are appended to created.
bool EnsureMonthPartitions(TpSQLConnection& connection, const QDate& firstMonth, const QDate& lastMonth,
                           QStringList* created, QString* error, const QString& parent = QStringLiteral("measure"));
// Months that have rows in the default partition get their partitions (rows written
// for a month nobody made yet): the names made appended to created.
bool SplitDefaultPartition(TpSQLConnection& connection, QStringList* created, QString* error);
// The current and the next MonthsAhead months' partitions, and the default's rows put
// where they belong. A database without a partitioned Measure is left as it is.
bool KeepMeasurePartitions(TpSQLConnection& connection, const QDate& today, QStringList* created, QString* error);

// --- converting an existing database

struct PartitionOptions {
    int batchRows = 50000;
    AuditActor actor = LocalActor(AuditChannel::CommandLine);
    // After each committed batch: rows copied so far by this run, and the last id.
    std::function<void(qint64 copied, qint64 lastId)> afterBatch;
};

struct PartitionOutcome {
    bool ok = false;
    bool refused = false;             // not a PostgreSQL database (nothing done)
    bool alreadyPartitioned = false;  // nothing to do
    qint64 copiedRows = 0;            // rows copied by this run
    qint64 resumedAfterId = 0;        // an interrupted run left off after this id
    qint64 finalRows = 0;             // rows copied under the final lock
    int partitions = 0;               // partitions of the table at the end
    TableComparison compared;         // both tables, compared while recording went on
    TableComparison tail;             // the ids above those, compared under the final lock
    QString error;
};

class MeasurePartitioning {
public:
    explicit MeasurePartitioning(TimeService& time, MigrationLogSink log = {});
    PartitionOutcome Run(const QString& connectionString, const PartitionOptions& options);

private:
    TimeService& time_;
    MigrationLogSink sink_;
};

} // namespace cvx
