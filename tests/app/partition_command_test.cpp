// "--partition-measure" and "--retention-days" of the real program: a server database
// converted and recorded in the audit trail, a second run with nothing to do, a local
// file refused with its reason; retention settings written, audited, bad values refused.
#include "../store/store_test_support.h"

#include "shell/catalogue.h"
#include "store/measure_partitions.h"
#include "store/measure_retention.h"
#include "corvalux_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace cvx::test {
namespace {

TEST(PartitionCommand, ConvertsAServerDatabaseOnceAndRefusesALocalFile)
{
    // Partitioning is tested on a PostgreSQL server; the local file gets its own refusal check
    // below.
    CVX_REQUIRE_ENGINE(DbEngine::PostgreSql);
    // The expected texts are built by Fmt and Msg from the catalogue selected here.
    Catalogue::instance().select(Catalogue::Hungarian);
    TestDatabase db(DbEngine::PostgreSql);
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    BuildFresh(db);
    // Measure as a database of version 27 has it.
    db.exec(QStringLiteral(
        "DROP TABLE Measure;"
        "CREATE TABLE Measure (Measure_id BIGSERIAL PRIMARY KEY, Measure_value VARCHAR(255), Probe_id INTEGER, "
        "Measure_type_code INTEGER, Measure_datetime TIMESTAMP);"
        "INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) SELECT CAST(g AS VARCHAR), "
        "1 + g % 3, 1, TIMESTAMP '2026-01-01 00:00:00' + g * INTERVAL '1 hour' FROM generate_series(1, 5000) g"));
    CorvaluxProcess program(db.connectionString());
    // The rebuilt, unpartitioned Measure table still passes the check before conversion.
    ASSERT_EQ(program.run({"--check-database"}), 0) << program.output().toStdString();

    ASSERT_EQ(program.run({"--partition-measure"}), 0) << program.output().toStdString();
    // The message carries 5000 twice, presumably the rows found and the rows copied.
    EXPECT_TRUE(program.output().contains(Fmt("msgPartitionCopied", QStringLiteral("5000"), QStringLiteral("5000"))))
        << program.output().toStdString();
    auto c = db.open();
    EXPECT_TRUE(IsMeasurePartitioned(*c));
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT count(*) FROM Measure")).toInt(), 5000);
    // Rows are hourly from 2026-01-01 01:00 (g = 1) to 5000 hours later, in July. January to April
    // hold 2880 hours, so g = 2880 to 3623 falls in May, giving 744 = 31 × 24 rows in its
    // partition.
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT count(*) FROM measure_p202605")).toInt(), 744) << "May's hours";
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT count(*) FROM Audit_trail WHERE Action = 'partitioned' AND Channel = "
                                        "'command line'"))
                  .toInt(),
              1);
    // New rows go on from the old ids.
    db.exec(QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) "
                           "VALUES ('x', 1, 1, '2026-03-01 00:00:00')"));
    // The id sequence continues after the copied rows: 5000 rows, then 5001.
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT Measure_id FROM Measure WHERE Measure_value = 'x'")).toInt(), 5001);

    ASSERT_EQ(program.run({"--partition-measure"}), 0) << program.output().toStdString();
    // A second run on the partitioned table still exits with 0, and reports that there was nothing
    // to do.
    EXPECT_TRUE(program.output().contains(Msg("msgPartitionAlready"))) << program.output().toStdString();

    TestDatabase local(DbEngine::LocalFile);
    ASSERT_TRUE(local.ok());
    BuildFresh(local);
    CorvaluxProcess onFile(local.connectionString());
    // On a local database file the command exits with 3 and states why.
    EXPECT_EQ(onFile.run({"--partition-measure"}), 3);
    EXPECT_TRUE(onFile.output().contains(Msg("errPartitionNeedsServer"))) << onFile.output().toStdString();
}

TEST(PartitionCommand, RetentionIsSetForAllOrSomeSensorsAuditedAndBadValuesAreRefused)
{
    Catalogue::instance().select(Catalogue::Hungarian);
    TestDatabase db(DbEngine::LocalFile);
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    BuildFresh(db);
    CorvaluxProcess program(db.connectionString());
    ASSERT_EQ(program.run({"--check-database"}), 0) << program.output().toStdString();

    // First run: 365 days for all sensors; the second run sets 0 days for sensors 4 and 7 only.
    ASSERT_EQ(program.run({"--retention-days", "365"}), 0) << program.output().toStdString();
    ASSERT_EQ(program.run({"--retention-days", "0", "--sensors", "4,7"}), 0) << program.output().toStdString();
    EXPECT_TRUE(program.output().contains(Fmt("msgRetentionSet", RetentionSensorKey(7), QStringLiteral("0"))))
        << program.output().toStdString();
    auto c = db.open();
    RetentionRules rules;
    QString error;
    ASSERT_TRUE(ReadRetentionRules(*c, &rules, &error)) << error.toStdString();
    // The second run left the value for all sensors from the first run as it was.
    EXPECT_EQ(rules.allDays, 365);
    EXPECT_EQ(rules.sensorDays, (QMap<int, int>{{4, 0}, {7, 0}}));
    // The two successful runs leave three Global_settings audit rows from the command line between
    // them.
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT count(*) FROM Audit_trail WHERE Object_kind = 'Global_settings' AND "
                                        "Channel = 'command line'"))
                  .toInt(),
              3);

    // A value that is not a number is refused with exit code 2.
    EXPECT_EQ(program.run({"--retention-days", "a year"}), 2);
    EXPECT_TRUE(program.output().contains(Fmt("errRetentionDaysIs", QStringLiteral("a year"))))
        << program.output().toStdString();
    // One bad sensor id refuses the whole command, including the valid id 4 and the 30 days.
    EXPECT_EQ(program.run({"--retention-days", "30", "--sensors", "4,x"}), 2);
    EXPECT_TRUE(program.output().contains(Fmt("errRetentionSensorIs", QStringLiteral("x"))));
    ASSERT_TRUE(ReadRetentionRules(*c, &rules, &error));
    EXPECT_EQ(rules.allDays, 365) << "nothing written by a refused command";
}

} // namespace
} // namespace cvx::test
