/*
 * Builds a fresh schema on a test database of the chosen engine, opens the data module's main
 * connection on a manual clock and installs the expected-dialog presenter, with the shell in
 * master mode and the Hungarian catalogue selected. Tests seed rows with addInterface and
 * addSensor, then call open, which loads the acquisition objects into the shared lists, builds the
 * event engine and opens the settings model over a context pointing at all of them. The destructor
 * releases these in reverse dependency order, then verifies the dialog expectations.
 */
#pragma once
// The interface and sensor settings on a real local database with the real acquisition
// model loaded from it (not started unless a test starts it), dialogs declared.

#include "expected_dialogs.h"
#include "test_support.h"

#include "acquisition/acquisition.h"
#include "acquisition/probe_lists.h"
#include "events/event_engine.h"
#include "platform/manual_time_service.h"
#include "shell/catalogue.h"
#include "shell/shell_state.h"
#include "store/connection_string.h"
#include "store/data_module.h"
#include "store/db_check.h"
#include "store/sql_query.h"
#include "store_test_support.h"
#include "ui/models/probe_settings.h"

#include <gtest/gtest.h>

#include <memory>

namespace cvx::test {

class ProbeSettingsFixture {
public:
    explicit ProbeSettingsFixture(QDateTime start = QDateTime(QDate(2024, 1, 1), QTime(0, 0)),
                                  DbEngine engine = DbEngine::LocalFile)
        : time(start), db(std::make_unique<TestDatabase>(engine))
    {
        resetShellState();
        Catalogue::instance().select(Catalogue::Hungarian);
        // Master mode is what lets the model change anything; the client tests clear it before
        // calling open.
        shellState().MasterMode = true;
        shellState().LogFolder = home.path();
        EXPECT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
        QString error;
        dm = std::make_unique<TfDM>(time);
        EXPECT_TRUE(dm->OpenMainConnection(db->connectionString(), &error)) << error.toStdString();
        dialogs.install();
    }
    ~ProbeSettingsFixture()
    {
        // The model goes first because its context holds raw pointers to the event engine,
        // acquisition, lists, data module and clock. The lists are cleared while the data module
        // still exists, and the database goes only after the data module.
        model.reset();
        events.reset();
        acq.reset();
        lists.Clear();
        dm.reset();
        db.reset();
        dialogs.verify();
        setDialogPresenter(nullptr);
        resetShellState();
    }

    // ASSERT_TRUE here ends only this helper, not the calling test, but the failure is still
    // recorded with the statement and its error.
    void exec(const QString& sql)
    {
        auto c = dm->conMainConnection.NewCommand(sql);
        QString error;
        ASSERT_TRUE(c->Execute(nullptr, &error)) << sql.toStdString() << ": " << error.toStdString();
    }
    // Yields a null QVariant when the query fails or returns no row, so toInt then gives 0.
    QVariant scalar(const QString& sql)
    {
        auto q = dm->conMainConnection.NewQuery(sql);
        return q->Open() && !q->Eof() ? q->Value(0) : QVariant();
    }
    // Text arguments are spliced into the SQL unescaped, so names and IPs must not contain a
    // single quote. Last_Rec 'x' and Pending_queries 'q' are markers that tests read back to see
    // whether a type change emptied them.
    void addInterface(int id, const QString& name, int server = 2, int protocol = 1, int port = 1001,
                      int address = 1, const QString& ip = QStringLiteral("127.0.0.1"))
    {
        exec(QStringLiteral("INSERT INTO Probe_type (Probe_type_id, Probe_type_name, Server_type_code, "
                            "Protocol_type_code, IP, Port, Baudrate, Polling_interval, Probe_type_address, Is_used, "
                            "Last_Rec, Pending_queries) VALUES (%1, '%2', %3, %4, '%5', %6, 115200, 500, %7, 1, 'x', "
                            "'q')")
                 .arg(id)
                 .arg(name)
                 .arg(server)
                 .arg(protocol)
                 .arg(ip)
                 .arg(port)
                 .arg(address));
    }
    void addSensor(int id, int iface, int address, int type = 4, bool used = true, int recordingRate = 60000)
    {
        // Names each sensor 's' plus its id: addSensor(10, 1, 5) gives 's10' on interface 1 at
        // address 5, type 4, in use, recording rate 60000.
        exec(QStringLiteral("INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, Probe_address, Probe_is_used, "
                            "Sensor_type_code, Recording_rate, Sampling_rate, Relay_number) VALUES "
                            "(%1, 's%1', %2, %3, %4, %5, %6, 500, 1)")
                 .arg(id)
                 .arg(iface)
                 .arg(address)
                 .arg(used ? 1 : 0)
                 .arg(type)
                 .arg(recordingRate));
    }
    // Loads the runtime objects and opens the model over them.
    void open()
    {
        if (db->engine() == DbEngine::PostgreSql) {
            // Rows inserted with their ids leave the sequences behind.
            for (const char* t : {"probe_type", "probe", "event", "task"})
                exec(QStringLiteral("SELECT setval(pg_get_serial_sequence('%1','%1_id'), "
                                    "COALESCE((SELECT MAX(%1_id) FROM %1), 0) + 1, false)")
                         .arg(QString::fromLatin1(t)));
        }
        // Loads into lists without starting acquisition; calling open again replaces acq, events
        // and model with new ones read from the current database.
        acq = std::make_unique<Acquisition>(time, lists);
        acq->SetDatabase(&dm->conMainConnection, dm.get());
        acq->LoadAll();
        events = std::make_unique<EventEngine>(time, lists, nullptr);
        ProbeSettingsContext c;
        c.dm = dm.get();
        c.lists = &lists;
        c.acquisition = acq.get();
        c.events = events.get();
        c.time = &time;
        c.rebuildMonitor = [this] { ++monitorRebuilds; };
        model = std::make_unique<ProbeSettingsModel>(c);
        QString error;
        ASSERT_TRUE(model->Open(&error)) << error.toStdString();
    }

    TempHome home;
    CapturedMainLog log;
    ManualTimeService time;
    std::unique_ptr<TestDatabase> db;
    ExpectedDialogs dialogs;
    ProbeLists lists;
    std::unique_ptr<TfDM> dm;
    std::unique_ptr<Acquisition> acq;
    std::unique_ptr<EventEngine> events;
    std::unique_ptr<ProbeSettingsModel> model;
    int monitorRebuilds = 0;
};

} // namespace cvx::test
