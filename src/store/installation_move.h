#pragma once
// Moving a whole installation (configuration and every measurement) from its current
// database to a PostgreSQL database:
//   - the target database is created and given the schema when it does not exist or is
//     empty; a target holding another installation's data is refused;
//   - the configuration tables are replaced in one transaction; measurements go in bulk
//     through PostgreSQL's COPY protocol, in id order, in batches that commit, so an
//     interrupted move started again continues after the last copied id;
//   - the recording master may keep writing meanwhile: the copy runs until a pass finds
//     no new row;
//   - at the end row counts and an order-independent checksum of every table are
//     compared on both sides; only a move that compares equal may switch the
//     configuration file's connection string to the new database (the old database is
//     left as it is).

#include "store/migration_log.h"
#include "store/table_transfer.h"

#include <QString>

#include <functional>
#include <vector>

namespace cvx {

class TimeService;

inline constexpr const char* MoveLogName = "MoveToPostgreSQL.log";
// Global_settings key naming the installation, so that a target is recognised as the
// same installation's (resume) or another one's (refused).
inline constexpr const char* InstallationIdKey = "Installation_ID";

struct MoveProgress {
    qint64 done = 0;           // measurement rows copied in this run
    qint64 total = 0;          // rows this run has to copy (grows while the master records)
    double rowsPerSecond = 0;
    qint64 secondsLeft = -1;   // -1: not known yet
};

// Rows per second and time left from the copied rows and the millisecond tick.
class MoveRate {
public:
    void start(qint64 tickMs, qint64 total);
    void setTotal(qint64 total) { total_ = total; }
    qint64 total() const { return total_; }
    MoveProgress at(qint64 tickMs, qint64 done) const;

private:
    qint64 startTick_ = 0;
    qint64 total_ = 0;
};

struct TableComparison {
    QString table;
    TableChecksum source;
    TableChecksum target;
    bool equal() const { return source == target; }
};

struct MoveOptions {
    QString target;                 // PostgreSQL connection string
    bool switchConnection = false;  // command line: --switch
    // Asked before switching when set (desktop); its answer replaces switchConnection.
    std::function<bool(const QString& question)> askSwitch;
    int batchRows = 50000;
    QString statementFile;          // schema of a new target; default: the file beside the program
};

struct MoveOutcome {
    bool ok = false;        // everything copied and compared equal
    bool refused = false;   // the target holds another installation's data (nothing written)
    bool switched = false;  // the configuration file now names the target
    qint64 copiedRows = 0;  // measurement rows copied by this run
    qint64 resumedAfterId = 0;
    QString error;
    std::vector<TableComparison> comparisons;
};

class InstallationMove {
public:
    InstallationMove(TimeService& time, MigrationLogSink log = {},
                     std::function<void(const MoveProgress&)> progress = {});
    MoveOutcome Run(const QString& sourceConnectionString, const MoveOptions& options);

private:
    TimeService& time_;
    MigrationLogSink sink_;
    std::function<void(const MoveProgress&)> progress_;
};

} // namespace cvx
