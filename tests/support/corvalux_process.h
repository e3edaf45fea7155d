#pragma once
// The corvalux program as a real process for end-to-end tests: a working folder and a
// lock folder of its own, a configuration file naming the database, and waits on the
// process's real output (never on a timer of the program).

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace cvx::test {

class CorvaluxProcess {
public:
    // A working folder whose configuration file names the database (no single-instance
    // rule, so several instances may run beside each other).
    explicit CorvaluxProcess(const QString& connectionString);
    ~CorvaluxProcess();
    CorvaluxProcess(const CorvaluxProcess&) = delete;
    CorvaluxProcess& operator=(const CorvaluxProcess&) = delete;

    // Starts the program in the background (default: a headless master).
    bool start(const QStringList& arguments = {QStringLiteral("--headless")});
    // Runs the program to its end with these arguments; its exit status (-1: it did
    // not end or crashed), everything it printed in output().
    // input goes to its standard input, which is then closed.
    int run(const QStringList& arguments, const QByteArray& input = QByteArray());

    // True once the output holds the fragment at least `occurrences` times.
    bool waitFor(const QString& fragment, int occurrences = 1, int ms = 30000);
    // True once the fragment appears at or after position `from` of the output.
    bool waitForAfter(const QString& fragment, qsizetype from, int ms = 30000);

    void kill9();
    void hangUp();
    // SIGSTOP / SIGCONT; false when the process is not running.
    bool pause();
    bool resume();
    // SIGTERM and a wait; SIGKILL when it does not end.
    void stop();
    int exitCode() const { return p_ ? p_->exitCode() : -1; }
    qint64 pid() const { return p_ ? p_->processId() : 0; }
    const QString& output() const { return out_; }
    QString homeFile(const QString& name) const { return home_.filePath(name); }
    QString home() const { return home_.path(); }

private:
    bool launch(const QStringList& arguments, QProcess::ProcessChannelMode channels);
    void readAll();

    QTemporaryDir home_, lockDir_;
    std::unique_ptr<QProcess> p_;
    QString out_;
};

} // namespace cvx::test
