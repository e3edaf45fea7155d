#pragma once
// The Prometheus endpoint: every current value as a metric in base units, with the
// sensor's health and the master's counters. The text is built at scrape time on the
// event loop (the values live there); a request thread asks for it and waits briefly.

#include "platform/http_server.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

namespace cvx {

class ProbeLists;
class TProbe;

// How one measure type is exported: the metric's name and the decimal shift from the
// stored value to the metric's unit (the stored digits move, nothing is rounded).
struct MetricOfMeasureType {
    const char* name = nullptr; // null: not exported
    const char* help = "";
    int shift = 0;              // stored value × 10^shift
    int scaleTimes = 1;         // then × this (wind direction sectors to degrees)
};
const MetricOfMeasureType& metricOfMeasureType(int measureType);

// The stored value of a measure type as the metric's decimal text ("22.45", "1013.25").
std::string MetricValueText(qint64 storedRaw, int measureType);
// The stored value in its own unit with a decimal point ("101.325", "22.4").
std::string StoredDecimalText(qint64 storedRaw, int measureType);

struct MetricsSources {
    std::function<qint64()> storedMeasurements;
    struct Alarm {
        QString event;
        bool active = false;
    };
    std::function<QList<Alarm>()> alarms;
    // Further gauges (name, help, value), e.g. the spool's rows and bytes.
    struct Gauge {
        QByteArray name, help;
        double value = 0;
    };
    std::function<QList<Gauge>()> gauges;
};

class TMetricsExporter {
public:
    static constexpr int MainThreadWaitMs = 3000;

    explicit TMetricsExporter(const ProbeLists& probes);
    ~TMetricsExporter();
    TMetricsExporter(const TMetricsExporter&) = delete;
    TMetricsExporter& operator=(const TMetricsExporter&) = delete;

    void SetSources(MetricsSources sources) { sources_ = std::move(sources); }
    // Empty token and user: no authentication. A token asks for "Bearer <token>";
    // a user and password for basic authentication. Call on the event loop while no
    // server runs.
    void SetAuthentication(const QString& bearerToken, const QString& user, const QString& password);

    // The exposition text of this moment: Prometheus text format 0.0.4, or OpenMetrics.
    // Event loop only.
    QByteArray Build(bool openMetrics) const;

    // The answer to a scrape; any request thread. Checks the credentials, then has the
    // event loop build the text.
    HttpServer::Answer Answer(const HttpServer::Request& request);
    // Requests waiting for the event loop give up at once (the server is stopping).
    void Shutdown() { stopping_ = true; }
    void Resume() { stopping_ = false; }

private:
    bool authorised(const std::string& header) const;

    const ProbeLists& probes_;
    MetricsSources sources_;
    std::string expectedAuthorization_;
    std::unique_ptr<QObject> context_; // on the event loop's thread
    std::atomic<bool> stopping_{false};
};

} // namespace cvx
