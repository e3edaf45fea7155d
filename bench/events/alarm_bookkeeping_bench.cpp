// What the alarms add to the event engine at installation size: 5,000 sensors, 200
// events, answers at 2,500 per second (the target: at most 2 us per answer added).
//  - answers across the whole installation with alarms raised and cleared at a given
//    rate, the alarm book writing to the local file, against the same without a database
//    (the book idle): the difference is the bookkeeping per answer;
//  - the scheduler's tick (shelves, escalation, acknowledgements of 20 open alarms),
//    which comes once per 3 s = 7,500 answers: its share per answer is a counter;
//  - one late logger record judged on its retrospective time line.

#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "events/alarm_book.h"
#include "events/event_engine.h"
#include "platform/manual_time_service.h"
#include "platform/process_launcher.h"
#include "platform/smtp_client.h"
#include "platform/sound_player.h"
#include "shell/dialogs.h"
#include "shell/shell_state.h"
#include "store/connection_string.h"
#include "store/data_module.h"
#include "store/db_check.h"
#include "store/schema_additions.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

using namespace cvx;

namespace {

constexpr int SensorCount = 5000;
constexpr int EventCount = 200;
constexpr int PerEvent = SensorCount / EventCount;
constexpr double AnswersPerTick = 2500.0 * EventEngine::SchedulerIntervalMs / 1000.0;

class NoSmtp final : public SmtpClient {
public:
    SmtpResult send(const SmtpSettings&, const SmtpMessage&, const StatusSink&, const std::atomic<bool>*) override
    {
        return {true, {}};
    }
};
class NoLauncher final : public ProcessLauncher {
public:
    LaunchResult startDetached(const QString&, const QStringList&) override { return {true, 1, {}}; }
};
class NoSound final : public SoundPlayer {
public:
    bool isPlaying() const override { return false; }
    bool play(const QString&, QString*) override { return true; }
};

// Threshold events, 25 sensors each: above 30 raises, 25 or below clears at once.
struct Installation {
    explicit Installation(bool withDatabase)
    {
        resetShellState();
        shellState().MasterMode = true;
        shellState().LOG_EVENTS = false;
        static HeadlessDialogs dialogs;
        setDialogPresenter(&dialogs);
        if (withDatabase) {
            const QString cs = LocalConnectionString(dir.filePath(QStringLiteral("alarms.db")));
            QString error;
            dm = std::make_unique<TfDM>(time);
            ok = CreateLocalDatabase(cs, &error) && CheckDatabase(cs) && dm->OpenMainConnection(cs, &error)
                && UpgradeAdditions(dm->conMainConnection);
            dm->conMainConnection.SQLLoggingDisabled = true;
            shellState().DbConnected = ok;
        }
        EventPlatform p;
        p.smtp = &smtp;
        p.launcher = &launcher;
        p.sound = &sound;
        engine = std::make_unique<EventEngine>(time, probes, dm.get(), p);
        for (int i = 0; i < SensorCount; ++i) {
            auto s = std::make_unique<TProbe>();
            s->Id = i + 1;
            s->Name = QStringLiteral("sensor%1").arg(i + 1);
            s->SensorType = stTempHumidity;
            s->IsUsed = true;
            set(*s, 21.5);
            probes.Sensors.push_back(std::move(s));
        }
        for (int e = 0; e < EventCount; ++e) {
            auto ev = std::make_unique<TEvent>(*engine);
            ev->Event_id = e + 1;
            ev->Event_name = QStringLiteral("event%1").arg(e + 1);
            ev->Threshold1Value = 30;
            ev->Threshold2Value = 25;
            ev->Threshold2Type = ThresholdLower;
            ev->Sustain = 0;
            QStringList ids;
            for (int k = 0; k < PerEvent; ++k)
                ids << QString::number(e * PerEvent + k + 1);
            ev->Sensor_list.setTexts(ids);
            ev->Sensor_list2.setTexts(ids);
            engine->AddEvent(std::move(ev)).Prepare(QString());
        }
        engine->RebuildIndex();
        engine->Alarms().TakeUpAfterLoad();
    }
    ~Installation()
    {
        engine.reset();
        probes.Clear();
        if (dm)
            dm->CloseMainConnection();
        resetShellState();
    }
    static void set(TProbe& s, double v)
    {
        s.Values[mtT] = v;
        s.RawValues[mtT] = qRound64(v * 100);
    }
    QTemporaryDir dir;
    ManualTimeService time{QDateTime(QDate(2024, 5, 20), QTime(10, 0))};
    ProbeLists probes;
    NoSmtp smtp;
    NoLauncher launcher;
    NoSound sound;
    std::unique_ptr<TfDM> dm;
    std::unique_ptr<EventEngine> engine;
    bool ok = true;
};

// Answers from every sensor in turn; every `range(1)`-th answer raises or clears the
// alarm of the next event (its first sensor crosses the threshold). range(0): with the
// database.
void BM_Answers_AlarmsComingAndGoing(benchmark::State& state)
{
    Installation inst(state.range(0) != 0);
    if (!inst.ok) {
        state.SkipWithError("no database");
        return;
    }
    const qint64 every = state.range(1);
    qint64 i = 0;
    qint64 transitions = 0;
    for (auto _ : state) {
        if (i % every == 0) {
            const int e = int((i / every) % EventCount);
            TEvent& ev = *inst.engine->Events[size_t(e)];
            TProbe& s = *inst.probes.Sensors[size_t(e * PerEvent)];
            Installation::set(s, ev.Active ? 24.0 : 31.0);
            inst.engine->EvaluateAll(s);
            ++transitions;
        } else {
            inst.engine->EvaluateAll(*inst.probes.Sensors[size_t(i % SensorCount)]);
        }
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["transitions"] = double(transitions);
}
BENCHMARK(BM_Answers_AlarmsComingAndGoing)
    ->ArgNames({"db", "answersPerAlarmChange"})
    ->Args({0, 2500})
    ->Args({1, 2500})
    ->Args({0, 25000})
    ->Args({1, 25000});

// The scheduler's tick with 20 open alarms and escalation steps nobody reached yet.
void BM_SchedulerTick_OpenAlarms(benchmark::State& state)
{
    Installation inst(true);
    if (!inst.ok) {
        state.SkipWithError("no database");
        return;
    }
    for (int e = 0; e < 20; ++e) {
        TProbe& s = *inst.probes.Sensors[size_t(e * PerEvent)];
        Installation::set(s, 31);
        inst.engine->EvaluateAll(s);
    }
    for (auto _ : state)
        inst.engine->Alarms().Tick();
    // Seconds per answer: the tick's time shared by the answers between two ticks.
    state.counters["perAnswer"] = benchmark::Counter(
        AnswersPerTick, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SchedulerTick_OpenAlarms)->Unit(benchmark::kMicrosecond);

// One late record of a sensor named by one event, no excursion.
void BM_LateRecord(benchmark::State& state)
{
    Installation inst(true);
    if (!inst.ok) {
        state.SkipWithError("no database");
        return;
    }
    QDateTime t = inst.time.localNow().addDays(-1);
    size_t i = 0;
    for (auto _ : state) {
        TProbe& s = *inst.probes.Sensors[i];
        inst.engine->EvaluateLate(s, t);
        if (++i == inst.probes.Sensors.size()) {
            i = 0;
            t = t.addSecs(60);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LateRecord);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
