#pragma once
// "Szenzor kalibrálása": a thin modal window over a CalibrationModel. The model is made
// when the window opens and destroyed with it, so the faster polling and the in-use
// flags last exactly as long as the window.

#include "ui/models/calibration.h"
#include "ui/models/main_window_model.h"

#include <QDialog>
#include <QPointer>

#include <memory>

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

namespace cvx {

class ProbeLists;
class TimeService;

class CalibrationWindow : public QDialog {
    Q_OBJECT
public:
    CalibrationWindow(std::unique_ptr<CalibrationModel> model, QWidget* parent = nullptr);
    ~CalibrationWindow() override;

    CalibrationModel& model() { return *model_; }
    QComboBox* measureTypeBox() const { return measureType_; }
    QLabel* measuredLabel() const { return measured_; }
    QLabel* parameterLabel() const { return parameter_; }
    QLineEdit* referenceEdit() const { return reference_; }
    QLineEdit* newParameterEdit() const { return newParameter_; }
    QPushButton* suggestButton() const { return suggest_; }
    QPushButton* writeButton() const { return write_; }
    QPushButton* restartButton() const { return restart_; }
    QPushButton* exitButton() const { return exit_; }
    QLabel* panelTextLabel() const { return panelText_; }
    // Every control of the panel (hidden while the sensor restarts).
    const QList<QWidget*>& panelControls() const { return controls_; }

    // Hidden while this window is open, shown again when it closes.
    void HideWhileOpen(QWidget* w);

    void done(int result) override;

private:
    void showModel();

    std::unique_ptr<CalibrationModel> model_;
    ModalGuard modal_;
    QPointer<QWidget> hidden_;
    QFrame* panel_;
    QLabel* instructions_;
    QComboBox* measureType_;
    QLabel* measured_;
    QLabel* parameter_;
    QLineEdit* reference_;
    QLineEdit* newParameter_;
    QPushButton *suggest_, *write_, *restart_, *exit_;
    QLabel* panelText_;
    QList<QWidget*> controls_;
};

// Opens the window for the sensor with that id, modal, and returns at once; the window
// frees itself when it closes. hideWhileOpen (the settings window) is hidden meanwhile.
// nullptr when no such sensor exists, or when the window could not start: then its
// changes are already given back and the reason was shown.
CalibrationWindow* Calibrate(TimeService& time, ProbeLists& lists, int probeId, QWidget* parent,
                             QWidget* hideWhileOpen = nullptr);

} // namespace cvx
