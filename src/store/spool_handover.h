#pragma once
// A master that lost the recording lease keeps what it could not store in its spool.
// When it stands by, it hands those rows to the holder through the database: they go
// into Master_handover (ids given from Measure's sequence, values enciphered as Measure
// stores them), and the holder stores them in its own writer's session, skipping any
// sensor, type and moment it already has. Only the holder ever writes Measure.

#include <QDateTime>
#include <QString>

namespace cvx {

class MeasureSpool;
class TpSQLConnection;
struct MasterIdentity;

struct SpoolHandOverResult {
    qint64 rows = 0;     // rows put into the hand-over table
    qint64 updates = 0;  // updates merged into rows handed over
    qint64 dropped = 0;  // updates of rows already stored, and logger record pointers:
                         // the holder's own reading of the loggers owns those now
    qint64 late = 0;     // rows measured after the master had lost its right to record
};

// Moves everything the spool holds into Master_handover, batch by batch, each in one
// transaction acknowledged to the spool after its commit. A batch whose commit failed
// stays in the spool for the next try. False with the reason when a batch failed.
// measuredUntil (valid): rows measured after it are left out, counted as late: the
// master measured them when it no longer held the lease (a process stopped and
// continued polls once before it looks at its lease), and the holder measured then.
bool HandOverSpool(MeasureSpool& spool, TpSQLConnection& connection, const MasterIdentity& me, qint64 epochSeen,
                   const QString& dbPassword, SpoolHandOverResult* result, QString* error,
                   const QDateTime& measuredUntil = QDateTime(), int batchRecords = 5000);

} // namespace cvx
