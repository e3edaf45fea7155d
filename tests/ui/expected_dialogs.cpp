/*
 * Implements a DialogPresenter that works through a queue of expected dialogs. The expect calls
 * append entries. Each shown message box or question must match the front entry in kind and
 * contain its text fragment, and a match removes that entry. A question returns its entry's
 * answer; a mismatch fails the test and returns the caller's default. The destructor verifies
 * before uninstalling the presenter.
 */
#include "expected_dialogs.h"

#include "shell/shell_state.h"

#include <gtest/gtest.h>

namespace cvx::test {

ExpectedDialogs::ExpectedDialogs() { install(); }

ExpectedDialogs::~ExpectedDialogs()
{
    verify();
    setDialogPresenter(nullptr);
}

void ExpectedDialogs::expectMessage(const QString& fragment) { expected_.push_back({false, fragment, mrOk}); }

void ExpectedDialogs::expectQuestion(const QString& fragment, int answer)
{
    expected_.push_back({true, fragment, answer});
}

void ExpectedDialogs::install() { setDialogPresenter(this); }

void ExpectedDialogs::verify()
{
    for (const Expected& e : expected_)
        ADD_FAILURE() << "expected " << (e.question ? "question" : "message box") << " never shown: "
                      << e.fragment.toStdString();
    expected_.clear();
}

void ExpectedDialogs::messageBox(const QString&, const QString& text)
{
    ++shown_;
    // modalOpenSeen_ starts true and stays true only if ModalOpen was set at every dialog shown so
    // far.
    modalOpenSeen_ = modalOpenSeen_ && shellState().ModalOpen;
    if (expected_.empty() || expected_.front().question || !text.contains(expected_.front().fragment)) {
        ADD_FAILURE() << "unexpected message box: " << text.toStdString();
        return;
    }
    expected_.pop_front();
}

int ExpectedDialogs::question(const QString&, const QString& text, const QList<Button>&, int defaultResult)
{
    ++shown_;
    modalOpenSeen_ = modalOpenSeen_ && shellState().ModalOpen;
    if (expected_.empty() || !expected_.front().question || !text.contains(expected_.front().fragment)) {
        ADD_FAILURE() << "unexpected question: " << text.toStdString();
        return defaultResult;
    }
    const int answer = expected_.front().answer;
    expected_.pop_front();
    return answer;
}

} // namespace cvx::test
