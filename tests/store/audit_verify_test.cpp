// The whole check of the audit trail on both engines: measurements written through the
// program (late rows and rows the program rewrites among them) pass; a Measure row or an
// audit row changed or deleted by hand is named, and so is an end cut off the trail.

#include "platform/manual_time_service.h"
#include "store/audit_verify.h"
#include "store/data_module.h"
#include "store/db_check.h"
#include "store/sql_connection.h"
#include "store_fixture.h"

#include <QCryptographicHash>

namespace cvx::test {
namespace {

const QDate Day(2026, 3, 2);
QDateTime at(int h, int m) { return QDateTime(Day, QTime(h, m)); }

class AuditVerify : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        CVX_REQUIRE_ENGINE(engine());
        db = std::make_unique<TestDatabase>(engine());
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
        ASSERT_TRUE(CheckDatabase(db->connectionString()));
        dm = std::make_unique<TfDM>(time);
        QString error;
        ASSERT_TRUE(dm->OpenMainConnection(db->connectionString(), &error)) << error.toStdString();
        shellState().DbConnected = true;
        master = LocalActor(AuditChannel::Master);
    }

    qint64 store(int probe, int type, int value, const QDateTime& t)
    {
        const qint64 id = dm->StoreMeasure(QString::number(value), probe, type, t);
        time.advance(dm->Writer().CommitDelayMs());
        return id;
    }
    void update(qint64 id, int probe, int type, int value, const QDateTime& t)
    {
        dm->UpdateMeasureRow(id, QString::number(value), type, probe, t);
        time.advance(dm->Writer().CommitDelayMs());
    }
    DigestRun digest(const QDateTime& localNow, const QSet<qint64>& open = {})
    {
        DigestRun run;
        QString error;
        EXPECT_TRUE(AppendDigestRun(dm->conMainConnection, master, localNow, open, &run, &error)) << error.toStdString();
        return run;
    }
    // Checked twice: on the one connection (the master's daily check) and with the
    // digests on three threads of their own (--verify-audit); both must find the same.
    AuditVerifyReport verify(const std::optional<AuditAnchor>& anchor = std::nullopt)
    {
        auto c = db->open(QStringLiteral("conVerify"));
        AuditVerifyReport one, three;
        QString error;
        EXPECT_TRUE(VerifyAudit(*c, anchor, one, &error, 1)) << error.toStdString();
        EXPECT_TRUE(VerifyAudit(*c, anchor, three, &error, 3)) << error.toStdString();
        EXPECT_EQ(AuditReportLines(one), AuditReportLines(three));
        EXPECT_EQ(one.digestRuns, three.digestRuns);
        EXPECT_EQ(one.digestEntries, three.digestEntries);
        EXPECT_EQ(one.chain.rows, three.chain.rows);
        EXPECT_EQ(one.last.has_value(), three.last.has_value());
        return three;
    }

    // Three hours of two sensors, a logger's late row, and rows the program rewrote
    // after they were stored: the newest row of a measure type, moved into the next
    // hour, and one that stays open across a digest and closes in its own hour.
    void writeHistory()
    {
        digest(at(10, 20)); // the first run only sets where digests begin
        for (int m = 0; m < 60; m += 10) {
            rows.append(store(1, 1, 200 + m, at(10, m)));
            rows.append(store(2, 1, 300 + m, at(10, m)));
        }
        const qint64 moving = store(1, 2, 50, at(10, 58));
        const qint64 staying = store(2, 2, 60, at(10, 59));
        EXPECT_EQ(digest(at(11, 20), {moving, staying}).entries.size(), 2);
        update(moving, 1, 2, 51, at(11, 5)); // rewritten while still the newest row
        for (int m = 0; m < 60; m += 15)
            rows.append(store(1, 1, 400 + m, at(11, m)));
        rows.append(store(2, 1, 999, at(10, 30))); // from a logger, after its hour was digested
        const DigestRun third = digest(at(12, 20));
        bool late = false;
        for (const DigestEntry& e : third.entries)
            late = late || (e.probeId == 2 && e.hour == QStringLiteral("2026-03-02 10"));
        EXPECT_TRUE(late) << "the late row gets a supplementary entry of its hour";
        rows.append(store(1, 1, 500, at(12, 10)));
        digest(at(13, 20));
    }

    ManualTimeService time;
    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<TfDM> dm;
    AuditActor master;
    QList<qint64> rows;
};

TEST_P(AuditVerify, RowsWrittenThroughTheProgramPassLateAndRewrittenOnesIncluded)
{
    writeHistory();
    const AuditVerifyReport r = verify();
    EXPECT_TRUE(r.whole()) << AuditReportLines(r).join(u'\n').toStdString();
    EXPECT_EQ(r.digestRuns, 4) << "the first run, which only sets where digests begin, among them";
    EXPECT_GE(r.digestEntries, 5);
    EXPECT_EQ(r.chain.rows, 4);
}

struct MeasureTampering {
    const char* name;
    const char* sql;      // %1: the Measure row (the third row written, sensor 1 at 10:10)
    const char* expected; // the report line's catalogue key
};

// Digests already in a trail must keep matching: the rows' canonical text and its
// hash, worked out here by hand with Qt's hash, equal the recorded entry.
TEST_P(AuditVerify, ADigestEntryIsTheHashOfItsRowsCanonicalTexts)
{
    digest(at(10, 20));
    QList<qint64> ids;
    for (int m = 0; m < 60; m += 20)
        ids.append(store(1, 1, 200 + m, at(10, m)));
    store(1, 1, 900, at(11, 5)); // the newest row, in an hour not yet closed
    const DigestRun run = digest(at(11, 20));
    ASSERT_EQ(run.entries.size(), 1);
    QByteArray all;
    for (int i = 0; i < ids.size(); ++i)
        all += QByteArray::number(ids[i]) + "\t1\t1\t2026-03-02 10:" + QByteArray::number(i * 2) + "0:00.000\t"
            + QByteArray::number(200 + i * 20) + "\n";
    const DigestEntry& e = run.entries[0];
    EXPECT_EQ(e.probeId, 1);
    EXPECT_EQ(e.hour, QStringLiteral("2026-03-02 10"));
    EXPECT_EQ(e.count, 3);
    EXPECT_EQ(e.sha256, QCryptographicHash::hash(all, QCryptographicHash::Sha256).toHex());
}

TEST_P(AuditVerify, AMeasureRowChangedOrDeletedByHandIsNamed)
{
    const MeasureTampering cases[] = {
        {"value edited", "UPDATE Measure SET Measure_value = '215' WHERE Measure_id = %1",
         "msgAuditMeasureChangedRow"},
        {"row deleted", "DELETE FROM Measure WHERE Measure_id = %1",
         "msgAuditMeasureDeletedRow"},
        {"moved to another sensor", "UPDATE Measure SET Probe_id = 2 WHERE Measure_id = %1",
         "msgAuditMeasureDeletedRow"},
    };
    for (const MeasureTampering& t : cases) {
        SCOPED_TRACE(t.name);
        SetUp();
        writeHistory();
        ASSERT_TRUE(verify().whole());
        const qint64 id = rows[2];
        db->exec(QString::fromLatin1(t.sql).arg(id));
        const AuditVerifyReport r = verify();
        EXPECT_FALSE(r.whole());
        EXPECT_FALSE(r.chain.firstBreak.has_value()) << "the chain itself holds";
        ASSERT_FALSE(r.mismatches.isEmpty());
        EXPECT_EQ(r.mismatches[0].probeId, 1);
        EXPECT_EQ(r.mismatches[0].measureId, id);
        EXPECT_TRUE(AuditReportLines(r).contains(
            Fmt(t.expected, QStringLiteral("1"), QStringLiteral("2026-03-02 10"), QString::number(id))))
            << AuditReportLines(r).join(u'\n').toStdString();
        rows.clear();
    }
}

TEST_P(AuditVerify, AnAuditRowChangedOrDeletedByHandIsNamed)
{
    const struct {
        const char* name;
        const char* sql;
        const char* expected;
    } cases[] = {
        {"digest edited", "UPDATE Audit_trail SET New_value = 'x' WHERE Audit_id = 2",
         "msgAuditRowChanged"},
        {"digest deleted", "DELETE FROM Audit_trail WHERE Audit_id = 2", "msgAuditRowMissing"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        SetUp();
        writeHistory();
        db->exec(QString::fromLatin1(t.sql));
        const AuditVerifyReport r = verify();
        ASSERT_TRUE(r.chain.firstBreak.has_value());
        EXPECT_EQ(r.chain.firstBreak->id, 2);
        EXPECT_EQ(AuditReportLines(r).value(0), Fmt(t.expected, QStringLiteral("2")));
    }
}

TEST_P(AuditVerify, AnEndCutOffTheTrailShowsAgainstTheRememberedLastRow)
{
    writeHistory();
    const AuditVerifyReport before = verify();
    ASSERT_TRUE(before.last.has_value());
    EXPECT_EQ(before.last->id, 4);
    EXPECT_TRUE(verify(before.last).whole());
    db->exec(QStringLiteral("DELETE FROM Audit_trail WHERE Audit_id >= 3"));
    const AuditVerifyReport after = verify(before.last);
    EXPECT_FALSE(after.chain.firstBreak.has_value()) << "what is left is a valid chain";
    ASSERT_TRUE(after.lostAnchor.has_value());
    EXPECT_FALSE(after.whole());
    EXPECT_EQ(AuditReportLines(after).value(0), Fmt("msgAuditTailLost", QStringLiteral("4"), QStringLiteral("2")));
}

TEST_P(AuditVerify, ASensorDeletedThroughTheProgramTakesItsDigestsWithIt)
{
    writeHistory();
    db->exec(QStringLiteral("DELETE FROM Measure WHERE Probe_id = 2"));
    EXPECT_FALSE(verify().whole());
    QString error;
    ASSERT_TRUE(RecordAudit(dm->conMainConnection, LocalActor(AuditChannel::Desktop), at(14, 0).toUTC(),
                            {{QStringLiteral("delete"), QStringLiteral("Probe"), QStringLiteral("2"),
                              QStringLiteral("Rack 2"), {}, {}, {}}},
                            &error))
        << error.toStdString();
    const AuditVerifyReport r = verify();
    EXPECT_TRUE(r.whole()) << AuditReportLines(r).join(u'\n').toStdString();
}

TEST(MeasureDigestText, ARunReadsBackAsWritten)
{
    DigestRun r;
    r.top = 120;
    r.prevTop = 80;
    r.cut = QStringLiteral("2026-03-02 11");
    r.prevCut = QStringLiteral("2026-03-02 10");
    r.rescanFrom = 70;
    r.nextRescanFrom = 110;
    r.open = {101, 119};
    r.prevOpen = {60};
    r.entries = {{4, QStringLiteral("2026-03-02 10"), 6, QByteArray(64, 'a'), 12345, 678910}};
    const std::optional<DigestRun> back = ParseDigestRun(DigestRunText(r));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->top, 120);
    EXPECT_EQ(back->prevCut, r.prevCut);
    EXPECT_EQ(back->open, r.open);
    EXPECT_EQ(back->prevOpen, r.prevOpen);
    EXPECT_EQ(back->nextRescanFrom, 110);
    EXPECT_EQ(back->entries, r.entries);
    EXPECT_FALSE(ParseDigestRun(QStringLiteral("top=x\ncut=2026")).has_value());
}

CVX_BOTH_ENGINES(AuditVerify);

} // namespace
} // namespace cvx::test
