// What an instance started beside a running service takes from it.
#include "app/service_presence.h"
#include "test_support.h"

#include "platform/service_marker.h"
#include "shell/app_paths.h"
#include "shell/catalogue.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace cvx;

namespace {

// One setup of a running service's folder and what DecideServiceJoin is expected to take from it.
// "%H" in ini and connection is replaced with the temporary service folder before use, and a
// std::nullopt expectation means that override stays unset.
struct JoinCase {
    const char* name;
    const char* ini;           // the service's configuration file; nullptr: none
    const char* databaseFile;  // made in the service's folder; nullptr: none
    std::optional<QString> connection; // "%H" stands for the service's folder
    std::optional<int> port;
    std::optional<bool> devHub;
    const char* logKey;        // the line that says what was taken
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

// The service's configuration file is looked for under the program's name with ".ini" appended.
QString programIni() { return AppPaths::programName() + ".ini"; }

} // namespace

class ServiceJoin : public ::testing::TestWithParam<JoinCase> {
protected:
    QTemporaryDir serviceHome;
    // The Hungarian catalogue is selected before each case, so the Msg and Fmt texts built here
    // and the log lines compared with them come from the same catalogue.
    void SetUp() override { Catalogue::instance().select(Catalogue::Hungarian); }
};

TEST_P(ServiceJoin, TakesTheServicesDatabaseAndPortAndAlwaysBecomesAClient)
{
    const JoinCase& c = GetParam();
    // before keeps the bytes as written, for the comparison at the end.
    const QByteArray before = c.ini ? QString(c.ini).replace("%H", serviceHome.path()).toUtf8() : QByteArray();
    if (c.ini)
        test::writeFile(serviceHome.filePath(programIni()), before);
    if (c.databaseFile)
        test::writeFile(serviceHome.filePath(c.databaseFile), "x");

    // 4242 is only the pid that the first log line is expected to name.
    const SessionOverrides o = DecideServiceJoin(RunningService{4242, serviceHome.path()});

    EXPECT_TRUE(o.forceClient);
    std::optional<QString> expected = c.connection;
    if (expected)
        expected->replace("%H", serviceHome.path());
    EXPECT_EQ(o.connectionString, expected);
    EXPECT_EQ(o.tcpPort, c.port);
    EXPECT_EQ(o.devHubClient, c.devHub);
    ASSERT_FALSE(o.logLines.isEmpty());
    EXPECT_EQ(o.logLines.first(), Fmt("msgJoiningService", 4242, serviceHome.path()));
    bool found = false;
    for (const QString& l : o.logLines)
        found = found || l.startsWith(Msg(c.logKey).left(Msg(c.logKey).indexOf('%')));
    EXPECT_TRUE(found) << c.logKey;
    // The service's file is read, never completed by the visitor.
    if (c.ini) {
        EXPECT_EQ(test::readFile(serviceHome.filePath(programIni())).toUtf8(), before);
    }
}

// A relative Data Source is made absolute under the service's folder and an absolute one is kept.
// A QPSQL string is taken as written, quoted semicolon included. An empty connection string stands
// for test_app.db in that folder. A missing local file gives no connection and is not made, yet
// the port is still taken. With no configuration file, only forceClient is set.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceJoin,
    ::testing::Values(
        JoinCase{"relative_local_file", "[CONNECTION]\nCONNECTION_STRING=Provider=QSQLITE;Data Source=corvalux.db\n"
                                        "[OTHERS]\nTCPIP_PORT=12345\nDevHub_kliens=0\n",
                 "corvalux.db", QString("Provider=QSQLITE;Data Source=%H/corvalux.db"), 12345, false,
                 "msgServiceDatabaseIs"},
        JoinCase{"absolute_local_file", "[CONNECTION]\nCONNECTION_STRING=Provider=QSQLITE;Data Source=%H/own.db\n",
                 "own.db", QString("Provider=QSQLITE;Data Source=%H/own.db"), std::nullopt, std::nullopt,
                 "msgServiceDatabaseIs"},
        JoinCase{"absolute_local_file_missing",
                 "[CONNECTION]\nCONNECTION_STRING=Provider=QSQLITE;Data Source=%H/gone.db\n", nullptr, std::nullopt,
                 std::nullopt, std::nullopt, "msgServiceDatabaseMissing"},
        JoinCase{"postgresql_as_written",
                 "[CONNECTION]\nCONNECTION_STRING=Provider=QPSQL;User ID=cvx;Password=\"s;x\";Initial "
                 "Catalog=Corvalux;Data Source=db:5432;\n[OTHERS]\nTCPIP_PORT=11200\nDevHub_kliens=1\n",
                 nullptr,
                 QString("Provider=QPSQL;User ID=cvx;Password=\"s;x\";Initial Catalog=Corvalux;Data Source=db:5432;"),
                 11200, true, "msgServiceDatabaseIs"},
        JoinCase{"not_chosen_yet_means_its_local_file", "[CONNECTION]\nCONNECTION_STRING=\n", "test_app.db",
                 QString("Provider=QSQLITE;Data Source=%H/test_app.db"), std::nullopt, std::nullopt,
                 "msgServiceDatabaseIs"},
        JoinCase{"missing_local_file_is_not_made_here",
                 "[CONNECTION]\nCONNECTION_STRING=Provider=QSQLITE;Data Source=corvalux.db\n[OTHERS]\nTCPIP_PORT=1\n",
                 nullptr, std::nullopt, 1, std::nullopt, "msgServiceDatabaseMissing"},
        JoinCase{"unreadable_settings", nullptr, nullptr, std::nullopt, std::nullopt, std::nullopt,
                 "errServiceSettingsUnreadable"}));

TEST(ServiceJoinDecision, NoServiceNoOverrides)
{
    // Without a running service the decision changes nothing and logs nothing, not even
    // forceClient.
    const SessionOverrides o = DecideServiceJoin(std::nullopt);
    EXPECT_FALSE(o.forceClient);
    EXPECT_FALSE(o.connectionString.has_value());
    EXPECT_FALSE(o.tcpPort.has_value());
    EXPECT_TRUE(o.logLines.isEmpty());
}

TEST(ServiceJoinDecision, MarkerIsFoundOnlyWhileItsHolderLives)
{
    QTemporaryDir run;
    // Points the run folder at a temporary one, so the marker is looked for only there.
    qputenv("CORVALUX_RUN_DIR", run.path().toUtf8());
    EXPECT_FALSE(FindRunningService().has_value());
    {
        QString error;
        // The marker is held while the returned object lives and names this test's own process.
        // Once the object leaves scope, FindRunningService finds nothing.
        auto marker = AnnounceRunningService("/var/lib/corvalux", &error);
        ASSERT_TRUE(marker) << error.toStdString();
        EXPECT_EQ(ServiceMarkerPath(), run.filePath("srvCVXService.lock"));
        const auto found = FindRunningService();
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->pid, QCoreApplication::applicationPid());
        EXPECT_EQ(found->home, "/var/lib/corvalux");
    }
    EXPECT_FALSE(FindRunningService().has_value());
    qunsetenv("CORVALUX_RUN_DIR");
}

TEST(ServiceJoinDecision, MarkerLinesAreParsedWhateverTheirOrder)
{
    // Key=value lines are read in any order, an unknown line is passed over, and a value keeps its
    // inner space.
    const RunningService r = ParseServiceMarker("home=/srv/cvx home\ngarbage\npid=17\n");
    EXPECT_EQ(r.pid, 17);
    EXPECT_EQ(r.home, "/srv/cvx home");
}
