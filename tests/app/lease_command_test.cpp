// "--lease" and "--hand-over" of the real program: who holds the recording lease and who
// stands by, read from the database's own rows; a hand-over asked, recorded in the audit
// trail and seen by the holder at its renewal; a local file refused.
#include "../store/store_test_support.h"

#include "shell/catalogue.h"
#include "store/master_lease.h"
#include "corvalux_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace cvx::test {
namespace {

// Builds a lease identity from a name and port: the computer is "pc-" plus the name, and the
// process number is 4000 plus the port's last two digits, so port 11110 gives 4010 and 11120 gives
// 4020, the numbers the "--lease" output is checked for below.
MasterIdentity master(const QString& name, int port)
{
    return {name, QStringLiteral("pc-") + name, 4000 + port % 100, QStringLiteral("192.0.2.1"), port};
}

TEST(LeaseCommand, ShowsTheHolderAndTheStandbysAndAsksForAHandOver)
{
    // The lease lives only in a server database, so without a PostgreSQL engine the test is
    // skipped.
    CVX_REQUIRE_ENGINE(DbEngine::PostgreSql);
    Catalogue::instance().select(Catalogue::Hungarian);
    TestDatabase db(DbEngine::PostgreSql);
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    BuildFresh(db);
    CorvaluxProcess program(db.connectionString());
    ASSERT_EQ(program.run({"--check-database"}), 0) << program.output().toStdString();

    // With nobody holding the lease yet, the output carries the free label formatted with "0" and
    // the no-standby label.
    ASSERT_EQ(program.run({"--lease"}), 0) << program.output().toStdString();
    EXPECT_TRUE(program.output().contains(Fmt("labLeaseFree", QStringLiteral("0")))) << program.output().toStdString();
    EXPECT_TRUE(program.output().contains(Msg("labLeaseNoStandby")));
    // A hand-over with no holder fails with exit code 1 instead of recording anything.
    EXPECT_EQ(program.run({"--hand-over"}), 1) << "nobody to step down";
    EXPECT_TRUE(program.output().contains(Msg("errHandOverNobody"))) << program.output().toStdString();

    auto c = db.open();
    qint64 epoch = 0;
    // "alfa" takes the lease and receives its epoch, which the renewal at the end must present;
    // "beta" then registers as a standby by watching it.
    ASSERT_EQ(TakeLease(*c, master(QStringLiteral("alfa"), 11110), 20'000, &epoch, nullptr), LeaseOutcome::Done);
    LeaseSnapshot seen;
    ASSERT_EQ(WatchLease(*c, master(QStringLiteral("beta"), 11120), &seen, nullptr), LeaseOutcome::Done);
    ASSERT_EQ(program.run({"--lease"}), 0) << program.output().toStdString();
    const QString out = program.output();
    // The first take is shown as epoch 1, with the address and process number derived by the
    // helper above.
    EXPECT_TRUE(out.contains(QStringLiteral("Az adatrögzítést alfa végzi (gép: pc-alfa, folyamat: 4010, cím: "
                                            "192.0.2.1:11110), 1. korszak")))
        << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("Készenlétben: beta (gép: pc-beta, folyamat: 4020, cím: 192.0.2.1:11120)")))
        << out.toStdString();

    ASSERT_EQ(program.run({"--hand-over"}), 0) << program.output().toStdString();
    EXPECT_TRUE(program.output().contains(Fmt("msgHandOverAsked", QStringLiteral("alfa"))));
    // The request leaves exactly one audit row, on the command-line channel.
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Audit_trail WHERE Action = 'hand over' AND Channel = "
                                        "'command line'"))
                  .toInt(),
              1);
    // The holder renews with its own epoch, and the returned snapshot carries the hand-over flag.
    ASSERT_EQ(RenewLease(*c, master(QStringLiteral("alfa"), 11110), epoch, &seen, nullptr), LeaseOutcome::Done);
    EXPECT_TRUE(seen.row.handOver) << "the holder learns it at its renewal";
}

TEST(LeaseCommand, ALocalFileHasNoLeaseToShow)
{
    Catalogue::instance().select(Catalogue::Hungarian);
    TestDatabase db(DbEngine::LocalFile);
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    BuildFresh(db);
    CorvaluxProcess program(db.connectionString());
    // A local database file has no lease, so "--lease" exits with 1 and names the server
    // requirement.
    EXPECT_EQ(program.run({"--lease"}), 1);
    EXPECT_TRUE(program.output().contains(Msg("errStandbyNeedsServer"))) << program.output().toStdString();
}

} // namespace
} // namespace cvx::test
