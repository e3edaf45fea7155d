#pragma once
// The recording master's status page: a page template and a line template, produced
// again every 10 s on the event loop from the current values of every sensor. The HTTP
// server's request threads only copy the last produced page, under a lock, so every
// answer is one complete page.

#include "net/metrics.h"
#include "net/page_producer.h"
#include "platform/http_server.h"

#include <QString>

#include <functional>
#include <memory>
#include <mutex>

namespace cvx {

class ProbeLists;
class TimeService;
class Timer;
class TProbe;

class TWebStatus {
public:
    static constexpr int RegenerateIntervalMs = 10000;
    static inline const QString DefaultPageTemplate = QStringLiteral("ridozuzevuzara.ded");
    static inline const QString DefaultLineTemplate = QStringLiteral("corvaluxsablon2.htm");
    static constexpr int DefaultPort = 80;

    using SettingReader = std::function<QString(const QString& key)>;
    using ServerFactory = std::function<std::unique_ptr<HttpServer>()>;

    // readGlobalSetting: Global_settings of the database ("" when missing).
    TWebStatus(TimeService& time, ProbeLists& probes, SettingReader readGlobalSetting,
               ServerFactory serverFactory = {});
    ~TWebStatus();
    TWebStatus(const TWebStatus&) = delete;
    TWebStatus& operator=(const TWebStatus&) = delete;

    void setSettingReader(SettingReader reader) { readSetting_ = std::move(reader); }
    // A line the page shows above the template's content while it is not empty (the
    // master measuring without its database: since when, rows and bytes spooled).
    void setNoticeSource(std::function<QString()> source) { notice_ = std::move(source); }
    // A line naming the recording master and the standbys when several share the
    // database (empty: none shown).
    void setMastersSource(std::function<QString()> source) { masters_ = std::move(source); }

    // The number of alarms waiting for an acknowledgement; negative: unknown (no
    // database). Unset: the page shows none.
    std::function<int()> UnacknowledgedAlarms;

    // Where the server listens; empty: every IPv4 interface.
    QString ListenAddress;

    // Stops a running server; then, on a master with "Use_WebSrv", starts it again on
    // "WebSrvPort" with the templates "WebSrvPageTemp" and "WebSrvLineTemp".
    void SetUpWebServer();
    void Stop();
    bool Running() const;
    quint16 Port() const;
    QString PageTemplatePath() const { return pagePath_; }
    QString LineTemplatePath() const { return linePath_; }

    // timHTTPResponseTimer: reads both templates again and replaces the cached page.
    void Regenerate();
    bool RegenerationScheduled() const;

    // The answer every GET gets; safe from any thread.
    HttpServer::Answer CurrentAnswer() const;
    // The answer to one request: /metrics from the exporter, the page for any other path.
    HttpServer::Answer Answer(const HttpServer::Request& request);
    TMetricsExporter& Metrics() { return metrics_; }
    QString CachedPageText() const;

    // The page for the current values (what Regenerate caches); false when a template
    // cannot be read.
    bool ProducePage(QString* page, QString* error) const;
    // Tag handlers of the two templates.
    QString PageTag(const TemplateTag& tag, const QString& lineTemplate) const;
    QString LineTag(const TemplateTag& tag, const TProbe* sensor) const;

    // Units by measure type 1..22; "" outside.
    static QString Unit(int measureType);
    // A stored template path: as stored when absolute; a bare name is looked for in the
    // working folder, then beside the program.
    static QString ResolveTemplatePath(const QString& stored);

private:
    void setAnswer(int status, const QByteArray& body);

    TimeService& time_;
    ProbeLists& probes_;
    SettingReader readSetting_;
    std::function<QString()> notice_;
    std::function<QString()> masters_;
    ServerFactory serverFactory_;
    // Before the server: the server's request threads end before the exporter does.
    TMetricsExporter metrics_;
    std::unique_ptr<HttpServer> server_;
    std::unique_ptr<Timer> timHTTPResponse_;
    QString pagePath_;
    QString linePath_;
    bool failureLogged_ = false;

    mutable std::mutex cacheMutex_;
    HttpServer::Answer cached_;
};

} // namespace cvx
