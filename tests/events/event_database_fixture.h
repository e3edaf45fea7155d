/*
 * Runs the event tests once for each database engine the parameter names: SetUp passes the engine
 * to CVX_REQUIRE_ENGINE, then creates a fresh TestDatabase and builds it. open() later connects a
 * TfDM to that database and rebuilds the engine over it.
 */
#pragma once
// The event tests that read their events from a database: the local file and PostgreSQL.

#include "event_fixture.h"
#include "store/data_module.h"
#include "store_test_support.h"

namespace cvx::test {

class EventDatabaseTest : public EventTest, public ::testing::WithParamInterface<DbEngine> {
protected:
    void SetUp() override
    {
        CVX_REQUIRE_ENGINE(GetParam());
        db = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
    }
    void TearDown() override
    {
        // The engine was given dm.get() in open(), so it is released before dm closes its
        // connection and is destroyed.
        engine.reset();
        if (dm)
            dm->CloseMainConnection();
        dm.reset();
        shellState().DbConnected = false;
    }
    void open()
    {
        dm = std::make_unique<TfDM>(time);
        QString error;
        ASSERT_TRUE(dm->OpenMainConnection(db->connectionString(), &error)) << error.toStdString();
        shellState().DbConnected = true;
        rebuildEngine(&smtp, &launcher, dm.get());
    }
    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<TfDM> dm;
};

} // namespace cvx::test
