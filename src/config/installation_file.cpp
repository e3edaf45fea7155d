// Reading, checking and writing the installation file.
#include "config/installation.h"

#include "shell/catalogue.h"
#include "store/event_id_lists.h"

#include <yaml-cpp/yaml.h>

#include <QDateTime>
#include <QSet>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

namespace cvx::config {

namespace {

// Converts yaml-cpp's zero-based mark to the one-based line and column used in problems. For
// example, a key at mark (2, 0) becomes {3, 1}. A node that carries no position reports a negative
// mark and gets the caller's fallback instead.
Pos posOf(const YAML::Node& n, Pos fallback = {})
{
    const YAML::Mark m = n.Mark();
    if (m.line < 0 || m.column < 0)
        return fallback;
    return {m.line + 1, m.column + 1};
}

QString str(const YAML::Node& n)
{
    return QString::fromStdString(n.Scalar());
}

// A scalar written without quotes (numbers, booleans, null are only these).
bool plain(const YAML::Node& n)
{
    // yaml-cpp tags quoted scalars "!", so a quoted "5" fails this test and is refused wherever a
    // number or boolean is expected.
    return n.Tag() == "?" || n.Tag().empty();
}

// Names the expected type in wrong-type messages. Both text kinds share one name, and all three
// id-list kinds share another.
QString typeName(FieldType t)
{
    switch (t) {
    case FieldType::Int: return Msg("labCfgTypeInteger");
    case FieldType::Bool: return Msg("labCfgTypeBoolean");
    case FieldType::Float: return Msg("labCfgTypeNumber");
    case FieldType::Text:
    case FieldType::BlankPaddedText: return Msg("labCfgTypeText");
    case FieldType::IdList:
    case FieldType::TaskIdList:
    case FieldType::IdSet: return Msg("labCfgTypeIdList");
    case FieldType::DateTime: return Msg("labCfgTypeDateTime");
    }
    // Reached only for a value outside the enumeration.
    return {};
}

// Describes what was actually found, for wrong-type messages. Quoted scalars are shown with their
// quotes, so a quoted "5" is told apart from a plain 5.
QString foundText(const YAML::Node& n)
{
    if (n.IsSequence())
        return Msg("labCfgTypeList");
    if (n.IsMap())
        return Msg("labCfgTypeMap");
    if (n.IsNull())
        return QStringLiteral("~");
    return plain(n) ? str(n) : QLatin1Char('"') + str(n) + QLatin1Char('"');
}

// Accepts only a plain scalar read in base 10. Hex forms and quoted numbers give false, and so
// does a number too large for qint64, because the conversion then fails.
bool parseInt(const YAML::Node& n, qint64& v)
{
    if (!n.IsScalar() || !plain(n))
        return false;
    bool ok = false;
    v = str(n).toLongLong(&ok, 10);
    return ok;
}

// Only the words true and false pass, in any letter case. Every other spelling is refused.
bool parseBool(const YAML::Node& n, bool& v)
{
    if (!n.IsScalar() || !plain(n))
        return false;
    const QString s = str(n).toLower();
    if (s == QLatin1String("true"))
        v = true;
    else if (s == QLatin1String("false"))
        v = false;
    else
        return false;
    return true;
}

bool parseFloat(const YAML::Node& n, double& v)
{
    if (!n.IsScalar() || !plain(n))
        return false;
    bool ok = false;
    v = str(n).toDouble(&ok);
    // Values that convert to infinity or NaN are refused, so only finite numbers reach a Float
    // field.
    return ok && std::isfinite(v);
}

// Reads the form that dateTimeText writes. The space between date and time is turned into 'T' so
// the ISO parser accepts it. A text with an explicit offset or Z is moved to local time, so every
// valid result is compared and written in local time.
QDateTime parseDateTime(const QString& text)
{
    QString t = text.trimmed();
    t.replace(QLatin1Char(' '), QLatin1Char('T'));
    QDateTime d = QDateTime::fromString(t, Qt::ISODateWithMs);
    if (d.isValid() && d.timeSpec() != Qt::LocalTime)
        d = d.toLocalTime();
    return d;
}

// Walks one parsed document, fills the Installation and appends every problem found without
// stopping at the first. References to other rows are only collected during the walk. They are
// resolved after all sections and settings are read, so a row may name a row that appears later in
// the file.
class Checker {
public:
    // Keeps references to both outputs, so both must outlive the checker.
    Checker(Installation& out, QList<Problem>& problems) : out_(out), problems_(problems) {}

    // Problems are appended in the order they are found. Nothing is ever removed, so the caller
    // can count them.
    void problem(Pos p, const QString& text) { problems_.push_back({p, text}); }

    // Order matters here. Top-level keys are gathered first, then format, sections, settings and
    // alarms are checked. References and conditions come last because they need every row already
    // stored.
    void run(const YAML::Node& root)
    {
        // When the root is no map, nothing else can be checked, so this one problem is the whole
        // result.
        if (!root.IsMap()) {
            problem(posOf(root, {1, 1}),
                    Fmt("errCfgWrongType", QStringLiteral("/"), Msg("labCfgTypeMap"), foundText(root)));
            return;
        }
        std::map<QString, YAML::Node> top;
        std::map<QString, Pos> topPos;
        // The first occurrence of a top-level key wins. Later duplicates and unknown keys are
        // reported and ignored.
        for (auto it = root.begin(); it != root.end(); ++it) {
            const QString key = str(it->first);
            const Pos kp = posOf(it->first);
            if (top.count(key)) {
                problem(kp, Fmt("errCfgDuplicateKey", key));
                continue;
            }
            bool known = key == QLatin1String("format") || key == QLatin1String("settings")
                || key == QLatin1String(AlarmsKey);
            for (const SectionDef& s : Sections())
                known = known || key == QLatin1String(s.key);
            if (!known) {
                problem(kp, Fmt("errCfgUnknownKey", key));
                continue;
            }
            top[key] = it->second;
            topPos[key] = kp;
        }
        const Pos end = posOf(root, {1, 1});
        if (!top.count(QStringLiteral("format"))) {
            problem(end, Fmt("errCfgMissingKey", QStringLiteral("format")));
        } else {
            qint64 v = 0;
            const YAML::Node& f = top[QStringLiteral("format")];
            // The format must be a plain integer equal to FormatVersion. A quoted version or a
            // different number gives one format problem.
            if (!parseInt(f, v) || v != FormatVersion)
                problem(posOf(f, topPos[QStringLiteral("format")]), Fmt("errCfgFormat", foundText(f)));
        }
        // Sections are checked in the order Sections() lists them. A missing section key is
        // reported, and that section then keeps no rows.
        for (const SectionDef& s : Sections()) {
            const QString key = QLatin1String(s.key);
            if (!top.count(key)) {
                problem(end, Fmt("errCfgMissingKey", key));
                continue;
            }
            section(s, top[key], topPos[key]);
        }
        if (!top.count(QStringLiteral("settings")))
            problem(end, Fmt("errCfgMissingKey", QStringLiteral("settings")));
        else
            settings(top[QStringLiteral("settings")], topPos[QStringLiteral("settings")]);
        // A file written before the section existed leaves the alarm settings alone.
        out_.alarmsGiven = top.count(QLatin1String(AlarmsKey)) > 0;
        // Recording whether the key was present lets EmitInstallation write the section back only
        // when it was read.
        if (out_.alarmsGiven)
            alarms(top[QLatin1String(AlarmsKey)], topPos[QLatin1String(AlarmsKey)]);
        // Runs after all rows and settings are stored, so a reference to a row further down the
        // file is found.
        references();
        conditions();
        // An event the section does not list asks for nothing.
        if (out_.alarmsGiven)
            for (const auto& [id, row] : out_.rows(SectionId::Events))
                out_.alarms.try_emplace(id);
    }

private:
    // Reads one section's list into out_.rows(s.id). A row is stored only when its id is valid.
    // Its fields are still checked when the id is bad, so every problem in it is reported.
    void section(const SectionDef& s, const YAML::Node& list, Pos keyPos)
    {
        if (list.IsNull())
            return; // "sensors:" with nothing after it: no rows
        if (!list.IsSequence()) {
            problem(posOf(list, keyPos), Fmt("errCfgWrongType", QLatin1String(s.key), Msg("labCfgTypeList"),
                                             foundText(list)));
            return;
        }
        auto& rows = out_.rows(s.id);
        for (const YAML::Node& item : list) {
            const Pos rp = posOf(item, keyPos);
            // Items are numbered from 0 per section, rejected items included, giving labels such
            // as "sensors[2]" before an id is known.
            const QString where = QStringLiteral("%1[%2]").arg(QLatin1String(s.key)).arg(rowIndex_[int(s.id)]++);
            if (!item.IsMap()) {
                problem(rp, Fmt("errCfgWrongType", where, Msg("labCfgTypeMap"), foundText(item)));
                continue;
            }
            Row row;
            row.pos = rp;
            std::map<QString, YAML::Node> given;
            std::map<QString, Pos> keyPos2;
            // Accepts "id" and the section's own field keys. The first occurrence of a key is
            // kept, and duplicates and unknown keys are reported.
            for (auto it = item.begin(); it != item.end(); ++it) {
                const QString key = str(it->first);
                const Pos kp = posOf(it->first, rp);
                if (given.count(key)) {
                    problem(kp, Fmt("errCfgDuplicateKey", key));
                    continue;
                }
                bool known = key == QLatin1String("id");
                for (const FieldDef& f : s.fields)
                    known = known || key == QLatin1String(f.key);
                if (!known) {
                    problem(kp, Fmt("errCfgUnknownKey", key));
                    continue;
                }
                given[key] = it->second;
                keyPos2[key] = kp;
            }
            bool idOk = false;
            if (!given.count(QStringLiteral("id"))) {
                problem(rp, Fmt("errCfgMissingKey", where + QStringLiteral(".id")));
            } else {
                const YAML::Node& idn = given[QStringLiteral("id")];
                const Pos ip = posOf(idn, keyPos2[QStringLiteral("id")]);
                // The id must be a plain integer from 1 to 2147483647 and unused in this section.
                // The first check that fails gives the only id problem.
                if (!parseInt(idn, row.id)) {
                    problem(ip, Fmt("errCfgWrongType", where + QStringLiteral(".id"), Msg("labCfgTypeInteger"),
                                    foundText(idn)));
                } else if (row.id < 1 || row.id > 2147483647) {
                    problem(ip, Fmt("errCfgOutOfRange", where + QStringLiteral(".id"), QString::number(row.id),
                                    QStringLiteral("1..2147483647")));
                } else if (rows.count(row.id)) {
                    problem(ip, Fmt("errCfgDuplicateId", QLatin1String(s.key), QString::number(row.id)));
                } else {
                    idOk = true;
                }
                if (idOk)
                    row.positions[QStringLiteral("id")] = ip;
            }
            // Once the id is good, messages name the row by its id, as in "sensors 12.name",
            // instead of by its place in the list.
            const QString label = idOk ? QStringLiteral("%1 %2").arg(QLatin1String(s.key)).arg(row.id) : where;
            for (const FieldDef& f : s.fields) {
                const QString key = QLatin1String(f.key);
                auto g = given.find(key);
                // An absent field still gets a value, the field's absent default, so every row
                // holds every field key. It is reported only when the field is required.
                if (g == given.end()) {
                    if (f.required)
                        problem(rp, Fmt("errCfgMissingKey", label + QLatin1Char('.') + key));
                    row.values[key] = f.absent;
                    continue;
                }
                const Pos vp = posOf(g->second, keyPos2[key]);
                row.positions[key] = vp;
                row.values[key] = value(f, g->second, vp, label + QLatin1Char('.') + key);
            }
            if (idOk)
                rows[row.id] = std::move(row);
        }
    }

    // Returns the field's value, or an invalid QVariant for null or refused input. The invalid
    // QVariant is also how null is stored. Null is allowed unless the field is required or
    // notNull.
    QVariant value(const FieldDef& f, const YAML::Node& n, Pos p, const QString& label)
    {
        if (n.IsNull()) {
            if (f.required || f.notNull)
                problem(p, Fmt("errCfgNullNotAllowed", label));
            return QVariant();
        }
        const auto wrong = [&] {
            problem(p, Fmt("errCfgWrongType", label, typeName(f.type), foundText(n)));
            return QVariant();
        };
        switch (f.type) {
        case FieldType::Int: {
            qint64 v = 0;
            if (!parseInt(n, v))
                return wrong();
            // At most one range message is given: the code check first, then min..max, where min <
            // max means the range is in use, then the 32-bit bounds. For example, with min = max =
            // 0, a value of 3000000000 reaches the last test. The number is still returned after a
            // range problem.
            if (f.code != CodeKind::None && !CodeValid(f.code, v))
                problem(p, Fmt("errCfgOutOfRange", label, QString::number(v), CodeRangeText(f.code)));
            else if (f.min < f.max && (v < f.min || v > f.max))
                problem(p, Fmt("errCfgOutOfRange", label, QString::number(v),
                               QStringLiteral("%1..%2").arg(f.min).arg(f.max)));
            else if (v < -2147483648LL || v > 2147483647LL)
                problem(p, Fmt("errCfgOutOfRange", label, QString::number(v), QStringLiteral("-2147483648..2147483647")));
            // Only positive values are collected as references, so 0 or a negative number here
            // names no row.
            if (f.ref >= 0 && v > 0)
                refs_.push_back({f.ref, v, p, label});
            return v;
        }
        case FieldType::Bool: {
            bool v = false;
            if (!parseBool(n, v))
                return wrong();
            return v;
        }
        case FieldType::Float: {
            double v = 0;
            if (!parseFloat(n, v))
                return wrong();
            return v;
        }
        case FieldType::Text:
        case FieldType::BlankPaddedText: {
            if (!n.IsScalar())
                return wrong();
            QString v = str(n);
            // Only trailing spaces are removed. maxLength is then counted in QString units after
            // trimming, and 0 means no limit. Too-long text is reported but kept.
            if (f.type == FieldType::BlankPaddedText) {
                while (v.endsWith(QLatin1Char(' ')))
                    v.chop(1);
            }
            if (f.maxLength > 0 && v.size() > f.maxLength)
                problem(p, Fmt("errCfgTooLong", label, QString::number(f.maxLength)));
            return v;
        }
        case FieldType::DateTime: {
            if (!n.IsScalar())
                return wrong();
            const QDateTime d = parseDateTime(str(n));
            if (!d.isValid())
                return wrong();
            return d;
        }
        case FieldType::IdList:
        case FieldType::TaskIdList:
        case FieldType::IdSet: {
            // A null list was handled above, so here an empty sequence gives empty text. Elements
            // that are not plain integers are reported and left out, and the rest are kept.
            if (!n.IsSequence())
                return wrong();
            QList<qint64> ids;
            int i = 0;
            for (const YAML::Node& e : n) {
                const Pos ep = posOf(e, p);
                const QString el = QStringLiteral("%1[%2]").arg(label).arg(i++);
                qint64 v = 0;
                if (!parseInt(e, v)) {
                    problem(ep, Fmt("errCfgWrongType", el, Msg("labCfgTypeInteger"), foundText(e)));
                    continue;
                }
                if (f.min < f.max && (v < f.min || v > f.max))
                    problem(ep, Fmt("errCfgOutOfRange", el, QString::number(v),
                                    QStringLiteral("%1..%2").arg(f.min).arg(f.max)));
                // Unlike a single Int, every list element is collected as a reference, whatever
                // its sign.
                if (f.ref >= 0)
                    refs_.push_back({f.ref, v, ep, el});
                ids << v;
            }
            // Only an IdSet is sorted and cleared of duplicates. For example, [5, 2, 5] becomes
            // "2,5" as an IdSet but stays "5,2,5" as an IdList. The list is stored as comma-joined
            // text.
            if (f.type == FieldType::IdSet) {
                std::sort(ids.begin(), ids.end());
                ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            }
            QStringList texts;
            for (qint64 id : ids)
                texts << QString::number(id);
            const QString list = texts.join(QLatin1Char(','));
            return f.type == FieldType::TaskIdList ? NormaliseTaskIdList(list) : list;
        }
        }
        // Reached only for a type outside the enumeration.
        return QVariant();
    }

    // The keys of one map, each once and each known; false when it is no map.
    bool keysOf(const YAML::Node& item, const QString& where, Pos rp, const QStringList& known,
                std::map<QString, YAML::Node>& given, std::map<QString, Pos>& positions)
    {
        // Returns true even when some keys were refused. Only a value that is no map makes the
        // caller skip the item.
        if (!item.IsMap()) {
            problem(rp, Fmt("errCfgWrongType", where, Msg("labCfgTypeMap"), foundText(item)));
            return false;
        }
        for (auto it = item.begin(); it != item.end(); ++it) {
            const QString key = str(it->first);
            const Pos kp = posOf(it->first, rp);
            if (given.count(key))
                problem(kp, Fmt("errCfgDuplicateKey", key));
            else if (!known.contains(key))
                problem(kp, Fmt("errCfgUnknownKey", key));
            else {
                given[key] = it->second;
                positions[key] = kp;
            }
        }
        return true;
    }

    // One field of a map checked as a column's value would be; absent when not given.
    QVariant field(const FieldDef& f, std::map<QString, YAML::Node>& given, std::map<QString, Pos>& positions,
                   Pos rp, const QString& label, Pos* at = nullptr)
    {
        const QString key = QLatin1String(f.key);
        const auto g = given.find(key);
        // When absent, at gets the item's own position, so a later whole-step problem still points
        // somewhere in the file.
        if (g == given.end()) {
            if (f.required)
                problem(rp, Fmt("errCfgMissingKey", label + QLatin1Char('.') + key));
            if (at)
                *at = rp;
            return f.absent;
        }
        const Pos vp = posOf(g->second, positions[key]);
        if (at)
            *at = vp;
        return value(f, g->second, vp, label + QLatin1Char('.') + key);
    }

    // Reads the alarms section into out_.alarms, keyed by event id. An entry is stored only when
    // its id is an integer of at least 1 that is not already used. A null section gives no
    // entries.
    void alarms(const YAML::Node& list, Pos keyPos)
    {
        const QString section = QLatin1String(AlarmsKey);
        if (list.IsNull())
            return;
        if (!list.IsSequence()) {
            problem(posOf(list, keyPos), Fmt("errCfgWrongType", section, Msg("labCfgTypeList"), foundText(list)));
            return;
        }
        int index = 0;
        for (const YAML::Node& item : list) {
            const Pos rp = posOf(item, keyPos);
            const QString where = QStringLiteral("%1[%2]").arg(section).arg(index++);
            std::map<QString, YAML::Node> given;
            std::map<QString, Pos> positions;
            if (!keysOf(item, where, rp, AlarmKeys(), given, positions))
                continue;
            Pos idPos;
            const QVariant id = field(AlarmEventField(), given, positions, rp, where, &idPos);
            // A null or refused id comes back as an invalid QVariant and so never counts as good.
            const bool idOk = id.typeId() == QMetaType::LongLong && id.toLongLong() >= 1;
            // A duplicate is skipped before its other fields are checked, so only the duplicate id
            // is reported for it.
            if (idOk && out_.alarms.count(id.toLongLong())) {
                problem(idPos, Fmt("errCfgDuplicateId", section, QString::number(id.toLongLong())));
                continue;
            }
            const QString label = idOk ? QStringLiteral("%1 %2").arg(section).arg(id.toLongLong()) : where;
            EventAlarms a;
            a.pos = rp;
            // A refused or null flag converts to false.
            a.needsAck = field(AlarmAckField(), given, positions, rp, label).toBool();
            a.retroNotify = field(AlarmRetroField(), given, positions, rp, label).toBool();
            const auto steps = given.find(QStringLiteral("escalation"));
            if (steps != given.end() && !steps->second.IsNull()) {
                const Pos sp = posOf(steps->second, positions[QStringLiteral("escalation")]);
                if (!steps->second.IsSequence())
                    problem(sp, Fmt("errCfgWrongType", label + QStringLiteral(".escalation"), Msg("labCfgTypeList"),
                                    foundText(steps->second)));
                else
                    escalation(steps->second, sp, label, idOk ? int(id.toLongLong()) : 0, a.steps);
            }
            if (idOk)
                out_.alarms[id.toLongLong()] = std::move(a);
        }
    }

    // Appends one step per item in file order. Fields 0 to 3 of StepFields are the delay, the task
    // list, the repeat interval and the repeat count, so StepFields must hold at least four
    // entries.
    void escalation(const YAML::Node& list, Pos listPos, const QString& label, int eventId, QList<EscalationStep>& out)
    {
        int index = 0;
        for (const YAML::Node& item : list) {
            const Pos rp = posOf(item, listPos);
            const QString where = QStringLiteral("%1.escalation[%2]").arg(label).arg(index++);
            std::map<QString, YAML::Node> given;
            std::map<QString, Pos> positions;
            if (!keysOf(item, where, rp, StepKeys(), given, positions))
                continue;
            const std::vector<FieldDef>& fields = StepFields();
            Pos at[4];
            QVariant v[4];
            for (int i = 0; i < 4; ++i)
                v[i] = field(fields[size_t(i)], given, positions, rp, where, &at[i]);
            EscalationStep step;
            step.eventId = eventId;
            // Steps are numbered from 1 by their place among accepted items. Items refused for not
            // being maps get no number.
            step.stepNo = int(out.size()) + 1;
            step.afterMinutes = int(v[0].toLongLong());
            step.taskList = v[1].toString();
            step.repeatMinutes = int(v[2].toLongLong());
            step.repeatCount = int(v[3].toLongLong());
            // A step whose fields were refused is not judged as a whole as well.
            const bool complete = v[0].isValid() && v[1].isValid() && v[2].isValid() && v[3].isValid();
            // Each step is judged against the step appended before it, or against none for the
            // first. Each kind of problem is reported at the field it concerns. An incomplete step
            // is appended anyway, so the next step still has a predecessor.
            switch (complete ? CheckEscalationStep(step, out.isEmpty() ? nullptr : &out.last()) : StepProblem::None) {
            case StepProblem::None: break;
            case StepProblem::NoTasks: problem(at[1], Fmt("errCfgStepNoTasks", where)); break;
            case StepProblem::BeforePrevious:
                problem(at[0], Fmt("errCfgStepBeforePrevious", where, QString::number(step.afterMinutes),
                                   QString::number(out.last().afterMinutes)));
                break;
            case StepProblem::RepeatWithoutInterval: problem(at[3], Fmt("errCfgStepRepeatNoInterval", where)); break;
            }
            out.append(step);
        }
    }

    // Stores each known setting as text in out_.settings. settingPositions doubles as the record
    // of keys already seen, which is how duplicates are caught. A null section leaves no settings.
    void settings(const YAML::Node& map, Pos keyPos)
    {
        if (map.IsNull())
            return;
        if (!map.IsMap()) {
            problem(posOf(map, keyPos), Fmt("errCfgWrongType", QStringLiteral("settings"), Msg("labCfgTypeMap"),
                                            foundText(map)));
            return;
        }
        for (auto it = map.begin(); it != map.end(); ++it) {
            const QString key = str(it->first);
            const Pos kp = posOf(it->first, keyPos);
            if (out_.settingPositions.count(key)) {
                problem(kp, Fmt("errCfgDuplicateKey", key));
                continue;
            }
            const SettingDef* s = FindSetting(key);
            if (!s) {
                problem(kp, Fmt("errCfgUnknownKey", QStringLiteral("settings.") + key));
                continue;
            }
            out_.settingPositions[key] = kp;
            const YAML::Node& n = it->second;
            const Pos vp = posOf(n, kp);
            const QString label = QStringLiteral("settings.") + key;
            switch (s->kind) {
            case SettingKind::Bool: {
                bool v = false;
                if (!parseBool(n, v))
                    problem(vp, Fmt("errCfgWrongType", label, Msg("labCfgTypeBoolean"), foundText(n)));
                // True is stored as "-1" and false as "0". A refused value leaves v false, so "0"
                // is stored along with the problem.
                out_.settings[key] = v ? QStringLiteral("-1") : QStringLiteral("0");
                break;
            }
            case SettingKind::Int: {
                qint64 v = 0;
                if (!parseInt(n, v))
                    problem(vp, Fmt("errCfgWrongType", label, Msg("labCfgTypeInteger"), foundText(n)));
                else if (s->min < s->max && (v < s->min || v > s->max))
                    problem(vp, Fmt("errCfgOutOfRange", label, QString::number(v),
                                    QStringLiteral("%1..%2").arg(s->min).arg(s->max)));
                // A positive value of a setting marked as an interface reference must name an
                // existing row of the interfaces section.
                if (s->interfaceRef && v > 0)
                    refs_.push_back({int(SectionId::Interfaces), v, vp, label});
                // The number is stored even when out of range. A refused value stores "0".
                out_.settings[key] = QString::number(v);
                break;
            }
            case SettingKind::SensorIds: {
                if (!n.IsSequence()) {
                    // A value that is no list is reported and stores nothing.
                    problem(vp, Fmt("errCfgWrongType", label, Msg("labCfgTypeIdList"), foundText(n)));
                    break;
                }
                QStringList ids;
                int i = 0;
                for (const YAML::Node& e : n) {
                    const Pos ep = posOf(e, vp);
                    const QString el = QStringLiteral("%1[%2]").arg(label).arg(i++);
                    qint64 v = 0;
                    if (!parseInt(e, v)) {
                        problem(ep, Fmt("errCfgWrongType", el, Msg("labCfgTypeInteger"), foundText(e)));
                        continue;
                    }
                    // Every element must name an existing sensor row.
                    refs_.push_back({int(SectionId::Sensors), v, ep, el});
                    ids << QString::number(v);
                }
                out_.settings[key] = ids.join(QLatin1Char(','));
                break;
            }
            case SettingKind::Text:
                // Null stores empty text. Any other scalar, number or boolean included, is kept as
                // written.
                if (n.IsNull())
                    out_.settings[key] = QString();
                else if (!n.IsScalar())
                    problem(vp, Fmt("errCfgWrongType", label, Msg("labCfgTypeText"), foundText(n)));
                else
                    out_.settings[key] = str(n);
                break;
            }
        }
    }

    // Reports each collected id that has no stored row in its target section. A row refused for a
    // bad id is never stored, so references to it are reported too. The section number is used
    // both as a SectionId and as an index into Sections(), so the two orders must agree.
    void references()
    {
        for (const Ref& r : refs_) {
            if (!out_.rows(SectionId(r.section)).count(r.id))
                problem(r.pos, Fmt("errCfgUnknownRef", r.label, QString::number(r.id),
                                   QLatin1String(Sections()[size_t(r.section)].key)));
        }
    }

    // What each condition needs to do anything at all.
    void conditions()
    {
        // section() stores a value for every field key of the section, so at() finds these names
        // as long as they are event fields.
        for (const auto& [id, row] : out_.rows(SectionId::Events)) {
            const auto val = [&row](const char* k) { return row.values.at(QLatin1String(k)); };
            // A field counts as set when it is not null, not empty text and, when it holds an
            // integer, greater than 0. For example, a threshold of 0 or sensors of "" do not
            // count.
            const auto has = [&](const char* k) {
                const QVariant v = val(k);
                return v.isValid() && (v.typeId() != QMetaType::QString || !v.toString().isEmpty())
                    && (v.typeId() != QMetaType::LongLong || v.toLongLong() > 0);
            };
            const auto need = [&](const char* condKey, const char* what) {
                const QVariant c = val(condKey);
                const QString label = QStringLiteral("events %1.%2").arg(id).arg(QLatin1String(condKey));
                const auto pit = row.positions.find(QLatin1String(condKey));
                problem(pit != row.positions.end() ? pit->second : row.pos,
                        Fmt("errCfgConditionNeeds", label, QString::number(c.toLongLong()), QLatin1String(what)));
            };
            // A null or refused condition code gives no follow-on messages about what it would
            // need.
            if (!val("condition").isValid() || !val("closing_condition").isValid())
                continue;
            const qint64 a = val("condition").toLongLong();
            const qint64 z = val("closing_condition").toLongLong();
            // Each rule ties one condition code to a field that must be set. One row can get
            // several of these messages.
            if ((a == 1 || a == 8) && !has("threshold"))
                need("condition", "threshold");
            if ((a == 1 || a == 6 || a == 8) && !has("sensors"))
                need("condition", "sensors");
            if (a == 3 && !has("period"))
                need("condition", "period");
            if (a == 8 && !has("rate_count"))
                need("condition", "rate_count");
            if (z == 1 && !has("closing_threshold"))
                need("closing_condition", "closing_threshold");
            if (z == 1 && !has("closing_sensors"))
                need("closing_condition", "closing_sensors");
            // A lost sensor's revival closes by the activation side's sensors.
            if (z == 7 && !has("sensors"))
                need("closing_condition", "sensors");
        }
    }

    // A value that names a row of another section, kept with its position and label so that
    // references() can report it.
    struct Ref {
        int section;
        qint64 id;
        Pos pos;
        QString label;
    };
    Installation& out_;
    QList<Problem>& problems_;
    std::vector<Ref> refs_;
    std::map<int, int> rowIndex_;
};

// --- emitting

std::string utf8(const QString& s)
{
    return s.toStdString();
}

std::string floatText(double v)
{
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Matches empty text and, in any case, "~", "null", "true" and "false". Written unquoted, the
// first three would read back as null instead of text.
bool nullLike(const QString& s)
{
    const QString l = s.toLower();
    return s.isEmpty() || l == QLatin1String("~") || l == QLatin1String("null") || l == QLatin1String("true")
        || l == QLatin1String("false");
}

void emitText(YAML::Emitter& out, const QString& s)
{
    if (nullLike(s))
        out << YAML::DoubleQuoted << utf8(s);
    else
        out << utf8(s);
}

// Milliseconds, a space instead of 'T' and no offset. parseDateTime reads this form back as local
// time.
QString dateTimeText(const QDateTime& d)
{
    return d.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

// Writes one field's value as YAML. An invalid QVariant, which is how null is stored, is written
// as ~.
void emitValue(YAML::Emitter& out, const FieldDef& f, const QVariant& v)
{
    if (!v.isValid()) {
        out << YAML::Null;
        return;
    }
    switch (f.type) {
    case FieldType::Int:
        if (v.typeId() == QMetaType::LongLong) {
            out << static_cast<long long>(v.toLongLong());
            // The code's name, when there is one, is added as a YAML comment after the number.
            // Comments are ignored on reading.
            const QString name = CodeName(f.code, v.toLongLong());
            if (!name.isEmpty())
                out << YAML::Comment(utf8(name));
        } else {
            emitText(out, v.toString()); // a stored value that is no number: the check will say so
        }
        break;
    case FieldType::Bool: out << (v.toBool() ? "true" : "false"); break;
    case FieldType::Float: out << floatText(v.toDouble()); break;
    case FieldType::Text:
    case FieldType::BlankPaddedText: emitText(out, v.toString()); break;
    case FieldType::DateTime: out << utf8(dateTimeText(v.toDateTime())); break;
    case FieldType::IdList:
    case FieldType::TaskIdList:
    case FieldType::IdSet: {
        // The comma text is split back into elements. Numeric pieces are written as integers and
        // any others as quoted text, which parseInt refuses when the file is read back. Empty text
        // gives [].
        out << YAML::Flow << YAML::BeginSeq;
        const QString text = v.toString();
        if (!text.isEmpty()) {
            for (const QString& piece : text.split(QLatin1Char(','))) {
                bool ok = false;
                const qint64 n = piece.toLongLong(&ok);
                if (ok)
                    out << static_cast<long long>(n);
                else
                    out << YAML::DoubleQuoted << utf8(piece);
            }
        }
        out << YAML::EndSeq;
        break;
    }
    }
}

// Writes every alarm entry with all four keys, even when the flags are false or there are no
// steps, so the file shows each choice. After a parse, run() has given every event an entry, so a
// file read back lists them all.
void emitAlarms(YAML::Emitter& out, const Installation& inst)
{
    out << YAML::Key << AlarmsKey << YAML::Value;
    if (inst.alarms.empty()) {
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
    }
    const std::vector<FieldDef>& step = StepFields();
    out << YAML::BeginSeq;
    for (const auto& [id, a] : inst.alarms) {
        out << YAML::BeginMap;
        out << YAML::Key << AlarmEventField().key << YAML::Value << static_cast<long long>(id);
        out << YAML::Key << AlarmAckField().key << YAML::Value << (a.needsAck ? "true" : "false");
        out << YAML::Key << AlarmRetroField().key << YAML::Value << (a.retroNotify ? "true" : "false");
        out << YAML::Key << "escalation" << YAML::Value;
        if (a.steps.isEmpty()) {
            out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        } else {
            out << YAML::BeginSeq;
            for (const EscalationStep& s : a.steps) {
                out << YAML::BeginMap;
                // The task list goes through emitValue so it is written as a list like the list
                // fields of rows.
                out << YAML::Key << step[0].key << YAML::Value << s.afterMinutes;
                out << YAML::Key << step[1].key << YAML::Value;
                emitValue(out, step[1], s.taskList);
                out << YAML::Key << step[2].key << YAML::Value << s.repeatMinutes;
                out << YAML::Key << step[3].key << YAML::Value << s.repeatCount;
                out << YAML::EndMap;
            }
            out << YAML::EndSeq;
        }
        out << YAML::EndMap;
    }
    out << YAML::EndSeq;
}

} // namespace

// out is reset first, so on any failure it holds only what was read before the failure. The return
// value counts only problems added by this call, so problems already in the list do not make it
// false.
bool ParseInstallation(const QByteArray& yaml, Installation& out, QList<Problem>& problems)
{
    out = Installation();
    const int before = int(problems.size());
    std::vector<YAML::Node> docs;
    try {
        docs = YAML::LoadAll(yaml.toStdString());
    } catch (const YAML::Exception& e) {
        // A syntax error ends the check with a single problem at the error's mark, converted to
        // one-based.
        problems.push_back({{e.mark.line + 1, e.mark.column + 1},
                            Fmt("errCfgSyntax", QString::fromStdString(e.msg))});
        return false;
    }
    // Anything but exactly one document is refused before any checking.
    if (docs.size() != 1) {
        problems.push_back({{1, 1}, Fmt("errCfgOneDocument", QString::number(docs.size()))});
        return false;
    }
    Checker(out, problems).run(docs.front());
    return int(problems.size()) == before;
}

// Writes format, then each section in Sections() order. Each row is written with id first and
// every field in definition order, with missing values as null. Settings come last, after a
// commented header. secretsIncluded only adds a header line; the values written are not filtered
// here.
QByteArray EmitInstallation(const Installation& inst, bool secretsIncluded)
{
    YAML::Emitter out;
    out.SetIndent(2);
    out << YAML::BeginMap;
    out << YAML::Key << "format" << YAML::Value << FormatVersion;
    for (const SectionDef& s : Sections()) {
        out << YAML::Key << s.key << YAML::Value;
        const auto& rows = inst.rows(s.id);
        if (rows.empty()) {
            out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        } else {
            out << YAML::BeginSeq;
            for (const auto& [id, row] : rows) {
                out << YAML::BeginMap;
                out << YAML::Key << "id" << YAML::Value << static_cast<long long>(id);
                for (const FieldDef& f : s.fields) {
                    out << YAML::Key << f.key << YAML::Value;
                    const auto it = row.values.find(QLatin1String(f.key));
                    emitValue(out, f, it == row.values.end() ? QVariant() : it->second);
                }
                out << YAML::EndMap;
            }
            out << YAML::EndSeq;
        }
        // The events' alarm settings follow the events.
        if (s.id == SectionId::Events && inst.alarmsGiven)
            emitAlarms(out, inst);
    }
    out << YAML::Key << "settings" << YAML::Value;
    if (inst.settings.empty()) {
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
    } else {
        out << YAML::BeginMap;
        // Settings are written from their stored text. A Bool setting stored as a number becomes
        // true when non-zero, so "-1" gives true. An Int setting with empty text becomes null.
        for (const auto& [key, text] : inst.settings) {
            const SettingDef* s = FindSetting(key);
            out << YAML::Key << utf8(key) << YAML::Value;
            bool ok = false;
            const qint64 n = text.trimmed().toLongLong(&ok);
            if (s && s->kind == SettingKind::Bool && ok)
                out << (n != 0 ? "true" : "false");
            else if (s && s->kind == SettingKind::Bool && (text.trimmed().toLower() == QLatin1String("true")
                                                           || text.trimmed().toLower() == QLatin1String("false")))
                out << (text.trimmed().toLower() == QLatin1String("true") ? "true" : "false");
            else if (s && s->kind == SettingKind::Int && ok)
                out << static_cast<long long>(n);
            else if (s && s->kind == SettingKind::Int && text.trimmed().isEmpty())
                out << YAML::Null;
            else if (s && s->kind == SettingKind::Text)
                emitText(out, text);
            else if (s && s->kind == SettingKind::SensorIds) {
                // emitValue uses only the type for list fields, so a default FieldDef with just
                // the type set is enough.
                FieldDef list;
                list.type = FieldType::IdList;
                emitValue(out, list, NormaliseIdList(text));
            }
            else
                out << YAML::DoubleQuoted << utf8(text); // stored text of the wrong kind: shown as it is
        }
        out << YAML::EndMap;
    }
    out << YAML::EndMap;

    QByteArray text;
    // Each line of the header message becomes its own YAML comment line.
    for (const QString& line : Msg("labCfgFileHeader").split(QLatin1Char('\n')))
        text += "# " + line.toUtf8() + '\n';
    if (!secretsIncluded)
        text += "# " + Msg("labCfgNoSecrets").toUtf8() + '\n';
    text += QByteArray(out.c_str());
    text += '\n';
    return text;
}

// Gives a one-line display form of a stored value: ~ for null, text in quotes, dates as in the
// file, and lists with a space after each comma. For example, "3,4" becomes "[3, 4]" and ""
// becomes "[]".
QString ValueText(FieldType type, const QVariant& v)
{
    if (!v.isValid())
        return QStringLiteral("~");
    switch (type) {
    case FieldType::Int: return QString::number(v.toLongLong());
    case FieldType::Bool: return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case FieldType::Float: return QString::fromStdString(floatText(v.toDouble()));
    case FieldType::Text:
    case FieldType::BlankPaddedText: return QLatin1Char('"') + v.toString() + QLatin1Char('"');
    case FieldType::DateTime: return dateTimeText(v.toDateTime());
    case FieldType::IdList:
    case FieldType::TaskIdList:
    case FieldType::IdSet: return QLatin1Char('[') + v.toString().split(QLatin1Char(','), Qt::SkipEmptyParts).join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    return {};
}

} // namespace cvx::config
