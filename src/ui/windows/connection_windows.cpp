/*
 * Holds the dialogs for picking a database connection: a DatabaseComboBox that runs a hook before
 * its list opens, a NewDatabaseDialog over a NewDatabaseModel, a ConnectionDialog over a
 * ConnectionDialogModel, and ShowConnectionDialog, which runs the last one modally. Both dialogs
 * follow the same loop: user edits call model setters, and refresh copies the model's state back
 * into the widgets, rewriting a text only when it differs so the cursor stays where it is. During
 * ConnectionDialog's refresh the refreshing_ flag is set, so the signals raised by its own
 * setChecked, setEditText and setCurrentIndex calls are not sent back to the model. The dialog
 * also gives the model a busy hook for the wait cursor and a function that asks for a new
 * database.
 */
#include "connection_windows.h"

#include "shell/catalogue.h"
#include "shell/shell_state.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace cvx {

namespace {

// The password shows as asterisks, as it always did.
void maskWithAsterisks(QLineEdit* e)
{
    e->setEchoMode(QLineEdit::Password);
    // lineedit-password-character takes a character code, and this one is the asterisk's, so the
    // mask looks the same on every style.
    e->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
}

QLabel* hintLabel(const QString& text)
{
    auto* l = new QLabel(text);
    l->setWordWrap(true);
    QFont f = l->font();
    f.setItalic(true);
    l->setFont(f);
    // The placeholder role draws the hint in the same dimmed colour as empty-field hints, which
    // marks it as help and not as a value.
    l->setForegroundRole(QPalette::PlaceholderText);
    return l;
}

} // namespace

void DatabaseComboBox::showPopup()
{
    // The hook is optional: an empty function is skipped. When set, it runs before the base class
    // builds and shows the popup.
    if (aboutToOpen)
        aboutToOpen();
    QComboBox::showPopup();
}

// ------------------------------------------------------------------ new database

NewDatabaseDialog::NewDatabaseDialog(NewDatabaseModel& model, QWidget* parent) : QDialog(parent), model_(model)
{
    setObjectName(QStringLiteral("TfJelszoBox"));
    setWindowTitle(Msg("labNewDbCaption"));
    setModal(true);
    const QString passwordHint = Msg("labNewDbPasswordHint");

    // The field starts from the model's name, and afterwards only user edits write back into
    // model_.name.
    name_ = new QLineEdit(model_.name);
    name_->setObjectName(QStringLiteral("edtDBName"));
    name_->setToolTip(Msg("labNewDbNameHint"));
    encipher_ = new QCheckBox(Msg("labNewDbEncipher"));
    encipher_->setObjectName(QStringLiteral("chbPassword"));
    encipher_->setToolTip(passwordHint);
    passwordLabel_ = new QLabel(Msg("labNewDbPasswordPrompt"));
    password_ = new QLineEdit;
    password_->setObjectName(QStringLiteral("edtPassword"));
    password_->setToolTip(passwordHint);
    maskWithAsterisks(password_);
    passwordLabel_->setBuddy(password_);
    auto* warning = new QLabel(Msg("labNewDbWarning1") + u'\n' + Msg("labNewDbWarning2") + u'\n'
                               + Msg("labNewDbWarning3"));
    ok_ = new QPushButton(QStringLiteral("OK"));
    ok_->setDefault(true);
    cancel_ = new QPushButton(Msg("labCancelCaption"));

    auto* nameLabel = new QLabel(Msg("labNewDbNamePrompt"));
    nameLabel->setBuddy(name_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(nameLabel);
    layout->addWidget(name_);
    layout->addWidget(hintLabel(Msg("labNewDbNameHint")));
    layout->addSpacing(8);
    layout->addWidget(encipher_);
    layout->addWidget(passwordLabel_);
    layout->addWidget(password_);
    layout->addWidget(warning);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);
    layout->addLayout(buttons);

    connect(name_, &QLineEdit::textEdited, this, [this](const QString& t) { model_.name = t; });
    // refresh may set the box back to what the model accepted. That emits toggled once more with
    // the model's own value, which leaves the model unchanged and ends the round.
    connect(encipher_, &QCheckBox::toggled, this, [this](bool on) {
        model_.SetEnciphered(on);
        refresh();
    });
    connect(password_, &QLineEdit::textEdited, this, [this](const QString& t) { model_.SetPassword(t); });
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    refresh();
}

void NewDatabaseDialog::refresh()
{
    encipher_->setChecked(model_.Enciphered());
    passwordLabel_->setEnabled(model_.PasswordEnabled());
    password_->setEnabled(model_.PasswordEnabled());
    // The text is rewritten only when it differs from the model, so typing is not disturbed by the
    // refresh that follows each toggle.
    if (password_->text() != model_.Password())
        password_->setText(model_.Password());
}

// ------------------------------------------------------------------ the connection dialog

ConnectionDialog::ConnectionDialog(ConnectionDialogModel& model, QWidget* parent) : QDialog(parent), model_(model)
{
    setObjectName(QStringLiteral("TfGetConnectionProperties"));
    setWindowTitle(Msg("labConnCaption"));
    setModal(true);

    rbLocal_ = new QRadioButton(Msg("labConnLocal"));
    rbLocal_->setObjectName(QStringLiteral("rbLocalSrv"));
    localFile_ = hintLabel(QString());
    rbSqlServer_ = new QRadioButton(Msg("labConnSqlServer"));
    rbSqlServer_->setObjectName(QStringLiteral("rbMSSQLSrv"));
    // The same no-driver note appears as a tooltip and as a hint below the option, so it is
    // visible even while the option is disabled.
    rbSqlServer_->setToolTip(Msg("labConnSqlServerNoDriver"));
    auto* sqlServerHint = hintLabel(Msg("labConnSqlServerNoDriver"));
    rbPostgreSql_ = new QRadioButton(Msg("labConnPostgreSql"));
    rbPostgreSql_->setObjectName(QStringLiteral("rbPostgreSQLSrv"));

    servers_ = new QComboBox;
    servers_->setObjectName(QStringLiteral("cboServers"));
    servers_->setEditable(true);
    servers_->setMinimumContentsLength(30);
    serverLabel_ = new QLabel(Msg("labConnServerPrompt"));
    serverLabel_->setBuddy(servers_);

    rbOsLogin_ = new QRadioButton(Msg("labConnOsLogin"));
    rbOsLogin_->setObjectName(QStringLiteral("rbIntegratedSecurity"));
    rbServerLogin_ = new QRadioButton(Msg("labConnServerLogin"));
    rbServerLogin_->setObjectName(QStringLiteral("rbLoginInfo"));
    user_ = new QLineEdit;
    user_->setObjectName(QStringLiteral("ledUserName"));
    password_ = new QLineEdit;
    password_->setObjectName(QStringLiteral("ledPassword"));
    maskWithAsterisks(password_);
    // Both login fields are watched so that the model hears when the user enters one, through
    // eventFilter.
    user_->installEventFilter(this);
    password_->installEventFilter(this);
    userLabel_ = new QLabel(Msg("labConnUser"));
    userLabel_->setBuddy(user_);
    passwordLabel_ = new QLabel(Msg("labConnPassword"));
    passwordLabel_->setBuddy(password_);

    databases_ = new DatabaseComboBox;
    databases_->setObjectName(QStringLiteral("cboDatabases"));
    databases_->setPlaceholderText(Msg("labConnDatabaseListHint"));
    databaseLabel_ = new QLabel(Msg("labConnDatabasePrompt"));
    databaseLabel_->setBuddy(databases_);
    newDb_ = new QPushButton(Msg("labConnNewDatabase"));
    newDb_->setObjectName(QStringLiteral("btnNewDB"));

    test_ = new QPushButton(Msg("labConnTest"));
    test_->setObjectName(QStringLiteral("TestConButton"));
    compact_ = new QPushButton(Msg("labConnCompact"));
    compact_->setObjectName(QStringLiteral("btnCompactMDB"));
    ok_ = new QPushButton(Msg("labConnConnect"));
    ok_->setObjectName(QStringLiteral("btnOk"));
    ok_->setDefault(true);
    cancel_ = new QPushButton(Msg("labCancelCaption"));
    cancel_->setObjectName(QStringLiteral("btnCancel"));

    auto* kinds = new QGroupBox(Msg("labConnKindGroup"));
    auto* kindLayout = new QGridLayout(kinds);
    kindLayout->addWidget(rbLocal_, 0, 0, 1, 2);
    kindLayout->addWidget(localFile_, 1, 1);
    kindLayout->addWidget(rbSqlServer_, 2, 0, 1, 2);
    kindLayout->addWidget(sqlServerHint, 3, 1);
    kindLayout->addWidget(rbPostgreSql_, 4, 0, 1, 2);
    kindLayout->setColumnMinimumWidth(0, 18);
    kindLayout->setColumnStretch(1, 1);

    auto* server = new QGroupBox(Msg("labConnServerGroup"));
    auto* serverLayout = new QGridLayout(server);
    serverLayout->addWidget(serverLabel_, 0, 0, 1, 3);
    serverLayout->addWidget(servers_, 1, 0, 1, 3);
    serverLayout->addWidget(rbOsLogin_, 2, 0, 1, 3);
    serverLayout->addWidget(rbServerLogin_, 3, 0, 1, 3);
    serverLayout->addWidget(userLabel_, 4, 1);
    serverLayout->addWidget(user_, 4, 2);
    serverLayout->addWidget(passwordLabel_, 5, 1);
    serverLayout->addWidget(password_, 5, 2);
    serverLayout->setColumnMinimumWidth(0, 18);
    serverLayout->setColumnStretch(2, 1);
    serverLayout->addWidget(databaseLabel_, 6, 0, 1, 3);
    auto* dbRow = new QHBoxLayout;
    dbRow->addWidget(databases_, 1);
    dbRow->addWidget(newDb_);
    serverLayout->addLayout(dbRow, 7, 0, 1, 3);

    auto* tools = new QHBoxLayout;
    tools->addWidget(test_);
    tools->addWidget(compact_);
    tools->addStretch();
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);

    // Room for the path of the local file on one line.
    setMinimumWidth(580);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(kinds);
    layout->addWidget(server);
    layout->addLayout(tools);
    layout->addSpacing(6);
    layout->addLayout(buttons);

    // By default the dialog asks with a modal NewDatabaseDialog over a fresh model: cancelling
    // yields nullopt, and OK yields that model's Result.
    askNewDatabase = [this]() -> std::optional<NewDatabaseRequest> {
        NewDatabaseModel m;
        NewDatabaseDialog d(m, this);
        if (d.exec() != QDialog::Accepted)
            return std::nullopt;
        return m.Result();
    };
    // Override cursors stack in QApplication, so each busy(true) must be matched by a busy(false)
    // or the wait cursor stays.
    model_.busy = [](bool on) {
        if (on)
            QApplication::setOverrideCursor(Qt::WaitCursor);
        else
            QApplication::restoreOverrideCursor();
    };

    // Switching kind unchecks the old radio with on false and checks the new one with on true.
    // Only the latter passes, so each switch calls SetKind once, and none is called while refresh
    // sets the radios.
    auto kindChosen = [this](ConnectionKind kind, bool on) {
        if (on && !refreshing_)
            model_.SetKind(kind);
    };
    connect(rbLocal_, &QRadioButton::toggled, this, [kindChosen](bool on) { kindChosen(ConnectionKind::LocalFile, on); });
    connect(rbSqlServer_, &QRadioButton::toggled, this,
            [kindChosen](bool on) { kindChosen(ConnectionKind::SqlServer, on); });
    connect(rbPostgreSql_, &QRadioButton::toggled, this,
            [kindChosen](bool on) { kindChosen(ConnectionKind::PostgreSql, on); });
    connect(servers_, &QComboBox::editTextChanged, this, [this](const QString& t) {
        if (!refreshing_)
            model_.SetServer(t.trimmed());
    });
    // Only the server-login radio is connected: choosing the OS login unchecks it, and the
    // resulting toggled(false) sets serverLogin to false.
    connect(rbServerLogin_, &QRadioButton::toggled, this, [this](bool on) {
        if (!refreshing_)
            model_.SetServerLogin(on);
    });
    // These setters need no refreshing_ guard, because textEdited is not emitted by refresh's
    // setText.
    connect(user_, &QLineEdit::textEdited, this, [this](const QString& t) { model_.SetUser(t); });
    connect(password_, &QLineEdit::textEdited, this, [this](const QString& t) { model_.SetPassword(t); });
    // The model is asked for the database list each time, just before the popup opens.
    databases_->aboutToOpen = [this] { model_.ListDatabases(); };
    connect(databases_, &QComboBox::currentTextChanged, this, [this](const QString& t) {
        if (!refreshing_)
            model_.SetDatabase(t);
    });
    connect(newDb_, &QPushButton::clicked, this, [this] { model_.CreateNewDatabase(askNewDatabase); });
    connect(test_, &QPushButton::clicked, this, [this] { model_.Test(); });
    // The dialog refreshes itself after compacting instead of waiting for a change signal from the
    // model.
    connect(compact_, &QPushButton::clicked, this, [this] {
        model_.CompactLocalFile();
        refresh();
    });
    // The dialog closes only when the model accepts the fields; otherwise it stays open with the
    // fields as they are.
    connect(ok_, &QPushButton::clicked, this, [this] {
        if (model_.Accept())
            accept();
    });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(&model_, &ConnectionDialogModel::changed, this, [this] { refresh(); });
    refresh();
}

bool ConnectionDialog::eventFilter(QObject* watched, QEvent* event)
{
    // Either focusing or clicking a login field tells the model. The event is always passed on, so
    // the field still gets its focus and click.
    if ((watched == user_ || watched == password_)
        && (event->type() == QEvent::FocusIn || event->type() == QEvent::MouseButtonPress))
        model_.LoginFieldEntered();
    return QDialog::eventFilter(watched, event);
}

void ConnectionDialog::refresh()
{
    // The flag stays set until the end of refresh, so every signal the widget updates raise below
    // is ignored by the lambdas that feed the model.
    refreshing_ = true;
    const ConnectionFields& f = model_.Fields();
    rbLocal_->setChecked(f.kind == ConnectionKind::LocalFile);
    rbSqlServer_->setChecked(f.kind == ConnectionKind::SqlServer);
    rbPostgreSql_->setChecked(f.kind == ConnectionKind::PostgreSql);
    // The SQL Server option is enabled only when that kind is available, whatever kind the model
    // holds.
    rbSqlServer_->setEnabled(ConnectionKindAvailable(ConnectionKind::SqlServer));
    localFile_->setText(Fmt("labConnLocalFileIs", model_.LocalFilePath()));

    const bool server = model_.ServerControlsEnabled();
    for (QWidget* w : {static_cast<QWidget*>(serverLabel_), static_cast<QWidget*>(servers_),
                       static_cast<QWidget*>(rbServerLogin_), static_cast<QWidget*>(userLabel_),
                       static_cast<QWidget*>(user_), static_cast<QWidget*>(passwordLabel_),
                       static_cast<QWidget*>(password_), static_cast<QWidget*>(databaseLabel_),
                       static_cast<QWidget*>(databases_)})
        w->setEnabled(server);
    // The OS login option has its own enable rule, separate from the other server controls.
    rbOsLogin_->setEnabled(model_.OsLoginEnabled());
    rbOsLogin_->setChecked(!f.serverLogin);
    rbServerLogin_->setChecked(f.serverLogin);
    newDb_->setEnabled(model_.NewDatabaseEnabled());
    compact_->setEnabled(model_.CompactEnabled());

    if (servers_->currentText() != f.server)
        servers_->setEditText(f.server);
    if (user_->text() != f.user)
        user_->setText(f.user);
    if (password_->text() != f.password)
        password_->setText(f.password);
    // The list is rebuilt only when its items differ from the model's, item by item: shown [a, b]
    // against names [a, b] is left untouched, which keeps the combo's state during frequent
    // refreshes.
    const QStringList names = model_.Databases();
    QStringList shown;
    for (int i = 0; i < databases_->count(); ++i)
        shown << databases_->itemText(i);
    if (shown != names) {
        databases_->clear();
        databases_->addItems(names);
    }
    // indexOf gives -1 when the chosen database is not in the list, so no item is selected and the
    // placeholder hint shows instead.
    databases_->setCurrentIndex(names.indexOf(f.database));
    refreshing_ = false;
}

QString ShowConnectionDialog(const QString& current, QWidget* parent)
{
    // The guard lives for the whole of the modal exec below.
    ModalGuard modal;
    ConnectionDialogModel model(current);
    ConnectionDialog dialog(model, parent);
    // Any way of closing other than accept, such as Cancel or closing the window, returns an empty
    // string; the model's Result is read only after acceptance.
    return dialog.exec() == QDialog::Accepted ? model.Result() : QString();
}

} // namespace cvx
