/*
 * Reads the MQTT settings, connects to a broker only on a recording master, and publishes, under
 * "<prefix>/<sensor topic>", each sensor's lost or online state, its values as JSON and, for
 * listed relays, their ON/OFF state, along with retained Home Assistant discovery configs. The
 * client library calls back on its own thread; every callback that touches state is re-posted
 * through context_ onto the event loop, so connected_, the state caches and the drop counters are
 * only changed there. publish() is the single way out: it counts a drop when there is no
 * connection, too many messages in flight, or a refusal. Relay commands are matched to exactly one
 * sensor, checked against the allowed list, audited, and only then sent through
 * relayHooks_.switchRelay, whose answer publishes the resulting state.
 */
#include "net/mqtt_publisher.h"

#include "acquisition/code_tables.h"
#include "acquisition/measure_decode.h"
#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "net/master_link.h"
#include "net/metrics.h"
#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "shell/measure_types.h"
#include "shell/shell_state.h"
#include "shell/warnings.h"
#include "store/settings.h"

#include <QPointer>
#include <QSysInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace cvx {

namespace {

// Home Assistant's description of one measure type; a null key means the type is not published at
// all.
struct HaClass {
    const char* key;          // topic segment and object id
    const char* deviceClass;  // Home Assistant's, or null
    const char* unit;         // Home Assistant's spelling, or null
};

// By measure type 1..20.
const HaClass kClasses[21] = {
    {},
    {"temperature", "temperature", "°C"},
    {"humidity", "humidity", "%"},
    {"pressure", "pressure", "kPa"},
    {"air_speed", "wind_speed", "m/s"},
    {"relay_state", nullptr, nullptr},
    {"moisture_state", nullptr, nullptr},
    {"voltage", "voltage", "V"},
    {"outdoor_temperature", "temperature", "°C"},
    {"outdoor_humidity", "humidity", "%"},
    {"wind_speed", "wind_speed", "m/s"},
    {"wind_direction", nullptr, "°"},
    {"wind_chill", "temperature", "°C"},
    {"dew_point", "temperature", "°C"},
    {"rain_last_hour", "precipitation", "mm"},
    {"rain_last_day", "precipitation", "mm"},
    {"rain_total", "precipitation", "mm"},
    {"wood_moisture", "moisture", "%"},
    {"temperature_average", "temperature", "°C"},
    {"temperature_minimum", "temperature", "°C"},
    {"temperature_maximum", "temperature", "°C"},
};

// Index 0 and any type outside 1..20 give the empty entry, whose null key makes every caller skip
// that type.
const HaClass& haClass(int l)
{
    static const HaClass none{};
    return l >= 1 && l <= 20 ? kClasses[l] : none;
}

QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

} // namespace

// Each key except the password is trimmed. With no reader, every key reads as empty and the
// defaults apply.
MqttSettings MqttSettings::Read(const std::function<QString(const QString&)>& setting)
{
    auto get = [&setting](const char* key) { return setting ? setting(QString::fromLatin1(key)).trimmed() : QString(); };
    MqttSettings s;
    s.host = get("MQTT_Host");
    s.port = SettingAsInt(get("MQTT_Port"), 1883);
    s.caFile = get("MQTT_CAFile");
    s.user = get("MQTT_User");
    // Untrimmed, so spaces at either end of a password are kept.
    s.password = setting ? setting(QStringLiteral("MQTT_Password")) : QString();
    s.clientId = get("MQTT_ClientId");
    if (s.clientId.isEmpty())
        s.clientId = QStringLiteral("corvalux-") + QSysInfo::machineHostName();
    const QString prefix = get("MQTT_Prefix");
    // Only one trailing slash is removed: "home/" becomes "home", and "home//" becomes "home/". An
    // empty prefix keeps the default.
    if (!prefix.isEmpty())
        s.prefix = prefix.endsWith(u'/') ? prefix.chopped(1) : prefix;
    s.retain = SettingAsBool(get("MQTT_Retain"), false);
    s.currentValues = SettingAsBool(get("MQTT_CurrentValues"), false);
    s.discovery = SettingAsBool(get("MQTT_Discovery"), true);
    s.relayControl = SettingAsBool(get("MQTT_RelayControl"), false);
    // "3, 7,x,,9" gives {3, 7, 9}: "x" fails toInt and is skipped, empty pieces never arrive, and
    // a repeated id collapses in the set.
    for (const QString& piece : get("MQTT_Relays").split(u',', Qt::SkipEmptyParts)) {
        bool ok = false;
        const int id = piece.trimmed().toInt(&ok);
        if (ok)
            s.relays.insert(id);
    }
    return s;
}

TMqttPublisher::TMqttPublisher(TimeService& time, const ProbeLists& probes, SettingReader readGlobalSetting,
                               ClientFactory clients)
    : time_(time), probes_(probes), readSetting_(std::move(readGlobalSetting)), clients_(std::move(clients)),
      context_(std::make_unique<QObject>())
{
    // Without a factory, the platform's own client is used.
    if (!clients_)
        clients_ = [] { return createMqttClient(); };
    // The timer runs only between a successful start in SetUp and the next Stop.
    checkTimer_ = time_.createTimer(CheckIntervalMs, false, [this] { check(); });
    // Installs the default switchRelay. No audit is installed, so relay commands are refused until
    // the shell sets one.
    SetRelayHooks({});
}

void TMqttPublisher::SetRelayHooks(RelayHooks hooks)
{
    relayHooks_ = std::move(hooks);
    // A switchRelay supplied by the caller is kept as is; only a missing one is replaced by the
    // default below.
    if (relayHooks_.switchRelay)
        return;
    // As the sensor monitor switches on the master: the command queued on the link.
    relayHooks_.switchRelay = [](TProbe& s, bool on, std::function<void(quint16)> done) {
        // Here done(0) runs before switchRelay returns. RelayCommand's callback therefore
        // publishes the state before the "switched" line is logged.
        if (s.SensorType == stSerialRelay) {
            // A modem line: set at once, nothing answers.
            if (!SwitchRelay(s, on))
                return false;
            done(0);
            return true;
        }
        // Other relays answer later through the link; done receives the device's code, with 0
        // meaning switched.
        return SwitchRelay(s, on, 0, TOnIncoming_tagged::keyed(&s, "MqttRelay", [done](const QByteArray&, quint16 code, int) {
                               done(code);
                           }));
    };
}

TMqttPublisher::~TMqttPublisher() { Stop(); }

void TMqttPublisher::Stop()
{
    checkTimer_->stop();
    if (client_) {
        // Same topic and payload as the will, but sent explicitly and retained, because a clean
        // stop does not trigger the will.
        if (connected_)
            client_->publish(StatusTopic(), "offline", 1, true);
        client_->stop();
        client_.reset();
    }
    // Callbacks the library posted before it stopped find nothing to do.
    context_ = std::make_unique<QObject>();
    connected_ = false;
    everConnected_ = false;
    awayWarned_ = false;
    refusalLogged_ = false;
    // Emptied so that the next connection publishes every sensor's state and relay state again.
    lostState_.clear();
    relayState_.clear();
    *inFlight_ = 0;
}

void TMqttPublisher::SetUp()
{
    // Stopping first lets SetUp run again after a settings change without leaving two clients
    // open.
    Stop();
    settings_ = MqttSettings::Read(readSetting_);
    // Only the recording master speaks for the installation.
    if (!shellState().MasterMode || settings_.host.isEmpty())
        return;
    client_ = clients_();
    MqttClient::Options o;
    o.host = settings_.host;
    o.port = settings_.port;
    o.caFile = settings_.caFile;
    o.user = settings_.user;
    o.password = settings_.password;
    o.clientId = settings_.clientId;
    // If the connection dies without a clean Stop, the broker itself publishes "offline" on the
    // status topic.
    o.willTopic = StatusTopic();
    o.willPayload = "offline";
    MqttClient::Callbacks c;
    // These callbacks run on the library's thread. They touch nothing themselves and only queue
    // work on ctx; once Stop has replaced context_, the queued work is discarded with ctx.
    QObject* ctx = context_.get();
    c.connected = [this, ctx](int rc, const QString& reason) {
        QMetaObject::invokeMethod(ctx, [this, rc, reason] { onConnected(rc, reason); }, Qt::QueuedConnection);
    };
    c.disconnected = [this, ctx](const QString& reason) {
        QMetaObject::invokeMethod(ctx, [this, reason] { onDisconnected(reason); }, Qt::QueuedConnection);
    };
    // Fixed at setup time; a later prefix change takes effect only after SetUp runs again.
    const QString commandHead = settings_.prefix + u'/';
    c.message = [this, ctx, commandHead](const QString& topic, const QByteArray& payload, bool retained) {
        // Home Assistant restarted: it forgot the devices that were not retained.
        if (topic == QLatin1String("homeassistant/status") && payload.trimmed() == "online")
            QMetaObject::invokeMethod(ctx, [this] { publishDiscovery(); }, Qt::QueuedConnection);
        else if (topic.startsWith(commandHead) && topic.endsWith(QLatin1String("/relay/set"))) {
            // A retained command would switch again at every connection: only live ones count.
            if (retained)
                QMetaObject::invokeMethod(ctx, [topic] { LogLine(Fmt("msgMqttRelayRetained", topic), true); },
                                          Qt::QueuedConnection);
            else
                QMetaObject::invokeMethod(ctx, [this, topic, payload] { RelayCommand(topic, payload); },
                                          Qt::QueuedConnection);
        }
    };
    // The callback holds its own shared_ptr, so the counter stays alive as long as the library
    // keeps the callback.
    std::shared_ptr<std::atomic<int>> inFlight = inFlight_;
    c.published = [inFlight] {
        // fetch_sub returns the previous value. An acknowledgement for a message sent before
        // onConnected reset the count finds 0, leaves -1, and is put back to 0, so the count never
        // stays negative.
        if (inFlight->fetch_sub(1) <= 0)
            *inFlight = 0;
    };
    QString error;
    // Set before the first attempt, so the 60 s warning also covers a broker that is never
    // reached.
    awaySinceMs_ = time_.tickMs();
    // On failure the timer stays stopped and Running() reports false.
    if (!client_->start(o, std::move(c), &error)) {
        LogLine(Fmt("msgMqttStartFailed", settings_.host, error), true);
        client_.reset();
        return;
    }
    LogLine(Fmt("msgMqttConnecting", QStringLiteral("%1:%2").arg(settings_.host).arg(settings_.port)), true);
    checkTimer_->start();
}

void TMqttPublisher::onConnected(int rc, const QString& reason)
{
    // A callback queued before Stop finds no client and does nothing.
    if (!client_)
        return;
    // connected_ stays false, so check() keeps timing the absence while the library retries.
    if (rc != 0) {
        lastReason_ = reason;
        // A refused login is said once, not at every retry.
        if (!refusalLogged_) {
            LogLine(Fmt("msgMqttRefused", settings_.host, reason), true);
            refusalLogged_ = true;
        }
        return;
    }
    connected_ = true;
    everConnected_ = true;
    // A new connection starts with an empty queue: what the old one held is gone.
    *inFlight_ = 0;
    refusalLogged_ = false;
    awayWarned_ = false;
    LogLine(Fmt("msgMqttConnected", QStringLiteral("%1:%2").arg(settings_.host).arg(settings_.port)), true);
    // Drops are reported as the difference since the last report: with dropped_ at 250 and
    // droppedReported_ at 200, the log says 50.
    if (dropped_ > droppedReported_) {
        LogLine(Fmt("msgMqttDropped", qint64(dropped_ - droppedReported_)), true);
        droppedReported_ = dropped_;
    }
    client_->publish(StatusTopic(), "online", 1, true);
    // "+" matches exactly one topic level, that is, one sensor topic segment.
    if (relayCommandsOn())
        client_->subscribe(settings_.prefix + QStringLiteral("/+/relay/set"));
    if (settings_.discovery) {
        client_->subscribe(QStringLiteral("homeassistant/status"));
        publishDiscovery();
    }
    // Subscribers that joined while the link was down see each state again on the next
    // notification.
    lostState_.clear(); // states again, for whoever connected meanwhile
    relayState_.clear();
}

void TMqttPublisher::onDisconnected(const QString& reason)
{
    if (!client_)
        return;
    // Set only when leaving the connected state, so failed reconnects do not restart the clock.
    // The warning then comes 60 s after the first loss.
    if (connected_)
        awaySinceMs_ = time_.tickMs();
    connected_ = false;
    lastReason_ = reason;
}

void TMqttPublisher::check()
{
    // Warns at most once per absence; onConnected clears awayWarned_.
    if (!client_ || connected_ || awayWarned_)
        return;
    // Lost at tick 100000: a check at 159999 waits, one at 160000 warns.
    if (time_.tickMs() - awaySinceMs_ < WarningAfterMs)
        return;
    awayWarned_ = true;
    const QString text = Fmt("msgMqttBrokerAway", QStringLiteral("%1:%2").arg(settings_.host).arg(settings_.port),
                             lastReason_.isEmpty() ? QStringLiteral("-") : lastReason_);
    ShowWarning(text);
    LogLine(text, true);
}

bool TMqttPublisher::publish(const QString& topic, const QByteArray& payload, bool retain, int qos)
{
    // Checked in order, so the client is asked only when connected and below the limit. Each
    // failure counts one drop; with 20000 in flight, the next message is dropped.
    if (!client_ || !connected_ || inFlight_->load() >= MaxInFlight || !client_->publish(topic, payload, qos, retain)) {
        ++dropped_;
        return false;
    }
    // Counted after the hand-over; the published callback takes it back off.
    inFlight_->fetch_add(1);
    return true;
}

// NFKD splits an accented letter into its base letter and a nonspacing mark, and the mark is
// skipped. Any other character becomes one underscore, and a run of them collapses: "Hűtő 2/B"
// gives "huto_2_b". A name made only of non-ASCII letters ends up empty.
QString TMqttPublisher::TopicName(const QString& text)
{
    // Accents dropped, so "Hűtő" is "huto"; MQTT's wildcards and separators never pass.
    const QString plain = text.normalized(QString::NormalizationForm_KD);
    QString out;
    for (const QChar c : plain) {
        if (c.isLetterOrNumber() && c.unicode() < 128)
            out += c.toLower();
        else if (c.category() == QChar::Mark_NonSpacing)
            continue;
        else if (!out.endsWith(u'_'))
            out += u'_';
    }
    // Separators at either end are trimmed, so the topic segment never begins or ends with "_".
    while (out.endsWith(u'_'))
        out.chop(1);
    while (out.startsWith(u'_'))
        out.remove(0, 1);
    return out;
}

QString TMqttPublisher::SensorTopic(const TProbe& s) const
{
    QString name = TopicName(s.Name);
    // An empty segment would give "<prefix>/", so the id stands in. Two sensors can still share a
    // topic, which RelayCommand refuses to resolve.
    if (name.isEmpty())
        name = QStringLiteral("sensor_%1").arg(s.Id);
    return settings_.prefix + u'/' + name;
}

// Empty for a type with no key.
QString TMqttPublisher::MeasureKey(int l) { return QString::fromLatin1(haClass(l).key); }

QByteArray TMqttPublisher::ValuePayload(const TProbe& s, int l, bool recorded) const
{
    // Rounded half to even to the stored integer: 224.5 becomes 224 and 225.5 becomes 226.
    const qint64 raw = RoundHalfEven(s.Values[size_t(l)] * measureType(l).factor);
    // The number as stored, written out by hand: a double would bring back binary noise.
    QByteArray out = "{\"value\":" + QByteArray::fromStdString(StoredDecimalText(raw, l));
    const HaClass& c = haClass(l);
    out += ",\"unit\":";
    // Relay and moisture states have no unit and carry JSON null.
    out += c.unit ? QByteArray("\"") + c.unit + "\"" : QByteArray("null");
    const QDateTime t = s.ValueTime();
    // The time is re-expressed at its own offset from UTC before being formatted as ISO text.
    out += ",\"time\":\"" + t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODate).toUtf8() + "\"";
    out += recorded ? ",\"recorded\":true}" : ",\"recorded\":false}";
    return out;
}

QList<QPair<QString, QByteArray>> TMqttPublisher::DiscoveryMessages() const
{
    QList<QPair<QString, QByteArray>> messages;
    for (const auto& sp : probes_.Sensors) {
        const TProbe& s = *sp;
        // Sensors not in use get no config at all; their earlier retained configs are not cleared
        // here.
        if (!s.IsUsed)
            continue;
        // Built from the id, so it survives a rename. object_id below follows the name instead.
        const QString node = QStringLiteral("corvalux_%1").arg(s.Id);
        // One device per sensor: a sensor is one box in one room; its interface may
        // serve many rooms, and Home Assistant places devices, not interfaces, in areas.
        QJsonObject device{{"identifiers", QJsonArray{node}},
                           {"name", s.Name},
                           {"manufacturer", "Corvalux"},
                           {"model", Msg(QStringLiteral("labSensorTypeCode%1").arg(s.SensorType))}};
        if (const TProbe* i = s.OwningInterface())
            device.insert("suggested_area", i->Name);
        // Unavailable after about three missed updates.
        const qint64 everyMs = settings_.currentValues ? s.PollInterval : std::max(s.RecordingRate, s.PollInterval);
        const qint64 expire = std::max<qint64>(10, (3 * everyMs + 999) / 1000);
        for (int l = 1; l <= MeasureTypeCount; ++l) {
            const HaClass& c = haClass(l);
            if (!c.key || !sensorCarries(s.SensorType, l))
                continue;
            // State and attributes share one topic: value_template picks "value", and unit, time
            // and recorded become attributes.
            QJsonObject config{{"name", Msg(QStringLiteral("labMeasureTypeCode%1").arg(l))},
                               {"unique_id", node + u'_' + QLatin1String(c.key)},
                               {"object_id", TopicName(s.Name) + u'_' + QLatin1String(c.key)},
                               {"state_topic", SensorTopic(s) + u'/' + QLatin1String(c.key)},
                               {"value_template", "{{ value_json.value }}"},
                               {"json_attributes_topic", SensorTopic(s) + u'/' + QLatin1String(c.key)},
                               {"state_class", "measurement"},
                               {"expire_after", expire},
                               {"availability_topic", StatusTopic()},
                               {"device", device}};
            if (c.deviceClass)
                config.insert("device_class", QString::fromLatin1(c.deviceClass));
            if (c.unit)
                config.insert("unit_of_measurement", QString::fromUtf8(c.unit));
            messages.append({QStringLiteral("homeassistant/sensor/%1/%2/config").arg(node, QLatin1String(c.key)),
                             json(config)});
        }
        // Only relays that pass controlsRelay get a switch. Its command topic is exactly what
        // onConnected subscribes to and what RelayCommand strips.
        if (controlsRelay(s)) {
            const QJsonObject config{{"name", Msg("labMqttRelaySwitch")},
                                     {"unique_id", node + QStringLiteral("_relay")},
                                     {"object_id", TopicName(s.Name) + QStringLiteral("_relay")},
                                     {"command_topic", RelayTopic(s) + QStringLiteral("/set")},
                                     {"state_topic", RelayTopic(s)},
                                     {"payload_on", "ON"},
                                     {"payload_off", "OFF"},
                                     {"retain", false},
                                     {"availability_topic", StatusTopic()},
                                     {"device", device}};
            messages.append({QStringLiteral("homeassistant/switch/%1/relay/config").arg(node), json(config)});
        }
    }
    return messages;
}

void TMqttPublisher::publishDiscovery()
{
    // Each config goes through publish, so it counts against the in-flight limit and as a drop
    // when refused.
    if (!client_ || !connected_ || !settings_.discovery)
        return;
    // Retained, so a Home Assistant that starts later finds them.
    for (const auto& [topic, payload] : DiscoveryMessages())
        publish(topic, payload, true, 1);
}

void TMqttPublisher::SensorNotified(const TProbe& s, bool recorded)
{
    // Runs while disconnected as well; every publish then fails and is counted as a drop.
    if (!client_)
        return;
    const bool lost = s.Inactive;
    auto known = lostState_.find(s.Id);
    // Sent only on the first notice or on a change. The cache is updated only after a successful
    // hand-over, so a failed state is tried again on the next notification.
    if (known == lostState_.end() || known.value() != lost) {
        if (publish(SensorTopic(s) + QStringLiteral("/state"), lost ? "lost" : "online", true))
            lostState_[s.Id] = lost;
    }
    // A measured relay state of 0.5 or more counts as on; like the lost state, it is published
    // only on a change.
    if (!lost && s.HasValue(mtRState) && controlsRelay(s)) {
        const bool on = s.Values[mtRState] >= 0.5;
        const auto said = relayState_.constFind(s.Id);
        if (said == relayState_.constEnd() || said.value() != on)
            publishRelayState(s, on);
    }
    // A lost sensor sends no values; an unrecorded answer is sent only when currentValues is set.
    if (lost || (!recorded && !settings_.currentValues))
        return;
    for (int l = 1; l <= MeasureTypeCount; ++l) {
        if (!haClass(l).key || !sensorCarries(s.SensorType, l) || !s.HasValue(l))
            continue;
        // QoS 0, retained only if MQTT_Retain is set.
        publish(SensorTopic(s) + u'/' + QLatin1String(haClass(l).key), ValuePayload(s, l, recorded), settings_.retain);
    }
}

// ------------------------------------------------------------------ relay commands

bool TMqttPublisher::controlsRelay(const TProbe& s) const
{
    // The relays the sensor monitor lets a person switch, and only those listed.
    return relayCommandsOn() && settings_.relays.contains(s.Id)
        && (s.SensorType == stRelayPanel || s.SensorType == stSerialRelay);
}

// Cached only when handed over, so a dropped state is retried by the next SensorNotified.
void TMqttPublisher::publishRelayState(const TProbe& s, bool on)
{
    if (publish(RelayTopic(s), on ? "ON" : "OFF", true, 1))
        relayState_[s.Id] = on;
}

void TMqttPublisher::RelayCommand(const QString& topic, const QByteArray& payload)
{
    if (!client_ || !relayCommandsOn())
        return;
    const QString tail = QStringLiteral("/relay/set");
    // "corvalux/huto/relay/set" gives "corvalux/huto". Each sensor's topic is rebuilt from its
    // current name and compared with this.
    const QString wanted = topic.endsWith(tail) ? topic.chopped(tail.size()) : QString();
    TProbe* sensor = nullptr;
    int matches = 0;
    for (const auto& sp : probes_.Sensors)
        if (sp->IsUsed && !wanted.isEmpty() && SensorTopic(*sp) == wanted) {
            sensor = sp.get();
            ++matches;
        }
    // Two sensors whose names read the same in a topic: neither is switched by it.
    if (matches != 1) {
        LogLine(Fmt("msgMqttRelayUnknownSensor", topic), true);
        return;
    }
    if (!controlsRelay(*sensor)) {
        LogLine(Fmt("msgMqttRelayNotAllowed", sensor->Name, topic), true);
        return;
    }
    // Surrounding whitespace and case are ignored: " on\n" counts as ON.
    const QByteArray word = payload.trimmed().toUpper();
    if (word != "ON" && word != "OFF") {
        // Only the first 64 bytes of an unexpected payload reach the log.
        LogLine(Fmt("msgMqttRelayBadPayload", topic, QString::fromUtf8(payload.left(64))), true);
        return;
    }
    const bool on = word == "ON";
    const QString user = MqttUser();
    // Not recorded, not switched.
    QString error;
    // The audit must succeed before anything is sent; without an audit hook, every command stops
    // here.
    if (!relayHooks_.audit || !relayHooks_.audit(*sensor, on, user, &error)) {
        LogLine(Fmt("msgMqttRelayNotAudited", sensor->Name, error.isEmpty() ? QStringLiteral("-") : error), true);
        return;
    }
    const int id = sensor->Id;
    // Stop and SetUp replace context_, which nulls this pointer, so a late answer from an earlier
    // connection is ignored.
    QPointer<QObject> ctx = context_.get();
    const bool sent = relayHooks_.switchRelay(*sensor, on, [this, ctx, id, on](quint16 code) {
        if (!ctx) // stopped or set up again meanwhile
            return;
        // Looked up again by id, because the sensor may be gone by the time the device answers.
        TProbe* s = probes_.FindSensor(id);
        if (!s)
            return;
        if (code == 0) {
            publishRelayState(*s, on);
            return;
        }
        LogLine(Fmt("msgMqttRelayFailed", s->Name, int(code)), true);
        // The state as last measured, so whoever asked sees the switch did not happen.
        if (s->HasValue(mtRState))
            publishRelayState(*s, s->Values[mtRState] >= 0.5);
    });
    // Nothing was sent, so no state is published and the switch is logged as not sent.
    if (!sent) {
        LogLine(Fmt("msgMqttRelayNotSent", sensor->Name), true);
        return;
    }
    // For a serial relay, done has already run by now, so its state is out before this line is
    // logged.
    LogLine(Fmt("msgMqttRelaySwitched", user, sensor->Name, Msg(on ? "labRelayOn" : "labRelayOff")), true);
}

} // namespace cvx
