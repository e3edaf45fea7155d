/*
 * Shows a progress report in a small tool window that stays on top and has a stop button. The
 * window owns a ProgressModel and only mirrors it: each change the model reports runs refresh,
 * which copies the caption, text, range, position and stop-button state into the widgets. A click
 * on the stop button calls the model's Stop, and Stopped reads back the model's flag.
 */
#include "progress_window.h"

#include "ui/models/progress.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace cvx {

ProgressWindow::ProgressWindow(TimeService& time, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      model_(std::make_unique<ProgressModel>(time))
{
    setObjectName(QStringLiteral("TfProgress"));
    // Closing deletes the window, so a pointer returned by ShowProgress must not be used after
    // close.
    setAttribute(Qt::WA_DeleteOnClose);
    label_ = new QLabel;
    label_->setWordWrap(true);
    label_->setMinimumWidth(320);
    bar_ = new QProgressBar;
    bar_->setTextVisible(false);
    stop_ = new QPushButton;
    stop_->setObjectName(QStringLiteral("buttStop"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label_);
    layout->addWidget(bar_);
    layout->addWidget(stop_, 0, Qt::AlignHCenter);
    connect(stop_, &QPushButton::clicked, this, [this] { model_->Stop(); });
    model_->changed = [this] { refresh(); };
    refresh();
}

// Clearing the callback keeps the model from calling refresh on a window that is being destroyed.
ProgressWindow::~ProgressWindow() { model_->changed = nullptr; }

bool ProgressWindow::Stopped() const { return model_->stopped; }

void ProgressWindow::refresh()
{
    const ProgressModel& m = *model_;
    setWindowTitle(m.caption);
    label_->setText(m.text);
    bar_->setRange(m.min, m.max);
    bar_->setValue(m.position);
    stop_->setText(m.stopCaption);
    stop_->setVisible(m.stopButtonVisible);
    stop_->setEnabled(m.stopButtonEnabled);
}

ProgressWindow* ShowProgress(TimeService& time, const QString& caption, const QString& text, int max, int min,
                             bool withStopButton, QWidget* parent)
{
    // The caller gets no ownership; the window is freed on close or with its Qt parent.
    auto* w = new ProgressWindow(time, parent);
    w->model().Set(caption, text, max, min, withStopButton);
    w->show();
    return w;
}

} // namespace cvx
