// The logger block edits of the settings window: the polled sensors and the events with
// their SMS tasks, checked byte by byte and line by line.

#include "test_support.h"

#include "acquisition/probe_lists.h"
#include "devproto/ds_block.h"
#include "events/event.h"
#include "events/event_engine.h"
#include "events/task.h"
#include "platform/manual_time_service.h"
#include "shell/catalogue.h"
#include "shell/shell_state.h"
#include "ui/models/logger_sync.h"

#include <gtest/gtest.h>

using namespace cvx;
using namespace cvx::test;

namespace {

namespace ev = dsblock::event;
namespace tk = dsblock::task;

// Reads a little-endian 32-bit value at offset at. Each byte passes through quint8 first, so a
// char above 0x7F is not sign-extended into the higher bits. For example, bytes FF 00 00 00 give
// 255.
quint32 le32(const QByteArray& b, int at)
{
    return quint32(quint8(b[at])) | quint32(quint8(b[at + 1])) << 8 | quint32(quint8(b[at + 2])) << 16
           | quint32(quint8(b[at + 3])) << 24;
}
// A single byte as 0..255, with no sign extension.
int byteAt(const QByteArray& b, int at) { return quint8(b[at]); }

// Two interfaces: own (id 1) is the one whose block is synced, and other (id 2) carries sensors
// that must be left out.
class LoggerSync : public ::testing::Test {
protected:
    LoggerSync()
    {
        resetShellState();
        Catalogue::instance().select(Catalogue::Hungarian);
        own = addInterface(1);
        other = addInterface(2);
    }
    ~LoggerSync() override
    {
        engine.reset();
        lists.Clear();
    }
    // lists owns interfaces and sensors, so the returned raw pointers stay valid until lists.Clear
    // in the destructor.
    TProbe* addInterface(int id)
    {
        lists.Interfaces.push_back(std::make_unique<TProbe>());
        TProbe* p = lists.Interfaces.back().get();
        p->Id = id;
        p->Name = QStringLiteral("if%1").arg(id);
        return p;
    }
    // A sensor defaults to type 4 and in use. The tests use types 8, 9 and 13 for sensors that the
    // sync must not take.
    TProbe* addSensor(int id, TProbe* iface, int address, int type = 4, bool used = true)
    {
        lists.Sensors.push_back(std::make_unique<TProbe>());
        TProbe* p = lists.Sensors.back().get();
        p->Id = id;
        p->Name = QStringLiteral("s%1").arg(id);
        p->ParentInterface = iface;
        p->Address = address;
        p->SensorType = type;
        p->IsUsed = used;
        return p;
    }
    // The engine takes ownership of the task and hands back a reference to its own copy.
    TTask& addTask(int id, int type, const QString& destination, const QString& text = QStringLiteral("Riasztás"))
    {
        auto t = std::make_unique<TTask>();
        t->Task_id = id;
        t->Task_name = QStringLiteral("task%1").arg(id);
        t->Task_type_code = type;
        t->Message_destination = destination;
        t->Message_text = text;
        return engine->AddTask(std::move(t));
    }
    // Defaults: an upper threshold of 25 on measure type 1 that closes at 24, with Sustain 5. The
    // sensor and task lists are comma texts of ids. The number tests show how Sustain becomes
    // grace minutes and how Threshold1Value is scaled into the raw threshold.
    TEvent& addEvent(int id, const QString& sensors, const QString& tasks, const QString& closeTasks = {})
    {
        auto e = std::make_unique<TEvent>(*engine);
        e->Event_id = id;
        e->Event_name = QStringLiteral("event%1").arg(id);
        e->Sensor_list.setCommaText(sensors);
        e->Task_list.setCommaText(tasks);
        e->Task_list2.setCommaText(closeTasks);
        e->Threshold1Value = 25;
        e->Threshold1Type = ThresholdUpper;
        e->Threshold1MeasureType = 1;
        e->Threshold2Value = 24;
        e->Threshold2MeasureType = 1;
        e->Sustain = 5;
        return engine->AddEvent(std::move(e));
    }
    // Syncs the engine's events and tasks into block for the own interface, resolving task ids
    // through FindTask.
    EventSyncResult sync()
    {
        return SyncLoggerEvents(
            block, engine->Events, engine->Tasks, [this](int id) { return engine->FindTask(id); }, lists, own);
    }
    // Index of the first report line containing fragment, or -1, so tests can check both presence
    // and position.
    int lineIndex(const EventSyncResult& r, const QString& fragment) const
    {
        for (int i = 0; i < r.lines.size(); ++i)
            if (r.lines[i].contains(fragment))
                return i;
        return -1;
    }
    TTask* task(int id) { return engine->FindTask(id); }

    ManualTimeService time;
    CapturedMainLog log;
    ProbeLists lists;
    // Declared after time and lists, which it is given. The destructor resets it before the lists
    // are cleared.
    std::unique_ptr<EventEngine> engine = std::make_unique<EventEngine>(time, lists, nullptr);
    TProbe* own = nullptr;
    TProbe* other = nullptr;
    // Each test starts from a fresh empty block and compares against it where bytes must stay
    // untouched or be cleared.
    QByteArray block = dsblock::EmptyBlock();
};

// ------------------------------------------------------------------ sensors

TEST_F(LoggerSync, SensorsFirstSixteenUsedNonRelaySensorsOfThisInterfaceInListOrder)
{
    // 20 eligible sensors with relays, unused ones and another interface's in between.
    int id = 100;
    // Addresses 10..29, with type 5 for even n and type 4 for odd n. After n == 2, five sensors
    // that must not be taken are inserted: types 8, 9 and 13, an unused one, and one on the other
    // interface.
    for (int n = 0; n < 20; ++n) {
        addSensor(id++, own, 10 + n, n % 2 ? 4 : 5);
        if (n == 2) {
            addSensor(id++, own, 200, 8);
            addSensor(id++, own, 201, 9);
            addSensor(id++, own, 202, 13);
            addSensor(id++, own, 203, 4, false);
            addSensor(id++, other, 204, 4);
        }
    }
    // Presetting 77 in slot 15 shows that the type is overwritten, here with 4 since n = 15 is
    // odd.
    block[dsblock::SensorTypesOffset + 15] = char(77);
    SyncLoggerSensors(block, QStringLiteral("12"), lists, own);
    EXPECT_EQ(byteAt(block, dsblock::PollIntervalOffset), 12);
    for (int n = 0; n < 16; ++n) {
        // Slot n holds address 10 + n. For example, slot 3 is address 13 even though five excluded
        // sensors sit before it in the list.
        EXPECT_EQ(le32(block, dsblock::SensorAddressOffset(n)), quint32(10 + n)) << n;
        EXPECT_EQ(byteAt(block, dsblock::SensorTypesOffset + n), n % 2 ? 4 : 5) << n;
    }
    // Nothing beyond the 16 addresses.
    EXPECT_EQ(byteAt(block, dsblock::SensorAddressesOffset + 64), 0xFF);
}

TEST_F(LoggerSync, SensorsLeftOverSlotsClearedAddressesKeepTheirTypeAndABadIntervalWritesFive)
{
    addSensor(1, own, 7, 2);
    QByteArray before = block;
    // Fills every slot with address 1 and type 3, so that what the sync overwrites and what it
    // leaves alone both stand out.
    for (int n = 0; n < 16; ++n) {
        block.replace(dsblock::SensorAddressOffset(n), 4, QByteArray::fromHex("01000000"));
        block[dsblock::SensorTypesOffset + n] = char(3);
    }
    // A non-numeric interval text ends up as 5.
    SyncLoggerSensors(block, QStringLiteral("öt"), lists, own);
    EXPECT_EQ(byteAt(block, dsblock::PollIntervalOffset), 5);
    EXPECT_EQ(le32(block, dsblock::SensorAddressOffset(0)), 7u);
    EXPECT_EQ(byteAt(block, dsblock::SensorTypesOffset), 2);
    // Slots 1..15 have no sensor. Their addresses become 0xFFFFFFFF, while the preset type 3
    // stays.
    for (int n = 1; n < 16; ++n) {
        EXPECT_EQ(le32(block, dsblock::SensorAddressOffset(n)), 0xFFFFFFFFu) << n;
        EXPECT_EQ(byteAt(block, dsblock::SensorTypesOffset + n), 3) << n;
    }
}

// ------------------------------------------------------------------ events

TEST_F(LoggerSync, EventsOneEventRecordFieldsAndTheTaskRecord)
{
    addSensor(5, own, 33);
    addTask(1, ttSms, QStringLiteral("+36301234567"), QStringLiteral("Meleg van a szerverteremben"));
    addTask(2, ttSms, QStringLiteral("+36209999999"), QStringLiteral("Rendben"));
    // Event 7 on sensor 5 (address 33), with task 1 run on activation and task 2 on close.
    TEvent& e = addEvent(7, QStringLiteral("5"), QStringLiteral("1"), QStringLiteral("2"));
    e.Threshold1Value = 25.5;
    e.Threshold2Value = -3.25;
    e.Limit_enabled = true;
    e.Limit_interval = 30;
    // Copies of record 0 and task record 0 are taken before their first bytes are marked. That
    // lets the rest of each record be compared byte for byte after the sync.
    const QByteArray record0 = block.mid(dsblock::EventOffset(0), dsblock::EventRecordSize);
    const QByteArray task0 = block.mid(dsblock::TaskOffset(0), dsblock::TaskRecordSize);
    block[dsblock::EventOffset(0)] = char(0x11); // record 0 is the watchdog's: never touched
    block[dsblock::TaskOffset(0)] = char(0x22);

    const EventSyncResult r = sync();
    ASSERT_EQ(r.placedEvents, QList<int>{7});
    // The first placed event goes to record 1. 25.5 is stored ×100 as 2550 and ThresholdUpper as
    // code 2. Sustain 5 gives 5 grace minutes, and Limit_interval 30 gives 30 repeat minutes. The
    // task bytes are the logger slots 1 and 2.
    const int at = dsblock::EventOffset(1);
    EXPECT_EQ(le32(block, at + ev::Address), 33u);
    EXPECT_EQ(byteAt(block, at + ev::MeasureType), 1);
    EXPECT_EQ(qint32(le32(block, at + ev::Threshold)), 2550);
    EXPECT_EQ(byteAt(block, at + ev::ThresholdType), 2);
    EXPECT_EQ(byteAt(block, at + ev::GraceMinutes), 5);
    EXPECT_EQ(byteAt(block, at + ev::RepeatMinutes), 30);
    EXPECT_EQ(byteAt(block, at + ev::TaskOnActivate), 1);
    EXPECT_EQ(byteAt(block, at + ev::TaskOnClose), 2);
    // Bytes 14..15 hold Threshold2Value ×100 as a signed little-endian 16-bit value, so -3.25
    // gives -325.
    EXPECT_EQ(qint16(quint16(byteAt(block, at + 14)) | quint16(byteAt(block, at + 15)) << 8), -325);
    EXPECT_EQ(byteAt(block, at + ev::Enabled), 1);
    EXPECT_EQ(byteAt(block, dsblock::EventOffset(0)), 0x11);
    EXPECT_EQ(block.mid(dsblock::EventOffset(0) + 1, dsblock::EventRecordSize - 1), record0.mid(1));
    EXPECT_EQ(byteAt(block, dsblock::TaskOffset(0)), 0x22);
    EXPECT_EQ(block.mid(dsblock::TaskOffset(0) + 1, dsblock::TaskRecordSize - 1), task0.mid(1));

    // Task 1's record: type byte 0 for this SMS task, then four zero bytes. The first phone is
    // zero-padded to 20 bytes and the unused second phone is left 0xFF. The text is zero-padded to
    // 160 bytes.
    const int t1 = dsblock::TaskOffset(1);
    EXPECT_EQ(byteAt(block, t1 + tk::Type), 0);
    EXPECT_EQ(block.mid(t1 + 1, 4), QByteArray(4, '\0'));
    EXPECT_EQ(block.mid(t1 + tk::Phone1, tk::PhoneSize), QByteArray("+36301234567").leftJustified(20, '\0'));
    EXPECT_EQ(block.mid(t1 + tk::Phone1 + tk::PhoneSize, tk::PhoneSize), QByteArray(20, char(0xFF)));
    QByteArray text("Meleg van a szerverteremben");
    EXPECT_EQ(block.mid(t1 + tk::SmsText, tk::SmsTextSize), text.leftJustified(160, '\0'));
    // Records 2..15 of the events are cleared.
    EXPECT_EQ(block.mid(dsblock::EventOffset(2), 14 * 17), QByteArray(14 * 17, char(0xFF)));

    // The report names the slot the event took, both thresholds with a decimal comma, and the
    // threshold type with its code 2. The activation line ends with the task's slot on the device,
    // 1, and task 2 appears as placed in slot 2. The report opens with a header line and a 28-dash
    // rule and ends with a fixed closing line.
    EXPECT_NE(lineIndex(r, QStringLiteral("[1. helyre] felvett esemény: \"event7\"")), -1);
    EXPECT_NE(lineIndex(r, QStringLiteral("  Aktiváló határérték : 25,5")), -1);
    EXPECT_NE(lineIndex(r, QStringLiteral("  Lezáró határérték   : -3,25")), -1);
    EXPECT_NE(lineIndex(r, QStringLiteral("  Határérték típusa   : felső (kódja: 2)")), -1);
    EXPECT_NE(lineIndex(r, QStringLiteral("  Aktiváláskor küldött SMS : \"Meleg van a szerverteremben\" "
                                          "Telefonszámok: +36301234567 Feladat sorszáma a készüléken: 1")),
              -1);
    EXPECT_NE(lineIndex(r, QStringLiteral("[2. helyre] felvett feladat: task2 Telefonszámok: +36209999999")), -1);
    EXPECT_EQ(r.lines.first(), "Szinkronizálás előkészítése.");
    EXPECT_EQ(r.lines[1], QString(28, u'-'));
    EXPECT_EQ(r.lines.last(),
              "A szinkronizálás előkészítve, az ablak bezárása után a beállítások el lesznek küldve a készüléknek.");
}

// Record 0 is never used, so 16 eligible events fill records 1..15. The sixteenth is neither
// placed nor named, and the capacity line comes right after the SMS note line.
TEST_F(LoggerSync, EventsSixteenEligiblePlaceFifteenAndTheLineFollowsTheFifteenth)
{
    addSensor(5, own, 33);
    addTask(1, ttSms, QStringLiteral("+361"));
    for (int i = 1; i <= 16; ++i)
        addEvent(i, QStringLiteral("5"), QStringLiteral("1"));
    const EventSyncResult r = sync();
    EXPECT_EQ(r.placedEvents.size(), 15);
    const int full = lineIndex(r, QStringLiteral("Több esemény nem fér el a gyűjtőn"));
    ASSERT_NE(full, -1);
    EXPECT_EQ(r.lines[full - 1], QStringLiteral("  ") + Msg("msgSyncSmsNote"));
    EXPECT_EQ(lineIndex(r, QStringLiteral("event16")), -1);
    EXPECT_EQ(byteAt(block, dsblock::EventOffset(15) + ev::Enabled), 1);
}

// The capacity line appears once all 15 records are used, even when no event is left over.
TEST_F(LoggerSync, EventsExactlyFifteenStillGetTheLineAfterTheFifteenth)
{
    addSensor(5, own, 33);
    addTask(1, ttSms, QStringLiteral("+361"));
    for (int i = 1; i <= 15; ++i)
        addEvent(i, QStringLiteral("5"), QStringLiteral("1"));
    const EventSyncResult r = sync();
    EXPECT_EQ(r.placedEvents.size(), 15);
    EXPECT_NE(lineIndex(r, QStringLiteral("Több esemény nem fér el a gyűjtőn")), -1);
}

// One reason an event is skipped. line is the report prefix that comes right before the event's
// name, and log is the log text expected with it.
struct SkipCase {
    const char* name;
    const char* sensors;   // ids: 5 own interface, 6 other interface, 99 none
    const char* tasks;     // 1 SMS, 3 e-mail
    int conditionType;
    const char* line;      // the line it is skipped with
    const char* log;       // the log line, "" for none
};

// Lets gtest print the case by its name rather than as raw bytes.
void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

class EventSkips : public LoggerSync, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(EventSkips, AreListedLoggedAndWriteNoRecord)
{
    const SkipCase c = GetParam();
    addSensor(5, own, 33);
    addSensor(6, other, 34);
    addTask(1, ttSms, QStringLiteral("+361"));
    addTask(3, ttEMail, QStringLiteral("a@b.hu"));
    // Event 8 gets the case's sensor and task lists. Condition_type_code2 chooses between a
    // measured event and an unsupported one.
    TEvent& e = addEvent(8, QString::fromLatin1(c.sensors), QString::fromLatin1(c.tasks));
    e.Condition_type_code2 = c.conditionType;
    const EventSyncResult r = sync();
    EXPECT_TRUE(r.placedEvents.isEmpty());
    EXPECT_NE(lineIndex(r, QString::fromUtf8(c.line) + QStringLiteral("event8")), -1) << r.lines.join(u'\n').toStdString();
    // An empty log string means no log line is checked for that case.
    if (*c.log) {
        EXPECT_TRUE(log.contains(QString::fromUtf8(c.log)));
    }
    // A skipped event leaves all 15 records (15 × 17 bytes) at 0xFF.
    EXPECT_EQ(block.mid(dsblock::EventOffset(1), 15 * 17), QByteArray(15 * 17, char(0xFF)));
}

// Order matters: "3,1" puts e-mail task 3 first and "6,5" puts the other interface's sensor first.
// Each event is skipped even though its second id would qualify.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventSkips,
    ::testing::Values(
        SkipCase{"FirstTaskEmail", "5", "3,1", CTC_MEASURED,
                 "Nincs offline használható feladat (SMS-küldés) az eseményhez kapcsolva, esemény kihagyva: ",
                 "Event0 (event8): No compatible task found."},
        SkipCase{"FirstSensorOfAnotherInterface", "6,5", "1", CTC_MEASURED,
                 "Az eseményhez nem a csatoló által lekérdezett szenzor van kapcsolva, az esemény kihagyva: ",
                 "Event0 (event8): Not connected sensor skipped: s6"},
        SkipCase{"NoInstalledSensor", "99", "1", CTC_MEASURED,
                 "Az eseményhez nincs szenzor kapcsolva, az esemény kihagyva: ",
                 "Event0 (event8): No installed sensors found."},
        SkipCase{"NotMeasured", "5", "1", CTC_SCHEDULED, "Nem támogatott típusú esemény kihagyva: ",
                 "Event0 (event8): ctypecode or ctypecode2 <> CTC_MEASURED"}),
    [](const auto& info) { return std::string(info.param.name); });

// Event 10 + i takes task 2i+1 on activation and task 2i+2 on close. Events 10..12 fill task slots
// 1..6. Event 13 gets slot 7 for task 7 but no slot for task 8, so it is skipped and event record
// 4 stays 0xFF. Task 7's record is still written and reported.
TEST_F(LoggerSync, EventsFourWithOwnTasksFillSevenRecordsAndSkipTheFourth)
{
    addSensor(5, own, 33);
    for (int i = 1; i <= 8; ++i)
        addTask(i, ttSms, QStringLiteral("+36%1").arg(i));
    for (int i = 0; i < 4; ++i)
        addEvent(10 + i, QStringLiteral("5"), QString::number(2 * i + 1), QString::number(2 * i + 2));
    const EventSyncResult r = sync();
    EXPECT_EQ(r.placedEvents, (QList<int>{10, 11, 12}));
    for (int i = 1; i <= 6; ++i)
        EXPECT_EQ(task(i)->LoggerSlot, i);
    EXPECT_EQ(task(7)->LoggerSlot, 7); // the fourth event's activation task keeps its record
    EXPECT_EQ(task(8)->LoggerSlot, -1);
    EXPECT_NE(lineIndex(r, QStringLiteral("Az eseményhez olyan feladatot rendeltek, aminek már nincs hely a tárolón, "
                                          "az esemény kihagyva: event13")),
              -1);
    EXPECT_NE(lineIndex(r, QStringLiteral("[7. helyre] felvett feladat: task7")), -1);
    EXPECT_EQ(block.mid(dsblock::TaskOffset(7) + tk::Phone1, 4), QByteArray("+367"));
    EXPECT_EQ(byteAt(block, dsblock::EventOffset(4) + ev::Enabled), 0xFF);
}

// Event 2 uses task 1 both on activation and on close. Task 1 keeps slot 1, both bytes of record 2
// point at it, and task record 2 stays 0xFF.
TEST_F(LoggerSync, EventsATaskSharedByTwoEventsTakesOneRecord)
{
    addSensor(5, own, 33);
    addTask(1, ttSms, QStringLiteral("+361"));
    addEvent(1, QStringLiteral("5"), QStringLiteral("1"));
    addEvent(2, QStringLiteral("5"), QStringLiteral("1"), QStringLiteral("1"));
    const EventSyncResult r = sync();
    EXPECT_EQ(r.placedEvents.size(), 2);
    EXPECT_EQ(task(1)->LoggerSlot, 1);
    EXPECT_EQ(byteAt(block, dsblock::EventOffset(2) + ev::TaskOnActivate), 1);
    EXPECT_EQ(byteAt(block, dsblock::EventOffset(2) + ev::TaskOnClose), 1);
    EXPECT_EQ(byteAt(block, dsblock::TaskOffset(2)), 0xFF);
}

// The six tasks' numbers include +3650 twice, and it counts once. Task 1's record ends up with
// four numbers in ascending order, leaving out task 6's +3630.
TEST_F(LoggerSync, EventsFiveSmsTasksGiveFourSortedDistinctNumbers)
{
    addSensor(5, own, 33);
    addTask(1, ttSms, QStringLiteral("+3650"));
    addTask(2, ttSms, QStringLiteral("+3620"));
    addTask(3, ttSms, QStringLiteral("+3650")); // repeated: counts once
    addTask(4, ttSms, QStringLiteral("+3640"));
    addTask(5, ttSms, QStringLiteral("+3610"));
    addTask(6, ttSms, QStringLiteral("+3630"));
    addEvent(1, QStringLiteral("5"), QStringLiteral("1,2,3,4,5,6"));
    sync();
    EXPECT_EQ(task(1)->LoggerPhones, (QStringList{"+3610", "+3620", "+3640", "+3650"}));
    // Phone fields are 20 bytes apart, so at + 60 is the fourth number.
    const int at = dsblock::TaskOffset(1) + tk::Phone1;
    EXPECT_EQ(block.mid(at, 5), QByteArray("+3610"));
    EXPECT_EQ(block.mid(at + 60, 5), QByteArray("+3650"));
}

struct NumberCase {
    int sustain;
    bool limitEnabled;
    int limit;
    double threshold;
    int grace;
    int repeat;
    qint32 raw;
};

void PrintTo(const NumberCase& c, std::ostream* os)
{
    *os << "sustain " << c.sustain << ", threshold " << c.threshold;
}

class EventNumbers : public LoggerSync, public ::testing::WithParamInterface<NumberCase> {};

// Grace minutes are Sustain limited to 1..240, so 0 gives 1 and 300 gives 240. Repeat minutes are
// Limit_interval when it is enabled, and 0 otherwise. The raw threshold is the value ×100 rounded
// half to even, so 0.125 gives 12.5 and then 12.
TEST_P(EventNumbers, GraceRepeatAndRoundingHalfToEven)
{
    const NumberCase c = GetParam();
    addSensor(5, own, 33);
    addTask(1, ttSms, QStringLiteral("+361"));
    TEvent& e = addEvent(1, QStringLiteral("5"), QStringLiteral("1"));
    e.Sustain = c.sustain;
    e.Limit_enabled = c.limitEnabled;
    e.Limit_interval = c.limit;
    e.Threshold1Value = c.threshold;
    sync();
    const int at = dsblock::EventOffset(1);
    EXPECT_EQ(byteAt(block, at + ev::GraceMinutes), c.grace);
    EXPECT_EQ(byteAt(block, at + ev::RepeatMinutes), c.repeat);
    EXPECT_EQ(qint32(le32(block, at + ev::Threshold)), c.raw);
}

// Worked rows: 0.375 → 37.5 → 38, -0.125 → -12.5 → -12, 21.5 → 2150, and a limit of 1 with sustain
// 240 gives repeat 1 and grace 240.
INSTANTIATE_TEST_SUITE_P(Cases, EventNumbers,
                         ::testing::Values(NumberCase{0, false, 60, 0.125, 1, 0, 12},
                                           NumberCase{300, true, 45, 0.375, 240, 45, 38},
                                           NumberCase{240, true, 1, -0.125, 240, 1, -12},
                                           NumberCase{1, false, 10, 21.5, 1, 0, 2150}),
                         [](const auto& info) {
                             // Names use the absolute raw value with a "Negative" suffix, because
                             // gtest parameter names may hold only letters, digits and
                             // underscores.
                             return "Sustain" + std::to_string(info.param.sustain) + "Raw"
                                    + std::to_string(info.param.raw < 0 ? -info.param.raw : info.param.raw)
                                    + (info.param.raw < 0 ? "Negative" : "");
                         });

// Record 3 is marked enabled beforehand. The only event has only an e-mail task, so nothing is
// placed, yet record 3 is still cleared back to 0xFF.
TEST_F(LoggerSync, EventsNothingPlaceableClearsTheRecordsAndPlacesNothing)
{
    addSensor(5, own, 33);
    block[dsblock::EventOffset(3) + ev::Enabled] = char(1);
    addTask(3, ttEMail, QStringLiteral("a@b.hu"));
    addEvent(1, QStringLiteral("5"), QStringLiteral("3"));
    const EventSyncResult r = sync();
    EXPECT_TRUE(r.placedEvents.isEmpty());
    EXPECT_EQ(byteAt(block, dsblock::EventOffset(3) + ev::Enabled), 0xFF);
}

} // namespace
