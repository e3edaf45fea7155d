// The audit trail's chain and its one way in for changes, on both engines: a change and
// its rows commit together or not at all, secrets stay out, and a row edited, deleted or
// inserted by hand breaks the chain where it happened.

#include "store/audit_query.h"
#include "store/audit_trail.h"
#include "store/db_check.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"
#include "store_fixture.h"

namespace cvx::test {
namespace {

// Fixture for each test: a freshly built database on the engine under test, checked and holding
// the audit table, and one actor whose user, role, computer, channel and reason every audited
// change is recorded under.
class AuditTrail : public EngineTest {
protected:
    // The engine check comes before anything is created, so a skipped engine leaves no database
    // behind. The table must exist after the build because most tests read the trail back.
    void SetUp() override
    {
        EngineTest::SetUp();
        CVX_REQUIRE_ENGINE(engine());
        db = std::make_unique<TestDatabase>(engine());
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
        ASSERT_TRUE(CheckDatabase(db->connectionString()));
        c = db->open();
        ASSERT_TRUE(HasAuditTable(*c));
        actor.user = QStringLiteral("anna");
        actor.role = QStringLiteral("engineer");
        actor.computer = QStringLiteral("desk-1");
        actor.channel = AuditChannel::Desktop;
        actor.reason = QStringLiteral("new rack");
    }

    // Inserts one Probe row through RunAudited, so the row and its audit entry go in one
    // transaction. The new Probe_id comes back through key; if the insert failed, key stays empty
    // and toInt gives 0. EXPECT rather than ASSERT is used because gtest's ASSERT only works in
    // functions returning void.
    int addProbe(const QString& name)
    {
        QVariant key;
        QString error;
        EXPECT_TRUE(RunAudited(*c, actor, now,
                               [&](AuditBatch& b, QString* e) {
                                   return b.InsertRow(QStringLiteral("Probe"), QStringLiteral("Probe_id"), name,
                                                      {{QStringLiteral("Probe_name"), name}}, &key, e);
                               },
                               &error))
            << error.toStdString();
        return key.toInt();
    }

    // Collects the rows in the order the reader hands them over. The tests index the result as
    // oldest first: the insert of the first change is r[0].
    QList<AuditRow> rows()
    {
        QList<AuditRow> out;
        QString error;
        EXPECT_TRUE(ReadAuditRows(*c, 0, [&](const AuditRow& r) { out.append(r); return true; }, &error))
            << error.toStdString();
        return out;
    }

    // A failed check is reported, but the default result is still returned so the caller's own
    // expectations run.
    AuditChainResult verify()
    {
        AuditChainResult r;
        QString error;
        EXPECT_TRUE(VerifyAuditChain(*c, r, &error)) << error.toStdString();
        return r;
    }

    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<TpSQLConnection> c;
    AuditActor actor;
    // The milliseconds are deliberate: a stored time is later compared to this value exactly, so
    // the trail must keep them.
    QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(2, 59, 30, 250), Qt::UTC);
};

// One insert and one update that changes two fields give three audit rows: the insert, then one
// row per changed field with its old and new value. Each row carries the actor's details.
TEST_P(AuditTrail, AChangeAndItsRowsCommitTogetherAndChainUp)
{
    const int probe = addProbe(QStringLiteral("Rack 1"));
    ASSERT_GT(probe, 0);
    QString error;
    // Each field change is given as field, old value and new value. The numbers 60 and 30 come
    // back from the trail as the texts "60" and "30".
    ASSERT_TRUE(RunAudited(*c, actor, now.addSecs(60),
                           [&](AuditBatch& b, QString* e) {
                               return b.UpdateRow(QStringLiteral("Probe"), QStringLiteral("Probe_id"), probe,
                                                  QStringLiteral("Rack 1"),
                                                  {{QStringLiteral("Probe_name"), QStringLiteral("Rack 1"),
                                                    QStringLiteral("Rack 1 top")},
                                                   {QStringLiteral("Recording_rate"), 60, 30}},
                                                  e);
                           },
                           &error))
        << error.toStdString();

    const QList<AuditRow> r = rows();
    ASSERT_EQ(r.size(), 3);
    EXPECT_EQ(r[0].action, QStringLiteral("insert"));
    EXPECT_EQ(r[0].objectId, QString::number(probe));
    EXPECT_EQ(r[0].newValue, QStringLiteral("Rack 1"));
    EXPECT_EQ(r[1].field, QStringLiteral("Probe_name"));
    EXPECT_EQ(r[1].oldValue, QStringLiteral("Rack 1"));
    EXPECT_EQ(r[1].newValue, QStringLiteral("Rack 1 top"));
    EXPECT_EQ(r[2].field, QStringLiteral("Recording_rate"));
    EXPECT_EQ(r[2].oldValue, QStringLiteral("60"));
    EXPECT_EQ(r[2].newValue, QStringLiteral("30"));
    for (const AuditRow& row : r) {
        EXPECT_EQ(row.user, QStringLiteral("anna"));
        EXPECT_EQ(row.role, QStringLiteral("engineer"));
        EXPECT_EQ(row.channel, QStringLiteral("desktop"));
        EXPECT_EQ(row.reason, QStringLiteral("new rack"));
    }
    EXPECT_EQ(r[1].time, now.addSecs(60));
    // The first row has no predecessor, so its link is empty. Each later row's link must equal the
    // hash of the row before it.
    EXPECT_TRUE(r[0].prevHash.isEmpty());
    EXPECT_EQ(r[1].prevHash, r[0].hash);
    EXPECT_EQ(r[2].prevHash, r[1].hash);
    EXPECT_EQ(r[2].hash.size(), 64);

    // The Probe row is read back to show that the change itself committed along with its audit
    // rows.
    auto q = c->NewQuery(QStringLiteral("SELECT Probe_name, Recording_rate FROM Probe WHERE Probe_id = :id"));
    q->SetParam(QStringLiteral("id"), probe);
    ASSERT_TRUE(q->Open());
    EXPECT_EQ(q->AsString(QStringLiteral("Probe_name")), QStringLiteral("Rack 1 top"));

    const AuditChainResult v = verify();
    EXPECT_EQ(v.rows, 3);
    EXPECT_FALSE(v.firstBreak.has_value());
}

// The insert succeeds before the UPDATE on a missing table fails, because && runs the steps in
// order. The test therefore shows that RunAudited undoes a step that had already worked, together
// with its audit row.
TEST_P(AuditTrail, AChangeThatFailsLeavesNeitherTheChangeNorARow)
{
    addProbe(QStringLiteral("Rack 1"));
    QString error;
    EXPECT_FALSE(RunAudited(*c, actor, now,
                            [&](AuditBatch& b, QString* e) {
                                return b.InsertRow(QStringLiteral("Probe"), QStringLiteral("Probe_id"),
                                                   QStringLiteral("Rack 2"), {{QStringLiteral("Probe_name"), QStringLiteral("Rack 2")}},
                                                   nullptr, e)
                                    && b.Execute(QStringLiteral("UPDATE No_such_table SET x = 1"), {}, e);
                            },
                            &error));
    EXPECT_FALSE(error.isEmpty());
    // Only the first probe's audit row is left.
    EXPECT_EQ(rows().size(), 1);
    auto q = c->NewQuery(QStringLiteral("SELECT COUNT(*) FROM Probe WHERE Probe_name = 'Rack 2'"));
    ASSERT_TRUE(q->Open());
    EXPECT_EQ(q->Value(0).toInt(), 0);
    // The connection is usable again and the chain goes on where it was.
    addProbe(QStringLiteral("Rack 3"));
    const QList<AuditRow> r = rows();
    ASSERT_EQ(r.size(), 2);
    // The next row gets id 2. The rolled-back attempt leaves neither a gap in the ids nor a break
    // in the links.
    EXPECT_EQ(r[1].id, 2);
    EXPECT_EQ(r[1].prevHash, r[0].hash);
}

// Both the old and the new secret are handed to RecordField. The trail must keep the placeholder
// AuditSecretText as the new value and leave the old value empty. The UPDATE gives the batch a
// statement to run, so it commits with the recorded field.
TEST_P(AuditTrail, SecretsAreRecordedAsChangedNeverTheirValue)
{
    QString error;
    ASSERT_TRUE(RunAudited(*c, actor, now,
                           [&](AuditBatch& b, QString* e) {
                               b.RecordField(QStringLiteral("update"), QStringLiteral("Global_settings"),
                                             QStringLiteral("SMTP_Password"), QString(), QStringLiteral("SMTP_Password"),
                                             QStringLiteral("old-secret"), QStringLiteral("new-secret"));
                               return b.Execute(QStringLiteral("UPDATE Global_settings SET Cfg_value = :v WHERE Cfg_key = 'none'"),
                                                {{QStringLiteral("v"), QStringLiteral("x")}}, e);
                           },
                           &error))
        << error.toStdString();
    const QList<AuditRow> r = rows();
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(r[0].newValue, AuditSecretText);
    EXPECT_TRUE(r[0].oldValue.isEmpty());
}

// One tampering case: the SQL run by hand, and the kind and id of the first break the chain check
// must report.
struct Tampering {
    const char* name;
    const char* sql;            // run by hand on the third of five rows
    AuditBreak::Kind kind;
    qint64 id;
};

// Five probes give audit rows 1 to 5. Editing a column of row 3, or its stored hash, is Changed at
// 3, and deleting it is Missing at 3. Moving ids 4 and 5 up by 100 leaves 4 Missing. A row 6 that
// copies row 5's hash as both its link and its own hash is Changed at 6: the link matches, but the
// hash does not match the row.
TEST_P(AuditTrail, RowsChangedDeletedOrInsertedByHandAreNamed)
{
    const Tampering cases[] = {
        {"value edited", "UPDATE Audit_trail SET New_value = 'Rack X' WHERE Audit_id = 3", AuditBreak::Changed, 3},
        {"user edited", "UPDATE Audit_trail SET User_name = 'bob' WHERE Audit_id = 3", AuditBreak::Changed, 3},
        {"row deleted", "DELETE FROM Audit_trail WHERE Audit_id = 3", AuditBreak::Missing, 3},
        {"hash recomputed by someone without the chain",
         "UPDATE Audit_trail SET Row_hash = '0000000000000000000000000000000000000000000000000000000000000000' "
         "WHERE Audit_id = 3",
         AuditBreak::Changed, 3},
        {"rows renumbered over a deleted one", "UPDATE Audit_trail SET Audit_id = Audit_id + 100 WHERE Audit_id >= 4",
         AuditBreak::Missing, 4},
        {"row appended with a copied link",
         "INSERT INTO Audit_trail (Audit_id, Audit_time, Action, Prev_hash, Row_hash) "
         "SELECT 6, Audit_time, 'insert', Row_hash, Row_hash FROM Audit_trail WHERE Audit_id = 5",
         AuditBreak::Changed, 6},
    };
    for (const Tampering& t : cases) {
        SCOPED_TRACE(t.name);
        // The connection is dropped before the database object it was opened on is replaced. Each
        // case starts from a fresh build, so one case's tampering never reaches the next.
        c.reset();
        db = std::make_unique<TestDatabase>(engine());
        BuildFresh(*db);
        ASSERT_TRUE(CheckDatabase(db->connectionString()));
        c = db->open();
        for (int i = 1; i <= 5; ++i)
            addProbe(QStringLiteral("Rack %1").arg(i));
        // The chain must verify clean before the SQL runs, so any break found afterwards comes
        // from that SQL.
        ASSERT_FALSE(verify().firstBreak.has_value());
        db->exec(QString::fromLatin1(t.sql));
        const AuditChainResult v = verify();
        ASSERT_TRUE(v.firstBreak.has_value());
        EXPECT_EQ(v.firstBreak->kind, t.kind);
        EXPECT_EQ(v.firstBreak->id, t.id);
    }
}

// 23 login rows go in under two users. Every filter (none, or either user) is read whole, then
// again in pages of 1, 4, exactly the whole size, and 100, each page starting after the last id
// seen. The paged ids must equal the whole read in the same order.
TEST_P(AuditTrail, PagesAfterARowReadTheFilteredTrailOldestFirstWithoutGapOrRepeat)
{
    QString error;
    for (int i = 0; i < 23; ++i) {
        AuditActor who = actor;
        // A nonzero i % 3 picks the first user, so i = 0, 3, …, 21 gives the second user 8 rows
        // and the first user 15. This is why the filtered minimum is 7.
        who.user = i % 3 ? QStringLiteral("anna") : QStringLiteral("vera");
        ASSERT_TRUE(RecordAudit(*c, who, now.addSecs(i), {{QStringLiteral("login"), QStringLiteral("User"), {}, who.user, {}, {}, {}}},
                                &error))
            << error.toStdString();
    }
    for (const QString& user : {QString(), QStringLiteral("anna"), QStringLiteral("vera")}) {
        AuditFilter f;
        f.user = user;
        QList<qint64> whole;
        ASSERT_TRUE(ReadFilteredAuditRows(*c, f, [&](const AuditRow& r) { whole.append(r.id); return true; }, &error));
        for (int pageRows : {1, 4, int(whole.size()), 100}) {
            QList<qint64> paged;
            QList<AuditRow> page;
            qint64 after = 0;
            int pages = 0;
            // Paging stops at the first page shorter than pageRows. For example, 8 rows in pages
            // of 4 take three reads: 4, 4, then an empty page. The pages counter stops a loop that
            // never ends.
            do {
                ASSERT_TRUE(ReadAuditRowsAfter(*c, f, after, pageRows, page, &error)) << error.toStdString();
                ASSERT_LE(page.size(), pageRows);
                for (const AuditRow& r : page) {
                    paged.append(r.id);
                    if (!user.isEmpty()) {
                        EXPECT_EQ(r.user, user);
                    }
                }
                if (!page.isEmpty())
                    after = page.last().id;
                ASSERT_LT(++pages, 100);
            } while (page.size() == pageRows);
            EXPECT_EQ(paged, whole) << user.toStdString() << " in pages of " << pageRows;
        }
        EXPECT_GE(whole.size(), user.isEmpty() ? 23 : 7);
    }
}

// With the audit table dropped, an audited insert still commits and returns a new key.
TEST_P(AuditTrail, ADatabaseWithoutTheTableStillTakesTheChange)
{
    db->exec(QStringLiteral("DROP TABLE Audit_trail"));
    ASSERT_FALSE(HasAuditTable(*c));
    EXPECT_GT(addProbe(QStringLiteral("Rack 1")), 0);
}

CVX_BOTH_ENGINES(AuditTrail);

} // namespace
} // namespace cvx::test
