/*
 * Edits an event's week days, hours and minutes and its ordered task list. Each model keeps its
 * own lists in memory and writes them back through the row accessors after every change.
 * TimeWindowModel turns the week_days, hours and minutes fields into a day array and two sorted
 * two-digit lists, and turns them back again. TaskSelectorModel maps the comma id list of its
 * field onto the task entries by their first three characters. LoadFromEvent fills the lists from
 * the row, so it comes before any edit. Without a row, loading leaves the lists empty and storing
 * writes nothing.
 */
#include "event_window_parts.h"

#include "shell/catalogue.h"

#include <algorithm>

namespace cvx {

// Each piece is trimmed and empty pieces are dropped, so " 07, ,18," gives "07" and "18", and an
// empty text gives an empty list.
QStringList SplitIdList(const QString& text)
{
    QStringList out;
    for (const QString& p : text.split(u','))
        if (!p.trimmed().isEmpty())
            out << p.trimmed();
    return out;
}

namespace {

// The list stays sorted and free of duplicates only if it already was. The two-digit padding makes
// text order match number order, so adding "09" to "07","18" places it between them.
void insertSorted(QStringList& list, const QString& value)
{
    if (list.contains(value))
        return;
    list.insert(int(std::lower_bound(list.begin(), list.end(), value) - list.begin()), value);
}

} // namespace

// ---------------------------------------------------------------- time window

QStringList TimeWindowModel::DayNames()
{
    return {Msg("labEvsMonday"),   Msg("labEvsTuesday"),  Msg("labEvsWednesday"), Msg("labEvsThursday"),
            Msg("labEvsFriday"),   Msg("labEvsSaturday"), Msg("labEvsSunday")};
}

QStringList TimeWindowModel::HourChoices()
{
    QStringList out;
    for (int h = 0; h < 24; ++h)
        out << QStringLiteral("%1").arg(h, 2, 10, QLatin1Char('0'));
    return out;
}

void TimeWindowModel::LoadFromEvent()
{
    days_.fill(false);
    hours_.clear();
    minutes_.clear();
    // The lists are cleared before this check, so a missing row leaves an empty window rather than
    // the previous event's values.
    if (!row_.has || !row_.has())
        return;
    const QString days = row_.get(QStringLiteral("week_days")).toString();
    // A week_days text shorter than seven characters leaves the remaining days off, and any
    // character other than "X" counts as off.
    for (int i = 0; i < 7 && i < days.size(); ++i)
        days_[size_t(i)] = days[i] == u'X';
    hours_ = SplitIdList(row_.get(QStringLiteral("hours")).toString());
    minutes_ = SplitIdList(row_.get(QStringLiteral("minutes")).toString());
}

void TimeWindowModel::StoreToEvent()
{
    if (!row_.has || !row_.has())
        return;
    QString days;
    // With Monday and Thursday on this builds "X__X___", always seven characters from the fixed
    // array.
    for (bool d : days_)
        days += d ? u'X' : u'_';
    row_.set(QStringLiteral("week_days"), days);
    row_.set(QStringLiteral("hours"), hours_.join(u','));
    row_.set(QStringLiteral("minutes"), minutes_.join(u','));
}

void TimeWindowModel::SetDay(int index, bool on)
{
    if (index < 0 || index >= 7)
        return;
    days_[size_t(index)] = on;
    StoreToEvent();
}

void TimeWindowModel::AddHour(const QString& hour)
{
    bool ok = false;
    const int h = hour.trimmed().toInt(&ok);
    if (!ok || h < 0 || h > 23)
        return;
    // "7" and "07" both become "07", so the same hour is never listed twice; text that is no
    // number 0..23 is ignored.
    insertSorted(hours_, QStringLiteral("%1").arg(h, 2, 10, QLatin1Char('0')));
    StoreToEvent();
}

bool TimeWindowModel::AddMinute(const QString& text)
{
    bool ok = false;
    const int m = text.trimmed().toInt(&ok);
    if (!ok || m < 0 || m > 59)
        return false;
    insertSorted(minutes_, QStringLiteral("%1").arg(m, 2, 10, QLatin1Char('0')));
    StoreToEvent();
    return true;
}

void TimeWindowModel::RemoveHour(int index)
{
    if (index < 0 || index >= hours_.size())
        return;
    hours_.removeAt(index);
    StoreToEvent();
}

void TimeWindowModel::RemoveMinute(int index)
{
    if (index < 0 || index >= minutes_.size())
        return;
    minutes_.removeAt(index);
    StoreToEvent();
}

void TimeWindowModel::ClearHours()
{
    hours_.clear();
    StoreToEvent();
}

void TimeWindowModel::ClearMinutes()
{
    minutes_.clear();
    StoreToEvent();
}

// ---------------------------------------------------------------- task selector

void TaskSelectorModel::LoadFromEvent()
{
    selected_.clear();
    if (!row_.has || !row_.has())
        return;
    for (const QString& id : SplitIdList(row_.get(field_).toString())) {
        bool numeric = false;
        const int n = id.toInt(&numeric);
        for (const QString& entry : all_) {
            const QString head = entry.left(3);
            // A numeric id also matches by value, so "7" finds the entry starting "007". The first
            // matching entry wins, and an id that matches nothing adds nothing.
            if (head == id || (numeric && head.toInt() == n)) {
                selected_ << entry;
                break;
            }
        }
    }
}

QString TaskSelectorModel::IdListText() const
{
    QStringList ids;
    for (const QString& e : selected_)
        ids << e.left(3);
    return ids.join(u',');
}

void TaskSelectorModel::store()
{
    if (row_.has && row_.has())
        row_.set(field_, IdListText());
}

void TaskSelectorModel::Add(int allIndex)
{
    if (allIndex < 0 || allIndex >= all_.size())
        return;
    selected_ << all_[allIndex];
    store();
}

int TaskSelectorModel::Up(int index)
{
    // Index 0 cannot move up, so it returns -1 just like an index outside the list.
    if (index <= 0 || index >= selected_.size())
        return -1;
    selected_.swapItemsAt(index, index - 1);
    store();
    return index - 1;
}

int TaskSelectorModel::Down(int index)
{
    // The last entry cannot move down, so index + 1 must still be inside the list.
    if (index < 0 || index + 1 >= selected_.size())
        return -1;
    selected_.swapItemsAt(index, index + 1);
    store();
    return index + 1;
}

void TaskSelectorModel::Remove(int index)
{
    if (index < 0 || index >= selected_.size())
        return;
    selected_.removeAt(index);
    store();
}

} // namespace cvx
