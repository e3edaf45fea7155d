/*
 * Wraps libmosquitto as an MqttClient. start builds a client from the options, sets credentials,
 * TLS, the will and the reconnect back-off, routes the library's callbacks to the Callbacks it was
 * given, and runs the network loop on the library's own thread. The callbacks therefore arrive on
 * that thread, not on the caller's. publish and subscribe return false while no client exists.
 * stop disconnects, ends the loop and destroys the client; start and the destructor both call it
 * first.
 */
#include "platform/mqtt_client.h"

#include <mosquitto.h>

#include <mutex>

namespace cvx {
namespace {

// Guards the library initialisation, so it runs once per process, when the first client is made.
std::once_flag g_libInit;

class MosquittoClient final : public MqttClient {
public:
    MosquittoClient() { std::call_once(g_libInit, [] { mosquitto_lib_init(); }); }
    ~MosquittoClient() override { stop(); }

    bool start(const Options& o, Callbacks callbacks, QString* error) override
    {
        stop();
        callbacks_ = std::move(callbacks);
        const QByteArray id = o.clientId.toUtf8();
        // An empty id passes null, which makes the library choose an id itself; clean session is
        // true. `this` becomes the userdata that each callback casts back.
        mosq_ = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), true, this);
        if (!mosq_)
            return fail(error, QStringLiteral("mosquitto_new failed"));
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        if (!o.user.isEmpty()) {
            const QByteArray u = o.user.toUtf8(), p = o.password.toUtf8();
            // The password is passed only when set; without a user, no credentials are sent at
            // all.
            mosquitto_username_pw_set(mosq_, u.constData(), o.password.isEmpty() ? nullptr : p.constData());
        }
        if (!o.caFile.isEmpty()) {
            const QByteArray ca = o.caFile.toLocal8Bit();
            // Only a CA file is given, with no client certificate or key; a library error here
            // fails start.
            if (const int rc = mosquitto_tls_set(mosq_, ca.constData(), nullptr, nullptr, nullptr, nullptr);
                rc != MOSQ_ERR_SUCCESS)
                return fail(error, QString::fromUtf8(mosquitto_strerror(rc)));
        }
        if (!o.willTopic.isEmpty()) {
            const QByteArray t = o.willTopic.toUtf8();
            // The will is published with QoS 1 and retained, so the broker keeps it for clients
            // that subscribe later.
            mosquitto_will_set(mosq_, t.constData(), int(o.willPayload.size()), o.willPayload.constData(), 1, true);
        }
        // The final true selects exponential back-off between the minimum and maximum delays.
        mosquitto_reconnect_delay_set(mosq_, unsigned(o.reconnectMinSeconds), unsigned(o.reconnectMaxSeconds), true);
        // The lambdas capture nothing, so they convert to the library's C function pointers and
        // reach the object only through self.
        mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
            auto* c = static_cast<MosquittoClient*>(self);
            if (c->callbacks_.connected)
                c->callbacks_.connected(rc, QString::fromUtf8(mosquitto_connack_string(rc)));
        });
        mosquitto_disconnect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
            auto* c = static_cast<MosquittoClient*>(self);
            if (c->callbacks_.disconnected)
                c->callbacks_.disconnected(QString::fromUtf8(mosquitto_strerror(rc)));
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* c = static_cast<MosquittoClient*>(self);
            if (c->callbacks_.message)
                c->callbacks_.message(QString::fromUtf8(m->topic),
                                      QByteArray(static_cast<const char*>(m->payload), m->payloadlen), m->retain);
        });
        mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int) {
            auto* c = static_cast<MosquittoClient*>(self);
            if (c->callbacks_.published)
                c->callbacks_.published();
        });
        const QByteArray host = o.host.toUtf8();
        // A broker that is down now is tried again by the loop; only bad options fail here.
        const int rc = mosquitto_connect_async(mosq_, host.constData(), o.port, o.keepAliveSeconds);
        // start can return true while still unconnected; the connected callback reports the
        // outcome later.
        if (rc == MOSQ_ERR_INVAL)
            return fail(error, QString::fromUtf8(mosquitto_strerror(rc)));
        if (const int lrc = mosquitto_loop_start(mosq_); lrc != MOSQ_ERR_SUCCESS)
            return fail(error, QString::fromUtf8(mosquitto_strerror(lrc)));
        // running_ is set only after the loop thread exists, so stop disconnects and joins only a
        // loop that was started.
        running_ = true;
        return true;
    }

    void stop() override
    {
        if (!mosq_)
            return;
        if (running_) {
            mosquitto_disconnect(mosq_);
            // Without force, loop_stop waits for the loop thread to finish after the disconnect
            // above.
            mosquitto_loop_stop(mosq_, false);
            running_ = false;
        }
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }

    bool publish(const QString& topic, const QByteArray& payload, int qos, bool retain) override
    {
        if (!mosq_)
            return false;
        const QByteArray t = topic.toUtf8();
        // Success means the library accepted the message; the published callback reports its
        // delivery later.
        return mosquitto_publish(mosq_, nullptr, t.constData(), int(payload.size()), payload.constData(), qos, retain)
            == MOSQ_ERR_SUCCESS;
    }

    bool subscribe(const QString& topic) override
    {
        if (!mosq_)
            return false;
        const QByteArray t = topic.toUtf8();
        // Subscriptions always ask for QoS 0.
        return mosquitto_subscribe(mosq_, nullptr, t.constData(), 0) == MOSQ_ERR_SUCCESS;
    }

private:
    // This runs before the loop starts, so running_ stays false, and destroying the client is all
    // the cleanup needed.
    bool fail(QString* error, const QString& reason)
    {
        if (error)
            *error = reason;
        if (mosq_) {
            mosquitto_destroy(mosq_);
            mosq_ = nullptr;
        }
        return false;
    }

    mosquitto* mosq_ = nullptr;
    bool running_ = false;
    Callbacks callbacks_;
};

} // namespace

std::unique_ptr<MqttClient> createMqttClient() { return std::make_unique<MosquittoClient>(); }

} // namespace cvx
