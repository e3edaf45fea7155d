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
    // m guards both events and received, which the reader thread writes and the test thread reads
    // through count().
    std::mutex m;
    std::vector<QJsonObject> events;
    std::string received;
    std::thread reader([&] {
        auto cli = client();
        // httplib hands over the body in chunks of any size, so one event can arrive split across
        // calls; received keeps the unfinished tail until its closing blank line arrives.
        cli->Get("/events", {{"Cookie", anna.cookie.toStdString()}}, [&](const char* data, size_t n) {
            std::lock_guard lock(m);
            received.append(data, n);
            // Each event ends at "\n\n". A complete frame that starts with "data: " is parsed from
            // after that six-character prefix up to the blank line. Then the frame and its two
            // newlines are erased. Frames with any other start are dropped unparsed.
            for (size_t end; (end = received.find("\n\n")) != std::string::npos; received.erase(0, end + 2))
                if (received.rfind("data: ", 0) == 0)
                    events.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(received.substr(6, end - 6))).object());
            // Returning false makes httplib abort the download, so Get returns and the thread can
            // be joined once three events are in.
            return events.size() < 3;
        });
    });
    auto count = [&] {
        std::lock_guard lock(m);
        return events.size();
    };
    // The first event must be in before the value changes; otherwise the change could be folded
    // into the full snapshot and no separate change event would follow.
    ASSERT_TRUE(waitFor([&] { return count() >= 1; }, 10000));
    sensor->Values[1] = 22.25;
    console.PublishValues();
    ASSERT_TRUE(waitFor([&] { return count() >= 2; }, 10000));
    // A second publication with nothing changed still produces an event, which becomes the third
    // one.
    console.PublishValues();
    // The result is kept and the thread joined before asserting: an ASSERT returns from the test,
    // and destroying a still-joinable std::thread calls std::terminate.
    const bool third = waitFor([&] { return count() >= 3; }, 10000);
    reader.join();
    ASSERT_TRUE(third);
    // Lists the "id" of each entry of the event's "sensors" array, in order; an event without that
    // array gives an empty list.
    auto ids = [](const QJsonObject& e) {
        QList<int> out;
        for (const QJsonValue& s : e.value(QStringLiteral("sensors")).toArray())
            out << s.toObject().value(QStringLiteral("id")).toInt();
        return out;
    };
    EXPECT_TRUE(events[0].value(QStringLiteral("full")).toBool());
    // The expected order 7 then 8 holds only because the fixture's sensor sorts before the one
    // added here by name.
    EXPECT_EQ(ids(events[0]), (QList<int>{7, 8})) << "every sensor first, in name order";
    EXPECT_FALSE(events[1].value(QStringLiteral("full")).toBool());
    EXPECT_EQ(ids(events[1]), QList<int>{7}) << "then only the one whose value changed";
    EXPECT_DOUBLE_EQ(events[1]["sensors"].toArray().first().toObject()["values"].toObject()["1"].toDouble(), 22.25);
    EXPECT_EQ(ids(events[2]), QList<int>{}) << "nothing changed, nothing sent but the version";
    // The version grows by one for each publication: the full event carries some version v, and
    // the two publications after it give v + 2 in the third event.
    EXPECT_EQ(events[2].value(QStringLiteral("version")).toInteger(), events[0].value(QStringLiteral("version")).toInteger() + 2);
}

} // namespace
} // namespace cvx::test

namespace cvx::test {
namespace {

// One browser's live stream on a thread of its own: the events it got, in order, and
// whether the stream has ended.
class StreamReader {
public:
    // The reader takes ownership of the client and opens the stream at once on its own thread, so
    // construction does not block while the stream stays open.
    StreamReader(std::unique_ptr<httplib::SSLClient> cli, const QString& cookie) : cli_(std::move(cli))
    {
        thread_ = std::thread([this, cookie] {
            httplib::Headers h;
            // With an empty cookie no Cookie header is sent at all.
            if (!cookie.isEmpty())
                h.emplace("Cookie", cookie.toStdString());
            // Get blocks this thread until the server ends the response or the callback returns
            // false.
            auto r = cli_->Get("/events", h, [this](const char* data, size_t n) {
                std::lock_guard lock(m_);
                buffer_.append(data, n);
                for (size_t end; (end = buffer_.find("\n\n")) != std::string::npos; buffer_.erase(0, end + 2))
                    if (buffer_.rfind("data: ", 0) == 0)
                        events_.push_back(
                            QJsonDocument::fromJson(QByteArray::fromStdString(buffer_.substr(6, end - 6))).object());
                // Setting quit_ ends the stream from this side only when the next chunk arrives.
                return !quit_;
            });
            std::lock_guard lock(m_);
            // A null result gives -1: there was no response, as when the connection failed or this
            // side aborted the download.
            status_ = r ? r->status : -1;
            ended_ = true;
        });
    }
    // Joining waits for Get to return. The tests stop the console, or let the server end the
    // stream, before a reader is destroyed, and that ends the stream.
    ~StreamReader()
    {
        quit_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    size_t count() const
    {
        std::lock_guard lock(m_);
        return events_.size();
    }
    // With no event yet this returns an empty object, so lastVersion() then reads 0.
    QJsonObject last() const
    {
        std::lock_guard lock(m_);
        return events_.empty() ? QJsonObject() : events_.back();
    }
    std::vector<QJsonObject> events() const
    {
        std::lock_guard lock(m_);
        return events_;
    }
    qint64 lastVersion() const { return last().value(QStringLiteral("version")).toInteger(); }
    bool ended() const
    {
        std::lock_guard lock(m_);
        return ended_;
    }
    int status() const
    {
        std::lock_guard lock(m_);
        return status_;
    }

private:
    std::unique_ptr<httplib::SSLClient> cli_;
    // The mutex is mutable so that the const accessors can lock it.
    mutable std::mutex m_;
    // buffer_ holds the bytes of a frame whose closing blank line has not arrived yet.
    std::string buffer_;
    std::vector<QJsonObject> events_;
    // quit_ is atomic because the destructor writes it on the test thread while the callback reads
    // it on the reader thread.
    std::atomic<bool> quit_{false};
    bool ended_ = false;
    int status_ = 0;
    std::thread thread_;
};

// Returns channel "1" of the sensor with the given id. If no sensor has that id, it returns
// NoValue. If the sensor has no "1" entry, the result is 0.
double firstValue(const QJsonObject& event, int sensorId)
{
    for (const QJsonValue& v : event.value(QStringLiteral("sensors")).toArray())
        if (v.toObject().value(QStringLiteral("id")).toInt() == sensorId)
            return v.toObject().value(QStringLiteral("values")).toObject().value(QStringLiteral("1")).toDouble();
    return NoValue;
}

TEST_F(WebConsoleTest, ManyMoreStreamsThanRequestThreadsAllGetAChangeAndPagesStillAnswer)
{
    // More open streams than request threads: if each stream held a request thread, the later
    // streams and the page request below would wait.
    constexpr int Streams = 40;
    // Keeps the test meaningful should RequestThreads ever be raised to 40 or more.
    static_assert(Streams > WebConsole::RequestThreads);
    start();
    const Signed anna = signIn(QStringLiteral("anna"));
    std::vector<std::unique_ptr<StreamReader>> readers;
    for (int i = 0; i < Streams; ++i)
        readers.push_back(std::make_unique<StreamReader>(client(), anna.cookie));
    auto all = [&](auto pred) {
        return std::all_of(readers.begin(), readers.end(), [&](const auto& r) { return pred(*r); });
    };
    ASSERT_TRUE(waitFor([&] { return all([](const StreamReader& r) { return r.count() >= 1; }); }, 20000));
    EXPECT_EQ(console.LiveStreamCount(), Streams);
    // Every stream open, yet a page is answered at once: the streams hold no request thread.
    auto page = get("/alarms", anna.cookie);
    // The page request must be answered while all 40 streams stay open.
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);

    sensor->Values[1] = 24.5;
    console.PublishValues();
    // The version is read after the publication, so it is the version every stream's newest event
    // must carry.
    const qint64 version = qint64(console.PublishedVersion());
    ASSERT_TRUE(waitFor([&] { return all([&](const StreamReader& r) { return r.lastVersion() == version; }); }, 20000));
    for (const auto& r : readers) {
        const QJsonObject e = r->last();
        EXPECT_FALSE(e.value(QStringLiteral("full")).toBool());
        // The fixture's sensor has id 7, so its new value 24.5 must reach each of the 40 streams
        // as a change, not as a full event.
        EXPECT_DOUBLE_EQ(firstValue(e, 7), 24.5);
    }
    // Stopping first ends the streams from the server side, so each reader's Get returns and its
    // destructor can join.
    console.Stop();
    readers.clear();
}

TEST_F(WebConsoleTest, AStalledBrowserIsDroppedWithALogLineAndDoesNotHoldUpTheOthers)
{
    // Events of some hundreds of kilobytes, so that a browser that reads nothing fills the
    // sockets' buffers within a few publications.
    for (int i = 0; i < 2000; ++i) {
        // 2000 extra sensors with long names make every event large, since each round below
        // changes them all.
        auto p = std::make_unique<TProbe>();
        p->Id = 100 + i;
        p->Name = QStringLiteral("Hűtőkamra %1 a keleti szárny második emeletén").arg(i, 4, 10, QChar(u'0'));
        p->IsUsed = true;
        p->SensorType = stTemperature;
        p->PollInterval = 6000;
        p->Values.fill(NoValue);
        p->Values[1] = 4.0;
        p->LastMeasureTime = time.localNow();
        probes.Sensors.push_back(std::move(p));
    }
    // The stream queue limit is set to 64 KiB (65536 bytes), below the size of one event for these
    // 2000 sensors.
    console.StreamQueueBytes = 64 * 1024;
    start();
    const Signed anna = signIn(QStringLiteral("anna"));
    StreamReader good(client(), anna.cookie);
    ASSERT_TRUE(waitFor([&] { return good.count() >= 1; }, 10000));

    // A browser that asks for the stream and then never reads, with a small window.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The small receive buffer is set before connect, so it applies to the connection from the
    // start.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(console.Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // A bare OpenSSL client is used because it sends the request by hand and then reads nothing,
    // which httplib's client would not do.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + anna.cookie.toStdString() + "\r\n\r\n";
    ASSERT_EQ(SSL_write(ssl, request.data(), int(request.size())), int(request.size()));
    // Two live streams: the reading one and this stalled one.
    ASSERT_TRUE(waitFor([&] { return console.LiveStreamCount() == 2; }, 10000));

    int published = 0;
    // The loop runs up to 60 rounds and stops as soon as one stream has been dropped.
    for (int round = 1; round <= 60 && console.DroppedStreams() == 0; ++round) {
        for (auto& p : probes.Sensors)
            p->Values[1] = 4.0 + round / 10.0;
        console.PublishValues();
        ++published;
        const qint64 version = qint64(console.PublishedVersion());
        // The reading browser has each publication before the next is made.
        ASSERT_TRUE(waitFor([&] { return good.lastVersion() == version; }, 10000)) << "round " << round;
    }
    // Exactly one stream is dropped: the stalled one, not the reader.
    EXPECT_EQ(console.DroppedStreams(), 1u) << published << " publications";
    // Only the good reader's stream remains open.
    EXPECT_TRUE(waitFor([&] { return console.LiveStreamCount() == 1; }, 5000));
    // The full log is printed if the drop line is missing.
    EXPECT_TRUE(log.lines().join(u'\n').contains(QStringLiteral("élő adatfolyamát"))) << log.lines().join(u'\n').toStdString();
    EXPECT_FALSE(good.ended());
    // The reading one was never dropped: after its first event it got only changes.
    const auto events = good.events();
    ASSERT_GE(events.size(), 2u);
    // Events after the first must all be changes; a full event there would mean the good stream
    // had been restarted.
    for (size_t i = 1; i < events.size(); ++i)
        EXPECT_FALSE(events[i].value(QStringLiteral("full")).toBool()) << i;
    // The dropped browser's connection is cut: once it reads again it gets at most what
    // had reached it, then the end, not a wait for more (that would time out).
    timeval patience{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    char buf[65536];
    int n;
    // Drains whatever had reached the socket, until SSL_read returns 0 or less.
    while ((n = SSL_read(ssl, buf, sizeof(buf))) > 0) {
    }
    // SSL_ERROR_WANT_READ after the timeout means the socket was still open and simply idle; a
    // closed connection gives a different error.
    EXPECT_NE(SSL_get_error(ssl, n), SSL_ERROR_WANT_READ) << "the connection is still open";
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    console.Stop();
}

TEST_F(WebConsoleTest, SigningOutEndsThatSessionsStreamOnly)
{
    start();
    const Signed anna = signIn(QStringLiteral("anna"));
    const Signed vera = signIn(QStringLiteral("vera"));
    StreamReader annas(client(), anna.cookie);
    StreamReader veras(client(), vera.cookie);
    ASSERT_TRUE(waitFor([&] { return annas.count() >= 1 && veras.count() >= 1; }, 10000));
    // The logout is posted with anna's own CSRF token.
    auto out = post("/logout", anna.cookie, {{"csrf", anna.csrf.toStdString()}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 303);
    // Only anna's stream must end; vera's stays open.
    EXPECT_TRUE(waitFor([&] { return annas.ended(); }, 10000)) << "the signed-out session's stream goes on";
    // A 200 status means the stream ended as a complete response.
    EXPECT_EQ(annas.status(), 200) << "ended as a whole answer, so the browser reconnects";
    // vera's stream must still receive a publication made after anna signed out.
    console.PublishValues();
    const qint64 version = qint64(console.PublishedVersion());
    EXPECT_TRUE(waitFor([&] { return veras.lastVersion() == version; }, 10000));
    EXPECT_FALSE(veras.ended());
    // The reconnect is refused.
    auto again = get("/events", anna.cookie);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 401);
    console.Stop();
}

TEST_F(WebConsoleTest, AStreamEndsWhenItsSessionWouldExpire)
{
    // Idle time is 5 minutes.
    settings[QStringLiteral("Idle_lock_minutes")] = QStringLiteral("5");
    start();
    const Signed anna = signIn(QStringLiteral("anna"));
    StreamReader stream(client(), anna.cookie);
    ASSERT_TRUE(waitFor([&] { return stream.count() >= 1; }, 10000));
    // One minute on the fixture clock, well within the idle time.
    time.advance(60 * 1000);
    console.PublishValues();
    ASSERT_TRUE(waitFor([&] { return stream.lastVersion() == qint64(console.PublishedVersion()); }, 10000));
    EXPECT_FALSE(stream.ended()) << "a minute is within the idle time";
    // Five more minutes puts the clock six minutes past sign-in. No publication follows, so the
    // stream must end from the clock alone, without any new data sent.
    time.advance(5 * 60 * 1000);
    EXPECT_TRUE(waitFor([&] { return stream.ended(); }, 10000));
    // The ended stream is also gone from the console's count.
    EXPECT_EQ(console.LiveStreamCount(), 0);
    auto again = get("/events", anna.cookie);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 401);
}

// name becomes the test's name suffix through the generator below; cookie is the whole Cookie
// header value, with an empty one meaning none is sent.
struct Refused {
    const char* name;
    QString cookie;
};

class WebConsoleStreamRefusal : public WebConsoleTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(WebConsoleStreamRefusal, AStreamWithoutAValidSessionIsRefused)
{
    start();
    auto r = get("/events", GetParam().cookie);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    // The refusal comes as JSON rather than as an event stream.
    EXPECT_EQ(r->get_header_value("Content-Type").rfind("application/json", 0), 0u) << r->get_header_value("Content-Type");
    // The refusal body carries no event frame.
    EXPECT_EQ(r->body.find("data:"), std::string::npos);
    EXPECT_EQ(console.LiveStreamCount(), 0);
}

// Three cases: no cookie at all, a session cookie whose value matches no session, and only the
// sign-in form's cookie.
INSTANTIATE_TEST_SUITE_P(
    Streams, WebConsoleStreamRefusal,
    ::testing::Values(Refused{"NoCookie", QString()},
                      Refused{"UnknownSession", WebConsole::SessionCookie + QStringLiteral("=d2VsbC10cmllZA")},
                      Refused{"SignInFormCookieOnly", WebConsole::LoginCookie + QStringLiteral("=d2VsbC10cmllZA")}),
    [](const ::testing::TestParamInfo<Refused>& i) { return std::string(i.param.name); });

} // namespace
} // namespace cvx::test
