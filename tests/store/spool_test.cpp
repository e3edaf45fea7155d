// The durable spool on its own: records read back as written across a reopen, the
// acknowledgement that lets segments go, ids given at drain time that survive a crash,
// damaged segments moved aside, and the size and age bounds with their counted drops.
// Time is virtual; only the files are real.

#include "platform/manual_time_service.h"
#include "store/measure_spool.h"
#include "store_fixture.h"

#include <QDir>
#include <QFile>

namespace cvx::test {
namespace {

// Fixed base time: row(i) is stamped T0 + i seconds.
const QDateTime T0(QDate(2024, 3, 1), QTime(10, 0, 0));

// The time service is manual, so tests set record ages with advance() while the segment files are
// real files on disk.
class Spool : public StoreTest {
protected:
    QString dir() const { return home.file(QStringLiteral("spool")); }
    // Messages reported with the warning flag go to warnings, all others go to lines. If Open
    // fails, the failure is recorded but the spool is still returned.
    std::unique_ptr<MeasureSpool> open(MeasureSpool::Limits limits = {})
    {
        auto s = std::make_unique<MeasureSpool>(dir(), time, limits);
        s->SetReporter([this](const QString& text, bool warning) { (warning ? warnings : lines) << text; });
        QString error;
        EXPECT_TRUE(s->Open(&error)) << error.toStdString();
        return s;
    }
    // An id of 0 means the row has no id yet. The value 1000 + i lets tests check record order
    // from the values.
    static SpoolRecord row(int i, qint64 id = 0)
    {
        SpoolRecord r;
        r.kind = SpoolRecord::Insert;
        r.id = id;
        r.probeId = 1 + i % 7;
        r.measureTypeCode = 1 + i % 3;
        r.time = T0.addSecs(i);
        r.value = QString::number(1000 + i);
        return r;
    }
    // Segment files are sorted by name.
    QStringList segmentFiles() const { return QDir(dir()).entryList({QStringLiteral("*.seg")}, QDir::Files, QDir::Name); }
    // Damaged segments are moved into this subfolder.
    QStringList asideFiles() const { return QDir(dir() + QStringLiteral("/damaged")).entryList(QDir::Files); }
    // Reads batches of up to 1000 records until an empty batch comes back. Nothing is
    // acknowledged, so every record stays pending.
    std::vector<SpoolRecord> readAll(MeasureSpool& s)
    {
        std::vector<SpoolRecord> out;
        for (auto b = s.ReadBatch(1000); !b.empty(); b = s.ReadBatch(1000))
            out.insert(out.end(), b.begin(), b.end());
        return out;
    }

    ManualTimeService time;
    QStringList lines, warnings;
};

TEST_F(Spool, RecordsReadBackInOrderAfterAReopen)
{
    {
        auto s = open();
        s->Append(row(0, 41));
        SpoolRecord upd;
        upd.kind = SpoolRecord::Update;
        upd.id = 41;
        upd.value = QStringLiteral("árvíztűrő 2");
        upd.probeId = 3;
        upd.measureTypeCode = 2;
        s->Append(upd);
        SpoolRecord ptr;
        ptr.kind = SpoolRecord::Pointer;
        ptr.probeId = 9;
        ptr.id = 12345;
        s->Append(ptr);
        SpoolRecord offset = row(3);
        // The same instant at UTC+1. This checks that the offset itself is stored, not only the
        // moment.
        offset.time = QDateTime::fromMSecsSinceEpoch(T0.toMSecsSinceEpoch(), Qt::OffsetFromUTC, 3600);
        offset.needsCipher = true;
        s->Append(offset);
        // Appended records count as pending before Sync, and Sync leaves nothing queued.
        EXPECT_EQ(s->PendingRecords(), 4);
        EXPECT_TRUE(s->HoldsId(41));
        ASSERT_TRUE(s->Sync());
        EXPECT_EQ(s->Queued(), 0);
    }
    // The first spool is destroyed when its block ends, so this reads purely from the files.
    auto s = open();
    EXPECT_EQ(s->PendingRecords(), 4);
    EXPECT_TRUE(s->HoldsId(41));
    EXPECT_EQ(s->HighestId(), 41);
    const auto all = readAll(*s);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].kind, SpoolRecord::Insert);
    EXPECT_EQ(all[0].id, 41);
    EXPECT_EQ(all[0].value, QStringLiteral("1000"));
    EXPECT_EQ(all[0].time, T0);
    EXPECT_EQ(all[1].kind, SpoolRecord::Update);
    EXPECT_EQ(all[1].value, QStringLiteral("árvíztűrő 2"));
    // An update carries no time, and none comes back.
    EXPECT_FALSE(all[1].time.isValid());
    EXPECT_EQ(all[2].kind, SpoolRecord::Pointer);
    EXPECT_EQ(all[2].probeId, 9);
    EXPECT_EQ(all[2].id, 12345);
    EXPECT_TRUE(all[3].needsCipher);
    EXPECT_EQ(all[3].time.offsetFromUtc(), 3600);
    EXPECT_EQ(all[3].time.toMSecsSinceEpoch(), T0.toMSecsSinceEpoch());
    // Sequence numbers rise strictly in append order.
    for (size_t i = 1; i < all.size(); ++i)
        EXPECT_GT(all[i].seq, all[i - 1].seq);
}

TEST_F(Spool, AcknowledgedRecordsAreGoneAndTheirSegmentsDeleted)
{
    MeasureSpool::Limits small;
    // Small segments spread the 300 records over more than five files, so deleting segments can be
    // observed.
    small.segmentBytes = 2000;
    {
        auto s = open(small);
        for (int i = 0; i < 300; ++i) {
            s->Append(row(i, 1 + i));
            if (i % 10 == 9) {
                ASSERT_TRUE(s->Sync());
            }
        }
        const int before = int(segmentFiles().size());
        ASSERT_GT(before, 5);
        const auto batch = s->ReadBatch(200);
        ASSERT_EQ(batch.size(), 200u);
        // Not acknowledged: handed out again after a rewind.
        s->Rewind();
        const auto again = s->ReadBatch(200);
        ASSERT_EQ(again.size(), 200u);
        EXPECT_EQ(again.front().seq, batch.front().seq);
        // Acknowledging the seq of the 200th record removes ids 1 to 200 and leaves 100 records.
        // Segments that held only those records are deleted.
        ASSERT_TRUE(s->Acknowledge(again.back().seq));
        EXPECT_EQ(s->PendingRecords(), 100);
        EXPECT_FALSE(s->HoldsId(200));
        EXPECT_TRUE(s->HoldsId(201));
        EXPECT_LT(int(segmentFiles().size()), before);
    }
    auto s = open(small);
    EXPECT_EQ(s->PendingRecords(), 100);
    const auto rest = readAll(*s);
    ASSERT_EQ(rest.size(), 100u);
    // The first record left is row(200), whose value is 1000 + 200.
    EXPECT_EQ(rest.front().value, QStringLiteral("1200"));
    ASSERT_TRUE(s->Acknowledge(rest.back().seq));
    EXPECT_FALSE(s->HasPending());
    EXPECT_TRUE(segmentFiles().isEmpty());
    // Sequence numbers go on after what was acknowledged.
    EXPECT_GT(s->Append(row(1)), rest.back().seq);
}

// A crash after the ids were given and the batch committed, before the acknowledgement:
// the replay offers the same rows under the same ids.
TEST_F(Spool, IdsGivenBeforeACommitSurviveACrash)
{
    // Pairs of (seq, id): the first six records get the ids 500 to 505.
    std::vector<std::pair<quint64, qint64>> given;
    {
        auto s = open();
        for (int i = 0; i < 10; ++i)
            s->Append(row(i));
        ASSERT_TRUE(s->Sync());
        const auto batch = s->ReadBatch(6);
        for (size_t i = 0; i < batch.size(); ++i)
            given.emplace_back(batch[i].seq, qint64(500 + i));
        ASSERT_TRUE(s->AssignIds(given));
        // no acknowledgement: the process dies here
    }
    auto s = open();
    // After the reopen, the ids given before the crash are back and the highest is 505. The four
    // records without ids still read as 0.
    EXPECT_EQ(s->HighestId(), 505);
    const auto all = readAll(*s);
    ASSERT_EQ(all.size(), 10u);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(all[i].id, qint64(500 + i));
    for (size_t i = 6; i < 10; ++i)
        EXPECT_EQ(all[i].id, 0);
}

// A kept value of -1 means the count depends on where the damage lands. The test then only
// requires between 1 and 19 survivors.
struct Damage {
    const char* name;
    // What is done to the only segment file (of `size` bytes) after 20 records.
    std::function<void(QFile&, qint64 size)> harm;
    int kept; // records that survive
};

class SpoolDamage : public Spool, public ::testing::WithParamInterface<Damage> {};

TEST_P(SpoolDamage, IsMovedAsideAndTheRecordsBeforeItKept)
{
    {
        auto s = open();
        for (int i = 0; i < 20; ++i)
            s->Append(row(i, 1 + i));
        ASSERT_TRUE(s->Sync());
    }
    // The twenty small records fit in one segment with the default limits.
    ASSERT_EQ(segmentFiles().size(), 1);
    QFile f(dir() + QLatin1Char('/') + segmentFiles().first());
    const qint64 size = f.size();
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    GetParam().harm(f, size);
    f.close();

    auto s = open();
    // Garbage inside keeps what lies wholly before it.
    const int kept = GetParam().kept >= 0 ? GetParam().kept : int(s->PendingRecords());
    if (GetParam().kept < 0) {
        EXPECT_GT(kept, 0);
        EXPECT_LT(kept, 20);
    }
    EXPECT_EQ(s->PendingRecords(), kept);
    EXPECT_EQ(asideFiles().size(), 1) << "the damaged file is kept aside";
    // The damage gives exactly one warning, and the move aside leaves a clean folder.
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings.first().contains(QStringLiteral("sérült"))) << warnings.first().toStdString();
    const auto all = readAll(*s);
    ASSERT_EQ(int(all.size()), kept);
    for (int i = 0; i < kept; ++i)
        EXPECT_EQ(all[size_t(i)].value, QString::number(1000 + i));
    // It records on, behind what was kept, and a reopen finds no damage any more.
    s->Append(row(99, 99));
    ASSERT_TRUE(s->Sync());
    s.reset();
    warnings.clear();
    s = open();
    EXPECT_TRUE(warnings.isEmpty());
    EXPECT_EQ(s->PendingRecords(), kept + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpoolDamage,
    ::testing::Values(
        // A power cut in the middle of the last write.
        Damage{"TornTail", [](QFile& f, qint64 size) { f.resize(size - 7); }, 19},
        // Garbage over the middle of the file.
        Damage{"GarbageInside",
               [](QFile& f, qint64 size) {
                   f.seek(size / 2);
                   // Sixteen bytes overwritten in the middle: the records wholly before them
                   // survive.
                   f.write(QByteArray(16, '\x5a'));
               },
               -1},
        // Not a segment at all.
        Damage{"GarbageFile",
               [](QFile& f, qint64 size) {
                   f.seek(0);
                   // The whole file is overwritten, so nothing survives.
                   f.write(QByteArray(int(size), 'x'));
               },
               0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Spool, AnotherProcessCannotTakeTheSameFolder)
{
    auto s = open();
    // While the first spool holds the folder, a second one fails to open with an error containing
    // "in use".
    MeasureSpool second(dir(), time);
    QString error;
    EXPECT_FALSE(second.Open(&error));
    EXPECT_TRUE(error.contains(QStringLiteral("in use"))) << error.toStdString();
}

TEST_F(Spool, WhenFullTheOldestAreDroppedAndCountedAfterAWarningAt80Percent)
{
    MeasureSpool::Limits limits;
    limits.segmentBytes = 4096;
    limits.maxBytes = 40960;
    auto s = open(limits);
    int appended = 0;
    // With maxBytes = 40960, 75% is 30720 bytes and no warning is given below it. Growing to 85%
    // (34816 bytes) crosses 80% and must give exactly one warning, with nothing dropped yet.
    while (s->Bytes() < limits.maxBytes * 75 / 100) {
        s->Append(row(appended, 1 + appended));
        ++appended;
        ASSERT_TRUE(s->Sync());
    }
    EXPECT_TRUE(warnings.isEmpty());
    while (s->Bytes() < limits.maxBytes * 85 / 100) {
        s->Append(row(appended, 1 + appended));
        ++appended;
        ASSERT_TRUE(s->Sync());
    }
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings.first().contains(QStringLiteral("megtelt"))) << warnings.first().toStdString();
    EXPECT_EQ(s->Dropped(), 0);
    // Four hundred more records push past maxBytes, so the oldest are dropped to keep Bytes()
    // within the limit.
    for (int i = 0; i < 400; ++i, ++appended) {
        s->Append(row(appended, 1 + appended));
        ASSERT_TRUE(s->Sync());
    }
    EXPECT_LE(s->Bytes(), limits.maxBytes);
    EXPECT_GT(s->Dropped(), 0);
    // Each record appended is either still pending or counted as dropped.
    EXPECT_EQ(s->PendingRecords() + s->Dropped(), appended);
    // Every drop is a line that counts what went.
    qint64 counted = 0;
    for (const QString& l : lines) {
        ASSERT_TRUE(l.contains(QStringLiteral("méretkorlát"))) << l.toStdString();
        // Each drop line carries the number of records dropped right after the marker word.
        // Summing these must give Dropped().
        counted += l.section(QStringLiteral("legrégebbi "), 1).section(u' ', 0, 0).toLongLong();
    }
    EXPECT_EQ(counted, s->Dropped());
    // The oldest went, the newest stayed.
    const auto all = readAll(*s);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().id, appended);
    // Ids were given as 1, 2, 3 and so on in append order. The first survivor is therefore id
    // Dropped() + 1, and id 1 is gone.
    EXPECT_EQ(all.front().id, s->Dropped() + 1);
    EXPECT_FALSE(s->HoldsId(1));
}

TEST_F(Spool, MeasurementsOlderThanTheAgeLimitAreDroppedAndCounted)
{
    MeasureSpool::Limits limits;
    limits.segmentBytes = 1000;
    // The age limit is one hour. The first 20 records are stamped two hours old and the last 20
    // are stamped now.
    limits.maxAgeMs = 3600 * 1000;
    const QDateTime now = time.localNow();
    auto s = open(limits);
    for (int i = 0; i < 40; ++i) {
        SpoolRecord r = row(i, 1 + i);
        r.time = now.addSecs(i < 20 ? -7200 : 0);
        s->Append(r);
        ASSERT_TRUE(s->Sync());
    }
    EXPECT_GT(s->Dropped(), 0);
    // Only old records may go, so at most 20 are dropped; some old ones may remain in segments
    // that still hold newer records.
    EXPECT_LE(s->Dropped(), 20);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.first().contains(QStringLiteral("korhatárnál"))) << lines.first().toStdString();
    const auto all = readAll(*s);
    // Everything recent is there.
    int recent = 0;
    for (const auto& r : all)
        recent += r.time == now ? 1 : 0;
    EXPECT_EQ(recent, 20);
    // Time passes: the rest grows old too (whole segments go, the one written to stays
    // while it holds something recent).
    const qint64 before = s->Dropped();
    // Two hours on, the records stamped "now" are also older than the limit. The next Sync drops
    // more records, and the fresh record stays. The total is 40 + 1 = 41.
    time.advance(2 * 3600 * 1000);
    SpoolRecord fresh = row(100, 100);
    fresh.time = time.localNow();
    s->Append(fresh);
    ASSERT_TRUE(s->Sync());
    EXPECT_GT(s->Dropped(), before);
    EXPECT_EQ(s->PendingRecords() + s->Dropped(), 41);
    EXPECT_TRUE(s->HoldsId(100));
}

} // namespace
} // namespace cvx::test
