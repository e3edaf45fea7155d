/*
 * Shows a calibration window whose widgets only forward user input to a CalibrationModel and
 * redraw themselves from it. Each edit, button and type choice calls one model method, and the
 * model's changed signal calls showModel, which copies the texts, enablement and visibility back.
 * The model is closed both in done and in the destructor, and a widget passed to HideWhileOpen
 * stays hidden until then. Calibrate finds the sensor, creates a self-deleting window, shows it
 * and then starts the model; if starting throws, the window is deleted, the reason is logged and
 * shown, and nullptr is returned.
 */
#include "calibration_window.h"

#include "acquisition/probe_lists.h"
#include "shell/catalogue.h"
#include "shell/dialogs.h"
#include "shell/logs.h"

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace cvx {

CalibrationWindow::CalibrationWindow(std::unique_ptr<CalibrationModel> model, QWidget* parent)
    : QDialog(parent), model_(std::move(model))
{
    setObjectName(QStringLiteral("TfCalibration"));
    setWindowTitle(Msg("labCalibrationCaption"));
    // The window blocks input to every other window of the application, not only to its parent.
    setWindowModality(Qt::ApplicationModal);

    panel_ = new QFrame;
    panel_->setFrameShape(QFrame::StyledPanel);
    instructions_ = new QLabel(Msg("labCalibrationInstructions"));
    instructions_->setWordWrap(true);
    auto* typeCaption = new QLabel(Msg("labCalibrationChooseType"));
    measureType_ = new QComboBox;
    measureType_->addItems(CalibrationModel::MeasureTypeChoices());
    typeCaption->setBuddy(measureType_);
    measured_ = new QLabel;
    parameter_ = new QLabel;
    auto* referenceCaption = new QLabel(Msg("labCalibrationReference"));
    reference_ = new QLineEdit;
    referenceCaption->setBuddy(reference_);
    auto* newCaption = new QLabel(Msg("labCalibrationNewParam"));
    newParameter_ = new QLineEdit;
    newCaption->setBuddy(newParameter_);
    suggest_ = new QPushButton(Msg("labCalibrationSuggest"));
    write_ = new QPushButton(Msg("labCalibrationWrite"));
    restart_ = new QPushButton(Msg("labCalibrationRestart"));
    panelText_ = new QLabel;
    panelText_->setAlignment(Qt::AlignCenter);
    QFont big = panelText_->font();
    // The panel text is drawn 1.3 times the label's normal size and bold, so it stands out while
    // the other controls are hidden.
    big.setPointSizeF(big.pointSizeF() * 1.3);
    big.setBold(true);
    panelText_->setFont(big);
    exit_ = new QPushButton(Msg("labCalibrationExit"));

    auto* grid = new QGridLayout;
    grid->setColumnStretch(1, 1);
    grid->addWidget(typeCaption, 0, 0);
    grid->addWidget(measureType_, 0, 1);
    grid->addWidget(measured_, 1, 0, 1, 2);
    grid->addWidget(parameter_, 2, 0, 1, 2);
    grid->addWidget(referenceCaption, 3, 0);
    grid->addWidget(reference_, 3, 1);
    grid->addWidget(newCaption, 4, 0);
    grid->addWidget(newParameter_, 4, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(suggest_);
    buttons->addWidget(write_);
    buttons->addWidget(restart_);
    auto* inner = new QVBoxLayout(panel_);
    inner->addWidget(instructions_);
    inner->addSpacing(6);
    inner->addLayout(grid);
    inner->addSpacing(6);
    inner->addLayout(buttons);
    inner->addWidget(panelText_, 1);
    // panelText_ is left out of this list because showModel always gives it the opposite
    // visibility of these controls.
    controls_ = {instructions_, typeCaption, measureType_, measured_, parameter_, referenceCaption, reference_,
                 newCaption,    newParameter_, suggest_,  write_,    restart_};

    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(exit_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(panel_, 1);
    layout->addLayout(bottom);
    setMinimumWidth(560);

    // The combo's index is zero-based and the model's measure type one-based: type 1 is index 0.
    // The index is set before the signal is connected, so this initial setting does not call
    // SelectMeasureType.
    measureType_->setCurrentIndex(model_->MeasureType() - 1);
    connect(measureType_, &QComboBox::currentIndexChanged, this,
            [this](int index) { model_->SelectMeasureType(index + 1); });
    // textEdited fires only for the user's own typing, so the setText calls in showModel do not
    // echo back into the model.
    connect(reference_, &QLineEdit::textEdited, this, [this](const QString& t) { model_->SetReferenceText(t); });
    connect(newParameter_, &QLineEdit::textEdited, this, [this](const QString& t) { model_->SetNewParameterText(t); });
    connect(suggest_, &QPushButton::clicked, this, [this] { model_->Suggest(); });
    connect(write_, &QPushButton::clicked, this, [this] { model_->Write(); });
    connect(restart_, &QPushButton::clicked, this, [this] { model_->Restart(); });
    connect(exit_, &QPushButton::clicked, this, &QDialog::reject);
    connect(model_.get(), &CalibrationModel::changed, this, &CalibrationWindow::showModel);
    showModel();
}

CalibrationWindow::~CalibrationWindow()
{
    // The destructor also covers the case where the window is deleted without done running, as in
    // the failure path of Calibrate; it closes the model and shows the hidden widget again.
    model_->Close();
    if (hidden_)
        hidden_->show();
}

void CalibrationWindow::HideWhileOpen(QWidget* w)
{
    // hidden_ is a QPointer, so if the hidden widget is deleted in the meantime it becomes null
    // and nothing is shown later.
    hidden_ = w;
    if (w)
        w->hide();
}

void CalibrationWindow::done(int result)
{
    model_->Close();
    // hidden_ is cleared here so the destructor, which runs later because of WA_DeleteOnClose,
    // does not show the widget a second time.
    if (hidden_) {
        hidden_->show();
        hidden_ = nullptr;
    }
    QDialog::done(result);
}

void CalibrationWindow::showModel()
{
    const CalibrationModel& m = *model_;
    measured_->setText(m.MeasuredText());
    parameter_->setText(m.ParameterText());
    // Only what the model changed: rewriting a field the user types in would move the cursor.
    if (reference_->text() != m.ReferenceText())
        reference_->setText(m.ReferenceText());
    if (newParameter_->text() != m.NewParameterText())
        newParameter_->setText(m.NewParameterText());
    suggest_->setEnabled(m.SuggestEnabled());
    // std::as_const lets the loop iterate without detaching the shared QList.
    for (QWidget* w : std::as_const(controls_))
        w->setVisible(m.ControlsVisible());
    panelText_->setText(m.PanelText());
    panelText_->setVisible(!m.ControlsVisible());
}

CalibrationWindow* Calibrate(TimeService& time, ProbeLists& lists, int probeId, QWidget* parent,
                             QWidget* hideWhileOpen)
{
    // An unknown id returns before any window or model exists, so nothing needs to be given back.
    TProbe* sensor = lists.FindSensor(probeId);
    if (!sensor)
        return nullptr;
    auto* w = new CalibrationWindow(std::make_unique<CalibrationModel>(time, lists, *sensor), parent);
    // The window deletes itself when it closes, so the caller never owns the returned pointer.
    w->setAttribute(Qt::WA_DeleteOnClose);
    w->HideWhileOpen(hideWhileOpen);
    // The window is shown before the model starts, and only a start that succeeds leaves it open.
    w->show();
    try {
        w->model().Show();
    } catch (const std::exception& e) {
        // Closing gives back the polling interval and the in-use flags.
        delete w;
        LogLine(QString::fromStdString(e.what()));
        ShowMessageBox(QString::fromStdString(e.what()));
        return nullptr;
    }
    return w;
}

} // namespace cvx
