// The installation file's section of the events' alarm settings: the acknowledgement
// switch, the retrospective alarms' choice and the escalation steps exported, checked with line and column, imported
// through the store's audited operations and round-tripped byte for byte.
#include "config_fixture.h"

#include "store/alarm_escalation.h"
#include "store/alarm_store.h"
#include "store/schema_additions.h"

#include <gtest/gtest.h>

using namespace cvx;
using namespace cvx::test;

namespace {

// The valid file every test here starts from: event 1 has the acknowledgement switch and two
// escalation steps, and event 2 has no entry under alarms. The broken cases give positions in this
// text, so adding or removing a line above the alarms section shifts every expected line in
// kBroken.
const char* kBase = R"(format: 1
interfaces:
  - id: 1
    name: Room
    server_type: 1
    protocol: 1
    host: 127.0.0.1
    port: 4001
sensors:
  - id: 1
    name: Rack
    interface: 1
    type: 4
    address: 5
thresholds:
  - id: 1
    measure_type: 1
    value: 25.5
    type: 1
tasks:
  - id: 1
    name: Mail
    type: 1
    destination: ops@example.com
  - id: 2
    name: Sms
    type: 2
    destination: "+3630123"
events:
  - id: 1
    name: Hot
    condition: 1
    threshold: 1
    sensors: [1]
    tasks: [1]
    closing_condition: 4
    delay: 60
  - id: 2
    name: Cold
    condition: 1
    threshold: 1
    sensors: [1]
    closing_condition: 4
alarms:
  - event: 1
    acknowledgement: true
    escalation:
      - after_minutes: 5
        tasks: [1]
      - after_minutes: 15
        tasks: [2, 1]
        repeat_minutes: 10
        repeat_count: 2
graphs: []
settings:
  CSV_Log: true
)";

// What the export writes for the base file's alarm settings.
const char* kExported = R"(alarms:
  - event: 1
    acknowledgement: true
    retro_notify: true
    escalation:
      - after_minutes: 5
        tasks: [1]
        repeat_minutes: 0
        repeat_count: 0
      - after_minutes: 15
        tasks: [2, 1]
        repeat_minutes: 10
        repeat_count: 2
  - event: 2
    acknowledgement: false
    retro_notify: true
    escalation: []
graphs: []
)";

// Returns the base file with the first occurrence of from replaced by to. It uses EXPECT_GE rather
// than ASSERT_GE because gtest's fatal assertions need a void function. When from is missing, the
// check fails and the unchanged base comes back.
QString replaced(const char* from, const char* to)
{
    QString text = QString::fromUtf8(kBase);
    const int at = int(text.indexOf(QString::fromUtf8(from)));
    EXPECT_GE(at, 0) << from;
    if (at >= 0)
        text.replace(at, int(strlen(from)), QString::fromUtf8(to));
    return text;
}

// ------------------------------------------------------------------ the check

struct BrokenAlarms {
    const char* name;
    const char* from; // replaced once in the base file
    const char* to;
    int line, column;
    const char* fragment; // of the first problem (Hungarian catalogue)
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const BrokenAlarms& c, std::ostream* os) { *os << c.name; }

const BrokenAlarms kBroken[] = {
    {"StepNamesAMissingTask", "        tasks: [2, 1]\n", "        tasks: [2, 7]\n", 51, 20,
     "alarms 1.escalation[1].tasks[1]: a(z) 7 azonosítót a fájl tasks listája nem tartalmazza"},
    {"StepWithoutTasks", "        tasks: [1]\n", "        tasks: []\n", 49, 16,
     "alarms 1.escalation[0]: a lépéshez legalább egy feladat kell"},
    {"StepDueBeforeTheOneAhead", "      - after_minutes: 15\n", "      - after_minutes: 3\n", 50, 24,
     "alarms 1.escalation[1]: 3 perc után esedékes, korábban, mint az előző lépés (5 perc)"},
    {"RepeatWithoutInterval", "        repeat_minutes: 10\n", "        repeat_minutes: 0\n", 53, 23,
     "alarms 1.escalation[1]: az ismétléshez a repeat_minutes"},
    {"NegativeMinutes", "      - after_minutes: 5\n", "      - after_minutes: -1\n", 48, 24,
     "alarms 1.escalation[0].after_minutes: a(z) -1 nem megengedett"},
    {"MissingMinutes", "      - after_minutes: 5\n        tasks: [1]\n", "      - tasks: [1]\n", 48, 9,
     "hiányzik: alarms 1.escalation[0].after_minutes"},
    {"UnknownStepKey", "        repeat_count: 2\n", "        repeat_times: 2\n", 53, 9, "ismeretlen kulcs: repeat_times"},
    {"EventNotInTheFile", "  - event: 1\n", "  - event: 3\n", 45, 12,
     "alarms[0].event: a(z) 3 azonosítót a fájl events listája nem tartalmazza"},
    {"EventListedTwice", "graphs: []\n", "  - event: 1\n    acknowledgement: false\ngraphs: []\n", 54, 12,
     "alarms: a(z) 1 azonosító kétszer szerepel"},
    {"WordForAcknowledgement", "    acknowledgement: true\n", "    acknowledgement: yes\n", 46, 22,
     "alarms 1.acknowledgement: true vagy false kell"},
    {"WordForRetroNotify", "    acknowledgement: true\n", "    acknowledgement: true\n    retro_notify: maybe\n", 47, 19,
     "alarms 1.retro_notify: true vagy false kell"},
    {"StepsNotAList", "    escalation:\n      - after_minutes: 5\n        tasks: [1]\n"
                      "      - after_minutes: 15\n        tasks: [2, 1]\n        repeat_minutes: 10\n"
                      "        repeat_count: 2\n",
     "    escalation: 5\n", 47, 17, "alarms 1.escalation: lista kell"},
};

// Only ConfigTest's helpers are needed, since every case runs on a local-file database.
class BrokenAlarmFiles : public ConfigTest, public ::testing::WithParamInterface<BrokenAlarms> {};

TEST_P(BrokenAlarmFiles, NamePlaceAndProblemAndWriteNothing)
{
    const BrokenAlarms& c = GetParam();
    TestDatabase db(DbEngine::LocalFile);
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    BuildFresh(db);
    // The base is imported first, so the database holds alarm settings that any write from a
    // broken file would alter. The export that follows is kept for the comparison at the end.
    const CommandRun first = RunImport(db.connectionString(), writeYaml(QString::fromUtf8(kBase)));
    ASSERT_EQ(first.rc, 0) << first.err.toStdString();
    const QString before = exported(db);

    const QString file = writeYaml(replaced(c.from, c.to));
    const CommandRun r = RunImport(db.connectionString(), file);
    EXPECT_EQ(r.rc, 1);
    // The first line of the error output must start with file:line:column and name the first
    // problem. The last line must carry the phrase that also ends a dry run's output. Empty lines
    // are dropped, so back() is the last line that has text.
    const QStringList lines = r.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 2) << r.err.toStdString();
    const QString where = QStringLiteral("%1:%2:%3: ").arg(file).arg(c.line).arg(c.column);
    EXPECT_TRUE(lines.front().startsWith(where)) << lines.front().toStdString() << "\nexpected " << where.toStdString();
    EXPECT_TRUE(lines.front().contains(QString::fromUtf8(c.fragment))) << lines.front().toStdString();
    EXPECT_TRUE(lines.back().contains(QStringLiteral("semmit sem írtam"))) << lines.back().toStdString();
    // The export after the refused import must equal the one before it, byte for byte.
    EXPECT_EQ(exported(db), before);
}

// Each case's name becomes its test name, so names stay single words of letters, as gtest
// requires.
INSTANTIATE_TEST_SUITE_P(Cases, BrokenAlarmFiles, ::testing::ValuesIn(kBroken),
                         [](const ::testing::TestParamInfo<BrokenAlarms>& i) { return std::string(i.param.name); });

TEST_F(ConfigTest, TheSectionIsReadAsWrittenAndAnEventItDoesNotListAsksForNothing)
{
    // This test only parses; no database is involved.
    config::Installation inst;
    QList<config::Problem> problems;
    ASSERT_TRUE(config::ParseInstallation(QByteArray(kBase), inst, problems))
        << (problems.isEmpty() ? std::string() : problems.front().text.toStdString());
    ASSERT_TRUE(inst.alarmsGiven);
    // There are two entries although the file lists only event 1. An event in the file without an
    // alarms entry gets a default-constructed EventAlarms, which the end of this block compares
    // against.
    ASSERT_EQ(inst.alarms.size(), 2u);
    const config::EventAlarms& hot = inst.alarms.at(1);
    EXPECT_TRUE(hot.needsAck);
    ASSERT_EQ(hot.steps.size(), 2);
    // Step numbers start at 1, while the list index starts at 0.
    EXPECT_EQ(hot.steps[1].stepNo, 2);
    // The file's tasks: [2, 1] becomes "002,001": each id is padded to three digits and kept in
    // the file's order.
    EXPECT_EQ(hot.steps[1].taskList, "002,001") << "the event window's form";
    EXPECT_EQ(hot.steps[1].repeatCount, 2);
    EXPECT_EQ(hot.steps[0].repeatMinutes, 0) << "left out: none";
    EXPECT_EQ(inst.alarms.at(2), config::EventAlarms{});

    // This is the same file with the whole alarms section cut out, from the alarms key up to
    // graphs. alarmsGiven tells such a file apart from one that lists alarms, and the last import
    // test relies on it to leave stored settings alone.
    QString old = QString::fromUtf8(kBase);
    old.remove(old.indexOf(QStringLiteral("alarms:")), old.indexOf(QStringLiteral("graphs:")) - old.indexOf(QStringLiteral("alarms:")));
    config::Installation older;
    ASSERT_TRUE(config::ParseInstallation(old.toUtf8(), older, problems));
    EXPECT_FALSE(older.alarmsGiven);
    EXPECT_TRUE(older.alarms.empty());
}

// ------------------------------------------------------------------ import and export

class AlarmsImport : public ConfigEngineTest {
protected:
    void SetUp() override
    {
        ConfigEngineTest::SetUp();
        CVX_REQUIRE_ENGINE(engine());
        db = std::make_unique<TestDatabase>(engine());
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
        // As the start's check leaves it: the audit trail records the import.
        ASSERT_TRUE(UpgradeAdditions(*db->open()));
    }
    // Imports the text and expects success; with dryRun the command only lists the differences.
    CommandRun import(const QString& text, bool dryRun = false)
    {
        const CommandRun r = RunImport(db->connectionString(), writeYaml(text), dryRun);
        EXPECT_EQ(r.rc, 0) << r.err.toStdString();
        return r;
    }
    // Reads one event's stored steps through the store's table class, on a connection opened just
    // for this call. The gone-event test relies on an event without steps giving an empty list.
    QList<EscalationStep> steps(int eventId)
    {
        auto c = db->open();
        return EscalationTable(*c).AllSteps()[eventId];
    }
    // Runs a one-value query on a connection of its own.
    QVariant scalar(const QString& sql)
    {
        auto c = db->open();
        return Scalar(*c, sql);
    }
    std::unique_ptr<TestDatabase> db;
};

TEST_P(AlarmsImport, TheSectionIsStoredExportedAndRoundTripsByteForByte)
{
    import(QString::fromUtf8(kBase));
    {
        auto c = db->open();
        EXPECT_TRUE(AlarmTable(*c).EventNeedsAck(1));
        EXPECT_FALSE(AlarmTable(*c).EventNeedsAck(2)) << "not listed: asks for nothing";
    }
    const QList<EscalationStep> s = steps(1);
    ASSERT_EQ(s.size(), 2);
    EXPECT_EQ(s[0].afterMinutes, 5);
    // A single task is stored as "001", in the same three-digit form.
    EXPECT_EQ(s[0].taskList, "001");
    EXPECT_EQ(s[1].taskList, "002,001");
    EXPECT_EQ(s[1].repeatMinutes, 10);
    EXPECT_EQ(s[1].repeatCount, 2);
    // Written by the store's operations: audited field by field.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Audit_trail WHERE Field_name LIKE 'Escalation step %'").toInt(), 2);

    // The export fills in what the base left out: retro_notify true, zero repeat values on the
    // first step, and event 2 with acknowledgement false and an empty escalation list.
    const QString text = exported(*db);
    EXPECT_TRUE(text.contains(QString::fromUtf8(kExported))) << text.toStdString();
    // Into a second database and out again: the same bytes; a second import changes nothing.
    TestDatabase other(engine());
    ASSERT_TRUE(other.ok());
    BuildFresh(other);
    const CommandRun r = RunImport(other.connectionString(), writeYaml(text));
    ASSERT_EQ(r.rc, 0) << r.err.toStdString();
    EXPECT_EQ(exported(other), text);
    const CommandRun again = RunImport(other.connectionString(), writeYaml(text));
    EXPECT_TRUE(again.out.contains(QString::fromUtf8("0 új, 0 módosított, 0 törölt sor."))) << again.out.toStdString();
}

TEST_P(AlarmsImport, ChangesAreListedByTheDryRunThenWrittenAndAGoneEventTakesItsStepsAlong)
{
    import(QString::fromUtf8(kBase));
    // Event 1 gets two changes: the second step's repeat count goes from 2 to 4, and
    // acknowledgement is switched off. QString::replace changes every occurrence, and the
    // acknowledgement line occurs only once.
    QString text = replaced("        repeat_count: 2\n", "        repeat_count: 4\n");
    text.replace(QStringLiteral("    acknowledgement: true\n"), QStringLiteral("    acknowledgement: false\n"));
    const CommandRun dry = import(text, true);
    // The dry run lists one line per event, with its changed fields joined by "; ". A changed step
    // appears in its whole old and new form, indexed from 0 as escalation[1], while the audit
    // trail names the same step 'Escalation step 2'.
    EXPECT_TRUE(dry.out.contains(QString::fromUtf8(
        "~ esemény 1 riasztási beállításai \"Hot\": acknowledgement: true -> false; escalation[1]: "
        "{after_minutes: 15, tasks: [2, 1], repeat_minutes: 10, repeat_count: 2} -> "
        "{after_minutes: 15, tasks: [2, 1], repeat_minutes: 10, repeat_count: 4}")))
        << dry.out.toStdString();
    EXPECT_EQ(steps(1).value(1).repeatCount, 2) << "a dry run writes nothing";

    import(text);
    EXPECT_EQ(steps(1).value(1).repeatCount, 4);
    EXPECT_EQ(scalar("SELECT Needs_ack FROM Event_alarm WHERE Event_id = 1").toInt(), 0);
    // The descending order puts the newest audit row for the step first. Its value packs
    // after_minutes, the task list, and interval x count: 15, "002,001", 10 and 4.
    EXPECT_EQ(scalar("SELECT New_value FROM Audit_trail WHERE Field_name = 'Escalation step 2' "
                     "ORDER BY Audit_id DESC")
                  .toString(),
              "15 min: 002,001; 10 min x 4");

    // Event 1 leaves the file, and its settings the database.
    QString without = QString::fromUtf8(kBase);
    // Event 1 and its alarms entry leave together. An alarms entry for an event that is no longer
    // in the file would be refused by the check, as EventNotInTheFile shows.
    const int from = int(without.indexOf(QStringLiteral("  - id: 1\n    name: Hot")));
    const int to = int(without.indexOf(QStringLiteral("  - id: 2\n    name: Cold")));
    without.remove(from, to - from);
    // This cuts from event 1's alarms entry up to graphs, leaving a bare alarms key with no
    // entries; the import still succeeds.
    without.remove(without.indexOf(QStringLiteral("  - event: 1")),
                   without.indexOf(QStringLiteral("graphs:")) - without.indexOf(QStringLiteral("  - event: 1")));
    const CommandRun gone = import(without);
    // Removed settings are listed with a leading minus.
    EXPECT_TRUE(gone.out.contains(QString::fromUtf8("- esemény 1 riasztási beállításai \"Hot\""))) << gone.out.toStdString();
    EXPECT_TRUE(steps(1).isEmpty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Event_alarm WHERE Event_id = 1").toInt(), 0);
}

TEST_P(AlarmsImport, TheRetrospectiveChoiceIsStoredAuditedListedAndRoundTrips)
{
    import(QString::fromUtf8(kBase));
    {
        auto c = db->open();
        EXPECT_TRUE(AlarmTable(*c).EventNotifiesRetrospective(1)) << "left out: notify";
    }
    // retro_notify goes right after acknowledgement, where the export writes it, so the export can
    // be searched for this exact text below.
    const QString text = replaced("    acknowledgement: true\n", "    acknowledgement: true\n    retro_notify: false\n");
    const CommandRun dry = import(text, true);
    EXPECT_TRUE(dry.out.contains(QString::fromUtf8("~ esemény 1 riasztási beállításai \"Hot\": retro_notify: true -> false")))
        << dry.out.toStdString();
    import(text);
    {
        auto c = db->open();
        EXPECT_FALSE(AlarmTable(*c).EventNotifiesRetrospective(1));
        EXPECT_TRUE(AlarmTable(*c).EventNeedsAck(1)) << "the other switch stays";
        // Event 2 is not listed under alarms and keeps the default of notifying.
        EXPECT_TRUE(AlarmTable(*c).EventNotifiesRetrospective(2));
    }
    // Only event 1's choice changed, so there is exactly one audit row.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Audit_trail WHERE Field_name = 'Retro_notify'").toInt(), 1);
    const QString out = exported(*db);
    EXPECT_TRUE(out.contains(QStringLiteral("  - event: 1\n    acknowledgement: true\n    retro_notify: false\n")))
        << out.toStdString();
    // A second database takes the export and gives back the same text.
    TestDatabase other(engine());
    ASSERT_TRUE(other.ok());
    BuildFresh(other);
    ASSERT_EQ(RunImport(other.connectionString(), writeYaml(out)).rc, 0);
    EXPECT_EQ(exported(other), out);
}

TEST_P(AlarmsImport, AFileWithoutTheSectionLeavesTheAlarmSettingsAsTheyAre)
{
    import(QString::fromUtf8(kBase));
    // This file has no alarms section and changes only event 1's delay. The summary therefore
    // counts that one event row as modified, and the stored alarm settings must come through as
    // they were.
    QString old = replaced("    delay: 60\n", "    delay: 30\n");
    old.remove(old.indexOf(QStringLiteral("alarms:")), old.indexOf(QStringLiteral("graphs:")) - old.indexOf(QStringLiteral("alarms:")));
    const CommandRun r = import(old);
    EXPECT_TRUE(r.out.contains(QString::fromUtf8("1 módosított"))) << r.out.toStdString();
    // Both steps and the acknowledgement switch stay as the base import stored them.
    EXPECT_EQ(steps(1).size(), 2);
    auto c = db->open();
    EXPECT_TRUE(AlarmTable(*c).EventNeedsAck(1));
}

// Runs every AlarmsImport test on both engines, each named by EngineName.
INSTANTIATE_TEST_SUITE_P(Engines, AlarmsImport, ::testing::Values(DbEngine::LocalFile, DbEngine::PostgreSql),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

} // namespace
