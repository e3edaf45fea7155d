#pragma once
// "Névjegy": the program icon, the product name with its version, the description and
// an "OK" button, in the main window's skin.

#include <QDialog>

class QLabel;

namespace cvx {

class SkinModel;

class AboutWindow : public QDialog {
    Q_OBJECT
public:
    AboutWindow(SkinModel& skins, QWidget* parent = nullptr);
    QString productLine() const;
    QString description() const;

private:
    QLabel* product_;
    QLabel* description_;
};

// Shows it modally with ModalOpen set; the window is discarded when it closes.
void ShowAboutWindow(SkinModel& skins, QWidget* parent);

} // namespace cvx
