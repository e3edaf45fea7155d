// Every change a person makes from the desktop, on both engines: each action writes
// exactly its audit rows (action, object, field, old, new, user, channel), a save that
// fails writes neither the change nor a row, secrets reach neither the trail nor the
// logs, and a reason or signature the installation asks for is asked; cancelling it
// saves nothing.

#include "store/accounts.h"
#include "store/audit_trail.h"
#include "store/audited_actions.h"
#include "store/schema_additions.h"
#include "store/settings.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"
#include "store_fixture.h"
#include "ui/models/change_approval.h"
#include "ui/models/edit_rows.h"
#include "ui/models/held_table.h"
#include "ui/models/user_session.h"
#include "platform/manual_time_service.h"

#include <functional>

namespace cvx::test {
namespace {

// A password that should never appear; the tests search the trail and the logs for it afterwards.
const QString Secret = QStringLiteral("Titok-Jelszo-9876");

// The fields one expected audit row is compared on. The field name is compared case-insensitively,
// since engines may return column names in another case.
struct Expected {
    QString action, kind, field, oldValue, newValue, user, channel;
};

// Each test gets a fresh database opened on a named connection, upgraded to the schema additions,
// with an audit table. The desktop session actor is anna, and no signature or change asker is left
// from an earlier test.
class AuditedChanges : public EngineTest {
public:
    void SetUp() override
    {
        EngineTest::SetUp();
        CVX_REQUIRE_ENGINE(engine());
        db = std::make_unique<TestDatabase>(engine());
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
        c = db->open(QStringLiteral("conMainConnection"));
        ASSERT_TRUE(UpgradeAdditions(*c));
        ASSERT_TRUE(HasAuditTable(*c));
        // The accounts read the clock through this lambda, so lockout ends are computed from the
        // fixed "now" below.
        accounts = std::make_unique<Accounts>(*c, [this] { return now; }, password::MinimumCost());
        SetSessionActor(AuditActor{QStringLiteral("anna"), QStringLiteral("engineer"), QStringLiteral("desk-1"),
                                   AuditChannel::Desktop, {}, {}});
        ForgetSignature();
        SetChangeAsker({});
    }
    // The session actor, the change asker and a remembered signature are process-wide. They are
    // reset so that the next test starts from the state SetUp expects.
    void TearDown() override
    {
        SetSessionActor(std::nullopt);
        SetChangeAsker({});
        ForgetSignature();
        EngineTest::TearDown();
    }

    // Collects every row from fromId on, in the order ReadAuditRows hands them over. The callback
    // returns true to keep reading, and a read error fails the calling test without stopping it.
    QList<AuditRow> rows(qint64 fromId = 0)
    {
        QList<AuditRow> out;
        QString error;
        EXPECT_TRUE(ReadAuditRows(*c, fromId, [&](const AuditRow& r) { out.append(r); return true; }, &error))
            << error.toStdString();
        return out;
    }
    // Reads the whole trail for its last id, giving 0 when it is empty. Callers read rows from
    // lastId()+1 to get only what an action wrote.
    qint64 lastId()
    {
        const QList<AuditRow> r = rows();
        return r.isEmpty() ? 0 : r.last().id;
    }
    // Returns -1 when no probe has the name, which the delete case uses to show the row is gone.
    int probeId(const QString& name)
    {
        auto q = c->NewQuery(QStringLiteral("SELECT Probe_id FROM Probe WHERE Probe_name = :n"));
        q->SetParam(QStringLiteral("n"), name);
        return q->Open() && !q->Eof() ? q->Value(0).toInt() : -1;
    }
    // The probe is added through an audited batch under the command-line actor. Its name doubles
    // as the object name, and its id is looked up again afterwards.
    int addProbe(const QString& name, int rate)
    {
        QString error;
        EXPECT_TRUE(RunAudited(*c, LocalActor(AuditChannel::CommandLine), now,
                               [&](AuditBatch& b, QString* e) {
                                   return b.InsertRow(QStringLiteral("Probe"), QStringLiteral("Probe_id"), name,
                                                      {{QStringLiteral("Probe_name"), name},
                                                       {QStringLiteral("Recording_rate"), rate}},
                                                      nullptr, e);
                               },
                               &error))
            << error.toStdString();
        return probeId(name);
    }
    // Inserted with plain SQL, so no audit row is written; the id returned is the largest Task_id,
    // the row just added.
    int addTask(const QString& name)
    {
        ExecuteSql(*c, QStringLiteral("INSERT INTO Task (Task_name, Message_text) VALUES (:n, 'hot')"), QString(),
                   {{QStringLiteral("n"), name}});
        return Scalar(*c, QStringLiteral("SELECT MAX(Task_id) FROM Task")).toInt();
    }
    // Writes the setting directly, so rules for reasons and signatures can be set up without going
    // through the audited paths.
    void setRule(const QString& key, const QString& value) { WriteGlobalSetting(*c, key, value); }

    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<TpSQLConnection> c;
    std::unique_ptr<Accounts> accounts;
    // A fixed clock value, used both by the accounts and as the time passed to the audited writes.
    QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC);
};

// Prepare runs before the last id is taken, so its rows are never counted against the case. An
// empty expected list means the case is checked by its own branch in the test.
struct ActionCase {
    const char* name;
    std::function<void(AuditedChanges&)> prepare; // rows that are not part of the action
    std::function<bool(AuditedChanges&)> act;
    QList<Expected> expected;
};

const QString Anna = QStringLiteral("anna");
const QString Desktop = QStringLiteral("desktop");

std::vector<ActionCase> actionCases()
{
    return {
        {"held table save: every changed field with its old and new value",
         [](AuditedChanges& t) { t.addProbe(QStringLiteral("Rack 1"), 60); },
         [](AuditedChanges& t) {
             // Two fields are changed in the reverse of the order the rows are expected in, so the
             // rows' order does not follow the order of SetValue calls.
             HeldTable table(QStringLiteral("Probe"), QStringLiteral("Probe_id"));
             table.NameField = QStringLiteral("Probe_name");
             if (!table.Open(*t.c))
                 return false;
             table.Locate(t.probeId(QStringLiteral("Rack 1")));
             table.SetValue(QStringLiteral("Recording_rate"), 30);
             table.SetValue(QStringLiteral("Probe_name"), QStringLiteral("Rack 1 top"));
             return table.Save();
         },
         {{"update", "Probe", "Probe_name", "Rack 1", "Rack 1 top", Anna, Desktop},
          {"update", "Probe", "Recording_rate", "60", "30", Anna, Desktop}}},
        {"held table delete: the row as it was",
         [](AuditedChanges& t) { t.addProbe(QStringLiteral("Rack 2"), 45); },
         [](AuditedChanges& t) {
             // The probe is created with a rate of 45, which the delete branch then looks for
             // among the old values.
             HeldTable table(QStringLiteral("Probe"), QStringLiteral("Probe_id"));
             table.NameField = QStringLiteral("Probe_name");
             if (!table.Open(*t.c))
                 return false;
             table.Locate(t.probeId(QStringLiteral("Rack 2")));
             return table.DeleteRow(table.Current());
         },
         {}}, // checked by the row count and names below: every column of the row
        {"edit rows: a task's text changed and another task deleted",
         [](AuditedChanges& t) {
             t.addTask(QStringLiteral("Mail"));
             t.addTask(QStringLiteral("Gone"));
         },
         [](AuditedChanges& t) {
             EditRows tasks(QStringLiteral("Task"), QStringLiteral("Task_id"),
                            QStringLiteral("SELECT * FROM Task ORDER BY Task_id"));
             tasks.NameField = QStringLiteral("Task_name");
             if (!tasks.Reload(*t.c))
                 return false;
             // The two tasks just added are the last two rows by Task_id, so "Mail" is second from
             // last and "Gone" last.
             const int mail = tasks.RowCount() - 2;
             tasks.SetValue(mail, QStringLiteral("Message_text"), QStringLiteral("very hot"));
             tasks.DeleteRow(tasks.RowCount() - 1);
             return tasks.ApplyUpdates(*t.c);
         },
         {}},
        {"settings save: plain values as they are, the password as changed",
         [](AuditedChanges& t) { t.setRule(QStringLiteral("SMTP_Server"), QStringLiteral("mail.old.test")); },
         [](AuditedChanges& t) {
             // SMTP_Server exists, so it is an update with its old value. The other two keys are
             // new, so their old values are empty. The password's new value is recorded only as
             // "changed".
             QString error;
             return WriteGlobalSettingsAudited(*t.c, SessionActor(), t.now,
                                               {{QStringLiteral("SMTP_Server"), QStringLiteral("mail.new.test")},
                                                {QStringLiteral("SMTP_Port"), QStringLiteral("25")},
                                                {QStringLiteral("SMTP_Password"), Secret}},
                                               &error);
         },
         {{"update", "Global_settings", "SMTP_Server", "mail.old.test", "mail.new.test", Anna, Desktop},
          {"insert", "Global_settings", "SMTP_Port", "", "25", Anna, Desktop},
          {"insert", "Global_settings", "SMTP_Password", "", "changed", Anna, Desktop}}},
        {"settings save of unchanged values writes no row",
         [](AuditedChanges& t) { t.setRule(QStringLiteral("SMTP_Server"), QStringLiteral("mail.same.test")); },
         [](AuditedChanges& t) {
             // Writing the value already stored is not a change, so no row is written. A null
             // error pointer is accepted.
             return WriteGlobalSettingsAudited(*t.c, SessionActor(), t.now,
                                               {{QStringLiteral("SMTP_Server"), QStringLiteral("mail.same.test")}},
                                               nullptr);
         },
         {}},
        {"new user: its fields, the password as changed",
         nullptr,
         [](AuditedChanges& t) {
             // A new user gives one insert row per field, in this order, and only the password
             // hash is replaced by "changed". A lockout time that is unset shows as an empty new
             // value.
             return t.accounts->AddUser(QStringLiteral("bela"), QStringLiteral("Kiss Béla"), Role::Operator, Secret,
                                        true, nullptr);
         },
         {{"insert", "User", "User_name", "", "bela", Anna, Desktop},
          {"insert", "User", "Full_name", "", "Kiss Béla", Anna, Desktop},
          {"insert", "User", "Role", "", "operator", Anna, Desktop},
          {"insert", "User", "Password_hash", "", "changed", Anna, Desktop},
          {"insert", "User", "Must_change_password", "", "1", Anna, Desktop},
          {"insert", "User", "Disabled", "", "0", Anna, Desktop},
          {"insert", "User", "Failed_attempts", "", "0", Anna, Desktop},
          {"insert", "User", "Locked_until", "", "", Anna, Desktop}}},
        {"role change",
         [](AuditedChanges& t) {
             t.accounts->AddUser(QStringLiteral("cili"), {}, Role::Viewer, Secret, false, nullptr);
         },
         [](AuditedChanges& t) { return t.accounts->SetRole(QStringLiteral("cili"), Role::Engineer, nullptr); },
         {{"update", "User", "Role", "viewer", "engineer", Anna, Desktop}}},
        {"password reset: changed, and the user must choose another",
         [](AuditedChanges& t) {
             // Dani was created without having to change the password, so the reset turns that
             // flag from 0 to 1. The hash's old value is empty as well as its new one.
             t.accounts->AddUser(QStringLiteral("dani"), {}, Role::Viewer, QStringLiteral("Elso-Jelszo-1"), false,
                                 nullptr);
         },
         [](AuditedChanges& t) { return t.accounts->ResetPassword(QStringLiteral("dani"), Secret, nullptr); },
         {{"update", "User", "Password_hash", "", "changed", Anna, Desktop},
          {"update", "User", "Must_change_password", "0", "1", Anna, Desktop}}},
        {"disabling",
         [](AuditedChanges& t) { t.accounts->AddUser(QStringLiteral("emil"), {}, Role::Viewer, Secret, false, nullptr); },
         [](AuditedChanges& t) { return t.accounts->SetDisabled(QStringLiteral("emil"), true, nullptr); },
         {{"update", "User", "Disabled", "0", "1", Anna, Desktop}}},
        {"login: recorded for the person who signed in",
         [](AuditedChanges& t) { t.accounts->AddUser(QStringLiteral("feri"), {}, Role::Operator, Secret, false, nullptr); },
         [](AuditedChanges& t) {
             // The login row names the person who signed in rather than the session's anna, and
             // gives their role as the new value.
             return t.accounts->Login(QStringLiteral("feri"), Secret).result == LoginResult::Ok;
         },
         {{"login", "User", "", "", "operator", QStringLiteral("feri"), Desktop}}},
        {"failed login with a wrong password",
         [](AuditedChanges& t) { t.accounts->AddUser(QStringLiteral("gabi"), {}, Role::Viewer, Secret, false, nullptr); },
         [](AuditedChanges& t) {
             // A wrong password raises the failed count from 0 to 1, and the row is written under
             // the name that was tried.
             return t.accounts->Login(QStringLiteral("gabi"), QStringLiteral("nem-ez-a-jelszo")).result
                 == LoginResult::WrongPassword;
         },
         {{"login failed", "User", "Failed_attempts", "0", "1", QStringLiteral("gabi"), Desktop}}},
        {"relay switched at this desk: for the person signed in",
         nullptr,
         [](AuditedChanges& t) {
             // The entry records relay 7 under the given name, and the switched state true is
             // stored as "1".
             return RecordAudit(*t.c, SessionActor(AuditChannel::Desktop), t.now,
                                {RelaySwitchEntry(7, QStringLiteral("Ventilátor"), true)}, nullptr);
         },
         {{"relay switched", "Probe", "Relay", "", "1", Anna, Desktop}}},
        {"relay switched from a client instance: for the person the client named",
         [](AuditedChanges& t) {
             t.accounts->AddUser(QStringLiteral("oszkar"), {}, Role::Operator, Secret, false, nullptr);
         },
         [](AuditedChanges& t) {
             // The actor comes from the name and address the client sent, so the row names oszkar
             // with the "client instance" channel.
             return RecordAudit(*t.c, ClientPersonActor(*t.c, QStringLiteral("oszkar"), QStringLiteral("10.0.0.5:52000")),
                                t.now, {RelaySwitchEntry(7, QStringLiteral("Ventilátor"), false)}, nullptr);
         },
         {{"relay switched", "Probe", "Relay", "", "0", QStringLiteral("oszkar"), QStringLiteral("client instance")}}},
        {"failed login with a name nobody has",
         nullptr,
         [](AuditedChanges& t) {
             // An unknown name gets the same result as a wrong password, and its row carries no
             // field or value.
             return t.accounts->Login(QStringLiteral("senki"), Secret).result == LoginResult::WrongPassword;
         },
         {{"login failed", "User", "", "", "", QStringLiteral("senki"), Desktop}}},
    };
}

TEST_P(AuditedChanges, EachActionWritesExactlyItsRows)
{
    // The cases share one database and run in order. Each one takes the last id after its
    // preparation, so only the action's own rows are compared.
    for (const ActionCase& k : actionCases()) {
        SCOPED_TRACE(k.name);
        if (k.prepare)
            k.prepare(*this);
        const qint64 before = lastId();
        ASSERT_TRUE(k.act(*this));
        const QList<AuditRow> got = rows(before + 1);
        // Deleting a held row writes one row per column, all for the deleted probe with an empty
        // new value. One of them must carry the old rate of 45, and the probe must be gone.
        if (k.expected.isEmpty() && QString::fromLatin1(k.name).startsWith(QLatin1String("held table delete"))) {
            // One row per column of the deleted row but its key, all naming it.
            ASSERT_GT(got.size(), 5);
            for (const AuditRow& r : got) {
                EXPECT_EQ(r.action, QStringLiteral("delete"));
                EXPECT_EQ(r.objectKind, QStringLiteral("Probe"));
                EXPECT_EQ(r.objectName, QStringLiteral("Rack 2"));
                EXPECT_TRUE(r.newValue.isEmpty());
            }
            EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const AuditRow& r) {
                return r.field.compare(QLatin1String("Recording_rate"), Qt::CaseInsensitive) == 0
                    && r.oldValue == QLatin1String("45");
            }));
            EXPECT_EQ(probeId(QStringLiteral("Rack 2")), -1);
            continue;
        }
        // The edit-rows save writes the deletion of "Gone" first and the update of "Mail" last;
        // every row before the last is a delete.
        if (k.expected.isEmpty() && QString::fromLatin1(k.name).startsWith(QLatin1String("edit rows"))) {
            ASSERT_GE(got.size(), 2);
            EXPECT_EQ(got[0].action, QStringLiteral("delete"));
            EXPECT_EQ(got[0].objectName, QStringLiteral("Gone"));
            const AuditRow& u = got.last();
            EXPECT_EQ(u.action, QStringLiteral("update"));
            EXPECT_EQ(u.objectName, QStringLiteral("Mail"));
            EXPECT_EQ(u.field.toLower(), QStringLiteral("message_text"));
            EXPECT_EQ(u.oldValue, QStringLiteral("hot"));
            EXPECT_EQ(u.newValue, QStringLiteral("very hot"));
            for (int i = 0; i + 1 < got.size(); ++i)
                EXPECT_EQ(got[i].action, QStringLiteral("delete"));
            continue;
        }
        // Every other case must match its list exactly, in count and in order.
        ASSERT_EQ(got.size(), k.expected.size());
        for (int i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            const Expected& e = k.expected[i];
            EXPECT_EQ(got[i].action, e.action);
            EXPECT_EQ(got[i].objectKind, e.kind);
            EXPECT_EQ(got[i].field.toLower(), e.field.toLower());
            EXPECT_EQ(got[i].oldValue, e.oldValue);
            EXPECT_EQ(got[i].newValue, e.newValue);
            EXPECT_EQ(got[i].user, e.user);
            EXPECT_EQ(got[i].channel, e.channel);
        }
    }
    // After every case has written, the whole trail must still verify as an unbroken chain.
    AuditChainResult v;
    ASSERT_TRUE(VerifyAuditChain(*c, v, nullptr));
    EXPECT_FALSE(v.firstBreak.has_value()) << v.firstBreak->text().toStdString();
}

// Five wrong passwords write six rows: five failed logins counting 1 to 5, then a lockout. The
// lockout is set 15 minutes after the fixed clock.
TEST_P(AuditedChanges, FiveFailuresLockTheAccountAndSayWho)
{
    ASSERT_TRUE(accounts->AddUser(QStringLiteral("hedi"), {}, Role::Viewer, Secret, false, nullptr));
    const qint64 before = lastId();
    for (int i = 0; i < 5; ++i)
        accounts->Login(QStringLiteral("hedi"), QStringLiteral("rossz-jelszo-%1").arg(i));
    const QList<AuditRow> got = rows(before + 1);
    ASSERT_EQ(got.size(), 6);
    EXPECT_EQ(got[4].action, QStringLiteral("login failed"));
    EXPECT_EQ(got[4].newValue, QStringLiteral("5"));
    EXPECT_EQ(got[5].action, QStringLiteral("locked out"));
    EXPECT_EQ(got[5].field, QStringLiteral("Locked_until"));
    EXPECT_EQ(FromStoredUtcText(got[5].newValue), now.addSecs(15 * 60));
    // Locked: the right password is refused and recorded so.
    accounts->Login(QStringLiteral("hedi"), Secret);
    // The seventh row after the user was added is the refused login with the right password; its
    // new value says "locked" instead of a count.
    const AuditRow last = rows(before + 7).value(0);
    EXPECT_EQ(last.action, QStringLiteral("login failed"));
    EXPECT_EQ(last.newValue, QStringLiteral("locked"));
}

// With no session actor set, signing in must set one for the person. Signing out writes one
// "logout" row for them and clears the actor again.
TEST_P(AuditedChanges, SigningInNamesThePersonAndSigningOutRecordsIt)
{
    ASSERT_TRUE(accounts->AddUser(QStringLiteral("ildi"), {}, Role::Engineer, Secret, false, nullptr));
    SetSessionActor(std::nullopt);
    ManualTimeService clock;
    UserSession session(clock);
    session.AccountsOf = [this] { return accounts.get(); };
    session.SetRequired(true);
    ASSERT_EQ(session.SignIn(*accounts, QStringLiteral("ildi"), Secret).result, LoginResult::Ok);
    const AuditActor a = SessionActor();
    EXPECT_EQ(a.user, QStringLiteral("ildi"));
    EXPECT_EQ(a.role, QStringLiteral("engineer"));
    EXPECT_EQ(a.channel, AuditChannel::Desktop);
    EXPECT_FALSE(a.computer.isEmpty());
    const qint64 before = lastId();
    session.SignOut();
    const QList<AuditRow> got = rows(before + 1);
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].action, QStringLiteral("logout"));
    EXPECT_EQ(got[0].user, QStringLiteral("ildi"));
    // Nobody signed in: changes are the operating-system user's again.
    EXPECT_FALSE(SessionActorSet());
    EXPECT_EQ(SessionActor().user, LocalActor(AuditChannel::Desktop).user);
}

TEST_P(AuditedChanges, ASaveThatFailsWritesNeitherTheChangeNorARow)
{
    addTask(QStringLiteral("Mail"));
    EditRows tasks(QStringLiteral("Task"), QStringLiteral("Task_id"), QStringLiteral("SELECT * FROM Task ORDER BY Task_id"));
    ASSERT_TRUE(tasks.Reload(*c));
    const int row = tasks.RowCount() - 1;
    tasks.SetValue(row, QStringLiteral("Message_text"), QStringLiteral("written?"));
    // The report type may not be missing (NOT NULL): the whole save is refused. (An empty
    // text would not do: texts are stored as "" where they are missing.)
    tasks.SetValue(row, QStringLiteral("report_type"), QVariant(QMetaType(QMetaType::Int)));
    const qint64 before = lastId();
    QString error;
    EXPECT_FALSE(tasks.ApplyUpdates(*c, &error));
    EXPECT_FALSE(error.isEmpty());
    // The failed save writes no audit row and no data, but the edits are still pending.
    EXPECT_EQ(lastId(), before);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Task WHERE Message_text = 'written?'")).toInt(), 0);
    // Nothing was lost: the edits are still pending, and a corrected save writes them.
    EXPECT_TRUE(tasks.HasPendingChanges());
    tasks.SetValue(row, QStringLiteral("report_type"), 1);
    ASSERT_TRUE(tasks.ApplyUpdates(*c, &error)) << error.toStdString();
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Task WHERE Message_text = 'written?'")).toInt(), 1);
    // The corrected save writes two audit rows.
    EXPECT_EQ(rows(before + 1).size(), 2);
}

// The secret goes in through account creation, a login and two settings writes, and a variant of
// it through a password reset. None of it may appear in any text field of any row, nor the stored
// hash's last 20 characters in any value. The captured program log and SQL log must not hold it
// either.
TEST_P(AuditedChanges, SecretsReachNeitherTheTrailNorTheLogs)
{
    ASSERT_TRUE(accounts->AddUser(QStringLiteral("jani"), {}, Role::Administrator, Secret, false, nullptr));
    ASSERT_TRUE(accounts->ResetPassword(QStringLiteral("jani"), Secret + QStringLiteral("x"), nullptr));
    accounts->Login(QStringLiteral("jani"), Secret);
    ASSERT_TRUE(WriteGlobalSettingsAudited(*c, SessionActor(), now, {{QStringLiteral("SMTP_Password"), Secret}}, nullptr));
    ASSERT_TRUE(WriteGlobalSettingsAudited(*c, SessionActor(), now,
                                           {{QStringLiteral("SMTP_Password"), Secret + QStringLiteral("2")}}, nullptr));
    const QList<AuditRow> all = rows();
    ASSERT_GT(all.size(), 5);
    for (const AuditRow& r : all)
        for (const QString& v : {r.oldValue, r.newValue, r.objectName, r.reason})
            EXPECT_FALSE(v.contains(Secret)) << r.field.toStdString();
    const QString hash = UserTable(*c).Find(QStringLiteral("jani"))->passwordHash;
    for (const AuditRow& r : all)
        EXPECT_FALSE(r.oldValue.contains(hash.right(20)) || r.newValue.contains(hash.right(20)));
    EXPECT_FALSE(log.lines().join(u'\n').contains(Secret));
    EXPECT_FALSE(sqlLog().contains(Secret));
}

// A client's person with an account gets that account's role. A name with no account is kept as
// given with an empty role, and the client's address stands as the computer.
TEST_P(AuditedChanges, AClientsPersonIsRecordedWithTheirRoleAndTheClientsAddress)
{
    ASSERT_TRUE(accounts->AddUser(QStringLiteral("piri"), {}, Role::Engineer, Secret, false, nullptr));
    const AuditActor known = ClientPersonActor(*c, QStringLiteral("piri"), QStringLiteral("10.0.0.7:40000"));
    EXPECT_EQ(known.user, QStringLiteral("piri"));
    EXPECT_EQ(known.role, QStringLiteral("engineer"));
    EXPECT_EQ(known.computer, QStringLiteral("10.0.0.7:40000"));
    EXPECT_EQ(known.channel, AuditChannel::ClientInstance);
    // A client without accounts names its operating-system user: recorded as named, no role.
    const AuditActor osUser = ClientPersonActor(*c, QStringLiteral("root"), QStringLiteral("10.0.0.8:40001"));
    EXPECT_EQ(osUser.user, QStringLiteral("root"));
    EXPECT_TRUE(osUser.role.isEmpty());
    const qint64 before = lastId();
    ASSERT_TRUE(RecordAudit(*c, known, now, {RelaySwitchEntry(3, QStringLiteral("Klíma"), true)}, nullptr));
    const QList<AuditRow> got = rows(before + 1);
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].role, QStringLiteral("engineer"));
    EXPECT_EQ(got[0].computer, QStringLiteral("10.0.0.7:40000"));
    EXPECT_EQ(got[0].channel, QStringLiteral("client instance"));
    EXPECT_EQ(got[0].objectId, QStringLiteral("3"));
    EXPECT_EQ(got[0].objectName, QStringLiteral("Klíma"));
}

// Before any account exists, whoever runs the program may change the rules. Once an administrator
// account exists, only an administrator session may: nobody signed in, a viewer, an operator and
// an engineer are all refused.
TEST_P(AuditedChanges, OnceThereAreAccountsOnlyAnAdministratorChangesTheRules)
{
    struct Case {
        const char* who;
        std::optional<AuditActor> session;
        bool editable;
    };
    const auto as = [](const char* role) {
        return AuditActor{QStringLiteral("someone"), QString::fromLatin1(role), QStringLiteral("desk-1"),
                          AuditChannel::Desktop, {}, {}};
    };
    // No accounts yet: whoever runs the program.
    SetSessionActor(std::nullopt);
    EXPECT_TRUE(ChangeRulesEditable(*c));
    ASSERT_TRUE(accounts->AddUser(QStringLiteral("rita"), {}, Role::Administrator, Secret, false, nullptr));
    const Case cases[] = {
        {"nobody signed in", std::nullopt, false},
        {"viewer", as("viewer"), false},
        {"operator", as("operator"), false},
        {"engineer", as("engineer"), false},
        {"administrator", as("administrator"), true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.who);
        SetSessionActor(k.session);
        EXPECT_EQ(ChangeRulesEditable(*c), k.editable);
    }
}

TEST_P(AuditedChanges, ASaveOfManyFieldsIsChainedRowByRowAcrossItsStatements)
{
    // More rows than one statement carries on a server, and not a multiple of it.
    QList<QPair<QString, QString>> values;
    // 61 fields in one save. Their ids must follow one another in the order given and the chain
    // must still verify, across however many statements the engine splits the rows into.
    for (int i = 0; i < 61; ++i)
        values.append({QStringLiteral("Many_%1").arg(i), QStringLiteral("value %1").arg(i)});
    const qint64 before = lastId();
    ASSERT_TRUE(WriteGlobalSettingsAudited(*c, SessionActor(), now, values, nullptr));
    const QList<AuditRow> got = rows(before + 1);
    ASSERT_EQ(got.size(), 61);
    for (int i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, before + 1 + i);
        EXPECT_EQ(got[i].field, values[i].first);
        EXPECT_EQ(got[i].newValue, values[i].second);
    }
    AuditChainResult chain;
    ASSERT_TRUE(VerifyAuditChain(*c, chain, nullptr));
    EXPECT_FALSE(chain.firstBreak.has_value()) << chain.firstBreak->text().toStdString();
}

// Only fields that hold a secret value count as secret. Fields that are flags or rules about
// passwords, such as Must_change_password or Use_password, do not.
TEST(SecretFields, TheValueIsSecretNotTheFlagsAndRulesAboutIt)
{
    const std::pair<const char*, bool> cases[] = {
        {"SMTP_Password", true},         {"DBPasswd", true},           {"Password_hash", true},
        {"Installation_key", true},      {"Api_token", true},          {"Connection_string", true},
        {"Must_change_password", false}, {"Password_min_length", false}, {"Use_password", false},
        {"Cfg_key", false},              {"SMTP_Server", false},       {"Failed_attempts", false},
    };
    for (const auto& [field, secret] : cases)
        EXPECT_EQ(IsSecretField(QString::fromLatin1(field)), secret) << field;
}

// ------------------------------------------------------------------ reasons and signatures

struct Asked {
    // Counts how often the asker is called, and keeps the last question for the checks.
    int times = 0;
    ChangeQuestion last;
};

// The second offered reason is always chosen. The first save is cancelled: it returns false with
// no error, and writes no row and no value, yet the edit stays held. The second save stores "new
// rack" as the row's reason.
TEST_P(AuditedChanges, AReasonIsAskedAndStoredAndCancellingSavesNothing)
{
    const int id = addProbe(QStringLiteral("Rack 3"), 60);
    setRule(ReasonRequiredKey, QStringLiteral("-1"));
    // The offered reasons are this value split on its newline, in order.
    setRule(ReasonChoicesKey, QStringLiteral("calibration\nnew rack"));
    Asked asked;
    bool cancel = true;
    SetChangeAsker([&](const ChangeQuestion& q, ChangeAnswer& a) {
        ++asked.times;
        asked.last = q;
        a.reason = q.reasons.value(1);
        return !cancel;
    });
    HeldTable table(QStringLiteral("Probe"), QStringLiteral("Probe_id"));
    ASSERT_TRUE(table.Open(*c));
    table.Locate(id);
    table.SetValue(QStringLiteral("Recording_rate"), 15);
    const qint64 before = lastId();
    QString error;
    EXPECT_FALSE(table.Save(&error));
    EXPECT_TRUE(error.isEmpty()); // a cancel is no error
    EXPECT_EQ(asked.times, 1);
    EXPECT_TRUE(asked.last.askReason);
    EXPECT_FALSE(asked.last.askSignature);
    EXPECT_EQ(asked.last.reasons, (QStringList{QStringLiteral("calibration"), QStringLiteral("new rack")}));
    EXPECT_EQ(lastId(), before);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT Recording_rate FROM Probe WHERE Probe_name = 'Rack 3'")).toInt(), 60);
    EXPECT_TRUE(table.HasEdits());

    cancel = false;
    ASSERT_TRUE(table.Save(&error)) << error.toStdString();
    const QList<AuditRow> got = rows(before + 1);
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].reason, QStringLiteral("new rack"));
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT Recording_rate FROM Probe WHERE Probe_name = 'Rack 3'")).toInt(), 15);
}

TEST_P(AuditedChanges, ASignatureAsksTheNameOnceAPasswordEveryTimeAndRecordsItsMeaning)
{
    ASSERT_TRUE(accounts->AddUser(QStringLiteral("kata"), {}, Role::Engineer, Secret, false, nullptr));
    SetSessionActor(AuditActor{QStringLiteral("kata"), QStringLiteral("engineer"), QStringLiteral("desk-2"),
                               AuditChannel::Desktop, {}, {}});
    // Once the signature rule is set, every desktop change passes through the asker. The answer
    // and the cancel flag below decide each attempt.
    setRule(SignatureRequiredKey, QStringLiteral("-1"));
    QList<ChangeQuestion> questions;
    ChangeAnswer answer{{}, QStringLiteral("kata"), QStringLiteral("rossz-jelszo"), MeaningApproved};
    bool cancel = false;
    SetChangeAsker([&](const ChangeQuestion& q, ChangeAnswer& a) {
        questions.append(q);
        a = answer;
        return !cancel;
    });
    auto save = [&](const QString& value, QString* error) {
        return RunDesktopChange(
                   *c, [&](AuditBatch& b, QString* e) { return PutGlobalSetting(b, QStringLiteral("SMTP_Port"), value, e); },
                   error);
    };
    const qint64 before = lastId();
    QString error;
    // A wrong password: refused, said so, nothing saved.
    EXPECT_FALSE(save(QStringLiteral("25"), &error));
    // A wrong password for the signed-in person is refused with an error and writes nothing. The
    // first question asks for the name as well as the signature, and offers the two meanings.
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(lastId(), before);
    ASSERT_EQ(questions.size(), 1);
    EXPECT_TRUE(questions[0].askSignature);
    EXPECT_TRUE(questions[0].askName);
    EXPECT_EQ(questions[0].meanings, (QStringList{MeaningApproved, MeaningModified}));
    // Cancelled: nothing either, and no error.
    cancel = true;
    // Cancelling is not an error: false with an empty error.
    EXPECT_FALSE(save(QStringLiteral("25"), &error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(lastId(), before);
    // Another person's password is no signature of the one signed in.
    ASSERT_TRUE(accounts->AddUser(QStringLiteral("lili"), {}, Role::Engineer, Secret + QStringLiteral("L"), false, nullptr));
    const qint64 afterLili = lastId();
    cancel = false;
    answer = {{}, QStringLiteral("lili"), Secret + QStringLiteral("L"), MeaningApproved};
    EXPECT_FALSE(save(QStringLiteral("25"), &error));
    EXPECT_EQ(lastId(), afterLili);
    // The right one: saved, signed with its meaning.
    answer = {{}, QStringLiteral("kata"), Secret, MeaningApproved};
    // Kata's own password signs the change, and the row records the meaning she chose.
    ASSERT_TRUE(save(QStringLiteral("25"), &error)) << error.toStdString();
    QList<AuditRow> got = rows(afterLili + 1);
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].user, QStringLiteral("kata"));
    EXPECT_EQ(got[0].meaning, MeaningApproved);
    // The next save of the session asks the password only.
    answer = {{}, QString(), Secret, MeaningModified};
    // Having signed once, the session asks no name: the answer gives none, and the question
    // already names kata.
    ASSERT_TRUE(save(QStringLiteral("26"), &error)) << error.toStdString();
    EXPECT_FALSE(questions.last().askName);
    EXPECT_EQ(questions.last().user, QStringLiteral("kata"));
    got = rows(afterLili + 1);
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(got[1].meaning, MeaningModified);
    // Neither password nor any variant of it ends up in a new value or a reason.
    for (const AuditRow& r : rows())
        EXPECT_FALSE(r.newValue.contains(Secret) || r.reason.contains(Secret));
}

CVX_BOTH_ENGINES(AuditedChanges);

} // namespace
} // namespace cvx::test
