/*
 * Builds the general settings window as a five-tab view over a GeneralSettingsModel, plus a small
 * dialog for the SMTP user name and password. Each edit, check box, combo box and button forwards
 * user input to the model at once, and most widgets are recorded in fields_, checks_ or buttons_
 * under their model enum. Whenever the model emits changed, refresh() redraws all recorded widgets
 * from the model: texts, checks, enabled and visible states, the device page, the busy cursor and
 * the write-progress window. refreshing_ keeps those programmatic updates from being sent back to
 * the model. Closing through Exit asks the model first, and the destructor undoes a busy cursor or
 * progress window still active.
 */
#include "general_settings_window.h"

#include "progress_window.h"
#include "skinning.h"

#include "shell/catalogue.h"
#include "ui/models/progress.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVBoxLayout>

namespace cvx {

using M = GeneralSettingsModel;

// ------------------------------------------------------------------ name and password

SmtpPasswordDialog::SmtpPasswordDialog(const QString& username, const QString& password, QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("PasswordDialog"));
    setWindowTitle(Msg("labGsPasswordCaption"));
    username_ = new QLineEdit(username);
    username_->setObjectName(QStringLiteral("edUsername"));
    password_ = new QLineEdit(password);
    password_->setObjectName(QStringLiteral("edPassword"));
    // Both edits start from the current values; openPasswordDialog reads them back only after an
    // accepted exec.
    password_->setEchoMode(QLineEdit::Password);
    auto* form = new QFormLayout;
    form->addRow(Msg("labGsUsername"), username_);
    form->addRow(Msg("labGsPassword"), password_);
    // Translated captions are added with roles instead of standard buttons, so accepted and
    // rejected still fire by role.
    auto* buttons = new QDialogButtonBox;
    QPushButton* ok = buttons->addButton(Msg("labGsOk"), QDialogButtonBox::AcceptRole);
    ok->setDefault(true);
    buttons->addButton(Msg("labGsCancel"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
    setMinimumWidth(320);
}

// ------------------------------------------------------------------ the window

namespace {

// Each helper makes a widget with a caption from the catalogue key and sets the object name
// exactly as given.
QGroupBox* group(const char* key, const char* objectName)
{
    auto* g = new QGroupBox(Msg(key));
    g->setObjectName(QString::fromLatin1(objectName));
    return g;
}

QPushButton* pushButton(const char* key, const char* objectName)
{
    auto* b = new QPushButton(Msg(key));
    b->setObjectName(QString::fromLatin1(objectName));
    return b;
}

// Word wrap keeps long translated labels from widening the form.
QLabel* wrapped(const QString& text)
{
    auto* l = new QLabel(text);
    l->setWordWrap(true);
    return l;
}

} // namespace

// Makes a line edit for a model field and registers it in fields_ so refresh() fills it. Only
// textEdited is wired, which Qt emits for user edits and not for the setText calls in refresh(),
// so no refreshing_ check is needed here.
QLineEdit* GeneralSettingsWindow::makeEdit(M::Field f, const char* objectName)
{
    auto* e = new QLineEdit;
    e->setObjectName(QString::fromLatin1(objectName));
    // A MaxLength of 0 leaves Qt's default length.
    if (const int max = M::MaxLength(f))
        e->setMaxLength(max);
    // The fields from edRepeatCmds through edTO3 accept digits only (an empty text included); this
    // relies on those fields being consecutive in M::Field.
    if (f >= M::edRepeatCmds && f <= M::edTO3)
        e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d*")), e));
    connect(e, &QLineEdit::textEdited, this, [this, f](const QString& t) { model_->SetText(f, t); });
    fields_[f] = e;
    return e;
}

// Gives null for a field that is a plain-text edit or was never created in this window.
QLineEdit* GeneralSettingsWindow::lineEdit(M::Field f) const { return qobject_cast<QLineEdit*>(fields_[f]); }

GeneralSettingsWindow::GeneralSettingsWindow(GeneralSettingsServices services, TimeService& time, SkinModel& skins,
                                             QWidget* parent)
    : QDialog(parent), model_(std::make_unique<M>(std::move(services))), time_(time), skins_(skins)
{
    setObjectName(QStringLiteral("TfAltalanosBeall"));
    setWindowTitle(Msg("labGsCaption"));
    setModal(true);

    // toggled also fires when refresh() calls setChecked, hence the refreshing_ guard before
    // writing to the model.
    auto makeCheck = [this](M::Check c, const char* key, const char* objectName) {
        auto* b = new QCheckBox(Msg(key));
        b->setObjectName(QString::fromLatin1(objectName));
        connect(b, &QCheckBox::toggled, this, [this, c](bool on) {
            if (!refreshing_)
                model_->SetChecked(c, on);
        });
        checks_[c] = b;
        return b;
    };
    // Buttons made here go into buttons_, so refresh() controls their enabled and visible state.
    // Those made directly by pushButton (password_, send_, reset_, exit_) are never touched by
    // refresh().
    auto makeButton = [this](M::Button b, const char* key, const char* objectName) {
        QPushButton* p = pushButton(key, objectName);
        buttons_[b] = p;
        return p;
    };

    // ---- the program as server
    auto* server = new QWidget;
    {
        // Each tab is a plain widget built in its own block; the group boxes kept as members are
        // stored while their tab is built.
        QGroupBox* recorder = group("labGsGroupRecorder", "gboxRecorder");
        auto* form = new QFormLayout(recorder);
        form->addRow(Msg("labGsMasterAddress"), makeEdit(M::edIP, "edIP"));
        form->addRow(makeCheck(M::clbCSVLog, "labGsCsvLog", "clbCSVLog"));
        webGroup_ = group("labGsGroupWeb", "gboxWebServer");
        auto* web = new QFormLayout(webGroup_);
        web->addRow(Msg("labGsWebPort"), makeEdit(M::edWebSrvPort, "edWebSrvPort"));
        web->addRow(Msg("labGsPageTemplate"), makeEdit(M::edHTMLPageTemp, "edHTMLPageTemp"));
        web->addRow(Msg("labGsLineTemplate"), makeEdit(M::edHTMLLineTemp, "edHTMLLineTemp"));
        auto* l = new QVBoxLayout(server);
        l->addWidget(recorder);
        l->addWidget(makeCheck(M::chbWebServer, "labGsUseWebServer", "chbWebServer"));
        l->addWidget(webGroup_);
        l->addStretch();
    }

    // ---- e-mail alarms
    auto* mail = new QWidget;
    {
        QGroupBox* srv = group("labGsGroupMailServer", "gboxMailServer");
        auto* form = new QFormLayout(srv);
        form->addRow(Msg("labGsSmtpServer"), makeEdit(M::edSMTP, "edSMTP"));
        form->addRow(Msg("labGsSender"), makeEdit(M::edSender, "edSender"));
        form->addRow(Msg("labGsSmtpPort"), makeEdit(M::edPort, "edPort"));
        // The password is edited in a separate dialog, and the model receives the pair only when
        // that dialog is accepted.
        password_ = pushButton("labGsPasswordButton", "buttPassword");
        connect(password_, &QPushButton::clicked, this, &GeneralSettingsWindow::openPasswordDialog);
        QGroupBox* test = group("labGsGroupTestMail", "gboxTestMail");
        auto* row = new QHBoxLayout(test);
        row->addWidget(new QLabel(Msg("labGsRecipient")));
        row->addWidget(makeEdit(M::edCimzett, "edCimzett"), 1);
        send_ = pushButton("labGsSend", "buttSend");
        connect(send_, &QPushButton::clicked, this, [this] { model_->SendTestMail(); });
        row->addWidget(send_);
        auto* l = new QVBoxLayout(mail);
        l->addWidget(srv);
        l->addWidget(password_, 0, Qt::AlignLeft);
        l->addWidget(test);
        l->addStretch();
    }

    // ---- SMS alarms
    auto* sms = new QWidget;
    {
        deviceGroup_ = group("labGsGroupDevice", "gboxDevice");
        deviceType_ = new QComboBox;
        deviceType_->setObjectName(QStringLiteral("cboxWDType"));
        deviceType_->addItems(M::DeviceTypeNames());
        // activated fires only on a user choice, not on the setCurrentIndex in refresh(), so no
        // guard is needed.
        connect(deviceType_, &QComboBox::activated, this, [this](int i) { model_->SetDeviceType(i); });

        devicePages_ = new QStackedWidget;
        auto* serial = new QWidget;
        auto* serialForm = new QFormLayout(serial);
        serialForm->setContentsMargins(0, 0, 0, 0);
        serialForm->addRow(Msg("labGsSerialPort"), makeEdit(M::edWDComPort, "edWDComPort"));
        serialForm->addRow(Msg("labGsVbtAddress"), makeEdit(M::edWDAddress, "edWDAddress"));
        auto* iface = new QWidget;
        auto* ifaceForm = new QFormLayout(iface);
        ifaceForm->setContentsMargins(0, 0, 0, 0);
        interfaces_ = new QComboBox;
        interfaces_->setObjectName(QStringLiteral("cboxDSList"));
        // The interface names are read once, here; refresh() only sets the selected index.
        interfaces_->addItems(model_->InterfaceNames());
        connect(interfaces_, &QComboBox::activated, this, [this](int i) { model_->SetInterfaceIndex(i); });
        ifaceForm->addRow(Msg("labGsInterface"), interfaces_);
        auto* tcp = new QWidget;
        auto* tcpForm = new QFormLayout(tcp);
        tcpForm->setContentsMargins(0, 0, 0, 0);
        tcpForm->addRow(Msg("labGsTcpHost"), makeEdit(M::edWDIP, "edWDIP"));
        tcpForm->addRow(Msg("labGsTcpPort"), makeEdit(M::edWDTcpPort, "edWDTcpPort"));
        tcpForm->addRow(Msg("labGsVbtAddress"), makeEdit(M::edTcpWDAddress, "edTcpWDAddress"));
        // Each page is inserted at the model's device constant, so ShownDevicePage() serves
        // directly as the stack index as long as the constants are 0, 1 and 2.
        devicePages_->insertWidget(M::DeviceSerial, serial);
        devicePages_->insertWidget(M::DeviceInterface, iface);
        devicePages_->insertWidget(M::DeviceTcp, tcp);

        auto* version = new QHBoxLayout;
        version->addWidget(new QLabel(Msg("labGsVersion")));
        QLineEdit* ver = makeEdit(M::edVersion, "edVersion");
        // Read-only: the value arrives from the model, which fills it when the version is read.
        ver->setReadOnly(true);
        version->addWidget(ver, 1);
        QPushButton* readVersion = makeButton(M::buttReadVersion, "labGsCheckVersion", "buttReadVersion");
        connect(readVersion, &QPushButton::clicked, this, [this] { model_->ReadVersion(); });
        version->addWidget(readVersion);

        auto* params = new QFormLayout;
        // Long translated labels put their field on the next row instead of squeezing it.
        params->setRowWrapPolicy(QFormLayout::WrapLongRows);
        params->addRow(Msg("labGsMode"), makeEdit(M::edWDMode, "edWDMode"));
        params->addRow(wrapped(Msg("labGsInterval")), makeEdit(M::edWDInterval, "edWDInterval"));
        params->addRow(wrapped(Msg("labGsMaxErr")), makeEdit(M::edWDMaxErr, "edWDMaxErr"));
        params->addRow(wrapped(Msg("labGsPeriod")), makeEdit(M::edWDPeriod, "edWDPeriod"));
        params->addRow(Msg("labGsPhone"), makeEdit(M::edWDPhoneNum, "edWDPhoneNum"));
        auto* memo = new QPlainTextEdit;
        memo->setObjectName(QStringLiteral("memoWDSMSText"));
        memo->setTabChangesFocus(true);
        // Four text lines plus a fixed margin: a line spacing of 16 px gives 76 px.
        memo->setFixedHeight(memo->fontMetrics().lineSpacing() * 4 + 12);
        // textChanged also fires on the setPlainText in refresh(), so the guard keeps the model's
        // own text from being written back into it.
        connect(memo, &QPlainTextEdit::textChanged, this, [this, memo] {
            if (!refreshing_)
                model_->SetText(M::memoWDSMSText, memo->toPlainText());
        });
        fields_[M::memoWDSMSText] = memo;

        auto* deviceButtons = new QGridLayout;
        QPushButton* read = makeButton(M::buttReadParams, "labGsReadParams", "buttReadParams");
        QPushButton* write = makeButton(M::buttWriteParams, "labGsWriteParams", "buttWriteParams");
        QPushButton* on = makeButton(M::buttSendEnab, "labGsEnableFunction", "buttSendEnab");
        QPushButton* off = makeButton(M::buttSendDisab, "labGsDisableFunction", "buttSendDisab");
        connect(read, &QPushButton::clicked, this, [this] { model_->ReadParameters(); });
        connect(write, &QPushButton::clicked, this, [this] { model_->WriteParameters(); });
        connect(on, &QPushButton::clicked, this, [this] { model_->SetFunction(true); });
        connect(off, &QPushButton::clicked, this, [this] { model_->SetFunction(false); });
        deviceButtons->addWidget(read, 0, 0);
        deviceButtons->addWidget(write, 0, 1);
        deviceButtons->addWidget(on, 1, 0);
        deviceButtons->addWidget(off, 1, 1);

        auto* typeRow = new QFormLayout;
        typeRow->addRow(Msg("labGsDeviceType"), deviceType_);
        auto* d = new QVBoxLayout(deviceGroup_);
        d->addLayout(typeRow);
        d->addWidget(devicePages_);
        d->addLayout(version);
        d->addLayout(params);
        d->addWidget(wrapped(Msg("labGsSmsText")));
        d->addWidget(memo);
        d->addLayout(deviceButtons);
        auto* l = new QVBoxLayout(sms);
        l->addWidget(makeCheck(M::chbWDEnabled, "labGsUseDevice", "chbWDEnabled"));
        l->addWidget(deviceGroup_);
        l->addStretch();
    }

    // ---- operation
    auto* operation = new QWidget;
    {
        expertGroup_ = group("labGsGroupExpert", "gboxExpertSettings");
        auto* form = new QFormLayout;
        // These five edits form the digit-only range checked in makeEdit.
        form->addRow(Msg("labGsRepeatCmds"), makeEdit(M::edRepeatCmds, "edRepeatCmds"));
        form->addRow(Msg("labGsRepeatPolls"), makeEdit(M::edRepeatPolls, "edRepeatPolls"));
        form->addRow(Msg("labGsTO1"), makeEdit(M::edTO1, "edTO1"));
        form->addRow(Msg("labGsTO2"), makeEdit(M::edTO2, "edTO2"));
        form->addRow(Msg("labGsTO3"), makeEdit(M::edTO3, "edTO3"));
        reset_ = pushButton("labGsResetDefaults", "buttResetDefaults");
        // reset_ is not in buttons_, so refresh() never disables or hides it.
        connect(reset_, &QPushButton::clicked, this, [this] { model_->ResetVbtDefaults(); });
        auto* g = new QVBoxLayout(expertGroup_);
        g->addLayout(form);
        g->addWidget(wrapped(Msg("labGsExpertNote")));
        g->addWidget(reset_, 0, Qt::AlignLeft);
        // Changes, as the audit trail records them: why, and who signed.
        QGroupBox* audit = group("labGsGroupAudit", "gboxAudit");
        auto* reasons = new QPlainTextEdit;
        reasons->setObjectName(QStringLiteral("edReasonChoices"));
        reasons->setTabChangesFocus(true);
        reasons->setFixedHeight(reasons->fontMetrics().lineSpacing() * 4 + 12);
        // Same guard as the SMS text: refresh() writing the text must not call SetText.
        connect(reasons, &QPlainTextEdit::textChanged, this, [this, reasons] {
            if (!refreshing_)
                model_->SetText(M::edReasonChoices, reasons->toPlainText());
        });
        fields_[M::edReasonChoices] = reasons;
        auto* a = new QVBoxLayout(audit);
        a->addWidget(makeCheck(M::chbReasonRequired, "labGsReasonRequired", "chbReasonRequired"));
        a->addWidget(wrapped(Msg("labGsReasonChoices")));
        a->addWidget(reasons);
        a->addWidget(makeCheck(M::chbSignatureRequired, "labGsSignatureRequired", "chbSignatureRequired"));
        auto* l = new QVBoxLayout(operation);
        l->addWidget(makeCheck(M::chbExpertSettings, "labGsExpert", "chbExpertSettings"));
        l->addWidget(expertGroup_);
        l->addWidget(audit);
        l->addStretch();
    }

    // ---- MQTT
    auto* mqtt = new QWidget;
    {
        QGroupBox* broker = group("labGsGroupMqttBroker", "gboxMqttBroker");
        auto* form = new QFormLayout(broker);
        form->addRow(Msg("labGsMqttHost"), makeEdit(M::edMqttHost, "edMqttHost"));
        form->addRow(Msg("labGsMqttPort"), makeEdit(M::edMqttPort, "edMqttPort"));
        form->addRow(Msg("labGsMqttCAFile"), makeEdit(M::edMqttCAFile, "edMqttCAFile"));
        form->addRow(Msg("labGsMqttUser"), makeEdit(M::edMqttUser, "edMqttUser"));
        QLineEdit* password = makeEdit(M::edMqttPassword, "edMqttPassword");
        password->setEchoMode(QLineEdit::Password);
        form->addRow(Msg("labGsMqttPassword"), password);
        form->addRow(Msg("labGsMqttClientId"), makeEdit(M::edMqttClientId, "edMqttClientId"));
        QGroupBox* publishing = group("labGsGroupMqttPublishing", "gboxMqttPublishing");
        auto* pub = new QFormLayout(publishing);
        pub->addRow(Msg("labGsMqttPrefix"), makeEdit(M::edMqttPrefix, "edMqttPrefix"));
        pub->addRow(makeCheck(M::chbMqttRetain, "labGsMqttRetain", "chbMqttRetain"));
        pub->addRow(makeCheck(M::chbMqttCurrentValues, "labGsMqttCurrentValues", "chbMqttCurrentValues"));
        pub->addRow(makeCheck(M::chbMqttDiscovery, "labGsMqttDiscovery", "chbMqttDiscovery"));
        QGroupBox* relays = group("labGsGroupMqttRelays", "gboxMqttRelays");
        auto* rel = new QFormLayout(relays);
        rel->setRowWrapPolicy(QFormLayout::WrapLongRows);
        rel->addRow(makeCheck(M::chbMqttRelayControl, "labGsMqttRelayControl", "chbMqttRelayControl"));
        rel->addRow(Msg("labGsMqttRelays"), makeEdit(M::edMqttRelays, "edMqttRelays"));
        rel->addRow(wrapped(Msg("labGsMqttRelaysNote")));
        auto* l = new QVBoxLayout(mqtt);
        l->addWidget(broker);
        l->addWidget(publishing);
        l->addWidget(relays);
        l->addStretch();
    }

    // PageShown receives the tab index, so the model's page numbering must follow this order:
    // server, mail, SMS, operation, MQTT.
    pages_ = new QTabWidget;
    pages_->setObjectName(QStringLiteral("PageControl"));
    pages_->addTab(server, Msg("labGsPageServer"));
    pages_->addTab(mail, Msg("labGsPageMail"));
    pages_->addTab(sms, Msg("labGsPageSms"));
    pages_->addTab(operation, Msg("labGsPageOperation"));
    pages_->addTab(mqtt, Msg("labGsPageMqtt"));
    connect(pages_, &QTabWidget::currentChanged, this, [this](int page) { model_->PageShown(page); });

    QPushButton* save = makeButton(M::btSaveChanges, "labGsSave", "btSaveChanges");
    // Save is registered in buttons_, so the model can disable or hide it.
    connect(save, &QPushButton::clicked, this, [this] { model_->Save(); });
    exit_ = pushButton("labGsExit", "btExit");
    // Exit goes through exitClicked, so the model can keep the window open.
    connect(exit_, &QPushButton::clicked, this, &GeneralSettingsWindow::exitClicked);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(save);
    bottom->addWidget(exit_);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(pages_);
    layout->addLayout(bottom);
    resize(620, 640);

    // Connected before the first refresh, so every later model change redraws the window.
    connect(model_.get(), &M::changed, this, &GeneralSettingsWindow::refresh);
    // The first fill; the minimum widths set next depend on the texts it puts into the template
    // edits.
    refresh();
    // The template paths show whole at the window's first size (the window grows for a
    // long installation folder, up to a sensible width).
    for (M::Field f : {M::edHTMLPageTemp, M::edHTMLLineTemp})
        if (QLineEdit* e = lineEdit(f))
            e->setMinimumWidth(std::min(760, e->fontMetrics().horizontalAdvance(e->text()) + 24));
    // The skin manager is registered last, after the whole widget tree exists.
    RegisterSkinManager(this, skins);
}

GeneralSettingsWindow::~GeneralSettingsWindow()
{
    // Disconnects first, since model_ is destroyed only after this body, and a changed signal then
    // must not reach refresh() on a half-destroyed window.
    disconnect(model_.get(), nullptr, this, nullptr);
    // An override cursor still pushed by refresh() is popped here, so the application cursor does
    // not stay busy.
    if (cursorBusy_)
        QApplication::restoreOverrideCursor();
    if (progress_)
        progress_->close();
}

void GeneralSettingsWindow::refresh()
{
    const M& m = *model_;
    // The guard spans the whole widget pass, so no set call below echoes back into the model.
    refreshing_ = true;
    for (int i = 0; i < M::FieldCount; ++i) {
        const auto f = M::Field(i);
        QWidget* w = fields_[f];
        // Fields with no widget in this window are skipped.
        if (!w)
            continue;
        if (auto* e = qobject_cast<QLineEdit*>(w)) {
            // Set only when the text differs, so a model change does not reset the cursor of the
            // edit being typed in.
            if (e->text() != m.Text(f))
                e->setText(m.Text(f));
        } else if (auto* p = qobject_cast<QPlainTextEdit*>(w)) {
            if (p->toPlainText() != m.Text(f)) {
                p->setPlainText(m.Text(f));
                // The cursor goes to the end after a replaced text.
                p->moveCursor(QTextCursor::End);
            }
        }
        w->setEnabled(m.FieldEnabled(f));
    }
    for (int i = 0; i < M::CheckCount; ++i) {
        // Every index from 0 to CheckCount and ButtonCount needs a widget; the constructor must
        // create each one.
        checks_[i]->setChecked(m.Checked(M::Check(i)));
        checks_[i]->setEnabled(m.CheckEnabled(M::Check(i)));
    }
    for (int i = 0; i < M::ButtonCount; ++i) {
        buttons_[i]->setEnabled(m.ButtonEnabled(M::Button(i)));
        buttons_[i]->setVisible(m.ButtonVisible(M::Button(i)));
    }
    // setCurrentIndex does not emit activated, so this causes no model call.
    deviceType_->setCurrentIndex(m.DeviceType());
    deviceType_->setEnabled(m.DeviceTypeEnabled());
    interfaces_->setCurrentIndex(m.InterfaceIndex());
    interfaces_->setEnabled(m.InterfaceListEnabled());
    devicePages_->setCurrentIndex(m.ShownDevicePage());
    expertGroup_->setVisible(m.ExpertGroupVisible());
    refreshing_ = false;

    // The cursor changes only when Busy flips, keeping set and restore paired: two refreshes while
    // busy push the override once.
    if (m.Busy() != cursorBusy_) {
        cursorBusy_ = m.Busy();
        if (cursorBusy_)
            QApplication::setOverrideCursor(Qt::WaitCursor);
        else
            QApplication::restoreOverrideCursor();
    }
    // The progress window is created on the first refresh with an active write, updated on later
    // ones and closed when the write ends.
    if (m.WriteProgressActive()) {
        if (!progress_)
            progress_ = ShowProgress(time_, Msg("labSavingParameters"), Msg("msgSavingParameters"), 6, 0, false, this);
        // The position is copied from the model before the window redraws.
        progress_->model().position = m.WriteProgressPosition();
        progress_->refresh();
    } else if (progress_) {
        progress_->close();
    }
}

void GeneralSettingsWindow::openPasswordDialog()
{
    // Opened with the model's current values; the model changes only if the dialog is accepted.
    SmtpPasswordDialog d(model_->SmtpUsername(), model_->SmtpPassword(), this);
    // The dialog gets the same skin handling as this window.
    RegisterSkinManager(&d, skins_);
    if (d.exec() == QDialog::Accepted)
        model_->PasswordDialogAccepted(d.usernameEdit()->text(), d.passwordEdit()->text());
}

void GeneralSettingsWindow::exitClicked()
{
    // If Exit() returns false, the window stays open.
    if (model_->Exit())
        accept();
}

} // namespace cvx
