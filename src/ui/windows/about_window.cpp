/*
 * Builds the modal about dialog: the program icon at 64 pixels, a bold line with the product name
 * and the shell state's program version at one and a half times the normal font size, the
 * catalogue description and a default OK button that accepts. The two labels are kept as members
 * so productLine and description can read back what is shown. ShowAboutWindow creates the dialog,
 * marks it for deletion on close and runs it while a ModalGuard is alive.
 */
#include "about_window.h"

#include "icons.h"
#include "skinning.h"

#include "ui/models/main_window_model.h"
#include "shell/catalogue.h"
#include "shell/shell_state.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace cvx {

AboutWindow::AboutWindow(SkinModel& skins, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("TfNevjegy"));
    setWindowTitle(Msg("labAboutCaption"));
    auto* icon = new QLabel;
    icon->setPixmap(ProgramIcon().pixmap(64, 64));
    product_ = new QLabel(QStringLiteral("Corvalux ") + shellState().ProgramVersion);
    QFont f = product_->font();
    f.setPointSizeF(f.pointSizeF() * 1.5);
    f.setBold(true);
    product_->setFont(f);
    description_ = new QLabel(Msg("labAboutDescription"));
    auto* buttons = new QDialogButtonBox;
    QPushButton* ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("OKButton"));
    ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* text = new QVBoxLayout;
    text->addWidget(product_);
    text->addWidget(description_);
    text->addStretch();
    auto* top = new QHBoxLayout;
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addSpacing(12);
    top->addLayout(text, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(buttons);
    // The dialog takes exactly its layout's size hint, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    RegisterSkinManager(this, skins);
}

QString AboutWindow::productLine() const { return product_->text(); }
QString AboutWindow::description() const { return description_->text(); }

void ShowAboutWindow(SkinModel& skins, QWidget* parent)
{
    auto* w = new AboutWindow(skins, parent);
    // exec only returns once the dialog is closed; without this flag the dialog would stay alive
    // as a child of parent afterwards.
    w->setAttribute(Qt::WA_DeleteOnClose);
    ModalGuard modal;
    w->exec();
}

} // namespace cvx
