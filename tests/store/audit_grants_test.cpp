// The grants the administrator's guide gives for PostgreSQL, tried for real: the
// program's login appends to the audit trail (its chain lock needs no privilege on the
// table) and reads it back, but cannot UPDATE, DELETE or TRUNCATE its rows.

#include "store/audit_verify.h"
#include "store/connection_string.h"
#include "store/db_check.h"
#include "store/sql_connection.h"
#include "store/sql_ops.h"
#include "store/sql_query.h"
#include "store_fixture.h"

#include <QRegularExpression>
#include <QUuid>

namespace cvx::test {
namespace {

class AuditGrants : public StoreTest {};

TEST_F(AuditGrants, TheProgramsLoginAppendsButCannotChangeOrDeleteRows)
{
    CVX_REQUIRE_ENGINE(DbEngine::PostgreSql);
    TestDatabase db(DbEngine::PostgreSql);
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    BuildFresh(db);
    ASSERT_TRUE(CheckDatabase(db.connectionString()));
    const QString login = QStringLiteral("cvx_rec_") + QUuid::createUuid().toString(QUuid::Id128).left(12);
    // The statements of the README's "Users, roles and the audit trail", for this login.
    db.execOne(QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD 'Recorder-Pass-2026'").arg(login));
    db.exec(QStringLiteral("GRANT USAGE ON SCHEMA public TO %1;"
                           "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO %1;"
                           "GRANT USAGE, SELECT, UPDATE ON ALL SEQUENCES IN SCHEMA public TO %1;"
                           "REVOKE UPDATE, DELETE, TRUNCATE ON Audit_trail FROM %1")
                .arg(login));
    // The test server's string with this login in place of the administrator's.
    QString cs = db.connectionString();
    cs.remove(QRegularExpression(QStringLiteral("(User ID|Password)=(\"[^\"]*\"|[^;]*);?"),
                                 QRegularExpression::CaseInsensitiveOption));
    cs = AppendConnectionValue(AppendConnectionValue(cs, QStringLiteral("User ID"), login), QStringLiteral("Password"),
                               QStringLiteral("\"Recorder-Pass-2026\""));
    {
        TpSQLConnection c(QStringLiteral("conRecorder"));
        c.ConnectionString = cs;
        c.LoginPrompt = false;
        QString error;
        ASSERT_TRUE(c.Open(&error)) << error.toStdString();
        const AuditActor actor = LocalActor(AuditChannel::Master);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(RecordAudit(c, actor, QDateTime::fromSecsSinceEpoch(1772400000 + i, Qt::UTC),
                                    {{QStringLiteral("login"), QStringLiteral("User"), QString::number(i), {}, {}, {}, {}}},
                                    &error))
                << error.toStdString();
        const struct {
            const char* name;
            const char* sql;
        } refused[] = {
            {"update", "UPDATE Audit_trail SET New_value = 'x' WHERE Audit_id = 2"},
            {"delete", "DELETE FROM Audit_trail WHERE Audit_id = 3"},
            {"truncate", "TRUNCATE Audit_trail"},
        };
        for (const auto& r : refused) {
            SCOPED_TRACE(r.name);
            TpSQLCommand cmd(&c, QString::fromLatin1(r.sql));
            QString failure;
            EXPECT_FALSE(cmd.Execute(nullptr, &failure));
            EXPECT_TRUE(failure.contains(QStringLiteral("permission denied"))) << failure.toStdString();
        }
        // The login still changes what a person changes elsewhere.
        TpSQLCommand other(&c, QStringLiteral("UPDATE Global_settings SET Cfg_value = Cfg_value WHERE Cfg_key = 'x'"));
        EXPECT_TRUE(other.Execute(nullptr, &error)) << error.toStdString();
        AuditVerifyReport report;
        ASSERT_TRUE(VerifyAudit(c, std::nullopt, report, &error)) << error.toStdString();
        EXPECT_TRUE(report.whole());
        EXPECT_EQ(report.chain.rows, 3);
    }
    db.exec(QStringLiteral("DROP OWNED BY %1").arg(login));
    db.execOne(QStringLiteral("DROP ROLE %1").arg(login));
}

} // namespace
} // namespace cvx::test
