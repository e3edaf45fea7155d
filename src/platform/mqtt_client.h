#pragma once
// An MQTT connection: libmosquitto's threaded client behind the small interface the
// publisher needs. Publishing never blocks (a message while disconnected is refused);
// the library reconnects by itself with a growing delay. Callbacks arrive on the
// library's own thread.

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

namespace cvx {

class MqttClient {
public:
    struct Options {
        QString host;
        int port = 1883;
        QString caFile;        // TLS with this CA file when not empty
        QString user, password;
        QString clientId;
        QString willTopic;     // retained last will, QoS 1
        QByteArray willPayload;
        int keepAliveSeconds = 30;
        int reconnectMinSeconds = 1, reconnectMaxSeconds = 30;
    };
    struct Callbacks {
        // rc 0: connected; otherwise the broker's refusal (5: not authorised) or a failure.
        std::function<void(int rc, const QString& reason)> connected;
        std::function<void(const QString& reason)> disconnected;
        std::function<void(const QString& topic, const QByteArray& payload, bool retained)> message;
        std::function<void()> published; // one queued message left for the broker
    };
    virtual ~MqttClient() = default;
    // Starts connecting in the background; false with the reason for bad options.
    virtual bool start(const Options& options, Callbacks callbacks, QString* error) = 0;
    // Publishes cleanly what is queued, disconnects and stops the background thread.
    virtual void stop() = 0;
    // False when not connected or the library refused it.
    virtual bool publish(const QString& topic, const QByteArray& payload, int qos, bool retain) = 0;
    virtual bool subscribe(const QString& topic) = 0;
};

std::unique_ptr<MqttClient> createMqttClient();

} // namespace cvx
