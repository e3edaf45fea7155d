// The overview's live stream sends every sensor first and then only what changed: a
// browser watching thousands of sensors gets a few lines a second, not all of them.

#include "web_console_fixture.h"

#include <mutex>
#include <thread>

namespace cvx::test {
namespace {

TEST_F(WebConsoleTest, TheStreamSendsEverySensorFirstThenOnlyTheChangedOnes)
{
    auto other = std::make_unique<TProbe>();
    other->Id = 8;
    other->Name = QStringLiteral("Raktár");
    other->IsUsed = true;
    other->SensorType = stTemperature;
    other->PollInterval = 6000;
    other->Values.fill(NoValue);
    other->Values[1] = 5.0;
    other->LastMeasureTime = time.localNow();
    probes.Sensors.push_back(std::move(other));
    start();
    const Signed anna = signIn(QStringLiteral("anna"));
    std::mutex m;
    std::vector<QJsonObject> events;
    std::string received;
    std::thread reader([&] {
        auto cli = client();
        cli->Get("/events", {{"Cookie", anna.cookie.toStdString()}}, [&](const char* data, size_t n) {
            std::lock_guard lock(m);
            received.append(data, n);
            for (size_t end; (end = received.find("\n\n")) != std::string::npos; received.erase(0, end + 2))
                if (received.rfind("data: ", 0) == 0)
                    events.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(received.substr(6, end - 6))).object());
            return events.size() < 3;
        });
    });
    auto count = [&] {
        std::lock_guard lock(m);
        return events.size();
    };
    ASSERT_TRUE(waitFor([&] { return count() >= 1; }, 10000));
    sensor->Values[1] = 22.25;
    console.PublishValues();
    ASSERT_TRUE(waitFor([&] { return count() >= 2; }, 10000));
    console.PublishValues();
    const bool third = waitFor([&] { return count() >= 3; }, 10000);
    reader.join();
    ASSERT_TRUE(third);
    auto ids = [](const QJsonObject& e) {
        QList<int> out;
        for (const QJsonValue& s : e.value(QStringLiteral("sensors")).toArray())
            out << s.toObject().value(QStringLiteral("id")).toInt();
        return out;
    };
    EXPECT_TRUE(events[0].value(QStringLiteral("full")).toBool());
    EXPECT_EQ(ids(events[0]), (QList<int>{7, 8})) << "every sensor first, in name order";
    EXPECT_FALSE(events[1].value(QStringLiteral("full")).toBool());
    EXPECT_EQ(ids(events[1]), QList<int>{7}) << "then only the one whose value changed";
    EXPECT_DOUBLE_EQ(events[1]["sensors"].toArray().first().toObject()["values"].toObject()["1"].toDouble(), 22.25);
    EXPECT_EQ(ids(events[2]), QList<int>{}) << "nothing changed, nothing sent but the version";
    EXPECT_EQ(events[2].value(QStringLiteral("version")).toInteger(), events[0].value(QStringLiteral("version")).toInteger() + 2);
}

} // namespace
} // namespace cvx::test
