// The connection dialog in the running program: from "Kapcsolódás egy adatbázishoz..."
// and at a start without a configured database, the chosen string stored and the shell
// restarted on it; a cancel changes nothing.

#include "ui_fixture.h"

#include "store_test_support.h"

#include "shell/catalogue.h"
#include "shell/shell_state.h"
#include "store/connection_string.h"
#include "store/data_module.h"
#include "store/db_check.h"
#include "ui/windows/connection_windows.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

using namespace cvx;
using cvx::test::UiFixture;

namespace {

// Each test drives the running shell through UiFixture. SetUp calls
// ConnectionDialogModel::ForgetRemembered before every test, so the tests don't share what that
// model keeps between dialogs.
class ConnectionMenuTest : public ::testing::Test, public UiFixture {
protected:
    void SetUp() override { ConnectionDialogModel::ForgetRemembered(); }
    // Acts on the connection dialog once it is open (it is modal: the act must close it).
    // A dialog the act leaves open is cancelled, and the test fails.
    void onDialog(std::function<void(ConnectionDialog&)> act)
    {
        acted_ = false;
        // The poll function lives in a shared_ptr that its own lambda captures, so it outlives
        // onDialog and each timer callback can schedule the next try.
        auto poll = std::make_shared<std::function<void(int)>>();
        *poll = [this, act, poll](int triesLeft) {
            // This runs from the event loop, which the modal dialog's own loop keeps turning while
            // the menu trigger or start() is blocked inside it; that is why onDialog is called
            // before the action that opens the dialog.
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* d = qobject_cast<ConnectionDialog*>(w);
                if (!d || !d->isVisible())
                    continue;
                acted_ = true;
                // Read while the dialog is up, because once act closes it the tests expect
                // ModalOpen to be false again.
                modalOpenWhileShown_ = shellState().ModalOpen;
                act(*d);
                // Rejecting a dialog that the act left open ends its modal loop, so the blocked
                // trigger returns and the test reports a failure instead of hanging.
                if (d->isVisible()) {
                    ADD_FAILURE() << "the dialog stayed open";
                    d->reject();
                }
                return;
            }
            // Each try waits 10 ms and counts triesLeft down. When it reaches 0 with no dialog
            // found, the polling stops and acted_ stays false, which the tests'
            // EXPECT_TRUE(acted_) reports.
            if (triesLeft > 0)
                QTimer::singleShot(10, [poll, triesLeft] { (*poll)(triesLeft - 1); });
        };
        // 3000 tries of 10 ms each give the 30 s.
        QTimer::singleShot(0, [poll] { (*poll)(3000); }); // up to 30 s on a loaded machine
    }
    bool acted_ = false;
    bool modalOpenWhileShown_ = false;
};

TEST_F(ConnectionMenuTest, TheMenuItemOpensTheDialogAndRestartsOnTheChosenDatabase)
{
    writeIni();
    start();
    // Closing the connection is what enables the Connect item, and the assert below checks this
    // before relying on it.
    action(MenuCommand::CloseConnection)->trigger();
    ASSERT_FALSE(shellState().DbConnected);
    ASSERT_TRUE(action(MenuCommand::Connect)->isEnabled()) << "the dialog's handler is there";
    // Baseline for the restart count: choosing a database must call startAll exactly once more.
    const int starts = startAllCalls;

    onDialog([&](ConnectionDialog& d) {
        EXPECT_TRUE(d.localButton()->isChecked()) << "opens on the current choice";
        d.connectButton()->click();
    });
    // Queued before the trigger, because the stored-string message shows while the trigger is
    // still blocked in the dialog.
    dialogs.expectMessage(Msg("msgConnStored"));
    action(MenuCommand::Connect)->trigger();
    EXPECT_TRUE(acted_);
    EXPECT_TRUE(modalOpenWhileShown_);
    EXPECT_FALSE(shellState().ModalOpen);
    // The local choice stores the fixture's own connection string in the CONNECTION section of the
    // configuration file.
    EXPECT_EQ(iniValue(QStringLiteral("CONNECTION"), QStringLiteral("CONNECTION_STRING")), connection());
    EXPECT_TRUE(shellState().DbConnected);
    EXPECT_EQ(startAllCalls, starts + 1) << "everything started again";
    EXPECT_FALSE(action(MenuCommand::Connect)->isEnabled());
}

TEST_F(ConnectionMenuTest, CancellingAfterClosingTheConnectionLeavesEverythingAsItWas)
{
    writeIni();
    start();
    action(MenuCommand::CloseConnection)->trigger();
    const int starts = startAllCalls;
    // A cancel after a close leaves the shell disconnected, starts nothing and keeps the stored
    // string.
    onDialog([](ConnectionDialog& d) { d.cancelButton()->click(); });
    action(MenuCommand::Connect)->trigger();
    EXPECT_TRUE(acted_);
    EXPECT_FALSE(shellState().DbConnected);
    EXPECT_EQ(startAllCalls, starts) << "nothing started";
    EXPECT_EQ(iniValue(QStringLiteral("CONNECTION"), QStringLiteral("CONNECTION_STRING")), connection());
}

TEST_F(ConnectionMenuTest, TheLocalFileIsCompactedFromTheDialogOnceTheConnectionIsClosed)
{
    writeIni();
    start();
    action(MenuCommand::CloseConnection)->trigger();
    // The success message appears while the dialog is still open, so it must be expected before
    // the trigger.
    dialogs.expectMessage(Msg("msgMDBCompactedSuccesfully"));
    onDialog([](ConnectionDialog& d) {
        EXPECT_TRUE(d.compactButton()->isEnabled());
        // Compacting does not close the dialog; the cancel after it does, as onDialog requires.
        d.compactButton()->click();
        d.cancelButton()->click();
    });
    action(MenuCommand::Connect)->trigger();
    EXPECT_TRUE(acted_);
    EXPECT_TRUE(QFileInfo::exists(LocalDatabasePath(connection())));
    // The program works on the compacted file.
    ASSERT_TRUE(shell->SetUpConnection(connection()));
    EXPECT_TRUE(shellState().DbConnected);
}

TEST_F(ConnectionMenuTest, CancellingInIniFileModeKeepsTheSensorsRunning)
{
    // No database: the sensors of the configuration file run; the user looks at the
    // dialog and changes their mind.
    writeIni(false);
    // With no database configured, start() asks this question; the No answer keeps the
    // configuration file's sensors running.
    dialogs.expectQuestion(QString::fromUtf8("Nincs beállítva alapértelmezett kapcsolat"), mrNo);
    start();
    ASSERT_FALSE(shellState().DbConnected);
    ASSERT_FALSE(shellState().NoProbes);
    const int starts = startAllCalls;
    onDialog([](ConnectionDialog& d) { d.cancelButton()->click(); });
    action(MenuCommand::Connect)->trigger();
    EXPECT_TRUE(acted_);
    EXPECT_FALSE(shellState().NoProbes) << "the sensors are loaded again";
    // Unlike a cancel after closing a database, a cancel here starts everything once more to
    // reload the sensors, and the stored string stays empty.
    EXPECT_EQ(startAllCalls, starts + 1);
    EXPECT_EQ(iniValue(QStringLiteral("CONNECTION"), QStringLiteral("CONNECTION_STRING")), QString());
}

TEST_F(ConnectionMenuTest, AStartWithoutDatabaseOffersTheDialogAndUsesTheLocalFile)
{
    writeIni(false);
    dialogs.expectQuestion(QString::fromUtf8("Nincs beállítva alapértelmezett kapcsolat"), mrYes);
    dialogs.expectMessage(Msg("msgConnStored"));
    // Set before start(), because with the Yes answer the dialog opens inside start() itself.
    onDialog([](ConnectionDialog& d) {
        EXPECT_TRUE(d.localButton()->isChecked());
        d.connectButton()->click();
    });
    start();
    EXPECT_TRUE(acted_);
    EXPECT_EQ(iniValue(QStringLiteral("CONNECTION"), QStringLiteral("CONNECTION_STRING")),
              DefaultLocalConnectionString());
    EXPECT_TRUE(shellState().DbConnected);
    EXPECT_TRUE(QFileInfo::exists(LocalDatabasePath(DefaultLocalConnectionString())));
    // The default local database file is made in the same folder as the configuration file.
    EXPECT_EQ(QFileInfo(LocalDatabasePath(DefaultLocalConnectionString())).absolutePath(),
              QFileInfo(home.iniPath()).absolutePath())
        << "beside the configuration file";
}

TEST_F(ConnectionMenuTest, ChoosingAPostgreSqlDatabaseInTheDialogMovesTheProgramThere)
{
    // Needs a server: the test is skipped when CVX_TEST_PG is empty, and fails instead when
    // CVX_REQUIRE_SERVERS asks for servers.
    if (test::TestPgServer().isEmpty()) {
        if (test::ServersRequired())
            FAIL() << "CVX_TEST_PG is not set but CVX_REQUIRE_SERVERS=1";
        GTEST_SKIP() << "CVX_TEST_PG is not set";
    }
    test::TestDatabase db(DbEngine::PostgreSql);
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    const PgAddress target = PostgreSqlAddress(db.connectionString());
    writeIni();
    start();
    action(MenuCommand::CloseConnection)->trigger();

    onDialog([&](ConnectionDialog& d) {
        d.postgreSqlButton()->click();
        d.serverBox()->setEditText(QStringLiteral("%1:%2").arg(target.host).arg(target.port));
        d.userField()->setText(target.user);
        // setText does not emit textEdited, which Qt emits only for typing, so the signal is sent
        // by hand to make the dialog react as it would to a typed user name.
        Q_EMIT d.userField()->textEdited(target.user);
        // Opening the list reads it from the server.
        d.databaseBox()->showPopup();
        d.databaseBox()->hidePopup();
        // findText gives -1 when the database is not listed; the EXPECT reports that case.
        const int index = d.databaseBox()->findText(target.database);
        EXPECT_GE(index, 0) << "listed";
        d.databaseBox()->setCurrentIndex(index);
        d.connectButton()->click();
    });
    dialogs.expectMessage(Msg("msgConnStored"));
    action(MenuCommand::Connect)->trigger();
    EXPECT_TRUE(acted_);
    const QString stored = iniValue(QStringLiteral("CONNECTION"), QStringLiteral("CONNECTION_STRING"));
    EXPECT_TRUE(IsPostgreSql(stored)) << stored.toStdString();
    EXPECT_EQ(PostgreSqlAddress(stored).database, target.database);
    EXPECT_EQ(shell->ConnectionString(), stored) << "restarted on the new database";
    EXPECT_TRUE(shellState().DbConnected);
    // UsingJet false shows that the shell left the local-file engine.
    EXPECT_FALSE(shellState().UsingJet);
    EXPECT_EQ(test::Scalar(shell->DataModule().conMainConnection, QStringLiteral("SELECT current_database()")).toString(),
              target.database)
        << "the main connection itself is on the server";
    auto c = db.open();
    // The empty database receives the schema when the shell connects, so its stored version equals
    // CurrentDbVersion.
    EXPECT_EQ(StoredDbVersion(*c), CurrentDbVersion) << "the empty database got the schema";
    // The shell is stopped here, while db still exists; db is destroyed only at the end of the
    // scope.
    stop();
}

} // namespace
