// vbtsim: serves simulated measuring devices over TCP or a serial line, from a scenario
// file, with faults that can be switched on and off while it runs.

#include "control_server.h"
#include "endpoints.h"
#include "json_reader.h"
#include "platform/qt_time_service.h"
#include "platform/unix_signals.h"
#include "scale_scenario.h"
#include "sim_log.h"
#include "simulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <memory>
#include <vector>

using namespace cvx;
using namespace cvx::vbtsim;

namespace {

// Writes one line to stdout as UTF-8 and flushes at once. A process reading the "listening",
// "serial" and "ready" lines sees each one as soon as it is printed, not when a buffer fills.
void out(const QString& line)
{
    const QByteArray utf8 = line.toUtf8() + '\n';
    std::fwrite(utf8.constData(), 1, size_t(utf8.size()), stdout);
    std::fflush(stdout);
}

// Prefixes "vbtsim: " and flushes at once, so each error line reaches stderr as soon as it is
// written.
void err(const QString& line)
{
    const QByteArray utf8 = QStringLiteral("vbtsim: %1\n").arg(line).toUtf8();
    std::fwrite(utf8.constData(), 1, size_t(utf8.size()), stderr);
    std::fflush(stderr);
}

// Truncates any existing file. On an open failure or a short write, it reports the path and Qt's
// error text and returns false.
bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size()) {
        err(QStringLiteral("cannot write %1: %2").arg(path, f.errorString()));
        return false;
    }
    return true;
}

// Gives fallback when the option is absent. For a value that is not a number, it names the option
// by its first name, clears *ok and returns toInt's result anyway. Because *ok is only ever
// cleared, several calls can share one flag and be checked once. For example, "--poll-ms abc"
// prints "--poll-ms takes a number, not abc".
int intOption(const QCommandLineParser& parser, const QCommandLineOption& option, int fallback, bool* ok)
{
    if (!parser.isSet(option))
        return fallback;
    bool good = false;
    const int v = parser.value(option).toInt(&good);
    if (!good) {
        err(QStringLiteral("--%1 takes a number, not %2").arg(option.names().first(), parser.value(option)));
        *ok = false;
    }
    return v;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vbtsim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(CVX_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Serves simulated measuring devices (VBT, VBTW and DOV) over TCP or a serial line, as a\n"
        "scenario file describes them. Prints \"listening NAME port N\" for every TCP interface,\n"
        "\"serial NAME PATH\" for every serial one and \"ready\" when it serves."));
    parser.addHelpOption();
    parser.addVersionOption();
    QCommandLineOption controlOpt(QStringLiteral("control"),
                                  QStringLiteral("Line-based control channel on 127.0.0.1:PORT (0: a free port)."),
                                  QStringLiteral("PORT"));
    QCommandLineOption logOpt(QStringLiteral("log"), QStringLiteral("Also write the log to FILE."), QStringLiteral("FILE"));
    QCommandLineOption verboseOpt(QStringLiteral("verbose"), QStringLiteral("Log every frame received and sent."));
    QCommandLineOption checkOpt(QStringLiteral("check"), QStringLiteral("Check the scenario file and exit."));
    QCommandLineOption quietOpt(QStringLiteral("quiet"), QStringLiteral("Write the log only to the --log file."));
    QCommandLineOption generateOpt(QStringLiteral("generate"),
                                   QStringLiteral("Write a scale scenario with N sensors and the master's installation "
                                                  "rows into the --out folder, and exit."),
                                   QStringLiteral("N"));
    QCommandLineOption perInterfaceOpt(QStringLiteral("per-interface"),
                                       QStringLiteral("With --generate: sensors per interface, 1..249 (default 200)."),
                                       QStringLiteral("N"));
    QCommandLineOption basePortOpt(QStringLiteral("base-port"),
                                   QStringLiteral("With --generate: interface i listens on PORT + i (default 0: free ports)."),
                                   QStringLiteral("PORT"));
    QCommandLineOption pollOpt(QStringLiteral("poll-ms"),
                               QStringLiteral("With --generate: the interfaces' polling interval (default 2000)."),
                               QStringLiteral("MS"));
    QCommandLineOption recordingOpt(QStringLiteral("recording-ms"),
                                    QStringLiteral("With --generate: the sensors' recording interval (default 60000)."),
                                    QStringLiteral("MS"));
    QCommandLineOption outOpt(QStringLiteral("out"), QStringLiteral("With --generate: the folder to write into."),
                              QStringLiteral("DIR"));
    parser.addOptions({controlOpt, logOpt, verboseOpt, checkOpt, quietOpt, generateOpt, perInterfaceOpt, basePortOpt,
                       pollOpt, recordingOpt, outOpt});
    parser.addPositionalArgument(QStringLiteral("SCENARIO"), QStringLiteral("The scenario file (JSON)."));
    // process handles --help, --version and unknown options itself and exits in those cases, so
    // the code below runs only on a parsed command line.
    parser.process(app);

    // The generate branch never loads a scenario. It collects every option error before exiting
    // with code 2.
    if (parser.isSet(generateOpt)) {
        bool ok = true;
        ScaleLayout layout;
        // The --generate value is the sensor count. The other options keep ScaleLayout's defaults
        // when absent.
        layout.sensors = intOption(parser, generateOpt, 0, &ok);
        layout.perInterface = intOption(parser, perInterfaceOpt, layout.perInterface, &ok);
        layout.basePort = intOption(parser, basePortOpt, layout.basePort, &ok);
        layout.pollMs = intOption(parser, pollOpt, layout.pollMs, &ok);
        layout.recordingMs = intOption(parser, recordingOpt, layout.recordingMs, &ok);
        QString error;
        // The layout is checked only when every number parsed, so a bad number is not followed by
        // a second, misleading layout message.
        if (ok && !CheckScaleLayout(layout, &error)) {
            err(error);
            ok = false;
        }
        // --generate needs an --out folder and refuses a positional scenario file.
        if (ok && (!parser.isSet(outOpt) || !parser.positionalArguments().isEmpty())) {
            err(QStringLiteral("--generate takes --out DIR and no scenario file"));
            ok = false;
        }
        if (!ok)
            return 2;
        const QDir dir(parser.value(outOpt));
        // mkpath also creates missing parent folders, and it succeeds when the folder already
        // exists.
        if (!QDir().mkpath(dir.path())) {
            err(QStringLiteral("cannot make the folder %1").arg(dir.path()));
            return 2;
        }
        // Example: --generate 450 writes scale450.json and scale450-installation.sql.
        const QString base = QStringLiteral("scale%1").arg(layout.sensors);
        const QString scenarioPath = dir.filePath(base + QStringLiteral(".json"));
        const QString sqlPath = dir.filePath(base + QStringLiteral("-installation.sql"));
        // No port map is passed, so the SQL ports are basePort + i, or 0 when basePort is 0.
        if (!writeFile(scenarioPath, ScaleScenario(layout)) || !writeFile(sqlPath, ScaleInstallationSql(layout)))
            return 2;
        // With 450 sensors at the default 200 per interface, this reports 3 interface(s).
        out(QStringLiteral("scenario %1: %2 interface(s), %3 sensor(s)")
                .arg(scenarioPath)
                .arg(layout.interfaces())
                .arg(layout.sensors));
        out(QStringLiteral("installation %1").arg(sqlPath));
        return 0;
    }

    // Exit codes: 2 for usage, log and scenario errors; 3 when an endpoint or the control channel
    // cannot be opened.
    const QStringList args = parser.positionalArguments();
    if (args.size() != 1) {
        err(QStringLiteral("give exactly one scenario file (see --help)"));
        return 2;
    }

    // One time service is shared by the log, the simulator and the serial endpoints.
    QtTimeService time;
    SimLog log(time);
    log.setVerbose(parser.isSet(verboseOpt));
    log.setEchoToStderr(!parser.isSet(quietOpt));
    if (parser.isSet(logOpt)) {
        QString error;
        // A log file that cannot be opened stops the run with code 2 before any scenario is
        // loaded.
        if (!log.openFile(parser.value(logOpt), &error)) {
            err(QStringLiteral("cannot open the log file %1: %2").arg(parser.value(logOpt), error));
            return 2;
        }
    }

    Simulator sim(time, log);
    // loadFile reports scenario problems by throwing ScenarioError, whose text is printed after
    // the file path.
    try {
        sim.loadFile(args.first());
    } catch (const ScenarioError& e) {
        err(QStringLiteral("%1: %2").arg(args.first(), e.text()));
        return 2;
    }
    // --check stops right after loading, so no port or serial line is opened. The device count
    // sums the devices of every interface.
    if (parser.isSet(checkOpt)) {
        int devices = 0;
        for (const auto& i : sim.interfaces())
            devices += int(i->devices().size());
        out(QStringLiteral("scenario %1 is valid: %2 interface(s), %3 device(s)")
                .arg(sim.scenarioName())
                .arg(sim.interfaces().size())
                .arg(devices));
        return 0;
    }

    // The endpoints live for the whole event loop. Clearing them after exec destroys them before
    // the control server, the signal watcher and the objects they were given.
    std::vector<std::unique_ptr<QObject>> endpoints;
    for (const auto& iface : sim.interfaces()) {
        QString error;
        // The endpoint's serial flag chooses between a serial line and TCP. The first failure
        // exits with 3, and endpoints already opened are destroyed with the vector.
        if (iface->endpoint().serial) {
            auto e = std::make_unique<SerialEndpoint>(*iface, log, time);
            if (!e->open(&error)) {
                err(QStringLiteral("interface %1: cannot open %2: %3").arg(iface->name(), iface->endpoint().path, error));
                return 3;
            }
            out(QStringLiteral("serial %1 %2").arg(iface->name(), iface->endpoint().path));
            endpoints.push_back(std::move(e));
        } else {
            auto e = std::make_unique<TcpEndpoint>(*iface, log);
            if (!e->listen(&error)) {
                err(QStringLiteral("interface %1: cannot listen on %2:%3: %4")
                        .arg(iface->name(), iface->endpoint().host)
                        .arg(iface->endpoint().port)
                        .arg(error));
                return 3;
            }
            // This prints the bound port rather than the configured one, so a scenario port of 0
            // reports the port the system chose.
            out(QStringLiteral("listening %1 port %2").arg(iface->name()).arg(e->port()));
            endpoints.push_back(std::move(e));
        }
    }

    std::unique_ptr<ControlServer> control;
    if (parser.isSet(controlOpt)) {
        bool ok = false;
        // A value that is not a number or lies outside 0..65535 fails with the same message as a
        // listen failure, with error left empty.
        const int port = parser.value(controlOpt).toInt(&ok);
        QString error;
        control = std::make_unique<ControlServer>(sim);
        if (!ok || port < 0 || port > 65535 || !control->listen(quint16(port), &error)) {
            err(QStringLiteral("cannot open the control channel on port %1: %2").arg(parser.value(controlOpt), error));
            return 3;
        }
        // A queued connection makes quit run from the event loop after the control server's
        // current handler has returned, not inside it.
        QObject::connect(control.get(), &ControlServer::quitRequested, &app, &QCoreApplication::quit,
                         Qt::QueuedConnection);
        // The actual port is printed, so "--control 0" reports the free port that was chosen.
        out(QStringLiteral("listening control port %1").arg(control->port()));
    }

    // The signal number is ignored. Quitting the event loop lets exec return, so the cleanup after
    // it still runs.
    UnixSignalWatcher signals([&](int) {
        log.info(QStringLiteral("stopping on a signal"));
        QCoreApplication::quit();
    });

    // The simulator starts only after every endpoint and the control channel are open, and "ready"
    // is printed last. A reader waiting for "ready" can therefore connect to every port already
    // printed.
    sim.start();
    log.info(QStringLiteral("scenario %1 served").arg(sim.scenarioName()));
    out(QStringLiteral("ready"));
    // The event loop's return value becomes the process exit code.
    const int rc = app.exec();
    endpoints.clear();
    return rc;
}
