/*
 * Serves the console over TLS through cpp-httplib by overriding how the library handles each
 * accepted socket. The first byte is peeked: a handshake record leads to SSL_accept and the
 * library's request loop over a TlsStream, and anything else gets a redirect to HTTPS written on
 * the raw socket. A handler may call TakeConnection, which stores a receiver in the request
 * thread's thread_local Connection. TlsStream then discards the library's answer, and serve hands
 * the socket and SSL to the receiver instead of closing them. Start binds and runs the listening
 * loop on a thread; Stop ends it and destroys the server.
 */
#include "web/console_server.h"

#include "web/console_tls.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <thread>

namespace cvx {

namespace {

// Limits how long a new connection may stay silent before its first byte. It also sets the
// socket's receive and send timeouts during the handshake and the redirect.
constexpr int HandshakeTimeoutSec = 10;

bool waitFor(int sock, short events, int ms)
{
    pollfd p{sock, events, 0};
    int r;
    // Retried when a signal interrupts poll; a timeout or an error both give false, meaning not
    // ready.
    do {
        r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

std::string peerAddress(int sock, bool local, int* port)
{
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    // local picks this end of the socket (getsockname), otherwise the peer (getpeername).
    const int r = local ? ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                        : ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    char text[INET6_ADDRSTRLEN] = {};
    *port = 0;
    // On failure, or for a family other than IPv4 or IPv6, the result is an empty string with port
    // 0.
    if (r != 0)
        return std::string();
    if (addr.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
        *port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
        *port = ntohs(a->sin6_port);
    }
    return text;
}

// The connection a request thread is answering, for a handler that takes it over.
struct Connection {
    std::function<void(int, SSL*)> receiver;
};
// Set by serveTls while the request loop runs on this thread, so the static TakeConnection, called
// from a handler on the same thread, finds the connection. It is null on any other thread.
thread_local Connection* current = nullptr;

// One TLS connection as the library's request parser sees it.
class TlsStream final : public httplib::Stream {
public:
    TlsStream(int sock, SSL* ssl, int readTimeoutMs, int writeTimeoutMs, const Connection& connection)
        : sock_(sock), ssl_(ssl), readMs_(readTimeoutMs), writeMs_(writeTimeoutMs), connection_(connection)
    {
    }
    // SSL_pending comes first because bytes OpenSSL has already decrypted sit in its buffer, not
    // in the socket, so poll alone could wait for data that has already arrived.
    bool is_readable() const override { return SSL_pending(ssl_) > 0 || waitFor(sock_, POLLIN, readMs_); }
    bool is_writable() const override { return waitFor(sock_, POLLOUT, writeMs_); }
    ssize_t read(char* ptr, size_t size) override
    {
        if (!is_readable())
            return -1;
        // Each call is capped at 1 MiB because SSL_read takes an int length.
        const int n = SSL_read(ssl_, ptr, int(std::min<size_t>(size, 1 << 20)));
        if (n > 0)
            return n;
        // A clean close_notify from the peer reads as end of stream (0); any other failure gives
        // -1.
        return SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    ssize_t write(const char* ptr, size_t size) override
    {
        // Taken over: the new owner answers, the library's answer goes nowhere.
        if (connection_.receiver)
            return ssize_t(size);
        if (!is_writable())
            return -1;
        const int n = SSL_write(ssl_, ptr, int(std::min<size_t>(size, 1 << 20)));
        return n > 0 ? n : -1;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { ip = peerAddress(sock_, false, &port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { ip = peerAddress(sock_, true, &port); }
    socket_t socket() const override { return sock_; }

private:
    int sock_;
    SSL* ssl_;
    int readMs_;
    int writeMs_;
    // Refers to the thread_local Connection of the thread running serveTls; the stream lives only
    // inside that call.
    const Connection& connection_;
};

class TlsHttpServer final : public httplib::Server {
public:
    explicit TlsHttpServer(SSL_CTX* ctx) : ctx_(ctx) {}
    ~TlsHttpServer() override { FreeTlsContext(ctx_); }

private:
    enum class Served { Failed, Done, Taken };

    bool process_and_close_socket(socket_t sock) override
    {
        const Served served = serve(sock);
        // A taken socket is neither shut down nor closed here, because its receiver now owns it.
        if (served == Served::Taken)
            return true;
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return served == Served::Done;
    }

    Served serve(int sock)
    {
        const bool ok = serveTls(sock);
        if (taken_.receiver) {
            // The receiver is moved out and cleared before it is called, so this pool thread's
            // next connection starts without one.
            auto receiver = std::move(taken_.receiver);
            taken_.receiver = nullptr;
            receiver(sock, takenSsl_);
            return Served::Taken;
        }
        return ok ? Served::Done : Served::Failed;
    }

    // Per request thread: the connection it serves and, once taken, its TLS state.
    static thread_local Connection taken_;
    // Carries the SSL of a taken connection from serveTls to serve, which passes it to the
    // receiver unfreed.
    static thread_local SSL* takenSsl_;

    bool serveTls(int sock)
    {
        // No byte within the timeout drops the connection without any reply.
        if (!waitFor(sock, POLLIN, HandshakeTimeoutSec * 1000))
            return false;
        unsigned char first = 0;
        // MSG_PEEK leaves the byte in place, so SSL_accept or the redirect still reads the stream
        // from its start.
        if (::recv(sock, &first, 1, MSG_PEEK) != 1)
            return false;
        // A silent or slow peer must not hold a request thread for ever.
        timeval tv{HandshakeTimeoutSec, 0};
        ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        if (first != 0x16)
            return redirect(sock);
        SSL* ssl = SSL_new(ctx_);
        if (!ssl)
            return false;
        SSL_set_fd(ssl, sock);
        // On a failed handshake only the SSL is freed here; process_and_close_socket closes the
        // socket.
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            return false;
        }
        // Converts the library's timeouts to milliseconds; Start's 10 s and 0 µs give 10000 ms.
        TlsStream stream(sock, ssl, int(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                         int(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000), taken_);
        bool ok = true;
        current = &taken_;
        // Serves at most keep_alive_max_count_ requests; left == 1 tells process_request that this
        // is the last one, so it closes the connection.
        for (size_t left = keep_alive_max_count_; left > 0 && keepAlive(sock, ssl); --left) {
            bool closed = false;
            ok = process_request(stream, left == 1, closed, [](httplib::Request&) {});
            // A taken connection leaves without SSL_shutdown or SSL_free, keeping the TLS state
            // alive for the receiver.
            if (taken_.receiver) {
                current = nullptr;
                takenSsl_ = ssl;
                return true;
            }
            if (!ok || closed)
                break;
        }
        current = nullptr;
        // SSL_shutdown sends close_notify before the state is freed.
        SSL_shutdown(ssl);
        SSL_free(ssl);
        return ok;
    }

    // Waits for the next request of a kept connection while the server runs.
    bool keepAlive(int sock, SSL* ssl)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
        while (svr_sock_ != INVALID_SOCKET) {
            // Polling in 100 ms steps lets a stopped server, whose svr_sock_ is then invalid, end
            // the wait within about 100 ms instead of after the whole keep-alive timeout.
            if (SSL_pending(ssl) > 0 || waitFor(sock, POLLIN, 100))
                return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
        }
        return false;
    }

    bool redirect(int sock)
    {
        std::string head;
        char buf[1024];
        // Reads until the end of the headers or about 8 KiB, or until the peer stops sending.
        while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(sock, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            head.append(buf, size_t(n));
        }
        std::string target = "/";
        std::string host;
        const size_t lineEnd = head.find("\r\n");
        const std::string line = head.substr(0, lineEnd);
        const size_t sp1 = line.find(' ');
        const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
        // For "GET /alarms?x=1 HTTP/1.1" the target is "/alarms?x=1"; a request line with fewer
        // than two spaces keeps "/".
        if (sp2 != std::string::npos)
            target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        // Scans the header lines after the request line; the first Host header wins and its
        // surrounding spaces and tabs are trimmed. No Host leaves host empty, which
        // RedirectLocation refuses.
        for (size_t at = lineEnd; at != std::string::npos && at < head.size();) {
            const size_t next = head.find("\r\n", at + 2);
            const std::string h = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            if (h.size() > 5 && strncasecmp(h.c_str(), "host:", 5) == 0) {
                host = h.substr(5);
                host.erase(0, host.find_first_not_of(" \t"));
                host.erase(host.find_last_not_of(" \t") + 1);
                break;
            }
            at = next;
        }
        const std::string location = ConsoleServer::RedirectLocation(host, target);
        std::string answer;
        if (location.empty()) {
            const std::string body = "HTTPS only.\n";
            answer = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
                + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        } else {
            answer = "HTTP/1.1 301 Moved Permanently\r\nLocation: " + location
                + "\r\nContent-Length: 0\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
        }
        // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE; the answer must go out
        // whole in one send.
        return ::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL) == ssize_t(answer.size());
    }

    SSL_CTX* ctx_;
};

thread_local Connection TlsHttpServer::taken_;
thread_local SSL* TlsHttpServer::takenSsl_ = nullptr;

} // namespace

bool ConsoleServer::TakeConnection(std::function<void(int socket, SSL* ssl)> receiver)
{
    // Fails when no connection is being served on this thread or when the receiver is empty.
    if (!current || !receiver)
        return false;
    current->receiver = std::move(receiver);
    return true;
}

std::string ConsoleServer::RedirectLocation(const std::string& host, const std::string& target)
{
    // The name the browser used, as long as it is a plain host name or address: the
    // header is the client's, and must not carry anything else into ours.
    static const std::regex hostPattern(R"(^([A-Za-z0-9.\-]{1,253}|\[[0-9A-Fa-f:.]{2,45}\])(:[0-9]{1,5})?$)");
    static const std::regex targetPattern(R"(^/[\x21-\x7e]{0,2000}$)");
    if (!std::regex_match(host, hostPattern))
        return std::string();
    const bool goodTarget = std::regex_match(target, targetPattern) && target.rfind("//", 0) != 0;
    return "https://" + host + (goodTarget ? target : std::string("/"));
}

struct ConsoleServer::Impl {
    std::unique_ptr<TlsHttpServer> server;
    std::thread thread;
    // Starts true so that Stop without a Start does not wait.
    std::atomic<bool> listenEnded{true};
    quint16 port = 0;
    int threads = 8;
    Handler handler;
};

ConsoleServer::ConsoleServer(SSL_CTX* context, Handler handler, int requestThreads) : d_(std::make_unique<Impl>())
{
    d_->server = std::make_unique<TlsHttpServer>(context);
    d_->threads = requestThreads < 1 ? 1 : requestThreads;
    d_->handler = std::move(handler);
}

ConsoleServer::~ConsoleServer() { Stop(); }

bool ConsoleServer::Start(const QString& address, quint16 port, QString* error)
{
    TlsHttpServer* s = d_->server.get();
    if (!s) {
        if (error)
            *error = QStringLiteral("stopped");
        return false;
    }
    const size_t n = size_t(d_->threads);
    // The library then builds its request pool with n threads.
    s->new_task_queue = [n] { return new httplib::ThreadPool(n); };
    s->set_tcp_nodelay(true);
    s->set_payload_max_length(MaxBodyBytes);
    s->set_read_timeout(10, 0);
    s->set_write_timeout(10, 0);
    s->set_keep_alive_timeout(30);
    s->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    Impl* d = d_.get();
    // Captures Impl by pointer; the server is destroyed in Stop, before Impl goes.
    auto route = [d](const httplib::Request& req, httplib::Response& res) { d->handler(req, res); };
    // Every path for each method reaches the one handler, which does its own routing.
    s->Get(".*", route);
    s->Post(".*", route);
    s->Put(".*", route);
    s->Delete(".*", route);
    s->Patch(".*", route);
    s->Options(".*", route);
    const std::string host = address.isEmpty() ? std::string("0.0.0.0") : address.toStdString();
    // Cleared so that a leftover errno is not reported; a failure that sets none gets the message
    // naming host and port instead.
    errno = 0;
    bool bound;
    if (port == 0) {
        // The library picks a free port and returns it; 0 or less means failure.
        const int p = s->bind_to_any_port(host);
        bound = p > 0;
        d_->port = bound ? quint16(p) : 0;
    } else {
        bound = s->bind_to_port(host, port);
        d_->port = port;
    }
    if (!bound) {
        const int e = errno;
        if (error)
            *error = e != 0 ? QString::fromLocal8Bit(std::strerror(e))
                            : QStringLiteral("Cannot listen on %1:%2").arg(QString::fromStdString(host)).arg(port);
        d_->port = 0;
        return false;
    }
    // Set before the thread starts, so a Stop that comes right after Start still waits for the
    // loop.
    d_->listenEnded = false;
    d_->thread = std::thread([d, s] {
        s->listen_after_bind();
        d->listenEnded = true;
    });
    return true;
}

void ConsoleServer::Stop()
{
    if (!d_->server)
        return;
    // As with the status page: a stop before the listening loop runs would be lost.
    bool stopped = false;
    // Checks every millisecond until the listening loop ends, calling stop once, as soon as the
    // server reports it is running.
    while (d_->thread.joinable() && !d_->listenEnded) {
        if (!stopped && d_->server->is_running()) {
            d_->server->stop();
            stopped = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (d_->thread.joinable())
        d_->thread.join();
    // With the server gone, a later Start fails with "stopped" and a later Stop returns at once.
    d_->server.reset();
    d_->port = 0;
}

quint16 ConsoleServer::Port() const { return d_->port; }

} // namespace cvx
