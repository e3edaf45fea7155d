#pragma once
// The console's live streams (Server-Sent Events), all on one thread of their own. A
// request thread checks the session and hands the connection over; from then on this
// thread alone writes to every stream, never blocking: a publication is framed once and
// queued to every stream as the same bytes, each socket takes what it can, and a stream
// whose queue passes its bound (a stalled or too slow browser) is dropped with a log
// line instead of slowing the others. Its browser reconnects and starts from the whole
// state again.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>
#include <string>

typedef struct ssl_st SSL;

namespace cvx {

class LiveStreams {
public:
    // A stream that sent nothing for this long gets a comment line, so that proxies and
    // browsers keep it open while the publications pause.
    static constexpr int KeepAliveSeconds = 15;
    // A stream ending (sign-out, expiry) that cannot take its last bytes in this time
    // is closed anyway.
    static constexpr int ClosingSeconds = 10;

    // maxQueuedBytes: what may wait for one stream; never less than twice the whole
    // state, which a stream that has just started must be able to take.
    explicit LiveStreams(size_t maxQueuedBytes);
    ~LiveStreams();
    LiveStreams(const LiveStreams&) = delete;
    LiveStreams& operator=(const LiveStreams&) = delete;

    // False with the system's reason.
    bool Start(QString* error);
    // Closes every stream and waits for the thread; idempotent.
    void Stop();

    // Takes over a TLS connection (socket and state, freed here) whose answer begins with
    // `head`, a chunked answer's status line and headers. It first gets the latest whole
    // state, then what changes. It ends with EndSession(session), or at the first
    // publication after `expiresMs` (milliseconds since the epoch, the publisher's clock).
    void Add(int socket, SSL* ssl, std::string head, qint64 session, qint64 expiresMs, QString peer);
    // A new state: `whole` carries every sensor, `change` what changed since the
    // version before (empty: send the whole again). Returns at once.
    void Publish(quint64 version, QByteArray whole, QByteArray change, qint64 nowMs);
    // Ends the streams of a session that ended (signed out).
    void EndSession(qint64 session);

    int Count() const { return count_.load(); }
    // Streams dropped because their queue passed the bound.
    quint64 Dropped() const { return dropped_.load(); }
    // The most bytes that ever waited here for one stream past its first whole state:
    // how far the slowest one fell behind the writer.
    size_t PeakQueuedBytes() const { return peakQueued_.load(); }
    // The longest a publication took from Publish to every stream's socket having been
    // offered its bytes.
    qint64 PeakFanOutMs() const { return peakFanOutMs_.load(); }

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
    std::atomic<int> count_{0};
    std::atomic<quint64> dropped_{0};
    std::atomic<size_t> peakQueued_{0};
    std::atomic<qint64> peakFanOutMs_{0};
};

} // namespace cvx
