/*
 * Implements the desktop account dialogs and the object that ties them to the running program.
 * LoginDialog signs in through UserSession and, when the session asks for a password change,
 * switches in place to a change form that calls Accounts::ChangePassword. The approval dialog is
 * built from a ChangeQuestion with named child widgets, and AskChangeApproval reads the answer
 * back by those names. UsersWindow drives a UsersModel from buttons and input dialogs and shows
 * any error text returned. DesktopAccounts creates Accounts lazily once the database is connected,
 * installs itself as the change asker and as an application-wide event filter, and reopens the
 * login whenever the session is locked.
 */
#include "account_windows.h"

#include "app/shell_controller.h"
#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/shell_state.h"
#include "store/data_module.h"
#include "ui/models/change_approval.h"
#include "ui/models/main_window_model.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

namespace cvx {

// ------------------------------------------------------------------ login

LoginDialog::LoginDialog(UserSession& session, Accounts& accounts, QWidget* parent)
    : QDialog(parent), session_(session), accounts_(accounts)
{
    setObjectName(QStringLiteral("LoginDialog"));
    setWindowTitle(Msg("labLoginCaption"));
    auto* form = new QFormLayout;
    name_ = new QLineEdit(this);
    password_ = new QLineEdit(this);
    password_->setEchoMode(QLineEdit::Password);
    newPassword_ = new QLineEdit(this);
    newPassword_->setEchoMode(QLineEdit::Password);
    newPasswordAgain_ = new QLineEdit(this);
    newPasswordAgain_->setEchoMode(QLineEdit::Password);
    form->addRow(Msg("labLoginName"), name_);
    form->addRow(Msg("labLoginPassword"), password_);
    form->addRow(Msg("labLoginNewPassword"), newPassword_);
    form->addRow(Msg("labLoginNewPasswordAgain"), newPasswordAgain_);
    // The new-password rows start hidden; showChange reveals them when a sign-in ends with
    // MustChangePassword.
    form->setRowVisible(newPassword_, false);
    form->setRowVisible(newPasswordAgain_, false);
    message_ = new QLabel(this);
    message_->setWordWrap(true);
    button_ = new QPushButton(Msg("labLoginButton"), this);
    button_->setDefault(true);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(message_);
    layout->addWidget(button_);
    connect(button_, &QPushButton::clicked, this, &LoginDialog::submit);
}

QString LoginDialog::Message() const { return message_->text(); }

void LoginDialog::showChange(const QString& message)
{
    changing_ = true;
    // The form is not kept as a member, so it is reached as item 0 of the dialog's QVBoxLayout;
    // the casts rely on the form being added to that layout first.
    auto* form = static_cast<QFormLayout*>(static_cast<QVBoxLayout*>(layout())->itemAt(0)->layout());
    form->setRowVisible(newPassword_, true);
    form->setRowVisible(newPasswordAgain_, true);
    // Name and password are frozen because submit passes name_->text() to ChangePassword, so the
    // new password goes to the account that just signed in.
    name_->setEnabled(false);
    password_->setEnabled(false);
    message_->setText(message);
    newPassword_->setFocus();
}

void LoginDialog::submit()
{
    if (changing_) {
        // The two entries are compared here, before anything reaches Accounts; on a mismatch the
        // form stays open with the message.
        if (newPassword_->text() != newPasswordAgain_->text()) {
            message_->setText(Msg("errPasswordsDiffer"));
            return;
        }
        QString error;
        if (!accounts_.ChangePassword(name_->text(), newPassword_->text(), &error)) {
            message_->setText(error);
            return;
        }
        accept();
        return;
    }
    const UserSession::Attempt a = session_.SignIn(accounts_, name_->text(), password_->text());
    // Cleared after every attempt, whatever the result, so a retry means typing it again.
    password_->clear();
    switch (a.result) {
    case LoginResult::Ok:
        accept();
        break;
    case LoginResult::MustChangePassword:
        showChange(a.message);
        break;
    // Any result other than Ok or MustChangePassword shows the session's message and leaves the
    // dialog open for another try.
    default:
        message_->setText(a.message);
        break;
    }
}

// ------------------------------------------------------------------ reason and signature

QDialog* NewChangeApprovalDialog(QWidget* parent, const ChangeQuestion& q)
{
    auto* d = new QDialog(parent);
    d->setObjectName(QStringLiteral("ChangeApprovalDialog"));
    d->setWindowTitle(Msg("labApprovalCaption"));
    auto* form = new QFormLayout;
    if (q.askReason) {
        // A reason from the list or typed.
        auto* reason = new QComboBox(d);
        // AskChangeApproval finds this and the other widgets by these object names, so the names
        // here and there must match.
        reason->setObjectName(QStringLiteral("cbReason"));
        reason->setEditable(true);
        reason->addItems(q.reasons);
        // No listed reason is preselected; the user picks one or types it.
        reason->setCurrentText(QString());
        // Room for a sentence, not only for the listed words.
        reason->setMinimumContentsLength(32);
        form->addRow(Msg("labApprovalReason"), reason);
    }
    if (q.askSignature) {
        // Prefilled with q.user and editable only when askName is set.
        auto* name = new QLineEdit(q.user, d);
        name->setObjectName(QStringLiteral("edSignName"));
        name->setEnabled(q.askName);
        auto* password = new QLineEdit(d);
        password->setObjectName(QStringLiteral("edSignPassword"));
        password->setEchoMode(QLineEdit::Password);
        auto* meaning = new QComboBox(d);
        meaning->setObjectName(QStringLiteral("cbMeaning"));
        for (const QString& m : q.meanings)
            meaning->addItem(m == MeaningApproved ? Msg("labMeaningApproved") : Msg("labMeaningModified"), m);
        form->addRow(Msg("labLoginName"), name);
        form->addRow(Msg("labLoginPassword"), password);
        form->addRow(Msg("labApprovalMeaning"), meaning);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, d);
    buttons->button(QDialogButtonBox::Ok)->setText(Msg("labApprovalOk"));
    buttons->button(QDialogButtonBox::Cancel)->setText(Msg("labApprovalCancel"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, d, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::reject);
    auto* layout = new QVBoxLayout(d);
    layout->addLayout(form);
    layout->addWidget(buttons);
    return d;
}

bool AskChangeApproval(QWidget* parent, const ChangeQuestion& q, ChangeAnswer& a)
{
    // The unique_ptr owns the dialog and deletes it when the function returns, cancelled or not.
    std::unique_ptr<QDialog> d(NewChangeApprovalDialog(parent, q));
    if (d->exec() != QDialog::Accepted)
        return false;
    // The reason box exists only when askReason was set; otherwise a.reason is left as the caller
    // passed it.
    if (auto* reason = d->findChild<QComboBox*>(QStringLiteral("cbReason")))
        a.reason = reason->currentText();
    if (auto* name = d->findChild<QLineEdit*>(QStringLiteral("edSignName"))) {
        a.name = name->text();
        // The password and meaning widgets exist whenever the name edit does, since the same
        // askSignature branch creates all three.
        a.password = d->findChild<QLineEdit*>(QStringLiteral("edSignPassword"))->text();
        a.meaning = d->findChild<QComboBox*>(QStringLiteral("cbMeaning"))->currentData().toString();
    }
    return true;
}

// ------------------------------------------------------------------ users

UsersWindow::UsersWindow(Accounts& accounts, QWidget* parent) : QDialog(parent), model_(accounts, this)
{
    setObjectName(QStringLiteral("UsersWindow"));
    setWindowTitle(Msg("labUsersCaption"));
    resize(720, 360);
    table_ = new QTableView(this);
    table_->setModel(&model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Columns as wide as their headers and names, in either language.
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setStretchLastSection(true);
    auto* buttons = new QHBoxLayout;
    // Each button is created, wired to its slot and added to the row; the lambda captures by
    // reference and is used only inside this constructor.
    auto button = [&](const char* key, auto slot) {
        auto* b = new QPushButton(Msg(key), this);
        connect(b, &QPushButton::clicked, this, slot);
        buttons->addWidget(b);
    };
    // The list order matches the Role values Viewer, Operator, Engineer, Administrator, so
    // roles.indexOf(text) converts a chosen text back to a Role and int(role) gives the index to
    // preselect.
    const QStringList roles{UsersModel::RoleText(Role::Viewer), UsersModel::RoleText(Role::Operator),
                            UsersModel::RoleText(Role::Engineer), UsersModel::RoleText(Role::Administrator)};
    button("labUserAdd", [this, roles] {
        bool ok = false;
        const QString name = QInputDialog::getText(this, Msg("labUsersCaption"), Msg("labUserName"), QLineEdit::Normal,
                                                   {}, &ok);
        if (!ok)
            return;
        const QString full = QInputDialog::getText(this, Msg("labUsersCaption"), Msg("labUserFullName"),
                                                   QLineEdit::Normal, {}, &ok);
        if (!ok)
            return;
        const QString role = QInputDialog::getItem(this, Msg("labUsersCaption"), Msg("labUserRole"), roles,
                                                   model_.rowCount() == 0 ? 3 : 0, false, &ok);
        if (!ok)
            return;
        const QString pw = QInputDialog::getText(this, Msg("labUsersCaption"), Msg("labUserPasswordPrompt"),
                                                 QLineEdit::Password, {}, &ok);
        // Any cancel along the way returns without adding; empty names or passwords are not
        // checked here but left to AddUser.
        if (ok)
            report(model_.AddUser(name, full, Role(roles.indexOf(role)), pw));
    });
    button("labUserSetRole", [this, roles] {
        const int row = currentRow();
        if (row < 0)
            return;
        bool ok = false;
        const QString role = QInputDialog::getItem(this, Msg("labUsersCaption"), Msg("labUserRole"), roles,
                                                   int(model_.User(row).role), false, &ok);
        if (ok)
            report(model_.SetRole(row, Role(roles.indexOf(role))));
    });
    button("labUserResetPassword", [this] {
        const int row = currentRow();
        if (row < 0)
            return;
        bool ok = false;
        const QString pw = QInputDialog::getText(this, Msg("labUsersCaption"), Msg("labUserPasswordPrompt"),
                                                 QLineEdit::Password, {}, &ok);
        if (ok)
            report(model_.ResetPassword(row, pw));
    });
    button("labUserToggleDisabled", [this] {
        const int row = currentRow();
        if (row >= 0)
            report(model_.SetDisabled(row, !model_.User(row).disabled));
    });
    button("labUserUnlock", [this] {
        const int row = currentRow();
        if (row >= 0)
            report(model_.Unlock(row));
    });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(table_);
    layout->addLayout(buttons);
}

int UsersWindow::currentRow() const
{
    const QModelIndex i = table_->currentIndex();
    // -1 when no cell is current, which every button handler treats as nothing selected.
    return i.isValid() ? i.row() : -1;
}

void UsersWindow::report(const QString& error)
{
    // Empty text means success, so nothing is shown.
    if (!error.isEmpty())
        QMessageBox::warning(this, Msg("labUsersCaption"), error);
}

// ------------------------------------------------------------------ the program's side

DesktopAccounts::DesktopAccounts(ShellController& shell, TimeService& time, MainWindowModel& model, QWidget* mainWindow)
    : shell_(shell), time_(time), model_(model), main_(mainWindow), session_(time)
{
    // Every session change re-applies the signed-in role and, if locked, the login.
    connect(&session_, &UserSession::changed, this, &DesktopAccounts::follow);
    // The session reaches accounts through this, so it gets nullptr while the database is
    // disconnected.
    session_.AccountsOf = [this] { return accounts(); };
    // Saves anywhere in the program now ask through AskChangeApproval over the main window; the
    // destructor clears the asker so it cannot call into this object once destroyed.
    SetChangeAsker([this](const ChangeQuestion& q, ChangeAnswer& a) { return AskChangeApproval(main_, q, a); });
    // Installed on the application, the filter sees input events of every window, which is what
    // makes idle time and locking program-wide.
    qApp->installEventFilter(this);
}

DesktopAccounts::~DesktopAccounts()
{
    SetChangeAsker({});
    qApp->removeEventFilter(this);
    // These QPointers are already null if the windows closed and deleted themselves; deleting
    // nullptr does nothing.
    delete login_;
    delete users_;
}

Accounts* DesktopAccounts::accounts()
{
    // Without a database connection there is no Accounts, and every caller returns early on
    // nullptr.
    if (!shellState().DbConnected)
        return nullptr;
    if (!accounts_)
        accounts_ = std::make_unique<Accounts>(shell_.DataModule().conMainConnection,
                                               [this] { return time_.localNow().toUTC(); });
    return accounts_.get();
}

void DesktopAccounts::AfterProgramInit()
{
    // The rules may have changed with the database.
    accounts_.reset();
    Accounts* a = accounts();
    // A login is required only when the database is connected and its table holds at least one
    // user; with none the program runs without one.
    const bool required = a && a->table().AnyUsers();
    session_.SetIdleLockMinutes(a ? a->rules().idleLockMinutes : 0);
    session_.SetRequired(required);
    // Applies the role and opens the login if the session is now locked.
    follow();
}

void DesktopAccounts::follow()
{
    model_.SetSignedInRole(session_.EffectiveRole());
    if (session_.Locked())
        OpenLogin();
}

void DesktopAccounts::OpenLogin()
{
    Accounts* a = accounts();
    // At most one login dialog at a time; login_ becomes null again once that dialog closes and
    // deletes itself.
    if (!a || login_)
        return;
    login_ = new LoginDialog(session_, *a, main_);
    login_->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once, unlike exec, so the caller and the event loop carry on while the
    // dialog is shown window-modally.
    login_->open();
}

UsersWindow* DesktopAccounts::OpenUsersWindow()
{
    Accounts* a = accounts();
    if (!a)
        return nullptr;
    // One users window is reused; later calls only show and raise it.
    if (!users_) {
        users_ = new UsersWindow(*a, main_);
        users_->setAttribute(Qt::WA_DeleteOnClose);
        // The first account makes a login necessary from now on.
        connect(&users_->Model(), &QAbstractItemModel::modelReset, this, [this] {
            // users_ is checked because the window may be gone; the session is switched to
            // required once and never back from here.
            if (!session_.Required() && users_ && users_->Model().rowCount() > 0)
                session_.SetRequired(true);
        });
    }
    users_->show();
    users_->raise();
    return users_;
}

bool DesktopAccounts::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::Wheel:
        session_.Activity();
        // Any key, click or wheel while locked reopens the login if it was closed.
        if (session_.Locked() && !login_)
            OpenLogin();
        break;
    default:
        break;
    }
    // The base implementation's result is returned, so the filter only observes and the events
    // still reach their targets.
    return QObject::eventFilter(watched, event);
}

} // namespace cvx
