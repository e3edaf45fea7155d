// The whole-file check: every kind of problem is reported with its line and column,
// and a file with any problem writes nothing.
#include "config_fixture.h"

#include <gtest/gtest.h>

using namespace cvx;
using namespace cvx::test;

namespace {

// A small valid installation; the cases below change one line of it.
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
  - id: 2
    name: Relay
    interface: 1
    type: 8
    address: 20
thresholds:
  - id: 1
    measure_type: 1
    value: 25.5
    type: 1
tasks:
  - id: 1
    name: Mail
    type: 1
    relays: [2]
    destination: ops@example.com
events:
  - id: 1
    name: Hot
    condition: 1
    threshold: 1
    sensors: [1]
    tasks: [1]
    closing_condition: 4
    delay: 60
graphs: []
settings:
  SMTP_Port: 25
  CSV_Log: true
  MQTT_Host: broker.example.com
  MQTT_Port: 1883
  MQTT_RelayControl: true
  MQTT_Relays: [2]
)";

struct BrokenFile {
    const char* name;
    const char* from; // replaced once in the base file
    const char* to;
    int line, column;
    const char* fragment; // of the first problem's text (Hungarian catalogue)
};

const BrokenFile kBroken[] = {
    {"SyntaxError", "    address: 5\n", "    address: 5: 6\n", 14, 15, "YAML-hiba"},
    {"UnknownTopKey", "settings:\n", "colour: red\nsettings:\n", 41, 1, "ismeretlen kulcs: colour"},
    {"UnknownRowKey", "    address: 5\n", "    adress: 5\n", 14, 5, "ismeretlen kulcs: adress"},
    {"TextForInteger", "    port: 4001\n", "    port: four\n", 8, 11, "interfaces 1.port: egész szám kell, de ez áll itt: four"},
    {"QuotedNumberIsText", "    type: 4\n", "    type: \"4\"\n", 13, 11, "sensors 1.type: egész szám kell"},
    {"WordForBoolean", "  CSV_Log: true\n", "  CSV_Log: yes\n", 43, 12, "settings.CSV_Log: true vagy false kell"},
    {"ListForText", "    name: Rack\n", "    name: [Rack]\n", 11, 11, "sensors 1.name: szöveg kell, de ez áll itt: lista"},
    {"SensorTypeOutOfRange", "    type: 4\n", "    type: 16\n", 13, 11, "a(z) 16 nem megengedett érték (megengedett: 1..15)"},
    {"ActivationConditionOutOfRange", "    condition: 1\n", "    condition: 4\n", 34, 16, "events 1.condition: a(z) 4 nem megengedett"},
    {"NegativeDelay", "    delay: 60\n", "    delay: -5\n", 39, 12, "events 1.delay: a(z) -5 nem megengedett"},
    {"SettingOutOfRange", "  SMTP_Port: 25\n", "  SMTP_Port: 70000\n", 42, 14, "settings.SMTP_Port: a(z) 70000"},
    {"DuplicateId", "  - id: 2\n", "  - id: 1\n", 15, 9, "sensors: a(z) 1 azonosító kétszer szerepel"},
    {"DuplicateKey", "    name: Hot\n", "    name: Hot\n    name: Warm\n", 34, 5, "a(z) name kulcs kétszer szerepel"},
    {"UndefinedSensorInList", "    sensors: [1]\n", "    sensors: [1, 9]\n", 36, 18, "events 1.sensors[1]: a(z) 9 azonosítót a fájl sensors listája nem tartalmazza"},
    {"UndefinedTask", "    tasks: [1]\n", "    tasks: [7]\n", 37, 13, "a(z) 7 azonosítót a fájl tasks listája"},
    {"UndefinedThreshold", "    threshold: 1\n", "    threshold: 3\n", 35, 16, "a(z) 3 azonosítót a fájl thresholds listája"},
    {"UndefinedInterface", "    interface: 1\n    type: 8\n", "    interface: 2\n    type: 8\n", 17, 16, "sensors 2.interface: a(z) 2 azonosítót a fájl interfaces listája"},
    {"UndefinedRelay", "    relays: [2]\n", "    relays: [3]\n", 29, 14, "tasks 1.relays[0]: a(z) 3 azonosítót a fájl sensors"},
    {"ThresholdConditionWithoutThreshold", "    threshold: 1\n", "    threshold: ~\n", 34, 16, "a(z) 1. feltételhez meg kell adni: threshold"},
    {"ThresholdConditionWithoutSensors", "    sensors: [1]\n", "    sensors: []\n", 34, 16, "a(z) 1. feltételhez meg kell adni: sensors"},
    {"ClosingThresholdMissing", "    closing_condition: 4\n", "    closing_condition: 1\n", 38, 24, "meg kell adni: closing_threshold"},
    {"MissingName", "    name: Mail\n", "", 26, 5, "hiányzik: tasks 1.name"},
    {"MissingSection", "graphs: []\n", "", 1, 1, "hiányzik: graphs"},
    {"NullName", "    name: Room\n", "    name: ~\n", 4, 11, "interfaces 1.name: nem lehet üres"},
    {"NameTooLong", "    name: Room\n", "    name: RoomRoomRoomRoomRoomRoomRoomRoomRoomRoomRoomRoomRoom\n", 4, 11, "legfeljebb 50 karakter"},
    {"WrongFormat", "format: 1\n", "format: 2\n", 1, 9, "ismeretlen fájlformátum: 2"},
    {"MqttPortOutOfRange", "  MQTT_Port: 1883\n", "  MQTT_Port: 0\n", 45, 14, "settings.MQTT_Port: a(z) 0 nem megengedett"},
    {"MqttRelayNotInTheFile", "  MQTT_Relays: [2]\n", "  MQTT_Relays: [2, 7]\n", 47, 20, "settings.MQTT_Relays[1]: a(z) 7 azonosítót a fájl sensors"},
    {"MqttRelaysNotAList", "  MQTT_Relays: [2]\n", "  MQTT_Relays: 2\n", 47, 16, "settings.MQTT_Relays: azonosítók listája kell"},
    {"MqttRelayNotANumber", "  MQTT_Relays: [2]\n", "  MQTT_Relays: [kettő]\n", 47, 17, "settings.MQTT_Relays[0]: egész szám kell"},
    {"WordForMqttBoolean", "  MQTT_RelayControl: true\n", "  MQTT_RelayControl: on\n", 46, 22, "settings.MQTT_RelayControl: true vagy false kell"},
    {"UnknownSetting", "  SMTP_Port: 25\n", "  SMTP_Prot: 25\n", 42, 3, "ismeretlen kulcs: settings.SMTP_Prot"},
    {"SpoolSizeZero", "  CSV_Log: true\n", "  CSV_Log: true\n  SPOOL_MAX_MB: 0\n", 44, 17, "settings.SPOOL_MAX_MB: a(z) 0 nem megengedett"},
    {"SpoolAgeTooLong", "  CSV_Log: true\n", "  CSV_Log: true\n  SPOOL_MAX_AGE_DAYS: 99999\n", 44, 23,
     "settings.SPOOL_MAX_AGE_DAYS: a(z) 99999 nem megengedett"},
    {"SpoolSizeText", "  CSV_Log: true\n", "  CSV_Log: true\n  SPOOL_MAX_MB: 2GB\n", 44, 17,
     "settings.SPOOL_MAX_MB: egész szám kell, de ez áll itt: 2GB"},
    {"WalLimitZero", "  CSV_Log: true\n", "  CSV_Log: true\n  WAL_MAX_MB: 0\n", 44, 15, "settings.WAL_MAX_MB: a(z) 0 nem megengedett"},
};

// Lets gtest print a case by its name.
void PrintTo(const BrokenFile& c, std::ostream* os)
{
    *os << c.name;
}

class BrokenFiles : public ConfigTest, public ::testing::WithParamInterface<BrokenFile> {};

TEST_P(BrokenFiles, NamePlaceAndProblemAndWriteNothing)
{
    const BrokenFile& c = GetParam();
    TestDatabase db(DbEngine::LocalFile);
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    BuildFresh(db);
    const CommandRun first = RunImport(db.connectionString(), writeYaml(QString::fromUtf8(kBase)));
    ASSERT_EQ(first.rc, 0) << first.err.toStdString();
    // The export of the valid base, compared at the end: a refused file must leave it unchanged.
    const QString before = exported(db);

    QString text = QString::fromUtf8(kBase);
    const int at = int(text.indexOf(QString::fromUtf8(c.from)));
    ASSERT_GE(at, 0) << c.from;
    // Only the first occurrence is replaced, so from must be specific enough to reach the intended
    // line.
    text.replace(at, int(strlen(c.from)), QString::fromUtf8(c.to));
    const QString file = writeYaml(text);
    const CommandRun r = RunImport(db.connectionString(), file);

    EXPECT_EQ(r.rc, 1);
    const QStringList lines = r.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 2) << r.err.toStdString();
    const QString where = QStringLiteral("%1:%2:%3: ").arg(file).arg(c.line).arg(c.column);
    EXPECT_TRUE(lines.front().startsWith(where)) << lines.front().toStdString() << "\nexpected " << where.toStdString();
    EXPECT_TRUE(lines.front().contains(QString::fromUtf8(c.fragment))) << lines.front().toStdString();
    EXPECT_TRUE(lines.back().contains(QStringLiteral("semmit sem írtam"))) << lines.back().toStdString();
    // A refused file prints nothing to the output stream, not even the summary.
    EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    EXPECT_EQ(exported(db), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenFiles, ::testing::ValuesIn(kBroken),
                         [](const ::testing::TestParamInfo<BrokenFile>& i) { return std::string(i.param.name); });

TEST_F(ConfigTest, EveryProblemOfTheFileIsListedNotJustTheFirst)
{
    QString text = QString::fromUtf8(kBase);
    // QString::replace changes every occurrence; each of these three lines occurs once in kBase.
    text.replace(QStringLiteral("    port: 4001\n"), QStringLiteral("    port: four\n"));
    text.replace(QStringLiteral("    type: 8\n"), QStringLiteral("    type: 99\n"));
    text.replace(QStringLiteral("    tasks: [1]\n"), QStringLiteral("    tasks: [5]\n"));
    config::Installation inst;
    QList<config::Problem> problems;
    EXPECT_FALSE(config::ParseInstallation(text.toUtf8(), inst, problems));
    ASSERT_EQ(problems.size(), 3);
    EXPECT_EQ(problems[0].pos.line, 8);
    EXPECT_EQ(problems[1].pos.line, 18);
    EXPECT_EQ(problems[2].pos.line, 37);
}

TEST_F(ConfigTest, TheBaseFileIsValidAndReadAsWritten)
{
    config::Installation inst;
    QList<config::Problem> problems;
    ASSERT_TRUE(config::ParseInstallation(QByteArray(kBase), inst, problems))
        << (problems.isEmpty() ? std::string() : problems.front().text.toStdString());
    // Rows are looked up by id, so at(2) is the Relay.
    const auto& sensor = inst.rows(config::SectionId::Sensors).at(2);
    EXPECT_EQ(sensor.values.at("name").toString(), "Relay");
    EXPECT_EQ(sensor.values.at("type").toLongLong(), 8);
    // Left out: the column's default for a new row.
    EXPECT_EQ(sensor.values.at("relay_number").toLongLong(), 1);
    // A key left out whose column has no default gets no value at all.
    EXPECT_FALSE(sensor.values.at("used").isValid());
    // A list of ids is held as comma-separated text; a single id gives "2".
    EXPECT_EQ(inst.rows(config::SectionId::Tasks).at(1).values.at("relays").toString(), "2");
    EXPECT_EQ(inst.rows(config::SectionId::Thresholds).at(1).values.at("value").toDouble(), 25.5);
    // true is held as "-1".
    EXPECT_EQ(inst.settings.at("CSV_Log"), "-1");
    // Numbers and plain texts in settings are held as their text.
    EXPECT_EQ(inst.settings.at("SMTP_Port"), "25");
    EXPECT_EQ(inst.settings.at("MQTT_Host"), "broker.example.com");
    EXPECT_EQ(inst.settings.at("MQTT_RelayControl"), "-1");
    EXPECT_EQ(inst.settings.at("MQTT_Relays"), "2");
}

} // namespace
