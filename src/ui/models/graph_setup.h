#pragma once
// "Grafikon nyitása": the set-up dialog's state and rules without the dialog. It lists
// the stored time range, the sensors and measure types to plot (neither list may become
// empty), the saved definitions with their new/save/delete commands, counts the rows
// a graph would plot, and gives the definition to open.

#include "graph_definition.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace cvx {

class TpSQLConnection;

struct GraphCheckItem {
    int id = 0;        // sensor id or measure type code
    QString text;
    bool checked = true;
};

class GraphSetupModel {
public:
    struct SensorEntry {
        int id;
        QString name;
    };
    // sensors: every loaded sensor; openGraphs: the number of open graph windows.
    GraphSetupModel(TpSQLConnection& connection, std::vector<SensorEntry> sensors, int openGraphs,
                    std::function<QDateTime()> now);

    // Stored range, shown read-only.
    QDateTime FirstStored() const { return stored_.first; }
    QDateTime LastStored() const { return stored_.last; }

    enum class List { Sensors, Types };
    const std::vector<GraphCheckItem>& Items(List list) const;
    // Unchecking the last checked entry leaves it checked (false then).
    bool SetChecked(List list, int index, bool checked);
    void CheckAll(List list);
    // Unchecks all but the current entry (the first when there is none).
    void UncheckAll(List list, int current);
    QList<int> CheckedIds(List list) const;

    QString name;
    QDateTime start;
    QDateTime end;
    int step = 1;
    bool Growing() const { return growing_; }
    // A growing graph runs up to now: its end is set to now and not shown.
    void SetGrowing(bool growing);
    bool EndVisible() const { return !growing_; }

    // Saved definitions, sorted by name.
    const std::vector<TGraphProperties>& Saved() const { return saved_; }
    int Selected() const { return selected_; }
    // Applies the saved definition: name, range, step, type and both lists.
    void Select(int index);
    // "Új", "Mentés", "Törlés"; false on a database error (logged).
    bool New();
    bool Save();
    bool Delete();
    // Rereads the saved definitions and selects the one with that id (else the first).
    bool ReloadSaved(qint32 selectId = 0);

    // "Ú&jraszámolás": enabled after any change; the row count divided by the step.
    bool RecountEnabled() const { return recountEnabled_; }
    void Changed() { recountEnabled_ = true; }
    bool Recount();
    qint64 RowCount() const { return rowCount_; }

    bool CanOpen() const;
    // The definition to open: the dialog's fields, markers shown; none when it cannot open.
    std::optional<TGraphProperties> Result() const;

private:
    void copyFieldsInto(TGraphProperties& def) const;
    std::vector<GraphCheckItem>& items(List list) { return list == List::Sensors ? sensors_ : types_; }

    TpSQLConnection& connection_;
    std::function<QDateTime()> now_;
    StoredTimes stored_;
    std::vector<GraphCheckItem> sensors_;
    std::vector<GraphCheckItem> types_;
    std::vector<TGraphProperties> saved_;
    TGraphProperties working_;
    int selected_ = -1;
    bool growing_ = true;
    bool recountEnabled_ = true;
    qint64 rowCount_ = -1;
};

} // namespace cvx
