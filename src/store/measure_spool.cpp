/*
 * Keeps measurement records on local disk until a consumer acknowledges them. Append gives each
 * record a sequence number and queues it in memory. Sync appends the queue to the newest segment
 * file as checksummed, length-prefixed records and syncs it. ReadBatch hands out synced records in
 * sequence order, and Acknowledge stores the highest handled sequence in the "acked" file and
 * deletes segments that lie wholly behind it. AssignIds writes records that map sequence numbers
 * to ids, so a replay hands out the same ids. Open must run first: it locks the directory, reads
 * the mark, rescans every segment to rebuild pending counts and id maps, sets damaged tails aside
 * and applies the age and size limits.
 */
#include "store/measure_spool.h"

#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "shell/warnings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace cvx {

namespace {

// The first HeaderSize bytes of every segment; scanSegment treats a file that does not start with
// them as damaged from its first byte.
constexpr char Magic[8] = {'C', 'V', 'X', 'S', 'P', 'L', '0', '1'};
constexpr qint64 HeaderSize = 8;
// A length prefix of zero or above 1 MiB makes parseRecord answer Bad at once instead of waiting
// for more bytes that would never form a record.
constexpr quint32 MaxPayload = 1u << 20;
// Payload kind byte of an id assignment record; parseRecord tests it before the range of data
// kinds.
constexpr quint8 AssignKind = 4;
// Most bytes ReadBatch reads with one pread; records whose end falls past the chunk are read again
// from their start on the next pass.
constexpr qint64 ReadChunk = 1 << 20;

// Built once on the first call, since a function-local static is initialised once; entry i is the
// remainder of byte i shifted through the polynomial least significant bit first.
const quint32* crcTable()
{
    static const auto table = [] {
        static quint32 t[256];
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

// Appends v in little-endian order, so segment files read back the same on any host.
template <typename T> void put(QByteArray& out, T v)
{
    const T le = qToLittleEndian(v);
    out.append(reinterpret_cast<const char*>(&le), sizeof(T));
}

// Reads a little-endian T at p and advances p; returns false and leaves p alone when fewer than
// sizeof(T) bytes remain before end.
template <typename T> bool get(const char*& p, const char* end, T* v)
{
    if (end - p < qsizetype(sizeof(T)))
        return false;
    T raw;
    std::memcpy(&raw, p, sizeof(T));
    *v = qFromLittleEndian(raw);
    p += sizeof(T);
    return true;
}

// The payload is kind, seq, id, sensor, type, flags (bit 0 needsCipher, bit 1 time present), ms,
// time spec, offset, value length and value: 41 fixed bytes, so a value "12.5" gives a 45-byte
// payload and a 53-byte record.
void encodeRecord(QByteArray& out, const SpoolRecord& r, qint64 ms)
{
    // Straight into the buffer: length and checksum are filled in once the payload is there.
    const qsizetype start = out.size();
    put<quint32>(out, 0);
    put<quint32>(out, 0);
    // Cut to 65535 bytes so that the size fits the 16-bit length field written below.
    const QByteArray value = r.value.toUtf8().left(0xffff);
    put<quint8>(out, r.kind);
    put<quint64>(out, r.seq);
    put<qint64>(out, r.id);
    put<qint32>(out, r.probeId);
    put<qint32>(out, r.measureTypeCode);
    const bool hasTime = r.time.isValid();
    put<quint8>(out, quint8((r.needsCipher ? 1 : 0) | (hasTime ? 2 : 0)));
    put<qint64>(out, ms);
    // The zone kind is kept so parseRecord can rebuild the QDateTime; the offset is only
    // meaningful for OffsetFromUTC and is 0 otherwise.
    const Qt::TimeSpec spec = hasTime ? r.time.timeSpec() : Qt::LocalTime;
    put<quint8>(out, quint8(spec));
    put<qint32>(out, hasTime && spec == Qt::OffsetFromUTC ? r.time.offsetFromUtc() : 0);
    put<quint16>(out, quint16(value.size()));
    out.append(value);
    // Length and checksum cover everything after the 8-byte prefix, the same bytes parseRecord
    // checks before decoding.
    const qsizetype payload = out.size() - start - 8;
    const quint32 len = qToLittleEndian(quint32(payload));
    const quint32 crc = qToLittleEndian(SpoolCrc(out.constData() + start + 8, payload));
    std::memcpy(out.data() + start, &len, 4);
    std::memcpy(out.data() + start + 4, &crc, 4);
}

// Payload is the kind byte, a count and 16 bytes per pair, so 4096 pairs give 5 + 65536 = 65541
// bytes, well under MaxPayload.
void encodeAssign(QByteArray& out, const std::vector<std::pair<quint64, qint64>>& ids, size_t from, size_t n)
{
    QByteArray payload;
    put<quint8>(payload, AssignKind);
    put<quint32>(payload, quint32(n));
    for (size_t i = from; i < from + n; ++i) {
        put<quint64>(payload, ids[i].first);
        put<qint64>(payload, ids[i].second);
    }
    put<quint32>(out, quint32(payload.size()));
    put<quint32>(out, SpoolCrc(payload.constData(), payload.size()));
    out.append(payload);
}

// Short means the bytes end inside a record (a torn tail or a chunk boundary); Bad means the
// length, checksum or layout is wrong.
enum class Parse { Ok, Short, Bad };

// One record at p: its payload kind, the data record or the assignments.
Parse parseRecord(const char* p, const char* end, qint64* consumed, quint8* kind, SpoolRecord* rec,
                  std::vector<std::pair<quint64, qint64>>* assigns)
{
    // Fewer than the 8 prefix bytes is Short, so a chunk that ends inside a prefix is read again
    // rather than rejected.
    quint32 len = 0, crc = 0;
    const char* q = p;
    if (!get(q, end, &len) || !get(q, end, &crc))
        return Parse::Short;
    if (len == 0 || len > MaxPayload)
        return Parse::Bad;
    if (end - q < qsizetype(len))
        return Parse::Short;
    // The checksum is checked before any field is decoded, so a field value is only trusted once
    // its bytes have matched.
    if (SpoolCrc(q, len) != crc)
        return Parse::Bad;
    const char* pe = q + len;
    if (!get(q, pe, kind))
        return Parse::Bad;
    if (*kind == AssignKind) {
        quint32 n = 0;
        // The count must account for the rest of the payload exactly, which is why the unchecked
        // reads in the loop cannot run short.
        if (!get(q, pe, &n) || qint64(n) * 16 != pe - q)
            return Parse::Bad;
        assigns->clear();
        for (quint32 i = 0; i < n; ++i) {
            quint64 s = 0;
            qint64 id = 0;
            get(q, pe, &s);
            get(q, pe, &id);
            assigns->emplace_back(s, id);
        }
    } else if (*kind >= SpoolRecord::Insert && *kind <= SpoolRecord::Pointer) {
        quint8 flags = 0, spec = 0;
        qint64 ms = 0;
        qint32 probe = 0, type = 0, offset = 0;
        quint16 vlen = 0;
        // Every fixed field must be present and the value must fill the payload to its end; any
        // extra or missing byte is Bad.
        if (!get(q, pe, &rec->seq) || !get(q, pe, &rec->id) || !get(q, pe, &probe) || !get(q, pe, &type)
            || !get(q, pe, &flags) || !get(q, pe, &ms) || !get(q, pe, &spec) || !get(q, pe, &offset)
            || !get(q, pe, &vlen) || pe - q != vlen)
            return Parse::Bad;
        rec->kind = SpoolRecord::Kind(*kind);
        rec->probeId = probe;
        rec->measureTypeCode = type;
        rec->needsCipher = flags & 1;
        // With bit 1 clear the record had no time; with it set, a spec other than UTC or an offset
        // is rebuilt as local time.
        if (flags & 2) {
            switch (Qt::TimeSpec(spec)) {
            case Qt::UTC: rec->time = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC); break;
            case Qt::OffsetFromUTC: rec->time = QDateTime::fromMSecsSinceEpoch(ms, Qt::OffsetFromUTC, offset); break;
            default: rec->time = QDateTime::fromMSecsSinceEpoch(ms); break;
            }
        } else {
            rec->time = QDateTime();
        }
        rec->value = QString::fromUtf8(q, vlen);
    } else {
        return Parse::Bad;
    }
    *consumed = 8 + qint64(len);
    return Parse::Ok;
}

// Loops over short writes and retries on EINTR; on any other error it returns false with errno
// left for Sync to inspect.
bool writeAll(int fd, const char* data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// Syncs the directory so that files created, renamed or removed in it stay that way after a crash;
// failures are ignored.
void syncDir(const QString& dir)
{
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

// Starts from all ones and inverts at the end; records, assignment records and the mark file are
// all checked with it.
quint32 SpoolCrc(const char* data, qsizetype size)
{
    const quint32* t = crcTable();
    quint32 c = 0xFFFFFFFFu;
    for (qsizetype i = 0; i < size; ++i)
        c = t[(c ^ quint8(data[i])) & 0xff] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Does no disk work; Open must succeed before Sync, ReadBatch or AssignIds do anything useful.
MeasureSpool::MeasureSpool(const QString& dir, TimeService& time, Limits limits)
    : dir_(dir), time_(time), limits_(limits)
{
}

// Queued records get one last Sync before the descriptors, including the directory lock, are
// closed.
MeasureSpool::~MeasureSpool()
{
    if (!queue_.empty())
        Sync();
    closeWriteSegment();
    if (readFd_ >= 0)
        ::close(readFd_);
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

// On an open spool, tighter limits take effect at once and can drop the oldest segments.
void MeasureSpool::SetLimits(const Limits& limits)
{
    limits_ = limits;
    if (IsOpen()) {
        applyBounds();
        checkFill();
    }
}

// A report callback, when set, receives every line instead of the log and the warning display.
void MeasureSpool::reportLine(const QString& text, bool warning)
{
    if (report_) {
        report_(text, warning);
        return;
    }
    LogLine(text, true);
    if (warning)
        ShowWarning(text);
}

// Zero-padded to eight digits, so index 12 becomes "00000012.seg" and Open's name-sorted listing
// is also index order.
QString MeasureSpool::segmentPath(quint64 index) const
{
    return dir_ + QStringLiteral("/%1.seg").arg(index, 8, 10, QLatin1Char('0'));
}

bool MeasureSpool::Open(QString* error)
{
    if (IsOpen())
        return true;
    if (!QDir().mkpath(dir_)) {
        if (error)
            *error = QStringLiteral("cannot create %1").arg(dir_);
        return false;
    }
    QFile::setPermissions(dir_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // An exclusive, non-blocking flock on LOCK, held until the destructor closes lockFd_, keeps a
    // second process off the same directory.
    lockFd_ = ::open(QFile::encodeName(dir_ + QStringLiteral("/LOCK")).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        if (error)
            *error = QStringLiteral("%1 is in use by another process").arg(dir_);
        if (lockFd_ >= 0)
            ::close(lockFd_);
        lockFd_ = -1;
        return false;
    }
    // The mark is read before the scan because noteRecord and scanSegment count as pending, and
    // keep ids for, only sequences above it.
    readAcked();
    {
        QFile f(dir_ + QStringLiteral("/owner"));
        owner_ = f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
    }
    // A floor for new sequences; scanSegment raises it past every sequence found in the files.
    nextSeq_ = acked_ + 1;
    const QStringList names = QDir(dir_).entryList({QStringLiteral("*.seg")}, QDir::Files, QDir::Name);
    for (const QString& name : names) {
        bool ok = false;
        // Only names whose part before the dot is a number are segments; anything else in the
        // directory is ignored.
        const quint64 index = name.section(u'.', 0, 0).toULongLong(&ok);
        if (!ok)
            continue;
        Segment seg;
        seg.index = index;
        seg.path = segmentPath(index);
        // A segment that cannot be read, or has nothing valid after its header, stays out of the
        // list and out of the byte count.
        if (scanSegment(seg)) {
            bytes_ += seg.bytes;
            pendingRecords_ += seg.pending;
            segments_.push_back(seg);
        }
    }
    handedOut_ = acked_;
    Rewind();
    // Segments that hold nothing waiting any more (a crash before they were deleted).
    // One that still holds ids given to waiting rows stays: without them a replay would
    // give those rows new ids, and a batch committed before the crash would be stored twice.
    while (segments_.size() > 1 && segments_.front().pending == 0 && segments_.front().lastSeq <= acked_
           && segments_.front().assignRef <= acked_) {
        QFile::remove(segments_.front().path);
        bytes_ -= segments_.front().bytes;
        segments_.pop_front();
    }
    // Limits are applied after the scan, so segments that aged out while the process was down are
    // dropped here.
    applyBounds();
    checkFill();
    return true;
}

// The file holds the sequence and a checksum of its 8 bytes, 12 bytes in all; a missing file means
// a mark of 0, and a wrong size or checksum also leaves 0 and is reported.
bool MeasureSpool::readAcked()
{
    acked_ = 0;
    QFile f(dir_ + QStringLiteral("/acked"));
    if (!f.exists())
        return true;
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray d = f.readAll();
    if (d.size() == 12) {
        quint64 seq = 0;
        quint32 crc = 0;
        const char* p = d.constData();
        get(p, d.constData() + 12, &seq);
        get(p, d.constData() + 12, &crc);
        if (SpoolCrc(d.constData(), 8) == crc) {
            acked_ = seq;
            return true;
        }
    }
    // Without the mark every spooled row is offered again; the database skips the
    // ids it holds.
    reportLine(Fmt("errSpoolAckUnreadable", f.fileName()), false);
    return false;
}

bool MeasureSpool::writeAcked(quint64 seq)
{
    QByteArray d;
    put<quint64>(d, seq);
    put<quint32>(d, SpoolCrc(d.constData(), 8));
    return writeSmallFile(QStringLiteral("acked"), d);
}

// An unchanged owner causes no write; the trailing newline is removed again by Open's trimmed().
bool MeasureSpool::SetOwner(const QByteArray& owner)
{
    if (owner == owner_)
        return true;
    if (!writeSmallFile(QStringLiteral("owner"), owner + '\n'))
        return false;
    owner_ = owner;
    // The rename in writeSmallFile is made durable by syncing the directory here.
    syncDir(dir_);
    return true;
}

// Replaced whole (temporary file, data synced, rename): a crash leaves the old or the new.
bool MeasureSpool::writeSmallFile(const QString& name, const QByteArray& d)
{
    const QString tmp = dir_ + u'/' + name + QStringLiteral(".tmp");
    const int fd = ::open(QFile::encodeName(tmp).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // Data is synced before the rename, so the final name never points at bytes that are not yet
    // on disk.
    const bool ok = writeAll(fd, d.constData(), d.size()) && ::fdatasync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(dir_ + u'/' + name).constData()) != 0)
        return false;
    return true;
}

// A firstSeq of 0 means none seen yet, since sequences start at acked_ + 1 and so are at least 1;
// only records above the mark count as pending and move newestMs, which the age limit uses.
void MeasureSpool::noteRecord(Segment& seg, quint64 seq, qint64 ms)
{
    if (seg.firstSeq == 0)
        seg.firstSeq = seq;
    seg.lastSeq = qMax(seg.lastSeq, seq);
    if (seq > acked_) {
        ++seg.pending;
        seg.newestMs = qMax(seg.newestMs, ms);
    }
}

// Reads the whole file and parses records until the first one that is not Ok; good ends as the
// length of the valid prefix, and the id maps, highest id and next sequence are rebuilt along the
// way.
bool MeasureSpool::scanSegment(Segment& seg)
{
    QFile f(seg.path);
    if (!f.open(QIODevice::ReadOnly)) {
        reportLine(Fmt("errSpoolDamaged", seg.path, qint64(0), qint64(0), f.errorString()), true);
        return false;
    }
    const QByteArray data = f.readAll();
    f.close();
    qint64 good = 0;
    qint64 kept = 0;
    if (data.size() >= HeaderSize && std::memcmp(data.constData(), Magic, HeaderSize) == 0) {
        good = HeaderSize;
        const char* base = data.constData();
        const char* end = base + data.size();
        SpoolRecord rec;
        std::vector<std::pair<quint64, qint64>> assigns;
        // Records without a time are dated by the time of this scan, so they age from the restart
        // onwards.
        const qint64 scanNow = time_.localNow().toMSecsSinceEpoch();
        while (good < data.size()) {
            qint64 used = 0;
            quint8 kind = 0;
            if (parseRecord(base + good, end, &used, &kind, &rec, &assigns) != Parse::Ok)
                break;
            if (kind == AssignKind) {
                for (const auto& [s, id] : assigns) {
                    highestId_ = qMax(highestId_, id);
                    seg.assignRef = qMax(seg.assignRef, s);
                    // Only assignments above the mark are kept, but assignRef remembers the
                    // highest one so the segment is not deleted before the mark passes it.
                    if (s > acked_)
                        assigned_[s] = id;
                }
            } else {
                noteRecord(seg, rec.seq, rec.time.isValid() ? rec.time.toMSecsSinceEpoch() : scanNow);
                if (rec.kind != SpoolRecord::Pointer)
                    highestId_ = qMax(highestId_, rec.id);
                // Ids are tracked only for pending inserts that already carry an id; inserts with
                // id 0 get theirs from assigned_ when ReadBatch hands them out.
                if (rec.seq > acked_ && rec.kind == SpoolRecord::Insert && rec.id > 0) {
                    idBySeq_[rec.seq] = rec.id;
                    ids_.insert(rec.id);
                }
                ++kept;
            }
            nextSeq_ = qMax(nextSeq_, rec.seq + 1);
            good += used;
        }
    }
    // Later writes append at the end of the valid prefix, so a torn tail is overwritten.
    seg.bytes = good;
    if (good == data.size())
        return true;

    // Damaged from `good` on: the file goes aside whole, the records before the damage
    // stay in a clean copy under the segment's own name.
    const QString asideDir = dir_ + QStringLiteral("/damaged");
    QDir().mkpath(asideDir);
    // The local-time stamp in the name keeps earlier damaged copies of the same segment apart.
    const QString aside = asideDir + QLatin1Char('/') + QFileInfo(seg.path).fileName() + QLatin1Char('.')
        + time_.localNow().toString(QStringLiteral("yyyyMMddhhmmss"));
    QFile::remove(aside);
    const bool moved = QFile::rename(seg.path, aside);
    // A file that cannot be moved aside is deleted so that the clean copy can take its name.
    if (!moved)
        QFile::remove(seg.path);
    reportLine(Fmt("errSpoolDamaged", seg.path, good, kept, moved ? aside : QStringLiteral("-")), true);
    // Nothing valid after the header: the segment is left out entirely.
    if (good <= HeaderSize)
        return false;
    // The valid prefix is written to a temporary file, synced and renamed over the segment, so a
    // crash leaves either no file or a whole clean copy.
    const QString tmp = seg.path + QStringLiteral(".tmp");
    const int fd = ::open(QFile::encodeName(tmp).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && writeAll(fd, data.constData(), good) && ::fdatasync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!ok || !QFile::rename(tmp, seg.path)) {
        QFile::remove(tmp);
        return false;
    }
    syncDir(dir_);
    return true;
}

// Reuses the open descriptor; otherwise it starts a new segment when there is none or the last is
// full (index 1 or last + 1), or reopens the last one.
bool MeasureSpool::openWriteSegment()
{
    if (writeFd_ >= 0)
        return true;
    if (segments_.empty() || segments_.back().bytes >= limits_.segmentBytes) {
        Segment seg;
        seg.index = segments_.empty() ? 1 : segments_.back().index + 1;
        seg.path = segmentPath(seg.index);
        const int fd = ::open(QFile::encodeName(seg.path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        // The header is synced and the directory entry made durable before any record can be
        // appended.
        if (!writeAll(fd, Magic, HeaderSize) || ::fdatasync(fd) != 0) {
            ::close(fd);
            QFile::remove(seg.path);
            return false;
        }
        syncDir(dir_);
        seg.bytes = HeaderSize;
        bytes_ += HeaderSize;
        segments_.push_back(seg);
        writeFd_ = fd;
        return true;
    }
    // Without O_APPEND, seeking to the recorded good end makes the next write overwrite any bytes
    // past it.
    writeFd_ = ::open(QFile::encodeName(segments_.back().path).constData(), O_WRONLY | O_CLOEXEC);
    if (writeFd_ >= 0 && ::lseek(writeFd_, segments_.back().bytes, SEEK_SET) < 0) {
        ::close(writeFd_);
        writeFd_ = -1;
    }
    return writeFd_ >= 0;
}

void MeasureSpool::closeWriteSegment()
{
    if (writeFd_ >= 0)
        ::close(writeFd_);
    writeFd_ = -1;
}

// Nothing reaches the disk until Sync; the returned sequence is what Acknowledge later takes.
quint64 MeasureSpool::Append(SpoolRecord record)
{
    record.seq = nextSeq_++;
    if (record.kind != SpoolRecord::Pointer)
        highestId_ = qMax(highestId_, record.id);
    if (record.kind == SpoolRecord::Insert && record.id > 0) {
        idBySeq_[record.seq] = record.id;
        ids_.insert(record.id);
    }
    queue_.push_back(std::move(record));
    return queue_.back().seq;
}

// An empty queue counts as success even on a closed spool; otherwise the whole queue goes out in
// one write and one fdatasync, and on failure it stays queued for the next call.
bool MeasureSpool::Sync()
{
    if (queue_.empty() || !IsOpen())
        return queue_.empty();
    if (!openWriteSegment()) {
        const bool wasFull = diskFull_;
        // diskFull_ remembers a full disk or quota, so the warning is reported once per episode
        // and not on every retry.
        diskFull_ = errno == ENOSPC || errno == EDQUOT;
        if (diskFull_ && !wasFull)
            reportLine(Fmt("errSpoolDiskFull", dir_, qint64(queue_.size())), true);
        return false;
    }
    buffer_.clear();
    // The time used for the age limit is kept in times_, while untimed records are written with ms
    // 0.
    const qint64 now = time_.localNow().toMSecsSinceEpoch();
    times_.resize(queue_.size());
    for (size_t i = 0; i < queue_.size(); ++i) {
        times_[i] = queue_[i].time.isValid() ? queue_[i].time.toMSecsSinceEpoch() : now;
        encodeRecord(buffer_, queue_[i], queue_[i].time.isValid() ? times_[i] : 0);
    }
    Segment& seg = segments_.back();
    if (!writeAll(writeFd_, buffer_.constData(), buffer_.size()) || ::fdatasync(writeFd_) != 0) {
        const bool wasFull = diskFull_;
        diskFull_ = errno == ENOSPC || errno == EDQUOT;
        // A partial write must not leave half a record: back to the last good end.
        if (::ftruncate(writeFd_, seg.bytes) != 0 || ::lseek(writeFd_, seg.bytes, SEEK_SET) < 0)
            closeWriteSegment();
        if (diskFull_ && !wasFull)
            reportLine(Fmt("errSpoolDiskFull", dir_, qint64(queue_.size())), true);
        return false;
    }
    diskFull_ = false;
    // Counts move only after the data is synced, so ReadBatch, which reads only up to seg.bytes,
    // never sees unsynced records.
    seg.bytes += buffer_.size();
    bytes_ += buffer_.size();
    for (size_t i = 0; i < queue_.size(); ++i)
        noteRecord(seg, queue_[i].seq, times_[i]);
    pendingRecords_ += qint64(queue_.size());
    queue_.clear();
    // A full segment is closed, so the next openWriteSegment starts the next index.
    if (seg.bytes >= limits_.segmentBytes)
        closeWriteSegment();
    applyBounds();
    checkFill();
    return true;
}

// Both maps are ordered by sequence, so everything up to seq is erased from the front.
void MeasureSpool::dropIdsUpTo(quint64 seq)
{
    while (!idBySeq_.empty() && idBySeq_.begin()->first <= seq) {
        ids_.erase(idBySeq_.begin()->second);
        idBySeq_.erase(idBySeq_.begin());
    }
    while (!assigned_.empty() && assigned_.begin()->first <= seq)
        assigned_.erase(assigned_.begin());
}

// Works on a copy because the front entry is popped; when it is the only segment it is also the
// write segment, so that descriptor is closed first.
void MeasureSpool::dropOldest(const char* why)
{
    Segment seg = segments_.front();
    if (segments_.size() == 1)
        closeWriteSegment();
    if (readFd_ >= 0 && readFdSegment_ == seg.index) {
        ::close(readFd_);
        readFd_ = -1;
    }
    QFile::remove(seg.path);
    segments_.pop_front();
    bytes_ -= seg.bytes;
    pendingRecords_ -= seg.pending;
    // Its pending records are counted as dropped and reported; they will not be handed out.
    dropped_ += seg.pending;
    dropIdsUpTo(seg.lastSeq);
    // A read position at or before the dropped segment moves to the start of the new front.
    if (readSegment_ <= seg.index) {
        readSegment_ = segments_.empty() ? 0 : segments_.front().index;
        readOffset_ = HeaderSize;
    }
    if (seg.pending > 0)
        reportLine(Fmt(why, seg.pending, seg.path), false);
}

// Segments go by age first, only while they still hold pending records, then by size while more
// than one remains; the last segment is dropped only when a positive byte limit is exceeded.
void MeasureSpool::applyBounds()
{
    const qint64 oldest = time_.localNow().toMSecsSinceEpoch() - limits_.maxAgeMs;
    while (!segments_.empty() && segments_.front().pending > 0 && segments_.front().newestMs < oldest)
        dropOldest("errSpoolTooOld");
    while (segments_.size() > 1 && bytes_ > limits_.maxBytes)
        dropOldest("errSpoolFull");
    if (segments_.size() == 1 && bytes_ > limits_.maxBytes && limits_.maxBytes > 0)
        dropOldest("errSpoolFull");
}

void MeasureSpool::checkFill()
{
    if (limits_.maxBytes <= 0)
        return;
    // Warns once at 80% and clears the warning only below 70%; with a 100 MiB limit, 85 MiB warns
    // once and nothing more is said until the spool drops under 70 MiB.
    const qint64 percent = bytes_ * 100 / limits_.maxBytes;
    if (percent >= 80 && !fillWarned_) {
        fillWarned_ = true;
        reportLine(Fmt("wrnSpoolFilling", percent, dir_, bytes_ / (1024 * 1024), limits_.maxBytes / (1024 * 1024)), true);
    } else if (percent < 70) {
        fillWarned_ = false;
    }
}

// Records handed out but not acknowledged will be handed out again by the next ReadBatch, since
// reading restarts at the front segment and the handed-out mark falls back to the acknowledged
// one.
void MeasureSpool::Rewind()
{
    handedOut_ = acked_;
    inFlight_.clear();
    readSegment_ = segments_.empty() ? 0 : segments_.front().index;
    readOffset_ = HeaderSize;
}

// Returns up to max records in sequence order from the read position onwards, skipping records up
// to handedOut_ and noting each one handed out in inFlight_ for Acknowledge.
std::vector<SpoolRecord> MeasureSpool::ReadBatch(int max)
{
    std::vector<SpoolRecord> out;
    QByteArray chunk;
    std::vector<std::pair<quint64, qint64>> assigns;
    while (int(out.size()) < max) {
        auto it = segments_.begin();
        // Finds the segment at or after the read position, which may have been dropped in the
        // meantime.
        while (it != segments_.end() && it->index < readSegment_)
            ++it;
        if (it == segments_.end())
            break;
        if (it->index != readSegment_) {
            readSegment_ = it->index;
            readOffset_ = HeaderSize;
        }
        const Segment& seg = *it;
        // At the end of the last segment it stops rather than moving on, since Sync may still
        // append there.
        if (readOffset_ >= seg.bytes) {
            if (std::next(it) == segments_.end())
                break;
            readSegment_ = std::next(it)->index;
            readOffset_ = HeaderSize;
            continue;
        }
        if (readFd_ < 0 || readFdSegment_ != seg.index) {
            if (readFd_ >= 0)
                ::close(readFd_);
            readFd_ = ::open(QFile::encodeName(seg.path).constData(), O_RDONLY | O_CLOEXEC);
            readFdSegment_ = seg.index;
            if (readFd_ < 0)
                break;
        }
        // Bounded by seg.bytes, so only bytes that Sync has already synced are read.
        const qint64 want = qMin(ReadChunk, seg.bytes - readOffset_);
        chunk.resize(want);
        const ssize_t got = ::pread(readFd_, chunk.data(), size_t(want), readOffset_);
        if (got <= 0)
            break;
        const char* p = chunk.constData();
        const char* end = p + got;
        bool progressed = false;
        while (p < end && int(out.size()) < max) {
            qint64 used = 0;
            quint8 kind = 0;
            SpoolRecord rec;
            const Parse r = parseRecord(p, end, &used, &kind, &rec, &assigns);
            // A record that crosses the chunk's end is left for the next pass, which reads from
            // its start because readOffset_ has not moved past it.
            if (r == Parse::Short && progressed)
                break; // the rest comes with the next read
            if (r != Parse::Ok) {
                // What this process wrote and synced does not read back: give up on the
                // rest of the segment rather than loop on it.
                readOffset_ = seg.bytes;
                break;
            }
            progressed = true;
            p += used;
            readOffset_ += used;
            // Assignment records and records already handed out only move the read position
            // forward.
            if (kind == AssignKind || rec.seq <= handedOut_)
                continue;
            // An insert written without an id gets the one AssignIds stored for its sequence, if
            // there is one.
            if (rec.kind == SpoolRecord::Insert && rec.id == 0) {
                const auto a = assigned_.find(rec.seq);
                if (a != assigned_.end())
                    rec.id = a->second;
            }
            handedOut_ = rec.seq;
            inFlight_.emplace_back(rec.seq, seg.index);
            out.push_back(std::move(rec));
        }
    }
    return out;
}

// Stores (sequence, id) pairs durably, 4096 per record, so 10000 pairs become records of 4096,
// 4096 and 1808.
bool MeasureSpool::AssignIds(const std::vector<std::pair<quint64, qint64>>& ids)
{
    if (ids.empty())
        return true;
    if (!openWriteSegment())
        return false;
    buffer_.clear();
    for (size_t from = 0; from < ids.size(); from += 4096)
        encodeAssign(buffer_, ids, from, qMin<size_t>(4096, ids.size() - from));
    Segment& seg = segments_.back();
    if (!writeAll(writeFd_, buffer_.constData(), buffer_.size()) || ::fdatasync(writeFd_) != 0) {
        if (::ftruncate(writeFd_, seg.bytes) != 0 || ::lseek(writeFd_, seg.bytes, SEEK_SET) < 0)
            closeWriteSegment();
        return false;
    }
    seg.bytes += buffer_.size();
    bytes_ += buffer_.size();
    for (const auto& [s, id] : ids) {
        assigned_[s] = id;
        highestId_ = qMax(highestId_, id);
        // assignRef keeps this segment on disk until the mark passes the highest assigned
        // sequence.
        seg.assignRef = qMax(seg.assignRef, s);
    }
    return true;
}

// The mark only moves forward; acked_ moves even when the file cannot be written, and the return
// value tells whether it was.
bool MeasureSpool::Acknowledge(quint64 seq)
{
    if (seq <= acked_)
        return true;
    const bool written = writeAcked(seq);
    acked_ = seq;
    // Only records handed out by ReadBatch since the last Rewind reduce their segment's pending
    // count; a segment already dropped is not found and is left alone.
    while (!inFlight_.empty() && inFlight_.front().first <= seq) {
        const quint64 segIndex = inFlight_.front().second;
        inFlight_.pop_front();
        for (Segment& s : segments_)
            if (s.index == segIndex) {
                --s.pending;
                --pendingRecords_;
                break;
            }
    }
    dropIdsUpTo(seq);
    // Segments wholly behind the mark go; the one written to stays.
    while (segments_.size() > 1 && segments_.front().pending == 0 && segments_.front().lastSeq <= acked_
           && segments_.front().assignRef <= acked_) {
        // The cached read descriptor is closed before its file is removed.
        if (readFd_ >= 0 && readFdSegment_ == segments_.front().index) {
            ::close(readFd_);
            readFd_ = -1;
        }
        QFile::remove(segments_.front().path);
        bytes_ -= segments_.front().bytes;
        segments_.pop_front();
    }
    // Nothing waits at all: start over with a fresh segment.
    if (pendingRecords_ == 0 && queue_.empty() && segments_.size() == 1 && segments_.front().assignRef <= acked_
        && segments_.front().lastSeq <= acked_) {
        // With nothing pending or queued, the last segment is removed too, and the next Sync
        // starts again at index 1.
        closeWriteSegment();
        if (readFd_ >= 0)
            ::close(readFd_);
        readFd_ = -1;
        QFile::remove(segments_.front().path);
        bytes_ -= segments_.front().bytes;
        segments_.clear();
        assigned_.clear();
        Rewind();
    }
    checkFill();
    return written;
}

} // namespace cvx
