#pragma once
// The progress window of long operations ("Grafikon feltöltése"): a small window on top
// with a label, a bar and the stop button, over a ProgressModel.

#include <QWidget>

#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;

namespace cvx {

class ProgressModel;
class TimeService;

class ProgressWindow : public QWidget {
    Q_OBJECT
public:
    ProgressWindow(TimeService& time, QWidget* parent = nullptr);
    ~ProgressWindow() override;

    ProgressModel& model() { return *model_; }
    bool Stopped() const;
    QLabel* label() const { return label_; }
    QProgressBar* bar() const { return bar_; }
    QPushButton* stopButton() const { return stop_; }
    void refresh();

private:
    std::unique_ptr<ProgressModel> model_;
    QLabel* label_;
    QProgressBar* bar_;
    QPushButton* stop_;
};

// ShowProgress: the window shown with caption, text, range and the stop button when
// asked for; it frees itself when closed.
ProgressWindow* ShowProgress(TimeService& time, const QString& caption, const QString& text, int max, int min,
                             bool withStopButton, QWidget* parent = nullptr);

} // namespace cvx
