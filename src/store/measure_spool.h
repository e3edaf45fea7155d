#pragma once
// The durable spool of measurement writes the database has not committed yet: an
// append-only log of checksummed records in segment files of the working folder
// ("spool/00000001.seg", ...). It survives kill -9 and a restart; what it holds is
// written to the database oldest first, in committed batches, and a batch is let go
// only after its commit.
//
// Records carry a sequence number. "spool/acked" holds the highest sequence number
// whose write the database committed; a segment whose records all lie at or below it
// is deleted. A row spooled without an id (the database was away when it was measured)
// is given one before its batch is written, and that assignment is itself spooled
// (and synced) before the commit: a replay after a crash between commit and
// acknowledgement writes the same ids, and the database skips those it holds.
//
// Appends are buffered and reach the disk (write + fdatasync) with Sync(); the owner
// syncs at least once a second. A record that does not check (a torn tail after a
// power cut, garbage) ends the readable part of its segment: the segment is moved
// aside into "spool/damaged/" and the records before the damage are kept. Bounds: a
// total size and an age; beyond them the oldest segments are dropped, counted.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

namespace cvx {

class TimeService;

struct SpoolRecord {
    enum Kind : quint8 { Insert = 1, Update = 2, Pointer = 3 };
    Kind kind = Insert;
    quint64 seq = 0;         // given by Append
    qint64 id = 0;           // Measure_id (0: not given yet); for Pointer: Last_RecID
    int probeId = 0;         // for Pointer: the interface (Probe_type_id)
    int measureTypeCode = 0;
    QDateTime time;          // invalid: an update that keeps the row's time
    bool needsCipher = false;
    QString value;
};

class MeasureSpool {
public:
    struct Limits {
        qint64 maxBytes = qint64(2) << 30;            // 2 GiB
        qint64 maxAgeMs = qint64(30) * 24 * 3600 * 1000; // 30 days
        qint64 segmentBytes = qint64(16) << 20;       // a new segment after 16 MiB
    };

    MeasureSpool(const QString& dir, TimeService& time, Limits limits);
    MeasureSpool(const QString& dir, TimeService& time) : MeasureSpool(dir, time, Limits{}) {}
    ~MeasureSpool();
    MeasureSpool(const MeasureSpool&) = delete;
    MeasureSpool& operator=(const MeasureSpool&) = delete;

    // Takes the folder's lock and reads what an earlier run left. False (with the
    // reason) when the folder cannot be made or another process holds it.
    bool Open(QString* error = nullptr);
    bool IsOpen() const { return lockFd_ >= 0; }
    const QString& Dir() const { return dir_; }
    void SetLimits(const Limits& limits);
    const Limits& CurrentLimits() const { return limits_; }

    // Queues a record (in memory until Sync); returns its sequence number.
    quint64 Append(SpoolRecord record);
    // Writes the queued records and syncs them. False when the disk refused them (they
    // stay queued; DiskFull tells why). Bounds are applied after a write.
    bool Sync();
    bool DiskFull() const { return diskFull_; }
    int Queued() const { return int(queue_.size()); }

    // Reads up to `max` records oldest first from the first one not yet acknowledged or
    // handed out; rows that were given ids by AssignIds come with them.
    std::vector<SpoolRecord> ReadBatch(int max);
    // Forget what ReadBatch handed out without an acknowledgement (its commit failed).
    void Rewind();
    // Records the ids given to spooled rows (seq -> id) and syncs them.
    bool AssignIds(const std::vector<std::pair<quint64, qint64>>& ids);
    // Everything up to and including seq is committed in the database.
    bool Acknowledge(quint64 seq);

    // Records written or queued and not yet acknowledged (rows and updates).
    qint64 PendingRecords() const { return pendingRecords_ + qint64(queue_.size()); }
    bool HasPending() const { return PendingRecords() > 0; }
    // A row with this id waits in the spool: its updates must follow it there.
    bool HoldsId(qint64 id) const { return ids_.count(id) != 0; }
    // Bytes of the segment files on disk.
    qint64 Bytes() const { return bytes_; }
    // Records dropped by the bounds since the spool was opened.
    qint64 Dropped() const { return dropped_; }
    quint64 LastSeq() const { return nextSeq_ - 1; }
    // The highest Measure_id the spool holds or gave (ids are never given twice).
    qint64 HighestId() const { return highestId_; }

    // The installation whose database the spooled rows belong to (a digest of its
    // installation key, "spool/owner"); empty when not known yet. Kept across restarts.
    const QByteArray& Owner() const { return owner_; }
    bool SetOwner(const QByteArray& owner);

    // Log lines and warnings go through these (default: the main log and the panel).
    using Reporter = std::function<void(const QString& text, bool warning)>;
    void SetReporter(Reporter reporter) { report_ = std::move(reporter); }

private:
    struct Segment {
        quint64 index = 0;
        QString path;
        qint64 bytes = 0;
        quint64 firstSeq = 0;      // 0: no record yet
        quint64 lastSeq = 0;
        qint64 pending = 0;        // records above the acknowledged mark
        qint64 newestMs = 0;       // newest measurement time (ms since the epoch)
        quint64 assignRef = 0;     // highest seq whose id assignment lies here
    };

    QString segmentPath(quint64 index) const;
    bool scanSegment(Segment& seg);
    bool openWriteSegment();
    void closeWriteSegment();
    bool readAcked();
    bool writeAcked(quint64 seq);
    bool writeSmallFile(const QString& name, const QByteArray& data);
    void applyBounds();
    void dropOldest(const char* why);
    void noteRecord(Segment& seg, quint64 seq, qint64 ms);
    void dropIdsUpTo(quint64 seq);
    void checkFill();
    void reportLine(const QString& text, bool warning);

    QString dir_;
    TimeService& time_;
    Limits limits_;
    int lockFd_ = -1;
    int writeFd_ = -1;
    std::deque<Segment> segments_;    // oldest first; the last one is written to
    std::vector<SpoolRecord> queue_;
    QByteArray buffer_;
    std::vector<qint64> times_;   // ms since the epoch of the queued records
    quint64 nextSeq_ = 1;
    quint64 acked_ = 0;
    quint64 handedOut_ = 0;           // highest seq given out by ReadBatch
    std::deque<std::pair<quint64, quint64>> inFlight_; // handed out: seq, segment index
    // reader position: segment index and offset of the next record to read
    quint64 readSegment_ = 0;
    qint64 readOffset_ = 0;
    int readFd_ = -1;
    quint64 readFdSegment_ = 0;
    std::map<quint64, qint64> assigned_;      // seq -> id given at drain
    std::map<quint64, qint64> idBySeq_;       // rows spooled with an id
    std::unordered_set<qint64> ids_;
    qint64 pendingRecords_ = 0;
    qint64 highestId_ = 0;
    qint64 bytes_ = 0;
    qint64 dropped_ = 0;
    bool diskFull_ = false;
    bool fillWarned_ = false;
    QByteArray owner_;
    Reporter report_;
};

// Checksum of the records (CRC-32C).
quint32 SpoolCrc(const char* data, qsizetype size);

} // namespace cvx
