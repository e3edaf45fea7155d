// The audit trail's cost on a settings save: 50 changed Global_settings values saved as
// one change, with the trail (50 chained rows) and without it (the same statements on a
// database that has no Audit_trail table). The difference is the audit's cost; target
// at most 5 ms. On the local file always, on PostgreSQL when CVX_TEST_PG names a server.

#include "../bench_fixture_db.h"

#include "store/audit_trail.h"
#include "store/connection_string.h"
#include "store/db_check.h"
#include "store/schema_additions.h"
#include "store/settings.h"
#include "store/sql_connection.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

namespace cvx::bench {
namespace {

// Values saved per iteration; the chain check after the loop expects at least this many audit rows
// for each iteration.
constexpr int Fields = 50;

// The temporary folder holds the local file, so that file lives exactly as long as the fixture; c
// is null after any failed setup step, and error may then be empty.
struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<TpSQLConnection> c;
    QString error;
};

// Every path returns the fixture, so the caller tests c rather than error; the variant name keeps
// the two variants' databases apart, e.g. "trail.db" and "plain.db".
std::unique_ptr<Fixture> openFixture(DbEngine engine, bool withTrail, const char* name)
{
    auto f = std::make_unique<Fixture>();
    QString cs;
    // The file is created in the fixture's folder before the shared open below connects to it.
    if (engine == DbEngine::LocalFile) {
        cs = LocalConnectionString(f->dir.filePath(QString::fromLatin1(name) + QStringLiteral(".db")));
        if (!CreateLocalDatabase(cs, &f->error))
            return f;
    } else {
        // The server connection string is opened directly, and then a fresh database named after
        // the variant replaces any left by an earlier run.
        const QString server = pgServer();
        if (server.isEmpty()) {
            f->error = QStringLiteral("CVX_TEST_PG is not set");
            return f;
        }
        const QString db = QStringLiteral("cvx_bench_audit_%1").arg(QString::fromLatin1(name));
        f->c = std::make_unique<TpSQLConnection>();
        f->c->SQLLoggingDisabled = true;
        f->c->ConnectionString = server;
        if (!f->c->Open(&f->error))
            return f;
        // WITH (FORCE) ends other sessions still attached to the old database, so the drop is not
        // blocked by them.
        rawExec(*f->c, QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(db));
        // The connection then points at the new database.
        if (!CreateDatabase(*f->c, db, QString(), true)) {
            f->error = QStringLiteral("CreateDatabase failed");
            f->c.reset();
            return f;
        }
        // A failure here leaves error empty, so the benchmark reports "no database".
        if (!UpgradeAdditions(*f->c)) {
            f->c.reset();
            return f;
        }
        if (!withTrail)
            rawExec(*f->c, QStringLiteral("DROP TABLE Audit_trail"));
        return f;
    }
    f->c = std::make_unique<TpSQLConnection>();
    f->c->SQLLoggingDisabled = true;
    f->c->ConnectionString = cs;
    // Either failure resets c, so the benchmark skips instead of saving through a half-prepared
    // database.
    if (!f->c->Open(&f->error) || !UpgradeAdditions(*f->c)) {
        f->c.reset();
        return f;
    }
    if (!withTrail)
        rawExec(*f->c, QStringLiteral("DROP TABLE Audit_trail"));
    return f;
}

// One iteration is one audited save of all Fields values; the database is built before the timed
// loop, so setup is not measured.
void BM_SettingsSave(benchmark::State& state, DbEngine engine, bool withTrail)
{
    auto f = openFixture(engine, withTrail, withTrail ? "trail" : "plain");
    if (!f->c) {
        state.SkipWithError(qPrintable(f->error.isEmpty() ? QStringLiteral("no database") : f->error));
        return;
    }
    // The actor and reason are the same on every save; only the values and the timestamp change
    // between iterations.
    AuditActor actor = LocalActor(AuditChannel::Desktop);
    actor.reason = QStringLiteral("yearly review");
    QList<QPair<QString, QString>> values;
    for (int i = 0; i < Fields; ++i)
        values.append({QStringLiteral("Bench_setting_%1").arg(i), QString()});
    // round makes every value new: in round 3, field 7 gets "value 7 of round 3" where round 2
    // stored "value 7 of round 2".
    qint64 round = 0;
    for (auto _ : state) {
        // Every field differs from what is stored: 50 changes, 50 rows.
        ++round;
        for (int i = 0; i < Fields; ++i)
            values[i].second = QStringLiteral("value %1 of round %2").arg(i).arg(round);
        QString error;
        if (!WriteGlobalSettingsAudited(*f->c, actor, QDateTime::currentDateTimeUtc(), values, &error)) {
            state.SkipWithError(qPrintable(error));
            return;
        }
    }
    // Checked after timing: the chain must have no break and at least Fields rows per iteration,
    // e.g. 40 iterations need 2,000 rows.
    if (withTrail) {
        AuditChainResult r;
        VerifyAuditChain(*f->c, r, nullptr);
        if (r.firstBreak || r.rows < qint64(state.iterations()) * Fields)
            state.SkipWithError("the chain does not hold every row");
    }
    state.counters["fields"] = Fields;
}

// Each engine with and without the trail; the PostgreSQL pair skips when no server is configured.
BENCHMARK_CAPTURE(BM_SettingsSave, SQLite_audited, DbEngine::LocalFile, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SettingsSave, SQLite_without_trail, DbEngine::LocalFile, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SettingsSave, PostgreSQL_audited, DbEngine::PostgreSql, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SettingsSave, PostgreSQL_without_trail, DbEngine::PostgreSql, false)
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace cvx::bench

int main(int argc, char** argv)
{
    // The Qt application object exists for the whole run, around every benchmark and its
    // connections.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
