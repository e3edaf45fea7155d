/*
 * Holds the state of the graph set-up dialog without any widgets. The constructor fills the sensor
 * and measure-type check lists, each sorted with the interface collator and all checked. It then
 * reads the saved definitions, and selecting the first one overwrites the name, range, step and
 * both lists. Every edit goes through Changed, which re-enables Recount. New, Save and Delete
 * write to the database and then call ReloadSaved, which sorts the rows by name and reselects one.
 * Result copies the dialog's fields into the selected or default definition for opening.
 */
#include "graph_setup.h"

#include "text_order.h"

#include "shell/catalogue.h"
#include "shell/logs.h"
#include "shell/measure_types.h"

#include <algorithm>

namespace cvx {

namespace {

void sortByText(std::vector<GraphCheckItem>& items)
{
    // stable_sort keeps the incoming order of entries that the collator treats as equal.
    const QCollator collator = InterfaceCollator();
    std::stable_sort(items.begin(), items.end(),
                     [&](const GraphCheckItem& a, const GraphCheckItem& b) { return collator.compare(a.text, b.text) < 0; });
}

} // namespace

// now is injected so the clock can be replaced; every "now" this model uses comes from it.
GraphSetupModel::GraphSetupModel(TpSQLConnection& connection, std::vector<SensorEntry> sensors, int openGraphs,
                                 std::function<QDateTime()> now)
    : connection_(connection), now_(std::move(now))
{
    const QDateTime current = now_();
    working_ = TGraphProperties::New(current);
    stored_ = ReadStoredTimes(connection_, current);
    for (const SensorEntry& s : sensors)
        sensors_.push_back({s.id, s.name, true});
    sortByText(sensors_);
    for (int code = 1; code <= MeasureTypeCount; ++code)
        types_.push_back({code, Msg(QStringLiteral("labMeasureTypeCode%1").arg(code)), true});
    sortByText(types_);
    name = Msg("labGraphCaption") + QString::number(openGraphs);
    // The default range covers the last 16 hours of stored data. ReloadSaved below replaces it
    // whenever at least one saved definition exists.
    start = stored_.last.addSecs(-16 * 3600);
    end = stored_.last;
    ReloadSaved();
}

const std::vector<GraphCheckItem>& GraphSetupModel::Items(List list) const
{
    return list == List::Sensors ? sensors_ : types_;
}

bool GraphSetupModel::SetChecked(List list, int index, bool checked)
{
    std::vector<GraphCheckItem>& v = items(list);
    if (index < 0 || index >= int(v.size()))
        return false;
    if (!checked) {
        // The count includes the entry at index itself. With exactly one checked entry, unchecking
        // that same entry is refused.
        const auto others = std::count_if(v.begin(), v.end(), [](const GraphCheckItem& i) { return i.checked; });
        if (others <= 1 && v[size_t(index)].checked)
            return false; // never empty: the last checked entry stays
    }
    v[size_t(index)].checked = checked;
    Changed();
    return true;
}

void GraphSetupModel::CheckAll(List list)
{
    for (GraphCheckItem& i : items(list))
        i.checked = true;
    Changed();
}

void GraphSetupModel::UncheckAll(List list, int current)
{
    std::vector<GraphCheckItem>& v = items(list);
    if (v.empty())
        return;
    // An out-of-range current, such as -1, keeps the first entry checked instead.
    if (current < 0 || current >= int(v.size()))
        current = 0;
    for (size_t i = 0; i < v.size(); ++i)
        v[i].checked = int(i) == current;
    Changed();
}

QList<int> GraphSetupModel::CheckedIds(List list) const
{
    QList<int> out;
    for (const GraphCheckItem& i : Items(list))
        if (i.checked)
            out.append(i.id);
    return out;
}

void GraphSetupModel::SetGrowing(bool growing)
{
    growing_ = growing;
    // The end is moved to now only when growing is switched on; switching it off leaves the end
    // where it was.
    if (growing_)
        end = now_();
    Changed();
}

void GraphSetupModel::Select(int index)
{
    if (index < 0 || index >= int(saved_.size()))
        return;
    selected_ = index;
    working_ = saved_[size_t(index)];
    name = working_.Nev;
    // An invalid stored date leaves the dialog's current start or end unchanged.
    if (working_.KezdoDatum.isValid())
        start = working_.KezdoDatum;
    if (working_.VegDatum.isValid())
        end = working_.VegDatum;
    // The step is at least 1, because Recount divides by it.
    step = qMax(1, working_.Lepeskoz);
    growing_ = working_.BovuloGrafikon;
    if (growing_)
        end = now_();
    const QList<int> ids = working_.SensorIds();
    for (GraphCheckItem& i : sensors_)
        i.checked = ids.contains(i.id);
    const QList<int> types = working_.MeasureTypes();
    for (GraphCheckItem& i : types_)
        i.checked = types.contains(i.id);
    Changed();
}

bool GraphSetupModel::ReloadSaved(qint32 selectId)
{
    QString error;
    std::vector<TGraphProperties> rows;
    // A failed read is logged, and whatever rows come back are still sorted and shown.
    const bool ok = LoadGraphDefinitions(connection_, &rows, &error);
    if (!ok)
        LogLine(Fmt("msgSQLErrorOccured", error), true);
    const QCollator collator = InterfaceCollator();
    std::stable_sort(rows.begin(), rows.end(), [&](const TGraphProperties& a, const TGraphProperties& b) {
        return collator.compare(a.Nev, b.Nev) < 0;
    });
    saved_ = std::move(rows);
    // Reset first, so selected_ stays -1 when the list is empty; otherwise Select sets it.
    selected_ = -1;
    int index = saved_.empty() ? -1 : 0;
    // Only a positive id is looked up; 0 falls back to the first row.
    for (size_t i = 0; i < saved_.size(); ++i)
        if (selectId > 0 && saved_[i].ID == selectId)
            index = int(i);
    if (index >= 0)
        Select(index);
    return ok;
}

void GraphSetupModel::copyFieldsInto(TGraphProperties& def) const
{
    // The name is cut to 50 characters.
    def.Nev = name.left(50);
    def.KezdoDatum = start;
    // A growing graph stores the current time as its end.
    def.VegDatum = growing_ ? now_() : end;
    def.Lepeskoz = qMax(1, step);
    def.BovuloGrafikon = growing_;
    def.Szenzorok = CommaText(CheckedIds(List::Sensors));
    def.Merestipusok = CommaText(CheckedIds(List::Types));
}

bool GraphSetupModel::New()
{
    TGraphProperties def = TGraphProperties::New(now_());
    // The new row takes only the checked lists, while its other fields come from
    // TGraphProperties::New. ReloadSaved then selects the row whose ID equals def.ID, else the
    // first row.
    def.Szenzorok = CommaText(CheckedIds(List::Sensors));
    def.Merestipusok = CommaText(CheckedIds(List::Types));
    QString error;
    if (!StoreGraphDefinition(connection_, def, &error)) {
        LogLine(Fmt("msgSQLErrorOccured", error), true);
        return false;
    }
    return ReloadSaved(def.ID);
}

bool GraphSetupModel::Save()
{
    if (selected_ < 0)
        return New() && Save();
    // Starts from the stored row, so fields that copyFieldsInto does not set keep their saved
    // values.
    TGraphProperties def = saved_[size_t(selected_)];
    copyFieldsInto(def);
    QString error;
    if (!StoreGraphDefinition(connection_, def, &error)) {
        LogLine(Fmt("msgSQLErrorOccured", error), true);
        return false;
    }
    return ReloadSaved(def.ID);
}

bool GraphSetupModel::Delete()
{
    if (selected_ < 0)
        return false;
    QString error;
    if (!DeleteGraphDefinition(connection_, saved_[size_t(selected_)].ID, &error)) {
        LogLine(Fmt("msgSQLErrorOccured", error), true);
        return false;
    }
    // After a delete, the first remaining row is selected.
    return ReloadSaved();
}

bool GraphSetupModel::Recount()
{
    const QDateTime to = growing_ ? now_() : end;
    const qint64 n = CountGraphRows(connection_, CheckedIds(List::Sensors), CheckedIds(List::Types), start, to);
    // A negative n from CountGraphRows means failure and is shown as -1. Otherwise, for example,
    // 1000 rows at step 3 give 333.
    rowCount_ = n < 0 ? -1 : n / qMax(1, step);
    recountEnabled_ = false;
    return n >= 0;
}

bool GraphSetupModel::CanOpen() const
{
    return !CheckedIds(List::Sensors).isEmpty() && !CheckedIds(List::Types).isEmpty();
}

std::optional<TGraphProperties> GraphSetupModel::Result() const
{
    if (!CanOpen())
        return std::nullopt;
    // working_ is either the last selected saved definition or the constructor's default.
    TGraphProperties def = working_;
    copyFieldsInto(def);
    def.MarkersShown = true;
    return def;
}

} // namespace cvx
