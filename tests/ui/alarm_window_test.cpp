// The window "Riasztások": the history's filters, acknowledgement with and without a
// comment, one and several at a time, by role, shelving, the timeline of one alarm, the
// sound of a new alarm, the timer that brings in the master's new alarms, and the
// export; the model on both engines, the window offscreen.
#include "store_fixture.h"
#include "store_test_support.h"

#include "platform/manual_time_service.h"
#include "store/alarm_escalation.h"
#include "store/alarm_store.h"
#include "store/schema_additions.h"
#include "store/sql_query.h"
#include "ui/models/alarm_window.h"
#include "ui/windows/alarm_window.h"

#include <QAbstractItemModelTester>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFile>
#include <QFont>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimeZone>

#include <optional>

#include <gtest/gtest.h>

namespace cvx::test {
namespace {

// A fixed UTC instant that every alarm time in these tests is measured from in minutes; the manual
// clock starts there, so the model's "now" is Base until a test advances it.
const QDateTime Base(QDate(2026, 3, 2), QTime(8, 0), Qt::UTC);

// One fresh database per test, parameterised on the engine (instantiated for both at the end),
// holding four alarms whose states cover active, acknowledged, cleared-but-waiting and closed.
class AlarmWindowTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        CVX_REQUIRE_ENGINE(engine());
        db = std::make_unique<TestDatabase>(engine());
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        // The schema is built before the fixture connection is opened, and the additions are
        // applied on that connection before any alarm is written.
        BuildFresh(*db);
        c = db->open();
        ASSERT_TRUE(UpgradeAdditions(*c));
        // add() passes 1 for the first event and 2 for the second, so these two inserts must be
        // the only rows of Event on the fresh database.
        db->exec("INSERT INTO Event (Event_name) VALUES ('Meleg'); INSERT INTO Event (Event_name) VALUES ('Hideg')");
        // Four alarms of two events, from three hours ago to half an hour ago.
        a = add(1, QStringLiteral("Meleg"), 1, QStringLiteral("1"), -180, true);
        b = add(2, QStringLiteral("Hideg"), 2, QStringLiteral("2,5"), -120, true);
        cc = add(1, QStringLiteral("Meleg"), 1, QStringLiteral("1"), -60, true);
        d = add(2, QStringLiteral("Hideg"), 0, QStringLiteral("5"), -30, true);
        // After the steps below: a is acknowledged by anna and then cleared, so closed; b is
        // cleared but never acknowledged, so still waiting; cc stays active and unacknowledged; d
        // is acknowledged by bela and still active.
        AlarmTable t(*c);
        // The acknowledgement is dated 10 minutes after a started, which the timeline test reads
        // back as the "10" entry with comment "Ajtó".
        ASSERT_TRUE(t.Acknowledge({a}, QStringLiteral("Ajtó"), person("anna"), Base.addSecs(-170 * 60), nullptr, &error));
        // The value 24.0 given at clearing is what the timeline shows as the cleared reading
        // "24.00".
        ASSERT_TRUE(t.Clear(a, Base.addSecs(-150 * 60), 24.0));
        // b is cleared without an acknowledgement, which is why the filter on state Cleared finds
        // b alone and the purge keeps it.
        ASSERT_TRUE(t.Clear(b, Base.addSecs(-100 * 60), 5.0));
        ASSERT_TRUE(t.Acknowledge({d}, QStringLiteral("Hívva"), person("bela"), Base.addSecs(-20 * 60), nullptr, &error));
    }
    // The name given here is what lands in ackUser and in the audit rows; the role text and
    // channel are the same for every person.
    static AuditActor person(const char* name)
    {
        return {QString::fromLatin1(name), QStringLiteral("operator"), QStringLiteral("pc"), AuditChannel::Desktop, {}, {}};
    }
    // Opens one alarm `minutes` from Base with start value 31.5 and returns the id that Open wrote
    // back into the record; EXPECT rather than ASSERT because gtest's fatal assertions need a void
    // function.
    qint64 add(int event, const QString& name, int sensor, const QString& sensors, int minutes, bool needsAck)
    {
        AlarmRecord r;
        r.eventId = event;
        r.eventName = name;
        r.sensorId = sensor;
        r.sensorIds = sensors;
        r.started = Base.addSecs(minutes * 60);
        r.startValue = 31.5;
        r.needsAck = needsAck;
        EXPECT_TRUE(AlarmTable(*c).Open(r));
        return r.id;
    }
    // The role is read through a lambda on the fixture's field, so a test that changes `role`
    // changes what an already built model sees; every action is done as "kati".
    AlarmWindowModel::Services services()
    {
        AlarmWindowModel::Services s;
        s.connection = c.get();
        s.time = &time;
        // An empty optional stands for a database without accounts, which the role test expects to
        // allow acknowledging and editing comments.
        s.role = [this] { return role; };
        s.actor = [] { return person("kati"); };
        // Sensor 5 has a name here, yet the active list shows d's sensor as "5": d has sensor id 0
        // and only its sensor list "5".
        s.sensors = {{1, QStringLiteral("Rack 1")}, {2, QStringLiteral("Rack 2")}, {5, QStringLiteral("Hűtő")}};
        return s;
    }
    // The ids of the rows the model has loaded, in the model's own row order.
    static QList<qint64> ids(const AlarmRowsModel& m)
    {
        QList<qint64> out;
        for (const AlarmRecord& r : m.Rows())
            out << r.id;
        return out;
    }
    // Counts audit rows of one action; the action is pasted into the SQL text, so only literal
    // action names are passed.
    int auditRows(const QString& action)
    {
        return Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Audit_trail WHERE Action = '%1'").arg(action)).toInt();
    }

    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<TpSQLConnection> c;
    // Advancing this clock is what fires the model's refresh timer in the tests below.
    ManualTimeService time{Base.toLocalTime()};
    std::optional<Role> role;
    // The third alarm is "cc" because "c" is already the connection.
    qint64 a = 0, b = 0, cc = 0, d = 0;
    QString error;
};

// Each case sets a filter on the same model and checks ids newest first; "to -90 min" keeps a
// (-180) and b (-120), "from" keeps cc (-60) and d (-30), and sensor 5 matches d ("5") and b
// ("2,5") through their sensor lists.
TEST_P(AlarmWindowTest, TheHistoryNarrowsToEachFilter)
{
    AlarmWindowModel m(services());
    // The fatal tester checks the history model's signals and indexes on every reset caused by
    // SetFilter.
    QAbstractItemModelTester tester(&m.History(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    const struct {
        const char* name;
        AlarmFilter filter;
        QList<qint64> expected; // newest first
    } cases[] = {
        {"nothing", {}, {d, cc, b, a}},
        {"event", {.eventId = 1}, {cc, a}},
        {"a sensor that raised one", {.sensorId = 2}, {b}},
        {"a sensor the events watch", {.sensorId = 5}, {d, b}},
        {"state", {.state = AlarmState::Cleared}, {b}},
        {"who acknowledged", {.ackUser = QStringLiteral("anna")}, {a}},
        {"from", {.fromUtc = Base.addSecs(-90 * 60)}, {d, cc}},
        {"to", {.toUtc = Base.addSecs(-90 * 60)}, {b, a}},
        {"event and person", {.eventId = 2, .ackUser = QStringLiteral("bela")}, {d}},
        {"nobody", {.ackUser = QStringLiteral("zoli")}, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        m.SetFilter(k.filter);
        EXPECT_EQ(ids(m.History()), k.expected);
        // Every case fits in one page here, so the total equals the rows loaded.
        EXPECT_EQ(m.HistoryTotal(), k.expected.size());
    }
    // Only the two people who acknowledged in SetUp are offered; kati appears after she
    // acknowledges in the next test.
    EXPECT_EQ(m.AckUsers(), (QStringList{QStringLiteral("anna"), QStringLiteral("bela")}));
    ASSERT_EQ(m.Events().size(), 2);
    // The active list: everything not closed, newest first, by state.
    EXPECT_EQ(ids(m.Active()), (QList<qint64>{d, cc, b}));
    // Active rows are d, cc, b: a is closed and left out, and row 2 is b, cleared and still
    // unacknowledged.
    EXPECT_EQ(m.Active().data(m.Active().index(2, AlarmRowsModel::StateColumn)).toString(),
              QStringLiteral("megszűnt, nyugtázatlan"));
    EXPECT_EQ(m.Active().data(m.Active().index(0, AlarmRowsModel::SensorColumn)).toString(), QStringLiteral("5"));
    EXPECT_EQ(m.Active().data(m.Active().index(1, AlarmRowsModel::SensorColumn)).toString(), QStringLiteral("Rack 1"));
    // Unacknowledged ones stand out; colours differ by state.
    EXPECT_TRUE(m.Active().data(m.Active().index(1, 0), Qt::FontRole).value<QFont>().bold());
    // Row 1 (cc, unacknowledged) is bold while row 0 (d, acknowledged) has no font at all; their
    // backgrounds differ too.
    EXPECT_FALSE(m.Active().data(m.Active().index(0, 0), Qt::FontRole).isValid());
    EXPECT_NE(m.Active().data(m.Active().index(0, 0), Qt::BackgroundRole),
              m.Active().data(m.Active().index(1, 0), Qt::BackgroundRole));
    // The index checked here is created as part of building or upgrading the schema.
    EXPECT_TRUE(IndexNames(*c).count(QStringLiteral("alarm_event_started")));
}

// A blank comment is refused before anything is written: state unchanged and no audit row added;
// an empty id list is refused as well.
TEST_P(AlarmWindowTest, AnAcknowledgementNeedsACommentAndTakesSeveralAtOnce)
{
    AlarmWindowModel m(services());
    const int auditBefore = auditRows(QStringLiteral("alarm acknowledged"));
    EXPECT_EQ(m.Acknowledge({cc, b}, QStringLiteral("  ")), QStringLiteral("A nyugtázáshoz megjegyzés kell."));
    EXPECT_EQ(AlarmTable(*c).Find(cc)->state, AlarmState::Active);
    EXPECT_EQ(auditRows(QStringLiteral("alarm acknowledged")), auditBefore);
    EXPECT_FALSE(m.Acknowledge({}, QStringLiteral("Megnéztem")).isEmpty());

    // Of cc, b and a only cc and b are acknowledged: a is already closed and kept as it was, which
    // the count of 2 and the two audit rows confirm.
    EXPECT_EQ(m.Acknowledge({cc, b, a}, QStringLiteral("Szerelő úton")), QString());
    EXPECT_EQ(m.LastAcknowledged(), 2) << "the closed one stays as it was";
    const AlarmRecord active = *AlarmTable(*c).Find(cc);
    EXPECT_EQ(active.state, AlarmState::Acknowledged);
    EXPECT_EQ(active.ackUser, QStringLiteral("kati"));
    EXPECT_EQ(active.ackComment, QStringLiteral("Szerelő úton"));
    // The acknowledgement time is the manual clock's, which has not moved from Base.
    EXPECT_EQ(active.ackTime, Base);
    // b was cleared before, so acknowledging it closes it, and it drops out of the active list.
    EXPECT_EQ(AlarmTable(*c).Find(b)->state, AlarmState::Closed);
    EXPECT_EQ(AlarmTable(*c).Find(a)->ackUser, QStringLiteral("anna"));
    EXPECT_EQ(auditRows(QStringLiteral("alarm acknowledged")), auditBefore + 2);
    // The lists follow at once: the cleared one is gone from the active list.
    EXPECT_EQ(ids(m.Active()), (QList<qint64>{d, cc}));
    EXPECT_TRUE(m.AckUsers().contains(QStringLiteral("kati")));
}

// One model for all roles: changing the fixture's role between cases is seen through the services'
// role lambda.
TEST_P(AlarmWindowTest, ViewersOnlyLookAndAdministratorsKeepTheComments)
{
    const struct {
        std::optional<Role> role;
        bool acknowledge, comments;
    } cases[] = {
        {std::nullopt, true, true},      {Role::Viewer, false, false},       {Role::Operator, true, false},
        {Role::Engineer, true, false},   {Role::Administrator, true, true},
    };
    AlarmWindowModel m(services());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.role ? RoleName(*k.role).toStdString() : "no accounts");
        role = k.role;
        EXPECT_EQ(m.CanAcknowledge(), k.acknowledge);
        EXPECT_EQ(m.CanEditAckComments(), k.comments);
        // The list holds the role's name so each successful set differs from the last; without
        // accounts the name used is the viewer's.
        const QStringList comments{QStringLiteral("Ajtó nyitva"), RoleName(k.role.value_or(Role::Viewer))};
        // SetAckComments answers an empty string on success and a message when the role may not
        // edit comments.
        EXPECT_EQ(m.SetAckComments(comments).isEmpty(), k.comments);
        if (k.comments) {
            EXPECT_EQ(m.AckComments(), comments);
        }
    }
    role = Role::Viewer;
    // A viewer's acknowledgement is refused with a message and the alarm stays active.
    EXPECT_EQ(m.Acknowledge({cc}, QStringLiteral("Megnéztem")),
              QStringLiteral("Riasztást csak operátor vagy magasabb szerepkörű felhasználó nyugtázhat."));
    EXPECT_EQ(AlarmTable(*c).Find(cc)->state, AlarmState::Active);
    // Changes to the standard comment list are audited under the action "update".
    EXPECT_GE(auditRows(QStringLiteral("update")), 1) << "the comment list's changes are audited";
}

// The master writes through its own connection, so the model sees the new alarm only when its
// refresh timer fires, one RefreshMs after construction.
TEST_P(AlarmWindowTest, TheTimerBringsInWhatTheMasterRaised)
{
    AlarmWindowModel m(services());
    QSignalSpy raised(&m, &AlarmWindowModel::alarmRaised);
    // The master writes through its own connection.
    std::unique_ptr<TpSQLConnection> master = db->open(QStringLiteral("conMaster"));
    AlarmRecord r;
    r.eventId = 1;
    r.eventName = QStringLiteral("Meleg");
    r.sensorId = 1;
    r.sensorIds = QStringLiteral("1");
    r.started = Base;
    r.needsAck = true;
    ASSERT_TRUE(AlarmTable(*master).Open(r));
    // One millisecond short of the period nothing is read; the last millisecond brings the alarm
    // in at the top of the active list and the history total to 5.
    time.advance(AlarmWindowModel::RefreshMs - 1);
    EXPECT_FALSE(ids(m.Active()).contains(r.id));
    time.advance(1);
    EXPECT_EQ(ids(m.Active()).value(0), r.id);
    EXPECT_EQ(m.HistoryTotal(), 5);
    ASSERT_EQ(raised.count(), 1);
    // The signal carries the whole record of the new alarm.
    EXPECT_EQ(raised.at(0).at(0).value<AlarmRecord>().id, r.id);
    time.advance(AlarmWindowModel::RefreshMs);
    // A second refresh reads the same alarm again but does not raise it anew.
    EXPECT_EQ(raised.count(), 1) << "an alarm is new once";
}

// Filtered to event 1, the history is cc then a, so the CSV is one header line and two rows,
// newest first.
TEST_P(AlarmWindowTest, TheHistoryExportsThroughTheExportFormats)
{
    AlarmWindowModel m(services());
    m.SetFilter({.eventId = 1});
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("riasztasok.csv"));
    ASSERT_EQ(m.ExportHistory(ExportFormat::Csv, file), QString());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The byte order mark is dropped and lines are split on CRLF, so the header comparison does
    // not depend on the leading BOM.
    const QStringList lines = QString::fromUtf8(f.readAll()).remove(QChar(0xFEFF)).split(QStringLiteral("\r\n"),
                                                                                          Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Kezdete,Esemény,Szenzor"))) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].contains(QStringLiteral("aktív, nyugtázatlan"))) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].contains(QStringLiteral("anna"))) << lines[2].toStdString();
    const QString html = dir.filePath(QStringLiteral("riasztasok.html"));
    // The same filtered history goes out as HTML; a target inside a missing folder makes the
    // export answer a message.
    ASSERT_EQ(m.ExportHistory(ExportFormat::Html, html), QString());
    // A target that cannot be written is reported and leaves nothing behind.
    EXPECT_FALSE(m.ExportHistory(ExportFormat::Csv, dir.filePath(QStringLiteral("nincs/ilyen.csv"))).isEmpty());
}

TEST_P(AlarmWindowTest, TheWindowAcknowledgesTheSelectedRowsWithTheCommentAsked)
{
    // askComment replaces the dialog: it records the standard comments offered and answers one of
    // them.
    AlarmWindow w(services());
    QStringList offered;
    w.askComment = [&](const QStringList& standard) {
        offered = standard;
        return QStringLiteral("Ajtó nyitva");
    };
    ASSERT_EQ(w.Model().SetAckComments({QStringLiteral("Ajtó nyitva"), QStringLiteral("Karbantartás")}), QString());
    w.show();
    QTableView* t = w.ActiveTable();
    ASSERT_EQ(t->model()->rowCount(), 3);
    // Active rows are d, cc, b; selecting rows 1 and 2 picks cc and b.
    t->selectionModel()->select(t->model()->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    t->selectionModel()->select(t->model()->index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    EXPECT_EQ(w.SelectedIds(), (QList<qint64>{cc, b}));
    // The button asks once for the comment, offers the two standard comments set above, and
    // acknowledges both selected rows; b, already cleared, becomes closed.
    w.AckButton()->click();
    EXPECT_EQ(offered.size(), 2);
    EXPECT_EQ(AlarmTable(*c).Find(cc)->ackComment, QStringLiteral("Ajtó nyitva"));
    EXPECT_EQ(AlarmTable(*c).Find(b)->state, AlarmState::Closed);

    // The history's filter controls reach the model.
    w.Pages()->setCurrentIndex(1);
    // On the history page, choosing event 2 by its item data and applying gives the model eventId
    // 2, matching b and d.
    w.EventChoice()->setCurrentIndex(w.EventChoice()->findData(2));
    w.ApplyFilter();
    EXPECT_EQ(w.Model().Filter().eventId, 2);
    EXPECT_EQ(w.HistoryTable()->model()->rowCount(), 2);

    role = Role::Viewer;
    // A window built while the role is Viewer disables acknowledging from the start.
    AlarmWindow viewer(services());
    EXPECT_FALSE(viewer.AckButton()->isEnabled());
}

// Only an administrator purges, only a period, only what is closed; the purge is one
// audit row, and the notifications of the purged alarms go with them.
TEST_P(AlarmWindowTest, AnAdministratorPurgesTheClosedAlarmsOfAPeriodAudited)
{
    // A notification row of alarm a, so the test can see it removed together with the alarm.
    ASSERT_TRUE(EscalationTable(*c).Record({a, Base.addSecs(-175 * 60), 0, 2, QStringLiteral("activation"),
                                             NotificationAccepted},
                                            &error))
        << error.toStdString();
    // An engineer sees no purge button and the model refuses the purge with its message key.
    role = Role::Engineer;
    AlarmWindow engineer(services());
    EXPECT_FALSE(engineer.PurgeButton()->isVisibleTo(&engineer));
    EXPECT_EQ(engineer.Model().Purge(Base.addDays(-1), Base), Msg("errAlarmPurgeNotAllowed"));
    role = Role::Administrator;
    AlarmWindow w(services());
    EXPECT_TRUE(w.PurgeButton()->isVisibleTo(&w));
    // A purge with no start of period is refused.
    EXPECT_EQ(w.Model().Purge(QDateTime(), Base), Msg("errAlarmPurgeNeedsPeriod"));
    // a (closed) and b (cleared, still waiting) started in the period; only a goes.
    EXPECT_EQ(w.Model().PurgeCount(Base.addSecs(-200 * 60), Base.addSecs(-90 * 60)), 1);
    // The period -200..-90 min holds a (-180) and b (-120); b still waits for acknowledgement, so
    // the count is 1.
    int confirmed = -1;
    // confirmPurge replaces the question; it receives the count to purge and answering true lets
    // the purge go ahead.
    w.confirmPurge = [&](int n) {
        confirmed = n;
        return true;
    };
    w.Pages()->setCurrentIndex(1);
    w.FromChoice()->setChecked(true);
    // The date edits are set in local time, as a user sees them, with the same instants as the
    // count above.
    w.FromEdit()->setDateTime(Base.addSecs(-200 * 60).toLocalTime());
    w.ToChoice()->setChecked(true);
    w.ToEdit()->setDateTime(Base.addSecs(-90 * 60).toLocalTime());
    ASSERT_TRUE(w.PurgeButton()->isEnabled());
    w.PurgeButton()->click();
    EXPECT_EQ(confirmed, 1);
    EXPECT_FALSE(AlarmTable(*c).Find(a).has_value());
    EXPECT_TRUE(AlarmTable(*c).Find(b).has_value()) << "waiting for its acknowledgement: kept";
    EXPECT_TRUE(AlarmTable(*c).Find(cc).has_value());
    // The purged alarm's notifications are gone, and the purge made exactly one audit row.
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Alarm_notification WHERE Alarm_id = %1").arg(a)).toInt(), 0);
    EXPECT_EQ(auditRows(QStringLiteral("alarms purged")), 1);
}

// The warning panel's button: every alarm still waiting, the active and the cleared one,
// with one comment asked once; a cancelled comment acknowledges nothing.
TEST_P(AlarmWindowTest, EveryAlarmWaitingIsAcknowledgedWithOneCommentFromTheWarningPanel)
{
    AlarmWindow w(services());
    // Only b and cc wait: a is closed and d acknowledged; the expected order puts the older b
    // first.
    EXPECT_EQ(w.Model().WaitingForAcknowledgement(), (QList<qint64>{b, cc}));
    int asked = 0;
    // An empty answer stands for a cancelled comment: the comment is asked once and nothing is
    // acknowledged.
    w.askComment = [&](const QStringList&) {
        ++asked;
        return QString();
    };
    w.AcknowledgeAllWaiting();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(AlarmTable(*c).Find(cc)->state, AlarmState::Active);
    EXPECT_EQ(AlarmTable(*c).Find(b)->state, AlarmState::Cleared);
    w.askComment = [&](const QStringList&) {
        ++asked;
        return QStringLiteral("Klíma javítva");
    };
    // With a comment both are acknowledged by kati in one go; cc becomes acknowledged and b,
    // already cleared, closed.
    w.AcknowledgeAllWaiting();
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(AlarmTable(*c).Find(cc)->state, AlarmState::Acknowledged);
    EXPECT_EQ(AlarmTable(*c).Find(cc)->ackComment, QStringLiteral("Klíma javítva"));
    EXPECT_EQ(AlarmTable(*c).Find(cc)->ackUser, QStringLiteral("kati"));
    EXPECT_EQ(AlarmTable(*c).Find(b)->state, AlarmState::Closed);
    EXPECT_TRUE(w.Model().WaitingForAcknowledgement().isEmpty());
    EXPECT_EQ(AlarmTable(*c).Find(d)->ackComment, QStringLiteral("Hívva")) << "an acknowledged one is left alone";
}

// Each refused case sets the role and answers a message; a role of none means no accounts, so
// refusals other than the viewer's come from the request itself.
TEST_P(AlarmWindowTest, ShelvingNeedsAReasonAndAnEndWithinTheSettingAndOnlyTakesAlarmsStillActive)
{
    AlarmWindowModel m(services());
    const QString reason = QStringLiteral("Karbantartás");
    const struct {
        const char* name;
        std::optional<Role> role;
        QList<qint64> ids;
        int untilMinutes; // from now; 0: none
        const char* reason;
        const char* error;
    } refused[] = {
        {"a viewer", Role::Viewer, {cc}, 60, "Karbantartás",
         "Riasztást csak operátor vagy magasabb szerepkörű felhasználó tehet félre."},
        {"nothing selected", std::nullopt, {}, 60, "Karbantartás", "Nincs kijelölt riasztás."},
        {"no reason", std::nullopt, {cc}, 60, "  ", "A félretételhez ok kell."},
        {"open-ended", std::nullopt, {cc}, 0, "Karbantartás", "A félretétel vége csak a jövőben lehet."},
        {"in the past", std::nullopt, {cc}, -5, "Karbantartás", "A félretétel vége csak a jövőben lehet."},
        {"longer than the setting", std::nullopt, {cc}, 24 * 60 + 1, "Karbantartás",
         "A félretétel legfeljebb 24 óráig tarthat."},
        {"a cleared alarm", std::nullopt, {cc, b}, 60, "Karbantartás", "Csak még álló riasztás tehető félre."},
    };
    for (const auto& k : refused) {
        SCOPED_TRACE(k.name);
        role = k.role;
        // A zero offset gives an invalid end, the "open-ended" case; 24 h + 1 min is past the
        // default limit of 24 hours.
        const QDateTime until = k.untilMinutes ? Base.addSecs(k.untilMinutes * 60) : QDateTime();
        // The last case mixes cc with the cleared b, and the whole request is refused: no shelf
        // row exists afterwards.
        EXPECT_EQ(m.Shelve(k.ids, false, until, QString::fromUtf8(k.reason)), QString::fromUtf8(k.error));
    }
    role = Role::Operator;
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Alarm_shelf")).toInt(), 0);
    EXPECT_EQ(m.ShelveMaxHours(), DefaultShelveMaxHours);

    // One alarm for ten minutes: its row greys and says until when; the others stay as they were.
    ASSERT_EQ(m.Shelve({cc}, false, Base.addSecs(600), reason), QString());
    // Ten minutes from Base, for cc alone; the shelf records kati as its user.
    ASSERT_EQ(m.Shelves().size(), 1);
    EXPECT_EQ(m.Shelves()[0].alarmId, cc);
    EXPECT_EQ(m.Shelves()[0].user, QStringLiteral("kati"));
    AlarmRowsModel& active = m.Active();
    const int rowCc = int(ids(active).indexOf(cc));
    const int rowD = int(ids(active).indexOf(d));
    // The shelved row takes the shelved colour and names its end in the shelf column; d's row is
    // untouched.
    EXPECT_EQ(active.data(active.index(rowCc, 0), Qt::BackgroundRole).value<QColor>(), AlarmRowsModel::ShelvedColor());
    EXPECT_FALSE(active.data(active.index(rowCc, AlarmRowsModel::ShelvedColumn)).toString().isEmpty());
    EXPECT_NE(active.data(active.index(rowD, 0), Qt::BackgroundRole).value<QColor>(), AlarmRowsModel::ShelvedColor());
    EXPECT_TRUE(active.data(active.index(rowD, AlarmRowsModel::ShelvedColumn)).toString().isEmpty());

    // A longer setting allows longer; the whole event covers its other alarms too.
    db->exec("INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES ('Shelve_max_hours', '48')");
    // The setting inserted just before is read at once, so 30 hours is allowed for d.
    EXPECT_EQ(m.ShelveMaxHours(), 48);
    // true shelves d's whole event; that shelf is stored with alarm id 0 and event id 2, alongside
    // cc's own shelf.
    ASSERT_EQ(m.Shelve({d}, true, Base.addSecs(30 * 3600), reason), QString());
    EXPECT_EQ(active.data(active.index(rowD, 0), Qt::BackgroundRole).value<QColor>(), AlarmRowsModel::ShelvedColor());
    const QList<AlarmShelf> inForce = EscalationTable(*c).ShelvesInForce(Base);
    ASSERT_EQ(inForce.size(), 2);
    EXPECT_EQ(inForce[1].eventId, 2);
    EXPECT_EQ(inForce[1].alarmId, 0);
    EXPECT_EQ(inForce[1].until, Base.addSecs(30 * 3600));
    // Both shelvings leave audit rows with the reason and user, on two distinct shelf ids.
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(DISTINCT Object_id) FROM Audit_trail WHERE Object_kind = 'Alarm_shelf' "
                                        "AND Reason = 'Karbantartás' AND User_name = 'kati'"))
                  .toInt(),
              2)
        << "every shelving is audited, field by field";

    // When the shelf ends the row is as it was.
    time.advance(600 * 1000);
    // The clock is advanced by 600 000 ms, exactly to the end of cc's shelf, and the refresh that
    // follows repaints its row in its normal colour.
    EXPECT_NE(active.data(active.index(int(ids(active).indexOf(cc)), 0), Qt::BackgroundRole).value<QColor>(),
              AlarmRowsModel::ShelvedColor());
}

TEST_P(AlarmWindowTest, TheTimelineTellsAnAlarmsStoryInTimeOrder)
{
    db->exec("INSERT INTO Task (Task_name, Task_type_code) VALUES ('Ügyelet', 1);"
             "INSERT INTO Task (Task_name, Task_type_code) VALUES ('Főnök SMS', 2)");
    // The task ids are read back by name rather than assumed; the first shows in the timeline as
    // e-mail and the second as SMS.
    const int mail = Scalar(*c, QStringLiteral("SELECT Task_id FROM Task WHERE Task_name = 'Ügyelet'")).toInt();
    const int sms = Scalar(*c, QStringLiteral("SELECT Task_id FROM Task WHERE Task_name = 'Főnök SMS'")).toInt();
    // Alarm a: raised at -180 min, acknowledged at -170, cleared at -150.
    EscalationTable e(*c);
    const QDateTime at = Base.addSecs(-180 * 60);
    // Four notifications of a: at raise, an escalation at step 1 at +5, the acknowledgement notice
    // at +10 and the clear notice at +30; an empty result shows as not yet known, "exit 3" as
    // given.
    ASSERT_TRUE(e.Record({a, at, 0, mail, QStringLiteral("activation"), NotificationAccepted}));
    ASSERT_TRUE(e.Record({a, at.addSecs(5 * 60), 1, sms, QStringLiteral("escalation"), NotificationSmsFailed}));
    ASSERT_TRUE(e.Record({a, at.addSecs(10 * 60), 0, mail, QStringLiteral("acknowledged"), QString()}));
    ASSERT_TRUE(e.Record({a, at.addSecs(30 * 60), 0, mail, QStringLiteral("all clear"), QStringLiteral("exit 3")}));
    // Another alarm's notification stays out of it.
    ASSERT_TRUE(e.Record({b, at.addSecs(1), 0, mail, QStringLiteral("activation"), NotificationAccepted}));
    // The event shelved while the alarm stood, and a shelf of another event.
    db->exec(QStringLiteral("INSERT INTO Alarm_shelf (Event_id, Alarm_id, From_time, Until_time, Reason, User_name) "
                            "VALUES (1, 0, '%1', '%2', 'Szerviz', 'bela');"
                            "INSERT INTO Alarm_shelf (Event_id, Alarm_id, From_time, Until_time, Reason, User_name) "
                            "VALUES (2, 0, '%1', '%2', 'Más', 'bela')")
                 .arg(StoredUtcText(at.addSecs(2 * 60)), StoredUtcText(at.addSecs(4 * 60))));

    // The two shelves above run from +2 to +4 min; only event 1's, a's event, enters a's story,
    // once when shelved and once when it lapsed, and b's notification stays out.
    AlarmWindowModel m(services());
    QAbstractItemModelTester tester(&m.Timeline(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    // Before an alarm is chosen the timeline is empty.
    EXPECT_EQ(m.Timeline().rowCount(), 0);
    m.ShowTimeline(a);
    QStringList story;
    for (const AlarmTimelineEntry& x : m.Timeline().Entries())
        story << QStringLiteral("%1 %2 | %3").arg(at.secsTo(x.at) / 60).arg(x.what, x.detail);
    EXPECT_EQ(story, (QStringList{
                         QStringLiteral("0 Riasztás | Rack 1: 31.50"),
                         QStringLiteral("0 Értesítés | Ügyelet: e-mail elfogadva"),
                         QStringLiteral("2 Az esemény félretéve | ") + m.Timeline().Entries().value(2).detail,
                         QStringLiteral("4 Félretétel lejárt | "),
                         QStringLiteral("5 Eszkaláció, 1. lépés | Főnök SMS: SMS sikertelen"),
                         QStringLiteral("10 Nyugtázva | anna: Ajtó"),
                         QStringLiteral("10 Nyugtázás híre | Ügyelet: eredmény még nem ismert"),
                         QStringLiteral("30 Megszűnt | Rack 1: 24.00"),
                         QStringLiteral("30 Megszűnés híre | Ügyelet: exit 3"),
                     }))
        << story.join("\n").toStdString();
    EXPECT_TRUE(story[2].endsWith(QStringLiteral("bela: Szerviz"))) << story[2].toStdString();
    EXPECT_EQ(m.Timeline().headerData(AlarmTimelineModel::WhatColumn, Qt::Horizontal).toString(),
              QStringLiteral("Történés"));

    // The window follows the row chosen in the page shown.
    AlarmWindow w(services());
    w.show();
    // 0 means no alarm chosen for the timeline.
    EXPECT_EQ(w.Model().TimelineAlarm(), 0);
    w.Pages()->setCurrentIndex(1);
    QTableView* t = w.HistoryTable();
    const int rowA = int(ids(w.Model().History()).indexOf(a));
    // Making a history row current, in any column, shows that alarm's nine timeline entries.
    t->setCurrentIndex(t->model()->index(rowA, 2));
    EXPECT_EQ(w.Model().TimelineAlarm(), a);
    EXPECT_EQ(w.TimelineTable()->model()->rowCount(), 9);
    w.Pages()->setCurrentIndex(0);
    // Going back to the active page, where nothing is current, clears the choice to 0.
    EXPECT_EQ(w.Model().TimelineAlarm(), 0) << "nothing chosen on the active page";
}

TEST_P(AlarmWindowTest, ALongActiveListIsReadAPageAtATimeAsTheViewAsks)
{
    // 250 more alarms still active: more than a page.
    ASSERT_TRUE(c->BeginTransaction(&error, true)) << error.toStdString();
    // The 250 alarms start 10 to 16 minutes ago (i % 7), all newer than d and cc, and are written
    // in one transaction.
    for (int i = 0; i < 250; ++i)
        add(1, QStringLiteral("Meleg"), 1, QStringLiteral("1"), -10 - i % 7, true);
    ASSERT_TRUE(c->Commit(&error)) << error.toStdString();
    AlarmWindowModel m(services());
    AlarmRowsModel& active = m.Active();
    // 253 is the 250 added plus d, cc and b; at first only one page is loaded.
    EXPECT_EQ(active.Total(), 253);
    EXPECT_EQ(active.rowCount(), AlarmWindowModel::ActivePageSize);
    ASSERT_TRUE(active.canFetchMore({}));
    active.fetchMore({});
    // One fetchMore loads the rest, after which no more is offered.
    EXPECT_EQ(active.rowCount(), 253);
    EXPECT_FALSE(active.canFetchMore({}));
    // Newest first throughout, no alarm twice.
    const QList<qint64> all = ids(active);
    EXPECT_EQ(QSet<qint64>(all.begin(), all.end()).size(), 253);
    for (int i = 1; i < active.rowCount(); ++i)
        EXPECT_GE(active.Row(i - 1).started, active.Row(i).started) << i;
    // b started at -120 min and is the oldest not closed.
    EXPECT_EQ(all.last(), b) << "the oldest one waiting comes last";
    // The timer's reading keeps what the view has taken.
    time.advance(AlarmWindowModel::RefreshMs);
    // The refresh re-reads as many rows as the view had taken, not just the first page.
    EXPECT_EQ(active.rowCount(), 253);
    // (The tester asks for more pages itself: made last.)
    QAbstractItemModelTester tester(&active, QAbstractItemModelTester::FailureReportingMode::Fatal);
}

// The sound calls, not the sound.
struct SoundCalls : AlarmSound {
    QStringList files;
    int beeps = 0;
    bool plays = true;
    bool PlayFile(const QString& path) override
    {
        files << path;
        return plays;
    }
    void Beep() override { ++beeps; }
};

TEST_P(AlarmWindowTest, ANewAlarmSoundsAsItsEventSays)
{
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("sziréna.wav"));
    QFile f(wav);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The file only has to exist: the fake never opens it, while a missing path leads straight to
    // a beep without PlayFile.
    f.write("RIFF");
    f.close();
    const struct {
        const char* name;
        int soundEnabled;
        QString file;
        bool eventsSoundHere;
        bool plays;
        QStringList files;
        int beeps;
    } cases[] = {
        {"the event's file", 1, wav, false, true, {wav}, 0},
        {"no sound asked for", 0, wav, false, true, {}, 0},
        {"a file this computer lacks", 1, dir.filePath(QStringLiteral("nincs.wav")), false, true, {}, 1},
        {"asked for without a file", 1, QString(), false, true, {}, 1},
        {"a file the player cannot play", 1, wav, false, false, {wav}, 1},
        {"the master's engine sounds it", 1, wav, true, true, {}, 0},
    };
    std::unique_ptr<TpSQLConnection> master = db->open(QStringLiteral("conMaster"));
    // A new model per case, so alarms opened by earlier cases are already there at construction
    // and are not new.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Sound settings of event 1 are changed before the model is built.
        TpSQLCommand set(c.get(), QStringLiteral("UPDATE Event SET Sound_enabled = :on, SndFile = :f WHERE Event_id = 1"));
        set.SetParam(QStringLiteral("on"), k.soundEnabled);
        set.SetParam(QStringLiteral("f"), k.file);
        ASSERT_TRUE(set.Execute(nullptr, &error)) << error.toStdString();
        SoundCalls calls;
        calls.plays = k.plays;
        AlarmWindowModel::Services s = services();
        s.sound = &calls;
        s.eventsSoundHere = k.eventsSoundHere;
        AlarmWindowModel m(s);
        // Construction reads the existing alarms without sounding any.
        EXPECT_EQ(calls.files.size() + calls.beeps, 0) << "the alarms there already are not new";
        AlarmRecord r;
        r.eventId = 1;
        r.eventName = QStringLiteral("Meleg");
        r.sensorId = 1;
        r.started = Base;
        // Each case opens one more alarm of event 1 through the master; one refresh brings it in
        // and sounds it as the case expects.
        ASSERT_TRUE(AlarmTable(*master).Open(r));
        time.advance(AlarmWindowModel::RefreshMs);
        EXPECT_EQ(calls.files, k.files);
        EXPECT_EQ(calls.beeps, k.beeps);
        time.advance(AlarmWindowModel::RefreshMs);
        // The second refresh adds no call: each alarm sounds once.
        EXPECT_EQ(calls.files.size() + calls.beeps, k.files.size() + k.beeps) << "once per alarm";
    }
}

TEST_P(AlarmWindowTest, TheWindowShelvesTheSelectedAlarmAsAsked)
{
    AlarmWindow w(services());
    int askedMax = 0;
    // askShelf replaces the dialog; it receives the limit in hours (24 by default) and answers a
    // two-hour shelf for just the selected alarm.
    w.askShelf = [&](int maxHours) -> std::optional<ShelfRequest> {
        askedMax = maxHours;
        return ShelfRequest{false, Base.addSecs(2 * 3600), QStringLiteral("Ajtó nyitva")};
    };
    w.show();
    QTableView* t = w.ActiveTable();
    const int row = int(ids(w.Model().Active()).indexOf(cc));
    t->selectionModel()->select(t->model()->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    ASSERT_TRUE(w.ShelveButton()->isEnabled());
    w.ShelveButton()->click();
    EXPECT_EQ(askedMax, 24);
    const QList<AlarmShelf> shelves = EscalationTable(*c).ShelvesInForce(Base);
    ASSERT_EQ(shelves.size(), 1);
    EXPECT_EQ(shelves[0].alarmId, cc);
    EXPECT_EQ(shelves[0].reason, QStringLiteral("Ajtó nyitva"));

    role = Role::Viewer;
    AlarmWindow viewer(services());
    // A viewer's window disables shelving from the start.
    EXPECT_FALSE(viewer.ShelveButton()->isEnabled());
}

// Runs every test of the fixture on each of the two engines.
CVX_BOTH_ENGINES(AlarmWindowTest);

} // namespace
} // namespace cvx::test
