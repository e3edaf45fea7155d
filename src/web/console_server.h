#pragma once
// The console's listening port: TLS on every connection, and a browser that knocks with
// plain HTTP gets only a redirect to the same address over HTTPS. Both on one port: the
// first byte of a connection tells them apart (a TLS connection starts with a handshake
// record, 0x16; an HTTP request with a letter).
//
// Requests run on a pool of threads of the server's own; the handler must be safe to
// call from several at once.

#include <QString>

#include <functional>
#include <memory>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace cvx {

class ConsoleServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    // Bodies above this are refused before the handler sees them.
    static constexpr size_t MaxBodyBytes = 64 * 1024;

    // Takes the context over.
    ConsoleServer(SSL_CTX* context, Handler handler, int requestThreads);
    ~ConsoleServer();
    ConsoleServer(const ConsoleServer&) = delete;
    ConsoleServer& operator=(const ConsoleServer&) = delete;

    // Binds (address empty: every IPv4 interface; port 0: any free one) and serves on
    // a thread of its own. False with the system's reason.
    bool Start(const QString& address, quint16 port, QString* error);
    // Stops and waits for the request threads; idempotent.
    void Stop();
    quint16 Port() const;

    // Only from inside the handler: when it returns, the connection of the request it
    // answers leaves the request thread without the library's answer, and `receiver`
    // owns its socket and TLS state (SSL_free, close). A long-lived answer such as a
    // live stream then holds no request thread. False outside a handler.
    static bool TakeConnection(std::function<void(int socket, SSL* ssl)> receiver);

    // The redirect a plain HTTP request gets; empty when its Host cannot be trusted.
    static std::string RedirectLocation(const std::string& host, const std::string& target);

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace cvx
