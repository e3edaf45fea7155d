// A real Prometheus server (Debian's) scrapes a real recording master polling the
// simulator: the sensor's value arrives as the simulator serves it, and a sensor that
// falls silent leaves the values while its up metric says 0.
#include "../store/store_test_support.h"

#include "corvalux_process.h"
#include "installation_rows.h"
#include "test_support.h"
#include "vbtsim_process.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <gtest/gtest.h>

using namespace cvx;
using namespace cvx::test;

namespace {

// Runs a prometheus process that scrapes one target every second from a temporary folder, and
// queries it over HTTP on a loopback port of its own. get and query are only of use after start
// has returned true: until then port_ is 0 and no server answers.
class PrometheusServer {
public:
    bool start(quint16 target)
    {
        port_ = FreeLoopbackPort();
        // A 1 s scrape interval and timeout keep the test's waits short. The only target is the
        // port passed in, under the job name corvalux that the up{job="corvalux"} query selects.
        writeFile(dir_.filePath("prometheus.yml"),
                  QStringLiteral("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                 "scrape_configs:\n  - job_name: corvalux\n    static_configs:\n"
                                 "      - targets: ['127.0.0.1:%1']\n")
                      .arg(target)
                      .toUtf8());
        // Merging stderr into stdout lets output() return the server's whole log when start fails.
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QStringLiteral("prometheus"),
                       {QStringLiteral("--config.file=") + dir_.filePath("prometheus.yml"),
                        QStringLiteral("--storage.tsdb.path=") + dir_.filePath("data"),
                        QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(port_)});
        // start fails if the program cannot be launched within 10 s, or if /-/ready has not
        // answered 200 within 30 s. Until the server is up, get returns some other status and
        // waitFor keeps asking.
        if (!process_.waitForStarted(10000))
            return false;
        return waitFor([this] { return get(QStringLiteral("/-/ready")).first == 200; }, 30000);
    }
    // terminate asks for a clean shutdown and kill follows after 10 s; the last wait reaps a
    // killed process. Members are destroyed in reverse order, so dir_ and its data go only after
    // process_.
    ~PrometheusServer()
    {
        process_.terminate();
        if (!process_.waitForFinished(10000))
            process_.kill();
        process_.waitForFinished(5000);
    }

    std::pair<int, QByteArray> get(const QString& pathAndQuery)
    {
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(pathAndQuery)));
        QNetworkReply* reply = nam_.get(request);
        // The event loop runs inside waitFor for up to 10 s. A reply that failed to connect or has
        // not finished carries no HTTP status, so toInt gives 0.
        waitFor([reply] { return reply->isFinished(); }, 10000);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        return {status, body};
    }

    // The instant query's samples: label set text → value text.
    QMap<QString, QString> query(const QString& promql)
    {
        QUrlQuery q;
        q.addQueryItem(QStringLiteral("query"), promql);
        const auto [status, body] = get(QStringLiteral("/api/v1/query?") + q.toString(QUrl::FullyEncoded));
        QMap<QString, QString> samples;
        // A failed query and one that matched nothing both give an empty map, so the test's waits
        // simply keep polling.
        if (status != 200)
            return samples;
        // Each sample is keyed "sensor/interface" from its labels, e.g. "Rack/Room". Its value is
        // the string at index 1 of [time, value], as Prometheus writes it, so 40.0 comes back as
        // "40". A series without those labels, such as up, gets the key "/", so several of them
        // collapse into one entry.
        for (const QJsonValue& r : QJsonDocument::fromJson(body)["data"]["result"].toArray()) {
            const QJsonObject metric = r["metric"].toObject();
            samples.insert(metric["sensor"].toString() + "/" + metric["interface"].toString(),
                           r["value"].toArray().at(1).toString());
        }
        return samples;
    }
    QString output() { return QString::fromUtf8(process_.readAll()); }

private:
    QTemporaryDir dir_;
    QProcess process_;
    QNetworkAccessManager nam_;
    quint16 port_ = 0;
};

TEST(PrometheusEndToEnd, ScrapesTheSimulatorsValueAndASilentSensorsSeriesGoes)
{
    TestDatabase db(DbEngine::LocalFile);
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    BuildFresh(db);
    VbtsimProcess sim;
    // The simulated interface carries two devices: address 5 of type 4 serving T and H, and
    // address 6 of type 1 serving only T. The Sensor rows below give the same addresses and types.
    ASSERT_TRUE(sim.start(R"({"name": "prom", "interfaces": [
      {"name": "room", "protocol": "VBT", "tcp": {"port": 0}, "devices": [
        {"name": "rack", "address": 5, "type": 4, "values": {"T": 21.5, "H": 40.0}},
        {"name": "door", "address": 6, "type": 1, "values": {"T": 19.25}}]}]})"))
        << sim.stderrText().toStdString();
    const quint16 webPort = FreeLoopbackPort();
    db.exec(Rows({Interface({.id = 1, .name = "Room", .port = sim.port("room")}),
                  Sensor({.id = 1, .name = "Rack", .address = 5, .sensorType = 4}),
                  Sensor({.id = 2, .name = "Door", .address = 6, .sensorType = 1}), Setting("Use_WebSrv", "-1"),
                  Setting("CSV_Log", "-1"), Setting("WebSrvPort", QString::number(webPort))}));
    CorvaluxProcess master(db.connectionString());
    ASSERT_TRUE(master.start());
    ASSERT_TRUE(master.waitFor("Rack ")) << master.output().toStdString();

    PrometheusServer prometheus;
    ASSERT_TRUE(prometheus.start(webPort)) << "Debian's prometheus is needed: " << prometheus.output().toStdString();
    const QString rack = QStringLiteral("Rack/Room"), door = QStringLiteral("Door/Room");
    ASSERT_TRUE(waitFor([&] { return prometheus.query("corvalux_temperature_celsius").value(rack) == "21.5"; }, 30000))
        << prometheus.output().toStdString();
    EXPECT_EQ(prometheus.query("corvalux_relative_humidity_percent").value(rack), "40");
    EXPECT_EQ(prometheus.query("corvalux_temperature_celsius").value(door), "19.25");
    EXPECT_EQ(prometheus.query("corvalux_sensor_up").value(rack), "1");
    // up carries no sensor or interface label, so all its series land under the key "/", and size
    // 1 only says that some up series exist.
    EXPECT_EQ(prometheus.query("up{job=\"corvalux\"}").size(), 1);

    // The rack is unplugged: once the master finds it lost, its values are no longer
    // scraped (Prometheus marks the series stale) and it is down; the door goes on.
    sim.control(QStringLiteral("fault rack silence on"));
    ASSERT_TRUE(waitFor([&] { return prometheus.query("corvalux_sensor_up").value(rack) == "0"; }, 60000))
        << master.output().right(2000).toStdString();
    EXPECT_TRUE(waitFor([&] { return !prometheus.query("corvalux_temperature_celsius").contains(rack); }, 10000));
    EXPECT_FALSE(prometheus.query("corvalux_relative_humidity_percent").contains(rack));
    EXPECT_EQ(prometheus.query("corvalux_temperature_celsius").value(door), "19.25");
    EXPECT_EQ(prometheus.query("corvalux_sensor_up").value(door), "1");
    master.stop();
    EXPECT_EQ(master.exitCode(), 0);
}

} // namespace
