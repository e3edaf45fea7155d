/*
 * Runs every live stream on one writer thread that owns the sockets once they are handed over.
 * Add, Publish and EndSession only append to an inbox under the mutex and bump the eventfd; run
 * wakes from epoll, serves socket events, then takeInbox moves the inbox over and applies it. A
 * publication is framed once as an HTTP chunk and the same shared pointer is queued to each
 * stream, and flush writes what each socket takes, arming EPOLLOUT when it blocks. A stream whose
 * queue would pass bound() is reset; an ending stream gets the final chunk and is closed once it
 * is written. Start must run before anything is accepted, and Stop joins the thread before freeing
 * what is left.
 */
#include "web/console_streams.h"

#include "shell/catalogue.h"
#include "shell/logs.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace cvx {

namespace {

using Clock = std::chrono::steady_clock;
using Chunk = std::shared_ptr<const std::string>;

// One piece of a chunked answer.
Chunk frame(const char* data, size_t size)
{
    // The size line is lowercase hex plus CRLF. For 300 bytes it is "12c\r\n", so n is 5 and the
    // chunk is 5 + 300 + 2 = 307 bytes, which is exactly what is reserved. Twenty bytes hold
    // sixteen hex digits, CRLF and the terminating NUL.
    char hex[20];
    const int n = std::snprintf(hex, sizeof(hex), "%zx\r\n", size);
    auto out = std::make_shared<std::string>();
    out->reserve(size_t(n) + size + 2);
    out->append(hex, size_t(n));
    out->append(data, size);
    out->append("\r\n");
    return out;
}

// One Publish call waiting in the inbox. `made` is stamped at Publish time, so the fan-out peak
// includes the wait before the thread picks it up.
struct Publication {
    quint64 version = 0;
    QByteArray whole;
    QByteArray change;
    qint64 nowMs = 0;
    Clock::time_point made;
};

// A connection handed over by Add that is not yet registered with epoll. `head` is the response
// head, which add queues before anything else.
struct Pending {
    int socket;
    SSL* ssl;
    std::string head;
    qint64 session;
    qint64 expiresMs;
    QString peer;
};

// The writer thread's state for one connection, keyed by a number that is never reused. `queue`
// shares framed chunks with the other streams; `offset` and `queued` track partly written chunks.
struct Stream {
    int fd = -1;
    SSL* ssl = nullptr;
    qint64 session = 0;
    qint64 expiresMs = 0;
    QString peer;
    std::deque<Chunk> queue;
    size_t offset = 0;       // of the queue's first chunk, already written
    size_t queued = 0;       // bytes waiting, the first chunk's written part excluded
    quint64 version = 0;     // the last publication queued
    bool closing = false;
    Clock::time_point closingSince;
    Clock::time_point lastQueued;
    // Mirrors whether EPOLLOUT is registered, so that watch calls epoll_ctl only when the wanted
    // state changes.
    bool watchingOut = false;
    bool started = false;    // past its first whole state
};

} // namespace

struct LiveStreams::Impl {
    LiveStreams* owner = nullptr;
    // Zero is accepted; bound() then follows the whole state alone.
    size_t maxQueued = 0;
    int epoll = -1;
    // An eventfd registered with epoll under data 0, which is why stream keys start at 1.
    int wake = -1;
    std::thread thread;

    std::mutex mutex;             // guards the inbox below
    std::vector<Pending> adds;
    std::vector<Publication> publications;
    std::vector<qint64> endedSessions;
    bool stopping = false;

    // The writer thread's own.
    std::map<quint64, Stream> streams;
    quint64 nextKey = 1;
    // Kept so that a stream added between publications starts from the latest state at once,
    // without waiting for the next publication.
    Chunk whole;                  // the latest publication's, framed
    quint64 wholeVersion = 0;

    // Adds one to the eventfd counter. Several signals before the thread reads coalesce into a
    // single readable event, and the result of the write is discarded.
    void signal()
    {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof(one));
    }

    void run();
    void takeInbox(bool* stop);
    void add(Pending&& p);
    void publish(const Publication& pub);
    void queue(quint64 key, Stream& s, const Chunk& chunk);
    void finish(quint64 key, Stream& s);
    bool flush(quint64 key, Stream& s);
    bool drain(Stream& s);
    void watch(quint64 key, Stream& s, bool out);
    // orderly: a TLS close first; reset: the kernel drops what is still unsent at once.
    void close(quint64 key, bool orderly, bool reset = false);
    // For example, with maxQueued at 1 MiB and a framed whole of 800 KiB the bound is 1.6 MiB.
    // This lets a new stream hold its head, the whole state and a following whole without being
    // dropped.
    size_t bound() const { return std::max(maxQueued, whole ? 2 * whole->size() : size_t(0)); }
};

LiveStreams::LiveStreams(size_t maxQueuedBytes) : d_(std::make_unique<Impl>())
{
    // Impl updates the counters and peaks through this pointer from the writer thread.
    d_->owner = this;
    d_->maxQueued = maxQueuedBytes;
}

LiveStreams::~LiveStreams() { Stop(); }

bool LiveStreams::Start(QString* error)
{
    // A running instance reports success without a second setup.
    if (d_->thread.joinable())
        return true;
    d_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    d_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    // On any failure, whatever was opened is closed and both descriptors are set back to -1, so a
    // later Start can try again.
    if (d_->epoll < 0 || d_->wake < 0 || ::epoll_ctl(d_->epoll, EPOLL_CTL_ADD, d_->wake, &ev) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        if (d_->epoll >= 0)
            ::close(d_->epoll);
        if (d_->wake >= 0)
            ::close(d_->wake);
        d_->epoll = d_->wake = -1;
        return false;
    }
    d_->stopping = false;
    // The thread holds a raw Impl pointer. The destructor calls Stop, which joins the thread
    // before d_ goes away.
    d_->thread = std::thread([d = d_.get()] { d->run(); });
    return true;
}

void LiveStreams::Stop()
{
    // Returns at once when no thread runs, so the destructor after a failed Start or an earlier
    // Stop does nothing.
    if (!d_->thread.joinable())
        return;
    {
        std::lock_guard lock(d_->mutex);
        // Set under the mutex, so a racing Add either lands in `adds` before the thread's last
        // look or frees its connection itself.
        d_->stopping = true;
    }
    d_->signal();
    // The join comes before closing epoll and the eventfd, because the thread uses both until run
    // returns.
    d_->thread.join();
    ::close(d_->epoll);
    ::close(d_->wake);
    d_->epoll = d_->wake = -1;
    // Connections handed over after the thread's last look.
    std::lock_guard lock(d_->mutex);
    for (Pending& p : d_->adds) {
        SSL_free(p.ssl);
        ::close(p.socket);
        // Each decrement matches the increment Add made when it queued the connection.
        --count_;
    }
    d_->adds.clear();
    // Leftover publications and ended sessions are dropped, so a later Start begins with an empty
    // inbox.
    d_->publications.clear();
    d_->endedSessions.clear();
}

void LiveStreams::Add(int socket, SSL* ssl, std::string head, qint64 session, qint64 expiresMs, QString peer)
{
    {
        std::lock_guard lock(d_->mutex);
        // Whether or not a thread runs, the socket and SSL pass to this class: they are queued
        // here or freed below. count_ rises at handover, before the thread registers the
        // connection.
        if (!d_->stopping && d_->thread.joinable()) {
            d_->adds.push_back({socket, ssl, std::move(head), session, expiresMs, std::move(peer)});
            ++count_;
            d_->signal();
            return;
        }
    }
    SSL_free(ssl);
    ::close(socket);
}

void LiveStreams::Publish(quint64 version, QByteArray whole, QByteArray change, qint64 nowMs)
{
    std::lock_guard lock(d_->mutex);
    if (!d_->thread.joinable())
        return;
    // Several publications queued before the thread wakes are each applied in order by takeInbox.
    d_->publications.push_back({version, std::move(whole), std::move(change), nowMs, Clock::now()});
    d_->signal();
}

void LiveStreams::EndSession(qint64 session)
{
    std::lock_guard lock(d_->mutex);
    if (!d_->thread.joinable())
        return;
    d_->endedSessions.push_back(session);
    d_->signal();
}

// ------------------------------------------------------------------ the writer thread

void LiveStreams::Impl::run()
{
    // The one-second timeout makes the keep-alive and closing deadlines get checked even when no
    // socket is active. Events beyond 256 are returned by the next call.
    std::vector<epoll_event> events(256);
    bool stop = false;
    while (!stop) {
        const int n = ::epoll_wait(epoll, events.data(), int(events.size()), 1000);
        for (int i = 0; i < n; ++i) {
            const quint64 key = events[size_t(i)].data.u64;
            // The nonblocking eventfd is read until it is empty, so the level-triggered epoll
            // stops reporting it. The inbox itself is handled after the event loop.
            if (key == 0) {
                quint64 value;
                while (::read(wake, &value, sizeof(value)) > 0) {
                }
                continue;
            }
            // Events are matched by key, not by descriptor, so an event for a stream that is
            // already gone is skipped.
            auto it = streams.find(key);
            if (it == streams.end())
                continue;
            Stream& s = it->second;
            const uint32_t e = events[size_t(i)].events;
            // Incoming bytes, a hangup or an error go through drain first; its failure means the
            // peer ended or TLS broke, so the stream is closed without a TLS close. Every event
            // then calls flush, so EPOLLOUT resumes writing and a write waiting on a read is
            // retried.
            if ((e & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !drain(s)) {
                close(key, false);
                continue;
            }
            if (!flush(key, s))
                close(key, false);
        }
        // The inbox is taken on every round, including rounds that ended by timeout.
        takeInbox(&stop);
        const auto now = Clock::now();
        // An SSE comment line followed by a blank line, framed once and shared by every stream.
        static const Chunk keepAlive = frame(": keep-alive\n\n", 14);
        for (auto it = streams.begin(); it != streams.end();) {
            const quint64 key = it->first;
            Stream& s = it->second;
            // The iterator is advanced before the work, because close erases the current entry.
            ++it;
            if (s.closing && now - s.closingSince > std::chrono::seconds(ClosingSeconds)) {
                close(key, false);
                continue;
            }
            if (!s.closing && now - s.lastQueued > std::chrono::seconds(KeepAliveSeconds)) {
                // queue may drop the stream and erase it, so the stream is looked up again before
                // flush.
                queue(key, s, keepAlive);
                auto f = streams.find(key);
                if (f != streams.end() && !flush(key, f->second))
                    close(key, false);
            }
        }
    }
    // On stop, the remaining streams are closed without a TLS close or the final chunk, and count_
    // falls by their number.
    for (auto& [key, s] : streams) {
        SSL_free(s.ssl);
        ::close(s.fd);
    }
    owner->count_ -= int(streams.size());
    streams.clear();
}

void LiveStreams::Impl::takeInbox(bool* stop)
{
    std::vector<Pending> newcomers;
    std::vector<Publication> pubs;
    std::vector<qint64> ended;
    {
        std::lock_guard lock(mutex);
        // The swaps keep the lock short. Socket writes happen after it is released, so callers of
        // Add, Publish and EndSession never wait on a browser.
        newcomers.swap(adds);
        pubs.swap(publications);
        ended.swap(endedSessions);
        *stop = stopping;
    }
    if (*stop) {
        // On stop, newcomers are freed here; the streams already held are closed when run ends.
        for (Pending& p : newcomers) {
            SSL_free(p.ssl);
            ::close(p.socket);
            --owner->count_;
        }
        return;
    }
    // Publications go before newcomers, so that add hands each newcomer the latest whole rather
    // than one it would be sent again at once.
    for (const Publication& pub : pubs)
        publish(pub);
    for (Pending& p : newcomers)
        add(std::move(p));
    if (!ended.empty())
        for (auto it = streams.begin(); it != streams.end();) {
            const quint64 key = it->first;
            Stream& s = it->second;
            ++it;
            // Streams already closing are skipped, so the final chunk is never queued twice.
            if (!s.closing && std::find(ended.begin(), ended.end(), s.session) != ended.end())
                finish(key, s);
        }
}

void LiveStreams::Impl::add(Pending&& p)
{
    // The nonblocking socket makes SSL_write return WANT_WRITE instead of stalling the thread.
    // Partial writes let flush advance `offset` by what was taken, and the moving buffer mode
    // allows a retry to pass a different buffer address.
    const int flags = ::fcntl(p.socket, F_GETFL, 0);
    ::fcntl(p.socket, F_SETFL, flags | O_NONBLOCK);
    SSL_set_mode(p.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    const quint64 key = nextKey++;
    Stream& s = streams[key];
    s.fd = p.socket;
    s.ssl = p.ssl;
    s.session = p.session;
    s.expiresMs = p.expiresMs;
    s.peer = std::move(p.peer);
    // The keep-alive interval counts from the handover.
    s.lastQueued = Clock::now();
    epoll_event ev{};
    // Only reads and hangups are watched at first; watch adds EPOLLOUT when a write blocks.
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = key;
    // close still finds the new key, so count_ stays in step when registration fails.
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, s.fd, &ev) != 0) {
        close(key, false);
        return;
    }
    // The head goes first, then the whole state with its version, so the next publication at
    // version+1 can send just its change. `started` stays false until a change is queued, so this
    // initial burst does not raise the peak.
    queue(key, s, std::make_shared<const std::string>(std::move(p.head)));
    if (whole) {
        queue(key, s, whole);
        s.version = wholeVersion;
    }
    // Either queue call may have dropped and erased the stream, so it is looked up again.
    auto it = streams.find(key);
    if (it != streams.end() && !flush(key, it->second))
        close(key, false);
}

void LiveStreams::Impl::publish(const Publication& pub)
{
    // Both framings happen once per publication, whatever the number of streams. For example, a
    // stream at version 7 gets the change for version 8, while one at 6, or one still at 0 because
    // no whole existed when it joined, gets the whole. An empty change sends the whole to all.
    whole = frame(pub.whole.constData(), size_t(pub.whole.size()));
    wholeVersion = pub.version;
    const Chunk change = pub.change.isEmpty() ? Chunk() : frame(pub.change.constData(), size_t(pub.change.size()));
    for (auto it = streams.begin(); it != streams.end();) {
        const quint64 key = it->first;
        Stream& s = it->second;
        ++it;
        if (s.closing)
            continue;
        // Expiry is checked only here, against the publisher's clock, so a stream lasts until the
        // first publication at or after its expiry.
        if (s.expiresMs <= pub.nowMs) {
            finish(key, s);
            continue;
        }
        // After a gap (a version it never got) only the whole is right.
        const bool next = change && s.version != 0 && pub.version == s.version + 1;
        s.started = s.started || next;
        // The version advances whether a change or the whole was sent, so the next change applies
        // to either case.
        s.version = pub.version;
        queue(key, s, next ? change : whole);
    }
    // Flushing comes after all queueing, so every stream has its bytes before any socket write;
    // the fan-out time then covers offering them to every socket.
    for (auto it = streams.begin(); it != streams.end();) {
        const quint64 key = it->first;
        Stream& s = it->second;
        ++it;
        if (!flush(key, s))
            close(key, false);
    }
    // The time counts from the Publish call, so it includes the wait in the inbox. Only this
    // thread writes the peak, so relaxed loads and stores are enough.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pub.made).count();
    if (took > owner->peakFanOutMs_.load(std::memory_order_relaxed))
        owner->peakFanOutMs_.store(took, std::memory_order_relaxed);
}

void LiveStreams::Impl::queue(quint64 key, Stream& s, const Chunk& chunk)
{
    // For example, with a bound of 1 MiB, 900 KiB queued and a 200 KiB chunk, the stream is
    // dropped. The log shows the queued size in KiB rounded up, here 900. Keep-alive chunks pass
    // through this same check.
    if (s.queued + chunk->size() > bound()) {
        LogLine(Fmt("msgWebStreamDropped", s.peer, int((s.queued + 1023) / 1024)), true);
        ++owner->dropped_;
        // Its socket's buffer is full too: megabytes the kernel need not keep sending.
        close(key, false, true);
        return;
    }
    s.queue.push_back(chunk);
    s.queued += chunk->size();
    s.lastQueued = Clock::now();
    // Only streams past their initial whole state count toward the peak.
    if (s.started && s.queued > owner->peakQueued_.load(std::memory_order_relaxed))
        owner->peakQueued_.store(s.queued, std::memory_order_relaxed);
}

void LiveStreams::Impl::finish(quint64 key, Stream& s)
{
    // The zero-length chunk ends the chunked answer. It is pushed directly, bypassing the bound,
    // so a stream that is ending is never dropped for it.
    static const Chunk last = std::make_shared<const std::string>("0\r\n\r\n");
    s.queue.push_back(last);
    s.queued += last->size();
    s.closing = true;
    // The ClosingSeconds deadline in run counts from here.
    s.closingSince = Clock::now();
    if (!flush(key, s))
        close(key, false);
}

// Writes until the queue is empty or the socket blocks, with at most 1 MiB per SSL_write because
// the length is an int. For example, if SSL_write takes 200 of a 307-byte chunk, offset becomes
// 200; the next call writes the last 107 bytes, and then the chunk is popped.
bool LiveStreams::Impl::flush(quint64 key, Stream& s)
{
    while (!s.queue.empty()) {
        const std::string& c = *s.queue.front();
        const size_t left = c.size() - s.offset;
        // Clearing the error queue makes SSL_get_error judge only this call.
        ERR_clear_error();
        const int n = SSL_write(s.ssl, c.data() + s.offset, int(std::min<size_t>(left, 1 << 20)));
        if (n > 0) {
            s.offset += size_t(n);
            s.queued -= size_t(n);
            if (s.offset == c.size()) {
                s.queue.pop_front();
                s.offset = 0;
            }
            continue;
        }
        const int error = SSL_get_error(s.ssl, n);
        // The EPOLLOUT event that follows brings run back into flush.
        if (error == SSL_ERROR_WANT_WRITE) {
            watch(key, s, true);
            return true;
        }
        // A renegotiation-like exchange: the read side (always watched) moves it on.
        if (error == SSL_ERROR_WANT_READ)
            return true;
        // Any other error returns false, and every caller then closes the stream.
        return false;
    }
    // An ending stream is closed with a TLS close once its final chunk is fully written.
    if (s.closing) {
        close(key, true);
        return true;
    }
    // EPOLLOUT is dropped when nothing waits, or the level-triggered epoll would report the socket
    // on every round.
    watch(key, s, false);
    return true;
}

bool LiveStreams::Impl::drain(Stream& s)
{
    // A browser sends nothing on a live stream but its end; whatever else comes is
    // read and forgotten.
    char buf[4096];
    // At most 16 reads of 4 KiB each per event, so a chatty peer cannot hold the thread. The loop
    // returns true when it stops with data possibly still waiting. A closed peer or a TLS error
    // makes it return false.
    for (int rounds = 0; rounds < 16; ++rounds) {
        ERR_clear_error();
        const int n = SSL_read(s.ssl, buf, sizeof(buf));
        if (n > 0)
            continue;
        const int error = SSL_get_error(s.ssl, n);
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
    }
    return true;
}

void LiveStreams::Impl::watch(quint64 key, Stream& s, bool out)
{
    // Skips the system call when the registration already matches.
    if (s.watchingOut == out)
        return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (out ? EPOLLOUT : 0u);
    ev.data.u64 = key;
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, s.fd, &ev);
    s.watchingOut = out;
}

void LiveStreams::Impl::close(quint64 key, bool orderly, bool reset)
{
    auto it = streams.find(key);
    // An unknown key is ignored, so a stream already closed by an earlier step can be closed again
    // harmlessly.
    if (it == streams.end())
        return;
    Stream& s = it->second;
    // SSL_shutdown sends the TLS close once and does not wait for the peer's reply.
    if (orderly)
        SSL_shutdown(s.ssl);
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, s.fd, nullptr);
    SSL_free(s.ssl);
    if (reset) {
        // A linger of zero seconds makes close send a reset and discard unsent data. The other
        // branch shuts down both directions first.
        const linger now{1, 0};
        ::setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
    } else {
        ::shutdown(s.fd, SHUT_RDWR);
    }
    ::close(s.fd);
    streams.erase(it);
    // count_ falls exactly once per erased stream.
    --owner->count_;
}

} // namespace cvx
