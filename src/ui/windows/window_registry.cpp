/*
 * Builds the table of named windows that the desktop program can open and close on demand. Each
 * entry is a name, an opener that creates or shows a window in a prepared state and returns it
 * (nullptr when it cannot), and a closer that takes that widget back. Several openers first fill
 * an empty database with demo events and alarms so their windows have something to show. Windows
 * made over a model of their own delete that model when they are destroyed. The table is built
 * once, on the first call to RegisteredWindows().
 */
#include "window_registry.h"

#include "about_window.h"
#include "account_windows.h"
#include "alarm_window.h"
#include "calibration_window.h"
#include "connection_windows.h"
#include "desktop_program.h"
#include "audit_window.h"
#include "export_windows.h"
#include "general_settings_window.h"
#include "event_settings_window.h"
#include "graph_setup_dialog.h"
#include "graph_window.h"
#include "info_panel_window.h"
#include "main_window.h"
#include "probe_settings_window.h"
#include "progress_window.h"
#include "sensor_monitor_window.h"
#include "ui/models/sensor_monitor.h"
#include "splash_window.h"
#include "tray_icon.h"
#include "warning_panel_window.h"

#include "ui/models/change_approval.h"
#include "ui/models/main_window_model.h"
#include "ui/models/probe_settings.h"
#include "ui/models/progress.h"
#include "ui/models/splash.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "shell/warnings.h"
#include "app/shell_controller.h"
#include "store/data_module.h"
#include "store/history_route.h"
#include "acquisition/probe_lists.h"
#include "export/export_run.h"
#include "store/alarm_escalation.h"
#include "store/alarm_store.h"
#include "store/audit_trail.h"
#include "store/sql_ops.h"
#include "store/sql_query.h"
#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "ui/models/graph_setup.h"
#include "ui/models/graph_window_model.h"

#include <QTemporaryDir>
#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>

#include <QLineEdit>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <QCheckBox>
#include <QTabWidget>
#include <QTableView>

namespace cvx {

namespace {

// The usual closer: close() runs the window's own close handling, and deleteLater() frees it only
// once control is back in the event loop, not inside the caller.
void closeAndDelete(DesktopProgram&, QWidget* w)
{
    w->close();
    w->deleteLater();
}

// Unlike WindowDialogs, it does not block in exec(): the box is shown non-modal and returned at
// once, still open, with one accepting button per caption and a fixed caption.
QWidget* messageWindow(QMessageBox::Icon icon, const QString& text, const QStringList& buttons, QWidget* parent)
{
    auto* box = new QMessageBox(icon, QStringLiteral("Corvalux"), text, QMessageBox::NoButton, parent);
    for (const QString& b : buttons)
        box->addButton(b, QMessageBox::AcceptRole);
    box->setModal(false);
    box->show();
    return box;
}

// One registry entry per general settings page, so the four pages share a single opener that
// differs only in the page index it selects.
RegisteredWindow generalSettingsPage(const QString& name, int page)
{
    return {name,
            [page](DesktopProgram& p) -> QWidget* {
                // Each opening makes a new non-modal window parented to the main window, on the
                // page given; the operation page also has its expert settings box ticked.
                auto* w = new GeneralSettingsWindow(p.SettingsServices(), p.Time(), p.Model().Skins(), &p.Main());
                w->setModal(false);
                w->pages()->setCurrentIndex(page);
                if (page == GeneralSettingsModel::PageOperation)
                    w->checkBox(GeneralSettingsModel::chbExpertSettings)->setChecked(true);
                w->show();
                return w;
            },
            closeAndDelete};
}

// A database without events gets the two thresholds, two tasks and the event an
// installer would define first, so the event settings show what they are for. One
// audited change, made for whoever uses the program.
bool defineDemoEvents(TpSQLConnection& c)
{
    // Returns the first column of the first row, or an invalid QVariant when the query fails to
    // open or has no rows; an invalid value's toInt() is 0, so a failed count goes on to define
    // the events.
    auto scalar = [&c](const QString& sql) {
        std::unique_ptr<TpSQLQuery> q = NewPlainQuery(c, sql);
        return q->Open() && !q->Eof() ? q->Value(0) : QVariant();
    };
    // Any existing event leaves the database as it is and counts as success, so calling this
    // before every event settings window adds the demo set only once.
    if (scalar(QStringLiteral("SELECT COUNT(*) FROM Event")).toInt() > 0)
        return true;
    QStringList sensors;
    {
        // Only the first two matching sensors by id are kept; joined below they give, say, "3,8",
        // or an empty string when none match.
        std::unique_ptr<TpSQLQuery> q = NewPlainQuery(
            c, QStringLiteral("SELECT Probe_id FROM Probe WHERE Sensor_type_code IN (1, 2, 3, 4, 5) ORDER BY Probe_id"));
        if (q->Open())
            for (; !q->Eof() && sensors.size() < 2; q->Next())
                sensors << q->Value(0).toString();
    }
    // Named in the language of the installer who defines them.
    const bool english = Catalogue::instance().selectedId() != Catalogue::Hungarian;
    // Every catalogue other than Hungarian gets the English names.
    auto named = [english](const char* hu, const char* en) { return english ? QString::fromUtf8(en) : QString::fromUtf8(hu); };
    using Fields = QList<QPair<QString, QVariant>>;
    QString error;
    const bool ok = RunAudited(
        c, SessionActor(AuditChannel::Desktop), AuditNow(),
        [&](AuditBatch& b, QString* e) {
            // Inserts one Threshold row and, when key is given, receives its new Threshold_id
            // there for later rows to refer to.
            auto threshold = [&](int measure, double value, int type, QVariant* key) {
                return b.InsertRow(QStringLiteral("Threshold"), QStringLiteral("Threshold_id"), QString(),
                                   Fields{{QStringLiteral("Measure_type_code"), measure},
                                          {QStringLiteral("Threshold_value"), value},
                                          {QStringLiteral("Threshold_type_code"), type}},
                                   key, e);
            };
            QVariant high, low, mail;
            const QString mailName = named("Levél az üzemeltetőknek", "Mail to the operators");
            const QString reportName = named("Napi jelentés", "Daily report");
            const QString hotName = named("Szerverterem túlmelegedés", "Server room overheating");
            const QString dailyName = named("Napi jelentés küldése", "Sending the daily report");
            // The chain of && stops at the first insert that fails and makes the batch callback
            // return false. high and low carry the first two thresholds' keys into the overheating
            // event, and mail carries the first task's key into its task list, padded to three
            // digits: a key of 7 becomes "007".
            return threshold(1, 28.5, 1, &high) && threshold(1, 26, 2, &low) && threshold(2, 70, 1, nullptr)
                && b.InsertRow(QStringLiteral("Task"), QStringLiteral("Task_id"), mailName,
                               Fields{{QStringLiteral("Task_name"), mailName},
                                      {QStringLiteral("Task_type_code"), 1},
                                      {QStringLiteral("Message_destination"), QStringLiteral("uzemeltetes@example.com")},
                                      {QStringLiteral("Message_text"),
                                       named("A szerverterem túlmelegedett: %f °C", "The server room is overheating: %f °C")}},
                               &mail, e)
                && b.InsertRow(QStringLiteral("Task"), QStringLiteral("Task_id"), reportName,
                               Fields{{QStringLiteral("Task_name"), reportName},
                                      {QStringLiteral("Task_type_code"), 11},
                                      {QStringLiteral("Message_destination"), QStringLiteral("vezeto@example.com")},
                                      {QStringLiteral("Message_text"), QString()}},
                               nullptr, e)
                && b.InsertRow(QStringLiteral("Event"), QStringLiteral("Event_id"), hotName,
                               Fields{{QStringLiteral("Event_name"), hotName},
                                      {QStringLiteral("Condition_type_code"), 1},
                                      {QStringLiteral("Condition_type_code2"), 1},
                                      {QStringLiteral("Threshold_id"), high},
                                      {QStringLiteral("Threshold_id2"), low},
                                      {QStringLiteral("Sustain"), 5},
                                      {QStringLiteral("Sustain2"), 10},
                                      {QStringLiteral("Sensor_list"), sensors.join(u',')},
                                      {QStringLiteral("Sensor_list2"), sensors.join(u',')},
                                      {QStringLiteral("Task_list"), QString::asprintf("%.3d", mail.toInt())},
                                      {QStringLiteral("Sound_enabled"), 0}},
                               nullptr, e)
                && b.InsertRow(QStringLiteral("Event"), QStringLiteral("Event_id"), dailyName,
                               Fields{{QStringLiteral("Event_name"), dailyName},
                                      {QStringLiteral("Condition_type_code"), 3},
                                      {QStringLiteral("Condition_type_code2"), 4},
                                      {QStringLiteral("Period"), 1440},
                                      {QStringLiteral("Sound_enabled"), 0}},
                               nullptr, e);
        },
        &error);
    // A failed batch is logged with its error text and reported to the caller as false.
    if (!ok)
        LogLine(Fmt("msgSQLErrorOccured", error), true);
    return ok;
}

// A database without alarms gets a few days of them on the demo's first event: one
// raised a moment ago, one someone is on, one over but unanswered, and closed ones.
void defineDemoAlarms(DesktopProgram& p)
{
    TpSQLConnection& c = p.Shell().DataModule().conMainConnection;
    AlarmTable alarms(c);
    // Seeds the alarms only while their history is empty, so later openings of the alarm windows
    // add nothing more.
    if (alarms.CountHistory({}) > 0)
        return;
    // Its result is not checked: the query below returns early when no event with a sensor list
    // exists.
    defineDemoEvents(c);
    // The first event by id that has a sensor list; every demo alarm hangs on it.
    std::unique_ptr<TpSQLQuery> q = NewPlainQuery(c, QStringLiteral("SELECT Event_id, Event_name, Sensor_list FROM Event "
                                                                    "WHERE Sensor_list IS NOT NULL ORDER BY Event_id"));
    if (!q->Open() || q->Eof())
        return;
    const int eventId = q->Value(0).toInt();
    const QString eventName = q->Value(1).toString();
    const QString sensors = q->Value(2).toString();
    // The alarm's own sensor is the list's first id: "3,8" gives 3, an empty list gives 0.
    const int sensor = sensors.section(u',', 0, 0).toInt();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const AuditActor operatorActor{QStringLiteral("kovacs.janos"), {}, QStringLiteral("gepterem-pc"),
                                   AuditChannel::Desktop, {}, {}};
    const bool english = Catalogue::instance().selectedId() != Catalogue::Hungarian;
    struct Demo {
        int startMinutesAgo, lastingMinutes; // lasting 0: still active
        double start, clear;
        bool needsAck;
        const char* comment;
    };
    // Each row is one alarm placed relative to now: 26 * 60 means started 26 hours ago, and its 75
    // means cleared 75 minutes after that. A comment holds the Hungarian and the English text
    // around a "|", and only commented alarms are acknowledged and get an escalation.
    const Demo demos[] = {
        {12, 0, 29.4, 0, true, nullptr},
        {95, 0, 30.1, 0, true, "Klíma szerelő értesítve|Air-conditioning technician called"},
        {300, 40, 28.9, 25.6, true, nullptr},
        {26 * 60, 75, 31.2, 25.1, true, "Ajtó nyitva maradt|Door left open"},
        {50 * 60, 20, 28.7, 25.8, false, nullptr},
        {74 * 60, 130, 32.5, 24.9, true, "Hűtés újraindítva|Cooling restarted"},
    };
    QString error;
    // The tasks the demo's notifications name: the first e-mail, the first SMS.
    int mailTask = 0, smsTask = 0;
    if (std::unique_ptr<TpSQLQuery> t =
            NewPlainQuery(c, QStringLiteral("SELECT Task_id, Task_type_code FROM Task ORDER BY Task_id"));
        t->Open())
        for (; !t->Eof(); t->Next()) {
            // A task of type 2 fills smsTask and any other type fills mailTask; only the first of
            // each by id is kept, and either stays 0 when there is none.
            int& task = t->Value(1).toInt() == 2 ? smsTask : mailTask;
            if (!task)
                task = t->Value(0).toInt();
        }
    EscalationTable escalation(c);
    for (const Demo& d : demos) {
        AlarmRecord a;
        a.eventId = eventId;
        a.eventName = eventName;
        a.sensorIds = sensors;
        a.sensorId = sensor;
        a.started = now.addSecs(-d.startMinutesAgo * 60);
        a.startValue = d.start;
        a.needsAck = d.needsAck;
        // A failed insert stops the seeding and leaves the alarms already made in place.
        if (!alarms.Open(a))
            return;
        if (d.comment) {
            const QString both = QString::fromUtf8(d.comment);
            // The "|" section picks the text, index 1 for English and 0 otherwise; the
            // acknowledgement is dated six minutes after the start.
            alarms.Acknowledge({a.id}, both.section(u'|', english ? 1 : 0, english ? 1 : 0), operatorActor,
                               a.started.addSecs(6 * 60), nullptr, &error);
        }
        // Only alarms with a duration are cleared, at start plus that many minutes and with their
        // clear value; the ones with 0 stay active.
        if (d.lastingMinutes > 0)
            alarms.Clear(a.id, a.started.addSecs(d.lastingMinutes * 60), d.clear);
        // Without the escalation tables the alarms are kept but get no timeline.
        if (!HasEscalationTables(c))
            continue;
        // Its story for the timeline: the mail, an escalation, the acknowledgement told.
        escalation.Record({a.id, a.started, 0, mailTask, QStringLiteral("activation"), NotificationAccepted});
        // Acknowledged alarms also get an escalation at five minutes and the acknowledgement
        // notice at six, the same moment the acknowledgement above is dated.
        if (d.comment) {
            escalation.Record({a.id, a.started.addSecs(5 * 60), 1, smsTask, QStringLiteral("escalation"),
                               NotificationHanded});
            escalation.Record({a.id, a.started.addSecs(6 * 60), 0, mailTask, QStringLiteral("acknowledged"),
                               NotificationAccepted});
        }
        // The newest one on the shelf for the technician's visit.
        if (d.startMinutesAgo == 12)
            escalation.Shelve(eventId, a.id, eventName, now.addSecs(2 * 3600),
                              english ? QStringLiteral("Technician on site") : QStringLiteral("Szerelő a helyszínen"),
                              operatorActor, now, nullptr, &error);
    }
}

// The event settings window on a page, not modal, over a model that goes with it.
QWidget* openEventSettings(DesktopProgram& p, EvsPage page, int panel)
{
    defineDemoEvents(p.Shell().DataModule().conMainConnection);
    auto* model = new EventSettingsModel(p.EventSettingsServicesOf());
    auto* w = new EventSettingsWindow(*model, &p.Main());
    // Nothing else holds the model: it lives exactly as long as the window and is deleted when the
    // window is destroyed.
    QObject::connect(w, &QObject::destroyed, [model] { delete model; });
    w->setModal(false);
    w->show();
    // The page is chosen after show(); a panel index below 0 leaves the model's own choice of
    // panel.
    w->showPage(page);
    if (panel >= 0)
        model->ShowPanel(panel);
    return w;
}

// Hidden, not closed: closing is leaving, which may remind of the mail server.
void dropEventSettings(DesktopProgram&, QWidget* w)
{
    w->hide();
    // deleteLater() still frees the hidden window, and its destruction takes the model with it.
    w->deleteLater();
}

// The last day of the two racks' temperatures, as a user opens it to see the night.
GraphWindow* openDemoGraph(DesktopProgram& p)
{
    // A fresh graph definition named in the catalogue's language, starting 25 hours back so the
    // whole previous day and night fit.
    TGraphProperties def = TGraphProperties::New(QDateTime::currentDateTime());
    def.Nev = Catalogue::instance().selectedId() == Catalogue::Hungarian ? QStringLiteral("Szerverterem, rackek")
                                                                         : QStringLiteral("Server room, racks");
    def.KezdoDatum = QDateTime::currentDateTime().addSecs(-25 * 3600);
    QList<int> ids;
    // Only sensors named exactly "Rack 1" or "Rack 2" are drawn; with neither, the graph gets an
    // empty sensor list.
    for (const auto& s : p.Shell().Probes().Sensors)
        if (s->Name == QLatin1String("Rack 1") || s->Name == QLatin1String("Rack 2"))
            ids.append(s->Id);
    def.Szenzorok = CommaText(ids);
    def.Merestipusok = QStringLiteral("1");
    // The graph window sits inside a frame: the frame is what gets sized, and the callers return
    // the frame rather than the graph.
    GraphWindow* w = p.OpenGraphWindow(def);
    w->parentWidget()->resize(1180, 600);
    return w;
}

void closeGraph(DesktopProgram&, QWidget* frame)
{
    // A null frame, as from a failed opener, is ignored.
    if (!frame)
        return;
    // The graph inside is closed with CloseNow() before its frame is closed.
    if (auto* g = frame->findChild<GraphWindow*>())
        g->CloseNow();
    frame->close();
}

} // namespace

const std::vector<RegisteredWindow>& RegisteredWindows()
{
    // A function-local static, built on the first call and shared by every later one.
    static const std::vector<RegisteredWindow> windows{
        {QStringLiteral("main-window"),
         [](DesktopProgram& p) -> QWidget* {
             // As a user who watches the measurements arrive: the log area dragged up.
             QSplitter* s = p.Main().splitter();
             // Two fifths of the panes' combined size go to the first pane: a total of 500 splits
             // as 200 and 300.
             const int total = s->sizes().value(0) + s->sizes().value(1);
             s->setSizes({total * 2 / 5, total - total * 2 / 5});
             // The main window itself is returned and stays open; its closer does nothing.
             return &p.Main();
         },
         [](DesktopProgram&, QWidget*) {}},
        {QStringLiteral("splash"),
         [](DesktopProgram& p) -> QWidget* {
             // A second splash over a model of its own: closing it starts nothing.
             auto* model = new SplashModel(p.Time(), [] {});
             // The model's callback is empty, and the model is deleted with the window.
             auto* w = new SplashWindow(*model);
             QObject::connect(w, &QObject::destroyed, [model] { delete model; });
             w->show();
             return w;
         },
         [](DesktopProgram&, QWidget* w) { w->close(); }},
        {QStringLiteral("about"),
         [](DesktopProgram& p) -> QWidget* {
             auto* w = new AboutWindow(p.Model().Skins(), &p.Main());
             w->show();
             return w;
         },
         closeAndDelete},
        {QStringLiteral("users"),
         [](DesktopProgram& p) -> QWidget* { return p.AccountsUi().OpenUsersWindow(); }, closeAndDelete},
        {QStringLiteral("alarms"),
         [](DesktopProgram& p) -> QWidget* {
             // Seeds the demo alarms, then opens the alarm window; row 1 is chosen only when there
             // are at least two rows.
             defineDemoAlarms(p);
             AlarmWindow* w = p.OpenAlarmWindow();
             // The acknowledged one chosen: its timeline shows below the list.
             if (w && w->ActiveTable()->model()->rowCount() > 1)
                 w->ActiveTable()->selectRow(1);
             return w;
         },
         closeAndDelete},
        {QStringLiteral("alarms-history"),
         [](DesktopProgram& p) -> QWidget* {
             defineDemoAlarms(p);
             AlarmWindow* w = p.OpenAlarmWindow();
             if (w) {
                 // Page 1 is the history; its fourth row is chosen only when more than three rows
                 // exist.
                 w->Pages()->setCurrentIndex(1);
                 if (w->HistoryTable()->model()->rowCount() > 3)
                     w->HistoryTable()->selectRow(3);
             }
             return w;
         },
         closeAndDelete},
        {QStringLiteral("audit-trail"), [](DesktopProgram& p) -> QWidget* { return p.OpenAuditWindow(); },
         closeAndDelete},
        {QStringLiteral("info-panel"),
         [](DesktopProgram& p) -> QWidget* {
             // The process's own info panel is shown and returned; its closer only hides it, so it
             // outlives the entry.
             p.InfoPanel().show();
             return &p.InfoPanel();
         },
         [](DesktopProgram& p, QWidget*) { p.InfoPanel().hide(); }},
        {QStringLiteral("warning-panel"),
         [](DesktopProgram& p) -> QWidget* {
             // With the sensors answering, a warning disappears within a second unless
             // the user keeps it, as a user who wants to read it does.
             warningPanel().setChboxAlertsDontDisappear(true);
             // A warning is added only when the panel holds none, so opening it again does not
             // pile up warnings.
             if (warningPanel().memo().isEmpty())
                 ShowWarning(Msg("msgSensorsNotResponding"));
             // The panel's window is returned, and its closer goes through the model's Close(), as
             // the window's own close does.
             return &p.WarningPanel();
         },
         [](DesktopProgram&, QWidget*) { warningPanel().Close(); }},
        {QStringLiteral("message-box"),
         [](DesktopProgram& p) {
             // Shown non-modal through messageWindow, so the entry returns while the box stays
             // open.
             return messageWindow(QMessageBox::Information, Msg("msgLanguageSettingSaved"), {QStringLiteral("OK")},
                                  &p.Main());
         },
         closeAndDelete},
        {QStringLiteral("question"),
         [](DesktopProgram& p) {
             // Two accepting buttons with the catalogue's yes and no captions.
             return messageWindow(QMessageBox::Question, Msg("msgNoDefaultConnection"),
                                  {Msg("labYesCaption"), Msg("labNoCaption")}, &p.Main());
         },
         closeAndDelete},
        {QStringLiteral("progress"),
         [](DesktopProgram& p) -> QWidget* {
             ProgressWindow* w = ShowProgress(p.Time(), Msg("labBuildingGraph"),
                                              Fmt("labLoadingTemprDSetSensorIs", QStringLiteral("Rack 1")), 100, 0,
                                              true, &p.Main());
             // Stepped on by 40 from its start before it is returned.
             w->model().StepBy(40);
             return w;
         },
         closeAndDelete},
        {QStringLiteral("export-dialog"),
         [](DesktopProgram& p) -> QWidget* {
             // On what is stored, as the menu item shows it; the model goes with the window.
             TpSQLConnection& c = p.Shell().DataModule().conMainConnection;
             // The dialog is given the earliest and latest stored times and the probe list, both
             // read from the main connection.
             const StoredRange range = ReadStoredRange(c, QDateTime::currentDateTime());
             auto* model = new ExportDialogModel(range.earliest, range.latest, ReadProbeList(c));
             auto* w = new ExportDialog(*model, &p.Main());
             QObject::connect(w, &QObject::destroyed, [model] { delete model; });
             w->setModal(false);
             w->show();
             return w;
         },
         closeAndDelete},
        {QStringLiteral("export-format"),
         [](DesktopProgram& p) -> QWidget* {
             auto* w = new ExportFormatDialog(&p.Main());
             w->setModal(false);
             w->show();
             return w;
         },
         closeAndDelete},
        {QStringLiteral("export-view"),
         [](DesktopProgram& p) -> QWidget* {
             // "&Csak megtekintés" on the whole stored range of every sensor.
             TfDM& dm = p.Shell().DataModule();
             // The export reads through its own clone of the main connection; any step that fails
             // returns nullptr and no window.
             std::unique_ptr<TpSQLConnection> c = dm.conMainConnection.Clone();
             if (!OpenHistoryReader(*c))
                 return nullptr;
             const QDateTime now = QDateTime::currentDateTime();
             const StoredRange range = ReadStoredRange(*c, now);
             const QList<ExportSensor> sensors = ReadProbeList(*c);
             // Every listed sensor over the whole stored range.
             ExportChoice choice{range.earliest, range.latest, {}, false};
             for (const ExportSensor& s : sensors)
                 choice.sensorIds.append(s.id);
             // The HTML is written into a temporary directory and read back whole; the directory
             // goes away when the opener returns, and the viewer keeps only the text.
             QTemporaryDir dir;
             const QString file = dir.filePath(QStringLiteral("view.html"));
             if (ExportMeasurements(*c, choice, sensors, dm.DbPassword(), ExportFormat::Html, file, now).outcome
                 != ExportOutcome::Done)
                 return nullptr;
             QFile f(file);
             if (!f.open(QIODevice::ReadOnly))
                 return nullptr;
             auto* w = new ExportViewer(QString::fromUtf8(f.readAll()), &p.Main());
             w->show();
             return w;
         },
         [](DesktopProgram&, QWidget* w) {
             if (w)
                 w->close(); // it frees itself
         }},
        {QStringLiteral("connection-dialog"),
         [](DesktopProgram& p) -> QWidget* {
             // As an installer who moves the recording to the site's PostgreSQL server.
             auto* model = new ConnectionDialogModel(p.Shell().ConnectionString());
             // Built over the current connection string, then its kind, server, user and password
             // overwritten as the installer would type them.
             model->SetKind(ConnectionKind::PostgreSql);
             model->SetServer(QStringLiteral("db.telephely.local:5432"));
             model->SetUser(QStringLiteral("corvalux"));
             model->SetPassword(QStringLiteral("titok"));
             auto* w = new ConnectionDialog(*model, &p.Main());
             QObject::connect(w, &QObject::destroyed, [model] { delete model; });
             w->setModal(false);
             w->show();
             return w;
         },
         closeAndDelete},
        {QStringLiteral("change-approval"),
         [](DesktopProgram& p) -> QWidget* {
             // A save where the installation asks for both, the first signature of the session.
             ChangeQuestion q;
             // Reason, signature and name are all asked for, with two meanings offered.
             q.askReason = true;
             q.askSignature = true;
             q.askName = true;
             q.user = QStringLiteral("kovacs.anna");
             q.meanings = {MeaningApproved, MeaningModified};
             QDialog* d = NewChangeApprovalDialog(&p.Main(), q);
             d->setModal(false);
             d->show();
             return d;
         },
         closeAndDelete},
        {QStringLiteral("new-database"),
         [](DesktopProgram& p) -> QWidget* {
             auto* model = new NewDatabaseModel;
             // Set to an enciphered database with a password already typed in.
             model->SetEnciphered(true);
             model->SetPassword(QStringLiteral("jelszó"));
             auto* w = new NewDatabaseDialog(*model, &p.Main());
             QObject::connect(w, &QObject::destroyed, [model] { delete model; });
             w->setModal(false);
             w->show();
             return w;
         },
         closeAndDelete},
        {QStringLiteral("sensor-monitor"),
         [](DesktopProgram& p) -> QWidget* {
             // As a user who looks for the racks, the cold rooms and the workshop.
             p.ToggleMonitor();
             // ToggleMonitor() opens the monitor; when there is still none, the entry opens
             // nothing.
             SensorMonitorWindow* m = p.Monitor();
             if (!m)
                 return nullptr;
             m->filterEdit()->setText(Catalogue::instance().selectedId() == Catalogue::Hungarian
                                          ? QStringLiteral("Rack/Hűtő/Műhely")
                                          : QStringLiteral("Rack/Cold/Freezer/Workshop"));
             m->ApplyFilter();
             // The addresses put away in the column chooser, so more values fit.
             m->HideColumn(monitor_col::Ip);
             m->HideColumn(monitor_col::Port);
             m->chooserBox()->setChecked(true);
             // The monitor's frame, not the monitor, is sized and returned; the closer toggles
             // only while a monitor exists, so it never opens one.
             QWidget* frame = m->parentWidget();
             frame->resize(1240, 380);
             return frame;
         },
         [](DesktopProgram& p, QWidget*) {
             if (p.Monitor())
                 p.ToggleMonitor();
         }},
        {QStringLiteral("calibration"),
         [](DesktopProgram& p) -> QWidget* {
             // The first sensor the settings window offers calibration for: used, of types
             // 2..5, on a VBT or VBTW interface; a reference value typed and the
             // suggestion asked for, as a user does.
             for (const auto& s : p.Shell().Probes().Sensors) {
                 if (!s->IsUsed || s->SensorType < 2 || s->SensorType > 5
                     || (s->ProtocolType != 1 && s->ProtocolType != 4))
                     continue;
                 // The first qualifying sensor decides: if Calibrate() gives no window, the entry
                 // returns nullptr rather than trying the next sensor.
                 CalibrationWindow* w = p.Calibrate(s->Id);
                 if (!w)
                     return nullptr;
                 w->referenceEdit()->setText(QStringLiteral("22,1"));
                 // setText() does not emit textEdited, which only user edits emit, so it is
                 // emitted by hand for the window to react as it does to typing.
                 Q_EMIT w->referenceEdit()->textEdited(w->referenceEdit()->text());
                 w->suggestButton()->click();
                 return w;
             }
             // No sensor qualifies, so nothing is opened.
             return nullptr;
         },
         [](DesktopProgram&, QWidget* w) {
             if (w)
                 w->close(); // it frees itself
         }},
        {QStringLiteral("sensor-settings-interfaces"),
         [](DesktopProgram& p) -> QWidget* {
             // As an installer who looks at the data-logger interface.
             auto* w = qobject_cast<ProbeSettingsWindow*>(p.OpenSensorSettings(0));
             // Opened on page 0; a widget that is not a ProbeSettingsWindow counts as none.
             if (!w)
                 return nullptr;
             HeldTable& rows = w->model().Interfaces();
             for (int r = 0; r < rows.RowCount(); ++r) {
                 const int server = rows.Value(r, QStringLiteral("Server_type_code")).toInt();
                 // The first interface row whose server type is 3 or 6 is selected; with none, the
                 // selection is left as it was.
                 if (server == 3 || server == 6) {
                     w->model().SelectInterface(r);
                     break;
                 }
             }
             return w;
         },
         [](DesktopProgram&, QWidget* w) {
             if (w)
                 w->close(); // it frees itself
         }},
        // The general settings window, one picture per page, as the menu item opens it.
        generalSettingsPage(QStringLiteral("general-settings-server"), GeneralSettingsModel::PageServer),
        generalSettingsPage(QStringLiteral("general-settings-mail"), GeneralSettingsModel::PageMail),
        generalSettingsPage(QStringLiteral("general-settings-sms"), GeneralSettingsModel::PageSms),
        generalSettingsPage(QStringLiteral("general-settings-operation"), GeneralSettingsModel::PageOperation),
        {QStringLiteral("event-settings"),
         [](DesktopProgram& p) { return openEventSettings(p, EvsPage::Events, 0); }, dropEventSettings},
        {QStringLiteral("event-settings-activation"),
         [](DesktopProgram& p) { return openEventSettings(p, EvsPage::Events, 1); }, dropEventSettings},
        {QStringLiteral("event-settings-time-window"),
         [](DesktopProgram& p) -> QWidget* {
             // The static_cast holds because openEventSettings always returns an
             // EventSettingsWindow; panel 1 is shown, then the fourth threshold condition tab.
             auto* w = static_cast<EventSettingsWindow*>(openEventSettings(p, EvsPage::Events, 1));
             w->thresholdConditionTabs()->setCurrentIndex(3);
             return w;
         },
         dropEventSettings},
        {QStringLiteral("event-settings-activation-tasks"),
         [](DesktopProgram& p) { return openEventSettings(p, EvsPage::Events, 2); }, dropEventSettings},
        {QStringLiteral("event-settings-closing"),
         [](DesktopProgram& p) { return openEventSettings(p, EvsPage::Events, 3); }, dropEventSettings},
        // The sixth panel with a step being added, as the user sees it before the save.
        {QStringLiteral("event-settings-escalation"),
         [](DesktopProgram& p) -> QWidget* {
             auto* w = static_cast<EventSettingsWindow*>(openEventSettings(p, EvsPage::Events, 5));
             EventSettingsModel& m = w->model();
             // A step is added only when the event has none, so existing steps are shown
             // unchanged; the new one starts after 15 minutes, repeats every 10, twice, with task
             // entry 0.
             if (m.Steps().isEmpty()) {
                 m.AddStep();
                 m.SetStepValue(StepField::AfterMinutes, 15);
                 m.SetStepValue(StepField::RepeatMinutes, 10);
                 m.SetStepValue(StepField::RepeatCount, 2);
                 m.StepTasks().Add(0);
             }
             return w;
         },
         dropEventSettings},
        {QStringLiteral("event-settings-thresholds"),
         [](DesktopProgram& p) { return openEventSettings(p, EvsPage::Thresholds, -1); }, dropEventSettings},
        {QStringLiteral("event-settings-tasks"),
         [](DesktopProgram& p) { return openEventSettings(p, EvsPage::Tasks, -1); }, dropEventSettings},
        {QStringLiteral("sensor-settings-sensors"),
         [](DesktopProgram& p) -> QWidget* { return p.OpenSensorSettings(1); },
         [](DesktopProgram&, QWidget* w) {
             if (w)
                 w->close();
         }},
        {QStringLiteral("graph-setup"),
         [](DesktopProgram& p) -> QWidget* {
             std::vector<GraphSetupModel::SensorEntry> sensors;
             for (const auto& s : p.Shell().Probes().Sensors)
                 sensors.push_back({s->Id, s->Name});
             // The model gets the main connection, every sensor's id and name, the number of
             // graphs open, and a clock that reads the current local time.
             auto* model = new GraphSetupModel(p.Shell().DataModule().conMainConnection, std::move(sensors),
                                               int(p.Graphs().size()), [] { return QDateTime::currentDateTime(); });
             auto* w = new GraphSetupDialog(*model, &p.Main());
             QObject::connect(w, &QObject::destroyed, [model] { delete model; });
             w->setModal(false);
             w->show();
             return w;
         },
         closeAndDelete},
        {QStringLiteral("graph"),
         [](DesktopProgram& p) -> QWidget* { return openDemoGraph(p)->parentWidget(); },
         closeGraph},
        {QStringLiteral("graph-distribution"),
         [](DesktopProgram& p) -> QWidget* {
             GraphWindow* w = openDemoGraph(p);
             w->ShowDistributionPage();
             return w->parentWidget();
         },
         closeGraph},
        {QStringLiteral("move-dialog"),
         [](DesktopProgram& p) -> QWidget* {
             QInputDialog* d = NewMoveDialog(&p.Main());
             // WA_DeleteOnClose makes the closer's close() free the dialog as well.
             d->setAttribute(Qt::WA_DeleteOnClose);
             d->show();
             return d;
         },
         [](DesktopProgram&, QWidget* w) { w->close(); }},
        {QStringLiteral("export-save-file"),
         [](DesktopProgram& p) -> QWidget* {
             // Qt's own file dialog, as the export asks where to write.
             QFileDialog* d = NewExportFileDialog(ExportFormat::Excel, &p.Main());
             // As with the move dialog, WA_DeleteOnClose makes the closer's close() free it.
             d->setAttribute(Qt::WA_DeleteOnClose);
             d->show();
             return d;
         },
         [](DesktopProgram&, QWidget* w) { w->close(); }},
        {QStringLiteral("tray-menu"),
         [](DesktopProgram& p) -> QWidget* {
             // The tray's menu pops up at the main window's centre; the closer only hides it,
             // since the TrayIcon owns it.
             QMenu* m = p.Tray().menu();
             m->popup(p.Main().geometry().center());
             return m;
         },
         [](DesktopProgram& p, QWidget*) { p.Tray().menu()->hide(); }},
    };
    return windows;
}

} // namespace cvx
