#include "platform/tcp_client.h"

#include <QCoreApplication>
#include <QSignalBlocker>
#include <QTcpSocket>

#include "platform/socket_error.h"

#include <sys/socket.h>

namespace cvx {
namespace {

class QtTcpClient final : public TcpClient {
public:
    QtTcpClient() { makeSocket(); }
    ~QtTcpClient() override { dropSocket(); }

    void setEvents(Events events) override { events_ = std::move(events); }

    void connectToHost(const QString& host, quint16 port) override
    {
        dropSocket();
        makeSocket();
        socket_->connectToHost(host, port);
    }

    void close() override
    {
        dropSocket();
        makeSocket();
    }

    bool isConnected() const override
    {
        return socket_ && socket_->state() == QAbstractSocket::ConnectedState;
    }

    bool write(const QByteArray& bytes, QString* error) override
    {
        if (!isConnected()) {
            if (error)
                *error = QStringLiteral("Socket is not connected");
            return false;
        }
        // Straight to the kernel while nothing waits in the socket's own buffer: the
        // buffered path switches the socket's write notification on and off for every
        // frame, and each switch wakes the event loop once more. What the kernel does not
        // take, and every error, goes the buffered way, which keeps the order and reports.
        QByteArrayView rest(bytes);
        if (socket_->bytesToWrite() == 0) {
            const qintptr fd = socket_->socketDescriptor();
            const ssize_t sent =
                fd < 0 ? -1 : ::send(int(fd), rest.data(), size_t(rest.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent == rest.size())
                return true;
            if (sent > 0)
                rest = rest.sliced(sent);
        }
        const qint64 n = socket_->write(rest.data(), rest.size());
        if (n != rest.size()) {
            if (error)
                *error = socket_->errorString();
            return false;
        }
        // Sent now, not at the next turn of the event loop when the socket reports it can
        // be written: that turn would poll every socket of the master once more per frame.
        // What the kernel does not take now stays buffered and goes out as before. A
        // connection that fails here is reported from the event loop, as it was: the
        // writer is inside the link engine, which a disconnection may tear down.
        {
            const QSignalBlocker quiet(socket_);
            socket_->flush();
        }
        if (!isConnected())
            reportLossLater();
        return true;
    }

private:
    void makeSocket()
    {
        socket_ = new QTcpSocket();
        // Small frames must leave at once, not wait for Nagle's algorithm.
        socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        QObject::connect(socket_, &QTcpSocket::connected, [this] {
            socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            wasConnected_ = true;
            if (events_.connected)
                events_.connected();
        });
        QObject::connect(socket_, &QTcpSocket::disconnected, [this] {
            if (!wasConnected_)
                return;
            wasConnected_ = false;
            if (events_.disconnected)
                events_.disconnected();
        });
        QObject::connect(socket_, &QTcpSocket::errorOccurred, [this](QAbstractSocket::SocketError e) {
            // A peer that closes is a disconnection, not an error.
            if (e == QAbstractSocket::RemoteHostClosedError)
                return;
            if (events_.error)
                events_.error(SocketErrorNumber(e), socket_->errorString());
        });
        QObject::connect(socket_, &QTcpSocket::readyRead, [this] {
            // One buffer for every read: a master reads thousands of small answers a
            // second, and a new array for each was a good part of its allocations.
            const qint64 available = socket_->bytesAvailable();
            if (available <= 0)
                return;
            readBuffer_.resize(available); // keeps its capacity unless a receiver kept a copy
            const qint64 n = socket_->read(readBuffer_.data(), available);
            if (n <= 0)
                return;
            readBuffer_.resize(n);
            if (events_.received)
                events_.received(readBuffer_);
        });
    }

    void reportLossLater()
    {
        QTcpSocket* s = socket_;
        const QAbstractSocket::SocketError e = s->error();
        const QString text = s->errorString();
        QMetaObject::invokeMethod(
            s,
            [this, e, text] {
                if (e != QAbstractSocket::RemoteHostClosedError && events_.error)
                    events_.error(SocketErrorNumber(e), text);
                if (!wasConnected_)
                    return;
                wasConnected_ = false;
                if (events_.disconnected)
                    events_.disconnected();
            },
            Qt::QueuedConnection);
    }

    void dropSocket()
    {
        if (!socket_)
            return;
        // A loss reported later belongs to this socket only.
        QCoreApplication::removePostedEvents(socket_, QEvent::MetaCall);
        // The socket may be in the middle of emitting a signal: detach it and let the
        // event loop delete it.
        QObject::disconnect(socket_, nullptr, nullptr, nullptr);
        socket_->abort();
        socket_->deleteLater();
        socket_ = nullptr;
        wasConnected_ = false;
    }

    Events events_;
    QTcpSocket* socket_ = nullptr;
    bool wasConnected_ = false;
    QByteArray readBuffer_;
};

} // namespace

std::unique_ptr<TcpClient> createQtTcpClient() { return std::make_unique<QtTcpClient>(); }

} // namespace cvx
