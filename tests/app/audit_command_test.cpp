// "--verify-audit" of the real program on both engines: a whole trail exits 0 with its
// row count; an UPDATE or a DELETE made by hand on an audit row or on a Measure row
// exits 1 naming the row; the end of the trail cut off after a whole check shows too.
#include "../store/store_test_support.h"

#include "shell/catalogue.h"
#include "store/audit_trail.h"
#include "store/measure_digest.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"
#include "corvalux_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace cvx::test {
namespace {

// The one day every fixture time falls on; measureId looks Measure rows up on it, and the hour
// text expected for a changed Measure row must match it.
const QDate Day(2026, 3, 2);

// Parameterised by engine; every test builds its own database and program, so nothing carries over
// from one test to the next.
class VerifyAuditCommand : public ::testing::TestWithParam<DbEngine> {
protected:
    // Two hours of one sensor digested by the master's function, with a person's change
    // before them: audit rows 1 (the change) to 4 (the last digest).
    void fill(TestDatabase& db, CorvaluxProcess& program)
    {
        // The program's own database check has to exit 0 before any row is written, and every row
        // below goes into the database it leaves.
        ASSERT_EQ(program.run({"--check-database"}), 0) << program.output().toStdString();
        auto c = db.open();
        QString error;
        AuditActor person = LocalActor(AuditChannel::CommandLine);
        // One change entry in the fields RecordAudit takes, here Recording_rate of Probe 1 between
        // 60 and 30; dated at 9:00, so it comes before every digest run.
        ASSERT_TRUE(RecordAudit(*c, person, QDateTime(Day, QTime(9, 0)).toUTC(),
                                {{QStringLiteral("update"), QStringLiteral("Probe"), QStringLiteral("1"),
                                  QStringLiteral("Rack"), QStringLiteral("Recording_rate"), QStringLiteral("60"),
                                  QStringLiteral("30")}},
                                &error))
            << error.toStdString();
        const AuditActor master = LocalActor(AuditChannel::Master);
        // The first digest run comes before any Measure row exists.
        ASSERT_TRUE(AppendDigestRun(*c, master, QDateTime(Day, QTime(10, 20)), {}, nullptr, &error));
        // Six rows, 10:00 to 11:40 in steps of 20 minutes, each with its own value, e.g. 10:20
        // gives 200 + 10 * 60 + 20 = 820; distinct times let measureId find exactly one row.
        for (int h = 10; h <= 11; ++h)
            for (int m = 0; m < 60; m += 20) {
                TpSQLCommand cmd(c.get(), QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, "
                                                         "Measure_type_code, Measure_datetime) VALUES (:v, 1, 1, :t)"));
                cmd.SetParam(QStringLiteral("v"), QString::number(200 + h * 60 + m));
                cmd.SetParam(QStringLiteral("t"), QDateTime(Day, QTime(h, m)));
                ASSERT_TRUE(cmd.Execute(nullptr, &error)) << error.toStdString();
            }
        ASSERT_TRUE(AppendDigestRun(*c, master, QDateTime(Day, QTime(11, 20)), {}, nullptr, &error));
        // The last digest run; deleting its audit row is what the cut-off test does.
        ASSERT_TRUE(AppendDigestRun(*c, master, QDateTime(Day, QTime(12, 20)), {}, nullptr, &error));
    }
    qint64 measureId(TestDatabase& db, int hour, int minute)
    {
        // A separately named connection for the lookup.
        auto c = db.open(QStringLiteral("conLookUp"));
        TpSQLQuery q(c.get(), QStringLiteral("SELECT Measure_id FROM Measure WHERE Measure_datetime = :t"));
        q.SetParam(QStringLiteral("t"), QDateTime(Day, QTime(hour, minute)));
        EXPECT_TRUE(q.Open());
        // 0 when no row has that time, which the tests reject with ASSERT_GT.
        return q.Eof() ? 0 : q.Value(0).toLongLong();
    }
};

TEST_P(VerifyAuditCommand, AWholeTrailExitsZeroAndEveryHandMadeChangeIsNamed)
{
    CVX_REQUIRE_ENGINE(GetParam());
    // Fmt builds the expected texts from the catalogue, so a fixed language is selected before any
    // case is built.
    Catalogue::instance().select(Catalogue::Hungarian);
    const struct {
        const char* name;
        const char* sql; // %1: the Measure row of sensor 1 at 10:20
        // Either a finished text, or a catalogue key starting with "msg" that is formatted later
        // once the Measure row's id is known.
        QString expected;
    } cases[] = {
        {"audit row edited", "UPDATE Audit_trail SET New_value = '15' WHERE Audit_id = 1",
         Fmt("msgAuditRowChanged", QStringLiteral("1"))},
        {"audit row deleted", "DELETE FROM Audit_trail WHERE Audit_id = 3", Fmt("msgAuditRowMissing", QStringLiteral("3"))},
        {"measure edited", "UPDATE Measure SET Measure_value = '1' WHERE Measure_id = %1", "msgAuditMeasureChangedRow"},
        {"measure deleted", "DELETE FROM Measure WHERE Measure_id = %1", "msgAuditMeasureDeletedRow"},
    };
    // Each case gets a fresh database and trail, so one hand-made change never shows up in the
    // next case.
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        TestDatabase db(GetParam());
        ASSERT_TRUE(db.ok()) << db.error().toStdString();
        BuildFresh(db);
        CorvaluxProcess program(db.connectionString());
        fill(db, program);
        // The untouched trail has to pass first, so a failure after the change comes from that one
        // statement alone.
        ASSERT_EQ(program.run({"--verify-audit"}), 0) << program.output().toStdString();
        EXPECT_TRUE(program.output().contains(Fmt("msgAuditWhole", QStringLiteral("4"), QStringLiteral("3"),
                                                  QStringLiteral("2"))))
            << program.output().toStdString();
        const qint64 id = measureId(db, 10, 20);
        ASSERT_GT(id, 0);
        const QString sql = QString::fromLatin1(t.sql);
        // Only the Measure statements carry %1; the audit statements name their row directly.
        db.exec(sql.contains(QLatin1String("%1")) ? sql.arg(id) : sql);
        EXPECT_EQ(program.run({"--verify-audit"}), 1);
        // A "msg" key is formatted with "1", the hour of the 10:20 row and that row's id; a text
        // Fmt has already finished is used as it is.
        const QString expected = t.expected.startsWith(QLatin1String("msg"))
            ? Fmt(t.expected.toLatin1().constData(), QStringLiteral("1"), QStringLiteral("2026-03-02 10"),
                  QString::number(id))
            : t.expected;
        EXPECT_TRUE(program.output().contains(expected)) << program.output().toStdString();
    }
}

// The passing run comes first because the cut-off end is to be found after a whole check.
TEST_P(VerifyAuditCommand, TheEndCutOffAfterAWholeCheckIsFound)
{
    CVX_REQUIRE_ENGINE(GetParam());
    TestDatabase db(GetParam());
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    BuildFresh(db);
    CorvaluxProcess program(db.connectionString());
    fill(db, program);
    ASSERT_EQ(program.run({"--verify-audit"}), 0) << program.output().toStdString();
    // Row 4 is the last digest run, so only the end of the trail is cut.
    db.exec(QStringLiteral("DELETE FROM Audit_trail WHERE Audit_id = 4"));
    EXPECT_EQ(program.run({"--verify-audit"}), 1);
    EXPECT_TRUE(program.output().contains(Fmt("msgAuditTailLost", QStringLiteral("4"), QStringLiteral("3"))))
        << program.output().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Engines, VerifyAuditCommand, ::testing::Values(DbEngine::LocalFile, DbEngine::PostgreSql),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

} // namespace
} // namespace cvx::test
