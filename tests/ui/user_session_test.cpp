// Signing in at the desktop and the idle lock, on virtual time.
#include "store_test_support.h"
#include "test_support.h"

#include "platform/manual_time_service.h"
#include "shell/catalogue.h"
#include "shell/shell_state.h"
#include "shell/warnings.h"
#include "store/schema_additions.h"
#include "ui/models/main_menu.h"
#include "ui/models/user_session.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace cvx::test {
namespace {

// Every sign-in meant to succeed uses this password; failed attempts use a different string.
const QString Password = QStringLiteral("Korte-Alma-42");

class UserSessionTest : public ::testing::Test {
protected:
    // Hungarian is selected so the messages compared below are the Hungarian ones; the accounts
    // read the fixture's manual clock, so advancing time drives their lockouts.
    void SetUp() override
    {
        resetShellState();
        warningPanel().reset();
        Catalogue::instance().select(Catalogue::Hungarian);
        ASSERT_TRUE(db.ok());
        BuildFresh(db);
        c = db.open();
        ASSERT_TRUE(UpgradeAdditions(*c));
        accounts = std::make_unique<Accounts>(*c, [this] { return time.localNow().toUTC(); }, password::MinimumCost());
        QString error;
        // anna is the only account, an engineer; each test signs in as her.
        ASSERT_TRUE(accounts->AddUser(QStringLiteral("anna"), {}, Role::Engineer, Password, false, &error));
    }
    void TearDown() override
    {
        warningPanel().reset();
        resetShellState();
    }

    TempHome home;
    CapturedMainLog log;
    TestDatabase db{DbEngine::LocalFile};
    std::unique_ptr<TpSQLConnection> c;
    std::unique_ptr<Accounts> accounts;
    ManualTimeService time;
    // The session shares the same manual clock, so its idle lock follows time.advance.
    UserSession session{time};
};

TEST_F(UserSessionTest, WithoutAccountsNobodySignsInAndTheRoleRulesNothing)
{
    // Until SetRequired, nothing locks and there is no role, so even a role-guarded command such
    // as the move to PostgreSQL stays allowed.
    EXPECT_FALSE(session.Locked());
    EXPECT_EQ(session.EffectiveRole(), std::nullopt);
    EXPECT_TRUE(MenuAllowedByRole(MenuCommand::MoveToPostgreSql, session.EffectiveRole()));
}

TEST_F(UserSessionTest, WithAccountsTheProgramIsLockedUntilSomeoneSignsIn)
{
    QSignalSpy changed(&session, &UserSession::changed);
    // Requiring sign-in locks at once; while locked the effective role is viewer.
    session.SetRequired(true);
    EXPECT_TRUE(session.Locked());
    EXPECT_EQ(session.EffectiveRole(), Role::Viewer);
    const UserSession::Attempt wrong = session.SignIn(*accounts, QStringLiteral("anna"), QStringLiteral("rossz jelszó"));
    EXPECT_EQ(wrong.result, LoginResult::WrongPassword);
    EXPECT_EQ(wrong.message, QStringLiteral("Hibás felhasználónév vagy jelszó."));
    EXPECT_TRUE(session.Locked());
    const UserSession::Attempt right = session.SignIn(*accounts, QStringLiteral("anna"), Password);
    EXPECT_EQ(right.result, LoginResult::Ok);
    EXPECT_TRUE(right.message.isEmpty());
    EXPECT_FALSE(session.Locked());
    EXPECT_EQ(session.EffectiveRole(), Role::Engineer);
    // At least two changes: requiring sign-in and the successful sign-in; the wrong attempt may
    // also emit.
    EXPECT_GE(changed.count(), 2);
    session.SignOut();
    EXPECT_TRUE(session.Locked());
    EXPECT_TRUE(log.contains(QStringLiteral("Kijelentkezett: anna")));
}

TEST_F(UserSessionTest, TheProgramLocksAfterTheIdleTimeAndInputPostponesIt)
{
    session.SetRequired(true);
    session.SetIdleLockMinutes(15);
    ASSERT_EQ(session.SignIn(*accounts, QStringLiteral("anna"), Password).result, LoginResult::Ok);
    // Idle limit 15 minutes, input at 10 minutes, so the lock is due at 25 minutes: 24:59.999 is
    // still open, 25:00 locks.
    time.advance(10 * 60000);
    session.Activity();
    time.advance(15 * 60000 - 1);
    EXPECT_FALSE(session.Locked()) << "input ten minutes in moved the lock";
    time.advance(1);
    EXPECT_TRUE(session.Locked());
    EXPECT_EQ(session.EffectiveRole(), Role::Viewer);
    EXPECT_TRUE(log.contains(QStringLiteral("anna kijelentkeztetve: a program 15 perc tétlenség után zárolta magát.")));
}

TEST_F(UserSessionTest, TheLockoutMessageTellsHowLong)
{
    session.SetRequired(true);
    UserSession::Attempt a;
    // The fifth wrong password triggers the lockout, and its message gives the 15-minute length.
    for (int i = 0; i < 5; ++i)
        a = session.SignIn(*accounts, QStringLiteral("anna"), QStringLiteral("rossz jelszó"));
    EXPECT_EQ(a.message, QStringLiteral("Túl sok sikertelen kísérlet: a fiók 15 percre zárolva."));
    // During the lockout even the right password is refused, with a message that starts with the
    // lock notice.
    a = session.SignIn(*accounts, QStringLiteral("anna"), Password);
    EXPECT_EQ(a.result, LoginResult::Locked);
    EXPECT_TRUE(a.message.startsWith(QStringLiteral("A fiók zárolva van ")));
    // Exactly 15 minutes after the lockout, the right password is accepted again.
    time.advance(15 * 60000);
    EXPECT_EQ(session.SignIn(*accounts, QStringLiteral("anna"), Password).result, LoginResult::Ok);
}

} // namespace
} // namespace cvx::test

// ------------------------------------------------------------------ the window "Felhasználók"

#include "ui/models/users_model.h"

#include <QAbstractItemModelTester>

namespace cvx::test {
namespace {

class UsersModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetShellState();
        Catalogue::instance().select(Catalogue::Hungarian);
        ASSERT_TRUE(db.ok());
        BuildFresh(db);
        c = db.open();
        ASSERT_TRUE(UpgradeAdditions(*c));
        // This model test uses the real clock, since nothing here depends on time.
        accounts = std::make_unique<Accounts>(*c, [] { return QDateTime::currentDateTimeUtc(); },
                                              password::MinimumCost());
        model = std::make_unique<UsersModel>(*accounts);
        // The Fatal tester checks the model's structure after every change and stops the test at
        // the first inconsistency.
        tester = std::make_unique<QAbstractItemModelTester>(model.get(),
                                                            QAbstractItemModelTester::FailureReportingMode::Fatal);
    }
    void TearDown() override { resetShellState(); }

    TempHome home;
    CapturedMainLog log;
    TestDatabase db{DbEngine::LocalFile};
    std::unique_ptr<TpSQLConnection> c;
    std::unique_ptr<Accounts> accounts;
    std::unique_ptr<UsersModel> model;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

TEST_F(UsersModelTest, TheFirstAccountIsAnAdministratorWhoKeepsTheirPassword)
{
    // The first account must be an administrator; a rejected add leaves no row.
    EXPECT_EQ(model->AddUser(QStringLiteral("anna"), {}, Role::Operator, Password),
              QStringLiteral("Az első felhasználó csak adminisztrátor lehet."));
    EXPECT_EQ(model->rowCount(), 0);
    EXPECT_EQ(model->AddUser(QStringLiteral("admin"), QStringLiteral("Kiss Péter"), Role::Administrator, Password),
              QString());
    ASSERT_EQ(model->rowCount(), 1);
    EXPECT_FALSE(model->User(0).mustChangePassword);
    EXPECT_EQ(model->data(model->index(0, UsersModel::RoleColumn)).toString(), QStringLiteral("adminisztrátor"));
    EXPECT_EQ(model->data(model->index(0, UsersModel::StateColumn)).toString(), QStringLiteral("aktív"));
    // Later accounts choose their own password at their first login.
    EXPECT_EQ(model->AddUser(QStringLiteral("bela"), {}, Role::Viewer, QStringLiteral("Ideiglenes-99")), QString());
    ASSERT_EQ(model->rowCount(), 2);
    EXPECT_EQ(model->data(model->index(1, UsersModel::StateColumn)).toString(), QStringLiteral("jelszót kell cserélnie"));
    EXPECT_EQ(model->headerData(UsersModel::LastLoginColumn, Qt::Horizontal).toString(),
              QStringLiteral("Utolsó bejelentkezés"));
}

TEST_F(UsersModelTest, TheLastAdministratorCannotBeDisabledOrDemotedAndNobodyIsDeleted)
{
    ASSERT_EQ(model->AddUser(QStringLiteral("admin"), {}, Role::Administrator, Password), QString());
    ASSERT_EQ(model->AddUser(QStringLiteral("bela"), {}, Role::Operator, QStringLiteral("Ideiglenes-99")), QString());
    // With one active administrator, both disabling and demoting are refused, and the role stays
    // as it was.
    EXPECT_EQ(model->SetDisabled(0, true), QStringLiteral("Az utolsó aktív adminisztrátort nem lehet letiltani vagy "
                                                          "más szerepkörbe tenni."));
    EXPECT_FALSE(model->SetRole(0, Role::Engineer).isEmpty());
    EXPECT_EQ(model->User(0).role, Role::Administrator);
    // Promoting bela makes a second administrator, so disabling admin becomes allowed.
    EXPECT_EQ(model->SetRole(1, Role::Administrator), QString());
    EXPECT_EQ(model->SetDisabled(0, true), QString()) << "another administrator remains";
    EXPECT_TRUE(model->User(0).disabled);
    EXPECT_EQ(model->data(model->index(0, UsersModel::StateColumn)).toString(), QStringLiteral("letiltva"));
    // Disabling only marks an account; the rows stay.
    EXPECT_EQ(model->rowCount(), 2);
    EXPECT_EQ(model->SetDisabled(0, false), QString());
    EXPECT_FALSE(model->User(0).disabled);
}

} // namespace
} // namespace cvx::test
