// The database connection dialog: the connection strings it builds and reads back, which
// controls each choice enables, its window, and its work against the test PostgreSQL
// server (database list, a new database, the test button, the upgrade offer). The menu
// item and the start without a database are in connection_menu_test.cpp.

#include "expected_dialogs.h"
#include "store_test_support.h"
#include "test_support.h"

#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/shell_state.h"
#include "store/audit_trail.h"
#include "store/connection_string.h"
#include "store/code_tables.h"
#include "store/db_check.h"
#include "store/settings.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"
#include "ui/models/connection_dialog.h"
#include "ui/windows/connection_windows.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTcpServer>

#include <gtest/gtest.h>

namespace cvx::test {
namespace {

// ------------------------------------------------------------------ connection strings

struct BuildCase {
    const char* name;
    ConnectionFields fields;
    const char* expected;
};

// Builds the ConnectionFields that the build cases vary from UTF-8 literals, so accented names
// such as "Mérés 2024" reach the model intact; fields it does not set keep their defaults.
ConnectionFields server(ConnectionKind kind, const char* srv, bool login, const char* user, const char* password,
                        const char* db)
{
    ConnectionFields f;
    f.kind = kind;
    f.server = QString::fromUtf8(srv);
    f.serverLogin = login;
    f.user = QString::fromUtf8(user);
    f.password = QString::fromUtf8(password);
    f.database = QString::fromUtf8(db);
    return f;
}

// Each BuildCase runs as its own test, named after its name field by the lambda given to
// INSTANTIATE_TEST_SUITE_P.
class ConnectionStringBuild : public ::testing::TestWithParam<BuildCase> {};

TEST_P(ConnectionStringBuild, GivesTheStringAndReadsBackToTheSameControls)
{
    const BuildCase& c = GetParam();
    // The built string is compared as exact text, so key order, quoting and which keys are left
    // out are all part of what is checked.
    const QString built = BuildConnectionString(c.fields);
    EXPECT_EQ(built, QString::fromUtf8(c.expected));
    // Reading the string back must restore the controls, so the dialog reopens on the same choice
    // that was saved.
    const ConnectionFields back = FieldsOfConnectionString(built);
    EXPECT_EQ(back.kind, c.fields.kind);
    EXPECT_EQ(back.server, c.fields.server);
    EXPECT_EQ(back.database, c.fields.database);
    // A PostgreSQL string always reads back with the server login, even when it was built with it
    // off; for example, PostgreSqlAlwaysServerLogin builds with login false and still writes "User
    // ID=u;Password=\"p\"", so back.serverLogin is true.
    const bool login = c.fields.serverLogin || c.fields.kind == ConnectionKind::PostgreSql;
    EXPECT_EQ(back.serverLogin, login);
    // Under the operating-system login the string carries no User ID or Password (see
    // SqlServerOsLogin), so user and password are compared only when a login is expected.
    if (login) {
        EXPECT_EQ(back.user, c.fields.user);
        EXPECT_EQ(back.password, c.fields.password);
    }
    if (c.fields.kind == ConnectionKind::PostgreSql) {
        // What the connection layer makes of it.
        const PgAddress a = PostgreSqlAddress(built);
        EXPECT_EQ(a.user, c.fields.user);
        EXPECT_EQ(a.password, c.fields.password);
        EXPECT_EQ(a.database, c.fields.database);
        // The host is only a prefix of the server field because the port is parsed apart; for
        // example, "db.local:5433" gives a host of "db.local".
        EXPECT_TRUE(c.fields.server.startsWith(a.host)) << a.host.toStdString();
    }
}

// Cases to note: an empty database drops the Initial Catalog key entirely, a PostgreSQL string
// writes Password="" even for an empty password, and a quote inside a password is doubled while a
// semicolon stays inside the quotes, so a;b"c becomes "a;b""c".
INSTANTIATE_TEST_SUITE_P(
    Dialog, ConnectionStringBuild,
    ::testing::Values(
        BuildCase{"SqlServerOsLogin", server(ConnectionKind::SqlServer, "S", false, "", "", "D"),
                  "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;Initial Catalog=D;"
                  "Data Source=S;"},
        BuildCase{"SqlServerLogin", server(ConnectionKind::SqlServer, "S", true, "sa", "pw", "D"),
                  "Provider=SQLOLEDB.1;Persist Security Info=True;User ID=sa;Password=\"pw\";Initial Catalog=D;"
                  "Data Source=S;"},
        BuildCase{"SqlServerNoDatabase", server(ConnectionKind::SqlServer, "S", false, "", "", ""),
                  "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;Data Source=S;"},
        BuildCase{"PostgreSql", server(ConnectionKind::PostgreSql, "db.local:5433", true, "corvalux", "titok", "meres"),
                  "Provider=QPSQL;Persist Security Info=True;User ID=corvalux;Password=\"titok\";Initial Catalog=meres;"
                  "Data Source=db.local:5433;"},
        BuildCase{"PostgreSqlAlwaysServerLogin", server(ConnectionKind::PostgreSql, "h", false, "u", "p", "d"),
                  "Provider=QPSQL;Persist Security Info=True;User ID=u;Password=\"p\";Initial Catalog=d;Data Source=h;"},
        BuildCase{"PostgreSqlNoDatabase", server(ConnectionKind::PostgreSql, "h", true, "u", "", ""),
                  "Provider=QPSQL;Persist Security Info=True;User ID=u;Password=\"\";Data Source=h;"},
        BuildCase{"PasswordWithSemicolonAndQuote",
                  server(ConnectionKind::PostgreSql, "h", true, "u", "a;b\"c", "Mérés 2024"),
                  "Provider=QPSQL;Persist Security Info=True;User ID=u;Password=\"a;b\"\"c\";Initial Catalog=Mérés 2024;"
                  "Data Source=h;"}),
    [](const ::testing::TestParamInfo<BuildCase>& info) { return std::string(info.param.name); });

// One stored connection string and the dialog fields it must open on; a stored string of "" stands
// for nothing saved yet.
struct ParseCase {
    const char* name;
    const char* stored;
    ConnectionKind kind;
    const char* server;
    bool serverLogin;
    const char* user;
    const char* database;
};

// The fixture holds a TempHome for each test's lifetime, because the local-file checks compare
// against AppPaths::iniPath() and DefaultLocalConnectionString().
class ConnectionStringParse : public ::testing::TestWithParam<ParseCase> {
protected:
    TempHome home;
};

TEST_P(ConnectionStringParse, OpensTheDialogOnTheStoredChoice)
{
    const ParseCase& c = GetParam();
    // Parsing alone decides which radio button and which field values the dialog starts with.
    const ConnectionFields f = FieldsOfConnectionString(QString::fromUtf8(c.stored));
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.server, QString::fromUtf8(c.server));
    EXPECT_EQ(f.serverLogin, c.serverLogin);
    EXPECT_EQ(f.user, QString::fromUtf8(c.user));
    EXPECT_EQ(f.database, QString::fromUtf8(c.database));
    // Only the local choice is rebuilt here: a stored local string must come back unchanged, and
    // an empty one must turn into the default local string.
    if (c.kind == ConnectionKind::LocalFile) {
        // The local choice keeps its file; with none stored it is the one beside the
        // configuration file.
        const QString expected = QString::fromUtf8(c.stored).isEmpty() ? DefaultLocalConnectionString()
                                                                        : QString::fromUtf8(c.stored);
        EXPECT_EQ(BuildConnectionString(f), expected);
        // Whichever string is used, the local database file sits in the same directory as the
        // configuration file.
        EXPECT_EQ(QFileInfo(LocalDatabasePath(BuildConnectionString(f))).absolutePath(),
                  QFileInfo(AppPaths::iniPath()).absolutePath());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Dialog, ConnectionStringParse,
    ::testing::Values(
        ParseCase{"Nothing", "", ConnectionKind::LocalFile, "", false, "", ""},
        ParseCase{"LocalFile", "Provider=QSQLITE;Data Source=corvalux.db", ConnectionKind::LocalFile, "", false, "", ""},
        ParseCase{"HostAndPortKeys", "Provider=QPSQL;Host=127.0.0.1;Port=5433;User ID=postgres;Password=;",
                  ConnectionKind::PostgreSql, "127.0.0.1:5433", true, "postgres", ""},
        ParseCase{"DataSourceAndCatalog",
                  "Provider=QPSQL;Persist Security Info=True;User ID=u;Password=\"p\";Initial Catalog=meres;"
                  "Data Source=db:5432;",
                  ConnectionKind::PostgreSql, "db:5432", true, "u", "meres"},
        ParseCase{"OldPostgreSqlProvider", "Provider=PGNP.1;User ID=u;Password=\"p\";Initial Catalog=c;Data Source=s;",
                  ConnectionKind::PostgreSql, "s", true, "u", "c"},
        ParseCase{"SqlServerOsLogin",
                  "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;Initial Catalog=D;"
                  "Data Source=S;",
                  ConnectionKind::SqlServer, "S", false, "", "D"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ enabling

struct EnablingCase {
    const char* name;
    const char* stored;
    // Expected state of the server, database and new-database controls, which all follow the
    // single flag checked below.
    bool serverControls;
    // Whether the operating-system login may be picked, which only the SQL Server case expects.
    bool osLogin;
    bool serverLogin;
};

class ConnectionDialogEnabling : public ::testing::TestWithParam<EnablingCase> {
protected:
    // Clears the server choice that models remember between instances (see
    // TheServerTriedLastIsOfferedAgainAfterACancel), so one case cannot leak fields into the next.
    void SetUp() override { ConnectionDialogModel::ForgetRemembered(); }
    TempHome home;
};

TEST_P(ConnectionDialogEnabling, FollowsTheChoice)
{
    const EnablingCase& c = GetParam();
    ConnectionDialogModel m{QString::fromUtf8(c.stored)};
    EXPECT_EQ(m.ServerControlsEnabled(), c.serverControls);
    // The new-database button is expected to be enabled exactly when the server controls are.
    EXPECT_EQ(m.NewDatabaseEnabled(), c.serverControls);
    EXPECT_EQ(m.OsLoginEnabled(), c.osLogin);
    EXPECT_EQ(m.Fields().serverLogin, c.serverLogin);
    // The operating-system login cannot be chosen where it is disabled.
    m.SetServerLogin(false);
    // Where the OS login is disabled the request is ignored and serverLogin keeps its value; for
    // example, in the PostgreSql case osLogin is false, so serverLogin stays true.
    EXPECT_EQ(m.Fields().serverLogin, c.osLogin ? false : c.serverLogin);
}

INSTANTIATE_TEST_SUITE_P(
    Dialog, ConnectionDialogEnabling,
    ::testing::Values(EnablingCase{"LocalFile", "", false, false, false},
                      EnablingCase{"PostgreSql", "Provider=QPSQL;Data Source=h;", true, false, true},
                      EnablingCase{"SqlServer", "Provider=SQLOLEDB.1;Integrated Security=SSPI;Data Source=S;", true,
                                   true, false}),
    [](const ::testing::TestParamInfo<EnablingCase>& info) { return std::string(info.param.name); });

// Base fixture for the model and window tests; the dialogs declared with expectMessage or
// expectQuestion are checked against what was shown in TearDown.
class ConnectionDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The shell state is reset both before and after each test, so no test starts from state
        // left behind by another.
        resetShellState();
        // With the Hungarian catalogue selected, window texts are compared against Hungarian
        // literals, and the Msg keys resolve in that language.
        Catalogue::instance().select(Catalogue::Hungarian);
        ConnectionDialogModel::ForgetRemembered();
    }
    void TearDown() override
    {
        // Verification runs before the shell state is reset, so that unmet dialog expectations are
        // still reported.
        dialogs.verify();
        resetShellState();
    }
    // Members are built in declaration order and destroyed in reverse, so the log capture and the
    // dialog expectations live inside the temporary home.
    TempHome home;
    CapturedMainLog log;
    ExpectedDialogs dialogs;
};

TEST_F(ConnectionDialogTest, SqlServerIsKnownButCannotBeChosen)
{
    ConnectionDialogModel m;
    // SQL Server remains a known kind, so stored strings still parse to it, but it is reported as
    // unavailable.
    EXPECT_FALSE(ConnectionKindAvailable(ConnectionKind::SqlServer));
    // A refused SetKind returns false and leaves the current kind, here the local file, in place.
    EXPECT_FALSE(m.SetKind(ConnectionKind::SqlServer));
    EXPECT_EQ(m.Fields().kind, ConnectionKind::LocalFile);
    EXPECT_TRUE(m.SetKind(ConnectionKind::PostgreSql));
    EXPECT_TRUE(m.Fields().serverLogin) << "PostgreSQL forces the server login";
    EXPECT_TRUE(m.SetKind(ConnectionKind::LocalFile));
    // Going back to the local file disables the server controls again.
    EXPECT_FALSE(m.ServerControlsEnabled());
}

TEST_F(ConnectionDialogTest, ClickingIntoTheLoginFieldsSelectsTheServerLogin)
{
    ConnectionDialogModel m{QStringLiteral("Provider=SQLOLEDB.1;Integrated Security=SSPI;Data Source=S;")};
    ASSERT_FALSE(m.Fields().serverLogin);
    // Entering the user or password field switches the model to the server login, mirroring a
    // click on the disabled radio button's neighbour fields.
    m.LoginFieldEntered();
    EXPECT_TRUE(m.Fields().serverLogin);
    ConnectionDialogModel local;
    // A default model is on the local file, so the login fields are disabled and entering them
    // changes nothing.
    local.LoginFieldEntered();
    EXPECT_FALSE(local.Fields().serverLogin) << "disabled fields cannot be clicked into";
}

TEST_F(ConnectionDialogTest, AStoredSqlServerChoiceWithoutDatabaseIsRefusedAndNothingIsChosen)
{
    // A stored SQL Server string still opens the dialog on it; without a database the
    // check says what is missing before any connection is tried.
    ConnectionDialogModel m{QStringLiteral("Provider=SQLOLEDB.1;Integrated Security=SSPI;Data Source=S;")};
    // The message must come from Accept's own check, with no connection attempt made first.
    dialogs.expectMessage(Msg("msgMustSelectSrvAndDB"));
    EXPECT_FALSE(m.Accept());
    // A refused Accept leaves Result empty, which is what a caller would store.
    EXPECT_TRUE(m.Result().isEmpty());
}

TEST_F(ConnectionDialogTest, TheServerTriedLastIsOfferedAgainAfterACancel)
{
    {
        // Port 1: nobody listens, the check fails at once.
        ConnectionDialogModel tried{QStringLiteral("Provider=QPSQL;Data Source=127.0.0.1:1;User ID=u;Password=\"p\";")};
        dialogs.expectMessage(QStringLiteral("127.0.0.1"));
        EXPECT_FALSE(tried.Test());
    }
    // Checked here, so that the failure message is tied to Test and not to anything the later
    // models do.
    dialogs.verify();
    // Test alone stores nothing, so a new model still opens on the default local file.
    ConnectionDialogModel again; // the stored choice is still the local file
    EXPECT_EQ(again.Fields().kind, ConnectionKind::LocalFile);
    EXPECT_EQ(again.ConnectionString(), DefaultLocalConnectionString());
    // Only a switch to PostgreSQL fills the server, user and password from the last server that
    // was tried.
    ASSERT_TRUE(again.SetKind(ConnectionKind::PostgreSql));
    EXPECT_EQ(again.Fields().server, QStringLiteral("127.0.0.1:1"));
    EXPECT_EQ(again.Fields().user, QStringLiteral("u"));
    EXPECT_EQ(again.Fields().password, QStringLiteral("p"));
    // A stored server choice wins over what was remembered.
    ConnectionDialogModel stored{QStringLiteral("Provider=QPSQL;Data Source=db;User ID=v;Password=\"\";")};
    EXPECT_EQ(stored.Fields().server, QStringLiteral("db"));
    EXPECT_EQ(stored.Fields().user, QStringLiteral("v"));
}

TEST_F(ConnectionDialogTest, KapcsolodasKeepsTheWindowOpenWhileTheCheckFails)
{
    ConnectionDialogModel m{QStringLiteral("Provider=SQLOLEDB.1;Integrated Security=SSPI;Data Source=S;")};
    // The window is a view over m; clicks on its buttons change m's fields directly.
    ConnectionDialog w(m);
    w.show();
    EXPECT_TRUE(w.sqlServerButton()->isChecked()) << "the stored choice is shown";
    // The stored SQL Server choice is shown as checked but cannot be picked again, while its
    // OS-login option stays enabled because the kind is SQL Server.
    EXPECT_FALSE(w.sqlServerButton()->isEnabled());
    EXPECT_TRUE(w.osLoginButton()->isEnabled());
    dialogs.expectMessage(Msg("msgMustSelectSrvAndDB"));
    w.connectButton()->click();
    // A failed check leaves the window open and its result not Accepted, so the user can correct
    // the fields.
    EXPECT_TRUE(w.isVisible());
    EXPECT_NE(w.result(), int(QDialog::Accepted));
    // Moving away to a usable choice is possible.
    w.localButton()->click();
    EXPECT_EQ(m.Fields().kind, ConnectionKind::LocalFile);
}

TEST_F(ConnectionDialogTest, ANewDatabaseNeedsAServerName)
{
    ConnectionDialogModel m;
    ASSERT_TRUE(m.SetKind(ConnectionKind::PostgreSql));
    bool asked = false;
    dialogs.expectMessage(Msg("msgMustSelectSrv"));
    // The server name is checked before the callback runs, so with no server the request dialog is
    // never opened.
    EXPECT_FALSE(m.CreateNewDatabase([&] {
        asked = true;
        return std::optional<NewDatabaseRequest>();
    }));
    EXPECT_FALSE(asked);
}

TEST_F(ConnectionDialogTest, NewDatabaseDialogKeepsThePasswordOnlyWithEncipheredStorage)
{
    NewDatabaseModel m;
    // The new database starts with a default name.
    EXPECT_EQ(m.name, QStringLiteral("Corvalux"));
    EXPECT_FALSE(m.PasswordEnabled());
    // The password is ignored while enciphered storage is off.
    m.SetPassword(QStringLiteral("ignored"));
    EXPECT_TRUE(m.Result().password.isEmpty());
    m.SetEnciphered(true);
    m.SetPassword(QStringLiteral("titok"));
    EXPECT_EQ(m.Result().password, QStringLiteral("titok"));
    // Turning enciphered storage off clears the password already typed, so it cannot be carried
    // into Result.
    m.SetEnciphered(false);
    EXPECT_TRUE(m.Password().isEmpty()) << "unticking empties the password";
    EXPECT_TRUE(m.Result().password.isEmpty());
}

TEST_F(ConnectionDialogTest, TheWindowShowsTheModelsChoiceAndEnabling)
{
    ConnectionDialogModel m;
    ConnectionDialog w(m);
    w.show();
    EXPECT_EQ(w.windowTitle(), QString::fromUtf8("Kapcsolódás az adatforráshoz"));
    EXPECT_TRUE(w.localButton()->isChecked());
    EXPECT_FALSE(w.sqlServerButton()->isEnabled());
    // The disabled SQL Server button carries a non-empty tooltip that explains why it is off.
    EXPECT_FALSE(w.sqlServerButton()->toolTip().isEmpty()) << "says why";
    EXPECT_FALSE(w.serverBox()->isEnabled());
    EXPECT_FALSE(w.databaseBox()->isEnabled());
    EXPECT_FALSE(w.newDatabaseButton()->isEnabled());
    EXPECT_EQ(w.passwordField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(w.connectButton()->text(), QString::fromUtf8("Kapcsolódás"));

    // A click on the PostgreSQL button forces the server login, so the OS-login button is disabled
    // and the server-login button is checked.
    w.postgreSqlButton()->click();
    EXPECT_EQ(m.Fields().kind, ConnectionKind::PostgreSql);
    EXPECT_TRUE(w.serverBox()->isEnabled());
    EXPECT_TRUE(w.userField()->isEnabled());
    EXPECT_TRUE(w.databaseBox()->isEnabled());
    EXPECT_TRUE(w.newDatabaseButton()->isEnabled());
    EXPECT_FALSE(w.osLoginButton()->isEnabled());
    EXPECT_TRUE(w.serverLoginButton()->isChecked());
    // setEditText and setText do not emit textEdited, so the signal is emitted by hand to push the
    // user name into the model.
    w.serverBox()->setEditText(QStringLiteral("db:5433"));
    w.userField()->setText(QStringLiteral("u"));
    Q_EMIT w.userField()->textEdited(QStringLiteral("u"));
    // With no database chosen the Initial Catalog key is absent, and the empty password is still
    // written as Password="".
    EXPECT_EQ(m.ConnectionString(),
              QStringLiteral("Provider=QPSQL;Persist Security Info=True;User ID=u;Password=\"\";Data Source=db:5433;"));
    // A click on a disabled button emits nothing, so the kind stays PostgreSQL.
    w.sqlServerButton()->click(); // disabled: nothing happens
    EXPECT_EQ(m.Fields().kind, ConnectionKind::PostgreSql);
}

TEST_F(ConnectionDialogTest, TheCompactionButtonReportsSuccessAndFailure)
{
    ConnectionDialogModel m;
    // Compaction needs an existing local file, and a fresh temporary home has none yet.
    EXPECT_FALSE(m.CompactEnabled()) << "no local file yet";
    // Checking the default local string is what leaves a local file behind, after which compaction
    // becomes possible.
    ASSERT_TRUE(CheckDatabase(DefaultLocalConnectionString()));
    EXPECT_TRUE(m.CompactEnabled());
    dialogs.expectMessage(Msg("msgMDBCompactedSuccesfully"));
    EXPECT_TRUE(m.CompactLocalFile());
    dialogs.verify();
    {
        // Recorded in the compacted file, sizes before and after.
        TpSQLConnection c(QStringLiteral("conTrail"));
        c.ConnectionString = DefaultLocalConnectionString();
        ASSERT_TRUE(c.Open());
        QList<AuditRow> rows;
        // Reading starts at row 0; the callback returns true to keep reading, collecting every
        // row.
        ASSERT_TRUE(ReadAuditRows(c, 0, [&](const AuditRow& r) { rows.append(r); return true; }, nullptr));
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows[0].action, QStringLiteral("database compacted"));
        EXPECT_EQ(rows[0].objectName, m.LocalFilePath());
        EXPECT_EQ(rows[0].field, QStringLiteral("Size"));
        // Both the old and the new size are stored as text and must parse to positive byte counts.
        EXPECT_GT(rows[0].oldValue.toLongLong(), 0);
        EXPECT_GT(rows[0].newValue.toLongLong(), 0);
    }
    // The temporary name taken by something that cannot be removed.
    ASSERT_TRUE(QDir().mkpath(CompactionTempPath(m.LocalFilePath()) + QStringLiteral("/x")));
    // The expected text is the failure message formatted with an empty argument and trimmed.
    dialogs.expectMessage(Fmt("errMDBCompactingFailed", QString()).trimmed());
    EXPECT_FALSE(m.CompactLocalFile());
    // A compaction that failed is no compaction: still one row.
    TpSQLConnection c(QStringLiteral("conTrail"));
    c.ConnectionString = DefaultLocalConnectionString();
    ASSERT_TRUE(c.Open());
    AuditChainResult chain;
    // Verifying the whole chain, rather than only counting rows, also confirms that the failed
    // attempt left the trail consistent.
    ASSERT_TRUE(VerifyAuditChain(c, chain, nullptr));
    EXPECT_EQ(chain.rows, 1);
}

// ------------------------------------------------------------------ on the test server

class ConnectionDialogServerTest : public ConnectionDialogTest {
protected:
    // TestPgServer() gives the server connection string; CVX_NEEDS_PG treats an empty value as no
    // server configured.
    void SetUp() override
    {
        ConnectionDialogTest::SetUp();
        pg = TestPgServer();
    }
    void TearDown() override
    {
        // Each database name handed out by uniqueName is dropped, whether the test passed or not.
        for (const QString& name : created)
            TestDatabase::dropServerDatabase(name);
        ConnectionDialogTest::TearDown();
    }
    // Makes a name that is unique per process, dropped first in case an earlier run left it
    // behind; for example, uniqueName("new") in process 4242 gives "cvx_dlg_new_4242".
    QString uniqueName(const char* what)
    {
        const QString name =
            QStringLiteral("cvx_dlg_%1_%2").arg(QLatin1String(what)).arg(QCoreApplication::applicationPid());
        TestDatabase::dropServerDatabase(name);
        created << name;
        return name;
    }
    QString pg;
    QStringList created;
};

// Skips a server test when no server is configured, or fails it when servers are required; because
// FAIL and GTEST_SKIP return from the test body, the macro must come before any other work.
#define CVX_NEEDS_PG()                                                                                                 \
    do {                                                                                                               \
        if (pg.isEmpty()) {                                                                                            \
            if (ServersRequired())                                                                                     \
                FAIL() << "CVX_TEST_PG is not set but CVX_REQUIRE_SERVERS=1";                                         \
            GTEST_SKIP() << "CVX_TEST_PG is not set";                                                                 \
        }                                                                                                              \
    } while (0)

TEST_F(ConnectionDialogServerTest, ListsTheServersDatabases)
{
    CVX_NEEDS_PG();
    TestDatabase db(DbEngine::PostgreSql);
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    const QString name = PostgreSqlAddress(db.connectionString()).database;
    // Even while the chosen database no longer exists.
    ConnectionDialogModel m{AppendConnectionValue(pg, QStringLiteral("Initial Catalog"), QStringLiteral("nincs_ilyen"))};
    ASSERT_TRUE(m.ListDatabases());
    EXPECT_TRUE(m.Databases().contains(name)) << m.Databases().join(' ').toStdString();
    EXPECT_TRUE(m.Databases().contains(QStringLiteral("postgres")));
    // The list leaves out template0 but keeps postgres.
    EXPECT_FALSE(m.Databases().contains(QStringLiteral("template0")));
}

TEST_F(ConnectionDialogServerTest, ANewDatabaseIsCreatedSelectedAndPassesTheCheckAtTheCurrentVersion)
{
    CVX_NEEDS_PG();
    const QString name = uniqueName("new");
    ConnectionDialogModel m{pg};
    int asked = 0;
    // An empty name is refused and the dialog asked again.
    dialogs.expectMessage(Msg("errMustSpecifyDBName"));
    dialogs.expectMessage(Msg("msgDBCreated"));
    ASSERT_TRUE(m.CreateNewDatabase([&]() -> std::optional<NewDatabaseRequest> {
        // The first call returns a name of two spaces, which counts as empty; the second returns
        // the real name together with a password.
        return ++asked == 1 ? NewDatabaseRequest{QStringLiteral("  "), {}}
                            : NewDatabaseRequest{name, QStringLiteral("titok")};
    }));
    // The callback ran exactly twice: once for the refused name and once for the accepted one.
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(m.Fields().database, name) << "the new database is selected";
    EXPECT_TRUE(m.Databases().contains(name));

    // "Kapcsolódás": no upgrade question, the string names the new database.
    ASSERT_TRUE(m.Accept());
    EXPECT_EQ(PostgreSqlAddress(m.Result()).database, name);
    TpSQLConnection c(QStringLiteral("conNew"));
    c.ConnectionString = m.Result();
    ASSERT_TRUE(c.Open());
    // A newly created database already has the current schema version, so Accept asks no upgrade
    // question.
    EXPECT_EQ(StoredDbVersion(c), CurrentDbVersion);
    // Giving a password at creation leaves a non-empty DBPasswd setting in the new database.
    EXPECT_FALSE(ReadGlobalSetting(c, QStringLiteral("DBPasswd")).trimmed().isEmpty()) << "enciphered storage";
}

TEST_F(ConnectionDialogServerTest, AnEmptyServerDatabaseGetsTheSchemaWhenChosen)
{
    CVX_NEEDS_PG();
    // The database starts without tables, and Accept is what installs the current schema.
    TestDatabase db(DbEngine::PostgreSql); // as createdb leaves it
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    ConnectionDialogModel m{pg};
    m.SetDatabase(PostgreSqlAddress(db.connectionString()).database);
    ASSERT_TRUE(m.Accept());
    auto c = db.open();
    EXPECT_EQ(StoredDbVersion(*c), CurrentDbVersion);
    EXPECT_TRUE(CheckTables(*c));
}

TEST_F(ConnectionDialogServerTest, ANameTheServerAlreadyHasIsRefused)
{
    CVX_NEEDS_PG();
    TestDatabase db(DbEngine::PostgreSql);
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    const QString existing = PostgreSqlAddress(db.connectionString()).database;
    ConnectionDialogModel m{pg};
    dialogs.expectMessage(Msg("errCreatingDB"));
    // Creating a name the server already has fails, selects nothing and leaves the existing
    // database untouched.
    EXPECT_FALSE(m.CreateNewDatabase([&] { return std::optional<NewDatabaseRequest>({existing, {}}); }));
    EXPECT_TRUE(m.Fields().database.isEmpty());
    EXPECT_TRUE(db.open()->Tables().isEmpty()) << "the existing database is left alone";
}

TEST_F(ConnectionDialogServerTest, CancellingTheNewDatabaseDialogCreatesNothing)
{
    CVX_NEEDS_PG();
    ConnectionDialogModel m{pg};
    ASSERT_TRUE(m.ListDatabases());
    const QStringList before = m.Databases();
    int asked = 0;
    // Returning an empty optional stands for cancel: the callback runs once and the call returns
    // false.
    EXPECT_FALSE(m.CreateNewDatabase([&] {
        ++asked;
        return std::optional<NewDatabaseRequest>();
    }));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(m.Fields().database.isEmpty());
    ASSERT_TRUE(m.ListDatabases());
    // Other test processes make and drop their own "cvx_" databases on this server meanwhile.
    for (const QString& name : m.Databases())
        EXPECT_TRUE(before.contains(name) || name.startsWith(QLatin1String("cvx_"))) << name.toStdString();
}

// Which field the WrongServer case spoils before Test and Accept are called.
enum class WrongServer { Port, User, Password };

struct WrongServerCase {
    const char* name;
    WrongServer what;
    const char* fragment;
};

// The test server trusts every login but this one (scripts/test-servers.sh), so a wrong
// password can be told from a right one.
constexpr const char* PasswordUser = "cvx_pw_user";

// Creates the password-checked role; the duplicate_object handler lets repeated runs and parallel
// processes share a single role.
void MakePasswordUser()
{
    TpSQLConnection admin(QStringLiteral("conRoles"));
    // SQL logging is switched off for this admin connection, so the statement that sets up the
    // role is not logged.
    admin.SQLLoggingDisabled = true;
    admin.ConnectionString = TestPgServer();
    ASSERT_TRUE(admin.Open());
    TpSQLQuery q(&admin, QStringLiteral("DO $$ BEGIN CREATE ROLE cvx_pw_user LOGIN PASSWORD 'helyes'; "
                                        "EXCEPTION WHEN duplicate_object THEN NULL; END $$"));
    QString error;
    ASSERT_TRUE(q.ExecSQL(nullptr, &error)) << error.toStdString();
}

class ConnectionDialogWrongServer : public ConnectionDialogServerTest,
                                    public ::testing::WithParamInterface<WrongServerCase> {};

TEST_P(ConnectionDialogWrongServer, TheTestButtonShowsTheReasonAndChangesNothing)
{
    CVX_NEEDS_PG();
    ConnectionDialogModel m{pg};
    if (GetParam().what == WrongServer::Port) {
        // A port nobody listens on: taken and let go again.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();
        m.SetServer(QStringLiteral("127.0.0.1:%1").arg(port));
    } else if (GetParam().what == WrongServer::User) {
        m.SetUser(QStringLiteral("nincs_ilyen_felhasznalo"));
    } else {
        MakePasswordUser();
        m.SetUser(QString::fromLatin1(PasswordUser));
        m.SetPassword(QStringLiteral("rossz"));
    }
    // Snapshot of the fields, taken to show that a failed Test or Accept alters none of them.
    const ConnectionFields before = m.Fields();
    dialogs.expectMessage(QString::fromUtf8(GetParam().fragment));
    EXPECT_FALSE(m.Test());
    // Verifying between the two calls ties each failure message to the call that produced it.
    dialogs.verify();
    dialogs.expectMessage(QString::fromUtf8(GetParam().fragment));
    EXPECT_FALSE(m.Accept()) << "Kapcsolódás keeps the dialog open";
    // A failed Accept leaves Result empty, so the caller stores no new connection.
    EXPECT_TRUE(m.Result().isEmpty());
    EXPECT_EQ(m.Fields().server, before.server);
    EXPECT_EQ(m.Fields().user, before.user);
    EXPECT_EQ(m.Fields().database, before.database);
}

// Each fragment is text expected in the failure message that the case provokes.
INSTANTIATE_TEST_SUITE_P(Dialog, ConnectionDialogWrongServer,
                         ::testing::Values(WrongServerCase{"WrongPort", WrongServer::Port, "Connection refused"},
                                           WrongServerCase{"UnknownUser", WrongServer::User, "nincs_ilyen_felhasznalo"},
                                           WrongServerCase{"WrongPassword", WrongServer::Password,
                                                           "password authentication failed"}),
                         [](const ::testing::TestParamInfo<WrongServerCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ConnectionDialogServerTest, AnOlderDatabaseIsOfferedTheUpgrade)
{
    CVX_NEEDS_PG();
    TestDatabase db(DbEngine::PostgreSql);
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    // Puts the test database at schema version 12, older than CurrentDbVersion, so the check
    // offers an upgrade.
    BuildVersion12(db);
    ConnectionDialogModel m{db.connectionString()};

    // Declining the upgrade is followed by a message that the database is not compatible, and
    // Accept then returns false.
    dialogs.expectQuestion(Msg("msgDBUpdateNeeded"), mrNo);
    dialogs.expectMessage(Msg("msgDBNotCompatible"));
    EXPECT_FALSE(m.Accept()) << "declined: the dialog stays open";
    dialogs.verify();
    EXPECT_EQ(StoredDbVersion(*db.open()), 12) << "nothing changed";

    // Test asks the same question again; answering yes upgrades the database, then reports that
    // the connection is established.
    dialogs.expectQuestion(Msg("msgDBUpdateNeeded"), mrYes);
    dialogs.expectMessage(Msg("msgConnEstablished"));
    EXPECT_TRUE(m.Test());
    dialogs.verify();
    EXPECT_EQ(StoredDbVersion(*db.open()), CurrentDbVersion);
    // The database is now current, so Accept passes without a second question.
    EXPECT_TRUE(m.Accept()) << "upgraded, no second question";
    // After a successful Accept, Result is exactly the model's connection string.
    EXPECT_EQ(m.Result(), m.ConnectionString());
}

} // namespace
} // namespace cvx::test
