/*
 * Builds the status page that the HTTP server hands out. SetUpWebServer reads the global settings,
 * resolves the two template paths, starts the server with Answer as its handler and then starts
 * the regeneration timer. On each tick, Regenerate calls ProducePage, which expands the page
 * template through PageTag; its Sorok tag expands the line template once per sensor through
 * LineTag and valueCell. The result, or a 503 page naming the error, is stored under cacheMutex_
 * by setAnswer. Request threads copy it through CurrentAnswer, except for /metrics, which the
 * exporter answers.
 */
#include "net/web_status.h"

#include "acquisition/code_tables.h"
#include "acquisition/measure_decode.h"
#include "acquisition/probe_lists.h"
#include "devproto/field_list.h"
#include "platform/time_service.h"
#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "shell/measure_types.h"
#include "shell/shell_state.h"
#include "store/settings.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace cvx {

namespace {

// Parameter of the MeresTipus and Meresertek tags that holds the measure-type number; both default
// to 1 when the tag lacks it.
const QString Sorszam = QStringLiteral("Sorszam");

// One table cell for sensor s and measure type l. The checks run in this order, so a type the
// sensor cannot carry shows a grey blank even on an unused or silent sensor. "Not used" outranks
// "not responding", which outranks a value still being queried.
QString valueCell(const TProbe& s, int l)
{
    if (!isValidMeasureType(l) || !sensorCarries(s.SensorType, l))
        return QStringLiteral("<td bgcolor=\"#9D9D9D\">&nbsp;</td>");
    if (!s.IsUsed)
        return QStringLiteral("<td bgcolor=\"#FFFFFF\"><font color=\"#9D9D9D\">") + Msg("labNotUsedCaption")
            + QStringLiteral("</font> </td>");
    if (s.Inactive)
        return QStringLiteral("<td bgcolor=\"#FFFFFF\"><font color=\"#FF0000\">") + Msg("labNotResponding")
            + QStringLiteral("</font> </td>");
    if (s.Values[l] == NoValue)
        return QStringLiteral("<td bgcolor=\"#FFFFFF\">") + Msg("labQuerying") + QStringLiteral("</td>");
    // The value as the database holds it, whatever digits its computation had.
    const qint64 stored = RoundHalfEven(s.Values[l] * measureType(l).factor);
    // The value is scaled by the type's factor and rounded half to even: with a factor of 10,
    // 21.25 gives 212.5 and then 212, while 21.75 gives 217.5 and then 218. StoredValueText
    // formats that integer for type l.
    return QStringLiteral("<td bgcolor=\"#FFFFFF\">") + StoredValueText(stored, l) + QStringLiteral("</td>");
}

} // namespace

TWebStatus::TWebStatus(TimeService& time, ProbeLists& probes, SettingReader readGlobalSetting,
                       ServerFactory serverFactory)
    : time_(time), probes_(probes), readSetting_(std::move(readGlobalSetting)), serverFactory_(std::move(serverFactory)),
      metrics_(probes)
{
    // An empty factory falls back to createHttpServer with its default number of request threads.
    if (!serverFactory_)
        serverFactory_ = [] { return createHttpServer(); };
    // Only SetUpWebServer starts this timer, after the server listens; the destructor's Stop halts
    // it before the members go.
    timHTTPResponse_ = time_.createTimer(RegenerateIntervalMs, false, [this] { Regenerate(); });
}

TWebStatus::~TWebStatus() { Stop(); }

// ------------------------------------------------------------------ server

void TWebStatus::Stop()
{
    // The timer stops first so that a later tick cannot refill the cache that is cleared below.
    timHTTPResponse_->stop();
    if (server_) {
        // The exporter is shut down before the server is stopped and released; SetUpWebServer
        // calls Resume again before it makes a new server.
        metrics_.Shutdown();
        server_->stop();
        server_.reset();
    }
    // The cache is reset to an empty 200 answer, so a restarted server never hands out the page of
    // the previous run.
    setAnswer(200, QByteArray());
    // Resetting this flag means the first failure after a restart is logged again.
    failureLogged_ = false;
}

bool TWebStatus::Running() const { return server_ && server_->running(); }
quint16 TWebStatus::Port() const { return server_ ? server_->port() : 0; }
bool TWebStatus::RegenerationScheduled() const { return timHTTPResponse_->isActive(); }

// "/srv/a.htm" comes back unchanged. "a.htm" gives the home-folder path when that file exists,
// otherwise the path beside the program whether or not it exists; SetUpWebServer checks existence
// afterwards.
QString TWebStatus::ResolveTemplatePath(const QString& stored)
{
    if (QFileInfo(stored).isAbsolute())
        return stored;
    const QString inHome = AppPaths::inHome(stored);
    if (QFileInfo::exists(inHome))
        return inHome;
    return AppPaths::besideProgram(stored);
}

void TWebStatus::SetUpWebServer()
{
    // Every call starts from a stopped server and empty paths. A process that is no longer master,
    // or has Use_WebSrv off, therefore ends with no server and empty template paths.
    Stop();
    pagePath_.clear();
    linePath_.clear();
    // Without a reader every key reads as empty, so Use_WebSrv falls back to false and the server
    // stays off.
    auto setting = [this](const char* key) { return readSetting_ ? readSetting_(QString::fromLatin1(key)) : QString(); };
    if (!shellState().MasterMode || !SettingAsBool(setting("Use_WebSrv"), false))
        return;
    QString page = setting("WebSrvPageTemp").trimmed();
    QString line = setting("WebSrvLineTemp").trimmed();
    // A blank setting takes the default file name, which is then resolved the same way as a stored
    // one.
    pagePath_ = ResolveTemplatePath(page.isEmpty() ? DefaultPageTemplate : page);
    linePath_ = ResolveTemplatePath(line.isEmpty() ? DefaultLineTemplate : line);
    const int port = SettingAsInt(setting("WebSrvPort"), DefaultPort);

    // Both templates must exist at start. If they later become unreadable, Regenerate serves its
    // 503 page instead.
    if (!QFileInfo::exists(pagePath_) || !QFileInfo::exists(linePath_)) {
        LogLine(Msg("msgWebTemplateMissing"), true);
        return;
    }
    LogLine(Fmt("labWebPageTemplate", QDir::toNativeSeparators(pagePath_)), true);
    LogLine(Fmt("labWebLineTemplate", QDir::toNativeSeparators(linePath_)), true);
    LogLine(Fmt("labWebHTMLPort", port), true);

    // The range check comes after the log lines, so the rejected port still appears in the log.
    // Port 0 passes: the server then binds any free port, and Port() reports it.
    if (port < 0 || port > 65535) {
        LogLine(Fmt("msgStartingWebServerFailed", QStringLiteral("Invalid port: %1").arg(port)), true);
        return;
    }
    // The exporter gets its credentials and resumes before the server exists, so the first
    // /metrics request finds it ready.
    metrics_.SetAuthentication(setting("Metrics_Token"), setting("Metrics_User"), setting("Metrics_Password"));
    metrics_.Resume();
    server_ = serverFactory_();
    QString error;
    // The handler runs on the server's request threads; Answer only copies the cached page under
    // the lock or passes the request to the exporter.
    if (!server_->start(ListenAddress, quint16(port), [this](const HttpServer::Request& r) { return Answer(r); }, &error)) {
        // A failed start leaves server_ null, so Running() is false and the timer is not started.
        server_.reset();
        LogLine(Fmt("msgStartingWebServerFailed", error), true);
        return;
    }
    // The first page appears only on the first tick, RegenerateIntervalMs later; until then
    // requests get the empty 200 answer that Stop left.
    timHTTPResponse_->start();
}

// ------------------------------------------------------------------ cached page

void TWebStatus::setAnswer(int status, const QByteArray& body)
{
    HttpServer::Answer a;
    a.status = status;
    // The body is copied once into a shared string; every later answer shares it through the
    // pointer.
    a.body = std::make_shared<const std::string>(body.constData(), size_t(body.size()));
    // The lock covers only the swap; the answer is built before it is taken.
    std::lock_guard lock(cacheMutex_);
    cached_ = std::move(a);
}

HttpServer::Answer TWebStatus::CurrentAnswer() const
{
    std::lock_guard lock(cacheMutex_);
    // Copying the Answer copies the shared pointer, not the page text.
    return cached_;
}

HttpServer::Answer TWebStatus::Answer(const HttpServer::Request& request)
{
    // The path must match exactly; "/" and every other path get the page.
    if (request.path == "/metrics")
        return metrics_.Answer(request);
    return CurrentAnswer();
}

QString TWebStatus::CachedPageText() const
{
    const HttpServer::Answer a = CurrentAnswer();
    // The body is null until the first setAnswer, for example right after construction.
    return a.body ? QString::fromStdString(*a.body) : QString();
}

void TWebStatus::Regenerate()
{
    QString page, error;
    // A success resets the flag, so the next run of failures is logged once more.
    if (ProducePage(&page, &error)) {
        failureLogged_ = false;
        setAnswer(200, page.toUtf8());
        return;
    }
    // Old values must not pass for current ones: say what is wrong instead.
    if (!failureLogged_) {
        LogLine(error, true);
        failureLogged_ = true;
    }
    const QString html = QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Corvalux</title>"
                                        "</head><body><p>")
        + HtmlEscaped(error) + QStringLiteral("</p></body></html>");
    setAnswer(503, html.toUtf8());
}

bool TWebStatus::ProducePage(QString* page, QString* error) const
{
    QString pageTemplate, lineTemplate, reason;
    // Both templates are read again on every call, so an edited template takes effect at the next
    // tick without a restart.
    if (!ReadTemplateFile(pagePath_, &pageTemplate, &reason)) {
        *error = Fmt("msgWebTemplateUnreadable", QDir::toNativeSeparators(pagePath_), reason);
        return false;
    }
    if (!ReadTemplateFile(linePath_, &lineTemplate, &reason)) {
        *error = Fmt("msgWebTemplateUnreadable", QDir::toNativeSeparators(linePath_), reason);
        return false;
    }
    *page = TPageProducer::Produce(pageTemplate, [&](const TemplateTag& tag) { return PageTag(tag, lineTemplate); });
    // Templates are the installer's own and know no tag for it: the notice goes right
    // after the opening body tag (or first, without one).
    QString html;
    // The notice line goes before the masters line; each is skipped when its source is unset or
    // returns empty.
    if (const QString notice = notice_ ? notice_() : QString(); !notice.isEmpty())
        html += QStringLiteral("<p class=\"cvx-notice\"><b>") + HtmlEscaped(notice) + QStringLiteral("</b></p>");
    if (const QString masters = masters_ ? masters_() : QString(); !masters.isEmpty())
        html += QStringLiteral("<p class=\"cvx-masters\">") + HtmlEscaped(masters) + QStringLiteral("</p>");
    if (!html.isEmpty()) {
        // For "<html><BODY class=x>…", the search finds "<BODY" and then the following '>', and
        // the lines go right after it. Without "<body", at is -1 and they go to position 0.
        const qsizetype body = page->indexOf(QStringLiteral("<body"), 0, Qt::CaseInsensitive);
        const qsizetype at = body < 0 ? -1 : page->indexOf(u'>', body);
        page->insert(at < 0 ? 0 : at + 1, html);
    }
    return true;
}

// ------------------------------------------------------------------ tags

QString TWebStatus::Unit(int n)
{
    if (isValidMeasureType(n))
        return QString::fromUtf8(measureType(n).unit);
    // The two DAC outputs of a device have no measure type of their own.
    if (n == 21 || n == 22)
        return QStringLiteral("DACOut%1").arg(n - 20);
    return QString();
}

QString TWebStatus::PageTag(const TemplateTag& tag, const QString& lineTemplate) const
{
    if (tag.name.compare(QStringLiteral("MeresTipus"), Qt::CaseInsensitive) == 0) {
        const int n = tag.intParam(Sorszam, 1);
        // Numbers outside 1..22 make the tag expand to nothing.
        if (n < 1 || n > 22)
            return QString();
        // The label comes from the message key built from n; for example, n = 3 reads
        // labMeasureTypeCode3.
        return QStringLiteral("<i>") + HtmlEscaped(Msg(QStringLiteral("labMeasureTypeCode%1").arg(n)))
            + QStringLiteral(" (") + HtmlEscaped(Unit(n)) + QStringLiteral(")</i>");
    }
    if (tag.name.compare(QStringLiteral("NyugtazatlanRiasztasok"), Qt::CaseInsensitive) == 0) {
        // An unset callback counts as unknown and shows the dash, just like a negative count.
        const int n = UnacknowledgedAlarms ? UnacknowledgedAlarms() : -1;
        return n < 0 ? QStringLiteral("–") : QString::number(n);
    }
    if (tag.name.compare(QStringLiteral("Sorok"), Qt::CaseInsensitive) == 0) {
        // Pointers are sorted rather than the list itself, so probes_.Sensors keeps its own order.
        std::vector<const TProbe*> sorted;
        sorted.reserve(probes_.Sensors.size());
        for (const auto& s : probes_.Sensors)
            sorted.push_back(s.get());
        // Stable sort: names equal apart from case keep their order from the list.
        std::stable_sort(sorted.begin(), sorted.end(), [](const TProbe* a, const TProbe* b) {
            return a->Name.compare(b->Name, Qt::CaseInsensitive) < 0;
        });
        QString lines;
        for (const TProbe* s : sorted)
            lines += TPageProducer::Produce(lineTemplate, [&](const TemplateTag& t) { return LineTag(t, s); });
        return lines;
    }
    return QString();
}

QString TWebStatus::LineTag(const TemplateTag& tag, const TProbe* s) const
{
    // With a null sensor, every tag of the line expands to nothing.
    if (!s)
        return QString();
    auto is = [&](const char* name) { return tag.name.compare(QLatin1String(name), Qt::CaseInsensitive) == 0; };
    if (is("Szenzorszam"))
        return QStringLiteral("%1: ").arg(s->Id, 3, 10, QLatin1Char('0'));
    if (is("Szenzornev"))
        return HtmlEscaped(s->Name);
    if (is("Meresido"))
        return s->LastMeasureTime.isValid() ? s->LastMeasureTime.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                            : QString();
    // valueCell returns a whole <td> element, so the line template must place this tag where a
    // cell belongs.
    if (is("Meresertek"))
        return valueCell(*s, tag.intParam(Sorszam, 1));
    return QString();
}

} // namespace cvx
