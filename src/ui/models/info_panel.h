#pragma once
// The info panel's seven lines for the shell's current situation.

#include <QString>
#include <QStringList>

namespace cvx {

struct ShellState;

struct InfoPanelLines {
    QString mode;            // first line, no label
    QString dataSource;
    QString database;
    QString masterHost;
    QString startTime;
    int interfaces = 0;
    int sensors = 0;

    // Label and value of the six labelled lines, in order.
    QList<QPair<QString, QString>> labelled() const;
};

// masterHost: Global_settings "Master_apps_IP", read only when a database is connected.
InfoPanelLines ComputeInfoPanel(const ShellState& state, const QString& masterHost, int interfaces, int sensors);

} // namespace cvx
