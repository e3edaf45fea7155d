#pragma once
// The sensor monitor's column layout (order, widths, hidden columns, sort) and its file
// "monitor.ini" beside the configuration file. The file names columns by their catalogue
// key, so a layout survives a change of language; a file that does not describe all 30
// columns exactly once is refused as a whole rather than half applied.

#include <QString>
#include <Qt>

#include <optional>
#include <vector>

namespace cvx {

struct MonitorLayout {
    struct Column {
        int position = 0;   // visual index, 0 = leftmost
        int width = 0;      // pixels
        bool hidden = false;
    };
    std::vector<Column> columns;   // by logical column, MonitorColumns() order
    int sortColumn = -1;           // -1: not sorted
    Qt::SortOrder sortOrder = Qt::AscendingOrder;

    bool operator==(const MonitorLayout& o) const;
};

// <folder of the configuration file>/monitor.ini
QString MonitorLayoutPath();

// Writes the file whole or not at all; false with the reason in *error.
bool SaveMonitorLayout(const QString& path, const MonitorLayout& layout, QString* error);
// nullopt when the file is missing, unreadable or does not describe a layout of all 30
// columns; *why then tells the reason (empty for a missing file).
std::optional<MonitorLayout> LoadMonitorLayout(const QString& path, QString* why = nullptr);

} // namespace cvx
