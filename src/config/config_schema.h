#pragma once
// What the installation file holds: one section per configuration table, one field per
// column the file manages. The parser, the checks, the export and the import all work
// from these tables, so a column is added in one place.
//
// Columns that are the program's running state (a data logger's last record, the
// weather station's last history time, the registered master, the schema version) and
// columns kept only for old data are not part of the file: an import leaves them as
// they are, and a new row gets their column defaults.

#include <QString>
#include <QStringList>
#include <QVariant>

#include <vector>

namespace cvx::config {

enum class FieldType {
    Int,
    Bool,
    Float,
    Text,
    BlankPaddedText, // char(n): trailing blanks are not part of the value
    IdList,          // comma text of ids in the table, a list of integers in the file
    TaskIdList,      // the same, each id in the table written as the event window does ("005")
    IdSet,           // the same, held as the event window's check lists write it: by id, each once
    DateTime,
};

// What a code means; the export writes its name as a comment beside the number.
enum class CodeKind { None, ServerType, ProtocolType, SensorType, MeasureType, ThresholdType, TaskType,
                      ActivationCondition, ClosingCondition };

enum class SectionId { Interfaces, Sensors, Thresholds, Tasks, Events, Graphs };

struct FieldDef {
    const char* key = nullptr;    // in the file
    const char* column = nullptr; // in the table
    FieldType type = FieldType::Int;
    bool required = false;
    CodeKind code = CodeKind::None;
    // Section whose ids the value (or each list element) must name; -1 for none. A
    // single id that is null, 0 or negative names nothing and needs no row.
    int ref = -1;
    qint64 min = 0, max = 0; // inclusive range of an integer (or list element) when min < max
    int maxLength = 0;       // of a text, 0: no limit
    QVariant absent;         // the value of a field the file leaves out (invalid: NULL)
    bool notNull = false;    // the column refuses NULL
};

struct SectionDef {
    SectionId id;
    const char* key;      // in the file
    const char* table;
    const char* idColumn;
    const char* nameField; // the file key that names a row in messages, or nullptr
    const char* labelKey;  // catalogue key of one row's kind ("labCfgRowSensor")
    std::vector<FieldDef> fields;
};

const std::vector<SectionDef>& Sections();
const SectionDef& Section(SectionId id);

// The section of the events' alarm settings: one entry per event, with its
// acknowledgement switch, whether a retrospective alarm notifies, and its escalation
// steps, each step a map of its own.
inline constexpr const char* AlarmsKey = "alarms";
const QStringList& AlarmKeys();          // event, acknowledgement, retro_notify, escalation
const FieldDef& AlarmEventField();
const FieldDef& AlarmAckField();
// Absent (a file written before it existed): notify, as the database's default.
const FieldDef& AlarmRetroField();
const QStringList& StepKeys();
// after_minutes, tasks, repeat_minutes, repeat_count, in this order.
const std::vector<FieldDef>& StepFields();

// Global settings the file manages.
// SensorIds: a list of sensor ids in the file, a comma text in the table.
enum class SettingKind { Text, Int, Bool, SensorIds };
struct SettingDef {
    const char* key;
    SettingKind kind;
    bool secret = false; // written only with secrets; left alone when the file lacks it
    qint64 min = 0, max = 0;
    // A reference to an interface id (-1 meaning none).
    bool interfaceRef = false;
};
const std::vector<SettingDef>& Settings();
const SettingDef* FindSetting(const QString& key);

// The Global_settings key whose change tells a running master to reload; the import
// sets it, nothing else writes it.
inline constexpr const char* ConfigGenerationKey = "Config_generation";
// The file format this program writes and reads.
inline constexpr int FormatVersion = 1;

// Name of a code in the current language, empty for an unknown one.
QString CodeName(CodeKind kind, qint64 code);
// Valid codes of a kind.
bool CodeValid(CodeKind kind, qint64 code);
QString CodeRangeText(CodeKind kind);

// "1,2,3" from a list; a comma text with its blanks and empty pieces removed.
QString NormaliseIdList(const QString& commaText);

} // namespace cvx::config
