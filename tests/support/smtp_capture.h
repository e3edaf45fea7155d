#pragma once
// The capture mail server of the e-mail tests (tests/events/smtp_capture.py, aiosmtpd)
// as a process on loopback: every accepted message lands as <n>.json in a folder of its
// own. Waits are for the server's real output only.

#include "test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <vector>

namespace cvx::test {

class SmtpCapture {
public:
    ~SmtpCapture() { stop(); }
    // Starts the server with extra arguments (--auth, --refuse, --tls, --stall); the
    // port it listens on, or -1.
    int start(const QStringList& extra = {})
    {
        process_.setProgram(QStringLiteral("/usr/bin/python3"));
        process_.setArguments(QStringList{sourceDir() + QStringLiteral("/tests/events/smtp_capture.py"),
                                          QStringLiteral("--dir"), dir_.path()}
                              + extra);
        process_.start();
        if (!process_.waitForStarted(10000))
            return -1;
        QElapsedTimer t;
        t.start();
        QByteArray out;
        while (t.elapsed() < 20000) {
            process_.waitForReadyRead(200);
            out += process_.readAllStandardOutput();
            const qsizetype i = out.indexOf("listening ");
            const qsizetype nl = out.indexOf('\n', i);
            if (i >= 0 && nl > i)
                return out.mid(i + 10, nl - i - 10).trimmed().toInt();
            if (process_.state() == QProcess::NotRunning)
                break;
        }
        return -1;
    }
    void stop()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    // The messages received so far, in order.
    std::vector<QJsonObject> messages() const
    {
        std::vector<QJsonObject> out;
        QDir d(dir_.path());
        for (int n = 1;; ++n) {
            QFile f(d.filePath(QStringLiteral("%1.json").arg(n)));
            if (!f.open(QIODevice::ReadOnly))
                break;
            out.push_back(QJsonDocument::fromJson(f.readAll()).object());
        }
        return out;
    }
    QString path() const { return dir_.path(); }
    // Waits on the event loop until the server has printed a line holding text.
    bool says(const QByteArray& text, int ms = 10000)
    {
        return waitFor([&] {
            output_ += process_.readAllStandardOutput();
            return output_.contains(text);
        }, ms);
    }

private:
    QTemporaryDir dir_;
    QProcess process_;
    QByteArray output_;
};

} // namespace cvx::test
