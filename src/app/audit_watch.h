#pragma once
// The recording master's watch over the audit trail: once an hour closes (with a margin
// for rows on their way) it appends the hour's measurement digests to the trail, and
// once a day it checks the trail whole, raising a warning on the panel and in the log
// when something was changed behind the program's back. The last row a check found
// whole is remembered in the working folder, so an end cut off the trail shows too.
// Runs on the injected time service.

#include <QDate>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

namespace cvx {

class TimeService;
class Timer;
class TpSQLConnection;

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
    ~AuditWatch();

    // One look at the clock: the digest of closed hours, the daily check when due.
    void Tick();
    // The check now; true when the trail is whole.
    bool CheckNow();

    int ChecksRun() const { return checks_; }
    int DigestsWritten() const { return digests_; }

private:
    TimeService& time_;
    Hooks hooks_;
    std::unique_ptr<Timer> timer_;
    QString lastCut_;
    QDate lastCheck_;
    int checks_ = 0;
    int digests_ = 0;
};

} // namespace cvx
