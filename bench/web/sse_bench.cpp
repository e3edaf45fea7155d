// Many browsers watching the overview live: 5,000 sensors answering 2,500 times a
// second, the console publishing four times a second, and 200 live streams over TLS held by
// bench_sse_clients, a process of its own.
//
// This process stands for the master: its thread sets the sensors' values as the
// acquisition would and publishes as the console's timer does; the console's own
// threads (requests, the stream writer) run as in the program. Its CPU time is measured
// over equal periods without the browsers, with them, and without them again; the
// difference is what the browsers cost the master:
//
//   extra_cores     CPU seconds per second with the browsers, less the mean without
//   late_max_ms     the latest value any browser got, from the moment it was set
//   late_p99_ms     its 99th percentile, over every value every browser got
//   clients_cpu_s   the browsers' own CPU time (not the master's)
//   peak_queue_bytes   the most that ever waited in the master for one browser past its
//                   first whole state (0: the sockets always took every event at once)
//   peak_fanout_ms  the longest from a publication to every socket offered its bytes
//   load1_before/after   the machine's load average around the run (it is shared)
//
// Every value carries the moment it was set, so each browser measures its own lateness.
//
//   bench_web_streams   (CVX_SSE_CLIENTS, CVX_SSE_SECONDS, CVX_SSE_PUBLISH_MS override 200
//                        browsers, 15 seconds a period and the console's publication interval)

#include "acquisition/code_tables.h"
#include "acquisition/probe.h"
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
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace cvx;

namespace {

constexpr int Sensors = 5000;
constexpr int UpdatesPerSecond = 2500;
constexpr int TickMs = 10;
constexpr long long ValueWrapMs = 10000; // as bench_sse_clients reads the values

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double load1()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().split(' ').value(0).toDouble() : -1;
}

int envInt(const char* name, int fallback)
{
    const QByteArray v = qgetenv(name);
    return v.isEmpty() ? fallback : v.toInt();
}

struct Master {
    Master()
    {
        AppPaths::setHome(home.path());
        for (int i = 1; i <= Sensors; ++i) {
            auto p = std::make_unique<TProbe>();
            p->Id = i;
            p->Name = QStringLiteral("Érzékelő %1").arg(i, 4, 10, QChar(u'0'));
            p->IsUsed = true;
            p->SensorType = stTempHumidity;
            p->PollInterval = 2000;
            p->Values.fill(NoValue);
            p->Values[1] = 20.0;
            p->Values[2] = 40.0 + i % 7;
            p->LastMeasureTime = time.localNow();
            probes.Sensors.push_back(std::move(p));
        }
        const QString cs = LocalConnectionString(home.filePath(QStringLiteral("sse.db")));
        QString error;
        if (!CreateLocalDatabase(cs, &error) || !CheckDatabase(cs)) {
            problem = QStringLiteral("no database: ") + error;
            return;
        }
        c.SQLLoggingDisabled = true;
        c.ConnectionString = cs;
        if (!c.Open(&error)) {
            problem = error;
            return;
        }
        const QDateTime now = time.localNow().toUTC();
        Accounts accounts(c, [now] { return now; }, password::MinimumCost());
        accounts.AddUser(QStringLiteral("bench"), {}, Role::Viewer, QStringLiteral("Korte-Alma-2023"), false, &error);
        const auto user = UserTable(c).Find(QStringLiteral("bench"));
        if (!user) {
            problem = QStringLiteral("no user: ") + error;
            return;
        }
        // One person's session on every browser.
        WebSession s;
        session = NewSecret();
        s.tokenHash = SecretHash(session);
        s.userId = user->id;
        s.userName = user->name;
        s.csrfToken = NewSecret();
        s.created = s.lastSeen = now;
        WebSessionTable(c).Insert(s, &error);
        console = std::make_unique<WebConsole>(time, probes,
                                               WebConsole::Hooks{[this](const QString& key) { return settings.value(key); },
                                                                 [this] { return &c; }, {}});
        console->ListenAddress = QStringLiteral("127.0.0.1");
        console->HashCost = password::MinimumCost();
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        settings[QStringLiteral("WebConsolePort")] = QString::number(probe.serverPort());
        probe.close();
        console->SetUp();
        if (!console->Running())
            problem = QStringLiteral("the console did not start");
    }

    // The acquisition's and the console timer's work for `seconds` of wall time, in
    // ticks of TickMs: each tick sets the next sensors' values to the moment's stamp,
    // every PublishIntervalMs the console publishes. `poll` runs between ticks.
    // Returns this process's CPU seconds over the period.
    double run(double seconds, const std::function<bool()>& poll = {})
    {
        using Clock = std::chrono::steady_clock;
        const double cpu0 = cpuSeconds();
        const auto start = Clock::now();
        const auto end = start + std::chrono::milliseconds(qint64(seconds * 1000));
        auto tick = start;
        auto publish = start + std::chrono::milliseconds(publishMs);
        const int perTick = UpdatesPerSecond * TickMs / 1000;
        while (Clock::now() < end) {
            const long long stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count()
                % ValueWrapMs;
            for (int k = 0; k < perTick; ++k, next = (next + 1) % Sensors)
                probes.Sensors[size_t(next)]->Values[1] = double(stamp) / 100.0;
            if (Clock::now() >= publish) {
                console->PublishValues();
                publish += std::chrono::milliseconds(publishMs);
            }
            if (poll && poll())
                break;
            tick += std::chrono::milliseconds(TickMs);
            std::this_thread::sleep_until(tick);
        }
        return cpuSeconds() - cpu0;
    }

    QTemporaryDir home;
    ManualTimeService time{QDateTime(QDate(2026, 3, 2), QTime(9, 0))};
    ProbeLists probes;
    TpSQLConnection c;
    QMap<QString, QString> settings;
    std::unique_ptr<WebConsole> console;
    QString session, problem;
    int next = 0;
    // The console's own interval unless CVX_SSE_PUBLISH_MS tries another.
    int publishMs = envInt("CVX_SSE_PUBLISH_MS", WebConsole::PublishIntervalMs);
};

void BM_LiveStreams(benchmark::State& state)
{
    const int clients = envInt("CVX_SSE_CLIENTS", 200);
    const int seconds = envInt("CVX_SSE_SECONDS", 15);
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).dir().filePath(QStringLiteral("bench_sse_clients"));
    Master m;
    if (!m.problem.isEmpty()) {
        state.SkipWithError(qPrintable(m.problem));
        return;
    }
    for (auto _ : state) {
        const double loadBefore = load1();
        m.run(3); // the first publications, the caches warm
        const double without1 = m.run(seconds);

        QProcess browsers;
        browsers.setProgram(program);
        browsers.setArguments({QString::number(m.console->Port()), WebConsole::SessionCookie + u'=' + m.session,
                               QString::number(clients), QString::number(seconds)});
        browsers.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        browsers.start();
        if (!browsers.waitForStarted(10000)) {
            state.SkipWithError("bench_sse_clients did not start");
            return;
        }
        QByteArray out;
        // Until every browser is connected and has the whole state.
        m.run(120, [&] {
            browsers.waitForReadyRead(0);
            out += browsers.readAllStandardOutput();
            return out.contains("ready\n") || browsers.state() == QProcess::NotRunning;
        });
        if (!out.contains("ready\n")) {
            state.SkipWithError("the browsers never got their first event");
            return;
        }
        const int streams = m.console->LiveStreamCount();
        const double with = m.run(seconds);
        m.run(30, [&] {
            browsers.waitForReadyRead(0);
            out += browsers.readAllStandardOutput();
            return browsers.state() == QProcess::NotRunning && out.count('\n') >= 2;
        });
        browsers.waitForFinished(10000);
        out += browsers.readAllStandardOutput();
        m.run(2); // the streams closed
        const double without2 = m.run(seconds);
        const double loadAfter = load1();

        QMap<QString, double> r;
        for (const QByteArray& pair : out.split('\n').value(1).split(' ')) {
            const QList<QByteArray> kv = pair.split('=');
            if (kv.size() == 2)
                r[QString::fromLatin1(kv[0])] = kv[1].toDouble();
        }
        if (r.value(QStringLiteral("values")) <= 0) {
            state.SkipWithError(("no values measured: " + out).constData());
            return;
        }
        state.counters["clients"] = clients;
        state.counters["publish_ms"] = m.publishMs;
        state.counters["streams"] = streams;
        state.counters["dropped"] = double(m.console->DroppedStreams());
        state.counters["peak_queue_bytes"] = double(m.console->PeakStreamQueueBytes());
        state.counters["peak_fanout_ms"] = double(m.console->PeakStreamFanOutMs());
        state.counters["cpu_without_1"] = without1 / seconds;
        state.counters["cpu_with"] = with / seconds;
        state.counters["cpu_without_2"] = without2 / seconds;
        state.counters["extra_cores"] = (with - (without1 + without2) / 2) / seconds;
        state.counters["late_max_ms"] = r.value(QStringLiteral("max_ms"));
        state.counters["late_p99_ms"] = r.value(QStringLiteral("p99_ms"));
        state.counters["late_p50_ms"] = r.value(QStringLiteral("p50_ms"));
        state.counters["values"] = r.value(QStringLiteral("values"));
        state.counters["min_client_values"] = r.value(QStringLiteral("min_client_values"));
        state.counters["ended"] = r.value(QStringLiteral("ended"));
        state.counters["clients_cpu_s"] = r.value(QStringLiteral("cpu_s"));
        state.counters["load1_before"] = loadBefore;
        state.counters["load1_after"] = loadAfter;
        const auto [whole, change] = m.console->PublishedEventBytes();
        state.counters["whole_event_bytes"] = double(whole);
        state.counters["change_event_bytes"] = double(change);
    }
}
BENCHMARK(BM_LiveStreams)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
