#pragma once
// Debian's Chromium, headless, driven through its DevTools protocol over a pipe
// (--remote-debugging-pipe: commands on the browser's descriptor 3, answers and events
// on 4, each message JSON ended by a NUL). Enough for the console's browser tests and
// benchmarks: a page with a session cookie set, its DOM read by script, a screenshot at
// a given width.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace cvx::test {

class DevToolsBrowser {
public:
    DevToolsBrowser() = default;
    ~DevToolsBrowser();
    DevToolsBrowser(const DevToolsBrowser&) = delete;
    DevToolsBrowser& operator=(const DevToolsBrowser&) = delete;

    // Starts the browser (headless, fresh profile, the extra arguments) and opens one
    // blank page; false with the reason in Error().
    bool Start(const QStringList& extraArgs = {});
    // A command to the page (or to the browser with toBrowser); the answer's "result",
    // an empty object on failure (reason in Error()).
    QJsonObject Call(const QString& method, const QJsonObject& params = {}, bool toBrowser = false, int timeoutMs = 30000);
    // The value of a script expression in the page (strings, numbers, booleans).
    QJsonValue Evaluate(const QString& expression);
    // Loads the address and waits for its load event.
    bool Navigate(const QString& url, int timeoutMs = 30000);
    // The page at this size (CSS pixels) as PNG.
    QByteArray Screenshot(int width, int height, bool mobile);
    QString Error() const { return error_; }

private:
    bool send(const QJsonObject& message);
    // The next message, or an empty object at the deadline.
    QJsonObject receive(qint64 deadlineMs);

    pid_t pid_ = -1;
    int toBrowser_ = -1, fromBrowser_ = -1;
    int nextId_ = 1;
    QString session_;
    QString profile_;
    QByteArray buffer_;
    QList<QJsonObject> events_;
    QString error_;
};

} // namespace cvx::test
