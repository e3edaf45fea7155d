/*
 * Declares the general settings dialog and the small dialog that edits the SMTP login name and
 * password. The window owns its GeneralSettingsModel through a unique_ptr, but only holds
 * references to the TimeService and SkinModel, so both must outlive it. Its controls sit in arrays
 * indexed by the model's Field, Check and Button enums, and the accessors hand each control out by
 * that enum value. refresh() pushes the model's state back into every control.
 */
#pragma once
// "Általános beállítások": five pages over a GeneralSettingsModel. Every control
// writes the model at once and shows back what the model holds; the name and password
// dialog is a small dialog of its own.

#include "ui/models/general_settings.h"

#include <QDialog>
#include <QPointer>

#include <array>
#include <memory>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTabWidget;

namespace cvx {

class ProgressWindow;
class SkinModel;
class TimeService;

// "SMTP jelszó": the login name and the password.
class SmtpPasswordDialog : public QDialog {
    Q_OBJECT
public:
    // Fills the two edits from the given values, and the accessors expose the edits so their text
    // can be read once the dialog closes.
    SmtpPasswordDialog(const QString& username, const QString& password, QWidget* parent = nullptr);
    QLineEdit* usernameEdit() const { return username_; }
    QLineEdit* passwordEdit() const { return password_; }

private:
    QLineEdit* username_;
    QLineEdit* password_;
};

class GeneralSettingsWindow : public QDialog {
    Q_OBJECT
public:
    GeneralSettingsWindow(GeneralSettingsServices services, TimeService& time, SkinModel& skins,
                          QWidget* parent = nullptr);
    ~GeneralSettingsWindow() override;

    GeneralSettingsModel& model() { return *model_; }
    QTabWidget* pages() const { return pages_; }
    // Returns the widget stored for the field, or null if no control was made for it.
    QWidget* field(GeneralSettingsModel::Field f) const { return fields_[f]; }
    QLineEdit* lineEdit(GeneralSettingsModel::Field f) const;
    QCheckBox* checkBox(GeneralSettingsModel::Check c) const { return checks_[c]; }
    QPushButton* button(GeneralSettingsModel::Button b) const { return buttons_[b]; }
    QComboBox* deviceTypeList() const { return deviceType_; }
    QComboBox* interfaceList() const { return interfaces_; }
    QStackedWidget* devicePages() const { return devicePages_; }
    QGroupBox* expertGroup() const { return expertGroup_; }
    QPushButton* passwordButton() const { return password_; }
    QPushButton* sendButton() const { return send_; }
    QPushButton* resetButton() const { return reset_; }
    QPushButton* exitButton() const { return exit_; }
    // Shows the model's state in every control.
    void refresh();

private:
    QLineEdit* makeEdit(GeneralSettingsModel::Field f, const char* objectName);
    void openPasswordDialog();
    void exitClicked();

    // The window owns the model and destroys it along with itself; model() dereferences this
    // pointer without a check, so it must always be set.
    std::unique_ptr<GeneralSettingsModel> model_;
    TimeService& time_;
    SkinModel& skins_;
    // The {} value-initialises every slot to null, so any control that is never created reads back
    // as null rather than garbage.
    std::array<QWidget*, GeneralSettingsModel::FieldCount> fields_{};
    std::array<QCheckBox*, GeneralSettingsModel::CheckCount> checks_{};
    std::array<QPushButton*, GeneralSettingsModel::ButtonCount> buttons_{};
    QTabWidget* pages_ = nullptr;
    QComboBox* deviceType_ = nullptr;
    QComboBox* interfaces_ = nullptr;
    QStackedWidget* devicePages_ = nullptr;
    QGroupBox* webGroup_ = nullptr;
    QGroupBox* deviceGroup_ = nullptr;
    QGroupBox* expertGroup_ = nullptr;
    QPushButton* password_ = nullptr;
    QPushButton* send_ = nullptr;
    QPushButton* reset_ = nullptr;
    QPushButton* exit_ = nullptr;
    // A QPointer resets itself to null when the ProgressWindow is deleted elsewhere, so testing it
    // never touches a dangling window.
    QPointer<ProgressWindow> progress_;
    bool cursorBusy_ = false;
    bool refreshing_ = false;
};

} // namespace cvx
