#pragma once
// The info panel's seven lines for the shell's current situation.

#include <QString>
#include <QStringList>

namespace cvx {

struct ShellState;

struct InfoPanelLines {
    QString mode;            // first line, no label
    QString spooling;        // below it while measurements wait for the database
    QString dataSource;
    QString database;
    QString masterHost;
    QString startTime;
    int interfaces = 0;
    int sensors = 0;
    QString masters;           // among several masters: who records, who stands by; empty: one master
    QString webConsole;        // the web console's address while it runs; empty: off
    QString webFingerprint;    // its certificate's SHA-256 ("AB:CD:...")

    // Label and value of the six labelled lines, in order.
    QList<QPair<QString, QString>> labelled() const;
    // The web console's address and its certificate's fingerprint (two lines of 16
    // bytes, as a browser shows it); none while the console is off.
    QList<QPair<QString, QString>> webConsoleLines() const;
    // The masters, one a line under one label; none with a single master.
    QList<QPair<QString, QString>> mastersLines() const;
};

// masterHost: Global_settings "Master_apps_IP", read only when a database is connected.
// spooling: the data module's spool status line (empty: measurements reach the database).
InfoPanelLines ComputeInfoPanel(const ShellState& state, const QString& masterHost, int interfaces, int sensors,
                                const QString& spooling = QString());

} // namespace cvx
