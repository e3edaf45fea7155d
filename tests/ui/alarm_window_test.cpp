// The window "Riasztások": the history's filters, acknowledgement with and without a
// comment, one and several at a time, by role, the timer that brings in the master's new
// alarms, and the export; the model on both engines, the window offscreen.
#include "store_fixture.h"
#include "store_test_support.h"

#include "platform/manual_time_service.h"
#include "store/alarm_store.h"
#include "store/schema_additions.h"
#include "store/sql_query.h"
#include "ui/models/alarm_window.h"
#include "ui/windows/alarm_window.h"

#include <QAbstractItemModelTester>
#include <QComboBox>
#include <QTabWidget>
#include <QFile>
#include <QFont>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace cvx::test {
namespace {

const QDateTime Base(QDate(2026, 3, 2), QTime(8, 0), Qt::UTC);

class AlarmWindowTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        CVX_REQUIRE_ENGINE(engine());
        db = std::make_unique<TestDatabase>(engine());
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
        c = db->open();
        ASSERT_TRUE(UpgradeAdditions(*c));
        db->exec("INSERT INTO Event (Event_name) VALUES ('Meleg'); INSERT INTO Event (Event_name) VALUES ('Hideg')");
        // Four alarms of two events, from three hours ago to half an hour ago.
        a = add(1, QStringLiteral("Meleg"), 1, QStringLiteral("1"), -180, true);
        b = add(2, QStringLiteral("Hideg"), 2, QStringLiteral("2,5"), -120, true);
        cc = add(1, QStringLiteral("Meleg"), 1, QStringLiteral("1"), -60, true);
        d = add(2, QStringLiteral("Hideg"), 0, QStringLiteral("5"), -30, true);
        AlarmTable t(*c);
        ASSERT_TRUE(t.Acknowledge({a}, QStringLiteral("Ajtó"), person("anna"), Base.addSecs(-170 * 60), nullptr, &error));
        ASSERT_TRUE(t.Clear(a, Base.addSecs(-150 * 60), 24.0));
        ASSERT_TRUE(t.Clear(b, Base.addSecs(-100 * 60), 5.0));
        ASSERT_TRUE(t.Acknowledge({d}, QStringLiteral("Hívva"), person("bela"), Base.addSecs(-20 * 60), nullptr, &error));
    }
    static AuditActor person(const char* name)
    {
        return {QString::fromLatin1(name), QStringLiteral("operator"), QStringLiteral("pc"), AuditChannel::Desktop, {}, {}};
    }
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
    AlarmWindowModel::Services services()
    {
        AlarmWindowModel::Services s;
        s.connection = c.get();
        s.time = &time;
        s.role = [this] { return role; };
        s.actor = [] { return person("kati"); };
        s.sensors = {{1, QStringLiteral("Rack 1")}, {2, QStringLiteral("Rack 2")}, {5, QStringLiteral("Hűtő")}};
        return s;
    }
    static QList<qint64> ids(const AlarmRowsModel& m)
    {
        QList<qint64> out;
        for (const AlarmRecord& r : m.Rows())
            out << r.id;
        return out;
    }
    int auditRows(const QString& action)
    {
        return Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Audit_trail WHERE Action = '%1'").arg(action)).toInt();
    }

    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<TpSQLConnection> c;
    ManualTimeService time{Base.toLocalTime()};
    std::optional<Role> role;
    qint64 a = 0, b = 0, cc = 0, d = 0;
    QString error;
};

TEST_P(AlarmWindowTest, TheHistoryNarrowsToEachFilter)
{
    AlarmWindowModel m(services());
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
        EXPECT_EQ(m.HistoryTotal(), k.expected.size());
    }
    EXPECT_EQ(m.AckUsers(), (QStringList{QStringLiteral("anna"), QStringLiteral("bela")}));
    ASSERT_EQ(m.Events().size(), 2);
    // The active list: everything not closed, newest first, by state.
    EXPECT_EQ(ids(m.Active()), (QList<qint64>{d, cc, b}));
    EXPECT_EQ(m.Active().data(m.Active().index(2, AlarmRowsModel::StateColumn)).toString(),
              QStringLiteral("megszűnt, nyugtázatlan"));
    EXPECT_EQ(m.Active().data(m.Active().index(0, AlarmRowsModel::SensorColumn)).toString(), QStringLiteral("5"));
    EXPECT_EQ(m.Active().data(m.Active().index(1, AlarmRowsModel::SensorColumn)).toString(), QStringLiteral("Rack 1"));
    // Unacknowledged ones stand out; colours differ by state.
    EXPECT_TRUE(m.Active().data(m.Active().index(1, 0), Qt::FontRole).value<QFont>().bold());
    EXPECT_FALSE(m.Active().data(m.Active().index(0, 0), Qt::FontRole).isValid());
    EXPECT_NE(m.Active().data(m.Active().index(0, 0), Qt::BackgroundRole),
              m.Active().data(m.Active().index(1, 0), Qt::BackgroundRole));
    EXPECT_TRUE(IndexNames(*c).count(QStringLiteral("alarm_event_started")));
}

TEST_P(AlarmWindowTest, AnAcknowledgementNeedsACommentAndTakesSeveralAtOnce)
{
    AlarmWindowModel m(services());
    const int auditBefore = auditRows(QStringLiteral("alarm acknowledged"));
    EXPECT_EQ(m.Acknowledge({cc, b}, QStringLiteral("  ")), QStringLiteral("A nyugtázáshoz megjegyzés kell."));
    EXPECT_EQ(AlarmTable(*c).Find(cc)->state, AlarmState::Active);
    EXPECT_EQ(auditRows(QStringLiteral("alarm acknowledged")), auditBefore);
    EXPECT_FALSE(m.Acknowledge({}, QStringLiteral("Megnéztem")).isEmpty());

    EXPECT_EQ(m.Acknowledge({cc, b, a}, QStringLiteral("Szerelő úton")), QString());
    EXPECT_EQ(m.LastAcknowledged(), 2) << "the closed one stays as it was";
    const AlarmRecord active = *AlarmTable(*c).Find(cc);
    EXPECT_EQ(active.state, AlarmState::Acknowledged);
    EXPECT_EQ(active.ackUser, QStringLiteral("kati"));
    EXPECT_EQ(active.ackComment, QStringLiteral("Szerelő úton"));
    EXPECT_EQ(active.ackTime, Base);
    EXPECT_EQ(AlarmTable(*c).Find(b)->state, AlarmState::Closed);
    EXPECT_EQ(AlarmTable(*c).Find(a)->ackUser, QStringLiteral("anna"));
    EXPECT_EQ(auditRows(QStringLiteral("alarm acknowledged")), auditBefore + 2);
    // The lists follow at once: the cleared one is gone from the active list.
    EXPECT_EQ(ids(m.Active()), (QList<qint64>{d, cc}));
    EXPECT_TRUE(m.AckUsers().contains(QStringLiteral("kati")));
}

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
        const QStringList comments{QStringLiteral("Ajtó nyitva"), RoleName(k.role.value_or(Role::Viewer))};
        EXPECT_EQ(m.SetAckComments(comments).isEmpty(), k.comments);
        if (k.comments)
            EXPECT_EQ(m.AckComments(), comments);
    }
    role = Role::Viewer;
    EXPECT_EQ(m.Acknowledge({cc}, QStringLiteral("Megnéztem")),
              QStringLiteral("Riasztást csak operátor vagy magasabb szerepkörű felhasználó nyugtázhat."));
    EXPECT_EQ(AlarmTable(*c).Find(cc)->state, AlarmState::Active);
    EXPECT_GE(auditRows(QStringLiteral("update")), 1) << "the comment list's changes are audited";
}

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
    time.advance(AlarmWindowModel::RefreshMs - 1);
    EXPECT_FALSE(ids(m.Active()).contains(r.id));
    time.advance(1);
    EXPECT_EQ(ids(m.Active()).value(0), r.id);
    EXPECT_EQ(m.HistoryTotal(), 5);
    ASSERT_EQ(raised.count(), 1);
    EXPECT_EQ(raised.at(0).at(0).value<AlarmRecord>().id, r.id);
    time.advance(AlarmWindowModel::RefreshMs);
    EXPECT_EQ(raised.count(), 1) << "an alarm is new once";
}

TEST_P(AlarmWindowTest, TheHistoryExportsThroughTheExportFormats)
{
    AlarmWindowModel m(services());
    m.SetFilter({.eventId = 1});
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("riasztasok.csv"));
    ASSERT_EQ(m.ExportHistory(ExportFormat::Csv, file), QString());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).remove(QChar(0xFEFF)).split(QStringLiteral("\r\n"),
                                                                                          Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Kezdete,Esemény,Szenzor"))) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].contains(QStringLiteral("aktív, nyugtázatlan"))) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].contains(QStringLiteral("anna"))) << lines[2].toStdString();
    const QString html = dir.filePath(QStringLiteral("riasztasok.html"));
    ASSERT_EQ(m.ExportHistory(ExportFormat::Html, html), QString());
    // A target that cannot be written is reported and leaves nothing behind.
    EXPECT_FALSE(m.ExportHistory(ExportFormat::Csv, dir.filePath(QStringLiteral("nincs/ilyen.csv"))).isEmpty());
}

TEST_P(AlarmWindowTest, TheWindowAcknowledgesTheSelectedRowsWithTheCommentAsked)
{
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
    t->selectionModel()->select(t->model()->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    t->selectionModel()->select(t->model()->index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    EXPECT_EQ(w.SelectedIds(), (QList<qint64>{cc, b}));
    w.AckButton()->click();
    EXPECT_EQ(offered.size(), 2);
    EXPECT_EQ(AlarmTable(*c).Find(cc)->ackComment, QStringLiteral("Ajtó nyitva"));
    EXPECT_EQ(AlarmTable(*c).Find(b)->state, AlarmState::Closed);

    // The history's filter controls reach the model.
    w.Pages()->setCurrentIndex(1);
    w.EventChoice()->setCurrentIndex(w.EventChoice()->findData(2));
    w.ApplyFilter();
    EXPECT_EQ(w.Model().Filter().eventId, 2);
    EXPECT_EQ(w.HistoryTable()->model()->rowCount(), 2);

    role = Role::Viewer;
    AlarmWindow viewer(services());
    EXPECT_FALSE(viewer.AckButton()->isEnabled());
}

CVX_BOTH_ENGINES(AlarmWindowTest);

} // namespace
} // namespace cvx::test
