#include "platform/tcp_client.h"
#include "test_support.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace cvx;

namespace {

// A client connected to a listening server in this process; the server's side of the
// connection is read and written directly.
struct Connected {
    QTcpServer server;
    std::unique_ptr<TcpClient> client = createQtTcpClient();
    QTcpSocket* peer = nullptr;
    int connected = 0;
    int disconnected = 0;
    int errors = 0;
    std::vector<QByteArray> received;

    bool open()
    {
        if (!server.listen(QHostAddress::LocalHost))
            return false;
        TcpClient::Events ev;
        ev.connected = [this] { ++connected; };
        ev.disconnected = [this] { ++disconnected; };
        ev.error = [this](int, const QString&) { ++errors; };
        ev.received = [this](const QByteArray& bytes) { received.push_back(bytes); };
        client->setEvents(std::move(ev));
        client->connectToHost(QStringLiteral("127.0.0.1"), server.serverPort());
        if (!test::waitFor([&] { return connected == 1 && server.hasPendingConnections(); }, 10000))
            return false;
        peer = server.nextPendingConnection();
        return peer != nullptr;
    }

    QByteArray receivedText() const
    {
        QByteArray all;
        for (const QByteArray& b : received)
            all += b;
        return all;
    }
};

} // namespace

TEST(QtTcpClient, AWriteLeavesAtOnceWithoutATurnOfTheEventLoop)
{
    Connected c;
    ASSERT_TRUE(c.open());
    QString error;
    ASSERT_TRUE(c.client->write("ABCD", &error)) << error.toStdString();
    // Only the peer's own socket is waited on: the client's side never gets a turn.
    ASSERT_TRUE(c.peer->waitForReadyRead(5000));
    EXPECT_EQ(c.peer->readAll(), QByteArray("ABCD"));
}

TEST(QtTcpClient, WritesKeepTheirOrderWhenTheKernelTakesOnlyPartOfOne)
{
    Connected c;
    ASSERT_TRUE(c.open());
    // Far more than the socket's send buffer: the kernel takes part of it at once, the rest
    // waits in the client; what is written meanwhile must follow it.
    QByteArray big(16 * 1024 * 1024, '\0');
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 23);
    QString error;
    ASSERT_TRUE(c.client->write(big, &error)) << error.toStdString();
    // The peer takes what reached its side, so that the kernel could take more at once
    // while the rest still waits in the client.
    QByteArray got;
    while (c.peer->waitForReadyRead(200))
        got += c.peer->readAll();
    ASSERT_FALSE(got.isEmpty());
    ASSERT_LT(got.size(), big.size());
    ASSERT_TRUE(c.client->write("TAIL1", &error));
    ASSERT_TRUE(c.client->write("TAIL2", &error));
    const QByteArray expected = big + "TAIL1TAIL2";
    ASSERT_TRUE(test::waitFor(
        [&] {
            got += c.peer->readAll();
            return got.size() >= expected.size();
        },
        20000));
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the bytes arrived out of order";
}

TEST(QtTcpClient, EveryReadKeepsItsBytesWhileLaterOnesArrive)
{
    Connected c;
    ASSERT_TRUE(c.open());
    // Longer, then shorter, then longer again: a receiver keeping what it was given must
    // not see a later read written over it.
    const std::vector<QByteArray> parts{"first", QByteArray(3000, 'L'), "x", "second part"};
    QByteArray sent;
    for (const QByteArray& part : parts) {
        c.peer->write(part);
        ASSERT_TRUE(c.peer->waitForBytesWritten(5000));
        sent += part;
        ASSERT_TRUE(test::waitFor([&] { return c.receivedText().size() == sent.size(); }, 10000));
    }
    EXPECT_EQ(c.receivedText(), sent);
    ASSERT_GE(c.received.size(), parts.size());
    EXPECT_EQ(c.received.front(), QByteArray("first"));
    EXPECT_EQ(c.received.back().right(11), QByteArray("second part"));
}

TEST(QtTcpClient, AConnectionLostWhileWritingIsReportedFromTheEventLoopOnce)
{
    Connected c;
    ASSERT_TRUE(c.open());
    c.peer->abort();
    // The kernel answers the first write to a closed peer with a reset; a later write then
    // fails inside the client's write, where the link engine is the caller.
    QString error;
    bool lost = false;
    for (int i = 0; i < 50 && !lost; ++i) {
        c.client->write("PING", &error);
        lost = !c.client->isConnected();
        EXPECT_EQ(c.disconnected, 0) << "told inside write, at write " << i;
    }
    ASSERT_TRUE(lost) << "the reset never reached the client";
    EXPECT_FALSE(c.client->write("PING", &error));
    EXPECT_FALSE(error.isEmpty());
    ASSERT_TRUE(test::waitFor([&] { return c.disconnected > 0; }, 5000));
    test::waitForEvents(50);
    EXPECT_EQ(c.disconnected, 1);
}

TEST(QtTcpClient, ALossReportedLaterIsDroppedWhenTheClientIsClosedFirst)
{
    Connected c;
    ASSERT_TRUE(c.open());
    c.peer->abort();
    QString error;
    for (int i = 0; i < 50 && c.client->isConnected(); ++i)
        c.client->write("PING", &error);
    ASSERT_FALSE(c.client->isConnected());
    c.client->close(); // no notifications follow a close
    test::waitForEvents(100);
    EXPECT_EQ(c.disconnected, 0);
    EXPECT_EQ(c.errors, 0);
}
