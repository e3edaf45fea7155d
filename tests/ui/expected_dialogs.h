#pragma once
// Dialogs a window test expects: each test declares, in order, the message boxes and
// questions it expects (a fragment of the text) and the answer to give. Any other dialog
// fails the test, and so does an expected one that never came.

#include "shell/dialogs.h"

#include <QString>

#include <deque>

namespace cvx::test {

class ExpectedDialogs final : public DialogPresenter {
public:
    ExpectedDialogs();
    ~ExpectedDialogs() override;

    void expectMessage(const QString& fragment);
    void expectQuestion(const QString& fragment, int answer);
    // Installs this presenter (again: windows may install their own).
    void install();
    // Fails for every expected dialog that did not come; forgets them.
    void verify();
    bool modalOpenWhileShown() const { return modalOpenSeen_; }
    int shown() const { return shown_; }

    void messageBox(const QString& caption, const QString& text) override;
    int question(const QString& caption, const QString& text, const QList<Button>& buttons,
                 int defaultResult) override;

private:
    struct Expected {
        bool question;
        QString fragment;
        int answer;
    };
    std::deque<Expected> expected_;
    bool modalOpenSeen_ = true;
    int shown_ = 0;
};

} // namespace cvx::test
