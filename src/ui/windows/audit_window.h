#pragma once
// The window "Napló (audit)": the trail over an AuditLogModel with its filter fields
// (from, until, user, object kind, object name) and the export of the filtered rows
// through the export's format dialog.

#include "export_windows.h"
#include "ui/models/audit_log.h"

#include <QDialog>

#include <memory>

class QCheckBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace cvx {

class TimeService;

class AuditWindow : public QDialog {
    Q_OBJECT
public:
    // Reads on a connection of its own, cloned from mainConnection (error on failure).
    AuditWindow(const TpSQLConnection& mainConnection, TimeService& time, const ExportUi& exportUi,
                QWidget* parent = nullptr);
    ~AuditWindow() override;

    AuditLogModel& Model() { return *model_; }
    QTableView* Table() const { return table_; }
    QCheckBox* FromBox() const { return fromBox_; }
    QDateTimeEdit* FromEdit() const { return from_; }
    QCheckBox* UntilBox() const { return untilBox_; }
    QDateTimeEdit* UntilEdit() const { return until_; }
    QLineEdit* UserEdit() const { return user_; }
    QLineEdit* KindEdit() const { return kind_; }
    QLineEdit* ObjectEdit() const { return object_; }
    QPushButton* FilterButton() const { return filter_; }
    QPushButton* ExportButton() const { return export_; }
    QLabel* StatusLabel() const { return status_; }

    // The filter the fields describe (until is the end of the minute shown).
    AuditFilter FieldFilter() const;
    // Applies the fields' filter.
    void ApplyFilter();
    // "Exportálás...": the filtered rows in a format the person picks.
    WindowExportResult ExportRows();

private:
    void showStatus();

    std::unique_ptr<TpSQLConnection> connection_;
    std::unique_ptr<AuditLogModel> model_;
    TimeService& time_;
    ExportUi exportUi_;
    QTableView* table_;
    QCheckBox *fromBox_, *untilBox_;
    QDateTimeEdit *from_, *until_;
    QLineEdit *user_, *kind_, *object_;
    QPushButton *filter_, *export_;
    QLabel* status_;
};

} // namespace cvx
