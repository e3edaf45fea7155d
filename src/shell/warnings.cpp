/*
 * Keeps one warning panel per process. ShowWarning adds time-stamped text to the panel's memo and
 * to the log, and Close hides and empties it; registered observers are told of each change and
 * read the panel's state. Two menu flags decide whether warnings appear and whether they may close
 * by themselves, and two checkbox flags hold their inverse. The free ShowWarning moves calls from
 * other threads onto the event loop's thread before touching the panel.
 */
#include "warnings.h"

#include "conventions.h"
#include "logs.h"
#include "platform/time_service.h"

#include <QCoreApplication>
#include <QThread>

namespace cvx {

void WarningPanel::setMenuAlertsEnabled(bool on)
{
    menuAlertsEnabled_ = on;
    // The checkbox mirrors the menu item inverted, so setting either one updates both.
    chboxNoAlertsPlease_ = !on;
    changed();
}

void WarningPanel::setMenuAlertsDisappear(bool on)
{
    menuAlertsDisappear_ = on;
    chboxAlertsDontDisappear_ = !on;
    changed();
}

void WarningPanel::setChboxNoAlertsPlease(bool checked) { setMenuAlertsEnabled(!checked); }

void WarningPanel::setChboxAlertsDontDisappear(bool checked) { setMenuAlertsDisappear(!checked); }

void WarningPanel::ShowWarning(const QString& text, const QDateTime& now)
{
    chboxAlertsDontDisappear_ = !menuAlertsDisappear_;
    chboxNoAlertsPlease_ = !menuAlertsEnabled_;
    // With alerts off nothing is shown or logged, but observers are still told, because the
    // mirrored flags were just re-synced.
    if (!menuAlertsEnabled_) {
        changed();
        return;
    }
    visible_ = true;
    // Past MaxMemoLines the memo is emptied before the new entry is added, not trimmed.
    if (memo_.size() > MaxMemoLines)
        memo_.clear();
    memo_.append(QStringLiteral("\r\n") + FormatDateTimeText(now) + QStringLiteral("\r\n") + text);
    LogLine(text, true);
    changed();
}

void WarningPanel::Close()
{
    const bool wasVisible = visible_;
    visible_ = false;
    AllSensorsDownShown = false;
    memo_.clear();
    if (wasVisible)
        changed();
}

int WarningPanel::addObserver(Observer o)
{
    observers_[nextHandle_] = std::move(o);
    return nextHandle_++;
}

void WarningPanel::removeObserver(int handle) { observers_.erase(handle); }

void WarningPanel::reset()
{
    menuAlertsEnabled_ = true;
    menuAlertsDisappear_ = true;
    chboxNoAlertsPlease_ = false;
    chboxAlertsDontDisappear_ = false;
    visible_ = false;
    AllSensorsDownShown = false;
    memo_.clear();
}

void WarningPanel::changed()
{
    // Observers run from a copy of the map, so one may add or remove observers while it is being
    // notified.
    auto copy = observers_;
    for (auto& [h, o] : copy)
        o();
}

WarningPanel& warningPanel()
{
    static WarningPanel panel;
    return panel;
}

void ShowWarning(const QString& text)
{
    // The panel belongs to the event loop's thread: a worker's warning (a failed sign-in
    // on the web console) is handed over to it.
    const QDateTime now = processTime().localNow();
    // The time is taken before any hand-over, so the memo shows when the warning was raised.
    // Without an application object the panel is used directly.
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread()) {
        QMetaObject::invokeMethod(app, [text, now] { warningPanel().ShowWarning(text, now); }, Qt::QueuedConnection);
        return;
    }
    warningPanel().ShowWarning(text, now);
}

void CloseAllSensorsDownWarningIfOutdated()
{
    WarningPanel& p = warningPanel();
    // An all-sensors-down warning is closed only when alerts are set to disappear.
    if (p.AllSensorsDownShown && p.menuAlertsDisappear())
        p.Close();
}

} // namespace cvx
