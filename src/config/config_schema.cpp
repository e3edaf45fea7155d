/*
 * Builds, once, the static tables that describe each section and field of the installation file,
 * the alarm and escalation-step fields, and the managed global settings. It also supplies the code
 * ranges and code names used to check and annotate values. Each small builder helper takes a
 * FieldDef by value, sets one property and returns it, so a definition is written as a nested
 * chain such as nn(range(field(...), 0, 10)). The accessors keep their tables in function-local
 * statics built on the first call, and the references they hand out stay valid for the program's
 * life. Section() indexes by SectionId, so build() must push the sections in the enum's order.
 */
#include "config/config_schema.h"

#include "shell/catalogue.h"

namespace cvx::config {

namespace {

using F = FieldDef;
using T = FieldType;
// Section indices used as FieldDef::ref targets. Graphs has none because no field refers to a
// graph.
constexpr int Ifc = int(SectionId::Interfaces);
constexpr int Sen = int(SectionId::Sensors);
constexpr int Thr = int(SectionId::Thresholds);
constexpr int Tsk = int(SectionId::Tasks);
constexpr int Evt = int(SectionId::Events);

// absent defaults to an invalid QVariant, which the header defines as NULL for a field the file
// leaves out. key and column are kept as pointers, so they must be string literals or otherwise
// outlive the tables.
F field(const char* key, const char* column, T type, QVariant absent = {})
{
    F f;
    f.key = key;
    f.column = column;
    f.type = type;
    f.absent = std::move(absent);
    return f;
}
// A required field gets no absent value, because the file must supply it.
F required(const char* key, const char* column, T type)
{
    F f = field(key, column, type);
    f.required = true;
    return f;
}
F code(F f, CodeKind kind)
{
    f.code = kind;
    return f;
}
F ref(F f, int section)
{
    f.ref = section;
    return f;
}
// The range is in force only when min < max, so range(f, 0, 0) would add no bound. For list types
// it bounds each element.
F range(F f, qint64 min, qint64 max)
{
    f.min = min;
    f.max = max;
    return f;
}
// A NOT NULL column: null in the file is refused, a missing value takes the default.
F nn(F f)
{
    f.notNull = true;
    return f;
}
// Caps a text's length; 0, the FieldDef default, means no limit.
F text(F f, int maxLength)
{
    f.maxLength = maxLength;
    return f;
}

std::vector<SectionDef> build()
{
    std::vector<SectionDef> s;
    // Interfaces come first because sensors refer to them by id. The nameField "name" lets
    // messages identify a row by its name.
    s.push_back({SectionId::Interfaces, "interfaces", "Probe_type", "Probe_type_id", "name", "labCfgRowInterface",
                 {
                     text(required("name", "Probe_type_name", T::Text), 50),
                     code(required("server_type", "Server_type_code", T::Int), CodeKind::ServerType),
                     code(required("protocol", "Protocol_type_code", T::Int), CodeKind::ProtocolType),
                     text(field("host", "IP", T::Text), 100),
                     field("port", "Port", T::Int),
                     field("baud_rate", "Baudrate", T::Int),
                     range(field("poll_interval", "Polling_interval", T::Int), 0, 2147483647),
                     field("address", "Probe_type_address", T::Int),
                     field("used", "Is_used", T::Bool),
                     nn(field("serial_relays", "Relekezeles", T::Bool, false)),
                 }});
    // dac1_sensor and dac2_sensor refer back into this same section. Per the header, a null, 0 or
    // negative id names nothing, so a sensor without a DAC source needs no matching row.
    s.push_back({SectionId::Sensors, "sensors", "Probe", "Probe_id", "name", "labCfgRowSensor",
                 {
                     text(required("name", "Probe_name", T::Text), 50),
                     ref(required("interface", "Probe_type_id", T::Int), Ifc),
                     code(required("type", "Sensor_type_code", T::Int), CodeKind::SensorType),
                     field("address", "Probe_address", T::Int),
                     field("used", "Probe_is_used", T::Bool),
                     range(field("recording_rate", "Recording_rate", T::Int), 0, 2147483647),
                     range(field("sampling_rate", "Sampling_rate", T::Int), 0, 2147483647),
                     field("relay_number", "Relay_number", T::Int, qint64(1)),
                     nn(field("graph_shift", "Graph_shift", T::Int, qint64(0))),
                     nn(field("graph_amp", "Graph_amp", T::Float, 1.0)),
                     nn(field("invert_relay", "Invert_relay", T::Bool, false)),
                     field("dac1_start", "dac1_interval_start", T::Float),
                     field("dac1_end", "dac1_interval_end", T::Float),
                     field("dac2_start", "dac2_interval_start", T::Float),
                     field("dac2_end", "dac2_interval_end", T::Float),
                     ref(field("dac1_sensor", "dac1_id_sensor", T::Int), Sen),
                     ref(field("dac2_sensor", "dac2_id_sensor", T::Int), Sen),
                 }});
    // Thresholds have no name field (nullptr), so messages cannot point at a threshold by name.
    // Every field here is required.
    s.push_back({SectionId::Thresholds, "thresholds", "Threshold", "Threshold_id", nullptr, "labCfgRowThreshold",
                 {
                     code(required("measure_type", "Measure_type_code", T::Int), CodeKind::MeasureType),
                     required("value", "Threshold_value", T::Float),
                     code(required("type", "Threshold_type_code", T::Int), CodeKind::ThresholdType),
                 }});
    // The task name is both required and NOT NULL. events refers forward to the Events section and
    // relays to sensor ids, each held as an IdSet.
    s.push_back({SectionId::Tasks, "tasks", "Task", "Task_id", "name", "labCfgRowTask",
                 {
                     nn(text(required("name", "Task_name", T::Text), 50)),
                     code(required("type", "Task_type_code", T::Int), CodeKind::TaskType),
                     ref(field("events", "Event_list", T::IdSet), Evt),
                     ref(field("relays", "Relay_list", T::IdSet), Sen),
                     text(field("destination", "Message_destination", T::Text), 250),
                     field("message", "Message_text", T::Text),
                     nn(field("report_type", "report_type", T::Int, qint64(0))),
                     nn(range(field("report_hours", "report_data_count", T::Int, qint64(24)), 0, 2147483647)),
                     text(field("command", "exec_cmd", T::Text), 200),
                     text(field("parameters", "exec_params", T::Text), 200),
                 }});
    // Events refer to thresholds, sensors and tasks twice: once for activation and again through
    // the closing fields. Values such as sustain 10, limit_count 2 and limit_interval 60 are what
    // a row gets when the file leaves the field out.
    s.push_back({SectionId::Events, "events", "Event", "Event_id", "name", "labCfgRowEvent",
                 {
                     text(required("name", "Event_name", T::Text), 200),
                     field("used", "Event_is_used", T::Bool, true),
                     code(required("condition", "Condition_type_code", T::Int), CodeKind::ActivationCondition),
                     ref(field("threshold", "Threshold_id", T::Int), Thr),
                     range(field("sustain", "Sustain", T::Int, qint64(10)), 0, 2147483647),
                     ref(field("sensors", "Sensor_list", T::IdSet), Sen),
                     ref(field("tasks", "Task_list", T::TaskIdList), Tsk),
                     code(required("closing_condition", "Condition_type_code2", T::Int), CodeKind::ClosingCondition),
                     ref(field("closing_threshold", "Threshold_id2", T::Int), Thr),
                     range(field("closing_sustain", "Sustain2", T::Int, qint64(10)), 0, 2147483647),
                     ref(field("closing_sensors", "Sensor_list2", T::IdSet), Sen),
                     ref(field("closing_tasks", "Task_list2", T::TaskIdList), Tsk),
                     field("limit_enabled", "Limit_enabled", T::Bool, true),
                     range(field("limit_count", "EvLimit", T::Int, qint64(2)), 0, 2147483647),
                     range(field("limit_interval", "Limit_interval", T::Int, qint64(60)), 0, 2147483647),
                     range(field("period", "Period", T::Int, qint64(1)), 0, 35791),
                     range(field("delay", "Delay", T::Int, qint64(0)), 0, 2147483),
                     range(field("rate_count", "rate_count", T::Int, qint64(10)), 0, 98),
                     nn(field("time_window", "Limit_time", T::Bool, false)),
                     text(field("week_days", "week_days", T::BlankPaddedText), 7),
                     field("use_week_days", "use_week_days", T::Bool, false),
                     text(field("hours", "hours", T::Text), 200),
                     field("use_hours", "use_hours", T::Bool, false),
                     text(field("minutes", "minutes", T::Text), 200),
                     field("use_minutes", "use_minutes", T::Bool, false),
                     field("sound", "Sound_enabled", T::Bool, true),
                     text(field("sound_file", "SndFile", T::Text, QStringLiteral("Alarm.wav")), 100),
                 }});
    // The graph list and channel fields are NOT NULL with an empty QString as their absent value,
    // so leaving them out stores empty text, not NULL. measure_types bounds each list element to
    // 1..22.
    s.push_back({SectionId::Graphs, "graphs", "Grafikonok", "ID", "name", "labCfgRowGraph",
                 {
                     text(field("name", "Nev", T::Text), 50),
                     field("start", "KezdoDatum", T::DateTime),
                     field("end", "VegDatum", T::DateTime),
                     range(field("step", "Lepeskoz", T::Int, qint64(1)), 0, 2147483647),
                     nn(field("growing", "BovuloGrafikon", T::Bool, true)),
                     nn(ref(field("sensors", "Szenzorok", T::IdList, QString()), Sen)),
                     nn(range(field("measure_types", "Merestipusok", T::IdList, QString()), 1, 22)),
                     nn(field("channel_colors", "ChannelColors", T::Text, QString())),
                     nn(field("channels_selected", "ChannelsSelected", T::Text, QString())),
                     nn(field("channel_styles", "ChannelStyles", T::Text, QString())),
                     field("span_x", "SpanX", T::Float),
                     field("span_y", "SpanY", T::Float),
                     field("min_x", "MinX", T::Float),
                     field("min_y", "MinY", T::Float),
                 }});
    return s;
}

} // namespace

const std::vector<SectionDef>& Sections()
{
    // Built on the first call; C++ guarantees this static is initialised once, even with
    // concurrent first callers.
    static const std::vector<SectionDef> sections = build();
    return sections;
}

const SectionDef& Section(SectionId id)
{
    // Indexing by the enum's value works only because build() pushes the sections in SectionId
    // order, Interfaces through Graphs. Reordering either one would send every lookup to the wrong
    // section.
    return Sections()[size_t(id)];
}

const QStringList& AlarmKeys()
{
    // The keys an alarm entry may hold. The escalation value is a list of step maps, described by
    // StepKeys and StepFields.
    static const QStringList keys{QStringLiteral("event"), QStringLiteral("acknowledgement"),
                                  QStringLiteral("retro_notify"), QStringLiteral("escalation")};
    return keys;
}

const FieldDef& AlarmEventField()
{
    // The event must be a positive id of the Events section, from 1 up to the largest 32-bit int.
    // Unlike ordinary refs, 0 or a negative id is out of range here.
    static const FieldDef f = range(ref(required("event", "Event_id", T::Int), Evt), 1, 2147483647);
    return f;
}

const FieldDef& AlarmAckField()
{
    // A missing acknowledgement switch stores false, and NULL is refused.
    static const FieldDef f = nn(field("acknowledgement", "Needs_ack", T::Bool, false));
    return f;
}

const FieldDef& AlarmRetroField()
{
    static const FieldDef f = nn(field("retro_notify", "Retro_notify", T::Bool, true));
    return f;
}

const QStringList& StepKeys()
{
    // The keys of one escalation step map, in the same order as StepFields.
    static const QStringList keys{QStringLiteral("after_minutes"), QStringLiteral("tasks"),
                                  QStringLiteral("repeat_minutes"), QStringLiteral("repeat_count")};
    return keys;
}

const std::vector<FieldDef>& StepFields()
{
    // The bounds of the event window's fields: minutes up to a year, a thousand repeats.
    static const std::vector<FieldDef> fields{
        nn(range(required("after_minutes", "After_minutes", T::Int), 0, 525600)),
        nn(ref(required("tasks", "Task_list", T::TaskIdList), Tsk)),
        nn(range(field("repeat_minutes", "Repeat_minutes", T::Int, qint64(0)), 0, 525600)),
        nn(range(field("repeat_count", "Repeat_count", T::Int, qint64(0)), 0, 1000)),
    };
    return fields;
}

const std::vector<SettingDef>& Settings()
{
    using K = SettingKind;
    // Each entry reads key and kind, then optionally secret, min, max and interfaceRef. Entries
    // that stop early keep the SettingDef defaults: not secret, bounds 0..0, no interface
    // reference. WatchdogID alone sets interfaceRef, with -1 in range to mean none. SMTP_Password,
    // MQTT_Password and DBPasswd are the secret entries.
    static const std::vector<SettingDef> settings = {
        {"CSV_Log", K::Bool},
        {"SMTP_Server", K::Text},
        {"SMTP_Port", K::Int, false, 0, 65535},
        {"SMTP_Sender", K::Text},
        {"SMTP_Username", K::Text},
        {"SMTP_Password", K::Text, true},
        {"SMTP_TLS", K::Int, false, 0, 2},
        {"Use_SMSHw", K::Bool},
        {"WatchdogType", K::Int, false, 0, 2},
        {"WatchdogID", K::Int, false, -1, 2147483647, true},
        {"SMSHwPort", K::Int, false, 0, 299},
        {"SMSHwAddr", K::Int, false, 0, 255},
        {"SMSTcpHost", K::Text},
        {"SMSTcpPort", K::Int, false, 0, 65535},
        {"SMSTcpAddr", K::Int, false, 0, 255},
        {"Use_WebSrv", K::Bool},
        {"WebSrvPort", K::Int, false, 0, 65535},
        {"WebSrvPageTemp", K::Text},
        {"WebSrvLineTemp", K::Text},
        {"WebConsolePort", K::Int, false, 1, 65535},
        {"WebConsoleCertificate", K::Text},
        {"WebConsoleKey", K::Text},
        // The console as a browser elsewhere reaches it ("https://monitor.example:8443"):
        // alarm e-mails link to their alarm there.
        {"WebConsoleUrl", K::Text},
        {"REPEAT_VBT_CMDS", K::Int, false, 0, 100},
        {"REPEAT_VBT_POLLS", K::Int, false, 0, 100},
        {"VBT_TIME_OUT_1", K::Int, false, 1, 600000},
        {"VBT_TIME_OUT_2", K::Int, false, 1, 600000},
        {"VBT_TIME_OUT_3", K::Int, false, 1, 600000},
        {"SNMP_OID", K::Text},
        {"MQTT_Host", K::Text},
        {"MQTT_Port", K::Int, false, 1, 65535},
        {"MQTT_CAFile", K::Text},
        {"MQTT_User", K::Text},
        {"MQTT_Password", K::Text, true},
        {"MQTT_ClientId", K::Text},
        {"MQTT_Prefix", K::Text},
        {"MQTT_Retain", K::Bool},
        {"MQTT_CurrentValues", K::Bool},
        {"MQTT_Discovery", K::Bool},
        {"MQTT_RelayControl", K::Bool},
        {"MQTT_Relays", K::SensorIds},
        // Bounds of the local measurement spool; when set they take the place of the
        // configuration file's [OTHERS] values of the same names.
        {"SPOOL_MAX_MB", K::Int, false, 1, 1048576},
        {"SPOOL_MAX_AGE_DAYS", K::Int, false, 1, 3650},
        // The local file's write-ahead log is rewound when it passes this many MB; in
        // place of the configuration file's [OTHERS] value of the same name.
        {"WAL_MAX_MB", K::Int, false, 1, 1048576},
        {"DBPasswd", K::Text, true},
        // Several recording masters on one server database, one of them recording.
        {"Standby_masters", K::Bool},
        {"Failover_delay_s", K::Int, false, 10, 900},
    };
    return settings;
}

const SettingDef* FindSetting(const QString& key)
{
    // A linear, case-sensitive scan. An unknown key gives nullptr, and a found pointer points into
    // the static table for the program's life.
    for (const SettingDef& s : Settings())
        if (key == QLatin1String(s.key))
            return &s;
    return nullptr;
}

namespace {
// Indexed directly by condition code, with entry 0 unused. CodeName reaches it only after
// CodeValid, whose accepted condition codes all lie in 1..8, inside the array's nine entries.
// Unlike the other code names, these are not translated.
const char* const ConditionNames[] = {"",
                                      "CTC_MEASURED",
                                      "CTC_SCHEDULED",
                                      "CTC_PERIODIC",
                                      "CTC_DELAYED",
                                      "CTC_EVENT_TRIGGERED",
                                      "CTC_ON_SENSOR_DIE",
                                      "CTC_ON_SENSOR_REVIVAL",
                                      "CTC_ON_EXTREME_RATE"};
}

bool CodeValid(CodeKind kind, qint64 c)
{
    // Each case must agree with CodeRangeText, which spells out the same sets for messages.
    switch (kind) {
    case CodeKind::None: return true;
    case CodeKind::ServerType: return c >= 1 && c <= 7;
    case CodeKind::ProtocolType: return c >= 1 && c <= 4;
    case CodeKind::SensorType: return c >= 1 && c <= 15;
    case CodeKind::MeasureType: return c >= 1 && c <= 20;
    case CodeKind::ThresholdType: return c == 1 || c == 2;
    case CodeKind::TaskType: return c >= 0 && c <= 12;
    // The settings window offers these on the activation side ...
    case CodeKind::ActivationCondition: return c == 1 || c == 2 || c == 3 || c == 5 || c == 6 || c == 8;
    // ... and these on the closing side.
    case CodeKind::ClosingCondition: return c == 1 || c == 4 || c == 5 || c == 7;
    }
    // Reached only by a CodeKind value outside the enumerators, which is refused.
    return false;
}

QString CodeRangeText(CodeKind kind)
{
    switch (kind) {
    case CodeKind::None: return {};
    case CodeKind::ServerType: return QStringLiteral("1..7");
    case CodeKind::ProtocolType: return QStringLiteral("1..4");
    case CodeKind::SensorType: return QStringLiteral("1..15");
    case CodeKind::MeasureType: return QStringLiteral("1..20");
    case CodeKind::ThresholdType: return QStringLiteral("1, 2");
    case CodeKind::TaskType: return QStringLiteral("0..12");
    case CodeKind::ActivationCondition: return QStringLiteral("1, 2, 3, 5, 6, 8");
    case CodeKind::ClosingCondition: return QStringLiteral("1, 4, 5, 7");
    }
    return {};
}

QString CodeName(CodeKind kind, qint64 c)
{
    // An invalid code returns empty before any catalogue lookup, which also keeps ConditionNames
    // from being indexed out of its range.
    if (!CodeValid(kind, c))
        return {};
    // The code tables' catalogue keys: prefix and the code.
    const char* prefix = nullptr;
    switch (kind) {
    case CodeKind::None: return {};
    case CodeKind::ServerType: prefix = "labServerTypeCode"; break;
    case CodeKind::ProtocolType: prefix = "labProtocolTypeCode"; break;
    case CodeKind::SensorType: prefix = "labSensorTypeCode"; break;
    case CodeKind::MeasureType: prefix = "labMeasureTypeCode"; break;
    case CodeKind::ThresholdType: prefix = "labTresholdTypeCode"; break;
    case CodeKind::TaskType: prefix = "labTaskTypeCode"; break;
    case CodeKind::ActivationCondition:
    case CodeKind::ClosingCondition: return QString::fromLatin1(ConditionNames[c]);
    }
    // For example, ServerType code 3 looks up the catalogue key "labServerTypeCode3" in the
    // current language.
    const QString key = QLatin1String(prefix) + QString::number(c);
    return Msg(key);
}

QString NormaliseIdList(const QString& commaText)
{
    QStringList out;
    // For example, " 1, ,2 ,3," becomes "1,2,3": blank and empty pieces are dropped and each kept
    // piece is trimmed. Pieces are not checked to be numbers, and duplicates stay.
    for (const QString& piece : commaText.split(QLatin1Char(',')))
        if (!piece.trimmed().isEmpty())
            out << piece.trimmed();
    return out.join(QLatin1Char(','));
}

} // namespace cvx::config
