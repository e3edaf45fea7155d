// The live views on a recording master against vbtsim: the acquisition loaded from a
// local database, polling over real TCP with its timers on virtual time. The sensor
// monitor's rows follow the answers and the activity supervision; a growing graph gets
// its live points and the break of a silence.
#include "link_wait.h"
#include "test_support.h"
#include "vbtsim_process.h"

#include "acquisition/acquisition.h"
#include "acquisition/code_tables.h"
#include "app/activity_supervision.h"
#include "platform/manual_time_service.h"
#include "shell/catalogue.h"
#include "shell/measure_types.h"
#include "shell/shell_state.h"
#include "shell/warnings.h"
#include "store/connection_string.h"
#include "store/data_module.h"
#include "store/db_check.h"
#include "store/sql_query.h"
#include "ui/models/graph_window_model.h"
#include "ui/models/sensor_monitor.h"
#include "ui/windows/sensor_monitor_window.h"

#include <QCoreApplication>
#include <QTableView>

#include <gtest/gtest.h>

using namespace cvx;

namespace {

// One VBT interface over TCP. Its port 0 is looked up after start through sim.port("room"). The
// devices at addresses 5 and 6 match the Probe_address values that loadMaster inserts, so Rack
// answers 22.5/45.2 and Labor answers 19.25/50.
const char* kScenario = R"({"name": "monitor-e2e", "interfaces": [
  {"name": "room", "protocol": "VBT", "tcp": {"port": 0}, "devices": [
    {"name": "rack", "address": 5, "type": 4, "values": {"T": 22.5, "H": 45.2}},
    {"name": "lab", "address": 6, "type": 4, "values": {"T": 19.25, "H": 50}}]}]})";

// Virtual milliseconds between polls. It is written both as the interface's Polling_interval and
// as each sensor's Sampling_rate. The first test allows two of these intervals between connecting
// and the first shown value.
constexpr int PollIntervalMs = 1000;

class ViewsOnAMaster : public ::testing::Test {
protected:
    // Shell state and the warning panel are process-wide, so each test starts from a reset and
    // sets the master-mode flags itself. The expected cells below use the Hungarian catalogue's
    // format, e.g. "22,5".
    ViewsOnAMaster()
    {
        resetShellState();
        warningPanel().reset();
        Catalogue::instance().select(Catalogue::Hungarian);
        shellState().MasterMode = true;
        shellState().DbConnected = true;
        shellState().NoProbes = false;
        shellState().LogFolder = home.path();
    }
    // Teardown runs from the consumers down. The graph's observer is removed first because its
    // lambda reaches graph. The views and the supervision go before the acquisition that notifies
    // them. The acquisition goes before the lists and data module it was handed, and the simulator
    // stops last.
    ~ViewsOnAMaster() override
    {
        if (acq && observer)
            acq->RemoveViewObserver(observer);
        graph.reset();
        window.reset();
        supervision.reset();
        acq.reset();
        lists.Clear();
        dm.reset();
        sim.quit();
        warningPanel().reset();
        resetShellState();
    }
    // Runs one statement on the main connection; a failure reports the SQL together with the error
    // text.
    void exec(const QString& sql)
    {
        auto c = dm->conMainConnection.NewCommand(sql);
        QString error;
        ASSERT_TRUE(c->Execute(nullptr, &error)) << sql.toStdString() << ": " << error.toStdString();
    }
    // Advances the manual clock until done holds, processing Qt events before each check so that
    // socket answers and timers reach the views. realLimitMs bounds the real time spent, since
    // connecting and answering go over real TCP.
    bool pump(const std::function<bool()>& done, int realLimitMs = 30000)
    {
        // Tells pumpVirtualTime whether any interface link is still waiting on a device's answer.
        const auto onTheLine = [this] {
            for (const auto& i : lists.Interfaces)
                if (test::waitingOnDevice(i->Link.get()))
                    return true;
            return false;
        };
        return test::pumpVirtualTime(
            time, onTheLine,
            [&] {
                QCoreApplication::processEvents();
                return done();
            },
            realLimitMs);
    }
    // The simulator, a local database with its interface and two sensors, the acquisition
    // loaded from it (not started).
    void loadMaster()
    {
        ASSERT_TRUE(sim.start(kScenario)) << sim.stderrText().toStdString();
        const QString conn = LocalConnectionString(home.file(QStringLiteral("monitor.db")));
        QString error;
        ASSERT_TRUE(CreateLocalDatabase(conn, &error)) << error.toStdString();
        // The data module runs on the same manual clock as the acquisition.
        dm = std::make_unique<TfDM>(time);
        ASSERT_TRUE(dm->OpenMainConnection(conn, &error)) << error.toStdString();
        // One interface row pointing at the simulator's local port and polled every
        // PollIntervalMs.
        exec(QStringLiteral("INSERT INTO Probe_type (Probe_type_id, Probe_type_name, Server_type_code, Protocol_type_code, "
                            "IP, Port, Baudrate, Polling_interval, Probe_type_address, Is_used) VALUES "
                            "(1, 'Szerverterem', 2, 1, '127.0.0.1', %1, 115200, %2, 1, 1)")
                 .arg(sim.port(QStringLiteral("room")))
                 .arg(PollIntervalMs));
        // Ids 1 and 2 become monitor rows 0 and 1. Both are temperature-humidity sensors that
        // record every 60000 ms and sample every poll interval.
        for (const auto& [id, address, name] : {std::tuple{1, 5, "Rack"}, std::tuple{2, 6, "Labor"}})
            exec(QStringLiteral("INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, Probe_address, Probe_is_used, "
                                "Sensor_type_code, Recording_rate, Sampling_rate, Relay_number) VALUES "
                                "(%1, '%2', 1, %3, 1, %4, 60000, %5, 1)")
                     .arg(id)
                     .arg(QString::fromLatin1(name))
                     .arg(address)
                     .arg(stTempHumidity)
                     .arg(PollIntervalMs));

        // The acquisition is only loaded here; each test attaches its views first and calls
        // StartAll afterwards, so the first answers reach them.
        acq = std::make_unique<Acquisition>(time, lists, nullptr);
        acq->SetDatabase(&dm->conMainConnection, dm.get());
        acq->LoadAll();
        ASSERT_EQ(lists.Sensors.size(), 2u);
    }
    // Display text of a monitor grid cell, read through the window's own model.
    QString cell(int row, int column) const { return window->grid()->model()->index(row, column).data().toString(); }
    QColor colour(int row, int column) const
    {
        return window->grid()->model()->index(row, column).data(Qt::BackgroundRole).value<QColor>();
    }

    test::TempHome home;
    test::CapturedMainLog log;
    // Starts at the current wall time and moves only as pump advances it.
    ManualTimeService time{QDateTime::currentDateTime()};
    test::VbtsimProcess sim;
    ProbeLists lists;
    std::unique_ptr<TfDM> dm;
    std::unique_ptr<Acquisition> acq;
    std::unique_ptr<ActivitySupervision> supervision;
    std::unique_ptr<SensorMonitorWindow> window;
    std::unique_ptr<GraphWindowModel> graph;
    // Id returned by AddViewObserver, kept so the destructor can detach the graph's callback; it
    // stays 0 when no id was stored.
    int observer = 0;
};

TEST_F(ViewsOnAMaster, TheMonitorShowsPolledValuesWithinAPollIntervalAndASilentDeviceTurnsItsRowRed)
{
    loadMaster();
    if (HasFatalFailure())
        return;
    window = std::make_unique<SensorMonitorWindow>(lists, time);
    // The window learns about a sensor only through the acquisition's view observers.
    acq->AddViewObserver([this](TProbe& s, bool, qint64) { window->SensorChanged(s); });
    ActivitySupervision::Hooks hooks;
    // The supervision reports a change back through the acquisition's NotifyViews, so an inactive
    // sensor repaints its row along the same observer path as a polled value. clientConnected
    // always answers true here.
    hooks.notifyViews = [this](TProbe& s) { acq->NotifyViews(s, false); };
    hooks.clientConnected = [] { return true; };
    supervision = std::make_unique<ActivitySupervision>(time, lists, hooks);
    shellState().ProbesSetUpTime = time.localNow();
    acq->StartAll();
    supervision->Start();

    // Monitor columns for temperature and humidity. Before any poll the temperature cell is empty.
    const int t = MonitorColumnOfMeasureType(mtT), h = MonitorColumnOfMeasureType(mtH);
    EXPECT_EQ(cell(0, monitor_col::Name), QStringLiteral("Rack"));
    EXPECT_EQ(cell(0, t), QString());
    // Connecting takes real time; from the first poll on, one interval is enough.
    TVBTComms* link = lists.Interfaces[0]->Link.get();
    ASSERT_TRUE(pump([link] { return link->Connected(); }));
    // The virtual tick at connection. The timing check measures from here rather than from start,
    // because connecting takes real time.
    const qint64 connectedAt = time.tickMs();
    ASSERT_TRUE(pump([&] { return cell(0, t) == QStringLiteral("22,5") && cell(1, t) == QStringLiteral("19,25"); }))
        << cell(0, t).toStdString() << " / " << cell(1, t).toStdString();
    // For example, with 1000 ms the values must show by connectedAt + 2000.
    EXPECT_LE(time.tickMs() - connectedAt, 2 * PollIntervalMs) << "the first poll and its answer";
    EXPECT_EQ(cell(0, h), QStringLiteral("45,2"));
    EXPECT_EQ(colour(0, t), QColor(Qt::white));

    // The rack is unplugged: once the supervision finds it silent, its row is red and empty.
    sim.control(QStringLiteral("fault rack silence on"));
    // Silence is only noticed once the supervision's own timeout passes in virtual time, so this
    // wait gets a 60 s real limit.
    ASSERT_TRUE(pump([&] { return colour(0, t) == MonitorLostColor(); }, 60000)) << cell(0, t).toStdString();
    EXPECT_TRUE(lists.Sensors[0]->Inactive);
    EXPECT_EQ(cell(0, t), QString());
    EXPECT_EQ(cell(0, monitor_col::LastData), QString());
    // A silent sensor also drops its last-data cell and its online check mark.
    EXPECT_EQ(window->grid()->model()->index(0, monitor_col::Online).data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
    // The lab still answers.
    EXPECT_EQ(colour(1, t), QColor(Qt::white));
    EXPECT_EQ(cell(1, t), QStringLiteral("19,25"));

    // Plugged in again: the next answer brings the row back.
    sim.control(QStringLiteral("fault rack silence off"));
    // No restart is needed: the rack's next answer after the fault clears fills the row and makes
    // it white again.
    ASSERT_TRUE(pump([&] { return cell(0, t) == QStringLiteral("22,5"); }));
    EXPECT_EQ(colour(0, t), QColor(Qt::white));
}

TEST_F(ViewsOnAMaster, AGrowingGraphOfTheRackGetsLivePointsAndABreakAfterASilence)
{
    loadMaster();
    if (HasFatalFailure())
        return;
    // New gives a growing graph (asserted). It is limited to sensor id 1 (Rack) and measure types
    // 1 and 2, which become channel 0 (22.5) and channel 1 (45.2).
    TGraphProperties def = TGraphProperties::New(time.localNow());
    ASSERT_TRUE(def.BovuloGrafikon);
    def.Szenzorok = QStringLiteral("1");
    def.Merestipusok = QStringLiteral("1,2");
    GraphWindowModel::Environment env;
    env.probes = &lists;
    env.mainConnection = &dm->conMainConnection;
    env.time = &time;
    graph = std::make_unique<GraphWindowModel>(def, env);
    // The observer is connected before Start and before StartAll so that no live point is missed.
    // Its id lets the destructor detach it.
    observer = acq->AddViewObserver(
        [this](TProbe& s, bool recorded, qint64 period) { graph->SensorNotified(s, period, recorded); });
    graph->Start();
    // The database holds no readings yet, but live points are only looked for once the stored part
    // has loaded.
    ASSERT_TRUE(pump([&] { return graph->Loaded(); })) << "the stored part (none yet) loads first";
    ASSERT_EQ(graph->Channels().size(), 2u);
    const GraphSeries& t = graph->Channels()[0].series;
    const GraphSeries& h = graph->Channels()[1].series;

    shellState().ProbesSetUpTime = time.localNow();
    acq->StartAll();
    // At least two live points of 22.5, and no break between any of them.
    ASSERT_TRUE(pump([&] { return t.Size() >= 2; })) << t.Size();
    EXPECT_NEAR(t.Y(0), 22.5, 1e-5);
    EXPECT_NEAR(t.Y(1), 22.5, 1e-5);
    ASSERT_FALSE(h.Empty());
    EXPECT_NEAR(h.Y(0), 45.2, 1e-5);
    for (size_t i = 0; i < t.Size(); ++i)
        EXPECT_FALSE(t.IsBreak(i)) << i;

    // Unplugged for more than three poll intervals, then back: the line breaks once and goes on.
    sim.control(QStringLiteral("fault rack silence on"));
    const size_t before = t.Size();
    const qint64 silentFrom = time.tickMs();
    // Waits until more than five intervals of virtual time have passed, e.g. over 5000 ms at 1000
    // ms per poll. That is well past the three intervals the comment above names.
    ASSERT_TRUE(pump([&] { return time.tickMs() - silentFrom > 5 * PollIntervalMs; }, 60000));
    EXPECT_EQ(t.Size(), before) << "nothing drawn while the rack is silent";
    sim.control(QStringLiteral("fault rack silence off"));
    // Waits for at least two new points, the last of them not a break. The first new point, at
    // index before, is the one that carries the break.
    ASSERT_TRUE(pump([&] { return t.Size() >= before + 2 && !t.IsBreak(t.Size() - 1); }));
    EXPECT_TRUE(t.IsBreak(before)) << "the silence is a gap, not a line";
    EXPECT_NEAR(t.Y(t.Size() - 1), 22.5, 1e-5);
}

} // namespace
