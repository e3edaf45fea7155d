#pragma once
// GET /api/v1/history: one sensor's measure type over a time range in buckets, for the
// graph page and for scripts. Parameters: sensor (id), type (1..20), from and to (ISO
// 8601; without an offset the master's local time), buckets (1..MaxHistoryBuckets,
// default DefaultHistoryBuckets). The answer:
//   {"sensor":7,"type":1,"unit":"°C","from":"...Z","to":"...Z","bucketMs":1971.0,
//    "buckets":[{"t":<UTC ms>,"count":60,"first":..,"min":..,"max":..,"last":..,"avg":..},
//               {"t":<UTC ms>,"count":0,"gap":true}, ...],
//    "gaps":[{"from":<ms of the last point before>,"to":<ms of the first point after>}],
//    "rows":..,"skipped":..}
// "gaps" holds every break the desktop graph would draw, however narrow; an empty
// bucket inside one of them (or before the first or after the last row) is "gap":true,
// an empty bucket that the line passes over (buckets finer than the sensor's interval)
// "gap":false. A bad parameter is answered 400 with the reason and reads nothing.

#include <QDateTime>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace cvx {

class ConsoleDatabase;
class TpSQLConnection;

// The history's reads run on connections of their own, a few at once: a graph page asks
// for all its curves together, and a sensor-year is one pass over half a million rows.
class HistoryReaders {
public:
    explicit HistoryReaders(const TpSQLConnection& prototype, int count = DefaultCount());
    ~HistoryReaders();
    HistoryReaders(const HistoryReaders&) = delete;
    HistoryReaders& operator=(const HistoryReaders&) = delete;

    // As ConsoleDatabase::Run, on the next reader in turn.
    bool Run(const std::function<void(TpSQLConnection&)>& job, QString* error = nullptr);
    // The cores of the machine, two at least and four at most.
    static int DefaultCount();

private:
    std::vector<std::unique_ptr<ConsoleDatabase>> readers_;
    std::atomic<unsigned> next_{0};
};

constexpr int MaxHistoryBuckets = 5000;
constexpr int DefaultHistoryBuckets = 1000;

struct HistoryQuery {
    int sensorId = 0;
    int measureType = 0;
    QDateTime from, to;  // UTC
    int buckets = DefaultHistoryBuckets;
};

// The query of the request; nullopt with the reason (a catalogue text) when a
// parameter is missing or wrong.
std::optional<HistoryQuery> ParseHistoryQuery(const httplib::Request& request, QString* reason);

// Whether the sensor exists (its name for the answer); nullopt: no such sensor.
using SensorLookup = std::function<std::optional<QString>(int sensorId)>;

// Answers the request with JSON (status and body in response).
void ServeHistory(const httplib::Request& request, httplib::Response& response, HistoryReaders& readers,
                  const SensorLookup& sensor);

} // namespace cvx
