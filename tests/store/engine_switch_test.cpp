// One connection object moved from the local file to a server and back, as the main
// connection is when the user chooses another database: each open reaches the engine its
// string names.

#include "store_fixture.h"

#include "store/sql_query.h"

#include <QDir>
#include <QFileInfo>

namespace cvx::test {
namespace {

TEST_F(StoreTest, AConnectionMovedBetweenEnginesOpensTheEngineItsStringNames)
{
    CVX_REQUIRE_ENGINE(DbEngine::PostgreSql);
    TestDatabase local(DbEngine::LocalFile);
    TestDatabase server(DbEngine::PostgreSql);
    ASSERT_TRUE(local.ok() && server.ok()) << server.error().toStdString();
    const QString serverName = PostgreSqlAddress(server.connectionString()).database;

    TpSQLConnection c(QStringLiteral("conMain"));
    c.ConnectionString = local.connectionString();
    ASSERT_TRUE(c.Open());
    EXPECT_EQ(Scalar(c, QStringLiteral("SELECT sqlite_version() IS NOT NULL")).toInt(), 1);
    c.Close();

    c.ConnectionString = server.connectionString();
    QString error;
    ASSERT_TRUE(c.Open(&error)) << error.toStdString();
    EXPECT_EQ(Scalar(c, QStringLiteral("SELECT current_database()")).toString(), serverName);
    EXPECT_FALSE(QFileInfo::exists(QDir::current().filePath(serverName))) << "no local file named after the server's database";
    c.Close();

    c.ConnectionString = local.connectionString();
    ASSERT_TRUE(c.Open());
    EXPECT_EQ(Scalar(c, QStringLiteral("SELECT sqlite_version() IS NOT NULL")).toInt(), 1);
}

} // namespace
} // namespace cvx::test
