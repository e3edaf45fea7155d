#pragma once
// The console's database work runs on one thread of its own with a connection of its
// own: the request threads hand it jobs and wait for them, so the event loop never
// waits for a browser, and a password check (Argon2id, deliberately slow) holds up
// neither the acquisition nor another request's page.

#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace cvx {

class TpSQLConnection;

class ConsoleDatabase {
public:
    // Opens a clone of the connection on the worker thread. A history reader opens where
    // the connection's read route sends history reads, and before each job follows the
    // route again (a replica taken out of use, or back) and reopens a dead session.
    explicit ConsoleDatabase(const TpSQLConnection& prototype, bool historyReader = false);
    // Finishes the job under way and closes the connection.
    ~ConsoleDatabase();
    ConsoleDatabase(const ConsoleDatabase&) = delete;
    ConsoleDatabase& operator=(const ConsoleDatabase&) = delete;

    // Runs job on the worker and waits for it. False (with the reason) when the
    // connection could not be opened or the worker is stopping; the job then never ran.
    bool Run(const std::function<void(TpSQLConnection&)>& job, QString* error = nullptr);

private:
    void loop();

    bool refreshHistoryReader(QString* error);

    std::unique_ptr<TpSQLConnection> connection_;
    const bool historyReader_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    bool opened_ = false;
    bool openDone_ = false;
    QString openError_;
    std::thread thread_;
};

} // namespace cvx
