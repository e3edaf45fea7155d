#pragma once
// The recording master's watch over the audit trail: once an hour closes (with a margin
// for rows on their way) it appends the hour's measurement digests to the trail, and
// once a day it checks the trail whole, raising a warning on the panel and in the log
// when something was changed behind the program's back. The last row a check found
// whole is remembered in the working folder, so an end cut off the trail shows too.
// Runs on the injected time service.
//
// The daily check reads the whole trail and every digested hour, seconds of work on a
// large installation: it runs on a thread of its own with a connection of its own, so
// recording goes on meanwhile, and its outcome is handled back on this thread.

#include <QDate>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <thread>

namespace cvx {

class TimeService;
class Timer;
class TpSQLConnection;
struct AuditVerifyReport;

class AuditWatch {
public:
    struct Hooks {
        // The master's connection, or nullptr while this program is not the recording
        // master or has no database.
        std::function<TpSQLConnection*()> connection;
        // Measure rows the acquisition may still rewrite.
        std::function<QSet<qint64>()> openRows;
        QString anchorPath;
    };
    // The hour of the day the daily check runs at (local time).
    static constexpr int CheckHour = 3;
    static constexpr int TickMs = 60 * 1000;

    AuditWatch(TimeService& time, Hooks hooks);
    // Waits for a check under way.
    ~AuditWatch();

    // One look at the clock: the digest of closed hours, the daily check when due.
    void Tick();
    // Starts the check on its own thread unless one is under way; false when none started.
    bool StartCheck();
    bool CheckRunning() const { return running_; }

    // Checks started, and checks whose outcome was handled.
    int ChecksStarted() const { return started_; }
    int ChecksRun() const { return checks_; }
    // The outcome of the last check handled: the trail was whole.
    bool LastCheckWhole() const { return lastWhole_; }
    // The thread the last check ran on.
    std::thread::id LastCheckThread() const { return lastThread_; }
    int DigestsWritten() const { return digests_; }

private:
    struct Outcome;
    void finish(const Outcome& outcome);

    TimeService& time_;
    Hooks hooks_;
    std::unique_ptr<Timer> timer_;
    QObject context_; // the outcome's way back to this thread
    std::thread worker_;
    QString lastCut_;
    QDate lastCheck_;
    bool running_ = false;
    bool lastWhole_ = false;
    std::thread::id lastThread_;
    int started_ = 0;
    int checks_ = 0;
    int digests_ = 0;
};

} // namespace cvx
