#pragma once
// "Grafikon nyitása": the set-up dialog over GraphSetupModel. The saved graphs on the
// left, name, range, step and kind in the middle, the sensor and measure-type check
// lists on the right.

#include <QDialog>

#include <optional>

class QCheckBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace cvx {

class GraphSetupModel;
struct TGraphProperties;

class GraphSetupDialog : public QDialog {
    Q_OBJECT
public:
    GraphSetupDialog(GraphSetupModel& model, QWidget* parent = nullptr);

    GraphSetupModel& model() { return model_; }
    // Shows the state of the model again.
    void refresh();

    QListWidget* savedList() const { return saved_; }
    QListWidget* sensorList() const { return sensors_; }
    QListWidget* typeList() const { return types_; }
    QPushButton* openButton() const { return open_; }
    QPushButton* recountButton() const { return recount_; }
    QRadioButton* growingButton() const { return growing_; }
    QRadioButton* staticButton() const { return static_; }
    QDateTimeEdit* endEdit() const { return end_; }
    QLabel* rowCountLabel() const { return rowCount_; }

private:
    QListWidget* makeCheckList();
    void fillCheckList(QListWidget* list, int which);
    void checkChanged(QListWidget* list, int which, QListWidgetItem* item);
    void takeFields();

    GraphSetupModel& model_;
    bool refreshing_ = false;
    QListWidget* saved_ = nullptr;
    QListWidget* sensors_ = nullptr;
    QListWidget* types_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLabel* first_ = nullptr;
    QLabel* last_ = nullptr;
    QDateTimeEdit* start_ = nullptr;
    QDateTimeEdit* end_ = nullptr;
    QLabel* endLabel_ = nullptr;
    QSpinBox* step_ = nullptr;
    QRadioButton* growing_ = nullptr;
    QRadioButton* static_ = nullptr;
    QPushButton* recount_ = nullptr;
    QLabel* rowCount_ = nullptr;
    QPushButton* open_ = nullptr;
};

// Shows the dialog modally (ModalOpen set meanwhile); the definition to open, or none.
std::optional<TGraphProperties> RunGraphSetupDialog(GraphSetupModel& model, QWidget* parent);

} // namespace cvx
