#pragma once
// The two reusable pieces of the event settings window: the time window (days of the
// week, hours, minutes) and the task selector (all tasks on the left, the chosen ones in
// execution order on the right). Both edit the current event row through accessors, so
// several instances can sit on different pages of one window.

#include <QString>
#include <QStringList>
#include <QVariant>

#include <array>
#include <functional>

namespace cvx {

// Reads and writes fields of the current event row; has() is false without one.
struct EventRowAccess {
    std::function<bool()> has;
    std::function<QVariant(const QString& field)> get;
    std::function<void(const QString& field, const QVariant& value)> set;
};

class TimeWindowModel {
public:
    static constexpr const char* DefaultHour = "18";
    static constexpr const char* DefaultMinute = "00";

    explicit TimeWindowModel(EventRowAccess row) : row_(std::move(row)) {}

    // Days from week_days ("X" at position i: day i, Monday first), hours and minutes
    // from their comma texts.
    void LoadFromEvent();
    // week_days as seven "X" or "_", hours and minutes as comma texts, into the row.
    void StoreToEvent();

    bool Day(int index) const { return days_[size_t(index)]; }
    void SetDay(int index, bool on);
    const QStringList& Hours() const { return hours_; }
    const QStringList& Minutes() const { return minutes_; }
    // "+" for hours: the chosen hour ("00".."23") unless it is listed; kept sorted.
    void AddHour(const QString& hour);
    // "+" for minutes: a whole number 0..59 (two digits in the list) unless listed.
    // False when the text is no such number: the field is to be emptied, nothing else.
    bool AddMinute(const QString& text);
    // "–": the entry at index, if any.
    void RemoveHour(int index);
    void RemoveMinute(int index);
    // "A lista törlése".
    void ClearHours();
    void ClearMinutes();

    // The day names, Monday first, and the hours of the chooser.
    static QStringList DayNames();
    static QStringList HourChoices();

private:
    EventRowAccess row_;
    std::array<bool, 7> days_{};
    QStringList hours_, minutes_;
};

class TaskSelectorModel {
public:
    // Every change writes the chosen ids into the field of the row.
    TaskSelectorModel(EventRowAccess row, QString field) : row_(std::move(row)), field_(std::move(field)) {}

    // Entries "%.3d name" of every task, in task order.
    void SetAllTasks(const QStringList& entries) { all_ = entries; }
    const QStringList& AllTasks() const { return all_; }
    // The right-hand list from the id list: for each id the entry whose id matches;
    // ids that match nothing are skipped.
    void LoadFromEvent();
    const QStringList& Selected() const { return selected_; }
    // The id list as it is written: the first three characters of each entry.
    QString IdListText() const;

    // "Tedd a listára >>": appends the left entry (duplicates allowed).
    void Add(int allIndex);
    // "Fel", "Le": swap with the neighbour; the new position of the entry, or -1.
    int Up(int index);
    int Down(int index);
    // "Törlés".
    void Remove(int index);

private:
    void store();
    EventRowAccess row_;
    QString field_;
    QStringList all_, selected_;
};

// A comma text of ids as a list (blank entries left out).
QStringList SplitIdList(const QString& text);

} // namespace cvx
