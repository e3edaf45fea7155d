// The desktop graph (and so a client instance's graph) loads from the streaming replica
// its main connection's read route names: with the replica's replay held back, the
// curve has the replica's points, not the primary's newer ones.

#include "acquisition/code_tables.h"
#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "pg_replica_pair.h"
#include "platform/manual_time_service.h"
#include "store/history_route.h"
#include "store/sql_query.h"
#include "store_fixture.h"
#include "store_test_support.h"
#include "ui/models/graph_definition.h"
#include "ui/models/graph_window_model.h"

#include <QSignalSpy>

namespace cvx::test {
namespace {

// Every inserted row, the manual clock and the graph's hour are measured from this moment, so
// minute 15 of the data is 09:15 on the same day.
const QDateTime Start(QDate(2026, 4, 7), QTime(9, 0));

// Fixture with a primary and streaming replica pair, a database created on the primary, one
// temperature and humidity probe with id 1, and a main connection whose history read route points
// at that pair.
class GraphOnReplica : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        // The pair must be running before any of its connection strings can be used; a failed
        // start ends the test here with the pair's error.
        ASSERT_TRUE(pair.Start()) << pair.error().toStdString();
        // The database is created through the primary's connection string without a database name;
        // it is reached on the replica only through replication.
        ExecOn(pair.PrimaryConnectionString(), QStringLiteral("CREATE DATABASE cvx_graph ENCODING 'UTF8'"));
        BuildFreshServer(primary());
        // A fatal assertion inside BuildFreshServer only leaves that helper, so this check is what
        // stops SetUp from going on after it.
        ASSERT_FALSE(HasFatalFailure());
        auto s = std::make_unique<TProbe>();
        s->Id = 1;
        s->Name = QStringLiteral("Szerverterem");
        s->SensorType = stTempHumidity;
        probes.Sensors.push_back(std::move(s));

        main.ConnectionString = primary();
        main.ReadRoute = std::make_shared<HistoryReadRoute>(time);
        main.ReadRoute->Configure(primary(), replica(), HistoryReadRoute::DefaultMaxLagSeconds);
        // Waits up to 15 s for the route's first check and then requires InUse; without that the
        // graph below could read from the primary and the held-back replay would prove nothing.
        ASSERT_TRUE(waitFor([&] { return main.ReadRoute->ChecksApplied() > 0; }, 15000));
        ASSERT_EQ(int(main.ReadRoute->CurrentState()), int(HistoryReadRoute::State::InUse));
        QString e;
        ASSERT_TRUE(main.Open(&e)) << e.toStdString();
    }

    QString primary() const { return pair.PrimaryConnectionString(QStringLiteral("cvx_graph")); }
    QString replica() const { return pair.ReplicaConnectionString(QStringLiteral("cvx_graph")); }

    // Temperatures a minute apart, continuing the minutes already stored.
    void addMinutes(int count)
    {
        // The fixture's minute counter carries on between calls: after addMinutes(10) the next
        // call starts at minute 10, stored as 2100 at 09:10. All values go into one INSERT.
        QStringList values;
        for (int i = 0; i < count; ++i, ++minute)
            values << QStringLiteral("('%1', 1, 1, '%2')")
                          .arg(2000 + 10 * minute)
                          .arg(Start.addSecs(60 * minute).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        // Rows are written to the primary only; the replica gets them only by replaying them.
        ExecOn(primary(), QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, "
                                       "Measure_datetime) VALUES ")
                            + values.join(QStringLiteral(", ")));
    }
    // Counts rows on a fresh connection to the replica, or returns -1 if it cannot open, so a
    // polling wait simply keeps going.
    qint64 replicaRows() const
    {
        TpSQLConnection c(QStringLiteral("conProbe"));
        c.SQLLoggingDisabled = true;
        c.ConnectionString = replica();
        return c.Open() ? Scalar(c, QStringLiteral("SELECT COUNT(*) FROM Measure")).toLongLong() : -1;
    }
    // Points of the temperature curve over the hour from Start.
    size_t graphPoints()
    {
        // A fixed, non-growing graph of sensor 1, measure type 1, over the hour [Start, Start + 1
        // h], read through the main connection and its route.
        TGraphProperties def = TGraphProperties::New(Start);
        def.KezdoDatum = Start;
        def.VegDatum = Start.addSecs(3600);
        def.BovuloGrafikon = false;
        def.Szenzorok = QStringLiteral("1");
        def.Merestipusok = QStringLiteral("1");
        GraphWindowModel::Environment env;
        env.probes = &probes;
        env.mainConnection = &main;
        env.time = &time;
        env.dbConnected = true;
        // A fixed random value keeps the channel colours the same on every run.
        env.random = [] { return GraphColorRandomLow; };
        GraphWindowModel m(def, env);
        QSignalSpy done(&m, &GraphWindowModel::finished);
        m.Start();
        // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
        // returns a value; a timeout still yields a count.
        EXPECT_TRUE(done.wait(10000));
        EXPECT_TRUE(m.Loaded());
        // The count includes the closing break, so n rows give n + 1 points.
        return m.Channels()[0].series.Size();
    }

    // Members are destroyed in reverse order of declaration, so main and its read route go before
    // pair.
    PgReplicaPair pair;
    ManualTimeService time{Start};
    ProbeLists probes;
    TpSQLConnection main{QStringLiteral("conMainConnection")};
    // Minute offset from Start that the next addMinutes row gets.
    int minute = 0;
};

TEST_F(GraphOnReplica, LoadsTheReplicasRowsAndThePrimarysWhenTheReplicaIsDown)
{
    addMinutes(10);
    // Waits up to 20 s for the first ten rows to reach the replica before its replay is paused.
    ASSERT_TRUE(waitFor([&] { return replicaRows() == 10; }, 20000));
    // From here the replica stays at ten rows while the primary goes on to sixteen.
    ExecOn(replica(), QStringLiteral("SELECT pg_wal_replay_pause()"));
    addMinutes(6);
    // Ten points and the closing break: the six newer rows are the primary's alone.
    EXPECT_EQ(graphPoints(), 11u);

    // With the replica stopped the route falls back to the primary: sixteen rows plus the closing
    // break give 17 points, and the route reports Down.
    ASSERT_TRUE(pair.StopReplica());
    EXPECT_EQ(graphPoints(), 17u);
    EXPECT_EQ(int(main.ReadRoute->CurrentState()), int(HistoryReadRoute::State::Down));
}

} // namespace
} // namespace cvx::test
