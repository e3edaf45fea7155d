// The window "Riasztások" over a history of 100,000 alarms on the local file: opening the
// window (its model reads the choices, the active list, the count and the first page),
// each filter of the history, the timer's reading again with a third of the alarms still
// unacknowledged, and one alarm's timeline. The target is 200 ms for opening and filters.

#include "platform/manual_time_service.h"
#include "shell/dialogs.h"
#include "store/alarm_store.h"
#include "store/connection_string.h"
#include "store/db_check.h"
#include "store/schema_additions.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"
#include "ui/models/alarm_window.h"
#include "ui/windows/alarm_window.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTimeZone>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// A row every 300 s makes 100,000 alarms span 30,000,000 s, about 347 days; event and sensor ids
// cycle through 200 and 500 values.
constexpr int AlarmCount = 100000;
constexpr int Events = 200;
constexpr int Sensors = 500;
const QDateTime Start(QDate(2025, 1, 1), QTime(0, 0), Qt::UTC);

// The database file lives in dir and goes with it; ok turns true only after every insert and the
// commit have run, and c stays null if the file could not be created or checked.
struct History {
    QTemporaryDir dir;
    std::unique_ptr<cvx::TpSQLConnection> c;
    // The clock stands a year after Start, past the last alarm's start at 99,999 × 300 s, about
    // day 347.
    cvx::ManualTimeService time{Start.addDays(365).toLocalTime()};
    bool ok = false;
};

// Built by the first history() call and shared by every benchmark; main resets it before the
// application ends.
std::unique_ptr<History> built;

// Alarms five minutes apart over a year; most closed, some acknowledged by one of five
// people, the last fifty still active.
History& history()
{
    // A failed build is returned as it is, not retried, so each benchmark checks ok itself.
    if (built)
        return *built;
    built = std::make_unique<History>();
    History& h = *built;
    const QString cs = cvx::LocalConnectionString(h.dir.filePath(QStringLiteral("alarms.db")));
    // Static, so the presenter outlives History and every window the benchmarks open.
    static cvx::HeadlessDialogs dialogs;
    cvx::setDialogPresenter(&dialogs);
    QString error;
    if (!cvx::CreateLocalDatabase(cs, &error) || !cvx::CheckDatabase(cs))
        return h;
    h.c = std::make_unique<cvx::TpSQLConnection>(QStringLiteral("conBench"));
    h.c->ConnectionString = cs;
    h.c->LoginPrompt = false;
    h.c->SQLLoggingDisabled = true;
    if (!h.c->Open(&error) || !cvx::UpgradeAdditions(*h.c))
        return h;
    // All 200 events and 100,000 alarms go into one transaction, committed only after the last
    // insert.
    h.c->BeginTransaction(&error, true);
    for (int e = 1; e <= Events; ++e) {
        cvx::TpSQLCommand ev(h.c.get(), QStringLiteral("INSERT INTO Event (Event_name) VALUES (:n)"));
        ev.SetParam(QStringLiteral("n"), QStringLiteral("Event %1").arg(e));
        ev.Execute(nullptr, &error);
    }
    // One command is reused for every row; each parameter is bound again before each Execute.
    cvx::TpSQLCommand cmd(h.c.get(),
                          QStringLiteral("INSERT INTO Alarm (Event_id, Event_name, Sensor_ids, Sensor_id, Started, "
                                         "Start_value, Cleared, Clear_value, State, Needs_ack, Ack_user, Ack_time, "
                                         "Ack_comment, Ack_channel) VALUES (:e, :en, :ss, :s, :t, 31.5, :ct, 24.5, :st, "
                                         "1, :u, :ut, :uc, :ch)"));
    for (int i = 0; i < AlarmCount; ++i) {
        // For example i = 1234 gives event 35 and sensor 235.
        const int event = 1 + i % Events;
        const int sensor = 1 + i % Sensors;
        const QDateTime started = Start.addSecs(qint64(i) * 300);
        // Only i from 99,950 up have no Cleared time.
        const bool active = i >= AlarmCount - 50;
        // Two alarms in three are acknowledged; the one in three with i % 3 == 0, about 33,334,
        // stays unacknowledged.
        const bool acked = i % 3 != 0;
        cmd.SetParam(QStringLiteral("e"), event);
        cmd.SetParam(QStringLiteral("en"), QStringLiteral("Event %1").arg(event));
        // Each alarm watches its sensor and that id plus 500, e.g. "235,735", so ids 501 to 1000
        // appear only in this list.
        cmd.SetParam(QStringLiteral("ss"), QStringLiteral("%1,%2").arg(sensor).arg(sensor + Sensors));
        cmd.SetParam(QStringLiteral("s"), sensor);
        cmd.SetParam(QStringLiteral("t"), cvx::StoredUtcText(started));
        // A null string variant binds NULL; closed alarms clear ten minutes after they start.
        cmd.SetParam(QStringLiteral("ct"), active ? QVariant(QMetaType(QMetaType::QString))
                                                  : QVariant(cvx::StoredUtcText(started.addSecs(600))));
        cmd.SetParam(QStringLiteral("st"), active ? (acked ? QStringLiteral("acknowledged") : QStringLiteral("active"))
                                                  : (acked ? QStringLiteral("closed") : QStringLiteral("cleared")));
        const QVariant none(QMetaType(QMetaType::QString));
        // The user rotates through user0 to user4 by i % 5; the acknowledgement comes two minutes
        // after the start.
        cmd.SetParam(QStringLiteral("u"), acked ? QVariant(QStringLiteral("user%1").arg(i % 5)) : none);
        cmd.SetParam(QStringLiteral("ut"), acked ? QVariant(cvx::StoredUtcText(started.addSecs(120))) : none);
        cmd.SetParam(QStringLiteral("uc"), acked ? QVariant(QStringLiteral("on it")) : none);
        cmd.SetParam(QStringLiteral("ch"), acked ? QVariant(QStringLiteral("desktop")) : none);
        // The first failing insert returns with ok false and the transaction left open.
        if (!cmd.Execute(nullptr, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return h;
        }
    }
    h.c->Commit(&error);
    h.ok = true;
    return h;
}

// Names cover ids 1 to 1000, both halves of every Sensor_ids list.
cvx::AlarmWindowModel::Services services(History& h)
{
    cvx::AlarmWindowModel::Services s;
    s.connection = h.c.get();
    s.time = &h.time;
    for (int i = 1; i <= 2 * Sensors; ++i)
        s.sensors.append({i, QStringLiteral("Sensor %1").arg(i)});
    return s;
}

void BM_AlarmWindowOpens(benchmark::State& state)
{
    History& h = history();
    if (!h.ok) {
        state.SkipWithError("history");
        return;
    }
    // Each iteration builds, shows and destroys a window, so teardown is timed with the open.
    for (auto _ : state) {
        cvx::AlarmWindow w(services(h));
        w.show();
        QApplication::processEvents();
        benchmark::DoNotOptimize(w.Model().HistoryTotal());
    }
}
BENCHMARK(BM_AlarmWindowOpens)->Unit(benchmark::kMillisecond)->UseRealTime();

// The values 0 to 6 are the benchmark arguments DenseRange passes in.
enum FilterCase { None, ByEvent, BySensor, ByState, ByPerson, ByWeek, EventAndPerson };

void BM_AlarmHistoryFilters(benchmark::State& state)
{
    History& h = history();
    if (!h.ok) {
        state.SkipWithError("history");
        return;
    }
    // The model is built once, outside the timed loop; only SetFilter and the row count are
    // measured.
    cvx::AlarmWindowModel m(services(h));
    cvx::AlarmFilter f;
    switch (FilterCase(state.range(0))) {
    case None: break;
    // Event 17 is i % 200 == 16, 500 alarms.
    case ByEvent: f.eventId = 17; break;
    case BySensor: f.sensorId = 620; break; // only in the watched lists
    case ByState: f.state = cvx::AlarmState::Cleared; break;
    // user3 needs i % 5 == 3 and i % 3 != 0.
    case ByPerson: f.ackUser = QStringLiteral("user3"); break;
    // At 288 alarms a day this week holds about 2,016.
    case ByWeek:
        f.fromUtc = Start.addDays(200);
        f.toUtc = Start.addDays(207);
        break;
    case EventAndPerson:
        f.eventId = 17;
        f.ackUser = QStringLiteral("user2");
        break;
    }
    for (auto _ : state) {
        m.SetFilter(f);
        benchmark::DoNotOptimize(m.History().rowCount());
    }
    // Reports the total for the filter set in the last iteration.
    state.counters["matching"] = double(m.HistoryTotal());
}
BENCHMARK(BM_AlarmHistoryFilters)->DenseRange(None, EventAndPerson)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the window's timer does every few seconds: the new alarms, the shelves, the
// active list (33,000 cleared and unacknowledged) and the history's page.
void BM_AlarmWindowRefresh(benchmark::State& state)
{
    History& h = history();
    if (!h.ok) {
        state.SkipWithError("history");
        return;
    }
    // The same model refreshes every iteration, so only the first call starts from a new model.
    cvx::AlarmWindowModel m(services(h));
    for (auto _ : state) {
        m.Refresh();
        benchmark::DoNotOptimize(m.Active().rowCount());
    }
    state.counters["outstanding"] = double(m.Active().Total());
}
BENCHMARK(BM_AlarmWindowRefresh)->Unit(benchmark::kMillisecond)->UseRealTime();

// One alarm's timeline: its row, its notifications and the shelves that touched it.
void BM_AlarmTimeline(benchmark::State& state)
{
    History& h = history();
    if (!h.ok) {
        state.SkipWithError("history");
        return;
    }
    cvx::AlarmWindowModel m(services(h));
    // Ids step by 7919 from the previous id modulo 100,000: 1, 7920, 15839, and so on.
    qint64 id = 1;
    for (auto _ : state) {
        m.ShowTimeline(id);
        id = id % AlarmCount + 7919;
        benchmark::DoNotOptimize(m.Timeline().rowCount());
    }
}
BENCHMARK(BM_AlarmTimeline)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // Offscreen only when the caller has not chosen a platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // The connection goes before the application and its SQL driver do.
    built.reset();
    return 0;
}
