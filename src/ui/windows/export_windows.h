#pragma once
// The windows of the measurement export: the dialog "Mérésadatok exportálása" over an
// ExportDialogModel, the format dialog, the viewer of an HTML export, and the run from
// the main window's menu item that ties them to the export engine.

#include "export/export_model.h"
#include "export/export_run.h"
#include "export/export_writers.h"

#include <QDialog>

#include <functional>
#include <optional>

class QCheckBox;
class QDateEdit;
class QFileDialog;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QTextBrowser;
class QTimeEdit;

namespace cvx {

class TimeService;
class TpSQLConnection;

// Qt's own file dialog (translated with the interface) asking where the export goes.
QFileDialog* NewExportFileDialog(ExportFormat format, QWidget* parent);

// A thin window over the model: every change of a control goes to the model at once,
// and the check list shows what the model really holds afterwards.
class ExportDialog : public QDialog {
    Q_OBJECT
public:
    explicit ExportDialog(ExportDialogModel& model, QWidget* parent = nullptr);

    // After the dialog closed: the choice with "&OK", nullopt otherwise.
    std::optional<ExportChoice> outcome() const { return outcome_; }

    QLineEdit* earliestField() const { return earliest_; }
    QLineEdit* latestField() const { return latest_; }
    QListWidget* sensorList() const { return list_; }
    QPushButton* selectAllButton() const { return selectAll_; }
    QPushButton* clearAllButton() const { return clearAll_; }
    QDateEdit* startDate() const { return startDate_; }
    QTimeEdit* startTime() const { return startTime_; }
    QDateEdit* endDate() const { return endDate_; }
    QTimeEdit* endTime() const { return endTime_; }
    QCheckBox* moistureBox() const { return moisture_; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* exitButton() const { return exit_; }

    void done(int result) override;

private:
    void showChecks();

    ExportDialogModel& model_;
    std::optional<ExportChoice> outcome_;
    bool showing_ = false;
    QLineEdit *earliest_, *latest_;
    QListWidget* list_;
    QPushButton *selectAll_, *clearAll_, *ok_, *exit_;
    QDateEdit *startDate_, *endDate_;
    QTimeEdit *startTime_, *endTime_;
    QCheckBox* moisture_;
};

// Shows the dialog modally with ModalOpen set (restored afterwards).
std::optional<ExportChoice> ShowExportDialog(ExportDialogModel& model, QWidget* parent = nullptr);

// Where the rows of an accepted export go.
enum class ExportTarget { File, View, Clipboard };

struct ExportFormatChoice {
    ExportFormat format = DefaultExportFormat;
    ExportTarget target = ExportTarget::File;
};

// "Adatok exportálása...": the six formats (Excel preselected) and where to.
class ExportFormatDialog : public QDialog {
    Q_OBJECT
public:
    explicit ExportFormatDialog(QWidget* parent = nullptr);

    ExportFormatChoice choice() const;
    QListWidget* formatList() const { return formats_; }
    QRadioButton* toFileButton() const { return toFile_; }
    QRadioButton* viewButton() const { return view_; }
    QRadioButton* clipboardButton() const { return clipboard_; }
    QPushButton* exportButton() const { return export_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    QListWidget* formats_;
    QRadioButton *toFile_, *view_, *clipboard_;
    QPushButton *export_, *cancel_;
};

// The HTML export shown in a window of the program.
class ExportViewer : public QDialog {
    Q_OBJECT
public:
    explicit ExportViewer(const QString& html, QWidget* parent = nullptr);
    QTextBrowser* browser() const { return browser_; }

private:
    QTextBrowser* browser_;
};

// The steps of an export that ask the user; each can be replaced (tests, automation).
struct ExportUi {
    ShowExportDialogFn showDialog;                                  // the export dialog
    std::function<std::optional<ExportFormatChoice>()> chooseFormat; // the format dialog
    std::function<QString(ExportFormat)> chooseFile;                // the save dialog; empty: cancelled
    std::function<void(QWidget* viewer)> viewerShown;               // after the viewer opened
};
// The windows themselves.
ExportUi WindowExportUi(QWidget* parent);

struct WindowExportResult {
    bool started = false; // the dialog was accepted and an export ran
    ExportResult result;
    QString file;         // the file written (File target)
    QWidget* viewer = nullptr;
};

// Writes the export in the format into the file, telling its progress.
using ExportWriteFn = std::function<ExportResult(ExportFormat, const QString& file, const ExportCallbacks&)>;
// What every export of the windows does once the rows are chosen: the format dialog,
// then the rows to a file, the viewer or the clipboard, under the progress window whose
// stop button cancels.
WindowExportResult DeliverWindowExport(TimeService& time, const ExportUi& ui, QWidget* parent,
                                       const ExportWriteFn& write);

// The menu item's export: the dialog on a connection of its own (a clone of the main
// connection, as a forward-only read holds its connection), the format dialog, then the
// rows to a file, the viewer or the clipboard, under the progress window whose stop
// button cancels. Nothing starts while the shell is stopping.
WindowExportResult RunWindowExport(const TpSQLConnection& mainConnection, const QString& dbPassword,
                                   TimeService& time, const ExportUi& ui, QWidget* parent);

} // namespace cvx
