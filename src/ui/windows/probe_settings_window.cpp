/*
 * Edits interface and sensor rows held by ProbeSettingsModel in a modal two-tab dialog, with a
 * small DsDetailsWindow that shows a DS block report or asks for confirmation of a text. The
 * window fills the model's Ui callbacks so model operations can open and step a progress window,
 * set a busy cursor and use the details dialog; the destructor empties them again. Data flows from
 * model to widgets in refreshInterface, refreshSensor and refreshDevice, which raise filling_ so
 * that programmatic changes are not sent back. User edits flow the other way through EditInterface
 * and EditSensor, keyed by field name. RunProbeSettings opens the model, runs the dialog and
 * returns the model's SettingsChanged flag; leaving goes through leave(), where the model may
 * refuse.
 */
#include "probe_settings_window.h"

#include "progress_window.h"

#include "devproto/ds_block.h"
#include "ui/models/probe_settings.h"
#include "ui/models/progress.h"
#include "shell/catalogue.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

namespace cvx {

namespace {

// Intervals fill both the polling-interval and recording-rate combos; both are editable, so other
// values can be typed.
const QList<int> Intervals{200, 1000, 2000, 5000, 10000, 30000, 60000, 120000};
const QList<int> Shifts{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 16, 18, 20};
// The amplitudes appear in exactly this order, unsorted.
const QList<double> Amps{1, 1.5, 2, 2.5, 3, 0.5, 0.33, 0};

// A combo box whose items carry their value; an edited value not in the list is shown
// as typed.
QComboBox* valueCombo(const QString& name, bool editable)
{
    auto* c = new QComboBox;
    c->setObjectName(name);
    c->setEditable(editable);
    return c;
}

void selectData(QComboBox* c, const QVariant& v)
{
    // The loop does not break, so when several items match, the last one is selected.
    int i = -1;
    for (int k = 0; k < c->count(); ++k)
        if (c->itemData(k).toString() == v.toString() || (v.canConvert<double>() && c->itemData(k).toDouble() == v.toDouble() && !v.isNull()))
            i = k;
    // Index -1 leaves a non-editable combo with nothing selected. In an editable combo the value
    // is typed into the edit field instead: a polling interval of 1500 shows as "1500", and null
    // shows empty.
    c->setCurrentIndex(i);
    if (i < 0 && c->isEditable())
        c->setEditText(v.isNull() ? QString() : v.toString());
}

QLineEdit* edit(const QString& name)
{
    auto* e = new QLineEdit;
    e->setObjectName(name);
    return e;
}

QPushButton* button(const QString& name, const QString& text)
{
    auto* b = new QPushButton(text);
    b->setObjectName(name);
    return b;
}

QCheckBox* check(const QString& name, const QString& text)
{
    auto* c = new QCheckBox(text);
    c->setObjectName(name);
    return c;
}

QVariant numberOrNull(const QString& text)
{
    bool ok = false;
    // The text is trimmed and must parse as a whole integer; empty text, "12a" or "1.5" give a
    // null QVariant, so clearing a field stores null rather than 0.
    const qlonglong v = text.trimmed().toLongLong(&ok);
    return ok ? QVariant(v) : QVariant();
}

QTableView* listView(QAbstractItemModel* m, const QString& name)
{
    auto* v = new QTableView;
    v->setObjectName(name);
    v->setModel(m);
    v->setSelectionBehavior(QAbstractItemView::SelectRows);
    v->setSelectionMode(QAbstractItemView::SingleSelection);
    // Rows are never edited in the table; all changes go through the form fields.
    v->setEditTriggers(QAbstractItemView::NoEditTriggers);
    v->verticalHeader()->hide();
    v->verticalHeader()->setDefaultSectionSize(20);
    v->horizontalHeader()->setStretchLastSection(true);
    // Clickable headers feed the sort handlers connected in each tab.
    v->horizontalHeader()->setSectionsClickable(true);
    v->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return v;
}

} // namespace

// ------------------------------------------------------------------ DsDetailsWindow

DsDetailsWindow::DsDetailsWindow(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(Msg("labDSReadParamsPrBarLabel"));
    setObjectName(QStringLiteral("dsDetails"));
    auto* l = new QVBoxLayout(this);
    text_ = new QPlainTextEdit;
    text_->setReadOnly(true);
    text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    text_->setLineWrapMode(QPlainTextEdit::NoWrap);
    l->addWidget(text_);
    auto* row = new QHBoxLayout;
    row->addStretch();
    ok_ = button(QStringLiteral("ok"), Msg("labPsDetailsOk"));
    cancel_ = button(QStringLiteral("cancel"), Msg("labPsDetailsCancel"));
    row->addWidget(ok_);
    row->addWidget(cancel_);
    l->addLayout(row);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    resize(720, 560);
}

void DsDetailsWindow::SetBlock(const QByteArray& block)
{
    // \r\n pairs become single \n before display, so each line break appears once.
    text_->setPlainText(dsblock::ReportText(block).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
}

void DsDetailsWindow::ShowDetails(const QByteArray& block)
{
    // For showing only: Cancel is hidden, so OK is the one button, and exec blocks until the
    // dialog closes.
    SetBlock(block);
    cancel_->hide();
    exec();
}

bool DsDetailsWindow::ConfirmText(const QString& text)
{
    text_->setPlainText(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    // Cancel is shown again because an earlier ShowDetails may have hidden it; the result is true
    // only when OK closes the dialog.
    cancel_->show();
    return exec() == QDialog::Accepted;
}

// ------------------------------------------------------------------ ProbeSettingsWindow

ProbeSettingsWindow::ProbeSettingsWindow(ProbeSettingsModel& model, TimeService& time, QWidget* parent)
    : QDialog(parent), model_(model), time_(time), details_(std::make_unique<DsDetailsWindow>(this))
{
    setObjectName(QStringLiteral("probeSettings"));
    setWindowTitle(Msg("labPsCaption"));
    // The widgets must exist before the callbacks, connections and refreshes below use them.
    build();

    ProbeSettingsUi& ui = model_.Ui;
    // A new request closes any open progress window first. The destroyed connection resets
    // progress_ to null when that window goes away, which is why every other callback checks for
    // null.
    ui.showProgress = [this](const QString& caption, const QString& text, int max) {
        if (progress_)
            progress_->close();
        progress_ = ShowProgress(time_, caption, text, max, 0, false, this);
        connect(progress_, &QObject::destroyed, this, [this] { progress_ = nullptr; });
    };
    ui.progressPosition = [this](int p) {
        if (progress_) {
            // The position is written into the progress window's model, then refresh repaints it.
            progress_->model().position = p;
            progress_->refresh();
        }
    };
    ui.progressStep = [this] {
        if (progress_)
            progress_->model().StepBy(1);
    };
    ui.closeProgress = [this] {
        if (progress_)
            progress_->close();
    };
    ui.setBusy = [this](bool busy, bool disable) {
        // QApplication keeps override cursors as a stack; waitCursor_ records whether this window
        // pushed one, so repeated busy(true) calls push once and a single busy(false) pops it.
        if (busy != waitCursor_) {
            if (busy)
                QApplication::setOverrideCursor(Qt::WaitCursor);
            else
                QApplication::restoreOverrideCursor();
            waitCursor_ = busy;
        }
        // The window is disabled only when the operation is busy and asks for disabling;
        // busy(false) always enables it again.
        setEnabled(!(busy && disable));
    };
    ui.showDetails = [this](const QByteArray& block) { details_->ShowDetails(block); };
    // copyToDetails fills the details text without opening the dialog.
    ui.copyToDetails = [this](const QByteArray& block) { details_->SetBlock(block); };
    ui.confirmText = [this](const QString& text) { return details_->ConfirmText(text); };

    connect(&model_, &ProbeSettingsModel::interfaceShown, this, &ProbeSettingsWindow::refreshInterface);
    connect(&model_, &ProbeSettingsModel::sensorShown, this, &ProbeSettingsWindow::refreshSensor);
    connect(&model_, &ProbeSettingsModel::viewChanged, this, &ProbeSettingsWindow::refreshDevice);
    connect(&model_, &ProbeSettingsModel::saveEnabledChanged, this, [this](bool on) {
        saveIface_->setEnabled(on);
        saveSensor_->setEnabled(on);
    });
    // The combos must hold their entries before refreshing can select the rows' values in them.
    fillChoices();
    setEditable();
    // The initial state is set by hand because saveEnabledChanged reports only changes.
    saveIface_->setEnabled(model_.SaveEnabled());
    saveSensor_->setEnabled(model_.SaveEnabled());
    refreshInterface();
    refreshSensor();
    resize(900, 640);
}

ProbeSettingsWindow::~ProbeSettingsWindow()
{
    // The model is closed and its callbacks emptied, so it can no longer call into this destroyed
    // window; a wait cursor still pushed by this window is popped.
    model_.Close();
    model_.Ui = {};
    if (waitCursor_)
        QApplication::restoreOverrideCursor();
}

// Controls are found by the object names given in build, which are unique within the window.
QWidget* ProbeSettingsWindow::findControl(const QString& name) const { return findChild<QWidget*>(name); }

void ProbeSettingsWindow::build()
{
    auto* l = new QVBoxLayout(this);
    tabs_ = new QTabWidget;
    tabs_->setObjectName(QStringLiteral("tabs"));
    tabs_->addTab(buildInterfaceTab(), Msg("labPsTabIntf"));
    tabs_->addTab(buildSensorTab(), Msg("labPsTabSensor"));
    l->addWidget(tabs_);
    // Tab 0 is interfaces and tab 1 sensors; the model is told which side is active.
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int i) {
        if (i == 0)
            model_.ShowInterface();
        else
            model_.ShowSensor();
    });
}

QWidget* ProbeSettingsWindow::buildInterfaceTab()
{
    auto* page = new QWidget;
    auto* outer = new QHBoxLayout(page);

    auto* left = new QVBoxLayout;
    ifaceList_ = listView(&model_.InterfaceList(), QStringLiteral("interfaceList"));
    // The first column is 40 pixels wide, and the last stretches to fill the table.
    ifaceList_->setColumnWidth(0, 40);
    left->addWidget(ifaceList_, 1);
    newIface_ = button(QStringLiteral("newInterface"), Msg("labPsNewIntf"));
    delIface_ = button(QStringLiteral("deleteInterface"), Msg("labPsDeleteIntf"));
    saveIface_ = button(QStringLiteral("saveInterface"), Msg("labPsSaveIntf"));
    exitIface_ = button(QStringLiteral("exitInterface"), Msg("labPsExitIntf"));
    for (QPushButton* b : {newIface_, delIface_, saveIface_, exitIface_})
        left->addWidget(b);
    auto* leftBox = new QWidget;
    leftBox->setLayout(left);
    // Both tabs use a fixed 250-pixel left column, so the form group takes all extra width.
    leftBox->setFixedWidth(250);
    outer->addWidget(leftBox);

    ifaceGroup_ = new QGroupBox(Msg("labPsIntfGroup"));
    ifaceGroup_->setObjectName(QStringLiteral("interfaceGroup"));
    auto* g = new QVBoxLayout(ifaceGroup_);
    auto* formBox = new QWidget;
    auto* form = new QFormLayout(formBox);
    form->setContentsMargins(0, 0, 0, 0);
    ifaceName_ = edit(QStringLiteral("interfaceName"));
    serverType_ = valueCombo(QStringLiteral("serverType"), false);
    protocol_ = valueCombo(QStringLiteral("protocol"), false);
    pollInterval_ = valueCombo(QStringLiteral("pollingInterval"), true);
    // Each item's text is the number and its data the same int, which selectData matches against
    // the row's value.
    for (int v : Intervals)
        pollInterval_->addItem(QString::number(v), v);
    form->addRow(Msg("labPsIntfName"), ifaceName_);
    form->addRow(Msg("labPsIntfType"), serverType_);
    protocolLabel_ = new QLabel(Msg("labPsProtocol"));
    form->addRow(protocolLabel_, protocol_);
    pollLabel_ = new QLabel(Msg("labPsPollInterval"));
    form->addRow(pollLabel_, pollInterval_);
    ifaceUsed_ = check(QStringLiteral("interfaceUsed"), Msg("labPsIsUsed"));
    relayLines_ = check(QStringLiteral("relayLines"), Msg("labPsRelayLines"));
    auto* checks = new QHBoxLayout;
    checks->addWidget(ifaceUsed_);
    checks->addWidget(relayLines_);
    checks->addStretch();
    form->addRow(checks);
    g->addWidget(formBox);

    auto* comm = new QGroupBox(Msg("labPsCommGroup"));
    auto* cl = new QVBoxLayout(comm);
    auto* vbtRow = new QHBoxLayout;
    vbtAddressLabel_ = new QLabel(Msg("labPsVbtAddress"));
    vbtAddress_ = edit(QStringLiteral("vbtAddress"));
    vbtAddress_->setToolTip(Msg("labPsVbtAddressHint"));
    vbtAddress_->setMaximumWidth(80);
    vbtRow->addWidget(vbtAddressLabel_);
    vbtRow->addWidget(vbtAddress_);
    vbtRow->addStretch();
    cl->addLayout(vbtRow);
    // Page 0 is the network fields and page 1 the serial fields; refreshInterface chooses between
    // them through v.serialPage.
    commPages_ = new QStackedWidget;
    commPages_->setObjectName(QStringLiteral("commPages"));
    auto* net = new QWidget;
    auto* nf = new QFormLayout(net);
    nf->setContentsMargins(0, 0, 0, 0);
    ip_ = edit(QStringLiteral("ip"));
    tcpPort_ = edit(QStringLiteral("tcpPort"));
    nf->addRow(Msg("labPsIp"), ip_);
    nf->addRow(Msg("labPsTcpPort"), tcpPort_);
    auto* ser = new QWidget;
    auto* sf = new QFormLayout(ser);
    sf->setContentsMargins(0, 0, 0, 0);
    serialPort_ = edit(QStringLiteral("serialPort"));
    baud_ = edit(QStringLiteral("baudrate"));
    sf->addRow(Msg("labPsSerialPort"), serialPort_);
    sf->addRow(Msg("labPsBaudrate"), baud_);
    commPages_->addWidget(net);
    commPages_->addWidget(ser);
    cl->addWidget(commPages_);
    // The pages are as tall as their rows; the group does not take the free space.
    commPages_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    comm->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    g->addWidget(comm);

    ifaceDevice_ = new QGroupBox(Msg("labPsDeviceGroup"));
    ifaceDevice_->setObjectName(QStringLiteral("interfaceDevice"));
    auto* dl = new QVBoxLayout(ifaceDevice_);
    // Page 0 is the logger page and page 1 the SNMP page, chosen in refreshInterface from
    // v.devicePage.
    devicePages_ = new QStackedWidget;
    devicePages_->setObjectName(QStringLiteral("devicePages"));
    auto* vbt = new QWidget;
    auto* vl = new QVBoxLayout(vbt);
    vl->setContentsMargins(0, 0, 0, 0);
    auto* verRow = new QHBoxLayout;
    loggerVersion_ = edit(QStringLiteral("loggerVersion"));
    // The version is filled by refreshDevice from the model's view and cannot be typed.
    loggerVersion_->setReadOnly(true);
    readParams_ = button(QStringLiteral("readParameters"), Msg("labPsCheck"));
    verRow->addWidget(new QLabel(Msg("labPsVersion")));
    verRow->addWidget(loggerVersion_, 1);
    verRow->addWidget(readParams_);
    vl->addLayout(verRow);
    paramPanel_ = new QWidget;
    paramPanel_->setObjectName(QStringLiteral("parameterPanel"));
    auto* pl = new QGridLayout(paramPanel_);
    pl->setContentsMargins(0, 0, 0, 0);
    pollSeconds_ = edit(QStringLiteral("loggerPollSeconds"));
    pollSeconds_->setMaximumWidth(80);
    clock_ = edit(QStringLiteral("loggerClock"));
    // The clock is display-only; setClock_ asks the model to set the device clock.
    clock_->setReadOnly(true);
    setClock_ = button(QStringLiteral("setClock"), Msg("labPsSetClock"));
    pl->addWidget(new QLabel(Msg("labPsLoggerPoll")), 0, 0);
    pl->addWidget(pollSeconds_, 0, 1);
    pl->addWidget(new QLabel(Msg("labPsDateTime")), 1, 0);
    pl->addWidget(clock_, 1, 1);
    pl->addWidget(setClock_, 1, 2);
    erase_ = button(QStringLiteral("eraseLogger"), Msg("labPsErase"));
    syncSensors_ = button(QStringLiteral("syncSensors"), Msg("labPsSyncSensors"));
    syncEvents_ = button(QStringLiteral("syncEvents"), Msg("labPsSyncEvents"));
    pl->addWidget(erase_, 2, 0, 1, 3);
    pl->addWidget(syncSensors_, 3, 0, 1, 3);
    pl->addWidget(syncEvents_, 4, 0, 1, 3);
    vl->addWidget(paramPanel_);
    auto* snmp = new QWidget;
    auto* snl = new QVBoxLayout(snmp);
    snl->setContentsMargins(0, 0, 0, 0);
    auto* oidRow = new QHBoxLayout;
    snmpOid_ = edit(QStringLiteral("snmpOid"));
    saveOid_ = button(QStringLiteral("saveOid"), Msg("labPsSaveSetting"));
    oidRow->addWidget(new QLabel(Msg("labPsSysObjectId")));
    oidRow->addWidget(snmpOid_, 1);
    oidRow->addWidget(saveOid_);
    snl->addLayout(oidRow);
    auto* note = new QLabel(Msg("labPsSnmpNote"));
    note->setWordWrap(true);
    snl->addWidget(note);
    snl->addStretch();
    devicePages_->addWidget(vbt);
    devicePages_->addWidget(snmp);
    dl->addWidget(devicePages_);
    g->addWidget(ifaceDevice_);

    ifaceSensorsPanel_ = new QWidget;
    auto* sp = new QVBoxLayout(ifaceSensorsPanel_);
    sp->setContentsMargins(0, 0, 0, 0);
    sp->setSpacing(2);
    auto* head = new QHBoxLayout;
    head->addWidget(new QLabel(Msg("labPsIntfSensors")));
    head->addStretch();
    enlarge_ = button(QStringLiteral("enlarge"), QStringLiteral(">>"));
    enlarge_->setFixedWidth(40);
    head->addWidget(enlarge_);
    sp->addLayout(head);
    ifaceSensors_ = listView(&model_.InterfaceSensorList(), QStringLiteral("interfaceSensors"));
    sp->addWidget(ifaceSensors_);
    // At first the list is hidden and the strip is capped at 27 pixels, so only the header with
    // ">>" shows.
    ifaceSensors_->hide();
    ifaceSensorsPanel_->setMaximumHeight(27);
    // Free space goes above the strip, or to the list while it is enlarged.
    auto* spacer = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding);
    g->addItem(spacer);
    g->addWidget(ifaceSensorsPanel_);
    outer->addWidget(ifaceGroup_, 1);

    // Wiring: clicks and edits go to the model.
    connect(ifaceList_, &QTableView::clicked, this, [this](const QModelIndex& i) { model_.SelectInterface(i.row()); });
    connect(ifaceList_->horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this](int c) { model_.SortInterfaces(c); refreshInterface(); });
    // A new interface changes the interface choices offered on the sensor tab, so the choices are
    // refilled and the sensor side is shown again.
    connect(newIface_, &QPushButton::clicked, this, [this] { model_.NewInterface(); fillChoices(); refreshSensor(); });
    connect(delIface_, &QPushButton::clicked, this, [this] { model_.DeleteInterface(); fillChoices(); });
    connect(saveIface_, &QPushButton::clicked, this, [this] { model_.Save(); fillChoices(); });
    connect(exitIface_, &QPushButton::clicked, this, &ProbeSettingsWindow::leave);
    // textEdited fires only for typing, not for setText; number fields are parsed by numberOrNull.
    // field points to a string literal, so capturing the pointer stays valid.
    const auto onEdit = [this](QLineEdit* e, const char* field, bool number) {
        connect(e, &QLineEdit::textEdited, this, [this, field, number](const QString& t) {
            if (!filling_)
                model_.EditInterface(QString::fromLatin1(field), number ? numberOrNull(t) : QVariant(t));
        });
    };
    onEdit(ifaceName_, "Probe_type_name", false);
    onEdit(ip_, "IP", false);
    // The TCP and serial fields both write Port; refreshInterface shows the same stored value in
    // both, and only one page is visible.
    onEdit(tcpPort_, "Port", true);
    onEdit(serialPort_, "Port", true);
    onEdit(baud_, "Baudrate", true);
    onEdit(vbtAddress_, "Probe_type_address", true);
    // editTextChanged also fires when selectData or a refill changes the text, so the filling_
    // guard keeps refreshes from writing back. Typed text is stored as an integer, or as null when
    // it is not one.
    connect(pollInterval_, &QComboBox::editTextChanged, this, [this](const QString& t) {
        if (!filling_)
            model_.EditInterface(QStringLiteral("Polling_interval"), numberOrNull(t));
    });
    // toggled also fires on setChecked during refresh, which filling_ blocks; the field is stored
    // as 1 or 0.
    connect(ifaceUsed_, &QCheckBox::toggled, this, [this](bool on) {
        if (!filling_)
            model_.EditInterface(QStringLiteral("Is_used"), on ? 1 : 0);
    });
    connect(relayLines_, &QCheckBox::toggled, this, [this](bool on) {
        if (!filling_)
            model_.EditInterface(QStringLiteral("Relekezeles"), on ? 1 : 0);
    });
    // activated fires only for a user's choice. The interface type drives which pages, rows and
    // groups are shown, so the window refreshes right after the model takes the new type.
    connect(serverType_, &QComboBox::activated, this, [this](int i) {
        model_.ChooseInterfaceType(serverType_->itemData(i).toInt());
        refreshInterface();
    });
    connect(protocol_, &QComboBox::activated, this,
            [this](int i) { model_.ChooseProtocol(protocol_->itemData(i).toInt()); });
    connect(readParams_, &QPushButton::clicked, this, [this] { model_.ReadLoggerParameters(); });
    connect(setClock_, &QPushButton::clicked, this, [this] { model_.SetLoggerClock(); });
    connect(erase_, &QPushButton::clicked, this, [this] { model_.EraseLogger(); });
    connect(syncSensors_, &QPushButton::clicked, this, [this] { model_.SyncSensors(); });
    connect(syncEvents_, &QPushButton::clicked, this, [this] { model_.SyncEvents(); });
    // Poll seconds and the OID go to the model as raw text through their own setters rather than
    // EditInterface.
    connect(pollSeconds_, &QLineEdit::textEdited, this, [this](const QString& t) { model_.SetPollSecondsText(t); });
    connect(snmpOid_, &QLineEdit::textEdited, this, [this](const QString& t) { model_.SetSnmpOidText(t); });
    connect(saveOid_, &QPushButton::clicked, this, [this] { model_.SaveSnmpOid(); });
    // The button's own text serves as the state: ">>" means collapsed. refreshInterface also reads
    // it, to hide the device group while the list is enlarged.
    connect(enlarge_, &QPushButton::clicked, this, [this, formBox, comm, spacer, g] {
        // ">>" gives the sensor list the whole group; "<<" puts it back as a strip below.
        const bool enlarge = enlarge_->text() == QLatin1String(">>");
        formBox->setVisible(!enlarge);
        comm->setVisible(!enlarge);
        ifaceSensors_->setVisible(enlarge);
        // QWIDGETSIZE_MAX removes the 27-pixel cap so the strip can grow to the list's height.
        ifaceSensorsPanel_->setMaximumHeight(enlarge ? QWIDGETSIZE_MAX : 27);
        // A fixed spacer gives the freed space to the list; invalidate makes the layout take the
        // spacer's new policy into account.
        spacer->changeSize(0, 0, QSizePolicy::Minimum, enlarge ? QSizePolicy::Fixed : QSizePolicy::Expanding);
        g->invalidate();
        enlarge_->setText(enlarge ? QStringLiteral("<<") : QStringLiteral(">>"));
        refreshInterface();
    });
    return page;
}

QWidget* ProbeSettingsWindow::buildSensorTab()
{
    auto* page = new QWidget;
    auto* outer = new QHBoxLayout(page);
    auto* left = new QVBoxLayout;
    sensorList_ = listView(&model_.SensorList(), QStringLiteral("sensorList"));
    sensorList_->setColumnWidth(0, 40);
    left->addWidget(sensorList_, 1);
    newSensor_ = button(QStringLiteral("newSensor"), Msg("labPsNewSensor"));
    delSensor_ = button(QStringLiteral("deleteSensor"), Msg("labPsDeleteSensor"));
    saveSensor_ = button(QStringLiteral("saveSensor"), Msg("labPsSaveSensor"));
    exitSensor_ = button(QStringLiteral("exitSensor"), Msg("labPsExitSensor"));
    for (QPushButton* b : {newSensor_, delSensor_, saveSensor_, exitSensor_})
        left->addWidget(b);
    auto* leftBox = new QWidget;
    leftBox->setLayout(left);
    leftBox->setFixedWidth(250);
    outer->addWidget(leftBox);

    sensorGroup_ = new QGroupBox(Msg("labPsSensorGroup"));
    sensorGroup_->setObjectName(QStringLiteral("sensorGroup"));
    auto* g = new QVBoxLayout(sensorGroup_);
    auto* form = new QFormLayout;
    sensorName_ = edit(QStringLiteral("sensorName"));
    sensorType_ = valueCombo(QStringLiteral("sensorType"), false);
    recordingRate_ = valueCombo(QStringLiteral("recordingRate"), true);
    recordingRate_->setToolTip(Msg("labPsRecordingRateHint"));
    for (int v : Intervals)
        recordingRate_->addItem(QString::number(v), v);
    sensorIface_ = valueCombo(QStringLiteral("sensorInterface"), false);
    sensorAddress_ = edit(QStringLiteral("sensorAddress"));
    sensorAddress_->setToolTip(Msg("labPsSensorAddressHint"));
    relayNumber_ = valueCombo(QStringLiteral("relayNumber"), false);
    // Relay numbers are offered as 1 to 8.
    for (int v = 1; v <= 8; ++v)
        relayNumber_->addItem(QString::number(v), v);
    graphShift_ = valueCombo(QStringLiteral("graphShift"), false);
    for (int v : Shifts)
        graphShift_->addItem(QString::number(v), v);
    graphAmp_ = valueCombo(QStringLiteral("graphAmp"), false);
    // Texts follow the locale, so 1.5 shows as "1,5" where the comma is the decimal sign; the data
    // stays the double.
    for (double v : Amps)
        graphAmp_->addItem(QLocale().toString(v), v);
    form->addRow(Msg("labPsSensorName"), sensorName_);
    form->addRow(Msg("labPsSensorType"), sensorType_);
    form->addRow(Msg("labPsRecordingRate"), recordingRate_);
    form->addRow(Msg("labPsSensorIntf"), sensorIface_);
    form->addRow(Msg("labPsSensorAddress"), sensorAddress_);
    relayNumberLabel_ = new QLabel(Msg("labPsRelayNumber"));
    form->addRow(relayNumberLabel_, relayNumber_);
    form->addRow(Msg("labPsGraphShift"), graphShift_);
    form->addRow(Msg("labPsGraphAmp"), graphAmp_);
    sensorUsed_ = check(QStringLiteral("sensorUsed"), Msg("labPsIsUsed"));
    invertRelay_ = check(QStringLiteral("invertRelay"), Msg("labPsInvertRelay"));
    auto* checks = new QHBoxLayout;
    checks->addWidget(sensorUsed_);
    checks->addWidget(invertRelay_);
    checks->addStretch();
    form->addRow(checks);
    g->addLayout(form);

    dacPanel_ = new QWidget;
    dacPanel_->setObjectName(QStringLiteral("dacPanel"));
    auto* dg = new QGridLayout(dacPanel_);
    dg->setContentsMargins(0, 0, 0, 0);
    dac1_ = valueCombo(QStringLiteral("dac1Sensor"), false);
    dac2_ = valueCombo(QStringLiteral("dac2Sensor"), false);
    dac1Start_ = edit(QStringLiteral("dac1Start"));
    dac1End_ = edit(QStringLiteral("dac1End"));
    dac2Start_ = edit(QStringLiteral("dac2Start"));
    dac2End_ = edit(QStringLiteral("dac2End"));
    int r = 0;
    // Each DAC takes two grid rows, a selector and then a start–end range, so r steps by 2 and the
    // second DAC occupies rows 2 and 3.
    for (auto [combo, start, end, key] : {std::tuple{dac1_, dac1Start_, dac1End_, "labPsDac1"},
                                          std::tuple{dac2_, dac2Start_, dac2End_, "labPsDac2"}}) {
        dg->addWidget(new QLabel(Msg(key)), r, 0);
        dg->addWidget(combo, r, 1, 1, 3);
        dg->addWidget(new QLabel(Msg("labPsDacRange")), r + 1, 0);
        dg->addWidget(start, r + 1, 1);
        dg->addWidget(new QLabel(QStringLiteral("–")), r + 1, 2);
        dg->addWidget(end, r + 1, 3);
        r += 2;
    }
    g->addWidget(dacPanel_);

    sensorDevice_ = new QGroupBox(Msg("labPsDeviceGroup"));
    sensorDevice_->setObjectName(QStringLiteral("sensorDevice"));
    auto* sd = new QVBoxLayout(sensorDevice_);
    auto* verRow = new QHBoxLayout;
    // The device's answer is a long line (texts, date, project, kind, buffers, name...):
    // it wraps in a field of its own rather than running out of a one-line box.
    sensorVersion_ = new QLabel;
    sensorVersion_->setObjectName(QStringLiteral("sensorVersion"));
    sensorVersion_->setWordWrap(true);
    sensorVersion_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    sensorVersion_->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    // A device's full description (version, project, kind, buffers, name, firmware state,
    // CPU, voltage) takes three lines at the window's default width.
    sensorVersion_->setMinimumHeight(3 * sensorVersion_->fontMetrics().lineSpacing() + 8);
    // An Ignored horizontal policy lets long text wrap inside the available width instead of
    // widening the window.
    sensorVersion_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    checkSensor_ = button(QStringLiteral("checkSensor"), Msg("labPsCheck"));
    verRow->addWidget(new QLabel(Msg("labPsVersion")));
    verRow->addWidget(sensorVersion_, 1);
    verRow->addWidget(checkSensor_);
    sd->addLayout(verRow);
    auto* note = new QLabel(Msg("labPsCalibNote"));
    note->setWordWrap(true);
    sd->addWidget(note);
    calibrate_ = button(QStringLiteral("calibrate"), Msg("labPsCalibrate"));
    sd->addWidget(calibrate_, 0, Qt::AlignLeft);
    g->addWidget(sensorDevice_);
    g->addStretch();
    outer->addWidget(sensorGroup_, 1);

    connect(sensorList_, &QTableView::clicked, this, [this](const QModelIndex& i) { model_.SelectSensor(i.row()); });
    connect(sensorList_->horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this](int c) { model_.SortSensors(c); refreshSensor(); });
    // Adding or deleting a sensor changes the interface tab's sensor list, so that side is
    // refreshed.
    connect(newSensor_, &QPushButton::clicked, this, [this] { model_.NewSensor(); refreshInterface(); });
    connect(delSensor_, &QPushButton::clicked, this, [this] { model_.DeleteSensor(); refreshInterface(); });
    // Saving may change names that the interface choices display, so the choices are refilled.
    connect(saveSensor_, &QPushButton::clicked, this, [this] { model_.Save(); fillChoices(); });
    connect(exitSensor_, &QPushButton::clicked, this, &ProbeSettingsWindow::leave);
    const auto onEdit = [this](QLineEdit* e, const char* field, bool number) {
        connect(e, &QLineEdit::textEdited, this, [this, field, number](const QString& t) {
            if (filling_)
                return;
            // Text fields keep the raw string. Number fields try a locale double first ("2,5"
            // gives 2.5 under a comma locale), then an integer, and otherwise store null.
            QVariant v(t);
            if (number) {
                bool ok = false;
                const double d = QLocale().toDouble(t.trimmed(), &ok);
                v = ok ? QVariant(d) : numberOrNull(t);
            }
            model_.EditSensor(QString::fromLatin1(field), v);
        });
    };
    onEdit(sensorName_, "Probe_name", false);
    onEdit(sensorAddress_, "Probe_address", true);
    onEdit(dac1Start_, "dac1_interval_start", true);
    onEdit(dac1End_, "dac1_interval_end", true);
    onEdit(dac2Start_, "dac2_interval_start", true);
    onEdit(dac2End_, "dac2_interval_end", true);
    // The recording rate accepts integers only; anything else becomes null.
    connect(recordingRate_, &QComboBox::editTextChanged, this, [this](const QString& t) {
        if (!filling_)
            model_.EditSensor(QStringLiteral("Recording_rate"), numberOrNull(t));
    });
    const auto onChoice = [this](QComboBox* c, const char* field) {
        // The chosen item's data is stored as it is: an int for relay, shift, interface and DAC
        // ids, and a double for the amplitude.
        connect(c, &QComboBox::activated, this, [this, c, field](int i) {
            if (!filling_)
                model_.EditSensor(QString::fromLatin1(field), c->itemData(i));
        });
    };
    onChoice(sensorIface_, "Probe_type_id");
    onChoice(relayNumber_, "Relay_number");
    onChoice(graphShift_, "Graph_shift");
    onChoice(graphAmp_, "Graph_amp");
    onChoice(dac1_, "dac1_id_sensor");
    onChoice(dac2_, "dac2_id_sensor");
    connect(sensorType_, &QComboBox::activated, this, [this](int i) {
        model_.ChooseSensorType(sensorType_->itemData(i).toInt());
    });
    connect(sensorUsed_, &QCheckBox::toggled, this, [this](bool on) {
        if (!filling_)
            model_.EditSensor(QStringLiteral("Probe_is_used"), on ? 1 : 0);
    });
    connect(invertRelay_, &QCheckBox::toggled, this, [this](bool on) {
        if (!filling_)
            model_.EditSensor(QStringLiteral("Invert_relay"), on ? 1 : 0);
    });
    connect(checkSensor_, &QPushButton::clicked, this, [this] { model_.CheckSensorVersion(); });
    connect(calibrate_, &QPushButton::clicked, this, [this] {
        // A negative id means there is no sensor to calibrate, and no signal is sent.
        const int id = model_.CalibrationSensor();
        if (id >= 0)
            Q_EMIT calibrationRequested(id);
    });
    return page;
}

void ProbeSettingsWindow::fillChoices()
{
    // The previous value is saved and restored, so a caller's guard is not lowered here.
    const bool was = filling_;
    filling_ = true;
    // Each combo's data is the code and its text is what the user sees.
    const auto fill = [](QComboBox* c, const QList<QPair<int, QString>>& items) {
        c->clear();
        for (const auto& [code, text] : items)
            c->addItem(text, code);
    };
    fill(serverType_, model_.CodeList(ProbeSettingsModel::CodeKind::Server));
    fill(protocol_, model_.CodeList(ProbeSettingsModel::CodeKind::Protocol));
    fill(sensorType_, model_.CodeList(ProbeSettingsModel::CodeKind::Sensor));
    fill(sensorIface_, model_.InterfaceChoices());
    filling_ = was;
    // A refilled choice shows its first entry; the rows' own values are shown again, so
    // that what the window shows is what a save writes.
    refreshInterface();
    refreshSensor();
}

void ProbeSettingsWindow::setEditable()
{
    // On a client every editing control and button is disabled: the window only shows.
    const bool m = model_.Master();
    // The check covers every input and button inside both groups; a client gets them all disabled.
    for (QGroupBox* g : {ifaceGroup_, sensorGroup_})
        for (QWidget* w : g->findChildren<QWidget*>())
            if (qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w) || qobject_cast<QCheckBox*>(w)
                || qobject_cast<QPushButton*>(w))
                w->setEnabled(m);
    // The list buttons sit outside the groups and follow the same rule.
    for (QPushButton* b : {newIface_, delIface_, newSensor_, delSensor_})
        b->setEnabled(m);
    // The enlarge button only changes the layout, so it stays usable even on a client.
    enlarge_->setEnabled(true);
}

void ProbeSettingsWindow::refreshInterface()
{
    const auto& v = model_.IView();
    HeldTable& t = model_.Interfaces();
    // filling_ covers every programmatic change below: setChecked fires toggled and selectData can
    // fire editTextChanged.
    filling_ = true;
    // The name is trimmed before it is shown.
    ifaceName_->setText(t.CurrentValue(QStringLiteral("Probe_type_name")).toString().trimmed());
    selectData(serverType_, t.CurrentValue(QStringLiteral("Server_type_code")));
    selectData(protocol_, t.CurrentValue(QStringLiteral("Protocol_type_code")));
    selectData(pollInterval_, t.CurrentValue(QStringLiteral("Polling_interval")));
    ifaceUsed_->setChecked(t.CurrentValue(QStringLiteral("Is_used")).toInt() != 0);
    relayLines_->setChecked(t.CurrentValue(QStringLiteral("Relekezeles")).toInt() != 0);
    const QVariant addr = t.CurrentValue(QStringLiteral("Probe_type_address"));
    // A null address shows as empty rather than as a formatted value.
    vbtAddress_->setText(addr.isNull() ? QString() : addr.toString());
    ip_->setText(t.CurrentValue(QStringLiteral("IP")).toString().trimmed());
    const QVariant port = t.CurrentValue(QStringLiteral("Port"));
    tcpPort_->setText(port.isNull() ? QString() : port.toString());
    serialPort_->setText(port.isNull() ? QString() : port.toString());
    const QVariant baud = t.CurrentValue(QStringLiteral("Baudrate"));
    baud_->setText(baud.isNull() ? QString() : baud.toString());
    filling_ = false;

    commPages_->setCurrentIndex(v.serialPage ? 1 : 0);
    devicePages_->setCurrentIndex(v.devicePage == ProbeSettingsModel::DevicePage::Snmp ? 1 : 0);
    vbtAddressLabel_->setVisible(v.vbtAddressVisible);
    vbtAddress_->setVisible(v.vbtAddressVisible);
    pollLabel_->setVisible(v.intervalVisible);
    pollInterval_->setVisible(v.intervalVisible);
    pollInterval_->setEnabled(v.intervalEnabled);
    relayLines_->setEnabled(v.relayLinesEnabled);
    const bool expanded = enlarge_->text() == QLatin1String("<<");
    // The device group stays hidden while the sensor list is enlarged, even when the view would
    // show it.
    ifaceDevice_->setVisible(v.deviceGroupVisible && !expanded);
    // The protocol choice and the interval look editable exactly when they are.
    const QString white = protocolLabel_->isEnabled() ? QStringLiteral("background: white;") : QString();
    protocol_->setStyleSheet(white);
    pollInterval_->setStyleSheet(white);
    const int row = t.Current();
    // Current() -1 means no current row, and the table's selection is left as it is.
    if (row >= 0)
        ifaceList_->selectRow(row);
    // The device page reads the same interface view, so it is refreshed along with it.
    refreshDevice();
}

void ProbeSettingsWindow::refreshDevice()
{
    const auto& v = model_.IView();
    const bool m = model_.Master();
    loggerVersion_->setText(v.version);
    pollSeconds_->setText(v.pollSeconds);
    clock_->setText(v.clock);
    // A focused OID field is not overwritten, so a refresh during typing keeps the user's text.
    if (!snmpOid_->hasFocus())
        snmpOid_->setText(v.snmpOid);
    readParams_->setEnabled(m);
    // These controls need both master mode and an enabled parameter panel; the clock display below
    // needs only the panel.
    for (QWidget* w : {static_cast<QWidget*>(pollSeconds_), static_cast<QWidget*>(setClock_),
                       static_cast<QWidget*>(erase_), static_cast<QWidget*>(syncSensors_),
                       static_cast<QWidget*>(syncEvents_)})
        w->setEnabled(m && v.paramPanelEnabled);
    clock_->setEnabled(v.paramPanelEnabled);
    saveOid_->setEnabled(m);
    // The sensor version is also set here because viewChanged reaches only refreshDevice.
    sensorVersion_->setText(model_.SView().version);
}

void ProbeSettingsWindow::refreshSensor()
{
    const auto& v = model_.SView();
    HeldTable& t = model_.Sensors();
    filling_ = true;
    sensorName_->setText(t.CurrentValue(QStringLiteral("Probe_name")).toString().trimmed());
    // A value with no matching item leaves the non-editable type combo with nothing selected.
    selectData(sensorType_, t.CurrentValue(QStringLiteral("Sensor_type_code")));
    selectData(recordingRate_, t.CurrentValue(QStringLiteral("Recording_rate")));
    selectData(sensorIface_, t.CurrentValue(QStringLiteral("Probe_type_id")));
    const QVariant addr = t.CurrentValue(QStringLiteral("Probe_address"));
    sensorAddress_->setText(addr.isNull() ? QString() : addr.toString());
    selectData(relayNumber_, t.CurrentValue(QStringLiteral("Relay_number")));
    selectData(graphShift_, t.CurrentValue(QStringLiteral("Graph_shift")));
    selectData(graphAmp_, t.CurrentValue(QStringLiteral("Graph_amp")));
    sensorUsed_->setChecked(t.CurrentValue(QStringLiteral("Probe_is_used")).toInt() != 0);
    invertRelay_->setChecked(t.CurrentValue(QStringLiteral("Invert_relay")).toInt() != 0);
    dacPanel_->setVisible(v.dacVisible);
    // The DAC choice lists are rebuilt from OtherSensors on every refresh, before the row's ids
    // are selected; entries read "name (id)" with the id as data.
    if (v.dacVisible) {
        for (QComboBox* c : {dac1_, dac2_}) {
            c->clear();
            for (const auto& [id, name] : model_.OtherSensors())
                c->addItem(QStringLiteral("%1 (%2)").arg(name).arg(id), id);
        }
        selectData(dac1_, t.CurrentValue(QStringLiteral("dac1_id_sensor")));
        selectData(dac2_, t.CurrentValue(QStringLiteral("dac2_id_sensor")));
        const auto num = [&](const char* f) {
            const QVariant x = t.CurrentValue(QString::fromLatin1(f));
            // Null bounds show as empty; other bounds are locale-formatted, matching the locale
            // parsing used when they are edited.
            return x.isNull() ? QString() : QLocale().toString(x.toDouble());
        };
        dac1Start_->setText(num("dac1_interval_start"));
        dac1End_->setText(num("dac1_interval_end"));
        dac2Start_->setText(num("dac2_interval_start"));
        dac2End_->setText(num("dac2_interval_end"));
    }
    // The guard drops only after the DAC fields are filled too.
    filling_ = false;
    relayNumberLabel_->setVisible(v.relayNumberVisible);
    relayNumber_->setVisible(v.relayNumberVisible);
    sensorDevice_->setVisible(v.deviceGroupVisible);
    sensorVersion_->setText(v.version);
    // The current sensor row is reselected so the list follows the model after sorting or
    // deleting.
    const int row = t.Current();
    if (row >= 0)
        sensorList_->selectRow(row);
}

void ProbeSettingsWindow::leave()
{
    // left_ prevents finishing twice, for example when a close event follows done; if model_.Leave
    // refuses, the dialog stays open.
    if (left_ || !model_.Leave())
        return;
    left_ = true;
    // The dialog's result is Accepted only when the model records changed settings.
    QDialog::done(model_.SettingsChanged ? QDialog::Accepted : QDialog::Rejected);
}

// Escape and the title-bar close both come here, so the model can refuse to let the dialog close.
void ProbeSettingsWindow::reject() { leave(); }

void ProbeSettingsWindow::closeEvent(QCloseEvent* event)
{
    // The close event is accepted only once leave has completed.
    if (!left_)
        leave();
    if (left_)
        event->accept();
    else
        event->ignore();
}

bool RunProbeSettings(ProbeSettingsModel& model, TimeService& time, QWidget* parent)
{
    // When the model fails to open, no window is built and the result is false.
    if (!model.Open())
        return false;
    ProbeSettingsWindow w(model, time, parent);
    w.exec();
    // The result comes from the model's flag rather than from exec's return value.
    return model.SettingsChanged;
}

} // namespace cvx
