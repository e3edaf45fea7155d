// Accounts on both engines: the password rules, logging in (right, wrong, unknown,
// locked, disabled, must change), the lockout on a clock the test moves, and no hash in
// any log.

#include "store/accounts.h"
#include "store/db_check.h"
#include "store/schema_additions.h"
#include "store/settings.h"
#include "shell/warnings.h"
#include "store_fixture.h"

#include <QTimeZone>

namespace cvx::test {
namespace {

// A password that passes the default rules for "anna": 13 characters and free of the name. That is
// under the 14 set later, which is why it is refused there.
const QString Good = QStringLiteral("Korte-Alma-42");

// Shared fixture for the engine-parameterised suites: it builds a fresh schema on a test database,
// opens the main connection, applies the schema additions, then creates Accounts. The warning
// panel is reset on both ends because a lockout shows a warning on the process-wide panel.
class AccountsBase : public StoreTest {
protected:
    // Each derived suite supplies the engine from its own parameter type.
    virtual DbEngine engine() const = 0;
    void SetUp() override
    {
        StoreTest::SetUp();
        CVX_REQUIRE_ENGINE(engine());
        warningPanel().reset();
        db = std::make_unique<TestDatabase>(engine());
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
        c = db->open(QStringLiteral("conMainConnection"));
        ASSERT_TRUE(UpgradeAdditions(*c));
        makeAccounts();
    }
    void TearDown() override
    {
        warningPanel().reset();
        StoreTest::TearDown();
    }
    void makeAccounts()
    {
        // Accounts reads the time through this lambda, so a test moves the clock by assigning now.
        // It is created again after a setting is written so that the new value is seen.
        accounts = std::make_unique<Accounts>(*c, [this] { return now; }, password::MinimumCost());
    }
    // Dereferences Find's result, so it is only called for a user known to exist.
    UserRecord stored(const QString& name) { return *UserTable(*c).Find(name); }

    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<TpSQLConnection> c;
    // A fixed UTC start, against which created and lastLogin are compared.
    QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC);
    std::unique_ptr<Accounts> accounts;
};

class AccountsTest : public AccountsBase, public ::testing::WithParamInterface<DbEngine> {
protected:
    DbEngine engine() const override { return GetParam(); }
};

TEST_P(AccountsTest, PasswordsFollowTheRules)
{
    QString error;
    // "rovid-123" is 9 characters, one short of the default minimum of 10.
    EXPECT_FALSE(accounts->AddUser(QStringLiteral("anna"), {}, Role::Operator, QStringLiteral("rovid-123"), false, &error));
    EXPECT_EQ(error, QStringLiteral("A jelszónak legalább 10 karakter hosszúnak kell lennie."));
    // "ANNA-anna-1" is long enough at 11 characters, yet it is refused because it contains the
    // name, whatever the case.
    EXPECT_FALSE(accounts->AddUser(QStringLiteral("anna"), {}, Role::Operator, QStringLiteral("ANNA-anna-1"), false, &error));
    EXPECT_EQ(error, QStringLiteral("A jelszó nem tartalmazhatja a felhasználó nevét."));
    EXPECT_FALSE(UserTable(*c).AnyUsers()) << "a refused user is not stored";
    ASSERT_TRUE(accounts->AddUser(QStringLiteral("anna"), QStringLiteral("Kovács Anna"), Role::Operator, Good, false, &error))
        << error.toStdString();
    // A second user named "ANNA" is refused, because uniqueness ignores letter case.
    EXPECT_FALSE(accounts->AddUser(QStringLiteral("ANNA"), {}, Role::Viewer, Good, false, &error)) << "names are unique";
    const UserRecord a = stored(QStringLiteral("anna"));
    EXPECT_EQ(a.fullName, QStringLiteral("Kovács Anna"));
    EXPECT_EQ(a.role, Role::Operator);
    // The hash is stored in argon2id encoded form, never as the password.
    EXPECT_TRUE(a.passwordHash.startsWith(QStringLiteral("$argon2id$")));
    EXPECT_EQ(a.created, now);
    // No login has happened yet, so lastLogin is invalid.
    EXPECT_FALSE(a.lastLogin.isValid());

    // The minimum length is a setting.
    WriteGlobalSetting(*c, QStringLiteral("Password_min_length"), QStringLiteral("14"));
    makeAccounts();
    EXPECT_FALSE(accounts->AddUser(QStringLiteral("bela"), {}, Role::Viewer, Good, false, &error));
    EXPECT_EQ(error, QStringLiteral("A jelszónak legalább 14 karakter hosszúnak kell lennie."));
}

// One row of the login table: the attempt, the account's state before it, the expected result, the
// stored failure count afterwards and a text the log must contain.
struct LoginCase {
    const char* name;
    const char* user;
    const char* password;
    bool locked;
    bool disabled;
    bool mustChange;
    LoginResult expected;
    int failuresAfter;
    const char* logFragment;
};

// Parameterised by engine and case together, so every row runs on both engines.
class Login : public AccountsBase, public ::testing::WithParamInterface<std::tuple<DbEngine, LoginCase>> {
protected:
    DbEngine engine() const override { return std::get<0>(GetParam()); }
};

TEST_P(Login, GivesTheOutcomeOfEachKindOfAttempt)
{
    const LoginCase& lc = std::get<1>(GetParam());
    QString error;
    ASSERT_TRUE(accounts->AddUser(QStringLiteral("anna"), {}, Role::Engineer, Good, lc.mustChange, &error));
    UserRecord a = stored(QStringLiteral("anna"));
    // Starting at 2 failures shows whether an attempt resets the count (0), raises it (3) or
    // leaves it alone (2).
    a.failedAttempts = 2;
    a.disabled = lc.disabled;
    if (lc.locked)
        a.lockedUntil = now.addSecs(60);
    ASSERT_TRUE(UserTable(*c).Update(a));
    // An hour passes so lastLogin differs from created; in the locked case the clock goes back to
    // one second before the lock ends, starting time plus 59 s, so the account is still locked.
    now = now.addSecs(3600);
    if (lc.locked)
        now = a.lockedUntil.addSecs(-1);

    const LoginOutcome out = accounts->Login(QString::fromUtf8(lc.user), QString::fromUtf8(lc.password));
    EXPECT_EQ(out.result, lc.expected);
    // Only Ok and MustChangePassword hand back the user.
    EXPECT_EQ(out.user.has_value(), lc.expected == LoginResult::Ok || lc.expected == LoginResult::MustChangePassword);
    const UserRecord after = stored(QStringLiteral("anna"));
    EXPECT_EQ(after.failedAttempts, lc.failuresAfter);
    // lastLogin is written exactly when the attempt succeeds.
    EXPECT_EQ(after.lastLogin.isValid(), out.user.has_value());
    if (out.user) {
        EXPECT_EQ(after.lastLogin, now);
    }
    EXPECT_TRUE(log.contains(QString::fromUtf8(lc.logFragment))) << log.lines().join('\n').toStdString();
    // No log line may carry the hash's scheme name or the plain password.
    for (const QString& l : log.lines())
        EXPECT_FALSE(l.contains(QStringLiteral("argon2")) || l.contains(Good)) << l.toStdString();
}

// An unknown name still answers WrongPassword but leaves anna's count at 2; the locked and
// disabled cases keep it at 2 even with the right password, and MustChange succeeds and resets it
// to 0 like Ok.
const LoginCase LoginCases[] = {
    {"RightPassword", "anna", "Korte-Alma-42", false, false, false, LoginResult::Ok, 0, "Bejelentkezett: anna (engineer)"},
    {"NameInAnotherCase", "Anna", "Korte-Alma-42", false, false, false, LoginResult::Ok, 0, "Bejelentkezett: anna"},
    {"WrongPassword", "anna", "korte-alma-42", false, false, false, LoginResult::WrongPassword, 3,
     "Sikertelen bejelentkezés: anna (3. egymást követő hiba)"},
    {"UnknownName", "annamaria", "Korte-Alma-42", false, false, false, LoginResult::WrongPassword, 2,
     "Sikertelen bejelentkezés ismeretlen névvel: annamaria"},
    {"Locked", "anna", "Korte-Alma-42", true, false, false, LoginResult::Locked, 2,
     "Bejelentkezési kísérlet a zárolt anna fiókkal"},
    {"Disabled", "anna", "Korte-Alma-42", false, true, false, LoginResult::Disabled, 2,
     "Bejelentkezési kísérlet a letiltott anna fiókkal."},
    {"MustChange", "anna", "Korte-Alma-42", false, false, true, LoginResult::MustChangePassword, 0,
     "Bejelentkezett: anna"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Login,
                         ::testing::Combine(::testing::Values(DbEngine::LocalFile, DbEngine::PostgreSql),
                                            ::testing::ValuesIn(LoginCases)),
                         [](const auto& info) {
                             return std::string(EngineName(std::get<0>(info.param))) + "_"
                                 + std::get<1>(info.param).name;
                         });

TEST_P(AccountsTest, FiveFailuresLockTheAccountForFifteenMinutes)
{
    QString error;
    ASSERT_TRUE(accounts->AddUser(QStringLiteral("anna"), {}, Role::Operator, Good, false, &error));
    // Four failures 10 s apart stay under the default limit of five.
    for (int i = 1; i <= 4; ++i) {
        const LoginOutcome out = accounts->Login(QStringLiteral("anna"), QStringLiteral("rossz jelszó"));
        EXPECT_EQ(out.result, LoginResult::WrongPassword);
        EXPECT_FALSE(out.lockedNow);
        now = now.addSecs(10);
    }
    const LoginOutcome fifth = accounts->Login(QStringLiteral("anna"), QStringLiteral("rossz jelszó"));
    EXPECT_TRUE(fifth.lockedNow);
    // The lock runs 15 × 60 = 900 s from the time of the fifth failure.
    EXPECT_EQ(fifth.lockedUntil, now.addSecs(15 * 60));
    EXPECT_TRUE(log.contains(QStringLiteral("A(z) anna fiókot 5 sikertelen bejelentkezés után 15 percre zároltam.")));
    EXPECT_FALSE(warningPanel().memo().filter(QStringLiteral("zároltam")).isEmpty()) << "shown on the warning panel";
    const QDateTime lockedAt = now;

    // The right password does not open it before the time is up...
    now = lockedAt.addSecs(15 * 60 - 1);
    EXPECT_EQ(accounts->Login(QStringLiteral("anna"), Good).result, LoginResult::Locked);
    // ...and does at the minute.
    now = lockedAt.addSecs(15 * 60);
    // At exactly 900 s the right password opens the account, and success clears both the count and
    // the lock time.
    EXPECT_EQ(accounts->Login(QStringLiteral("anna"), Good).result, LoginResult::Ok);
    EXPECT_EQ(stored(QStringLiteral("anna")).failedAttempts, 0);
    EXPECT_FALSE(stored(QStringLiteral("anna")).lockedUntil.isValid());
}

TEST_P(AccountsTest, FailuresAndLockoutAreSettings)
{
    // With a limit of 2 and 3 minutes, the second failure locks for 180 s.
    WriteGlobalSetting(*c, QStringLiteral("Login_max_failures"), QStringLiteral("2"));
    WriteGlobalSetting(*c, QStringLiteral("Login_lockout_minutes"), QStringLiteral("3"));
    makeAccounts();
    QString error;
    ASSERT_TRUE(accounts->AddUser(QStringLiteral("anna"), {}, Role::Operator, Good, false, &error));
    accounts->Login(QStringLiteral("anna"), QStringLiteral("rossz jelszó"));
    const LoginOutcome second = accounts->Login(QStringLiteral("anna"), QStringLiteral("rossz jelszó"));
    EXPECT_TRUE(second.lockedNow);
    EXPECT_EQ(second.lockedUntil, now.addSecs(180));
    // At the moment the lock expires, a wrong password counts as the first failure of a new run:
    // the count is 1 and there is no lock.
    now = now.addSecs(180);
    // After the lockout a single failure does not lock again.
    EXPECT_EQ(accounts->Login(QStringLiteral("anna"), QStringLiteral("rossz jelszó")).lockedNow, false);
    EXPECT_EQ(stored(QStringLiteral("anna")).failedAttempts, 1);
}

TEST_P(AccountsTest, AdministratorsChangesAndTheUsersOwnPassword)
{
    QString error;
    ASSERT_TRUE(accounts->AddUser(QStringLiteral("anna"), {}, Role::Operator, Good, false, &error));
    // A password set by the administrator is temporary, so logging in with it answers
    // MustChangePassword.
    ASSERT_TRUE(accounts->ResetPassword(QStringLiteral("anna"), QStringLiteral("Ideiglenes-1"), &error));
    EXPECT_EQ(accounts->Login(QStringLiteral("anna"), QStringLiteral("Ideiglenes-1")).result,
              LoginResult::MustChangePassword);
    // The new password must differ from the current one.
    EXPECT_FALSE(accounts->ChangePassword(QStringLiteral("anna"), QStringLiteral("Ideiglenes-1"), &error));
    EXPECT_EQ(error, QStringLiteral("Az új jelszó nem lehet azonos a régivel."));
    ASSERT_TRUE(accounts->ChangePassword(QStringLiteral("anna"), QStringLiteral("Szilva-Barack-7"), &error));
    EXPECT_EQ(accounts->Login(QStringLiteral("anna"), QStringLiteral("Szilva-Barack-7")).result, LoginResult::Ok);
    ASSERT_TRUE(accounts->SetRole(QStringLiteral("anna"), Role::Administrator, &error));
    EXPECT_EQ(stored(QStringLiteral("anna")).role, Role::Administrator);
    ASSERT_TRUE(accounts->SetDisabled(QStringLiteral("anna"), true, &error));
    EXPECT_EQ(accounts->Login(QStringLiteral("anna"), QStringLiteral("Szilva-Barack-7")).result, LoginResult::Disabled);
    // Disabling keeps the row.
    EXPECT_EQ(UserTable(*c).All().size(), 1) << "disabled, never deleted";
    // An unknown name fails, and the error text includes the name asked for.
    EXPECT_FALSE(accounts->SetRole(QStringLiteral("nobody"), Role::Viewer, &error));
    EXPECT_EQ(error, QStringLiteral("Nincs ilyen nevű felhasználó: nobody"));
}

TEST_P(AccountsTest, NoHashReachesTheLogsEvenWithTheSqlLogOn)
{
    // Turns the SQL log on and points it at the test's home folder, where sqlLog reads it.
    shellState().LOG_SQL = true;
    shellState().LogFolder = home.path();
    QString error;
    ASSERT_TRUE(accounts->AddUser(QStringLiteral("anna"), {}, Role::Operator, Good, false, &error));
    accounts->Login(QStringLiteral("anna"), QStringLiteral("rossz jelszó"));
    accounts->Login(QStringLiteral("anna"), Good);
    ASSERT_TRUE(accounts->ChangePassword(QStringLiteral("anna"), QStringLiteral("Szilva-Barack-7"), &error));
    const QString hash = stored(QStringLiteral("anna")).passwordHash;
    ASSERT_FALSE(hash.isEmpty());
    // Proves the SQL log was really written; otherwise the absence checks below would show
    // nothing.
    EXPECT_TRUE(sqlLog().contains(QStringLiteral("Global_settings"))) << "the SQL log was written";
    const QString everything = log.lines().join('\n') + sqlLog();
    EXPECT_FALSE(everything.contains(QStringLiteral("$argon2id$")));
    // section(-1) takes the text after the last '$', the hash's final field, which must not appear
    // either.
    EXPECT_FALSE(everything.contains(hash.section(u'$', -1)));
    EXPECT_FALSE(everything.contains(Good));
    EXPECT_FALSE(everything.contains(QStringLiteral("Szilva-Barack-7")));
}

CVX_BOTH_ENGINES(AccountsTest);

} // namespace
} // namespace cvx::test
