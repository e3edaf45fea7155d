// The web console's tables on both engines: made by the additions' upgrade under a
// version key of their own, sessions that stay ended, and API tokens of which only a
// hash is stored, made and revoked with their audit rows.

#include "store/audit_trail.h"
#include "store/db_check.h"
#include "store/schema_additions.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"
#include "store/web_sessions.h"
#include "store_fixture.h"

namespace cvx::test {
namespace {

// Each test starts from a fresh database on its engine with the current schema. CheckDatabase runs
// on it before the test's connection opens, and the tests then expect the web console tables to
// exist.
class WebConsoleTables : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // On a skip or fail this returns from SetUp, so db and c are never made and the test body
        // does not run.
        CVX_REQUIRE_ENGINE(engine());
        db = std::make_unique<TestDatabase>(engine());
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
        ASSERT_TRUE(CheckDatabase(db->connectionString()));
        c = db->open();
        actor = AuditActor{QStringLiteral("anna"), QStringLiteral("operator"), QStringLiteral("10.0.0.7"),
                           AuditChannel::Web, {}, {}};
    }

    // Collects the whole audit trail from position 0; the callback appends each row and returns
    // true.
    QList<AuditRow> rows()
    {
        QList<AuditRow> out;
        QString error;
        EXPECT_TRUE(ReadAuditRows(*c, 0, [&](const AuditRow& r) { out.append(r); return true; }, &error))
            << error.toStdString();
        return out;
    }

    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<TpSQLConnection> c;
    AuditActor actor;
    // A fixed UTC time lets stored and read-back times be compared exactly.
    QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);
};

TEST_P(WebConsoleTables, AreAnAdditionOfTheirOwnAndTheStepRunsAgainHarmlessly)
{
    EXPECT_TRUE(HasWebConsoleTables(*c));
    EXPECT_EQ(StoredAdditionVersion(*c, WebConsoleVersionKey), CurrentWebConsoleVersion);
    const auto columns = SchemaColumns(*c);
    EXPECT_TRUE(columns.at(QStringLiteral("web_session")).count(QStringLiteral("token_hash")));
    EXPECT_TRUE(columns.at(QStringLiteral("api_token")).count(QStringLiteral("revoked")));
    // Running the creation step again on existing tables must succeed and change nothing.
    EXPECT_TRUE(CreateWebConsoleTables(*c)) << "a step run again finds its tables and leaves them";
}

TEST_P(WebConsoleTables, ASessionIsFoundByItsHashAndStaysEnded)
{
    const QString token = NewSecret();
    // 32 bytes in an encoding of 4 characters per 3 bytes need at least 43 characters (32 × 4 / 3
    // ≈ 42.7).
    ASSERT_GE(token.size(), 43) << "32 random bytes";
    EXPECT_NE(token, NewSecret());
    WebSession s;
    s.tokenHash = SecretHash(token);
    s.userId = 3;
    s.userName = QStringLiteral("anna");
    s.csrfToken = NewSecret();
    s.created = s.lastSeen = now;
    s.remoteAddress = QStringLiteral("10.0.0.7");
    WebSessionTable t(*c);
    QString error;
    ASSERT_TRUE(t.Insert(s, &error)) << error.toStdString();
    EXPECT_GT(s.id, 0);
    // Find is given the raw token here; only its hash is stored, so the search finds nothing.
    EXPECT_FALSE(t.Find(token)) << "the token itself is not stored";
    auto found = t.Find(SecretHash(token));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->userName, QStringLiteral("anna"));
    EXPECT_EQ(found->csrfToken, s.csrfToken);
    EXPECT_FALSE(found->ended.isValid());

    ASSERT_TRUE(t.Touch(s.id, now.addSecs(60)));
    EXPECT_EQ(t.Find(SecretHash(token))->lastSeen, now.addSecs(60));
    ASSERT_TRUE(t.End(s.id, now.addSecs(120)));
    // A second End reports success, but the check below shows it does not move the end time.
    ASSERT_TRUE(t.End(s.id, now.addSecs(500)));
    EXPECT_EQ(t.Find(SecretHash(token))->ended, now.addSecs(120)) << "the first end stands";
}

TEST_P(WebConsoleTables, ATokenIsStoredHashedShownOnceAndItsLifeIsAudited)
{
    ApiTokenTable t(*c);
    QString secret, error;
    ApiToken made;
    ASSERT_TRUE(t.Create(3, QStringLiteral("anna"), QStringLiteral("nightly script"), actor, now, &secret, &made, &error))
        << error.toStdString();
    EXPECT_FALSE(secret.isEmpty());
    const QVariant stored = Scalar(*c, QStringLiteral("SELECT Token_hash FROM Api_token"));
    EXPECT_EQ(stored.toString(), SecretHash(secret));
    EXPECT_NE(stored.toString(), secret);
    auto inForce = t.FindInForce(secret);
    ASSERT_TRUE(inForce);
    EXPECT_EQ(inForce->userName, QStringLiteral("anna"));
    // One extra character changes the hash, so no token matches.
    EXPECT_FALSE(t.FindInForce(secret + QStringLiteral("x")));

    ASSERT_TRUE(t.Revoke(made.id, actor, now.addSecs(60), &error)) << error.toStdString();
    EXPECT_FALSE(t.FindInForce(secret)) << "a revoked token opens nothing";
    EXPECT_TRUE(t.OfUser(3).first().revoked.isValid());
    // An id with no token behind it must make Revoke fail.
    EXPECT_FALSE(t.Revoke(made.id + 100, actor, now, &error)) << "no such token";

    const QList<AuditRow> trail = rows();
    QStringList actions;
    // Every row of the trail is checked: each one comes from the web channel with the actor's
    // address, and none holds the secret or its hash as a value.
    for (const AuditRow& r : trail) {
        EXPECT_EQ(r.channel, QStringLiteral("web"));
        EXPECT_EQ(r.computer, QStringLiteral("10.0.0.7"));
        EXPECT_EQ(r.objectKind, QStringLiteral("Api_token"));
        EXPECT_FALSE(r.newValue.contains(secret)) << "the secret never reaches the trail";
        EXPECT_NE(r.newValue, SecretHash(secret)) << "nor its hash";
        actions << r.action + u':' + r.field;
    }
    EXPECT_TRUE(actions.contains(QStringLiteral("insert:Label")));
    EXPECT_TRUE(actions.contains(QStringLiteral("insert:Token_hash")));
    EXPECT_TRUE(actions.contains(QStringLiteral("update:Revoked")));
}

CVX_BOTH_ENGINES(WebConsoleTables);

} // namespace
} // namespace cvx::test
