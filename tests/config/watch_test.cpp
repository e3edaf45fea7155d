// The watcher a recording master uses to take an imported configuration, on virtual
// time against a real database.
#include "config_fixture.h"

#include "config/config_watch.h"
#include "platform/manual_time_service.h"

#include <gtest/gtest.h>

using namespace cvx;
using namespace cvx::test;

namespace {

// Each test gets a freshly built database for the engine in the parameter and a connection
// standing for the running master, with time moved only by hand through ManualTimeService.
class Watcher : public ConfigEngineTest {
protected:
    void SetUp() override
    {
        ConfigEngineTest::SetUp();
        CVX_REQUIRE_ENGINE(engine());
        db = std::make_unique<TestDatabase>(engine());
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
        master = db->open(QStringLiteral("conMaster"));
    }
    void importDemo(const QString& text)
    {
        const CommandRun r = RunImport(db->connectionString(), writeYaml(text));
        ASSERT_EQ(r.rc, 0) << r.err.toStdString();
    }
    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<TpSQLConnection> master;
    ManualTimeService time;
    // When false, the provider hands the watcher a null connection, standing for a process that is
    // not the running master; restarts counts restart callbacks.
    bool asking = true;
    int restarts = 0;
};

TEST_P(Watcher, AnImportIsTakenWithinOneIntervalAndOnlyOnce)
{
    // Takes the time source, the connection provider and the restart callback; later checks
    // compare against the baseline taken from the master's connection.
    config::ConfigChangeWatcher w(time, [this] { return asking ? master.get() : nullptr; }, [this] { ++restarts; });
    w.TakeBaseline(*master);
    time.advance(config::ConfigChangeWatcher::DefaultIntervalMs * 3);
    EXPECT_EQ(restarts, 0);

    importDemo(readFile(DemoFile()));
    // Three whole intervals have passed, so the next check is one interval away: one millisecond
    // short of it nothing happens, and at it the import gives one restart.
    time.advance(config::ConfigChangeWatcher::DefaultIntervalMs - 1);
    EXPECT_EQ(restarts, 0);
    time.advance(1);
    EXPECT_EQ(restarts, 1);
    // Later checks find no further change, so the count stays at one.
    time.advance(config::ConfigChangeWatcher::DefaultIntervalMs * 5);
    EXPECT_EQ(restarts, 1);

    // The same file again moves nothing, so nothing restarts.
    importDemo(readFile(DemoFile()));
    time.advance(config::ConfigChangeWatcher::DefaultIntervalMs * 2);
    EXPECT_EQ(restarts, 1);
}

TEST_P(Watcher, NothingIsAskedWhileNotTheRunningMasterAndAChangeMeanwhileStillCounts)
{
    config::ConfigChangeWatcher w(time, [this] { return asking ? master.get() : nullptr; }, [this] { ++restarts; });
    w.TakeBaseline(*master);
    // While the provider returns null the import goes unseen but is not lost: the first check with
    // a connection again restarts.
    asking = false;
    importDemo(readFile(DemoFile()));
    time.advance(config::ConfigChangeWatcher::DefaultIntervalMs * 4);
    EXPECT_EQ(restarts, 0);
    asking = true;
    time.advance(config::ConfigChangeWatcher::DefaultIntervalMs);
    EXPECT_EQ(restarts, 1);
}

TEST_P(Watcher, ABaselineTakenWhileLoadingCoversWhatWasLoaded)
{
    config::ConfigChangeWatcher w(time, [this] { return master.get(); }, [this] { ++restarts; });
    importDemo(readFile(DemoFile()));
    // The master loads the configuration now (after the import): no restart follows.
    w.TakeBaseline(*master);
    // A baseline taken after the import already covers it, so no check finds anything new.
    time.advance(config::ConfigChangeWatcher::DefaultIntervalMs * 3);
    EXPECT_EQ(restarts, 0);
    EXPECT_FALSE(w.Baseline().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Engines, Watcher, ::testing::Values(DbEngine::LocalFile, DbEngine::PostgreSql),
                         EngineParamName);

} // namespace
