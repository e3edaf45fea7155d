#pragma once
// Message boxes and questions as windows: the desktop's implementation of the dialog
// interface. ShowMessageBox and AskQuestion set ModalOpen around it.

#include "shell/dialogs.h"

class QWidget;

namespace cvx {

class WindowDialogs final : public DialogPresenter {
public:
    explicit WindowDialogs(QWidget* parent = nullptr) : parent_(parent) {}
    void setParent(QWidget* parent) { parent_ = parent; }
    void messageBox(const QString& caption, const QString& text) override;
    int question(const QString& caption, const QString& text, const QList<Button>& buttons,
                 int defaultResult) override;

private:
    QWidget* parent_;
};

} // namespace cvx
