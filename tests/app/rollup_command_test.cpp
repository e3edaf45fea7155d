// "--build-rollups" of the real program, on both engines: the rollups of the stored
// rows built, logged and recorded in the audit trail; a build that stopped half way goes
// on where it stopped; an enciphered database keeps none; a database not upgraded yet
// is refused with a clear line and nothing changes.
#include "../store/rollup_fixture.h"

#include "corvalux_process.h"
#include "store/settings.h"
#include "test_support.h"

namespace cvx::test {
namespace {

class RollupCommandTest : public RollupTest {};

TEST_P(RollupCommandTest, BuildsTheStoredRowsRollupsAndResumesAnInterruptedBuild)
{
    const std::vector<Raw> rows = twoDays();
    insert(rows);
    // A build that stopped after its first step.
    RollupOptions o;
    o.rowBudget = 1000;
    RollupReport first;
    QString error;
    ASSERT_TRUE(UpdateRollups(*c, at(2, 1), o, &first, &error)) << error.toStdString();
    ASSERT_FALSE(first.caughtUp);

    CorvaluxProcess program(db->connectionString());
    ASSERT_EQ(program.run({"--build-rollups"}), 0) << program.output().toStdString();
    expectHoursMatch(all(), expected(rows));
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Audit_trail WHERE Action = 'rollups built' AND Channel = "
                                        "'command line'"))
                  .toInt(),
              1);
    // Nothing new: nothing read again, and it says so.
    ASSERT_EQ(program.run({"--build-rollups"}), 0) << program.output().toStdString();
    EXPECT_TRUE(program.output().contains(
        Fmt("msgRollupProgress", QStringLiteral("0"), QStringLiteral("0"), QString::number(rows.back().id))))
        << program.output().toStdString();
}

TEST_P(RollupCommandTest, AnEncipheredDatabaseKeepsNone)
{
    insert(twoDays());
    WriteGlobalSetting(*c, QStringLiteral("DBPasswd"), TDESCipher(BuiltInPassPhrase()).Encipher(QStringLiteral("pw")));
    CorvaluxProcess program(db->connectionString());
    ASSERT_EQ(program.run({"--build-rollups"}), 0) << program.output().toStdString();
    EXPECT_TRUE(program.output().contains(Msg("msgRollupEnciphered"))) << program.output().toStdString();
    EXPECT_TRUE(all().empty());
}

TEST_P(RollupCommandTest, ADatabaseWithoutTheRollupTablesIsRefused)
{
    db->execOne(QStringLiteral("DROP TABLE Measure_rollup"));
    WriteGlobalSetting(*c, RollupVersionKey, QStringLiteral("0"));
    CorvaluxProcess program(db->connectionString());
    EXPECT_EQ(program.run({"--build-rollups"}), 1);
    EXPECT_TRUE(program.output().contains(Fmt("msgRollupBuildFailed", Msg("msgRollupNeedsUpgrade"))))
        << program.output().toStdString();
}

CVX_BOTH_ENGINES(RollupCommandTest);

} // namespace
} // namespace cvx::test
