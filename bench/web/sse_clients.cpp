// Many browsers on the console's live stream, in a process of their own so that their
// work is not counted as the master's: one thread, non-blocking TLS connections on
// epoll. Each sensor's value carries the moment it was set (milliseconds of the wall
// clock modulo ValueWrapMs, in hundredths), so every value received tells how late it
// came; values of the changes only, not of a stream's first (whole) event.
//
//   bench_sse_clients <port> <cookie> <clients> <measure-seconds>
//
// Prints "ready" once every client has its first event, then after measuring one line:
// clients=.. values=.. min_client_values=.. max_ms=.. p99_ms=.. p50_ms=.. ended=.. cpu_s=..

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Opens many TLS connections on loopback to the console's /events stream and drives them all from
// one epoll loop, with main calling pump for each ready socket, pump calling take to remove the
// HTTP head and chunk framing, and take calling onEvent for each complete event. Once every client
// has had an event or ended, "ready" is printed and measuring is set. From then on, each change
// event's values are turned into lateness in milliseconds and counted in one shared histogram.
// After the measuring seconds, main summarises the histogram and per-client counts into the one
// output line. ValueWrapMs must match the modulus the master applies when it stamps the values.
constexpr long long ValueWrapMs = 10000;

// Uses the wall clock rather than a steady clock, because the stamps are taken from the master
// process's system clock.
long long wallMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Holds the state of one connection. events counts every event, including the first whole one.
// values counts only the stamps that were measured.
struct Client {
    int fd = -1;
    SSL* ssl = nullptr;
    bool connected = false;
    bool sent = false;
    bool headDone = false;
    bool ended = false;
    std::string in;      // bytes not yet de-chunked
    std::string event;   // the event being gathered
    long long chunkLeft = -1; // -1: a size line is next
    long long events = 0;
    long long values = 0;
};

// Has one bucket per millisecond of lateness. Lateness of ValueWrapMs or more wraps around, so
// 10,050 ms is counted as 50.
std::array<long long, ValueWrapMs> histogram{};
bool measuring = false;

// Counts the event before the filter, so that a client's first whole event counts towards
// readiness.
void onEvent(Client& c, const std::string& e)
{
    ++c.events;
    if (!measuring || e.rfind("data: {\"full\":false", 0) != 0)
        return;
    const long long now = wallMs() % ValueWrapMs;
    static const std::string key = "\"values\":{\"1\":";
    // Reads every sensor's slot "1" in the event. strtod stops at the first character that is not
    // part of the number.
    for (size_t at = e.find(key); at != std::string::npos; at = e.find(key, at + key.size())) {
        const double v = std::strtod(e.c_str() + at + key.size(), nullptr);
        // A value of 12.34 gives a stamp of 1234 ms. Adding 0.5 rounds the stamp instead of
        // truncating it.
        const long long sent = (long long)(v * 100 + 0.5);
        // The double modulo keeps the result non-negative across the wrap. For example, sent 9990
        // and now 20 gives -9970 % 10000 = -9970, then +10000 = 30.
        const long long late = ((now - sent) % ValueWrapMs + ValueWrapMs) % ValueWrapMs;
        ++histogram[size_t(late)];
        ++c.values;
    }
}

// Takes the chunked answer apart into events ("...\n\n").
void take(Client& c, const char* data, size_t n)
{
    c.in.append(data, n);
    // Waits until the whole head has arrived. Any status other than 200 ends the client and prints
    // the status line.
    if (!c.headDone) {
        const size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos)
            return;
        if (c.in.rfind("HTTP/1.1 200", 0) != 0) {
            std::fprintf(stderr, "refused: %s\n", c.in.substr(0, c.in.find("\r\n")).c_str());
            c.ended = true;
            return;
        }
        c.in.erase(0, end + 4);
        c.headDone = true;
    }
    // chunkLeft: -1 a size line is next, > 0 data bytes to come, 0 the data's CRLF.
    size_t at = 0;
    while (!c.ended) {
        if (c.chunkLeft < 0) {
            const size_t eol = c.in.find("\r\n", at);
            if (eol == std::string::npos)
                break;
            // Reads the chunk size as hex. A size of 0 is the last chunk, and the client is then
            // marked as ended.
            c.chunkLeft = std::strtoll(c.in.c_str() + at, nullptr, 16);
            at = eol + 2;
            if (c.chunkLeft == 0)
                c.ended = true;
            continue;
        }
        if (c.chunkLeft > 0) {
            // Takes whatever part of the chunk has arrived. If the chunk is still incomplete, it
            // waits for more bytes.
            const size_t part = std::min(c.in.size() - at, size_t(c.chunkLeft));
            c.event.append(c.in, at, part);
            c.chunkLeft -= (long long)part;
            at += part;
            if (c.chunkLeft > 0)
                break;
        }
        // The CRLF after the data must be present before the chunk counts as done. Its two bytes
        // are skipped without being checked.
        if (c.in.size() - at < 2)
            break;
        at += 2;
        c.chunkLeft = -1;
        // An event may span several chunks, or a chunk may hold several events, so the buffer is
        // split at every blank line.
        for (size_t end; (end = c.event.find("\n\n")) != std::string::npos; c.event.erase(0, end + 2))
            onEvent(c, c.event.substr(0, end));
    }
    // Drops only the consumed bytes, keeping any partial size line or data for the next call.
    c.in.erase(0, at);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <port> <cookie> <clients> <measure-seconds>\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string cookie = argv[2];
    const int count = std::atoi(argv[3]);
    const int seconds = std::atoi(argv[4]);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    const int ep = epoll_create1(0);
    // The vector is sized once because pump derives a client's index from its address, so the
    // elements must not move.
    std::vector<Client> clients(static_cast<size_t>(count));
    const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\nCookie: " + cookie + "\r\n\r\n";
    for (int i = 0; i < count; ++i) {
        Client& c = clients[size_t(i)];
        c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Connects while the socket is still blocking. If any connection fails, the whole run
        // exits with 1.
        if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            std::perror("connect");
            return 1;
        }
        int one = 1;
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL, 0) | O_NONBLOCK);
        c.ssl = SSL_new(ctx);
        SSL_set_fd(c.ssl, c.fd);
        SSL_set_connect_state(c.ssl);
        epoll_event ev{};
        // Also waits for writability, since the handshake and the request both need to write.
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.u32 = uint32_t(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    }
    auto pump = [&](Client& c) {
        if (c.ended)
            return;
        if (!c.connected) {
            const int r = SSL_do_handshake(c.ssl);
            if (r != 1) {
                const int e = SSL_get_error(c.ssl, r);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                    c.ended = true;
                return;
            }
            c.connected = true;
        }
        if (!c.sent) {
            // Stops here on a would-block write and retries on the next readiness.
            if (SSL_write(c.ssl, request.data(), int(request.size())) <= 0)
                return;
            c.sent = true;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u32 = uint32_t(&c - clients.data());
            // After the request, the socket is watched only for input, so an idle writable socket
            // no longer wakes the loop.
            epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
        char buf[65536];
        // Reads until the TLS layer would block, so that every decrypted record is consumed.
        for (;;) {
            const int n = SSL_read(c.ssl, buf, sizeof(buf));
            if (n > 0) {
                take(c, buf, size_t(n));
                continue;
            }
            const int e = SSL_get_error(c.ssl, n);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                c.ended = true;
            break;
        }
    };
    std::vector<epoll_event> evs(256);
    bool ready = false;
    long long measureEnd = 0;
    for (;;) {
        // The 100 ms timeout lets the loop check measureEnd even when nothing arrives.
        const int n = epoll_wait(ep, evs.data(), int(evs.size()), 100);
        for (int i = 0; i < n; ++i)
            pump(clients[evs[size_t(i)].data.u32]);
        // Ended clients count as ready, so a refused connection cannot hold up the start of
        // measuring.
        if (!ready && std::all_of(clients.begin(), clients.end(), [](const Client& c) { return c.events > 0 || c.ended; })) {
            ready = true;
            measuring = true;
            measureEnd = wallMs() + seconds * 1000LL;
            std::printf("ready\n");
            std::fflush(stdout);
        }
        if (ready && wallMs() >= measureEnd)
            break;
    }
    long long total = 0, minClient = -1, ended = 0;
    for (const Client& c : clients) {
        total += c.values;
        // The -1 marks "no client seen yet"; with zero clients it is printed as -1.
        minClient = minClient < 0 ? c.values : std::min(minClient, c.values);
        ended += c.ended ? 1 : 0;
    }
    auto quantile = [&](double q) {
        long long seen = 0;
        // Returns the first millisecond at which the running count exceeds q·total. For total 1000
        // and q 0.99, that is the bucket where the count reaches 991. With no values it returns
        // ValueWrapMs.
        const long long want = (long long)(q * double(total));
        for (size_t ms = 0; ms < histogram.size(); ++ms) {
            seen += histogram[ms];
            if (seen > want)
                return (long long)ms;
        }
        return ValueWrapMs;
    };
    long long maxMs = 0;
    // The maximum is the highest non-empty bucket, or 0 if the histogram is empty.
    for (size_t ms = 0; ms < histogram.size(); ++ms)
        if (histogram[ms])
            maxMs = (long long)ms;
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Reports this process's own user and system CPU time, which the master reads from the output
    // line as cpu_s.
    const double cpu = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    std::printf("clients=%d values=%lld min_client_values=%lld max_ms=%lld p99_ms=%lld p50_ms=%lld ended=%lld cpu_s=%.3f\n",
                count, total, minClient, maxMs, quantile(0.99), quantile(0.5), ended, cpu);
    std::fflush(stdout);
    for (Client& c : clients) {
        SSL_free(c.ssl);
        ::close(c.fd);
    }
    SSL_CTX_free(ctx);
    return 0;
}
