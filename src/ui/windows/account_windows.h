#pragma once
// The desktop side of accounts: the login dialog, the window "Felhasználók", and the
// piece of the desktop program that asks for a login at start once accounts exist,
// enables the menus by the role signed in and locks after the idle time.

#include "ui/models/user_session.h"
#include "ui/models/users_model.h"

#include <QDialog>
#include <QPointer>

#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace cvx {

class MainWindowModel;
class ShellController;
class TimeService;

struct ChangeQuestion;
struct ChangeAnswer;
// The reason and signature a save asks for, as a modal dialog; false: cancelled.
bool AskChangeApproval(QWidget* parent, const ChangeQuestion& question, ChangeAnswer& answer);
// The dialog AskChangeApproval shows, unshown (the pictures open it on their own).
QDialog* NewChangeApprovalDialog(QWidget* parent, const ChangeQuestion& question);

class LoginDialog : public QDialog {
    Q_OBJECT
public:
    LoginDialog(UserSession& session, Accounts& accounts, QWidget* parent = nullptr);

    QLineEdit* NameEdit() const { return name_; }
    QLineEdit* PasswordEdit() const { return password_; }
    QLineEdit* NewPasswordEdit() const { return newPassword_; }
    QLineEdit* NewPasswordAgainEdit() const { return newPasswordAgain_; }
    QPushButton* LoginButton() const { return button_; }
    QString Message() const;

private:
    void submit();
    void showChange(const QString& message);

    UserSession& session_;
    Accounts& accounts_;
    QLineEdit* name_;
    QLineEdit* password_;
    QLineEdit* newPassword_;
    QLineEdit* newPasswordAgain_;
    QLabel* message_;
    QPushButton* button_;
    bool changing_ = false;
};

class UsersWindow : public QDialog {
    Q_OBJECT
public:
    explicit UsersWindow(Accounts& accounts, QWidget* parent = nullptr);
    UsersModel& Model() { return model_; }
    QTableView* Table() const { return table_; }

private:
    int currentRow() const;
    void report(const QString& error);

    UsersModel model_;
    QTableView* table_;
};

class DesktopAccounts : public QObject {
    Q_OBJECT
public:
    DesktopAccounts(ShellController& shell, TimeService& time, MainWindowModel& model, QWidget* mainWindow);
    ~DesktopAccounts() override;

    // After every start sequence: with accounts in the database a login is needed.
    void AfterProgramInit();
    UserSession& Session() { return session_; }
    // The open login dialog, or nullptr.
    LoginDialog* Login() const { return login_; }
    void OpenLogin();
    // "Felhasználók...".
    UsersWindow* OpenUsersWindow();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Accounts* accounts();
    void follow();

    ShellController& shell_;
    TimeService& time_;
    MainWindowModel& model_;
    QWidget* main_;
    UserSession session_;
    std::unique_ptr<Accounts> accounts_;
    QPointer<LoginDialog> login_;
    QPointer<UsersWindow> users_;
};

} // namespace cvx
