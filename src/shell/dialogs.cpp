/*
 * Routes message boxes and questions to whichever DialogPresenter is registered. Without one, a
 * headless presenter writes the text to the log and answers with the default. ShowMessageBox and
 * AskQuestion build the button list from catalogue texts, write to the program log, and call the
 * presenter while a ModalGuard is alive. ScriptedDialogs records what it was shown and replays
 * queued answers in order.
 */
#include "dialogs.h"

#include "catalogue.h"
#include "logs.h"
#include "shell_state.h"

namespace cvx {

namespace {
HeadlessDialogs g_headless;
DialogPresenter* g_presenter = nullptr;

} // namespace

void HeadlessDialogs::messageBox(const QString& caption, const QString& text)
{
    LogLine(text, false);
}

int HeadlessDialogs::question(const QString& caption, const QString& text, const QList<Button>& buttons,
                              int defaultResult)
{
    LogLine(text, false);
    return defaultResult;
}

void ScriptedDialogs::messageBox(const QString& caption, const QString& text) { shownMessages.append(text); }

int ScriptedDialogs::question(const QString& caption, const QString& text, const QList<Button>& buttons,
                              int defaultResult)
{
    askedQuestions.append(text);
    askedButtons.append(buttons);
    // Once the queued answers run out, every further question gets the default, as the headless
    // presenter would give.
    if (answers.empty())
        return defaultResult;
    const int r = answers.front();
    answers.pop_front();
    return r;
}

void setDialogPresenter(DialogPresenter* presenter) { g_presenter = presenter; }

// A null presenter, which is the initial state, means headless.
DialogPresenter& dialogPresenter() { return g_presenter ? *g_presenter : g_headless; }

void ShowMessageBox(const QString& message)
{
    WriteProgramLog(Fmt("labMsgHeaderInLog", message));
    ModalGuard modal;
    dialogPresenter().messageBox(QStringLiteral("Corvalux"), message);
}

int AskQuestion(const QString& text, DialogButtons buttons, const QString& caption, int headlessAnswer)
{
    QList<DialogPresenter::Button> shown;
    if (buttons.testFlag(DialogButton::Yes))
        shown.append({Msg("labYesCaption"), mrYes});
    else
        shown.append({QStringLiteral("OK"), mrOk});
    // Cancel takes precedence over No: with both flags set, only Cancel is shown.
    if (buttons.testFlag(DialogButton::Cancel))
        shown.append({Msg("labCancelCaption"), mrCancel});
    else if (buttons.testFlag(DialogButton::No))
        shown.append({Msg("labNoCaption"), mrNo});
    // Without a person to ask, the cautious answer: the second button when there is one.
    int defaultResult = shown.size() > 1 ? shown[1].result : shown[0].result;
    // headlessAnswer overrides the cautious choice only when it matches a shown button. With
    // Yes|No, an mrYes headlessAnswer gives mrYes; an mrCancel one leaves mrNo.
    for (const auto& b : shown)
        if (b.result == headlessAnswer)
            defaultResult = headlessAnswer;
    int result;
    {
        // The inner block ends the guard's lifetime before the answer is logged.
        ModalGuard modal;
        result = dialogPresenter().question(caption, text, shown, defaultResult);
    }
    WriteProgramLog(Fmt("msgLogQuestionDialog", text, result));
    return result;
}

} // namespace cvx
