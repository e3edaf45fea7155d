/*
 * Runs the master's HTTPS console: sensor overview, live event stream, sign-in, alarms, API tokens
 * and a JSON API. SetUp reads the settings, makes or loads the certificate, builds the TLS
 * context, then starts LiveStreams, a ConsoleDatabase, HistoryReaders and a ConsoleServer whose
 * request threads all call Handle. PublishValues runs on a timer and builds an immutable Snapshot
 * that it swaps in under snapshotMutex_. Readers copy the shared pointer under the lock and then
 * read without it. Handle sets the security headers and routes the request; every page and API
 * call first goes through resolve, and page POSTs also through csrfHolds. Stop tears down the
 * server before the streams and databases it hands work to, and SetUp always calls Stop first.
 */
#include "web/web_console.h"

#include "acquisition/code_tables.h"
#include "acquisition/measure_decode.h"
#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "net/page_producer.h"
#include "platform/time_service.h"
#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "shell/measure_types.h"
#include "shell/shell_state.h"
#include "store/accounts.h"
#include "store/alarm_store.h"
#include "store/settings.h"
#include "store/sql_connection.h"
#include "store/users.h"
#include "store/web_sessions.h"
#include "web/console_assets.h"
#include "web/console_database.h"
#include "web/console_graph.h"
#include "web/console_html.h"
#include "web/console_rate_limit.h"
#include "web/console_server.h"
#include "web/console_streams.h"
#include "web/console_tls.h"
#include "web/history_api.h"

#include <QFileInfo>
#include <QHash>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <httplib.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <map>
#include <regex>

namespace cvx {

using namespace console;

// ------------------------------------------------------------------ helpers

struct WebConsole::Snapshot {
    // Goes up by one per publication, starting at 1, so a stream can tell whether a change event
    // follows the version it last sent.
    quint64 version = 0;
    // In case-insensitive name order. Each object has id, name, state, stateText, time, values,
    // types and valuesText; the API strips the two texts.
    QJsonArray sensors;         // as the API and the live stream give them
    QByteArray streamEvent;     // "data: {...}\n\n", every sensor
    // The sensors that changed since the version before, for a stream that sent that
    // one; empty when the sensors themselves changed (a reload): then the whole again.
    QByteArray changeEvent;
};

// What one sensor's line was made of at the last publication, and the line: a line
// whose inputs stay the same is not made again.
struct WebConsole::PublishCache {
    // The inputs compared at each publication (id, name, type, values, time, state), plus the
    // object and compact JSON made from them. An empty json means the line was never made.
    struct Line {
        int id = 0;
        QString name;
        int sensorType = -1;
        ValueArray values{};
        QDateTime time;
        QString state;
        QJsonObject object;
        QByteArray json;
    };
    QString language;                    // the lines' texts are in it
    std::vector<const TProbe*> listed;   // the sensors in list order when last sorted
    // The names at the last sort, in step with listed, so a rename alone also triggers a new sort.
    std::vector<QString> listedNames;
    // listed, stable-sorted by name ignoring case: the order of every publication.
    std::vector<const TProbe*> sorted;
    // Keyed by sensor pointer. It is cleared whenever the list or the language changes, so a
    // pointer left over from a removed sensor never keeps an old line.
    QHash<const TProbe*, Line> lines;
};

namespace {

// Compares the UTF-8 bytes with CRYPTO_memcmp, whose time does not depend on where they differ.
// Different lengths fail early. An empty first value never matches, so a missing form token fails
// even against a missing cookie.
bool sameSecret(const QString& a, const QString& b)
{
    const QByteArray x = a.toUtf8(), y = b.toUtf8();
    return !x.isEmpty() && x.size() == y.size() && CRYPTO_memcmp(x.constData(), y.constData(), size_t(x.size())) == 0;
}

// Splits the Cookie header on ';' and returns the trimmed value of the first part whose trimmed
// name matches. For "a=1; sid=xyz" and "sid" it returns "xyz". A part starting with '=' or having
// no '=' is skipped; no match gives an empty string.
QString cookie(const httplib::Request& req, const QString& name)
{
    const QString all = q(req.get_header_value("Cookie"));
    for (const QString& part : all.split(u';')) {
        const qsizetype eq = part.indexOf(u'=');
        if (eq > 0 && part.left(eq).trimmed() == name)
            return part.mid(eq + 1).trimmed();
    }
    return QString();
}

// Where a sign-in goes on to: the page a person asked for before signing in (a link
// in an alarm's e-mail, a page left open until the session ended). Only the console's
// own pages: a sign-in never sends a browser elsewhere.
std::string returnPath(const httplib::Request& req)
{
    // The overview is where a sign-in goes anyway.
    static const std::regex local(R"(^/(alarms|alarms/[0-9]{1,18}|tokens|audit)$)");
    // On /login the target comes from the "next" parameter (query or form); on any other path it
    // is the requested path itself.
    const std::string path = req.path == "/login" ? req.get_param_value("next") : req.path;
    const bool get = req.method == "GET" || req.method == "HEAD";
    // Only GET and HEAD paths qualify, so a POST to /alarms/ack never becomes a return target. GET
    // /alarms/42 gives "/alarms/42"; GET /overview gives "", which is not in the pattern, so the
    // sign-in goes to /overview plainly.
    return (req.path == "/login" || get) && std::regex_match(path, local) ? path : std::string();
}

void setSecurityHeaders(httplib::Response& res)
{
    // Scripts, styles, images and connections come only from the console's own origin; nothing
    // else loads, and no site may frame it.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
                   "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
    res.set_header("X-Frame-Options", "DENY");
    // Not "no-referrer": under it a browser sends "Origin: null" with a form's POST, and
    // the origin check below refuses every acknowledgement and sign-out.
    res.set_header("Referrer-Policy", "same-origin");
    res.set_header("X-Content-Type-Options", "nosniff");
    // 31536000 seconds is 365 days of HTTPS-only for this host.
    res.set_header("Strict-Transport-Security", "max-age=31536000");
    res.set_header("Cross-Origin-Opener-Policy", "same-origin");
    // Pages carry live values, CSRF tokens and newly made API secrets, so nothing is kept in a
    // browser's cache.
    res.set_header("Cache-Control", "no-store");
}

// Maps a state key to its catalogue text; any key not listed falls back to the "unused" text.
QString stateText(const QString& state)
{
    if (state == QLatin1String("fresh"))
        return Msg("webStateFresh");
    if (state == QLatin1String("silent"))
        return Msg("webStateSilent");
    if (state == QLatin1String("lost"))
        return Msg("webStateLost");
    if (state == QLatin1String("alarm"))
        return Msg("webStateAlarm");
    return Msg("webStateUnused");
}

// Checks in order: unused, then lost (Inactive), then alarm, then silent, then fresh. An unused
// sensor is never reported as in alarm, even if the alarm set holds its id.
QString sensorState(const TProbe& p, const QDateTime& now, const QSet<int>& inAlarm)
{
    if (!p.IsUsed)
        return QStringLiteral("unused");
    if (p.Inactive)
        return QStringLiteral("lost");
    if (inAlarm.contains(p.Id))
        return QStringLiteral("alarm");
    // Silent: nothing came for three poll intervals (a minute at least).
    const qint64 quiet = std::max<qint64>(60000, 3 * p.PollInterval);
    // A sensor that never reported has an invalid time and is silent.
    if (!p.LastMeasureTime.isValid() || p.LastMeasureTime.msecsTo(now) > quiet)
        return QStringLiteral("silent");
    return QStringLiteral("fresh");
}

// The texts every sensor's line repeats, looked up once per publication.
struct Captions {
    // Built once per PublishValues. Index 0 of each array stays unused, so the arrays are indexed
    // directly by measure type 1..MeasureTypeCount.
    Captions()
    {
        for (int l = 1; l <= MeasureTypeCount; ++l) {
            const QString unit = QString::fromUtf8(measureType(l).unit);
            name[size_t(l)] = Msg(QStringLiteral("labMeasureTypeCode%1").arg(l)) + QStringLiteral(": ");
            // Unitless types get an empty suffix, so no trailing space follows the value.
            unitSuffix[size_t(l)] = unit.isEmpty() ? QString() : QStringLiteral(" ") + unit;
            // The decimal type number, used as the key in a line's "values" object.
            key[size_t(l)] = QString::number(l);
        }
        for (const char* s : {"fresh", "silent", "lost", "alarm", "unused"})
            state.insert(QLatin1String(s), stateText(QLatin1String(s)));
    }
    std::array<QString, MeasureTypeCount + 1> name, unitSuffix, key;
    QHash<QString, QString> state;
};

// Builds "Caption: value unit; Caption: value unit" over the types the sensor carries that hold a
// value; NoValue entries and invalid types are left out. Each value is scaled by its factor and
// rounded half-even to the stored integer that StoredValueText formats.
QString valuesText(const TProbe& p, const Captions& captions)
{
    QString text;
    for (int l = 1; l <= MeasureTypeCount; ++l) {
        if (!isValidMeasureType(l) || !sensorCarries(p.SensorType, l) || p.Values[l] == NoValue)
            continue;
        const qint64 stored = RoundHalfEven(p.Values[l] * measureType(l).factor);
        if (!text.isEmpty())
            text += QStringLiteral("; ");
        text += captions.name[size_t(l)] + StoredValueText(stored, l) + captions.unitSuffix[size_t(l)];
    }
    return text;
}

} // namespace

// ------------------------------------------------------------------ life

WebConsole::WebConsole(TimeService& time, ProbeLists& probes, Hooks hooks)
    : time_(time), probes_(probes), hooks_(std::move(hooks))
{
    // The timer calls PublishValues; SetUp starts it only once the server listens, and Stop stops
    // it.
    publishTimer_ = time_.createTimer(PublishIntervalMs, false, [this] { PublishValues(); });
    // Made once here and not reset by Stop, so sign-in counts per address survive a SetUp that
    // restarts the console.
    signIns_ = std::make_unique<SignInLimiter>(SignInBurst, SignInRefillSeconds);
}

WebConsole::~WebConsole() { Stop(); }

// Every session, token and expiry time comes from the time service's clock, converted to UTC.
QDateTime WebConsole::nowUtc() const { return time_.localNow().toUTC(); }
int WebConsole::idleMinutes() const { return idleMinutes_; }

void WebConsole::Stop()
{
    // Stopped first, so no publication runs while the streams it feeds are torn down.
    publishTimer_->stop();
    // The server first: a request thread may still hand a stream over.
    if (server_) {
        server_->Stop();
        server_.reset();
    }
    // Only after the server is gone, since the hand-over closure in events holds a raw pointer to
    // the streams.
    streams_.reset();
    // Both database holders go, so the next SetUp makes them again from the current connection.
    db_.reset();
    history_.reset();
    fingerprint_.clear();
    certPath_.clear();
}

bool WebConsole::Running() const { return server_ != nullptr; }
// 0 whenever the console is not running.
quint16 WebConsole::Port() const { return server_ ? server_->Port() : 0; }

// Without a connection or a port setting the console stays off silently; only a bad port,
// certificate, stream or listen failure is logged.
void WebConsole::SetUp()
{
    Stop();
    // Gives the trimmed setting, or an empty string when no readSetting hook is set.
    auto setting = [this](const char* key) {
        return hooks_.readSetting ? hooks_.readSetting(QString::fromLatin1(key)).trimmed() : QString();
    };
    TpSQLConnection* c = hooks_.connection ? hooks_.connection() : nullptr;
    const QString portText = setting("WebConsolePort");
    if (!c || portText.isEmpty())
        return;
    bool ok = false;
    const int port = portText.toInt(&ok);
    if (!ok || port < 1 || port > 65535) {
        LogLine(Fmt("msgWebConsoleFailed", Fmt("webPortInvalid", portText)), true);
        return;
    }
    // A limit of zero or less means no idle lock in the accounts, but sessions and streams still
    // need an expiry, so IdleMinutesWhenUnlimited stands in.
    const int idle = SettingAsInt(setting("Idle_lock_minutes"), AccountRules().idleLockMinutes);
    idleMinutes_ = idle > 0 ? idle : IdleMinutesWhenUnlimited;

    QString cert = setting("WebConsoleCertificate");
    QString key = setting("WebConsoleKey");
    QString error;
    // If either path is unset, both default to files in the home directory, made self-signed if
    // missing. The names covered are the host name, localhost and both loopback addresses.
    if (cert.isEmpty() || key.isEmpty()) {
        cert = AppPaths::inHome(DefaultCertificateFile);
        key = AppPaths::inHome(DefaultKeyFile);
        // Checked before EnsureSelfSignedCertificate, so the "made" line is logged only when the
        // files were freshly created.
        const bool existed = QFileInfo::exists(cert) && QFileInfo::exists(key);
        const QString host = QHostInfo::localHostName();
        if (!EnsureSelfSignedCertificate(cert, key,
                                         {host, QStringLiteral("localhost"), QStringLiteral("127.0.0.1"),
                                          QStringLiteral("::1")},
                                         &error)) {
            LogLine(Fmt("msgWebConsoleFailed", error), true);
            return;
        }
        if (!existed)
            LogLine(Fmt("msgWebConsoleCertificateMade", cert), true);
    }
    // On a stream failure just below, the context is freed here because no server has been given
    // it yet.
    SSL_CTX* ctx = MakeServerTlsContext(cert, key, &error);
    if (!ctx) {
        LogLine(Fmt("msgWebConsoleFailed", error), true);
        return;
    }
    // Logged at the end so a person can compare it with what a browser shows for the self-signed
    // certificate.
    fingerprint_ = CertificateFingerprint(cert, &error);
    certPath_ = cert;
    streams_ = std::make_unique<LiveStreams>(StreamQueueBytes);
    if (!streams_->Start(&error)) {
        streams_.reset();
        FreeTlsContext(ctx);
        LogLine(Fmt("msgWebConsoleFailed", error), true);
        fingerprint_.clear();
        certPath_.clear();
        return;
    }
    // Sign-ins, sessions, tokens and alarms go through db_. History reads go through separate
    // readers, so a long history pass does not hold up a sign-in.
    db_ = std::make_unique<ConsoleDatabase>(*c);
    history_ = std::make_unique<HistoryReaders>(*c);
    // Requests run on RequestThreads threads at once. Everything Handle reads from this object is
    // therefore guarded: the snapshot and the masters line each by their own mutex.
    server_ = std::make_unique<ConsoleServer>(
        ctx, [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); }, RequestThreads);
    if (!server_->Start(ListenAddress, quint16(port), &error)) {
        server_.reset();
        streams_.reset();
        db_.reset();
        history_.reset();
        LogLine(Fmt("msgWebConsoleFailed", error), true);
        fingerprint_.clear();
        certPath_.clear();
        return;
    }
    // One publication before the timer starts, so the first request already finds a snapshot.
    PublishValues();
    publishTimer_->start();
    // An empty ListenAddress is logged as the host name.
    LogLine(Fmt("msgWebConsoleListening", ListenAddress.isEmpty() ? QHostInfo::localHostName() : ListenAddress,
                int(server_->Port())),
            true);
    LogLine(Fmt("msgWebConsoleFingerprint", fingerprint_), true);
}

// ------------------------------------------------------------------ snapshot

void WebConsole::PublishValues()
{
    // Without the hook no sensor counts as in alarm.
    const QSet<int> inAlarm = hooks_.sensorsInAlarm ? hooks_.sensorsInAlarm() : QSet<int>();
    const QDateTime now = time_.localNow();
    if (!cache_)
        cache_ = std::make_unique<PublishCache>();
    PublishCache& k = *cache_;
    // The text of one fixed key stands for the current language. When it changes, every cached
    // line is dropped, because their texts are in the old language.
    const QString language = Msg("webStateFresh");
    if (language != k.language) {
        k.lines.clear();
        k.language = language;
    }
    // The name order is made again only when the sensors or their names changed.
    bool sameList = k.listed.size() == probes_.Sensors.size();
    for (size_t i = 0; sameList && i < probes_.Sensors.size(); ++i)
        sameList = k.listed[i] == probes_.Sensors[i].get() && k.listedNames[i] == probes_.Sensors[i]->Name;
    if (!sameList) {
        k.listed.clear();
        k.listedNames.clear();
        for (const auto& p : probes_.Sensors) {
            k.listed.push_back(p.get());
            k.listedNames.push_back(p->Name);
        }
        // The stable sort keeps list order among names that are equal ignoring case.
        k.sorted = k.listed;
        std::stable_sort(k.sorted.begin(), k.sorted.end(), [](const TProbe* a, const TProbe* b) {
            return a->Name.compare(b->Name, Qt::CaseInsensitive) < 0;
        });
        k.lines.clear();
    }
    // The old snapshot is taken under the lock. The new one is built without it, and readers never
    // see a half-made snapshot.
    std::shared_ptr<const Snapshot> before;
    {
        std::lock_guard lock(snapshotMutex_);
        before = snapshot_;
    }
    auto snap = std::make_shared<Snapshot>();
    snap->version = before ? before->version + 1 : 1;
    // The events are the sensors' lines joined: each line is made into JSON once, when
    // it changes, not once per publication (and never once per stream).
    QByteArray whole = QByteArrayLiteral("data: {\"full\":true,\"sensors\":[");
    QByteArray changes = QByteArrayLiteral("data: {\"full\":false,\"sensors\":[");
    bool firstWhole = true, firstChange = true;
    const Captions captions;
    for (const TProbe* p : k.sorted) {
        const QString state = sensorState(*p, now, inAlarm);
        // operator[] makes an empty Line for a sensor seen for the first time; its empty json
        // makes "same" false.
        PublishCache::Line& line = k.lines[p];
        // A line is remade when any of its inputs differs, the whole values array included, or
        // when it was never made.
        const bool same = !line.json.isEmpty() && line.id == p->Id && line.name == p->Name
            && line.sensorType == int(p->SensorType) && line.values == p->Values && line.time == p->LastMeasureTime
            && line.state == state;
        if (!same) {
            QJsonObject o;
            o[QStringLiteral("id")] = p->Id;
            o[QStringLiteral("name")] = p->Name;
            o[QStringLiteral("state")] = state;
            o[QStringLiteral("stateText")] = captions.state.value(state);
            // Local time as text with no zone; an empty string when the sensor never reported.
            o[QStringLiteral("time")] = p->LastMeasureTime.isValid()
                ? p->LastMeasureTime.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                : QString();
            QJsonObject values;
            // Keyed by type number and rounded to the stored precision. With factor 10, a value of
            // 21.34 gives RoundHalfEven(213.4) = 213, and 213 / 10 = 21.3.
            for (int l = 1; l <= MeasureTypeCount; ++l)
                if (isValidMeasureType(l) && sensorCarries(p->SensorType, l) && p->Values[l] != NoValue)
                    values[captions.key[size_t(l)]] =
                        double(RoundHalfEven(p->Values[l] * measureType(l).factor)) / measureType(l).factor;
            o[QStringLiteral("values")] = values;
            // Lists every type the sensor carries, including those without a value yet.
            QJsonArray types;
            for (int l = 1; l <= MeasureTypeCount; ++l)
                if (isValidMeasureType(l) && sensorCarries(p->SensorType, l))
                    types.append(l);
            o[QStringLiteral("types")] = types;
            o[QStringLiteral("valuesText")] = valuesText(*p, captions);
            line.id = p->Id;
            line.name = p->Name;
            line.sensorType = int(p->SensorType);
            line.values = p->Values;
            line.time = p->LastMeasureTime;
            line.state = state;
            line.object = o;
            line.json = QJsonDocument(o).toJson(QJsonDocument::Compact);
            // Only lines remade in this pass go into the change event.
            if (!firstChange)
                changes += ',';
            changes += line.json;
            firstChange = false;
        }
        // Both the array and the whole event take every sensor, using the cached object and JSON
        // when unchanged.
        snap->sensors.append(line.object);
        if (!firstWhole)
            whole += ',';
        whole += line.json;
        firstWhole = false;
    }
    // Closes the array and adds the version. For version 5 the tail is `],"version":5}` followed
    // by a blank line, which ends a server-sent event.
    const QByteArray tail = QByteArrayLiteral("],\"version\":") + QByteArray::number(snap->version) + QByteArrayLiteral("}\n\n");
    snap->streamEvent = whole + tail;
    // A browser that has the version before needs only what changed since; after the
    // sensors themselves changed (a reload) only the whole is right.
    if (before && sameList)
        snap->changeEvent = changes + tail;
    // The streams get the event before snapshot_ is swapped, stamped with the UTC milliseconds of
    // now.
    if (streams_)
        streams_->Publish(snap->version, snap->streamEvent, snap->changeEvent, nowUtc().toMSecsSinceEpoch());
    // The old snapshot is freed when its last reader lets go of its shared pointer.
    std::lock_guard lock(snapshotMutex_);
    snapshot_ = std::move(snap);
}

// Stream statistics read 0 when the console has no streams.
int WebConsole::LiveStreamCount() const { return streams_ ? streams_->Count() : 0; }
quint64 WebConsole::DroppedStreams() const { return streams_ ? streams_->Dropped() : 0; }
size_t WebConsole::PeakStreamQueueBytes() const { return streams_ ? streams_->PeakQueuedBytes() : 0; }
qint64 WebConsole::PeakStreamFanOutMs() const { return streams_ ? streams_->PeakFanOutMs() : 0; }

// An empty array before the first publication or after the console never started.
QJsonArray WebConsole::publishedSensors() const
{
    std::lock_guard lock(snapshotMutex_);
    return snapshot_ ? snapshot_->sensors : QJsonArray();
}

// Byte sizes of the whole event and of the change event; the second is 0 when no change event was
// made.
QPair<qsizetype, qsizetype> WebConsole::PublishedEventBytes() const
{
    std::lock_guard lock(snapshotMutex_);
    if (!snapshot_)
        return {0, 0};
    return {snapshot_->streamEvent.size(), snapshot_->changeEvent.size()};
}

quint64 WebConsole::PublishedVersion() const
{
    std::lock_guard lock(snapshotMutex_);
    return snapshot_ ? snapshot_->version : 0;
}

// Id and name pairs in the snapshot's name order. The pointer is copied under the lock and the
// array is read outside it.
QList<QPair<int, QString>> WebConsole::sensorNames() const
{
    std::shared_ptr<const Snapshot> snap;
    {
        std::lock_guard lock(snapshotMutex_);
        snap = snapshot_;
    }
    QList<QPair<int, QString>> out;
    if (snap)
        for (const QJsonValue& v : snap->sensors) {
            const QJsonObject o = v.toObject();
            out.append({o.value(QStringLiteral("id")).toInt(), o.value(QStringLiteral("name")).toString()});
        }
    return out;
}

// ------------------------------------------------------------------ requests

void WebConsole::error(httplib::Response& res, int status, const QString& text, bool asJson)
{
    // As JSON the answer is {"error": text}. Otherwise it is an error page without navigation,
    // with the text escaped by h.
    if (asJson) {
        QJsonObject o;
        o[QStringLiteral("error")] = text;
        json(res, status, o);
        return;
    }
    html(res, status, page(Msg("webError"), QStringLiteral("<p class=\"error\">") + h(text) + QStringLiteral("</p>"),
                           nullptr, nullptr));
}

void WebConsole::Handle(const httplib::Request& req, httplib::Response& res)
{
    // Set before routing, so every answer carries them: errors, redirects, and even the live
    // stream, whose head is built from res.headers.
    setSecurityHeaders(res);
    route(req, res);
}

bool WebConsole::csrfHolds(const httplib::Request& req, const Caller& caller) const
{
    // A request from a page of another site never carries our origin.
    const std::string origin = req.get_header_value("Origin");
    if (!origin.empty() && origin != "https://" + req.get_header_value("Host"))
        return false;
    QString token = param(req, "csrf");
    if (token.isEmpty())
        token = q(req.get_header_value("X-CSRF-Token"));
    // A bearer-token caller has no session, so its csrfToken is empty and sameSecret always fails
    // for it.
    return sameSecret(token, caller.session.csrfToken);
}

bool WebConsole::resolve(const httplib::Request& req, httplib::Response& res, bool apiCall, Caller* caller)
{
    caller->address = q(req.remote_addr);
    const std::string auth = req.get_header_value("Authorization");
    // Tokens are for scripts: the pages go by the session alone.
    const QString bearer = apiCall && auth.rfind("Bearer ", 0) == 0 ? q(auth.substr(7)).trimmed() : QString();
    const QString sessionToken = cookie(req, SessionCookie);
    if (bearer.isEmpty() && sessionToken.isEmpty()) {
        // A live stream is no page to send to the sign-in: the page that opened it does.
        if (apiCall || req.path == "/events")
            error(res, 401, Msg("webApiUnauthorized"), true);
        else
            redirectTo(res, returnPath(req).empty() ? "/login" : "/login?next=" + returnPath(req));
        return false;
    }
    enum { Ok, NoSession, Expired, Failed } outcome = NoSession;
    QString dbError;
    const QDateTime now = nowUtc();
    const int idle = idleMinutes();
    // ran is false only when the database could not be used; an unknown token or session leaves
    // outcome at NoSession.
    const bool ran = db_->Run(
        [&](TpSQLConnection& c) {
            std::optional<UserRecord> user;
            // When a bearer token is present the session cookie is not consulted.
            if (!bearer.isEmpty()) {
                ApiTokenTable tokens(c);
                const auto t = tokens.FindInForce(bearer, &dbError);
                if (!t)
                    return;
                user = UserTable(c).Find(t->userName, &dbError);
                // The user must still have the id the token was issued to, so a new account
                // reusing the name does not inherit it, and must not be disabled.
                if (!user || user->id != t->userId || user->disabled)
                    return;
                tokens.MarkUsed(t->id, now);
                caller->user = *user;
                outcome = Ok;
                return;
            }
            WebSessionTable sessions(c);
            // Sessions are looked up by the hash of the cookie value, so the table holds hashes,
            // never the cookie itself.
            const auto found = sessions.Find(SecretHash(sessionToken), &dbError);
            // A session that was already ended counts as no session.
            if (!found || found->ended.isValid())
                return;
            user = UserTable(c).Find(found->userName, &dbError);
            // A vanished, replaced or disabled user also ends the session at once.
            if (!user || user->id != found->userId || user->disabled) {
                sessions.End(found->id, now);
                return;
            }
            // Strictly earlier than now: with 15 idle minutes and lastSeen at 10:00, 10:15 still
            // passes and 10:16 expires. Expiry is audited through RecordLogout with true; a
            // sign-out passes false.
            if (found->lastSeen.addSecs(qint64(idle) * 60) < now) {
                sessions.End(found->id, now);
                Accounts accounts(c, [now] { return now; }, HashCost);
                accounts.SetChannel(AuditChannel::Web);
                accounts.SetComputer(caller->address);
                accounts.RecordLogout(*user, true);
                outcome = Expired;
                return;
            }
            // The live stream is no sign of a person: it does not keep a session alive.
            if (req.path != "/events" && found->lastSeen.secsTo(now) >= 30)
                sessions.Touch(found->id, now);
            caller->session = *found;
            caller->user = *user;
            outcome = Ok;
        },
        &dbError);
    // A database failure answers 503, as JSON only for API calls.
    if (!ran) {
        error(res, 503, Fmt("webDatabaseUnavailable", dbError), apiCall);
        return false;
    }
    if (outcome == Ok)
        return true;
    if (apiCall || req.path == "/events") {
        error(res, 401, outcome == Expired ? Msg("webSessionExpired") : Msg("webApiUnauthorized"), true);
        return false;
    }
    // Max-Age=0 makes the browser drop the dead session cookie so it is not sent again.
    res.set_header("Set-Cookie", s(SessionCookie) + "=; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=0");
    if (outcome == Expired) {
        // An expired session shows the sign-in page directly, with a message and status 401,
        // instead of a redirect.
        loginPage(req, res, Msg("webSessionExpired"), 401);
        return false;
    }
    redirectTo(res, returnPath(req).empty() ? "/login" : "/login?next=" + returnPath(req));
    return false;
}

void WebConsole::route(const httplib::Request& req, httplib::Response& res)
{
    const std::string& path = req.path;
    const std::string& method = req.method;
    const bool get = method == "GET" || method == "HEAD";
    const bool post = method == "POST";
    // Sets Allow and answers 405, as JSON when the path is under /api/; it returns false so the
    // caller stops.
    auto only = [&](bool allowed, const char* allow) {
        if (allowed)
            return true;
        res.set_header("Allow", allow);
        error(res, 405, Msg("webMethodNotAllowed"), path.rfind("/api/", 0) == 0);
        return false;
    };

    // Served before any sign-in check, because the sign-in page itself uses them.
    if (path == "/static/console.css" || path == "/static/console.js") {
        if (!only(get, "GET"))
            return;
        const bool css = path == "/static/console.css";
        res.set_content(css ? ConsoleCss() : ConsoleJs(),
                        css ? "text/css; charset=utf-8" : "text/javascript; charset=utf-8");
        return;
    }
    // The only page reachable without a session.
    if (path == "/login") {
        if (!only(get || post, "GET, POST"))
            return;
        if (post)
            login(req, res);
        else
            loginPage(req, res, QString(), 200);
        return;
    }
    if (path.rfind("/static/graph/", 0) == 0) {
        std::string content, type;
        // An unknown graph asset is 404 whatever the method.
        if (!GraphAsset(path, &content, &type))
            return error(res, 404, Msg("webNotFound"));
        if (only(get, "GET"))
            res.set_content(content, type);
        return;
    }
    const bool apiCall = path.rfind("/api/v1/", 0) == 0;
    // Whitelist of page paths; the empty alternative matches "/". Any other non-API path is 404
    // before authentication, so it never redirects to the sign-in page.
    static const std::regex pages(
        R"(^/(|overview|graph|events|alarms|alarms/ack|alarms/shelve|alarms/unshelve|alarms/[0-9]{1,18}|audit|audit\.csv|logout|tokens|tokens/new|tokens/revoke)$)");
    if (!apiCall && !std::regex_match(path, pages)) {
        error(res, 404, Msg("webNotFound"));
        return;
    }
    Caller caller;
    // resolve either fills caller or has already answered.
    if (!resolve(req, res, apiCall, &caller))
        return;
    if (apiCall) {
        api(req, res, caller);
        return;
    }
    // State changes come only with the session's own token.
    if (post && !csrfHolds(req, caller)) {
        error(res, 403, Msg("webForbiddenCsrf"));
        return;
    }
    // When the method is wrong, only has already answered 405. The later tests cannot match the
    // same path, so nothing else writes the response.
    if (path == "/" && only(get, "GET"))
        redirectTo(res, "/overview");
    else if (path == "/overview" && only(get, "GET"))
        overview(req, res, caller);
    else if (path == "/graph" && only(get, "GET"))
        html(res, 200, page(Msg("webNavGraph"), GraphPageBody(req, publishedSensors(), nowUtc()), &caller.session, &caller.user));
    else if (path == "/events" && only(get, "GET"))
        events(req, res, caller);
    else if (path == "/alarms" && only(get, "GET"))
        alarms(req, res, caller, QString());
    else if (path == "/alarms/ack" && only(post, "POST"))
        acknowledge(req, res, caller);
    else if (path == "/alarms/shelve" && only(post, "POST"))
        shelve(req, res, caller);
    else if (path == "/alarms/unshelve" && only(post, "POST"))
        unshelve(req, res, caller);
    else if (path.rfind("/alarms/", 0) == 0 && path.find_first_not_of("0123456789", 8) == std::string::npos) {
        if (only(get, "GET"))
            alarmPage(req, res, caller, std::stoll(path.substr(8)), QString());
    } else if (path == "/audit" && only(get, "GET"))
        audit(req, res, caller);
    else if (path == "/audit.csv" && only(get, "GET"))
        auditCsv(req, res, caller);
    else if (path == "/logout" && only(post, "POST"))
        logout(req, res, caller);
    else if (path == "/tokens" && only(get, "GET"))
        tokens(req, res, caller, QString());
    else if (path == "/tokens/new" && only(post, "POST"))
        createToken(req, res, caller);
    else if (path == "/tokens/revoke" && only(post, "POST"))
        revokeToken(req, res, caller);
}

// ------------------------------------------------------------------ sign-in

void WebConsole::loginPage(const httplib::Request& req, httplib::Response& res, const QString& message, int status)
{
    // The form's token pairs with a cookie of its own: a sign-in that another site
    // posts has neither.
    const QString token = NewSecret();
    // A fresh login cookie is set each time the form is shown, holding the same secret as the
    // form's hidden csrf field.
    res.set_header("Set-Cookie", s(LoginCookie) + "=" + s(token) + "; Path=/; Secure; HttpOnly; SameSite=Strict");
    QString body;
    if (!message.isEmpty())
        body += QStringLiteral("<p class=\"error\">") + h(message) + QStringLiteral("</p>");
    // From a redirect this is GET /login?next=..., so "next" is carried on. From an expired
    // session it is the page asked for, taken from the request's own path.
    const std::string next = returnPath(req);
    body += QStringLiteral("<form method=\"post\" action=\"/login\" class=\"login\"><input type=\"hidden\" name=\"csrf\" value=\"")
        + h(token) + QStringLiteral("\">");
    if (!next.empty())
        body += QStringLiteral("<input type=\"hidden\" name=\"next\" value=\"") + h(q(next)) + QStringLiteral("\">");
    body += QStringLiteral("<label>") + h(Msg("webUserName"))
        + QStringLiteral("<input name=\"user\" autocomplete=\"username\" required autofocus></label><label>")
        + h(Msg("webPassword"))
        + QStringLiteral("<input name=\"password\" type=\"password\" autocomplete=\"current-password\" required></label>"
                         "<button type=\"submit\">")
        + h(Msg("webSignInButton")) + QStringLiteral("</button></form>");
    html(res, status, page(Msg("webSignInTitle"), body, nullptr, nullptr));
}

void WebConsole::login(const httplib::Request& req, httplib::Response& res)
{
    // The form token must equal the login cookie. A form posted from another site can have
    // neither, since the cookie is SameSite=Strict.
    if (!sameSecret(param(req, "csrf"), cookie(req, LoginCookie))) {
        error(res, 403, Msg("webForbiddenCsrf"));
        return;
    }
    // A guesser from one address is slowed down whatever names it tries; the
    // password is not even looked at.
    int retryAfter = 0;
    // Keyed by remote address and checked before the name or password is read. When refused,
    // Retry-After gives the seconds to wait.
    if (!signIns_->Take(q(req.remote_addr), nowUtc(), &retryAfter)) {
        res.set_header("Retry-After", std::to_string(retryAfter));
        loginPage(req, res, Fmt("webTooManySignIns", retryAfter), 429);
        return;
    }
    const QString name = param(req, "user").trimmed();
    const QString password = param(req, "password");
    // Bounds the input: a name of 1 to 64 characters after trimming, a password of at most 1024.
    if (name.isEmpty() || name.size() > 64 || password.size() > 1024) {
        loginPage(req, res, Msg("errLoginWrong"), 400);
        return;
    }
    const QString address = q(req.remote_addr);
    const QDateTime now = nowUtc();
    QString message, token, dbError;
    const bool ran = db_->Run(
        [&](TpSQLConnection& c) {
            Accounts accounts(c, [now] { return now; }, HashCost);
            accounts.SetChannel(AuditChannel::Web);
            accounts.SetComputer(address);
            // Accounts decides on the password, lockout and must-change state, and records the
            // attempt under the web channel and this address.
            const LoginOutcome out = accounts.Login(name, password);
            switch (out.result) {
            case LoginResult::Ok: {
                WebSession session;
                // The cookie gets the secret and the table only its hash. The CSRF token is a
                // separate secret kept with the session.
                token = NewSecret();
                session.tokenHash = SecretHash(token);
                session.userId = out.user->id;
                session.userName = out.user->name;
                session.csrfToken = NewSecret();
                session.created = now;
                session.lastSeen = now;
                session.remoteAddress = address;
                // An empty secret or a failed insert clears token, so the sign-in fails with a
                // database message instead.
                if (token.isEmpty() || session.csrfToken.isEmpty()
                    || !WebSessionTable(c).Insert(session, &dbError)) {
                    token.clear();
                    message = Fmt("webDatabaseUnavailable", dbError);
                }
                break;
            }
            case LoginResult::MustChangePassword:
                message = Msg("webMustChangePassword");
                break;
            case LoginResult::WrongPassword:
                // lockedNow means this wrong attempt caused the lock, so the message gives the
                // lockout minutes.
                message = out.lockedNow ? Fmt("errLoginLockedMinutes", accounts.rules().lockoutMinutes)
                                        : Msg("errLoginWrong");
                break;
            case LoginResult::Locked:
                // The lock end is shown in local time, hours and minutes.
                message = Fmt("errLoginLocked", out.lockedUntil.toLocalTime().toString(QStringLiteral("HH:mm")));
                break;
            case LoginResult::Disabled:
                message = Msg("errLoginDisabled");
                break;
            }
        },
        &dbError);
    if (!ran) {
        error(res, 503, Fmt("webDatabaseUnavailable", dbError));
        return;
    }
    // Every outcome except a stored session shows the form again with its message and status 401.
    if (token.isEmpty()) {
        loginPage(req, res, message, 401);
        return;
    }
    // No Max-Age, so the cookie lasts for the browser session; expiry is enforced by resolve.
    res.set_header("Set-Cookie", s(SessionCookie) + "=" + s(token) + "; Path=/; Secure; HttpOnly; SameSite=Strict");
    const std::string next = returnPath(req);
    // Goes to the remembered console page, or else to the overview.
    redirectTo(res, next.empty() ? std::string("/overview") : next);
}

void WebConsole::logout(const httplib::Request&, httplib::Response& res, const Caller& caller)
{
    const QDateTime now = nowUtc();
    QString dbError;
    // The outcome of Run is not checked: the cookie is cleared and the browser redirected either
    // way.
    db_->Run(
        [&](TpSQLConnection& c) {
            if (!WebSessionTable(c).End(caller.session.id, now, &dbError))
                LogLine(Fmt("msgSQLErrorOccured", dbError), true);
            Accounts accounts(c, [now] { return now; }, HashCost);
            accounts.SetChannel(AuditChannel::Web);
            accounts.SetComputer(caller.address);
            accounts.RecordLogout(caller.user, false);
        },
        &dbError);
    // Its live streams end with it, not at the idle time.
    if (streams_)
        streams_->EndSession(caller.session.id);
    res.set_header("Set-Cookie", s(SessionCookie) + "=; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=0");
    redirectTo(res, "/login");
}

// ------------------------------------------------------------------ pages

void WebConsole::SetMastersLine(const QString& line)
{
    // Set from outside the request threads and read by overview on them, hence the mutex.
    std::lock_guard lock(mastersMutex_);
    mastersLine_ = line;
}

QString WebConsole::MastersLine() const
{
    std::lock_guard lock(mastersMutex_);
    return mastersLine_;
}

// Renders the rows from the current snapshot in its name order.
void WebConsole::overview(const httplib::Request&, httplib::Response& res, const Caller& caller)
{
    std::shared_ptr<const Snapshot> snap;
    {
        std::lock_guard lock(snapshotMutex_);
        snap = snapshot_;
    }
    QString body;
    if (const QString masters = MastersLine(); !masters.isEmpty())
        body += QStringLiteral("<p class=\"masters\">") + h(masters) + QStringLiteral("</p>");
    body += QStringLiteral("<label class=\"filter\">") + h(Msg("webFilter"))
        + QStringLiteral(" <input id=\"filter\" type=\"search\"></label><table id=\"sensors\"><thead><tr><th>")
        + h(Msg("webColSensor")) + QStringLiteral("</th><th>") + h(Msg("webColState")) + QStringLiteral("</th><th>")
        + h(Msg("webColTime")) + QStringLiteral("</th><th>") + h(Msg("webColValues"))
        + QStringLiteral("</th></tr></thead><tbody>");
    if (snap) {
        for (const QJsonValue& v : snap->sensors) {
            const QJsonObject o = v.toObject();
            // .arg(int) fills %1 with the id; the multi-argument call then fills %2 to %6. %3
            // appears twice, giving the name to both data-name and the first cell.
            body += QStringLiteral("<tr id=\"s%1\" class=\"st-%2\" data-name=\"%3\"><td>%3</td><td class=\"state\">%4</td>"
                                   "<td class=\"time\">%5</td><td class=\"values\">%6</td></tr>")
                        .arg(o.value(QStringLiteral("id")).toInt())
                        .arg(h(o.value(QStringLiteral("state")).toString()),
                             h(o.value(QStringLiteral("name")).toString()),
                             h(o.value(QStringLiteral("stateText")).toString()),
                             h(o.value(QStringLiteral("time")).toString()),
                             h(o.value(QStringLiteral("valuesText")).toString()));
        }
    }
    body += QStringLiteral("</tbody></table>");
    html(res, 200, page(Msg("webNavOverview"), body, &caller.session, &caller.user));
}

void WebConsole::events(const httplib::Request& req, httplib::Response& res, const Caller& caller)
{
    // Refused at MaxLiveStreams, or when the console has no streams, with 503 as JSON.
    if (!streams_ || streams_->Count() >= MaxLiveStreams) {
        error(res, 503, Msg("webTooManyStreams"), true);
        return;
    }
    // HEAD answers with the content type only and takes no connection.
    if (req.method == "HEAD") {
        res.set_header("Content-Type", "text/event-stream");
        return;
    }
    // The stream ends when the session would have expired; the browser's reconnect
    // then finds it expired and the page goes back to the sign-in.
    const qint64 expires = caller.session.lastSeen.addSecs(qint64(idleMinutes()) * 60).toMSecsSinceEpoch();
    // The connection leaves httplib, so LiveStreams writes this head itself, chunked and
    // unbuffered.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
                       "X-Accel-Buffering: no\r\n";
    // Copies the headers set so far, the security headers from Handle among them.
    for (const auto& [name, value] : res.headers)
        head += name + ": " + value + "\r\n";
    head += "\r\n";
    LiveStreams* streams = streams_.get();
    const qint64 session = caller.session.id;
    const QString peer = caller.address;
    // The closure receives the socket and its TLS session, and passes them to LiveStreams with the
    // head, session id, expiry and peer address.
    const bool taken = ConsoleServer::TakeConnection([streams, head = std::move(head), session, expires, peer](int socket, SSL* ssl) mutable {
        streams->Add(socket, ssl, std::move(head), session, expires, peer);
    });
    // If the connection could not be taken, the request is answered 503 through httplib instead.
    if (!taken)
        error(res, 503, Msg("webTooManyStreams"), true);
}

// ------------------------------------------------------------------ API tokens

void WebConsole::tokens(const httplib::Request&, httplib::Response& res, const Caller& caller, const QString& message)
{
    QList<ApiToken> list;
    QString dbError;
    // A failing query leaves the list empty; the page then shows no tokens.
    db_->Run([&](TpSQLConnection& c) { list = ApiTokenTable(c).OfUser(caller.user.id, &dbError); }, &dbError);
    QString body;
    // Used to show a new token's secret, which this page is the only place to see.
    if (!message.isEmpty())
        body += QStringLiteral("<p class=\"notice secret\">") + h(message) + QStringLiteral("</p>");
    body += QStringLiteral("<table><thead><tr><th>") + h(Msg("webTokenLabel")) + QStringLiteral("</th><th>")
        + h(Msg("webColCreated")) + QStringLiteral("</th><th>") + h(Msg("webColLastUsed"))
        + QStringLiteral("</th><th></th></tr></thead><tbody>");
    // Escaped once and reused in every form on the page.
    const QString csrf = h(caller.session.csrfToken);
    for (const ApiToken& t : list) {
        body += QStringLiteral("<tr><td>") + h(t.label) + QStringLiteral("</td><td>") + h(timeText(t.created))
            + QStringLiteral("</td><td>") + h(timeText(t.lastUsed)) + QStringLiteral("</td><td>");
        // A revoked token shows when it was revoked; any other gets a revoke form carrying its id.
        if (t.revoked.isValid())
            body += h(Msg("webTokenRevoked")) + QStringLiteral(" ") + h(timeText(t.revoked));
        else
            body += QStringLiteral("<form method=\"post\" action=\"/tokens/revoke\"><input type=\"hidden\" name=\"csrf\" "
                                   "value=\"%1\"><input type=\"hidden\" name=\"id\" value=\"%2\"><button type=\"submit\">")
                        .arg(csrf)
                        .arg(t.id)
                + h(Msg("webTokenRevoke")) + QStringLiteral("</button></form>");
        body += QStringLiteral("</td></tr>");
    }
    body += QStringLiteral("</tbody></table><form method=\"post\" action=\"/tokens/new\"><input type=\"hidden\" "
                           "name=\"csrf\" value=\"")
        + csrf + QStringLiteral("\"><label>") + h(Msg("webTokenLabel"))
        + QStringLiteral("<input name=\"label\" maxlength=\"100\" required></label><button type=\"submit\">")
        + h(Msg("webTokenCreate")) + QStringLiteral("</button></form>");
    html(res, 200, page(Msg("webNavTokens"), body, &caller.session, &caller.user));
}

void WebConsole::createToken(const httplib::Request& req, httplib::Response& res, const Caller& caller)
{
    // 1 to 100 characters after trimming, the same limit as the form's maxlength.
    const QString label = param(req, "label").trimmed();
    if (label.isEmpty() || label.size() > 100) {
        error(res, 400, Fmt("webBadRequest", QStringLiteral("label")));
        return;
    }
    QString secret, tokenError, dbError;
    db_->Run(
        [&](TpSQLConnection& c) {
            // Create fills secret only on success; the secret is shown once through the tokens
            // page message.
            ApiTokenTable(c).Create(caller.user.id, caller.user.name, label, caller.actor(), nowUtc(), &secret, nullptr,
                                    &tokenError);
        },
        &dbError);
    // An empty secret means failure. The database error is reported when there is one, otherwise
    // the token table's.
    if (secret.isEmpty()) {
        error(res, 500, Fmt("webDatabaseUnavailable", dbError.isEmpty() ? tokenError : dbError));
        return;
    }
    tokens(req, res, caller, Fmt("webTokenShownOnce", secret));
}

void WebConsole::revokeToken(const httplib::Request& req, httplib::Response& res, const Caller& caller)
{
    bool ok = false;
    // The id must parse and be positive.
    const qint64 id = param(req, "id").toLongLong(&ok);
    if (!ok || id <= 0) {
        error(res, 400, Fmt("webBadRequest", QStringLiteral("id")));
        return;
    }
    QString tokenError, dbError;
    bool own = false;
    db_->Run(
        [&](TpSQLConnection& c) {
            ApiTokenTable t(c);
            // Ownership is decided from the caller's own tokens.
            const QList<ApiToken> mine = t.OfUser(caller.user.id, &tokenError);
            own = std::any_of(mine.begin(), mine.end(), [&](const ApiToken& x) { return x.id == id; });
            // Someone else's token: an administrator may revoke it, nobody else.
            if (own || caller.user.role == Role::Administrator)
                t.Revoke(id, caller.actor(), nowUtc(), &tokenError);
        },
        &dbError);
    // Checked after Run. If the list could not be read, own stays false, and a non-administrator
    // gets 403.
    if (!own && caller.user.role != Role::Administrator) {
        error(res, 403, Msg("webNotYourToken"));
        return;
    }
    // Any error from the lookup or the revocation answers 400; otherwise the browser goes back to
    // the list.
    if (!dbError.isEmpty() || !tokenError.isEmpty()) {
        error(res, 400, Fmt("webBadRequest", dbError.isEmpty() ? tokenError : dbError));
        return;
    }
    redirectTo(res, "/tokens");
}

// ------------------------------------------------------------------ JSON API

void WebConsole::api(const httplib::Request& req, httplib::Response& res, const Caller& caller)
{
    // What remains after "/api/v1", for example "/alarms/12/ack".
    const std::string path = req.path.substr(std::string("/api/v1").size());
    const bool get = req.method == "GET" || req.method == "HEAD";
    static const std::regex ackPath(R"(^/alarms/([0-9]{1,18})/ack$)");
    std::smatch m;
    auto methodNotAllowed = [&](const char* allow) {
        res.set_header("Allow", allow);
        error(res, 405, Msg("webMethodNotAllowed"), true);
    };
    // Both come from the snapshot: the display texts are always dropped, and /sensors also drops
    // the values.
    if (path == "/sensors" || path == "/values") {
        if (!get)
            return methodNotAllowed("GET");
        std::shared_ptr<const Snapshot> snap;
        {
            std::lock_guard lock(snapshotMutex_);
            snap = snapshot_;
        }
        QJsonArray out;
        // Before the first publication the answer is an empty array.
        for (const QJsonValue& v : snap ? snap->sensors : QJsonArray()) {
            QJsonObject o = v.toObject();
            o.remove(QStringLiteral("stateText"));
            o.remove(QStringLiteral("valuesText"));
            if (path == "/sensors")
                o.remove(QStringLiteral("values"));
            out.append(o);
        }
        json(res, 200, out);
        return;
    }
    if (path == "/history") {
        if (!get)
            return methodNotAllowed("GET");
        // One copy of the published sensors serves the lookup, so only a sensor in the current
        // snapshot exists for the history.
        const QJsonArray sensors = publishedSensors();
        return ServeHistory(req, res, *history_, [&sensors](int id) -> std::optional<QString> {
            for (const QJsonValue& v : sensors)
                if (v[QStringLiteral("id")].toInt() == id)
                    return v[QStringLiteral("name")].toString();
            return std::nullopt;
        });
    }
    if (path == "/alarms") {
        if (!get)
            return methodNotAllowed("GET");
        QList<AlarmRecord> list;
        QString dbError;
        // Without an alarm table the answer is an empty array with status 200.
        db_->Run([&](TpSQLConnection& c) { list = HasAlarmTable(c) ? activeAlarms(c, &dbError) : list; }, &dbError);
        if (!dbError.isEmpty())
            return error(res, 503, Fmt("webDatabaseUnavailable", dbError), true);
        QJsonArray out;
        for (const AlarmRecord& a : list)
            out.append(alarmJson(a));
        json(res, 200, out);
        return;
    }
    if (std::regex_match(path, m, ackPath)) {
        if (req.method != "POST")
            return methodNotAllowed("POST");
        // A browser's session may use the API too, but a change needs its token in a header.
        if (caller.session.id != 0 && !csrfHolds(req, caller))
            return error(res, 403, Msg("webForbiddenCsrf"), true);
        // Relies on the roles' numeric order: Operator and every role above it may acknowledge.
        if (int(caller.user.role) < int(Role::Operator))
            return error(res, 403, Msg("errAlarmAckNotAllowed"), true);
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(req.body), &parseError);
        if (parseError.error != QJsonParseError::NoError || !doc.isObject())
            return error(res, 400, Fmt("webBadRequest", parseError.errorString()), true);
        const QString comment = doc.object().value(QStringLiteral("comment")).toString().trimmed();
        // The comment is required and holds 1 to 500 characters after trimming.
        if (comment.isEmpty() || comment.size() > 500)
            return error(res, 400, Msg("errAlarmAckNeedsComment"), true);
        const qint64 id = std::stoll(m[1].str());
        int count = 0;
        bool found = false;
        QString ackError, dbError;
        db_->Run(
            [&](TpSQLConnection& c) {
                AlarmTable t(c);
                // Looked up first so an unknown id answers 404 rather than acknowledging nothing.
                found = t.Find(id, &ackError).has_value();
                if (found)
                    t.Acknowledge({id}, comment, caller.actor(), nowUtc(), &count, &ackError);
            },
            &dbError);
        if (!dbError.isEmpty())
            return error(res, 503, Fmt("webDatabaseUnavailable", dbError), true);
        if (!found)
            return error(res, 404, Msg("webNotFound"), true);
        if (!ackError.isEmpty())
            return error(res, 500, Fmt("errAlarmAckFailed", ackError), true);
        QJsonObject o;
        // The number of alarms Acknowledge reports as acknowledged.
        o[QStringLiteral("acknowledged")] = count;
        json(res, 200, o);
        return;
    }
    // Every other API path, or a well-formed one with no handler, is 404 as JSON.
    error(res, 404, Msg("webNotFound"), true);
}

} // namespace cvx
