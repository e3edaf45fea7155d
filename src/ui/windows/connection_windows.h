#pragma once
// The dialog "Kapcsolódás az adatforráshoz" over a ConnectionDialogModel, and the
// new-database dialog "Új adatbázis készítése" it opens.

#include "ui/models/connection_dialog.h"

#include <QComboBox>
#include <QDialog>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace cvx {

// The database list is read from the server when the user opens it.
class DatabaseComboBox : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;
    std::function<void()> aboutToOpen;
    void showPopup() override;
};

class NewDatabaseDialog : public QDialog {
    Q_OBJECT
public:
    explicit NewDatabaseDialog(NewDatabaseModel& model, QWidget* parent = nullptr);
    QLineEdit* nameField() const { return name_; }
    QCheckBox* encipherBox() const { return encipher_; }
    QLineEdit* passwordField() const { return password_; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    void refresh();
    NewDatabaseModel& model_;
    QLineEdit *name_, *password_;
    QCheckBox* encipher_;
    QLabel* passwordLabel_;
    QPushButton *ok_, *cancel_;
};

class ConnectionDialog : public QDialog {
    Q_OBJECT
public:
    explicit ConnectionDialog(ConnectionDialogModel& model, QWidget* parent = nullptr);

    // The new-database dialog; tests and automation may replace it.
    ConnectionDialogModel::AskNewDatabase askNewDatabase;

    QRadioButton* localButton() const { return rbLocal_; }
    QRadioButton* sqlServerButton() const { return rbSqlServer_; }
    QRadioButton* postgreSqlButton() const { return rbPostgreSql_; }
    QComboBox* serverBox() const { return servers_; }
    QRadioButton* osLoginButton() const { return rbOsLogin_; }
    QRadioButton* serverLoginButton() const { return rbServerLogin_; }
    QLineEdit* userField() const { return user_; }
    QLineEdit* passwordField() const { return password_; }
    DatabaseComboBox* databaseBox() const { return databases_; }
    QPushButton* newDatabaseButton() const { return newDb_; }
    QPushButton* testButton() const { return test_; }
    QPushButton* compactButton() const { return compact_; }
    QPushButton* connectButton() const { return ok_; }
    QPushButton* cancelButton() const { return cancel_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    ConnectionDialogModel& model_;
    bool refreshing_ = false;
    QRadioButton *rbLocal_, *rbSqlServer_, *rbPostgreSql_, *rbOsLogin_, *rbServerLogin_;
    QLabel *localFile_, *serverLabel_, *userLabel_, *passwordLabel_, *databaseLabel_;
    QComboBox* servers_;
    QLineEdit *user_, *password_;
    DatabaseComboBox* databases_;
    QPushButton *newDb_, *test_, *compact_, *ok_, *cancel_;
};

// Shows the dialog modally with ModalOpen set; the chosen connection string, empty when
// cancelled.
QString ShowConnectionDialog(const QString& current, QWidget* parent = nullptr);

} // namespace cvx
