#pragma once
// The web console of the recording master: sign-in with the accounts, the sensors'
// current values (live by Server-Sent Events), the alarms (their history, each one's
// timeline, acknowledgement and shelving), the audit trail for administrators, and a
// JSON API for scripts with per-user tokens, all over HTTPS on a port of its own
// ("WebConsolePort"; no console while it is unset).
//
// The event loop only publishes a snapshot of the sensors (four times a second). Request
// threads read that snapshot under a lock and do their database work through one
// worker thread with a connection of its own; live streams leave the request threads
// and get each publication from one writer thread of their own. Every change a person makes here goes
// through the store's audited operations with the channel "web".

#include "platform/password_hash.h"

#include <QDateTime>
#include <QJsonArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace cvx {

class ConsoleDatabase;
class HistoryReaders;
class LiveStreams;
class SignInLimiter;
struct AlarmRecord;
class ConsoleServer;
class ProbeLists;
class TimeService;
class Timer;
class TpSQLConnection;

class WebConsole {
public:
    // Often enough that a browser's values are less than a second old.
    static constexpr int PublishIntervalMs = 250;
    // The alarm history's rows on the alarms page, newest first.
    static constexpr int HistoryRows = 50;
    // The audit trail's rows on a page of the audit page, newest first.
    static constexpr int AuditRows = 100;
    // The audit CSV reads the trail this many rows at a time.
    int AuditCsvPageRows = 2000;
    // Sign-in attempts one client address may make at once, and the seconds that give
    // it one more: beyond an account's lockout, this slows a guesser trying many names.
    static constexpr int SignInBurst = 10;
    static constexpr int SignInRefillSeconds = 6;
    static constexpr int RequestThreads = 16;
    // Live streams hold no request thread; this bounds their sockets.
    static constexpr int MaxLiveStreams = 2000;
    static inline const QString SessionCookie = QStringLiteral("__Host-cvx_session");
    static inline const QString LoginCookie = QStringLiteral("__Host-cvx_login");
    static inline const QString DefaultCertificateFile = QStringLiteral("webconsole.crt");
    static inline const QString DefaultKeyFile = QStringLiteral("webconsole.key");
    // The idle time of a session when the accounts' own is 0 (never): a browser left
    // signed in on a shared phone must still end some time.
    static constexpr int IdleMinutesWhenUnlimited = 8 * 60;

    struct Hooks {
        // Global_settings of the shared database ("" when missing).
        std::function<QString(const QString& key)> readSetting;
        // The master's connection (the worker clones it), or nullptr while this program
        // is not the recording master or has no database.
        std::function<TpSQLConnection*()> connection;
        // The sensors some active event watches.
        std::function<QSet<int>()> sensorsInAlarm;
    };

    WebConsole(TimeService& time, ProbeLists& probes, Hooks hooks);
    ~WebConsole();
    WebConsole(const WebConsole&) = delete;
    WebConsole& operator=(const WebConsole&) = delete;

    // Where the server listens; empty: every IPv4 interface.
    QString ListenAddress;
    // What may wait for one live stream before it is dropped as too slow.
    size_t StreamQueueBytes = 8 * 1024 * 1024;
    // The cost of the dummy hash an unknown name is checked against (tests lower it).
    password::Cost HashCost = password::DefaultCost();

    void SetSensorsInAlarm(std::function<QSet<int>()> source) { hooks_.sensorsInAlarm = std::move(source); }
    // Among several masters on one database: who records and who stands by (empty: one
    // master). Set from the event loop, read by the overview's requests.
    void SetMastersLine(const QString& line);
    QString MastersLine() const;

    // Stops a running console; then, with a database and "WebConsolePort" set, starts
    // it on that port with "WebConsoleCertificate" and "WebConsoleKey", or with the
    // certificate it made in the working folder.
    void SetUp();
    void Stop();
    bool Running() const;
    quint16 Port() const;
    // SHA-256 of the certificate in use ("AB:CD:..."), empty while stopped.
    QString Fingerprint() const { return fingerprint_; }
    QString CertificatePath() const { return certPath_; }

    // Takes the sensors' current values for pages and live streams (the timer's work).
    void PublishValues();
    quint64 PublishedVersion() const;
    // The sizes of the last publication's live events: every sensor, and the changes
    // since the one before (0: none made).
    QPair<qsizetype, qsizetype> PublishedEventBytes() const;
    // Live streams open, and those dropped for falling behind.
    int LiveStreamCount() const;
    quint64 DroppedStreams() const;
    size_t PeakStreamQueueBytes() const;
    qint64 PeakStreamFanOutMs() const;

    // Answers one request (the request threads' entry).
    void Handle(const httplib::Request& request, httplib::Response& response);

private:
    struct Snapshot;
    struct PublishCache;
    struct Caller;
    class Pages;

    // The request as the person behind it: a session or an API token.
    bool resolve(const httplib::Request& req, httplib::Response& res, bool api, Caller* caller);
    void route(const httplib::Request& req, httplib::Response& res);
    void loginPage(const httplib::Request& req, httplib::Response& res, const QString& message, int status);
    void login(const httplib::Request& req, httplib::Response& res);
    void logout(const httplib::Request& req, httplib::Response& res, const Caller& caller);
    void overview(const httplib::Request& req, httplib::Response& res, const Caller& caller);
    void events(const httplib::Request& req, httplib::Response& res, const Caller& caller);
    // The alarms: the active ones and the history under the request's filter
    // (console_alarms.cpp).
    void alarms(const httplib::Request& req, httplib::Response& res, const Caller& caller, const QString& message);
    // One alarm at /alarms/<id>: its details, its timeline, acknowledgement and shelving.
    void alarmPage(const httplib::Request& req, httplib::Response& res, const Caller& caller, qint64 id,
                   const QString& message, int status = 200);
    void acknowledge(const httplib::Request& req, httplib::Response& res, const Caller& caller);
    void shelve(const httplib::Request& req, httplib::Response& res, const Caller& caller);
    // Takes one of the alarm's shelves in force down before its time.
    void unshelve(const httplib::Request& req, httplib::Response& res, const Caller& caller);
    // The answer to a change asked on an alarm's page: that page again with what came of
    // it, or why there is no page (no such alarm, the database away).
    void answerOnAlarmPage(const httplib::Request& req, httplib::Response& res, const Caller& caller, qint64 id,
                           bool found, const QString& dbError, const QString& refusal, const QString& done);
    // The audit trail for administrators, and its CSV (console_audit.cpp).
    void audit(const httplib::Request& req, httplib::Response& res, const Caller& caller);
    void auditCsv(const httplib::Request& req, httplib::Response& res, const Caller& caller);
    // The sensors' ids and names of the last publication, in name order.
    QList<QPair<int, QString>> sensorNames() const;
    void tokens(const httplib::Request& req, httplib::Response& res, const Caller& caller, const QString& message);
    void createToken(const httplib::Request& req, httplib::Response& res, const Caller& caller);
    void revokeToken(const httplib::Request& req, httplib::Response& res, const Caller& caller);
    void api(const httplib::Request& req, httplib::Response& res, const Caller& caller);
    QJsonArray publishedSensors() const;
    bool csrfHolds(const httplib::Request& req, const Caller& caller) const;
    void error(httplib::Response& res, int status, const QString& text, bool json = false);
    int idleMinutes() const;
    QDateTime nowUtc() const;

    TimeService& time_;
    ProbeLists& probes_;
    Hooks hooks_;
    std::unique_ptr<Timer> publishTimer_;
    std::unique_ptr<PublishCache> cache_;   // the event loop's alone
    std::unique_ptr<ConsoleDatabase> db_;
    std::unique_ptr<HistoryReaders> history_;
    std::unique_ptr<LiveStreams> streams_;
    std::unique_ptr<ConsoleServer> server_;
    std::unique_ptr<SignInLimiter> signIns_;
    QString fingerprint_;
    QString certPath_;
    int idleMinutes_ = 15;

    mutable std::mutex snapshotMutex_;
    mutable std::mutex mastersMutex_;
    QString mastersLine_;
    std::shared_ptr<const Snapshot> snapshot_;
};

} // namespace cvx
