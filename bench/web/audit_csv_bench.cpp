// The console's audit CSV of a long trail (a million rows by default): how much the
// process's peak memory grows while it is downloaded over HTTPS, against the size of
// the file. The download is counted, not kept, so the growth is the console's.
//
//   peak_growth_mib   the process's resident peak during the download, above what it
//                     held before (the peak is reset first: /proc/self/clear_refs)
//   csv_mib           the size of the download
//   rows              the trail's rows
//
//   bench_web_audit_csv   (CVX_AUDIT_ROWS overrides 1000000)

#include "../bench_fixture_db.h"
#include "acquisition/probe_lists.h"
#include "platform/manual_time_service.h"
#include "shell/app_paths.h"
#include "store/accounts.h"
#include "store/connection_string.h"
#include "store/db_check.h"
#include "store/sql_connection.h"
#include "store/users.h"
#include "store/web_sessions.h"
#include "web/web_console.h"

#include <QCoreApplication>
#include <QFile>
#include <QMap>
#include <QTcpServer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <httplib.h>

using namespace cvx;

namespace {

// A field of /proc/self/status in KiB.
qint64 statusKiB(const char* field)
{
    // Reads the whole status file and returns the first number after the matching label: "VmRSS:
    // 123456 kB" gives 123456. An unreadable file or a missing field gives -1, and a token that
    // does not parse gives 0.
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

void BM_AuditCsvDownload(benchmark::State& state)
{
    const QByteArray env = qgetenv("CVX_AUDIT_ROWS");
    // An unset or empty variable gives 1,000,000 rows; a non-numeric value parses as 0.
    const qint64 rows = env.isEmpty() ? 1'000'000 : env.toLongLong();
    QTemporaryDir home;
    AppPaths::setHome(home.path());
    const QString cs = LocalConnectionString(home.filePath(QStringLiteral("audit.db")));
    QString error;
    if (!CreateLocalDatabase(cs, &error) || !CheckDatabase(cs)) {
        state.SkipWithError(qPrintable(QStringLiteral("no database: ") + error));
        return;
    }
    TpSQLConnection c;
    c.SQLLoggingDisabled = true;
    c.ConnectionString = cs;
    if (!c.Open(&error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    ManualTimeService time{QDateTime(QDate(2026, 3, 2), QTime(9, 0))};
    const QDateTime now = time.localNow().toUTC();
    // The accounts use a fixed clock that always returns now, and the lowest password cost the
    // password module offers.
    Accounts accounts(c, [now] { return now; }, password::MinimumCost());
    accounts.AddUser(QStringLiteral("adam"), {}, Role::Administrator, QStringLiteral("Korte-Alma-2023"), false, &error);
    const auto user = UserTable(c).Find(QStringLiteral("adam"));
    // The fixture's rows (their chain is not what is measured here): changes of probes
    // by a few people over a few years, texts of ordinary length.
    const qint64 first = bench::rawScalar(c, QStringLiteral("SELECT COALESCE(MAX(Audit_id), 0) FROM Audit_trail")) + 1;
    // A recursive CTE yields i from 0 to rows − 1 in one statement, each row a minute after the
    // one before. The printf fields make each Prev_hash equal the previous row's Row_hash: row 0
    // has prev 0…0 and hash 0…01, and row 1 has prev 0…01. A missing user short-circuits the
    // insert and skips the benchmark.
    if (!user
        || !bench::rawExec(
            c, QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < ")
                   + QString::number(rows - 1)
                   + QStringLiteral(") INSERT INTO Audit_trail (Audit_id, Audit_time, User_name, User_role, Computer, "
                                    "Channel, Action, Object_kind, Object_id, Object_name, Field_name, Old_value, "
                                    "New_value, Reason, Meaning, Prev_hash, Row_hash) SELECT ")
                   + QString::number(first)
                   + QStringLiteral(" + i, strftime('%Y-%m-%dT%H:%M:%S.000Z', '2022-01-01', '+' || (i * 60) || ' seconds'), "
                                    "'user' || (i % 7), 'operator', 'desk-' || (i % 3), 'desktop', 'update', 'Probe', "
                                    "CAST(i % 5000 AS TEXT), 'Szerverterem, rack ' || (i % 5000), 'Probe_name', "
                                    "'régi név ' || i, 'új \"név\" ' || i, 'karbantartás', '', "
                                    "printf('%064d', i), printf('%064d', i + 1) FROM n"))) {
        state.SkipWithError("the fixture's trail could not be made");
        return;
    }
    // The cookie will carry the raw session secret, while the table row gets only its hash.
    WebSession s;
    const QString session = NewSecret();
    s.tokenHash = SecretHash(session);
    s.userId = user->id;
    s.userName = user->name;
    s.csrfToken = NewSecret();
    s.created = s.lastSeen = now;
    WebSessionTable(c).Insert(s, &error);
    ProbeLists probes;
    QMap<QString, QString> settings;
    // Listens on port 0 to get a free port from the system, closes it, and hands that number to
    // the console as its port setting.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    settings[QStringLiteral("WebConsolePort")] = QString::number(probe.serverPort());
    probe.close();
    // The hooks read settings from the local map and give the console this benchmark's connection.
    WebConsole console(time, probes, WebConsole::Hooks{[&](const QString& key) { return settings.value(key); },
                                                       [&] { return &c; }, {}});
    console.ListenAddress = QStringLiteral("127.0.0.1");
    console.SetUp();
    if (!console.Running()) {
        state.SkipWithError("the console did not start");
        return;
    }
    // Certificate verification is off, so the console's own certificate is accepted; the 600 s
    // read timeout leaves room for a long download.
    httplib::SSLClient cli("127.0.0.1", console.Port());
    cli.enable_server_certificate_verification(false);
    cli.set_read_timeout(600);
    const httplib::Headers cookie{{"Cookie", (WebConsole::SessionCookie + u'=' + session).toStdString()}};
    size_t bytes = 0;
    qint64 before = 0, peak = 0;
    for (auto _ : state) {
        bytes = 0;
        // Writing 5 to clear_refs resets the peak to the current resident size, so VmHWM
        // afterwards holds only this download's peak. If the file cannot be opened, the earlier
        // high mark stays and the growth may include the setup.
        QFile refs(QStringLiteral("/proc/self/clear_refs"));
        if (refs.open(QIODevice::WriteOnly))
            refs.write("5");
        refs.close();
        before = statusKiB("VmRSS:");
        // The content receiver only adds up chunk sizes and returns true to keep the stream going,
        // so the client never holds the body.
        auto r = cli.Get("/audit.csv", cookie, [&](const char*, size_t n) {
            bytes += n;
            return true;
        });
        // The peak is read right after the download returns, before the status is checked.
        peak = statusKiB("VmHWM:");
        if (!r || r->status != 200) {
            state.SkipWithError("the download failed");
            return;
        }
    }
    // Counters come from the last iteration. 314,572,800 bytes divided by 1 << 20 (1,048,576) give
    // 300 MiB, and a growth of 524,288 KiB divided by 1024 gives 512 MiB.
    state.counters["rows"] = double(rows);
    state.counters["csv_mib"] = double(bytes) / (1 << 20);
    state.counters["rss_before_mib"] = double(before) / 1024;
    state.counters["peak_growth_mib"] = double(peak - before) / 1024;
}
BENCHMARK(BM_AuditCsvDownload)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // The core application is constructed before the benchmark creates Qt objects such as the TCP
    // server.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
