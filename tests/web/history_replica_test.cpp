// The history API's readers on a PostgreSQL streaming replica: they answer from the
// replica while it is well (its replay held back shows: rows the primary has are not in
// the answer), move to the primary when it stops, and back when it returns — the same
// readers, kept open between requests.

#include "pg_replica_pair.h"
#include "platform/manual_time_service.h"
#include "store/data_module.h"
#include "store/history_route.h"
#include "store_fixture.h"
#include "web/history_api.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <httplib.h>

namespace cvx::test {
namespace {

const QDateTime T0(QDate(2025, 6, 1), QTime(8, 0, 0));
constexpr int Sensor = 9;

class HistoryApiOnReplica : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        ASSERT_TRUE(pair.Start()) << pair.error().toStdString();
        {
            TpSQLConnection admin(QStringLiteral("conAdmin"));
            admin.SQLLoggingDisabled = true;
            admin.ConnectionString = pair.PrimaryConnectionString();
            QString error;
            ASSERT_TRUE(admin.Open(&error)) << error.toStdString();
            TpSQLCommand create(&admin, QStringLiteral("CREATE DATABASE cvx_history ENCODING 'UTF8'"));
            ASSERT_TRUE(create.Execute(nullptr, &error)) << error.toStdString();
        }
        BuildFreshServer(primary());
        ASSERT_FALSE(HasFatalFailure());
        dm = std::make_unique<TfDM>(time);
        QString error;
        ASSERT_TRUE(dm->OpenMainConnection(primary(), &error)) << error.toStdString();
        shellState().DbConnected = true;
        dm->HistoryRoute().Configure(primary(), replica(), HistoryReadRoute::DefaultMaxLagSeconds);
        checkUntil(HistoryReadRoute::State::InUse);
        readers = std::make_unique<HistoryReaders>(dm->conMainConnection, 2);
    }
    void TearDown() override
    {
        readers.reset();
        if (dm)
            dm->CloseMainConnection();
        dm.reset();
        StoreTest::TearDown();
    }

    QString primary() const { return pair.PrimaryConnectionString(QStringLiteral("cvx_history")); }
    QString replica() const { return pair.ReplicaConnectionString(QStringLiteral("cvx_history")); }

    QVariant scalarOn(const QString& connectionString, const QString& sql) const
    {
        TpSQLConnection c(QStringLiteral("conProbe"));
        c.SQLLoggingDisabled = true;
        c.ConnectionString = connectionString;
        return c.Open() ? Scalar(c, sql) : QVariant();
    }

    void record(int rows)
    {
        for (int i = 0; i < rows; ++i, ++next)
            dm->StoreMeasure(QString::number(2100 + next), Sensor, 1, T0.addSecs(60 * next));
        time.advance(dm->Writer().CommitDelayMs());
        ASSERT_EQ(dm->Writer().UncommittedWrites(), 0);
    }

    // GET /api/v1/history as the console serves it: the rows the answer counted.
    qint64 historyRows()
    {
        httplib::Request req;
        req.params.emplace("sensor", std::to_string(Sensor));
        req.params.emplace("type", "1");
        req.params.emplace("from", T0.addSecs(-60).toString(Qt::ISODate).toStdString());
        req.params.emplace("to", T0.addDays(1).toString(Qt::ISODate).toStdString());
        req.params.emplace("buckets", "24");
        httplib::Response res;
        ServeHistory(req, res, *readers, [](int) { return std::optional<QString>(QStringLiteral("Cellar")); });
        EXPECT_EQ(res.status, 200) << res.body;
        return QJsonDocument::fromJson(QByteArray::fromStdString(res.body)).object().value(QStringLiteral("rows")).toInteger(-1);
    }
    // Every reader answers the same: ask each of them (they take turns).
    bool allReadersSee(qint64 rows)
    {
        return historyRows() == rows && historyRows() == rows;
    }

    void checkUntil(HistoryReadRoute::State wanted)
    {
        for (int i = 0; i < 40 && dm->HistoryRoute().CurrentState() != wanted; ++i) {
            const quint64 before = dm->HistoryRoute().ChecksApplied();
            time.advance(HistoryReadRoute::CheckIntervalMs);
            ASSERT_TRUE(waitFor([&] { return dm->HistoryRoute().ChecksApplied() > before; }, 15000));
            if (dm->HistoryRoute().CurrentState() != wanted)
                waitForEvents(100);  // the servers' state, not a timer of ours
        }
        ASSERT_EQ(int(dm->HistoryRoute().CurrentState()), int(wanted));
    }

    PgReplicaPair pair;
    ManualTimeService time;
    std::unique_ptr<TfDM> dm;
    std::unique_ptr<HistoryReaders> readers;
    int next = 0;
};

TEST_F(HistoryApiOnReplica, AnswersFromTheReplicaFallBackToThePrimaryAndReturn)
{
    record(10);
    ASSERT_TRUE(waitFor([&] { return allReadersSee(10); }, 20000));

    scalarOn(replica(), QStringLiteral("SELECT pg_wal_replay_pause()"));
    record(6);
    EXPECT_EQ(scalarOn(primary(), QStringLiteral("SELECT COUNT(*) FROM Measure")).toLongLong(), 16);
    EXPECT_TRUE(allReadersSee(10)) << "the answer comes from the replica, whose replay is held";
    scalarOn(replica(), QStringLiteral("SELECT pg_wal_replay_resume()"));
    ASSERT_TRUE(waitFor([&] { return allReadersSee(16); }, 20000));

    // Stopped: the readers' sessions on it are dead; the next answers come from the primary.
    ASSERT_TRUE(pair.StopReplica());
    record(4);
    EXPECT_TRUE(allReadersSee(20));
    EXPECT_EQ(int(dm->HistoryRoute().CurrentState()), int(HistoryReadRoute::State::Down));

    // Back: once a check finds it well the readers return to it (held replay shows it).
    ASSERT_TRUE(pair.StartReplica()) << pair.error().toStdString();
    checkUntil(HistoryReadRoute::State::InUse);
    ASSERT_TRUE(waitFor([&] { return allReadersSee(20); }, 20000));
    scalarOn(replica(), QStringLiteral("SELECT pg_wal_replay_pause()"));
    record(3);
    EXPECT_TRUE(allReadersSee(20)) << "the readers went back to the replica";
    scalarOn(replica(), QStringLiteral("SELECT pg_wal_replay_resume()"));
    ASSERT_TRUE(waitFor([&] { return allReadersSee(23); }, 20000));
}

} // namespace
} // namespace cvx::test
