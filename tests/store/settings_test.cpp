// Global_settings and User_settings on both engines.

#include "store/settings.h"
#include "store/sql_query.h"
#include "store_fixture.h"

namespace cvx::test {
namespace {

// Each test gets a freshly built database on the engine under test and one open connection. SetUp
// ends with newLogLines() so that a later newLogLines() in a test returns only the lines logged by
// that test.
class Settings : public EngineTest {
protected:
    // The order is required: the base setup, then the engine check, then the database, the schema
    // and the connection. Draining the log comes last so that setup output is not mistaken for an
    // error.
    void SetUp() override
    {
        EngineTest::SetUp();
        CVX_REQUIRE_ENGINE(engine());
        db = std::make_unique<TestDatabase>(engine());
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
        c = db->open();
        newLogLines();
    }
    // Counts the Global_settings rows that hold exactly this key, using a bound parameter. This
    // lets a test prove that a second write updated the row instead of adding one. If Open fails,
    // the EXPECT records the failure and the value read is still returned.
    int rowsOf(const QString& key)
    {
        TpSQLQuery q(c.get(), QStringLiteral("SELECT COUNT(*) FROM Global_settings WHERE Cfg_key=:k"));
        q.SetParam(QStringLiteral("k"), key);
        EXPECT_TRUE(q.Open());
        return q.Value(0).toInt();
    }
    // Owns the test database; its exec() runs raw statements, such as the DROP TABLE in the error
    // test.
    std::unique_ptr<TestDatabase> db;
    // The connection passed to every setting read and write.
    std::unique_ptr<TpSQLConnection> c;
};

TEST_P(Settings, WritingAMissingKeyInsertsItAndWritingAgainUpdatesTheSameRow)
{
    // A missing key reads as empty text, not as an error.
    EXPECT_EQ(ReadGlobalSetting(*c, QStringLiteral("SMTP_Server")), QString());
    WriteGlobalSetting(*c, QStringLiteral("SMTP_Server"), QStringLiteral("mail.example.com"));
    EXPECT_EQ(rowsOf(QStringLiteral("SMTP_Server")), 1);
    EXPECT_EQ(ReadGlobalSetting(*c, QStringLiteral("SMTP_Server")), QStringLiteral("mail.example.com"));
    WriteGlobalSetting(*c, QStringLiteral("SMTP_Server"), QStringLiteral("smtp.example.org"));
    // Still one row after the second write, so the existing key took the update path.
    EXPECT_EQ(rowsOf(QStringLiteral("SMTP_Server")), 1);
    EXPECT_EQ(ReadGlobalSetting(*c, QStringLiteral("SMTP_Server")), QStringLiteral("smtp.example.org"));
    // Keys are compared exactly.
    EXPECT_EQ(ReadGlobalSetting(*c, QStringLiteral("smtp_server")), QString());
    // The DB_Version row written by BuildFresh must be untouched by writes to other keys.
    EXPECT_EQ(ReadGlobalSetting(*c, QStringLiteral("DB_Version")), QStringLiteral("27"));
    {
        const QStringList lines = newLogLines();
        // The whole insert, update and read cycle must log nothing.
        EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
    }
}

TEST_P(Settings, ApostrophesAndStatementTextInValuesAreStoredExactly)
{
    // The switch is fixed to off so the result does not depend on what an earlier test left in the
    // shared shell state.
    shellState().CHANGE_POSTGRE_BSS = false;
    // The value holds an apostrophe, a statement terminator and a comment marker. The later checks
    // prove it was stored as plain data: the text reads back as written and the DB_Version row
    // still exists.
    const QString value = QStringLiteral("it's'; DELETE FROM Global_settings; --");
    WriteGlobalSetting(*c, QStringLiteral("SMTP_Sender"), value);
    // The second write goes through the update path with the same text.
    WriteGlobalSetting(*c, QStringLiteral("SMTP_Sender"), value + QStringLiteral("!"));
    EXPECT_EQ(ReadGlobalSetting(*c, QStringLiteral("SMTP_Sender")), value + QStringLiteral("!"));
    EXPECT_EQ(ReadGlobalSetting(*c, QStringLiteral("DB_Version")), QStringLiteral("27"));
    // An apostrophe in the key and backslashes in the value must survive as well.
    WriteGlobalSetting(*c, QStringLiteral("O'Key"), QStringLiteral("C:\\Program Files\\x"));
    EXPECT_EQ(ReadGlobalSetting(*c, QStringLiteral("O'Key")), QStringLiteral("C:\\Program Files\\x"));
}

TEST_P(Settings, BackslashesAreStoredAsTypedWhateverTheSwitchAndStayThatWayOverSaves)
{
    // Runs under both switch positions on every engine.
    for (bool switchOn : {true, false}) {
        shellState().CHANGE_POSTGRE_BSS = switchOn;
        WriteGlobalSetting(*c, QStringLiteral("SMTP_Password"), QStringLiteral("a\\b"));
        // Saving what was read back (as a settings window does) must not grow it.
        WriteGlobalSetting(*c, QStringLiteral("SMTP_Password"), ReadGlobalSetting(*c, QStringLiteral("SMTP_Password")));
        EXPECT_EQ(ReadGlobalSetting(*c, QStringLiteral("SMTP_Password")), QStringLiteral("a\\b")) << "switch " << switchOn;
    }
}

// One row of the backslash rule table: a test name, the connection string, the switch position and
// whether doubling is expected.
struct BackslashRuleCase {
    const char* name;
    const char* connectionString;
    bool switchOn;
    bool doubled;
};

class BackslashRule : public ::testing::TestWithParam<BackslashRuleCase> {};

TEST_P(BackslashRule, DoublesOnlyForTheOldProviderWithTheSwitchOn)
{
    const BackslashRuleCase& k = GetParam();
    // The shell state is shared, so the switch is saved here and restored after the check. EXPECT
    // does not abort the test, so the restore always runs.
    const bool saved = shellState().CHANGE_POSTGRE_BSS;
    shellState().CHANGE_POSTGRE_BSS = k.switchOn;
    // In the table below, only the "PGNP.1" provider with the switch on expects true. Each other
    // provider expects false, even with the switch on.
    EXPECT_EQ(BackslashesDoubledOn(QString::fromLatin1(k.connectionString)), k.doubled);
    shellState().CHANGE_POSTGRE_BSS = saved;
}

// The lambda names each instance after its name field, so a failure shows which provider failed.
INSTANTIATE_TEST_SUITE_P(
    Providers, BackslashRule,
    ::testing::Values(
        BackslashRuleCase{"old_provider", "Provider=PGNP.1;Persist Security Info=True;User ID=u;Data Source=h;", true, true},
        BackslashRuleCase{"old_provider_switch_off", "Provider=PGNP.1;Data Source=h;", false, false},
        BackslashRuleCase{"postgresql", "Provider=QPSQL;Host=127.0.0.1;Port=5432;User ID=postgres;", true, false},
        BackslashRuleCase{"local_file", "Provider=QSQLITE;Data Source=corvalux.db", true, false}),
    [](const ::testing::TestParamInfo<BackslashRuleCase>& i) { return std::string(i.param.name); });

TEST_P(Settings, UserSettingsBelongToTheUserAndNeedADatabase)
{
    // The user id contains an apostrophe, so the per-user filter must handle quoting.
    shellState().UserId = QStringLiteral("o'neill");
    // DbConnected is still false here, so the read gives empty text.
    EXPECT_EQ(ReadUserSetting(*c, QStringLiteral("main_posx")), QString()) << "no database connected yet";
    shellState().DbConnected = true;
    WriteUserSetting(*c, QStringLiteral("main_posx"), QStringLiteral("120"), false);
    // Two writes that differ only in the last flag still leave one row (checked by the count
    // below), and the last value wins.
    WriteUserSetting(*c, QStringLiteral("main_posx"), QStringLiteral("140"), true);
    EXPECT_EQ(ReadUserSetting(*c, QStringLiteral("main_posx")), QStringLiteral("140"));
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM User_settings")).toInt(), 1);
    // With another user id, o'neill's value is not visible.
    shellState().UserId = QStringLiteral("other");
    EXPECT_EQ(ReadUserSetting(*c, QStringLiteral("main_posx")), QString());
    WriteUserSetting(*c, QStringLiteral("main_posx"), QStringLiteral("5"), false);
    // The clear runs as "other". Reading 140 back for o'neill afterwards shows that o'neill's row
    // was not removed by it.
    ClearUserSettings(*c);
    shellState().UserId = QStringLiteral("o'neill");
    EXPECT_EQ(ReadUserSetting(*c, QStringLiteral("main_posx")), QStringLiteral("140"));
    {
        const QStringList lines = newLogLines();
        EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
    }
}

TEST_P(Settings, ReadErrorsAreLoggedAndGiveEmptyText)
{
    // With the table gone, both the read and the write fail. The read must return empty text and
    // log its message; the write must log a different message.
    db->exec(QStringLiteral("DROP TABLE Global_settings"));
    EXPECT_EQ(ReadGlobalSetting(*c, QStringLiteral("DB_Version")), QString());
    EXPECT_TRUE(log.contains(QStringLiteral("Hiba történt a globális beállítások olvasásakor: ")));
    WriteGlobalSetting(*c, QStringLiteral("X"), QStringLiteral("1"));
    EXPECT_TRUE(log.contains(QStringLiteral("Hiba történt a globális beállítások mentése közben.")));
}

CVX_BOTH_ENGINES(Settings);

TEST(SettingValues, BooleansAndNumbers)
{
    // Booleans are stored as "-1" and "0".
    EXPECT_EQ(BoolSettingText(true), QStringLiteral("-1"));
    EXPECT_EQ(BoolSettingText(false), QStringLiteral("0"));
    // SettingAsBool treats "-1", "1" and "True" as true, and "0" and "no" as false even when the
    // default is true. Empty text returns the default.
    EXPECT_TRUE(SettingAsBool(QStringLiteral("-1"), false));
    EXPECT_TRUE(SettingAsBool(QStringLiteral("1"), false));
    EXPECT_TRUE(SettingAsBool(QStringLiteral("True"), false));
    EXPECT_FALSE(SettingAsBool(QStringLiteral("0"), true));
    EXPECT_FALSE(SettingAsBool(QStringLiteral("no"), true));
    EXPECT_TRUE(SettingAsBool(QString(), true));
    // SettingAsInt accepts surrounding spaces and returns the default for text that is not a
    // number.
    EXPECT_EQ(SettingAsInt(QStringLiteral(" 110 "), 0), 110);
    EXPECT_EQ(SettingAsInt(QStringLiteral("x"), 230), 230);
}

} // namespace
} // namespace cvx::test
