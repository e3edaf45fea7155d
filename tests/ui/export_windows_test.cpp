// The export windows driven for real: the dialog's controls reach the model and the
// choice, the main window's item and toolbar button open the dialog, and an export
// through the windows on a real local database writes what the command line writes,
// fills the clipboard, shows the viewer, and writes nothing when stopped.
#include "ui_fixture.h"

#include "export/export_command.h"
#include "shell/shell_state.h"
#include "store/data_module.h"
#include "store/sql_query.h"
#include "ui/windows/export_windows.h"
#include "ui/windows/progress_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMimeData>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTextBrowser>
#include <QTextStream>
#include <QTimeEdit>
#include <QTimer>

using namespace cvx;
using cvx::test::UiFixture;

namespace {

QDateTime At(const char* text) { return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate); }

QList<ExportSensor> ThreeSensors()
{
    return {{1, QStringLiteral("Hűtőkamra")}, {2, QStringLiteral("Raktár")}, {3, QStringLiteral("Pince")}};
}

QList<bool> Shown(const ExportDialog& d)
{
    QList<bool> checks;
    for (int i = 0; i < d.sensorList()->count(); ++i)
        checks.append(d.sensorList()->item(i)->checkState() == Qt::Checked);
    return checks;
}

// ------------------------------------------------------------------ the dialog alone

class ExportDialogTest : public ::testing::Test {
protected:
    // Each test starts from a reset shell state, so a ModalOpen or Stopping flag left by another
    // test cannot leak into these checks.
    void SetUp() override { resetShellState(); }
    // The stored range runs from 06:00:00 on the first day to 18:30:15 on the last day, over the
    // three sensors. Every dialog below is built on this one model, and each test gets a fresh
    // fixture.
    ExportDialogModel model{At("2026-02-01T06:00:00"), At("2026-02-28T18:30:15"), ThreeSensors()};
};

TEST_F(ExportDialogTest, ShowsTheStoredRangeReadOnlyAndThePickersStartThere)
{
    // A fresh dialog shows the stored range in read-only fields and sets the four pickers to that
    // same range. Every sensor starts checked and the wood moisture option starts off.
    ExportDialog d(model);
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Mérésadatok exportálása"));
    EXPECT_TRUE(d.earliestField()->isReadOnly());
    EXPECT_TRUE(d.latestField()->isReadOnly());
    EXPECT_EQ(d.earliestField()->text(), model.earliestText());
    EXPECT_EQ(d.latestField()->text(), model.latestText());
    EXPECT_EQ(d.startDate()->date(), QDate(2026, 2, 1));
    EXPECT_EQ(d.startTime()->time(), QTime(6, 0, 0));
    EXPECT_EQ(d.endDate()->date(), QDate(2026, 2, 28));
    EXPECT_EQ(d.endTime()->time(), QTime(18, 30, 15));
    EXPECT_EQ(d.startDate()->displayFormat(), QString::fromLatin1(ExportDatePickerFormat));
    EXPECT_EQ(d.endTime()->displayFormat(), QString::fromLatin1(ExportTimePickerFormat));
    // The picker's own text follows ExportDatePickerFormat, so a change to that format changes
    // this text as well.
    EXPECT_EQ(d.startDate()->text(), QStringLiteral("2026. február. 01."));
    EXPECT_FALSE(d.moistureBox()->isChecked());
    EXPECT_EQ(d.selectAllButton()->text(), QStringLiteral("Az összes &kijelölése"));
    EXPECT_EQ(d.clearAllButton()->text(), QStringLiteral("Az összes &törlése"));
    EXPECT_EQ(d.okButton()->text(), QStringLiteral("&OK"));
    EXPECT_EQ(d.exitButton()->text(), QStringLiteral("Ki&lépés"));
    EXPECT_EQ(Shown(d), (QList<bool>{true, true, true}));
}

// A sequence of clicks on the check list and its buttons, and what the list shows then.
struct ChecklistCase {
    // Name used for the generated test, through the name generator of INSTANTIATE_TEST_SUITE_P.
    const char* name;
    // The row that is made current before any click. When a click would leave no sensor checked,
    // this is the row that ends up checked.
    int current;
    QList<int> uncheck;  // entries unchecked one by one
    // Clear all is clicked before select all when both are set.
    bool clearAll;
    bool selectAll;
    // The expected check state of each row, in the order of ThreeSensors. It is checked against
    // both the widget and the model.
    QList<bool> shown;
};

class ExportChecklistTest : public ExportDialogTest, public ::testing::WithParamInterface<ChecklistCase> {};

TEST_P(ExportChecklistTest, TheListShowsWhatTheModelKeeps)
{
    const ChecklistCase& c = GetParam();
    ExportDialog d(model);
    // The current row has to be set before the unchecks, because the rule for the last checked row
    // looks at it.
    d.sensorList()->setCurrentRow(c.current);
    for (int i : c.uncheck)
        d.sensorList()->item(i)->setCheckState(Qt::Unchecked);
    if (c.clearAll)
        d.clearAllButton()->click();
    if (c.selectAll)
        d.selectAllButton()->click();
    EXPECT_EQ(Shown(d), c.shown);
    // The model must agree with the widget row by row, so the dialog cannot show one state and
    // export another.
    for (int i = 0; i < model.sensors().count(); ++i)
        EXPECT_EQ(model.sensors().isChecked(i), c.shown[i]) << i;
}

// Worked case for LastUncheckedChecksTheCurrentInstead, with row 0 current. Unchecking 0 gives
// F,T,T and unchecking 1 gives F,F,T. Unchecking 2 would leave nothing checked, so row 0 comes
// back checked: T,F,F.
INSTANTIATE_TEST_SUITE_P(
    Clicks, ExportChecklistTest,
    ::testing::Values(ChecklistCase{"OneUnchecked", 0, {1}, false, false, {true, false, true}},
                      ChecklistCase{"LastUncheckedChecksTheCurrentInstead", 0, {0, 1, 2}, false, false, {true, false, false}},
                      ChecklistCase{"LastUncheckedComesBackAsTheCurrent", 1, {0, 2, 1}, false, false,
                                    {false, true, false}},
                      ChecklistCase{"ClearAllKeepsTheCurrent", 2, {}, true, false, {false, false, true}},
                      ChecklistCase{"SelectAllAfterClearAll", 1, {}, true, true, {true, true, true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExportDialogTest, OkGivesThePickersTheOptionAndTheCheckedSensors)
{
    // OK joins each date picker with its time picker into one start or end value. It lists only
    // the ids of checked sensors, so unchecking row 1 drops id 2 and leaves 1 and 3.
    ExportDialog d(model);
    d.sensorList()->item(1)->setCheckState(Qt::Unchecked);
    d.startDate()->setDate(QDate(2026, 2, 10));
    d.startTime()->setTime(QTime(8, 15, 30));
    d.endDate()->setDate(QDate(2026, 2, 11));
    d.endTime()->setTime(QTime(23, 59, 59));
    d.moistureBox()->setChecked(true);
    d.okButton()->click();
    ASSERT_TRUE(d.outcome().has_value());
    EXPECT_EQ(d.outcome()->start, At("2026-02-10T08:15:30"));
    EXPECT_EQ(d.outcome()->end, At("2026-02-11T23:59:59"));
    EXPECT_EQ(d.outcome()->sensorIds, (QList<int>{1, 3}));
    EXPECT_TRUE(d.outcome()->withWoodMoisture);
}

TEST_F(ExportDialogTest, ExitGivesNoChoiceAndShowingSetsModalOpen)
{
    // ShowExportDialog blocks in the dialog's modal loop. The zero-delay timer fires inside that
    // loop, which is the only point where the dialog is the active modal widget.
    bool modalWhileShown = false;
    QTimer::singleShot(0, [&] {
        auto* d = qobject_cast<ExportDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        modalWhileShown = shellState().ModalOpen;
        // A picker change followed by Exit must still give no outcome, so only OK produces a
        // choice.
        d->startDate()->setDate(QDate(2020, 1, 1)); // changed, then left
        d->exitButton()->click();
    });
    EXPECT_FALSE(ShowExportDialog(model).has_value());
    EXPECT_TRUE(modalWhileShown);
    // ModalOpen is set while the dialog is shown and must be cleared again once it returns.
    EXPECT_FALSE(shellState().ModalOpen);
}

TEST_F(ExportDialogTest, FormatDialogOffersTheSixFormatsWithExcelFirstChosen)
{
    // The row index of each format equals its ExportFormat value, which is why the enum is used
    // directly as a row.
    ExportFormatDialog d;
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Adatok exportálása..."));
    ASSERT_EQ(d.formatList()->count(), ExportFormatCount);
    EXPECT_EQ(d.formatList()->item(int(ExportFormat::Csv))->text(), QStringLiteral("CSV (vesszovel határolt mezok)"));
    EXPECT_EQ(d.choice().format, ExportFormat::Excel);
    EXPECT_EQ(d.choice().target, ExportTarget::File);
    EXPECT_EQ(d.toFileButton()->text(), QStringLiteral("Exportálás &fájlba"));
    EXPECT_EQ(d.viewButton()->text(), QStringLiteral("&Csak megtekintés"));
    // Choosing a row and then a target button updates the choice straight away. The default of
    // Excel to a file is replaced by Rtf for viewing.
    d.formatList()->setCurrentRow(int(ExportFormat::Rtf));
    d.viewButton()->click();
    EXPECT_EQ(d.choice().format, ExportFormat::Rtf);
    EXPECT_EQ(d.choice().target, ExportTarget::View);
}

// ------------------------------------------------------------------ through the main window

class ExportWindowsTest : public ::testing::Test, public UiFixture {
protected:
    // The number of seeded measurements, one per second. That covers 50 minutes, so the
    // 00:05:00–00:45:00 window used below lies inside the data.
    static constexpr int kRows = 3000;

    void SetUp() override
    {
        // The ini is written before start(), since the shell reads it on start-up. The test cannot
        // run without a connected local database.
        writeIni();
        start();
        ASSERT_TRUE(shellState().DbConnected);
        // Message boxes are captured from here on, so tests can expect and verify them instead of
        // blocking on them.
        dialogs.install();
    }

    // Three sensors in table Probe; kRows rows a second apart from 2026-02-10 00:00:01,
    // spread over the sensors and two measure types.
    void seed()
    {
        TfDM& dm = shell->DataModule();
        // The local database is expected to be open without a password before rows are written
        // straight into it.
        ASSERT_TRUE(dm.DbPassword().isEmpty());
        TpSQLConnection& c = dm.conMainConnection;
        const QList<ExportSensor> sensors = ThreeSensors();
        for (const ExportSensor& s : sensors) {
            // Probe_address is set to the sensor id, and every probe is marked as in use.
            TpSQLCommand cmd(&c, QStringLiteral("INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, "
                                                "Probe_address, Probe_is_used) VALUES (:id, :name, 1, :a, 1)"));
            cmd.SetParam(QStringLiteral("id"), s.id);
            cmd.SetParam(QStringLiteral("name"), s.name);
            cmd.SetParam(QStringLiteral("a"), s.id);
            QString e;
            ASSERT_TRUE(cmd.Execute(nullptr, &e)) << e.toStdString();
        }
        // The recursive CTE counts i from 1 to kRows. Row i goes to probe 1 + i % 3 and measure
        // type 1 + i % 2, timed i seconds after midnight. For example, i = 300 is 00:05:00 on
        // probe 1. QString::arg only fills %1, so the strftime letters are left untouched.
        TpSQLCommand rows(&c, QStringLiteral(
                                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                                  "INSERT INTO Measure (Measure_id, Measure_value, Probe_id, Measure_type_code, "
                                  "Measure_datetime) SELECT i, CAST(2000 + i AS TEXT), 1 + i % 3, 1 + i % 2, "
                                  "strftime('%Y-%m-%d %H:%M:%S', '2026-02-10 00:00:00', '+' || i || ' seconds') FROM n")
                                  .arg(kRows));
        QString e;
        ASSERT_TRUE(rows.Execute(nullptr, &e)) << e.toStdString();
    }

    // The steps answered by the real dialogs, driven as a user would.
    void answer(ExportFormat format, ExportTarget target, const QString& file = {})
    {
        // Each step of the shell's export is replaced by a callback that builds a real dialog and
        // clicks it. RunExport then goes through the same widgets a user would.
        ExportUi& ui = desktop->ExportSteps();
        ui.showDialog = [this](ExportDialogModel& m) {
            ++dialogsShown;
            ExportDialog d(m);
            // Row 1 is sensor id 2. The range is set to 00:05:00–00:45:00, the same choice that
            // commandLineExport makes.
            d.sensorList()->item(1)->setCheckState(Qt::Unchecked); // "Raktár" left out
            d.startDate()->setDate(QDate(2026, 2, 10));
            d.startTime()->setTime(QTime(0, 5, 0));
            d.endDate()->setDate(QDate(2026, 2, 10));
            d.endTime()->setTime(QTime(0, 45, 0));
            d.okButton()->click();
            return d.outcome();
        };
        // The row is picked by the format's enum value. The target button is clicked before the
        // export button, and choice() is read after both.
        ui.chooseFormat = [this, format, target]() -> std::optional<ExportFormatChoice> {
            ++formatsAsked;
            ExportFormatDialog d;
            d.formatList()->setCurrentRow(int(format));
            (target == ExportTarget::View        ? d.viewButton()
             : target == ExportTarget::Clipboard ? d.clipboardButton()
                                                 : d.toFileButton())
                ->click();
            d.exportButton()->click();
            return d.choice();
        };
        // The file name is returned unchanged for every format. It is empty for the clipboard and
        // viewer tests, which give no path.
        ui.chooseFile = [file](ExportFormat) { return file; };
    }

    // What the command line writes for the same choice.
    QByteArray commandLineExport(const QString& file)
    {
        // These are the same range and sensor ids as the dialog answer in answer(), so the two
        // outputs can be compared byte for byte.
        ExportCommandOptions o;
        o.file = file;
        o.from = At("2026-02-10T00:05:00");
        o.to = At("2026-02-10T00:45:00");
        o.sensors = {1, 3};
        QString outText, errText;
        QTextStream out(&outText), err(&errText);
        // ExportToFile returns 0 on success. Its error stream is printed when it does not.
        EXPECT_EQ(ExportToFile(connection(), o, out, err), 0) << errText.toStdString();
        return read(file);
    }

    static QByteArray read(const QString& path)
    {
        QFile f(path);
        // An unreadable or missing file gives an empty array, and callers assert on that.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // The counters record how many times the dialog step and the format step ran. They let tests
    // prove that a step was skipped.
    int dialogsShown = 0;
    int formatsAsked = 0;
};

// The menu item and its toolbar twin open the real dialog; leaving it starts nothing.
class ExportMenuTest : public ExportWindowsTest, public ::testing::WithParamInterface<MenuCommand> {};

TEST_P(ExportMenuTest, OpensTheDialogOnTheStoredSensors)
{
    seed();
    // The action must exist and be enabled for this parameter before it is triggered.
    QAction* a = action(GetParam());
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->isEnabled());
    QStringList names;
    QString earliest;
    bool modal = false;
    // trigger() blocks in the dialog's modal loop. The timer callback reads the list and the
    // earliest field from inside that loop, then leaves through Exit.
    QTimer::singleShot(0, [&] {
        auto* d = qobject_cast<ExportDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        modal = shellState().ModalOpen;
        for (int i = 0; i < d->sensorList()->count(); ++i)
            names << d->sensorList()->item(i)->text();
        earliest = d->earliestField()->text();
        d->exitButton()->click();
    });
    a->trigger();
    EXPECT_EQ(names, (QStringList{"Hűtőkamra", "Raktár", "Pince"}));
    // The earliest stored measurement is seeded row i = 1, one second after midnight.
    EXPECT_EQ(earliest, QStringLiteral("2026.02.10. 00:00:01"));
    EXPECT_TRUE(modal);
    EXPECT_FALSE(shellState().ModalOpen);
}

// Both the menu item and the toolbar button must reach the same dialog.
INSTANTIATE_TEST_SUITE_P(MenuAndToolbar, ExportMenuTest,
                         ::testing::Values(MenuCommand::Export, MenuCommand::ToolExport),
                         [](const auto& info) { return info.param == MenuCommand::Export ? "Menu" : "Toolbar"; });

TEST_F(ExportWindowsTest, AFileExportGivesTheSameCsvBytesAsTheCommandLine)
{
    seed();
    const QString viaWindows = home.file("windows.csv");
    answer(ExportFormat::Csv, ExportTarget::File, viaWindows);
    // RunExport runs every step: the dialog, the format choice, the file name and the export
    // itself.
    const WindowExportResult r = desktop->RunExport();
    ASSERT_TRUE(r.started);
    ASSERT_EQ(r.result.outcome, ExportOutcome::Done) << r.result.error.toStdString();
    // 00:05:00 to 00:45:00 inclusive is 2401 seconds; sensors 1 and 3 have two of every three.
    int expected = 0;
    // The loop counts i from 300 to 2700, which is 2401 seconds. It skips i % 3 == 1, which is
    // probe 2. That removes 800 rows, so expected is 1601.
    for (int i = 300; i <= 2700; ++i)
        expected += (1 + i % 3) != 2;
    EXPECT_EQ(r.result.rows, expected);
    const QByteArray windows = read(viaWindows);
    const QByteArray command = commandLineExport(home.file("command.csv"));
    ASSERT_FALSE(command.isEmpty());
    EXPECT_EQ(windows, command);
    // Lines end in CRLF, and there is one header line on top of the data rows.
    EXPECT_EQ(windows.count("\r\n"), expected + 1);
    // The left-out sensor's name must not appear anywhere in the file.
    EXPECT_FALSE(windows.contains("Raktár"));
    EXPECT_EQ(dialogsShown, 1);
}

TEST_F(ExportWindowsTest, ACopyToTheClipboardHoldsTheRowsAndSaysSo)
{
    seed();
    answer(ExportFormat::Csv, ExportTarget::Clipboard);
    // The expectation is registered before RunExport, because the message box is shown during the
    // run.
    dialogs.expectMessage(QStringLiteral("Az adatokat a vágólapra másoltam"));
    const WindowExportResult r = desktop->RunExport();
    dialogs.verify();
    ASSERT_EQ(r.result.outcome, ExportOutcome::Done) << r.result.error.toStdString();
    const QString copied = QGuiApplication::clipboard()->text();
    const QByteArray command = commandLineExport(home.file("command.csv"));
    // The clipboard text must match the command-line file decoded as UTF-8, including the line
    // endings.
    EXPECT_EQ(copied, QString::fromUtf8(command));
    EXPECT_EQ(copied.count(QStringLiteral("\r\n")), r.result.rows + 1);
}

TEST_F(ExportWindowsTest, ASpreadsheetCopyCarriesTheRowsAsTextBesideIt)
{
    seed();
    answer(ExportFormat::Excel, ExportTarget::Clipboard);
    dialogs.expectMessage(QStringLiteral("vágólapra"));
    const WindowExportResult r = desktop->RunExport();
    dialogs.verify();
    ASSERT_EQ(r.result.outcome, ExportOutcome::Done) << r.result.error.toStdString();
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(mime, nullptr);
    // The spreadsheet copy is stored under the xlsx MIME type. The plain text beside it carries
    // the rows in readable form.
    const QByteArray xlsx =
        mime->data(QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"));
    EXPECT_TRUE(xlsx.startsWith("PK")); // a zip container
    EXPECT_TRUE(mime->text().contains(QStringLiteral("Hűtőkamra")));
    // The first exported row is i = 300 on probe 1, at 00:05:00 with the shown date format.
    EXPECT_TRUE(mime->text().contains(QStringLiteral("2026.02.10. 00:05:00")));
}

TEST_F(ExportWindowsTest, ViewOnlyShowsTheHtmlExportInAWindow)
{
    seed();
    answer(ExportFormat::Word, ExportTarget::View);
    const WindowExportResult r = desktop->RunExport();
    ASSERT_EQ(r.result.outcome, ExportOutcome::Done) << r.result.error.toStdString();
    // The viewer is returned in the result rather than found among the windows. It has to be an
    // ExportViewer and still visible after RunExport returns.
    auto* viewer = qobject_cast<ExportViewer*>(r.viewer);
    ASSERT_NE(viewer, nullptr);
    EXPECT_TRUE(viewer->isVisible());
    const QString text = viewer->browser()->toPlainText();
    EXPECT_TRUE(text.contains(QStringLiteral("A mérés dátuma")));
    // The last row in range is i = 2700. It belongs to probe 1, so it is included.
    EXPECT_TRUE(text.contains(QStringLiteral("2026.02.10. 00:45:00")));
    EXPECT_FALSE(text.contains(QStringLiteral("Raktár")));
    // The viewer is closed so that it does not outlive the test.
    viewer->close();
}

TEST_F(ExportWindowsTest, StoppingTheProgressWindowWritesNothing)
{
    seed();
    const QString target = home.file("stopped.csv");
    answer(ExportFormat::Csv, ExportTarget::File, target);
    bool stopClicked = false;
    // The timer fires once the export has entered an event loop. It clicks Stop on whichever
    // visible progress window shows that button.
    QTimer::singleShot(0, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* p = qobject_cast<ProgressWindow*>(w); p && p->isVisible() && p->stopButton()->isVisible()) {
                p->stopButton()->click();
                stopClicked = true;
            }
        }
    });
    const WindowExportResult r = desktop->RunExport();
    EXPECT_TRUE(stopClicked);
    EXPECT_EQ(r.result.outcome, ExportOutcome::Cancelled);
    EXPECT_FALSE(QFile::exists(target));
    // Beyond the target itself, no file starting with stopped is allowed to remain, including
    // hidden ones. This catches partial or temporary output.
    EXPECT_EQ(QDir(home.path()).entryList({QStringLiteral("stopped*")}, QDir::Files | QDir::Hidden).size(), 0);
}

TEST_F(ExportWindowsTest, LeavingTheDialogOrAStoppingShellExportsNothing)
{
    seed();
    const QString target = home.file("none.csv");
    answer(ExportFormat::Csv, ExportTarget::File, target);
    // The dialog step is replaced so that it leaves through Exit. Leaving must stop the run before
    // the format step.
    desktop->ExportSteps().showDialog = [this](ExportDialogModel& m) {
        ++dialogsShown;
        ExportDialog d(m);
        d.exitButton()->click();
        return d.outcome();
    };
    EXPECT_FALSE(desktop->RunExport().started);
    EXPECT_EQ(formatsAsked, 0);

    // answer() puts back a dialog that clicks OK. A Stopping shell must still refuse to export.
    answer(ExportFormat::Csv, ExportTarget::File, target);
    shellState().Stopping = true;
    const WindowExportResult r = desktop->RunExport();
    // Stopping is cleared right after the call, so the checks below and the fixture's tear-down
    // see a normal shell.
    shellState().Stopping = false;
    EXPECT_FALSE(r.started);
    // Refused marks a run that did not start, while Cancelled marks a run that was stopped after
    // it had started.
    EXPECT_EQ(r.result.outcome, ExportOutcome::Refused);
    EXPECT_EQ(dialogsShown, 2); // the dialog may still be shown
    EXPECT_EQ(formatsAsked, 0);
    EXPECT_FALSE(QFile::exists(target));
}

} // namespace
