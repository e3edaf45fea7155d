// "--add-user" of the real program on both engines: the password from standard input,
// the rules, the role, a name taken twice; the hash never printed.
#include "../store/store_test_support.h"

#include "store/accounts.h"
#include "store/users.h"
#include "corvalux_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace cvx::test {
namespace {

// Each test in this suite runs once for every engine listed in the instantiation at the bottom,
// against its own TestDatabase.
class AddUserCommand : public ::testing::TestWithParam<DbEngine> {};

TEST_P(AddUserCommand, AddsTheFirstAdministratorFromStandardInput)
{
    CVX_REQUIRE_ENGINE(GetParam());
    TestDatabase db(GetParam());
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    // The fresh database has no users yet: the single-user count checked at the end depends on
    // that.
    BuildFresh(db);
    CorvaluxProcess program(db.connectionString());

    const QStringList add = {"--add-user", "admin", "--role", "administrator", "--full-name", "Kiss Péter",
                             "--password-stdin"};
    // "rovid" has five characters, so the length rule refuses it with exit code 1 and the
    // Hungarian message for at least 10 characters.
    EXPECT_EQ(program.run(add, "rovid\n"), 1) << program.output().toStdString();
    EXPECT_TRUE(program.output().contains(QStringLiteral("legalább 10 karakter"))) << program.output().toStdString();
    // The password is read from standard input including its newline. Neither the stored hash
    // (argon2) nor the password itself may show up in the output.
    EXPECT_EQ(program.run(add, "Hosszu-Jelszo-2026\n"), 0) << program.output().toStdString();
    EXPECT_FALSE(program.output().contains(QStringLiteral("argon2")));
    EXPECT_FALSE(program.output().contains(QStringLiteral("Hosszu-Jelszo-2026")));
    // The same name a second time is refused with 1, and the first account stays the only one.
    EXPECT_EQ(program.run(add, "Hosszu-Jelszo-2026\n"), 1) << "the name is taken";
    // An unknown role is a usage error (2), unlike a refused request (1).
    EXPECT_EQ(program.run({"--add-user", "bela", "--role", "boss", "--password-stdin"}, "Hosszu-Jelszo-2026\n"), 2);
    EXPECT_EQ(program.run({"--role", "viewer"}), 2) << "a modifier alone starts nothing";

    auto c = db.open();
    const auto admin = UserTable(*c).Find(QStringLiteral("admin"));
    ASSERT_TRUE(admin.has_value());
    EXPECT_EQ(admin->role, Role::Administrator);
    EXPECT_EQ(admin->fullName, QStringLiteral("Kiss Péter"));
    EXPECT_FALSE(admin->mustChangePassword);
    EXPECT_EQ(UserTable(*c).All().size(), 1);
    // Login is given the current UTC time through this clock function.
    Accounts accounts(*c, [] { return QDateTime::currentDateTimeUtc(); });
    EXPECT_EQ(accounts.Login(QStringLiteral("admin"), QStringLiteral("Hosszu-Jelszo-2026")).result, LoginResult::Ok);
}

// The name generator gives each instantiated test its engine name as a suffix.
INSTANTIATE_TEST_SUITE_P(Engines, AddUserCommand, ::testing::Values(DbEngine::LocalFile, DbEngine::PostgreSql),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

} // namespace
} // namespace cvx::test
