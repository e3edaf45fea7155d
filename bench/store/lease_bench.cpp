// Standby masters on PostgreSQL (the server of CVX_TEST_PG):
//
//   BM_LeaseUpkeep    a holder and a standby keeping the lease on the Qt event loop for
//                     CVX_BENCH_SECONDS (default 60): statements per 5 s per master,
//                     counted by the lease store and by the server (transactions of the
//                     database, pg_stat_database).
//   BM_Takeover5000   the real program as a standby of a holder that stops renewing,
//                     5,000 sensors on vbtsim (50 interfaces of 100): from the moment the
//                     failover delay expires (server clock) to the first stored row.
//                     CVX_BENCH_VERBOSE=1 prints the standby's lines of the takeover.
//
// Both build their own database on the server and drop it afterwards.

#include "../bench_fixture_db.h"
#include "platform/qt_time_service.h"
#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "store/connection_string.h"
#include "store/db_check.h"
#include "store/lease_keeper.h"
#include "store/master_lease.h"
#include "store/sql_query.h"
#include "vbtsim_process.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

using namespace cvx;

namespace {

// Falls back only when the variable is unset; a set value that is not a number reads as 0.
int envInt(const char* name, int fallback)
{
    return qEnvironmentVariableIsSet(name) ? qEnvironmentVariableIntValue(name) : fallback;
}

// Waits while still handling Qt events, so the lease keepers' timers keep firing; a plain sleep
// would stall them.
void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// A fresh database with the schema and the additions; empty when the server is missing.
QString freshDatabase(const QString& name)
{
    // Without a server this returns empty at once; a failed connection or a failed CheckDatabase
    // also gives an empty string, which both benchmarks treat as "no PostgreSQL".
    const QString server = bench::pgServer();
    if (server.isEmpty())
        return {};
    TpSQLConnection admin(QStringLiteral("conBenchAdmin"));
    admin.SQLLoggingDisabled = true;
    admin.ConnectionString = server;
    if (!admin.Open())
        return {};
    bench::rawExec(admin, QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name));
    bench::rawExec(admin, QStringLiteral("CREATE DATABASE %1").arg(name));
    // The returned string is the server's with Initial Catalog set to the new database.
    const QString cs = AppendConnectionValue(server, QStringLiteral("Initial Catalog"), name);
    return CheckDatabase(cs) ? cs : QString();
}

// Best effort: when the server cannot be reached, the database stays until the next freshDatabase
// of that name drops it.
void dropDatabase(const QString& name)
{
    TpSQLConnection admin(QStringLiteral("conBenchAdmin"));
    admin.SQLLoggingDisabled = true;
    admin.ConnectionString = bench::pgServer();
    if (admin.Open())
        bench::rawExec(admin, QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name));
}

// The lease's statements, counted (a refused renewal reads the row once more).
class CountingStore final : public LeaseStore {
public:
    // Delegates each call to a SqlLeaseStore on the given connection and adds a fixed statement
    // count per call, without asking the server.
    explicit CountingStore(TpSQLConnection& c) : sql_(c) {}
    LeaseOutcome Renew(const MasterIdentity& me, qint64 epoch, LeaseSnapshot* seen, QString* error) override
    {
        const LeaseOutcome o = sql_.Renew(me, epoch, seen, error);
        // A renewal counts as one statement, or two when refused.
        statements += o == LeaseOutcome::Refused ? 2 : 1;
        return o;
    }
    LeaseOutcome Watch(const MasterIdentity& me, LeaseSnapshot* seen, QString* error) override
    {
        ++statements;
        return sql_.Watch(me, seen, error);
    }
    LeaseOutcome Take(const MasterIdentity& me, qint64 delayMs, qint64* epoch, QString* error) override
    {
        // Counted in full whatever the outcome.
        statements += 6; // begin, lock timeout, lock, update, log, commit
        return sql_.Take(me, delayMs, epoch, error);
    }
    LeaseOutcome Release(const MasterIdentity& me, qint64 epoch, QString* error) override
    {
        // Also counted in full whatever the outcome.
        statements += 4;
        return sql_.Release(me, epoch, error);
    }
    // A running total; the benchmark uses its difference across the measured window.
    qint64 statements = 0;

private:
    SqlLeaseStore sql_;
};

qint64 databaseTransactions(TpSQLConnection& c)
{
    // A fresh view of the server's counters (they are cached per transaction otherwise).
    TpSQLQuery clear(&c, QStringLiteral("SELECT pg_stat_clear_snapshot()"));
    clear.Open();
    TpSQLQuery q(&c, QStringLiteral("SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = "
                                    "current_database()"));
    // Commits plus rollbacks of the connection's own database, or -1 when the query fails.
    return q.Open() ? q.Value(0).toLongLong() : -1;
}

} // namespace

static void BM_LeaseUpkeep(benchmark::State& state)
{
    const QString name = QStringLiteral("cvx_bench_lease");
    const QString cs = freshDatabase(name);
    if (cs.isEmpty()) {
        state.SkipWithError("no PostgreSQL (CVX_TEST_PG)");
        return;
    }
    // Length of the measured window in seconds: 60 unless CVX_BENCH_SECONDS is set.
    const int seconds = envInt("CVX_BENCH_SECONDS", 60);
    for (auto _ : state) {
        QtTimeService time;
        std::vector<std::unique_ptr<TpSQLConnection>> connections;
        // One connection per keeper, so their statements run independently, and a third used only
        // to read the server's counters.
        for (const char* n : {"conLeaseA", "conLeaseB", "conCounter"}) {
            connections.push_back(std::make_unique<TpSQLConnection>(QString::fromLatin1(n)));
            connections.back()->SQLLoggingDisabled = true;
            connections.back()->ConnectionString = cs;
            if (!connections.back()->Open()) {
                state.SkipWithError("connection");
                return;
            }
        }
        CountingStore storeA(*connections[0]), storeB(*connections[1]);
        LeaseKeeper a(time, storeA, {QStringLiteral("a"), QStringLiteral("pc-a"), 1, QStringLiteral("127.0.0.1"), 1},
                      20'000);
        LeaseKeeper b(time, storeB, {QStringLiteral("b"), QStringLiteral("pc-b"), 2, QStringLiteral("127.0.0.1"), 1},
                      20'000);
        // a starts 200 ms ahead, so it takes the lease and b finds it held; 2 s later both roles
        // are checked before anything is measured.
        a.Start();
        runFor(200);
        b.Start();
        runFor(2'000);
        if (a.role() != LeaseKeeper::Role::Active || b.role() != LeaseKeeper::Role::Standby) {
            state.SkipWithError("the lease was not taken");
            return;
        }
        // Baselines are taken after the roles settle, so the start-up statements are left out of
        // the rates.
        const qint64 a0 = storeA.statements, b0 = storeB.statements;
        const qint64 x0 = databaseTransactions(*connections[2]);
        QElapsedTimer wall;
        wall.start();
        runFor(seconds * 1000);
        // Rates are per renewal period: a 60,000 ms window with a 5,000 ms period gives 12
        // periods, so 12 holder statements read as 1.0.
        const double periods = double(wall.elapsed()) / double(LeaseRenewalMs);
        // Our own two reads of the counter count as two transactions.
        runFor(1'500); // the server publishes its counters about once a second
        const qint64 x1 = databaseTransactions(*connections[2]) - 2;
        state.counters["holder_per_5s"] = double(storeA.statements - a0) / periods;
        state.counters["standby_per_5s"] = double(storeB.statements - b0) / periods;
        // The server counts transactions for the whole database, so they are split evenly between
        // the two masters.
        state.counters["server_xacts_per_5s_per_master"] = double(x1 - x0) / periods / 2.0;
        // 1 when a still holds the lease after the window, i.e. b never took over.
        state.counters["still_active"] = a.role() == LeaseKeeper::Role::Active ? 1 : 0;
        a.Stop();
        b.Stop();
    }
    // Only reached after the loop; an early skip returns before it and leaves the database to the
    // next freshDatabase.
    dropDatabase(name);
}

namespace {

// Each interface listens on TCP port 0 and is looked up later with sim.port; e.g. (1, 2) gives
// interface "if0" with devices d0_1 and d0_2 at addresses 1 and 2.
QByteArray fleetScenario(int interfaces, int perInterface)
{
    QByteArray s = R"({"name": "standby-fleet", "interfaces": [)";
    for (int i = 0; i < interfaces; ++i) {
        if (i)
            s += ',';
        s += QStringLiteral(R"({"name": "if%1", "protocol": "VBT", "tcp": {"port": 0}, "devices": [)").arg(i).toUtf8();
        for (int d = 1; d <= perInterface; ++d) {
            if (d > 1)
                s += ',';
            s += QStringLiteral(R"({"name": "d%1_%2", "address": %2, "type": 4, "values": {"T": 21.5, "H": 40}})")
                     .arg(i)
                     .arg(d)
                     .toUtf8();
        }
        s += "]}";
    }
    return s + "]}";
}

// clock_timestamp advances within a transaction, unlike now(); 0 on failure, which the takeover
// benchmark then treats as "stored nothing".
qint64 serverNowMs(TpSQLConnection& c)
{
    TpSQLQuery q(&c, QStringLiteral("SELECT CAST(EXTRACT(EPOCH FROM clock_timestamp()) * 1000 AS bigint)"));
    return q.Open() ? q.Value(0).toLongLong() : 0;
}

} // namespace

static void BM_Takeover5000(benchmark::State& state)
{
    // 50 × 100 = 5,000 sensors polled every 2,000 ms, with a 10 s failover delay used both in the
    // settings and for the bench's own lease.
    constexpr int Interfaces = 50, PerInterface = 100, PollMs = 2000, DelayS = 10;
    const QString name = QStringLiteral("cvx_bench_takeover");
    const QString cs = freshDatabase(name);
    if (cs.isEmpty()) {
        state.SkipWithError("no PostgreSQL (CVX_TEST_PG)");
        return;
    }
    test::VbtsimProcess sim;
    if (!sim.start(fleetScenario(Interfaces, PerInterface))) {
        state.SkipWithError("vbtsim did not start");
        return;
    }
    TpSQLConnection c(QStringLiteral("conBench"));
    c.SQLLoggingDisabled = true;
    c.ConnectionString = cs;
    if (!c.Open()) {
        state.SkipWithError("connection");
        return;
    }
    // All rows go in one transaction: interface ids 1..50 and sensor ids i × 100 + d, e.g. index
    // 2, device 7 gives sensor 207 on interface 3.
    c.BeginTransaction();
    auto iface = c.NewCommand(QStringLiteral(
        "INSERT INTO Probe_type (Probe_type_id, Probe_type_name, Server_type_code, Protocol_type_code, IP, Port, "
        "Baudrate, Polling_interval, Probe_type_address, Is_used, Relekezeles, Last_RecID) VALUES (:id, :name, 1, 1, "
        "'127.0.0.1', :port, 115200, :poll, 1, 1, 0, 0)"));
    auto sensor = c.NewCommand(QStringLiteral(
        "INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, Probe_address, Probe_is_used, Recording_rate, "
        "Sampling_rate, Sensor_type_code, Relay_number) VALUES (:id, :name, :iface, :address, 1, :poll, :poll, 4, 1)"));
    for (int i = 0; i < Interfaces; ++i) {
        iface->SetParam(QStringLiteral("id"), i + 1);
        iface->SetParam(QStringLiteral("name"), QStringLiteral("if%1").arg(i));
        // Each interface points at the port the simulator opened for the device list with its
        // name.
        iface->SetParam(QStringLiteral("port"), sim.port(QStringLiteral("if%1").arg(i)));
        iface->SetParam(QStringLiteral("poll"), PollMs);
        iface->Execute();
        for (int d = 1; d <= PerInterface; ++d) {
            const int id = i * PerInterface + d;
            sensor->SetParam(QStringLiteral("id"), id);
            sensor->SetParam(QStringLiteral("name"), QStringLiteral("s%1").arg(id));
            sensor->SetParam(QStringLiteral("iface"), i + 1);
            sensor->SetParam(QStringLiteral("address"), d);
            sensor->SetParam(QStringLiteral("poll"), PollMs);
            sensor->Execute();
        }
    }
    bench::rawExec(c, QStringLiteral("INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES ('Standby_masters', "
                                     "'-1'), ('Failover_delay_s', '%1')")
                          .arg(DelayS));
    c.Commit();

    for (auto _ : state) {
        // Every iteration starts from an empty Measure table, so the first row seen belongs to
        // this takeover.
        bench::rawExec(c, QStringLiteral("DELETE FROM Measure"));
        // A holder that renews until the standby waits, then stops (as if its computer died).
        const MasterIdentity holder{QStringLiteral("bench-holder"), QStringLiteral("pc-holder"), 1,
                                    QStringLiteral("127.0.0.1"), 1};
        qint64 epoch = 0;
        LeaseSnapshot seen;
        // Emptying the holder lets the bench take the lease at once instead of waiting out an
        // earlier holder.
        bench::rawExec(c, QStringLiteral("UPDATE Master_lease SET Holder = '', Renewed_ms = 0"));
        if (TakeLease(c, holder, DelayS * 1000, &epoch, nullptr) != LeaseOutcome::Done) {
            state.SkipWithError("the bench could not take the lease");
            return;
        }
        // Fresh home and lock folders each iteration, so the standby sees no files from an earlier
        // iteration; the ini points it at the bench database.
        QTemporaryDir home, locks;
        QFile ini(home.filePath(QStringLiteral("corvalux.ini")));
        ini.open(QIODevice::WriteOnly);
        ini.write(QStringLiteral("[others]\none_instance_allowed=0\nLANGUAGE_ID=1038\nTCPIP_PORT=1\n"
                                 "LISTEN_ADDRESS=127.0.0.1\nSERVER_HOST=127.0.0.1\n[CONNECTION]\nCONNECTION_STRING=%1\n")
                      .arg(cs)
                      .toUtf8());
        ini.close();
        // The program is started from the bench's own folder, headless, with its output sent to
        // files that printed() reads.
        QProcess standby;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("CORVALUX_LOCK_DIR"), locks.path());
        standby.setProcessEnvironment(env);
        standby.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/corvalux"));
        standby.setArguments({QStringLiteral("--home"), home.path(), QStringLiteral("--headless")});
        standby.setStandardOutputFile(home.filePath(QStringLiteral("out.txt")));
        standby.setStandardErrorFile(home.filePath(QStringLiteral("err.txt")));
        standby.start();
        QFile out(home.filePath(QStringLiteral("out.txt")));
        // Opens the output file on first use and rereads it from the start on every call.
        const auto printed = [&](const char* text) {
            if (!out.isOpen())
                out.open(QIODevice::ReadOnly);
            out.seek(0);
            return QString::fromUtf8(out.readAll()).contains(QString::fromUtf8(text));
        };
        // The holder renews every 500 ms for up to 60 s until the standby prints its start line,
        // so the standby sees a live holder and waits.
        QDeadlineTimer ready(60'000);
        while (!printed("monitorozó kliensként indulok") && !ready.hasExpired()) {
            RenewLease(c, holder, epoch, &seen, nullptr);
            runFor(500);
        }
        if (ready.hasExpired()) {
            state.SkipWithError("the standby did not start");
            return;
        }
        // Its last renewal: the delay runs out DelayS later by the server's clock.
        RenewLease(c, holder, epoch, &seen, nullptr);
        // All on the server's clock: a last renewal at 1,000,000 ms expires at 1,010,000, and a
        // first row at 1,013,200 scores 3,200 ms.
        const qint64 expiresAt = seen.row.renewedMs + DelayS * 1000;
        qint64 firstRowAt = 0;
        // Polls Measure every 10 ms for up to the delay plus 60 s; the first nonzero count records
        // the server time.
        QDeadlineTimer limit(DelayS * 1000 + 60'000);
        while (!limit.hasExpired()) {
            TpSQLQuery q(&c, QStringLiteral("SELECT COUNT(*) FROM Measure"));
            if (q.Open() && q.Value(0).toLongLong() > 0) {
                firstRowAt = serverNowMs(c);
                break;
            }
            QThread::msleep(10);
        }
        // The standby is stopped before any reporting, so no process outlives its iteration,
        // including the ones that skip below.
        standby.terminate();
        standby.waitForFinished(10'000);
        if (qEnvironmentVariableIntValue("CVX_BENCH_VERBOSE") != 0) {
            // Where the time went: the standby's own log lines of the takeover.
            std::printf("delay expired at %s, first row at %s (server clock)\n",
                        qPrintable(QDateTime::fromMSecsSinceEpoch(expiresAt).toString(QStringLiteral("HH:mm:ss.zzz"))),
                        qPrintable(QDateTime::fromMSecsSinceEpoch(firstRowAt).toString(QStringLiteral("HH:mm:ss.zzz"))));
            out.seek(0);
            for (const QString& line : QString::fromUtf8(out.readAll()).split(u'\n'))
                if (line.contains(QStringLiteral("átvette")) || line.contains(QStringLiteral("beolvasva"))
                    || line.contains(QStringLiteral("újraindítás")) || line.contains(QStringLiteral("adatrögzítőként")))
                    std::printf("  %s\n", qPrintable(line.left(160)));
        }
        // A zero time means no row appeared before the limit, or the server clock could not be
        // read.
        if (firstRowAt == 0) {
            state.SkipWithError("the standby stored nothing");
            return;
        }
        // Manual time: the reported iteration time is this takeover in seconds.
        state.SetIterationTime(double(firstRowAt - expiresAt) / 1000.0);
        state.counters["takeover_ms"] = double(firstRowAt - expiresAt);
        // Set to 1 when the standby's output contains its takeover line.
        state.counters["took_over_line"] = printed("átvette az adatrögzítést") ? 1 : 0;
    }
    // Early skips return before this, leaving the database to the next run's freshDatabase.
    c.Close();
    dropDatabase(name);
}

// Upkeep runs once, as its window is long; the takeover runs three times with manual time, so its
// result is the mean takeover.
BENCHMARK(BM_LeaseUpkeep)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Takeover5000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The bench selects the Hungarian catalogue; the standby takes its language from the
    // LANGUAGE_ID in its ini.
    Catalogue::instance().select(Catalogue::Hungarian);
    benchmark::Initialize(&argc, argv);
    // Unknown flags end the run with exit code 1 before any benchmark starts.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
