// The command-line export reads from the streaming replica the configuration file names
// (its replay held back shows it: rows only the primary has are not exported), and from
// the primary when the replica is down.

#include "export/export_command.h"
#include "export_fixture.h"
#include "pg_replica_pair.h"
#include "shell/ini_file.h"
#include "store/sql_query.h"

#include <QTextStream>

namespace cvx::test {
namespace {

// The single probe id used for every inserted row and for the export's sensor list.
constexpr int Sensor = 2;
// Base time of the inserted rows; row n is stamped T0 plus n minutes.
const QDateTime T0(QDate(2026, 2, 1), QTime(0, 0, 0));

class ExportFromReplica : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        ASSERT_TRUE(pair.Start()) << pair.error().toStdString();
        // Created on the primary only; the replica receives the database through streaming
        // replication.
        ExecOn(pair.PrimaryConnectionString(), QStringLiteral("CREATE DATABASE cvx_export ENCODING 'UTF8'"));
        BuildFreshServer(primary());
        // BuildFreshServer reports through assertions, and a fatal one inside it only leaves that
        // function, so the setup has to stop here itself.
        ASSERT_FALSE(HasFatalFailure());
        ExecOn(primary(), QStringLiteral("INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, Probe_address, "
                                       "Probe_is_used) VALUES (%1, 'Pince', 1, %1, 1)")
                            .arg(Sensor));
        // The command under test reads both connection strings from this ini file; the replica
        // string is what lets it read from the replica.
        TCreateMissingValuesIni ini(home.iniPath());
        ini.WriteString(QStringLiteral("CONNECTION"), QStringLiteral("CONNECTION_STRING"), primary());
        ini.WriteString(QStringLiteral("CONNECTION"), QStringLiteral("REPLICA_CONNECTION_STRING"), replica());
    }

    QString primary() const { return pair.PrimaryConnectionString(QStringLiteral("cvx_export")); }
    QString replica() const { return pair.ReplicaConnectionString(QStringLiteral("cvx_export")); }

    // next runs on across calls, so values 2000 + n and times T0 + n minutes never repeat between
    // batches; eight and then five rows give n = 0 to 12.
    void addRows(int rows)
    {
        QStringList values;
        for (int i = 0; i < rows; ++i, ++next)
            values << QStringLiteral("('%1', %2, 1, '%3')")
                          .arg(2000 + next)
                          .arg(Sensor)
                          .arg(T0.addSecs(60 * next).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        ExecOn(primary(), QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, "
                                       "Measure_datetime) VALUES ")
                            + values.join(QStringLiteral(", ")));
    }
    qint64 replicaRows() const
    {
        TpSQLConnection c(QStringLiteral("conProbe"));
        c.SQLLoggingDisabled = true;
        c.ConnectionString = replica();
        // Gives -1 when the replica cannot be opened, which never equals a row count, so waitFor
        // keeps waiting.
        return c.Open() ? Scalar(c, QStringLiteral("SELECT COUNT(*) FROM Measure")).toLongLong() : -1;
    }
    // The command's export: its "done" line names the rows it wrote.
    QString exportAll(int* status)
    {
        ExportCommandOptions o;
        // Each export writes a fresh file (out1.csv, out2.csv, ...), so the done line can be
        // matched against lastFile.
        o.file = outDir.filePath(QStringLiteral("out%1.csv").arg(++exports));
        o.sensors = {Sensor};
        QString out, err;
        QTextStream os(&out), es(&err);
        *status = ExportToFile(primary(), o, os, es);
        os.flush();
        es.flush();
        EXPECT_EQ(*status, 0) << err.toStdString();
        lastFile = o.file;
        return out.trimmed();
    }

    PgReplicaPair pair;
    QTemporaryDir outDir;
    QString lastFile;
    int next = 0;
    int exports = 0;
};

TEST_F(ExportFromReplica, ReadsTheReplicaWhileItIsWellAndThePrimaryWhenItIsDown)
{
    addRows(8);
    // Waits up to 20 s for the replica to replay the first eight rows before its replay is paused.
    ASSERT_TRUE(waitFor([&] { return replicaRows() == 8; }, 20000));
    // From here the next five rows reach only the primary: it holds 13 and the replica 8.
    ExecOn(replica(), QStringLiteral("SELECT pg_wal_replay_pause()"));
    addRows(5);

    int status = -1;
    QString done = exportAll(&status);
    EXPECT_EQ(done, Fmt("msgExpDone", 8, lastFile)) << "only what the replica has replayed";

    // Down: the primary answers, with every row.
    ASSERT_TRUE(pair.StopReplica());
    done = exportAll(&status);
    EXPECT_EQ(done, Fmt("msgExpDone", 13, lastFile));
}

} // namespace
} // namespace cvx::test
