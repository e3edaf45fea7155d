// The installation in the database: reading, comparing, checking and writing.
#include "config/installation.h"

#include "shell/catalogue.h"
#include "store/alarm_store.h"
#include "store/event_id_lists.h"
#include "store/schema_additions.h"
#include "store/master_lease.h"
#include "store/measure_rollup.h"
#include "store/settings.h"
#include "store/sql_connection.h"
#include "store/sql_ops.h"
#include "store/sql_query.h"

#include <QDateTime>

namespace cvx::config {

namespace {

// Turns a raw column value into the form a Row keeps for the field's type, so database rows
// compare with rows parsed from the file; a NULL column stays an invalid QVariant.
QVariant storedValue(const FieldDef& f, const QVariant& raw, TpSQLQuery& q)
{
    if (raw.isNull())
        return QVariant();
    switch (f.type) {
    case FieldType::Int: {
        bool ok = false;
        // Ints are tried first as trimmed text, then as a double with a whole value: a stored 12.0
        // gives 12, while 12.5 falls through and is kept as its text.
        const qint64 v = raw.toString().trimmed().toLongLong(&ok);
        if (ok)
            return v;
        const double d = raw.toDouble(&ok);
        if (ok && d == double(qint64(d)))
            return qint64(d);
        return raw.toString(); // not a number: shown as it is, refused by a later import
    }
    case FieldType::Bool: return raw.toInt() != 0;
    case FieldType::Float: return raw.toDouble();
    case FieldType::Text: return raw.toString();
    case FieldType::BlankPaddedText: {
        // Trailing blanks are dropped, so a column padded to its width, such as "abc   ", compares
        // equal to "abc".
        QString s = raw.toString();
        while (s.endsWith(QLatin1Char(' ')))
            s.chop(1);
        return s;
    }
    // Lists as they are stored: a row an older import wrote as "7,8" (or "2,1") differs
    // from the file's "007,008" ("1,2") and is written again in the window's form.
    case FieldType::IdList:
    case FieldType::TaskIdList:
    case FieldType::IdSet: return NormaliseIdList(raw.toString());
    case FieldType::DateTime: {
        // The date is read again through the query's AsDateTime by the field's column rather than
        // taken from raw; an invalid result becomes NULL.
        const QDateTime d = q.AsDateTime(QLatin1String(f.column));
        return d.isValid() ? QVariant(d) : QVariant();
    }
    }
    // Reached only for a type the switch does not name; the raw value is kept unchanged.
    return raw;
}

// Two NULLs are equal, and a NULL never equals a value. Ints compare as numbers only when both
// sides hold qint64; otherwise they compare as text, so a non-numeric stored text matches the same
// text from the file.
bool sameValue(FieldType type, const QVariant& a, const QVariant& b)
{
    if (!a.isValid() || !b.isValid())
        return a.isValid() == b.isValid();
    switch (type) {
    case FieldType::Int:
        if (a.typeId() == QMetaType::LongLong && b.typeId() == QMetaType::LongLong)
            return a.toLongLong() == b.toLongLong();
        return a.toString() == b.toString();
    case FieldType::Bool: return a.toBool() == b.toBool();
    case FieldType::Float: return a.toDouble() == b.toDouble();
    case FieldType::DateTime: return a.toDateTime() == b.toDateTime();
    // Texts, padded texts and the three list kinds compare as text, in whatever form each row
    // holds them.
    default: return a.toString() == b.toString();
    }
}

// Settings compare by meaning: "1" and "-1" are both true.
bool sameSetting(const QString& key, const QString& a, const QString& b)
{
    // Sensor id lists compare after normalisation. Other non-text kinds compare as integers when
    // both sides parse: "05" and "5" are equal as an Int. An unknown key, a Text setting or a
    // value that does not parse compares exactly.
    const SettingDef* s = FindSetting(key);
    if (s && s->kind == SettingKind::SensorIds)
        return NormaliseIdList(a) == NormaliseIdList(b);
    if (s && s->kind != SettingKind::Text) {
        bool oka = false, okb = false;
        const qint64 x = a.trimmed().toLongLong(&oka), y = b.trimmed().toLongLong(&okb);
        if (oka && okb)
            return s->kind == SettingKind::Bool ? (x != 0) == (y != 0) : x == y;
    }
    return a == b;
}

// Converts a Row value into what the INSERT or UPDATE binds. Bools become 1 or 0. Ints bind as
// qint64, or as their text when they are not numeric. Texts and lists bind as a non-null string,
// so a null text binds "" rather than NULL. An invalid value binds NULL.
QVariant bindValue(const FieldDef& f, const QVariant& v)
{
    if (!v.isValid())
        return QVariant();
    switch (f.type) {
    case FieldType::Bool: return v.toBool() ? 1 : 0;
    case FieldType::Int: return v.typeId() == QMetaType::LongLong ? QVariant(v.toLongLong()) : QVariant(v.toString());
    case FieldType::Float: return v.toDouble();
    case FieldType::DateTime: return v.toDateTime();
    default: return v.toString().isNull() ? QVariant(QStringLiteral("")) : QVariant(v.toString());
    }
}

// Empty when the section has no name field or the row lacks a value for it.
QString rowName(const SectionDef& s, const Row& r)
{
    if (!s.nameField)
        return {};
    const auto it = r.values.find(QLatin1String(s.nameField));
    return it == r.values.end() ? QString() : it->second.toString();
}

// Runs a command with the named parameters. On failure the error holds the driver's message
// followed by the SQL text in parentheses.
bool exec(TpSQLConnection& c, const QString& sql, const SqlParams& params, QString* error)
{
    auto cmd = c.NewCommand(sql);
    for (const auto& [name, value] : params)
        cmd->SetParam(name, value);
    QString e;
    if (!cmd->Execute(nullptr, &e)) {
        if (error)
            *error = e + QStringLiteral(" (") + sql + QLatin1Char(')');
        return false;
    }
    return true;
}

// Opens a query and gives the first column of its first row, or an invalid QVariant when there is
// no row. Unlike exec, the error here carries no SQL.
bool scalar(TpSQLConnection& c, const QString& sql, const SqlParams& params, QVariant& out, QString* error)
{
    auto q = c.NewQuery(sql);
    for (const auto& [name, value] : params)
        q->SetParam(name, value);
    QString e;
    if (!q->Open(&e)) {
        if (error)
            *error = e;
        return false;
    }
    out = q->Eof() ? QVariant() : q->Value(0);
    return true;
}

// Shows a setting as the file writes it. A Bool that parses as a number becomes true or false, so
// "-1" shows as true. Sensor ids become a bracketed list. An Int stays as it is, and anything else
// is quoted.
QString settingText(const SettingDef* s, const QString& text)
{
    if (s && s->kind == SettingKind::Bool) {
        bool ok = false;
        const qint64 n = text.trimmed().toLongLong(&ok);
        if (ok)
            return n != 0 ? QStringLiteral("true") : QStringLiteral("false");
    }
    if (s && s->kind == SettingKind::SensorIds)
        return ValueText(FieldType::IdList, NormaliseIdList(text));
    return s && s->kind == SettingKind::Int ? text : QLatin1Char('"') + text + QLatin1Char('"');
}

// A step as the change lists show it, in the file's words.
QString stepText(const EscalationStep& s)
{
    // Numeric task ids are shown as plain numbers, so "007" shows as 7; entries that are not
    // numbers are kept trimmed.
    QStringList tasks;
    for (const QString& id : s.taskList.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int n = id.trimmed().toInt(&ok);
        tasks << (ok ? QString::number(n) : id.trimmed());
    }
    return QStringLiteral("{after_minutes: %1, tasks: [%2], repeat_minutes: %3, repeat_count: %4}")
        .arg(s.afterMinutes)
        .arg(tasks.join(QStringLiteral(", ")))
        .arg(s.repeatMinutes)
        .arg(s.repeatCount);
}

// Lists each switch that differs, then compares steps by position. A step present on one side only
// shows ~ on the other side: two steps becoming three gives the single line "escalation[2]: ~ ->
// {...}".
QStringList alarmDetails(const EventAlarms& was, const EventAlarms& now)
{
    QStringList out;
    if (was.needsAck != now.needsAck)
        out << QStringLiteral("acknowledgement: %1 -> %2")
                   .arg(ValueText(FieldType::Bool, was.needsAck), ValueText(FieldType::Bool, now.needsAck));
    if (was.retroNotify != now.retroNotify)
        out << QStringLiteral("retro_notify: %1 -> %2")
                   .arg(ValueText(FieldType::Bool, was.retroNotify), ValueText(FieldType::Bool, now.retroNotify));
    for (int i = 0; i < std::max(was.steps.size(), now.steps.size()); ++i) {
        const QString a = i < was.steps.size() ? stepText(was.steps[i]) : QStringLiteral("~");
        const QString b = i < now.steps.size() ? stepText(now.steps[i]) : QStringLiteral("~");
        if (a != b)
            out << QStringLiteral("escalation[%1]: %2 -> %3").arg(i).arg(a, b);
    }
    return out;
}

// What an event of the database asks for; one it does not have yet asks for what a new
// event would.
EventAlarms alarmsOf(const Installation& inst, qint64 eventId)
{
    const auto it = inst.alarms.find(eventId);
    if (it != inst.alarms.end())
        return it->second;
    EventAlarms a;
    // An unset ackDefaultAfter means no acknowledgement. With ackDefaultAfter 10, event 11 asks
    // for acknowledgement and event 10 does not.
    a.needsAck = inst.ackDefaultAfter && eventId > *inst.ackDefaultAfter;
    return a;
}

// Empty when the event is not among inst's rows or has no name.
QString eventName(const Installation& inst, qint64 eventId)
{
    const auto& events = inst.rows(SectionId::Events);
    const auto it = events.find(eventId);
    return it == events.end() ? QString() : rowName(Section(SectionId::Events), it->second);
}

} // namespace

namespace {

// Needs the event rows already read into out, and gives every one of them an alarms entry.
bool readAlarms(TpSQLConnection& c, Installation& out, QString* error)
{
    out.alarmsGiven = true;
    const auto& events = out.rows(SectionId::Events);
    if (!HasAlarmTable(c) || !HasEscalationTables(c)) {
        // Without the tables no event asks for anything; the tables, once made, keep
        // it so for the events there are.
        out.ackDefaultAfter = events.empty() ? 0 : events.rbegin()->first;
        for (const auto& [id, row] : events)
            out.alarms[id] = EventAlarms{};
        return true;
    }
    bool known = false;
    // The setting is used only when it parses as an integer; otherwise ackDefaultAfter stays unset
    // and no event without its own switch asks for acknowledgement.
    const qint64 after = ReadGlobalSetting(c, AckByDefaultAfterSetting).trimmed().toLongLong(&known);
    if (known)
        out.ackDefaultAfter = after;
    QString e;
    // A failure shows as a non-empty error text, not through the return value.
    std::map<int, QList<EscalationStep>> steps = EscalationTable(c).AllSteps(&e);
    if (!e.isEmpty()) {
        if (error)
            *error = e;
        return false;
    }
    const AlarmTable table(c);
    for (const auto& [id, row] : events) {
        EventAlarms a;
        a.needsAck = table.EventNeedsAck(int(id));
        a.retroNotify = table.EventNotifiesRetrospective(int(id));
        // operator[] gives an event without stored steps an empty list.
        a.steps = steps[int(id)];
        for (EscalationStep& step : a.steps)
            step.taskList = NormaliseIdList(step.taskList);
        out.alarms[id] = std::move(a);
    }
    return true;
}

} // namespace

// Clears out first. Per section, the query selects the id column followed by each field column in
// field order, so query value i+1 belongs to field i. Rows are keyed by their id.
bool ReadInstallation(TpSQLConnection& c, Installation& out, bool withSecrets, QString* error)
{
    out = Installation();
    for (const SectionDef& s : Sections()) {
        QStringList cols{QLatin1String(s.idColumn)};
        for (const FieldDef& f : s.fields)
            cols << QLatin1String(f.column);
        auto q = c.NewQuery(QStringLiteral("SELECT %1 FROM %2 ORDER BY %3")
                                .arg(cols.join(QStringLiteral(", ")), QLatin1String(s.table), QLatin1String(s.idColumn)));
        QString e;
        if (!q->Open(&e)) {
            if (error)
                *error = e;
            return false;
        }
        for (; !q->Eof(); q->Next()) {
            Row r;
            r.id = q->Value(0).toLongLong();
            for (int i = 0; i < int(s.fields.size()); ++i)
                r.values[QLatin1String(s.fields[size_t(i)].key)] = storedValue(s.fields[size_t(i)], q->Value(i + 1), *q);
            out.rows(s.id)[r.id] = std::move(r);
        }
    }
    // Ordering by row id makes "the first row" of a key given twice the oldest one, which the
    // check below keeps.
    auto q = c.NewQuery(QStringLiteral("SELECT Cfg_key, Cfg_value FROM Global_settings ORDER BY Global_settings_ID"));
    QString e;
    if (!q->Open(&e)) {
        if (error)
            *error = e;
        return false;
    }
    for (; !q->Eof(); q->Next()) {
        const QString key = q->Value(0).toString();
        const SettingDef* s = FindSetting(key);
        if (!s || (s->secret && !withSecrets) || out.settings.count(key))
            continue; // not managed by the file, or a later row of a key given twice (readers take the first)
        out.settings[key] = q->Value(1).toString();
    }
    // Alarms are read last because readAlarms walks the event rows read above.
    return readAlarms(c, out, error);
}

// Works section by section in Sections() order. A row only in wanted is an Add. A row in both with
// any field that differs is a Modify, with one detail per field. A row only in current is a
// Remove. A field missing from a row counts as NULL.
QList<Change> Diff(const Installation& current, const Installation& wanted)
{
    QList<Change> changes;
    for (const SectionDef& s : Sections()) {
        const auto& have = current.rows(s.id);
        const auto& want = wanted.rows(s.id);
        for (const auto& [id, row] : want) {
            const auto h = have.find(id);
            if (h == have.end()) {
                changes.push_back({Change::Add, int(s.id), id, {}, rowName(s, row), {}});
                continue;
            }
            QStringList details;
            for (const FieldDef& f : s.fields) {
                const QString key = QLatin1String(f.key);
                const QVariant a = h->second.values.count(key) ? h->second.values.at(key) : QVariant();
                const QVariant b = row.values.count(key) ? row.values.at(key) : QVariant();
                if (!sameValue(f.type, a, b))
                    details << QStringLiteral("%1: %2 -> %3").arg(key, ValueText(f.type, a), ValueText(f.type, b));
            }
            if (!details.isEmpty())
                changes.push_back({Change::Modify, int(s.id), id, {}, rowName(s, row), details});
        }
        for (const auto& [id, row] : have)
            if (!want.count(id))
                changes.push_back({Change::Remove, int(s.id), id, {}, rowName(s, row), {}});
    }
    // A key current lacks is an Add; a key whose values differ by meaning is a Modify. Details
    // show the values as the file writes them.
    for (const auto& [key, text] : wanted.settings) {
        const auto h = current.settings.find(key);
        const SettingDef* spec = FindSetting(key);
        if (h == current.settings.end())
            changes.push_back({Change::Add, -1, 0, key, {}, {settingText(spec, text)}});
        else if (!sameSetting(key, h->second, text))
            changes.push_back({Change::Modify, -1, 0, key, {},
                               {QStringLiteral("%1 -> %2").arg(settingText(spec, h->second), settingText(spec, text))}});
    }
    for (const auto& [key, text] : current.settings) {
        const SettingDef* spec = FindSetting(key);
        // A secret the file does not give stays as it is: an export without secrets
        // must not wipe the mail password when it is imported.
        if (!wanted.settings.count(key) && !(spec && spec->secret))
            changes.push_back({Change::Remove, -1, 0, key, {}, {}});
    }
    // Alarm settings are compared only when the file gave the section. An event missing from
    // current compares against what a new event would ask for.
    if (wanted.alarmsGiven) {
        for (const auto& [id, a] : wanted.alarms) {
            const EventAlarms was = alarmsOf(current, id);
            if (a == was)
                continue;
            // An event current has no entry for is listed as an Add, even though its event row may
            // already exist.
            const bool known = current.alarms.count(id) > 0;
            changes.push_back({known ? Change::Modify : Change::Add, AlarmSection, id, {}, eventName(wanted, id),
                               alarmDetails(was, a)});
        }
    }
    // The settings of an event that goes go with it.
    for (const auto& [id, a] : current.alarms)
        if (!wanted.rows(SectionId::Events).count(id) && !(a == EventAlarms{}))
            changes.push_back({Change::Remove, AlarmSection, id, {}, eventName(current, id), {}});
    return changes;
}

// Collects refusals. On a database failure it returns the problems found so far with error set,
// and the caller tells the two cases apart by the error text.
QList<Problem> CheckAgainstDatabase(TpSQLConnection& c, const Installation& wanted, const QList<Change>& changes,
                                    bool prune, QString* error)
{
    QList<Problem> problems;
    qint64 stored = -1;
    // Counts all measurements at most once, on the first password change, and reuses the count
    // after that; -1 means the query failed.
    const auto storedCount = [&]() -> qint64 {
        if (stored < 0) {
            QVariant v;
            if (!scalar(c, QStringLiteral("SELECT COUNT(*) FROM Measure"), {}, v, error))
                return -1;
            stored = v.toLongLong();
        }
        return stored;
    };
    for (const Change& ch : changes) {
        // Only removed sensors are checked, and only without prune; a sensor with 5 stored
        // measurements yields one problem that gives the count 5.
        if (ch.kind == Change::Remove && ch.section == int(SectionId::Sensors) && !prune) {
            QVariant v;
            if (!scalar(c, QStringLiteral("SELECT COUNT(*) FROM Measure WHERE Probe_id = :id"),
                        {{QStringLiteral("id"), ch.id}}, v, error))
                return problems;
            if (v.toLongLong() > 0)
                problems.push_back({{}, Fmt("errCfgSensorHasMeasurements", QString::number(ch.id), ch.name,
                                            QString::number(v.toLongLong()))});
        }
        // A local file is one computer's: no second master can reach it to take over.
        if (ch.section == -1 && ch.settingKey == StandbyMastersSetting && ch.kind != Change::Remove
            && c.Engine() != DbEngine::PostgreSql && SettingAsBool(wanted.settings.at(ch.settingKey), false)) {
            // The problem points at the setting's place in the file when it is known; otherwise
            // its place stays zero.
            const auto p = wanted.settingPositions.find(ch.settingKey);
            problems.push_back({p != wanted.settingPositions.end() ? p->second : Pos{}, Msg("errStandbyNeedsServer")});
        }
        // Stored values are enciphered under the database password: changing it, or
        // setting one now, would leave them unreadable.
        if (ch.section == -1 && ch.settingKey == QLatin1String("DBPasswd") && ch.kind != Change::Remove) {
            const qint64 n = storedCount();
            if (n < 0)
                return problems;
            if (n > 0) {
                const auto p = wanted.settingPositions.find(ch.settingKey);
                problems.push_back({p != wanted.settingPositions.end() ? p->second : Pos{},
                                    Fmt("errCfgPasswordWithMeasurements", QString::number(n))});
            }
        }
    }
    return problems;
}

bool ApplyChanges(TpSQLConnection& c, const Installation& wanted, const QList<Change>& changes, bool prune,
                  QString* error)
{
    // With nothing to write even the generation stays the same, so watching masters see no move.
    if (changes.isEmpty())
        return true;
    const auto fail = [] { return false; };
    // Rows first (thresholds before the events that name them), removals after, in the
    // reverse order, so no reference points at a missing row in between.
    for (const SectionDef& s : Sections()) {
        // Add and Modify changes of each section are written in Sections() order.
        for (const Change& ch : changes) {
            if (ch.section != int(s.id) || ch.kind == Change::Remove)
                continue;
            // at() holds because Diff makes Add and Modify changes only from wanted's rows.
            const Row& row = wanted.rows(s.id).at(ch.id);
            SqlParams params{{QStringLiteral("id"), ch.id}};
            QStringList cols, names, sets;
            int i = 0;
            for (const FieldDef& f : s.fields) {
                // Parameters are named by field position (v0, v1, …), so each name lines up with
                // its column in both statement forms.
                const QString p = QStringLiteral("v%1").arg(i++);
                cols << QLatin1String(f.column);
                names << QLatin1Char(':') + p;
                sets << QLatin1String(f.column) + QStringLiteral(" = :") + p;
                const auto it = row.values.find(QLatin1String(f.key));
                // Every field is bound; a field the row lacks takes the field's absent value.
                params.push_back({p, bindValue(f, it == row.values.end() ? f.absent : it->second)});
            }
            // Add inserts the row with the file's id. Modify rewrites every field of the row, not
            // only the ones that changed.
            const QString sql = ch.kind == Change::Add
                ? QStringLiteral("INSERT INTO %1 (%2, %3) VALUES (:id, %4)")
                      .arg(QLatin1String(s.table), QLatin1String(s.idColumn), cols.join(QStringLiteral(", ")),
                           names.join(QStringLiteral(", ")))
                : QStringLiteral("UPDATE %1 SET %2 WHERE %3 = :id")
                      .arg(QLatin1String(s.table), sets.join(QStringLiteral(", ")), QLatin1String(s.idColumn));
            if (!exec(c, sql, params, error))
                return fail();
        }
    }
    const auto& sections = Sections();
    // Removals walk the sections backwards, so rows that name others are deleted before the rows
    // they name.
    for (auto s = sections.rbegin(); s != sections.rend(); ++s) {
        for (const Change& ch : changes) {
            if (ch.section != int(s->id) || ch.kind != Change::Remove)
                continue;
            const SqlParams id{{QStringLiteral("id"), ch.id}};
            // With prune, the sensor's measurements, temporary measurements and rollups are
            // deleted before the sensor row itself.
            if (s->id == SectionId::Sensors && prune) {
                // A later sensor with this id must not inherit the removed one's values.
                if (!exec(c, QStringLiteral("DELETE FROM Measure WHERE Probe_id = :id"), id, error)
                    || !exec(c, QStringLiteral("DELETE FROM Tmp_measure WHERE Probe_id = :id"), id, error))
                    return fail();
                if (!DeleteSensorRollups(c, int(ch.id), error))
                    return fail();
            }
            if (!exec(c, QStringLiteral("DELETE FROM %1 WHERE %2 = :id").arg(QLatin1String(s->table), QLatin1String(s->idColumn)),
                      id, error))
                return fail();
        }
    }
    // Settings are written after all rows. A Remove deletes every row with that key, including a
    // second one.
    for (const Change& ch : changes) {
        if (ch.section != -1)
            continue;
        const SqlParams key{{QStringLiteral("k"), ch.settingKey}};
        if (ch.kind == Change::Remove) {
            if (!exec(c, QStringLiteral("DELETE FROM Global_settings WHERE Cfg_key = :k"), key, error))
                return fail();
            continue;
        }
        // at() holds because an Add or Modify of a setting comes only from wanted.settings.
        const SqlParams kv{{QStringLiteral("v"), wanted.settings.at(ch.settingKey)}, {QStringLiteral("k"), ch.settingKey}};
        const bool ok = ch.kind == Change::Modify
            ? exec(c, QStringLiteral("UPDATE Global_settings SET Cfg_value = :v WHERE Cfg_key = :k"), kv, error)
            : exec(c, QStringLiteral("INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES (:k, :v)"), kv, error);
        if (!ok)
            return fail();
    }
    // Ids came from the file: the server's id sequences must go on after the largest.
    if (c.Engine() == DbEngine::PostgreSql) {
        for (const SectionDef& s : Sections()) {
            const QString table = QString::fromLatin1(s.table).toLower();
            const QString col = QString::fromLatin1(s.idColumn).toLower();
            const QString sql = QStringLiteral("SELECT setval(pg_get_serial_sequence('%1', '%2'), "
                                               "COALESCE((SELECT MAX(%2) FROM %1), 0) + 1, false)")
                                    .arg(table, col);
            QVariant ignored;
            if (!scalar(c, sql, {}, ignored, error))
                return fail();
        }
    }
    // Running masters watch this value and restart their devices and events when it moves.
    QVariant generation;
    // The generation is read and rewritten inside the caller's transaction. A missing or
    // non-numeric value counts as 0, so the first import stores 1.
    if (!scalar(c, QStringLiteral("SELECT Cfg_value FROM Global_settings WHERE Cfg_key = :k"),
                {{QStringLiteral("k"), QLatin1String(ConfigGenerationKey)}}, generation, error))
        return fail();
    const SqlParams gen{{QStringLiteral("v"), QString::number(generation.toString().toLongLong() + 1)},
                        {QStringLiteral("k"), QLatin1String(ConfigGenerationKey)}};
    // An UPDATE is used when the row was found, an INSERT when it was not.
    if (!exec(c, generation.isValid() ? QStringLiteral("UPDATE Global_settings SET Cfg_value = :v WHERE Cfg_key = :k")
                                      : QStringLiteral("INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES (:k, :v)"),
              gen, error))
        return fail();
    return true;
}

// A removed event loses its acknowledgement switch and all of its steps. For any other event, the
// wanted steps get the event id and are numbered from 1 in list order, then replace all stored
// steps.
bool ApplyAlarmChanges(AuditBatch& batch, const Installation& wanted, const QList<Change>& changes, QString* error)
{
    for (const Change& ch : changes) {
        if (ch.section != AlarmSection)
            continue;
        const int id = int(ch.id);
        if (ch.kind == Change::Remove) {
            if (!AlarmTable::DropEventNeedsAck(batch, id, ch.name, error)
                || !EscalationTable::ReplaceSteps(batch, id, ch.name, {}, error))
                return false;
            continue;
        }
        // at() holds because Diff makes alarm Adds and Modifies only from wanted.alarms.
        const EventAlarms& a = wanted.alarms.at(ch.id);
        QList<EscalationStep> steps = a.steps;
        for (int i = 0; i < steps.size(); ++i) {
            steps[i].eventId = id;
            steps[i].stepNo = i + 1;
        }
        if (!AlarmTable::SetEventNeedsAck(batch, id, ch.name, a.needsAck, error)
            || !AlarmTable::SetEventNotifiesRetrospective(batch, id, ch.name, a.retroNotify, error)
            || !EscalationTable::ReplaceSteps(batch, id, ch.name, steps, error))
            return false;
    }
    return true;
}

// For settings, a secret's old text is never recorded, and its new text shows as AuditSecretText
// unless the setting is removed. For rows there is one entry per field, or a single entry without
// a column when no field gives one.
QList<AuditEntry> AuditEntriesOf(const Installation& current, const Installation& wanted, const QList<Change>& changes)
{
    QList<AuditEntry> out;
    for (const Change& ch : changes) {
        if (ch.section == AlarmSection)
            continue; // recorded by the store's operations that write them
        if (ch.section < 0) {
            const auto was = current.settings.find(ch.settingKey);
            const auto now = wanted.settings.find(ch.settingKey);
            const bool secret = IsSecretField(ch.settingKey);
            const QString oldText = was == current.settings.end() ? QString() : was->second;
            const QString newText = now == wanted.settings.end() ? QString() : now->second;
            out.append({ch.kind == Change::Add ? QStringLiteral("insert")
                            : ch.kind == Change::Remove ? QStringLiteral("delete")
                                                        : QStringLiteral("update"),
                        QStringLiteral("Global_settings"), ch.settingKey, ch.settingKey, ch.settingKey,
                        secret ? QString() : oldText, secret ? (ch.kind == Change::Remove ? QString() : AuditSecretText) : newText});
            continue;
        }
        // Relies on a section's id being its index in Sections().
        const SectionDef& s = Sections()[size_t(ch.section)];
        const auto& was = current.rows(s.id);
        const auto& now = wanted.rows(s.id);
        const auto wasRow = was.find(ch.id);
        const auto nowRow = now.find(ch.id);
        const QString action = ch.kind == Change::Add ? QStringLiteral("insert")
            : ch.kind == Change::Remove              ? QStringLiteral("delete")
                                                     : QStringLiteral("update");
        // A row missing from its side gives NULL; a field the row lacks gives the field's absent
        // value, as ApplyChanges writes it.
        auto valueOf = [](const auto& rows, const auto& it, const FieldDef& f) -> QVariant {
            if (it == rows.end())
                return QVariant();
            const auto v = it->second.values.find(QLatin1String(f.key));
            return v == it->second.values.end() ? f.absent : v->second;
        };
        bool any = false;
        for (const FieldDef& f : s.fields) {
            const QVariant a = ch.kind == Change::Add ? QVariant() : valueOf(was, wasRow, f);
            const QVariant z = ch.kind == Change::Remove ? QVariant() : valueOf(now, nowRow, f);
            // A Modify skips fields whose bound forms are equal, so an entry matches only what the
            // UPDATE actually changed in value.
            if (ch.kind == Change::Modify && bindValue(f, a) == bindValue(f, z))
                continue;
            const QString column = QLatin1String(f.column);
            const bool secret = IsSecretField(column);
            out.append({action, QLatin1String(s.table), QString::number(ch.id), ch.name, column,
                        secret ? (a.isValid() && ch.kind == Change::Remove ? AuditSecretText : QString())
                               : ValueText(f.type, a),
                        secret ? (z.isValid() ? AuditSecretText : QString()) : ValueText(f.type, z)});
            any = true;
        }
        // A change for which no field gave an entry is still recorded once, for example a Modify
        // whose differences vanish once the values are bound.
        if (!any)
            out.append({action, QLatin1String(s.table), QString::number(ch.id), ch.name, {}, {}, {}});
    }
    return out;
}

ImportResult ImportInstallation(TpSQLConnection& c, const Installation& wanted, bool dryRun, bool prune,
                                const AuditActor& actor)
{
    ImportResult r;
    // A database the start has not upgraded yet gets the alarm tables first, by the
    // same steps the start takes; a dry run writes nothing and compares as if it had.
    if (!dryRun && wanted.alarmsGiven && (!HasAlarmTable(c) || !HasEscalationTables(c)) && !UpgradeAlarmAdditions(c)) {
        r.error = Msg("errCfgNoAlarmTables");
        return r;
    }
    // One transaction from the comparison to the last write: on the local file it holds
    // the write lock, so no measurement can arrive for a sensor between its check and its
    // removal, and what the comparison saw is what gets changed. The trail gets one row
    // per changed field, in the same transaction.
    RunAudited(
        c, actor, QDateTime::currentDateTimeUtc(),
        [&](AuditBatch& batch, QString* failure) {
            // Secrets are read as well, so a secret the file gives is compared and one it leaves
            // out is seen and kept.
            Installation current;
            if (!ReadInstallation(c, current, true, failure))
                return false;
            r.changes = Diff(current, wanted);
            // CheckAgainstDatabase reports a database failure only by setting this text, which the
            // next line tests.
            r.problems = CheckAgainstDatabase(c, wanted, r.changes, prune, failure);
            if (!failure->isEmpty() || !r.problems.isEmpty() || r.changes.isEmpty() || dryRun)
                return false; // rolled back; failure (when set) is the error
            if (!ApplyChanges(c, wanted, r.changes, prune, failure)
                || !ApplyAlarmChanges(batch, wanted, r.changes, failure))
                return false;
            // Audit entries are recorded after both writes succeeded; those for alarm settings
            // come from ApplyAlarmChanges.
            for (AuditEntry& e : AuditEntriesOf(current, wanted, r.changes))
                batch.Record(std::move(e));
            r.written = true;
            return true;
        },
        &r.error);
    // Any error text clears written, even when the lambda returned true.
    if (!r.error.isEmpty())
        r.written = false;
    return r;
}

// Alarm and row changes carry their id and name; settings carry their key. An Add shows details
// only when it has some, which happens only for settings (the new value). A Modify always lists
// its details, and a Remove shows none.
QString ChangeLine(const Change& ch)
{
    QString what;
    if (ch.section == AlarmSection) {
        what = Fmt("labCfgRowAlarms", QString::number(ch.id));
        if (!ch.name.isEmpty())
            what += QStringLiteral(" \"") + ch.name + QLatin1Char('"');
    } else if (ch.section < 0) {
        what = Fmt("labCfgRowSetting", ch.settingKey);
    } else {
        const SectionDef& s = Sections()[size_t(ch.section)];
        what = Fmt(s.labelKey, QString::number(ch.id));
        if (!ch.name.isEmpty())
            what += QStringLiteral(" \"") + ch.name + QLatin1Char('"');
    }
    switch (ch.kind) {
    case Change::Add:
        return QStringLiteral("+ ") + what + (ch.details.isEmpty() ? QString() : QStringLiteral(": ") + ch.details.join(QStringLiteral("; ")));
    case Change::Modify: return QStringLiteral("~ ") + what + QStringLiteral(": ") + ch.details.join(QStringLiteral("; "));
    case Change::Remove: return QStringLiteral("- ") + what;
    }
    return {};
}

} // namespace cvx::config
