/*
 * Shows blocking information boxes and questions over parent_, each run through exec(), so a call
 * returns only once the user has answered; a question maps the clicked button back to the result
 * code the caller gave it.
 */
#include "window_dialogs.h"

#include <QMessageBox>
#include <QPushButton>

namespace cvx {

void WindowDialogs::messageBox(const QString& caption, const QString& text)
{
    QMessageBox box(QMessageBox::Information, caption, text, QMessageBox::NoButton, parent_);
    box.setObjectName(QStringLiteral("MessageBox"));
    QPushButton* ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.exec();
}

int WindowDialogs::question(const QString& caption, const QString& text, const QList<Button>& buttons,
                            int defaultResult)
{
    QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::NoButton, parent_);
    box.setObjectName(QStringLiteral("QuestionBox"));
    QList<QPair<QAbstractButton*, int>> made;
    for (const Button& b : buttons) {
        // The first button accepts and every later one rejects; the default is the last button
        // whose result equals defaultResult.
        QPushButton* pb = box.addButton(b.caption, made.isEmpty() ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        made.append({pb, b.result});
        if (b.result == defaultResult)
            box.setDefaultButton(pb);
    }
    box.exec();
    for (const auto& [button, result] : made)
        if (box.clickedButton() == button)
            return result;
    // Closed without a button: the second (cautious) one, as Escape would choose.
    return made.size() > 1 ? made[1].second : made.value(0).second;
}

} // namespace cvx
