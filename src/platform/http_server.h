#pragma once
// A small HTTP server: every GET (and HEAD), whatever its path, is answered by one
// handler that runs on the server's own request threads. The handler must be safe to
// call from several threads at once; it should copy a prepared answer or wait briefly
// for one made elsewhere.

#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace cvx {

class HttpServer {
public:
    struct Answer {
        int status = 200;
        std::string contentType = "text/html; charset=utf-8";
        // Shared, so that a request thread copies a pointer, not the page.
        std::shared_ptr<const std::string> body;
        // Worth compressing for a client that accepts it (the body is copied once).
        bool compress = false;
        // Further response headers (name, value).
        std::vector<std::pair<std::string, std::string>> headers;
    };
    struct Request {
        std::string path;
        // The request's header of that name, "" when it has none.
        std::function<std::string(const char* name)> header;
    };
    using GetHandler = std::function<Answer(const Request&)>;

    virtual ~HttpServer() = default;
    // Binds (address empty: every IPv4 interface) and starts serving on a thread of its
    // own. False with the system's reason when the port cannot be opened.
    virtual bool start(const QString& address, quint16 port, GetHandler handler, QString* error) = 0;
    // Stops serving and waits for the request threads; idempotent.
    virtual void stop() = 0;
    virtual bool running() const = 0;
    virtual quint16 port() const = 0;
};

// cpp-httplib with a pool of request threads.
std::unique_ptr<HttpServer> createHttpServer(int requestThreads = 8);

} // namespace cvx
