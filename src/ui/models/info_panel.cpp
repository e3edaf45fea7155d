/*
 * Turns the shell state and a few counts into the info panel's text. ComputeInfoPanel picks one of
 * three modes, and the three list methods turn the filled struct into label and value pairs for
 * display. ComputeInfoPanel leaves masters, webConsole and webFingerprint empty, so their lists
 * stay empty until those fields are set.
 */
#include "info_panel.h"

#include "shell/catalogue.h"
#include "shell/conventions.h"
#include "shell/shell_state.h"

namespace cvx {

InfoPanelLines ComputeInfoPanel(const ShellState& s, const QString& masterHost, int interfaces, int sensors,
                                const QString& spooling)
{
    InfoPanelLines l;
    l.spooling = spooling;
    // NoProbes is checked first, so without sensors the panel shows the no-connection captions
    // even when a database is connected.
    if (s.NoProbes) {
        l.mode = Msg("labNoSensorsModeCaption");
        l.dataSource = l.database = l.masterHost = Msg("labNoDBConnectionCaption");
    } else if (s.DbConnected) {
        // Every database that is not the local file counts as the server kind.
        l.mode = Msg(s.MasterMode ? "labRunningInRecordingMode" : "labRunningInMonitoringMode") + u' '
            + Msg(s.UsingJet ? "labUsingAccessDB" : "labUsingMSSQLDB");
        l.dataSource = s.DataSourceName;
        l.database = s.DatabaseName;
        l.masterHost = masterHost;
    } else {
        l.mode = Msg("labINIModeCaption");
        l.dataSource = l.database = l.masterHost = Msg("labNoDBConnectionCaption");
    }
    // An invalid start time leaves the line empty rather than formatting it.
    l.startTime = s.StartTime.isValid() ? FormatDateTimeText(s.StartTime) : QString();
    l.interfaces = interfaces;
    l.sensors = sensors;
    return l;
}

QList<QPair<QString, QString>> InfoPanelLines::labelled() const
{
    return {{Msg("labInfoDataSourceName"), dataSource},
            {Msg("labInfoDatabaseName"), database},
            {Msg("labInfoMasterHost"), masterHost},
            {Msg("labInfoStartTime"), startTime},
            {Msg("labInfoInterfaceCount"), QString::number(interfaces)},
            {Msg("labInfoSensorCount"), QString::number(sensors)}};
}

QList<QPair<QString, QString>> InfoPanelLines::webConsoleLines() const
{
    if (webConsole.isEmpty())
        return {};
    // Split after the 16th byte: a line of 47 characters is read and compared at a glance.
    QString fingerprint = webFingerprint;
    // A 32-byte fingerprint is 95 characters, and index 47 is the colon after the 16th byte, which
    // becomes the line break. Shorter or differently shaped text stays on one line.
    if (fingerprint.size() > 48 && fingerprint.at(47) == u':')
        fingerprint = fingerprint.left(47) + u'\n' + fingerprint.mid(48);
    return {{Msg("labInfoWebConsole"), webConsole}, {Msg("labInfoWebFingerprint"), fingerprint}};
}

QList<QPair<QString, QString>> InfoPanelLines::mastersLines() const
{
    if (masters.isEmpty())
        return {};
    // One master a line: the list is read down, not across.
    QString text = masters;
    // Only "; " separates masters: "a; b" becomes two lines, while "a;b" stays on one.
    text.replace(QStringLiteral("; "), QStringLiteral("\n"));
    return {{Msg("labInfoMasters"), text}};
}

} // namespace cvx
