/*
 * Drives a headless browser through its debugging protocol over two pipes, one carrying commands
 * and one carrying answers, with each message a JSON text ended by a NUL byte. Start forks the
 * browser with the pipes on descriptors 3 and 4, then finds or creates a page and attaches to it.
 * The session id it gets back is added to every later page command. Call sends one command and
 * reads messages until the answer with its id comes. Messages without an id are events, which it
 * keeps in events_ for Navigate to look for the load event. receive splits the incoming byte
 * stream at the NULs, keeping any partial message in buffer_ for the next call.
 */
#include "devtools_browser.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace cvx::test {

namespace {

const char* const Chromium = "/usr/bin/chromium";

qint64 nowMs()
{
    // Started on first use; only differences between readings are used, as deadlines.
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}

} // namespace

DevToolsBrowser::~DevToolsBrowser()
{
    if (pid_ > 0) {
        // Sent to the browser rather than the page; if the pipe is already gone, Call just returns
        // an empty object.
        Call(QStringLiteral("Browser.close"), {}, true, 5000);
        const qint64 deadline = nowMs() + 5000;
        int status = 0;
        // Polls every 20 ms for up to 5 seconds for the browser to exit on its own, then kills it
        // and reaps it so no zombie is left.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (nowMs() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            usleep(20000);
        }
    }
    if (toBrowser_ >= 0)
        close(toBrowser_);
    if (fromBrowser_ >= 0)
        close(fromBrowser_);
    if (!profile_.isEmpty())
        QDir(profile_).removeRecursively();
}

bool DevToolsBrowser::Start(const QStringList& extraArgs)
{
    QTemporaryDir profile;
    // The folder must outlive this local object; profile_ keeps its path and the destructor
    // removes it.
    profile.setAutoRemove(false);
    profile_ = profile.path();
    int commands[2], answers[2];
    if (pipe(commands) != 0 || pipe(answers) != 0) {
        error_ = QStringLiteral("pipe: %1").arg(errno);
        return false;
    }
    QStringList args{QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
                     QStringLiteral("--no-first-run"), QStringLiteral("--disable-background-networking"),
                     QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
                     QStringLiteral("--hide-scrollbars"), QStringLiteral("--remote-debugging-pipe"),
                     QStringLiteral("--user-data-dir=") + profile_};
    args += extraArgs;
    args << QStringLiteral("about:blank");
    std::vector<QByteArray> bytes;
    bytes.push_back(Chromium);
    for (const QString& a : args)
        bytes.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& b : bytes)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // The browser reads commands on 3 and writes answers on 4.
        dup2(commands[0], 3);
        dup2(answers[1], 4);
        // The browser keeps only the standard descriptors and the two pipe ends, and no other
        // descriptor of the test process.
        for (int fd = 5; fd < 1024; ++fd)
            close(fd);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execv(Chromium, argv.data());
        // _exit, not exit, so the child never runs the parent's exit handlers when exec fails.
        _exit(127);
    }
    // The parent drops the child's ends so that a read sees end of file once the browser exits,
    // which receive reports as "the browser ended".
    close(commands[0]);
    close(answers[1]);
    toBrowser_ = commands[1];
    fromBrowser_ = answers[0];
    if (pid_ < 0) {
        error_ = QStringLiteral("fork: %1").arg(errno);
        return false;
    }
    // The page the browser opened with.
    const QJsonObject targets = Call(QStringLiteral("Target.getTargets"), {}, true);
    QString target;
    // Takes the last page target listed; if there is none, a blank page is created instead.
    for (const QJsonValue& t : targets.value(QStringLiteral("targetInfos")).toArray())
        if (t[QStringLiteral("type")].toString() == QLatin1String("page"))
            target = t[QStringLiteral("targetId")].toString();
    if (target.isEmpty()) {
        const QJsonObject made = Call(QStringLiteral("Target.createTarget"), {{QStringLiteral("url"), QStringLiteral("about:blank")}}, true);
        target = made.value(QStringLiteral("targetId")).toString();
    }
    if (target.isEmpty()) {
        error_ = QStringLiteral("no page: ") + error_;
        return false;
    }
    // flatten makes the page's answers and events come over the same pipe, tagged with this
    // session id.
    session_ = Call(QStringLiteral("Target.attachToTarget"),
                    {{QStringLiteral("targetId"), target}, {QStringLiteral("flatten"), true}}, true)
                   .value(QStringLiteral("sessionId"))
                   .toString();
    if (session_.isEmpty())
        return false;
    // Without this the page sends no Page.loadEventFired events, and Navigate would wait until its
    // deadline.
    Call(QStringLiteral("Page.enable"));
    return true;
}

bool DevToolsBrowser::send(const QJsonObject& message)
{
    QByteArray data = QJsonDocument(message).toJson(QJsonDocument::Compact);
    // The NUL ends the message for the browser; the loop then writes the rest after partial writes
    // and retries after EINTR.
    data.append('\0');
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = write(toBrowser_, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error_ = QStringLiteral("the browser's pipe closed");
            return false;
        }
        done += n;
    }
    return true;
}

QJsonObject DevToolsBrowser::receive(qint64 deadlineMs)
{
    for (;;) {
        // A complete message is taken only up to its NUL; bytes after it stay in buffer_ for the
        // next call.
        const qsizetype end = buffer_.indexOf('\0');
        if (end >= 0) {
            const QByteArray one = buffer_.left(end);
            buffer_.remove(0, end + 1);
            return QJsonDocument::fromJson(one).object();
        }
        const qint64 left = deadlineMs - nowMs();
        if (left <= 0)
            return {};
        pollfd p{fromBrowser_, POLLIN, 0};
        // A timeout or an interrupted poll loops back, and the deadline check above then decides
        // whether to return empty.
        if (poll(&p, 1, int(left)) <= 0)
            continue;
        char chunk[65536];
        const ssize_t n = read(fromBrowser_, chunk, sizeof chunk);
        if (n <= 0) {
            error_ = QStringLiteral("the browser ended");
            return {};
        }
        buffer_.append(chunk, n);
    }
}

QJsonObject DevToolsBrowser::Call(const QString& method, const QJsonObject& params, bool toBrowser, int timeoutMs)
{
    if (toBrowser_ < 0)
        return {};
    // Ids rise with each call, so an answer left over from an earlier call that timed out is
    // skipped by the id check below.
    const int id = nextId_++;
    QJsonObject message{{QStringLiteral("id"), id}, {QStringLiteral("method"), method}, {QStringLiteral("params"), params}};
    if (!toBrowser && !session_.isEmpty())
        message[QStringLiteral("sessionId")] = session_;
    if (!send(message))
        return {};
    const qint64 deadline = nowMs() + timeoutMs;
    for (;;) {
        const QJsonObject m = receive(deadline);
        if (m.isEmpty()) {
            error_ = QStringLiteral("%1: no answer (%2)").arg(method, error_);
            return {};
        }
        if (!m.contains(QStringLiteral("id"))) {
            events_.append(m);
            continue;
        }
        if (m.value(QStringLiteral("id")).toInt() != id)
            continue;
        if (m.contains(QStringLiteral("error"))) {
            error_ = method + QStringLiteral(": ")
                + m.value(QStringLiteral("error"))[QStringLiteral("message")].toString();
            return {};
        }
        QJsonObject result = m.value(QStringLiteral("result")).toObject();
        // An empty result is still an answer.
        if (result.isEmpty())
            result[QStringLiteral("ok")] = true;
        return result;
    }
}

QJsonValue DevToolsBrowser::Evaluate(const QString& expression)
{
    const QJsonObject r = Call(QStringLiteral("Runtime.evaluate"),
                               {{QStringLiteral("expression"), expression}, {QStringLiteral("returnByValue"), true}});
    return r.value(QStringLiteral("result"))[QStringLiteral("value")];
}

bool DevToolsBrowser::Navigate(const QString& url, int timeoutMs)
{
    // Clears events from an earlier page so their load events do not count for this one.
    events_.clear();
    const QJsonObject r = Call(QStringLiteral("Page.navigate"), {{QStringLiteral("url"), url}}, false, timeoutMs);
    if (r.isEmpty())
        return false;
    if (r.contains(QStringLiteral("errorText"))) {
        error_ = r.value(QStringLiteral("errorText")).toString();
        return false;
    }
    const qint64 deadline = nowMs() + timeoutMs;
    for (;;) {
        // Looks first at events that came in while Call waited for the navigate answer, then at
        // each new message, keeping only events.
        for (const QJsonObject& e : events_)
            if (e.value(QStringLiteral("method")).toString() == QLatin1String("Page.loadEventFired"))
                return true;
        events_.clear();
        const QJsonObject m = receive(deadline);
        if (m.isEmpty()) {
            error_ = QStringLiteral("no load event for ") + url;
            return false;
        }
        if (!m.contains(QStringLiteral("id")))
            events_.append(m);
    }
}

QByteArray DevToolsBrowser::Screenshot(int width, int height, bool mobile)
{
    // The page is first resized to the wanted width and height at scale 1, so the capture has
    // exactly that size.
    Call(QStringLiteral("Emulation.setDeviceMetricsOverride"),
         {{QStringLiteral("width"), width}, {QStringLiteral("height"), height},
          {QStringLiteral("deviceScaleFactor"), 1}, {QStringLiteral("mobile"), mobile}});
    const QJsonObject r = Call(QStringLiteral("Page.captureScreenshot"), {{QStringLiteral("format"), QStringLiteral("png")}});
    // The PNG comes base64-encoded; a failed capture gives an empty array.
    return QByteArray::fromBase64(r.value(QStringLiteral("data")).toString().toLatin1());
}

} // namespace cvx::test
