/*
 * Saves and loads the sensor monitor's column layout as INI-style text with a [Sort] and a
 * [Columns] section, one line per column keyed by its MonitorColumns key. Saving builds the whole
 * text first and commits it through QSaveFile. Loading is strict: it refuses the file at the first
 * bad line and then checks that every column appeared, so a returned layout has one entry per
 * column with distinct positions.
 */
#include "monitor_layout.h"

#include "sensor_monitor.h"

#include "shell/app_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

namespace cvx {

namespace {

// Upper bound, in pixels, for a column width accepted on load.
constexpr int MaxWidth = 4000;

// Linear search; returns -1 when no column has the key.
int columnOfKey(const QString& key)
{
    const auto& cols = MonitorColumns();
    for (int i = 0; i < int(cols.size()); ++i)
        if (cols[i].key == key)
            return i;
    return -1;
}

} // namespace

// The sort order counts only while a sort column is set, so two unsorted layouts are equal
// whatever their sortOrder.
bool MonitorLayout::operator==(const MonitorLayout& o) const
{
    if (columns.size() != o.columns.size() || sortColumn != o.sortColumn
        || (sortColumn >= 0 && sortOrder != o.sortOrder))
        return false;
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i].position != o.columns[i].position || columns[i].width != o.columns[i].width
            || columns[i].hidden != o.columns[i].hidden)
            return false;
    return true;
}

QString MonitorLayoutPath()
{
    return QFileInfo(AppPaths::iniPath()).absoluteDir().filePath(QStringLiteral("monitor.ini"));
}

bool SaveMonitorLayout(const QString& path, const MonitorLayout& layout, QString* error)
{
    const auto& cols = MonitorColumns();
    // A layout with a different column count is refused before anything is written.
    if (layout.columns.size() != cols.size()) {
        if (error)
            *error = QStringLiteral("the layout has %1 columns instead of %2").arg(layout.columns.size()).arg(cols.size());
        return false;
    }
    QString text = QStringLiteral("; The sensor monitor's columns: position, width, shown (1) or hidden (0).\n[Sort]\n");
    // An out-of-range sort column is left out, so the file then reads as unsorted.
    if (layout.sortColumn >= 0 && layout.sortColumn < int(cols.size()))
        text += QStringLiteral("Column=%1\nOrder=%2\n")
                    .arg(cols[layout.sortColumn].key,
                         layout.sortOrder == Qt::DescendingOrder ? QStringLiteral("descending")
                                                                 : QStringLiteral("ascending"));
    text += QStringLiteral("[Columns]\n");
    for (size_t i = 0; i < cols.size(); ++i) {
        const MonitorLayout::Column& c = layout.columns[i];
        // Writes shown as 1 and hidden as 0, the inverse of the hidden field; a visible column at
        // position 2 with width 80 writes key=2,80,1.
        text += QStringLiteral("%1=%2,%3,%4\n").arg(cols[i].key).arg(c.position).arg(c.width).arg(c.hidden ? 0 : 1);
    }
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves the old file as it was.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text) || file.write(text.toUtf8()) < 0 || !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

std::optional<MonitorLayout> LoadMonitorLayout(const QString& path, QString* why)
{
    const auto fail = [why](const QString& reason) -> std::optional<MonitorLayout> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    // Clearing the reason first means that an empty reason marks a missing file.
    if (why)
        why->clear();
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return fail(file.errorString());
    // Reads at most 1 MiB; anything longer is cut off there.
    const QByteArray bytes = file.read(1 << 20);
    const QString text = QString::fromUtf8(bytes);
    // Invalid UTF-8 decodes to replacement characters, which is how bad bytes are detected.
    if (text.contains(QChar::ReplacementCharacter))
        return fail(QStringLiteral("not UTF-8 text"));

    const auto& cols = MonitorColumns();
    MonitorLayout layout;
    layout.columns.resize(cols.size());
    std::vector<bool> seen(cols.size(), false);
    std::vector<bool> positionTaken(cols.size(), false);
    QString section;
    QString sortKey, sortOrder;
    int lineNo = 0;
    for (const QString& raw : text.split(u'\n')) {
        ++lineNo;
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(u';'))
            continue;
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            section = line.mid(1, line.size() - 2);
            if (section != QLatin1String("Sort") && section != QLatin1String("Columns"))
                return fail(QStringLiteral("line %1: unknown section %2").arg(lineNo).arg(line));
            continue;
        }
        // The check eq <= 0 rejects lines without '=' and lines that start with it, so every key
        // is non-empty.
        const int eq = line.indexOf(u'=');
        if (eq <= 0)
            return fail(QStringLiteral("line %1: not a key=value line").arg(lineNo));
        const QString key = line.left(eq).trimmed(), value = line.mid(eq + 1).trimmed();
        if (section == QLatin1String("Sort")) {
            if (key == QLatin1String("Column"))
                sortKey = value;
            else if (key == QLatin1String("Order"))
                sortOrder = value;
            else
                return fail(QStringLiteral("line %1: unknown key %2").arg(lineNo).arg(key));
            continue;
        }
        if (section != QLatin1String("Columns"))
            return fail(QStringLiteral("line %1: outside a section").arg(lineNo));
        const int col = columnOfKey(key);
        if (col < 0)
            return fail(QStringLiteral("line %1: unknown column %2").arg(lineNo).arg(key));
        if (seen[size_t(col)])
            return fail(QStringLiteral("line %1: column %2 twice").arg(lineNo).arg(key));
        const QStringList parts = value.split(u',');
        bool okPos = false, okWidth = false, okShown = false;
        const int position = parts.value(0).trimmed().toInt(&okPos);
        const int width = parts.value(1).trimmed().toInt(&okWidth);
        const int shown = parts.value(2).trimmed().toInt(&okShown);
        // All three fields must parse, the position must be a valid visual index, the width must
        // lie between 1 and MaxWidth, and shown must be 0 or 1; the value 3,120,1 gives position
        // 3, width 120, shown.
        if (parts.size() != 3 || !okPos || !okWidth || !okShown || position < 0 || position >= int(cols.size())
            || width < 1 || width > MaxWidth || (shown != 0 && shown != 1))
            return fail(QStringLiteral("line %1: bad value %2").arg(lineNo).arg(value));
        // Positions must be distinct; together with the missing-column check below, this makes the
        // positions a permutation of 0 to n-1.
        if (positionTaken[size_t(position)])
            return fail(QStringLiteral("line %1: position %2 twice").arg(lineNo).arg(position));
        seen[size_t(col)] = positionTaken[size_t(position)] = true;
        layout.columns[size_t(col)] = {position, width, shown == 0};
    }
    for (size_t i = 0; i < cols.size(); ++i)
        if (!seen[i])
            return fail(QStringLiteral("column %1 is missing").arg(cols[i].key));
    // The sort key is checked only after all lines are read, so [Sort] may come before or after
    // [Columns]; a missing Order means ascending.
    if (!sortKey.isEmpty()) {
        layout.sortColumn = columnOfKey(sortKey);
        if (layout.sortColumn < 0)
            return fail(QStringLiteral("unknown sort column %1").arg(sortKey));
        if (sortOrder == QLatin1String("descending"))
            layout.sortOrder = Qt::DescendingOrder;
        else if (sortOrder.isEmpty() || sortOrder == QLatin1String("ascending"))
            layout.sortOrder = Qt::AscendingOrder;
        else
            return fail(QStringLiteral("unknown sort order %1").arg(sortOrder));
    }
    return layout;
}

} // namespace cvx
