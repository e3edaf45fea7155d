// Live points from the acquisition itself: the measurements a master decodes and the
// values a client receives from its master reach a growing graph through the same view
// observer the desktop program attaches, with the breaks of silence on virtual time.
#include "../acquisition/acquisition_fixture.h"

#include "ui/models/graph_window_model.h"

namespace cvx::test {
namespace {

class GraphLiveTest : public AcquisitionTest {
protected:
    GraphLiveTest()
    {
        addInterface(1); // polled every 2000 ms
        sensor = &addSensor(10, 1, stTempHumidity, 5);
        TGraphProperties def = TGraphProperties::New(now());
        def.Szenzorok = QStringLiteral("10");
        def.Merestipusok = QStringLiteral("1,2");
        GraphWindowModel::Environment env;
        env.probes = &lists;
        env.time = &time;
        env.dbConnected = false;
        graph = std::make_unique<GraphWindowModel>(def, env);
        graph->Start();
        observer = acq->AddViewObserver(
            [this](TProbe& s, bool recorded, qint64 period) { graph->SensorNotified(s, period, recorded); });
    }
    ~GraphLiveTest() override { acq->RemoveViewObserver(observer); }

    const GraphSeries& temperature() const { return graph->Channels()[0].series; }
    const GraphSeries& humidity() const { return graph->Channels()[1].series; }

    TProbe* sensor = nullptr;
    std::unique_ptr<GraphWindowModel> graph;
    int observer = 0;
};

TEST_F(GraphLiveTest, MasterMeasurementsAreDrawnAndSilenceBreaksTheLine)
{
    ASSERT_TRUE(graph->Loaded());
    acq->HandleAnswer(*sensor, aitgd({2245, 415}), 0);
    ASSERT_EQ(temperature().Size(), 1u);
    EXPECT_NEAR(temperature().Y(0), 22.45, 1e-5);
    ASSERT_EQ(humidity().Size(), 1u);
    EXPECT_NEAR(humidity().Y(0), 41.5, 1e-5);
    time.advance(2000);
    acq->HandleAnswer(*sensor, aitgd({2250, 416}), 0);
    ASSERT_EQ(temperature().Size(), 2u);
    // Three poll intervals (6 s) and a little more without a measurement.
    time.advance(6500);
    acq->HandleAnswer(*sensor, aitgd({2300, 420}), 0);
    ASSERT_EQ(temperature().Size(), 4u);
    EXPECT_TRUE(temperature().IsBreak(2));
    EXPECT_NEAR(temperature().Y(3), 23.0, 1e-5);
    EXPECT_DOUBLE_EQ(temperature().X(3), PlotSecondsOf(now()));
}

TEST_F(GraphLiveTest, ValuesFromTheMasterReachAGraphOnAClient)
{
    shellState().MasterMode = false;
    acq->SetRemoteValue(*sensor, mtT, now(), 21.5, true, true, true);
    acq->SetRemoteValue(*sensor, mtH, now(), 40.0, true, true, true);
    ASSERT_FALSE(temperature().Empty());
    EXPECT_NEAR(temperature().Y(temperature().Size() - 1), 21.5, 1e-5);
    ASSERT_FALSE(humidity().Empty());
    EXPECT_NEAR(humidity().Y(humidity().Size() - 1), 40.0, 1e-5);
    // On a client the period is the refresh of the monitoring timer.
    const size_t before = temperature().Size();
    time.advance(3 * acq->ClientRefreshPeriodMs + 1000);
    acq->SetRemoteValue(*sensor, mtT, now(), 22.0, true, true, true);
    ASSERT_GE(temperature().Size(), before + 2);
    EXPECT_TRUE(temperature().IsBreak(before));
    EXPECT_NEAR(temperature().Y(temperature().Size() - 1), 22.0, 1e-5);
}

TEST_F(GraphLiveTest, AGrowingGraphKeepsItsCurvesInViewUntilTheUserMovesIt)
{
    ASSERT_TRUE(graph->Loaded());
    ASSERT_TRUE(graph->Tracking());
    // Ten minutes of a warming room, one answer every poll interval.
    for (int i = 0; i < 300; ++i) {
        acq->HandleAnswer(*sensor, aitgd({2200 + i * 3, 400 + (i % 40)}), 0);
        const GraphRange x = graph->XRange(), y = graph->YRange();
        for (const GraphSeries* s : {&temperature(), &humidity()}) {
            const size_t last = s->Size() - 1;
            ASSERT_FALSE(s->IsBreak(last));
            EXPECT_GE(s->Y(last), y.lo) << "answer " << i;
            EXPECT_LE(s->Y(last), y.hi) << "answer " << i;
            EXPECT_LE(s->X(last), x.hi) << "answer " << i;
        }
        time.advance(2000);
    }
    EXPECT_GE(graph->XRange().hi - graph->XRange().lo, MovingWindowLeastSeconds);
    // Once the user has zoomed or panned, the axes are the user's.
    graph->SetTracking(false);
    const GraphRange x = graph->XRange(), y = graph->YRange();
    acq->HandleAnswer(*sensor, aitgd({5000, 900}), 0);
    EXPECT_EQ(graph->XRange(), x);
    EXPECT_EQ(graph->YRange(), y);
}

// Opened with nothing stored, the value axis has nothing to fit: the first point sets
// it, instead of a scale from 0 that squeezes the curves against the top.
TEST_F(GraphLiveTest, AGrowingGraphWithoutStoredDataTakesItsScaleFromTheFirstPoints)
{
    ASSERT_TRUE(graph->Loaded());
    for (int i = 0; i < 10; ++i) {
        acq->HandleAnswer(*sensor, aitgd({2200 + i, 400 + i}), 0);
        time.advance(2000);
    }
    const GraphRange y = graph->YRange();
    EXPECT_LE(y.lo, 22.0);
    EXPECT_GE(y.hi, 40.9);
    EXPECT_GT(y.lo, 20.0) << "the scale is the values', not one from 0";
    EXPECT_LT(y.hi, 43.0);
    EXPECT_DOUBLE_EQ(graph->XRange().hi - graph->XRange().lo, MovingWindowLeastSeconds);
}

TEST_F(GraphLiveTest, AGrowingGraphFittedToAFewSecondsMovesWithFiveMinutes)
{
    for (int i = 0; i < 20; ++i) {
        acq->HandleAnswer(*sensor, aitgd({2200, 400}), 0);
        time.advance(2000);
    }
    graph->FitX(); // what the finished load and the "whole time range" button do
    EXPECT_DOUBLE_EQ(graph->XRange().hi - graph->XRange().lo, MovingWindowLeastSeconds);
    time.advance(10 * 60 * 1000);
    acq->HandleAnswer(*sensor, aitgd({2210, 401}), 0);
    EXPECT_DOUBLE_EQ(graph->XRange().hi, PlotSecondsOf(now()));
    EXPECT_DOUBLE_EQ(graph->XRange().hi - graph->XRange().lo, MovingWindowLeastSeconds);
}

} // namespace
} // namespace cvx::test
