/*
 * Runs an export from the command line, with no window. RunExportCommand checks whether the
 * arguments ask for an export, loads the interface language, parses the options and reads the
 * connection string. It then calls ExportToFile while SIGINT and SIGTERM go to a handler that only
 * sets the interrupted flag. ExportToFile opens the database, through a replica when one is
 * configured, and reads the stored password, the probe list and the stored range. It fills in
 * defaults and hands everything to ExportMeasurements, whose cancel check polls the same flag, and
 * it turns the outcome into an exit code and a message.
 */
#include "export/export_command.h"

#include "export/export_run.h"
#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/config_file.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "platform/time_service.h"
#include "store/history_route.h"
#include "store/connection_string.h"
#include "store/measure_cipher.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"

#include <QDir>
#include <QTextStream>

#include <atomic>
#include <csignal>
#include <unistd.h>

namespace cvx {

namespace {

// Atomic because it is written in a signal handler and read by the export's cancel check.
std::atomic<bool> interrupted{false};

extern "C" void onInterrupt(int)
{
    interrupted = true;
}

const char* const kModifiers[] = {"--from", "--to", "--sensors", "--with-moisture"};

QString readDbPassword(TpSQLConnection& c, QString* error)
{
    TpSQLQuery q(&c, QStringLiteral("SELECT Cfg_value FROM Global_settings WHERE Cfg_key=:key"));
    q.SetParam(QStringLiteral("key"), QStringLiteral("DBPasswd"));
    if (!q.Open(error))
        return {};
    // A missing or blank setting gives an empty password with no error; error is set only when the
    // query fails to open.
    const QString stored = q.Eof() ? QString() : q.Value(0).toString().trimmed();
    if (stored.isEmpty())
        return {};
    // Deciphered with the built-in pass phrase, after which trailing whitespace is removed.
    QString plain = TDESCipher(BuiltInPassPhrase()).Decipher(stored);
    while (!plain.isEmpty() && plain.back().isSpace())
        plain.chop(1);
    return plain;
}

} // namespace

QDateTime ParseCommandLineTime(const QString& text)
{
    const QString t = text.trimmed();
    // The formats are tried in order and the first valid parse wins; a date alone parses to
    // midnight.
    for (const char* f : {"yyyy-MM-dd HH:mm:ss", "yyyy-MM-ddTHH:mm:ss", "yyyy-MM-dd HH:mm", "yyyy-MM-dd"}) {
        const QDateTime d = QDateTime::fromString(t, QLatin1String(f));
        if (d.isValid())
            return d;
    }
    return {};
}

bool ParseExportOptions(const QStringList& args, ExportCommandOptions* o, QString* error)
{
    // Only the first occurrence of a name counts. Its value is the next argument, or empty when
    // that is missing or starts with "--", so "--from --to ..." fails as a bad time.
    auto valueOf = [&](const QString& name, QString* value) {
        const int i = int(args.indexOf(name));
        if (i < 0)
            return false;
        *value = i + 1 < args.size() && !args[i + 1].startsWith(QLatin1String("--")) ? args[i + 1] : QString();
        return true;
    };
    if (!valueOf(QStringLiteral("--export"), &o->file) || o->file.isEmpty()) {
        *error = QStringLiteral("--export needs a FILE");
        return false;
    }
    ExportFormat format;
    if (!ExportFormatFromFileName(o->file, &format)) {
        *error = Fmt("errExpBadFormat", o->file);
        return false;
    }
    QString v;
    if (valueOf(QStringLiteral("--from"), &v)) {
        o->from = ParseCommandLineTime(v);
        if (!o->from.isValid()) {
            *error = Fmt("errExpBadTime", v);
            return false;
        }
    }
    if (valueOf(QStringLiteral("--to"), &v)) {
        o->to = ParseCommandLineTime(v);
        if (!o->to.isValid()) {
            *error = Fmt("errExpBadTime", v);
            return false;
        }
    }
    if (valueOf(QStringLiteral("--sensors"), &v)) {
        // "1,5,5" gives ids 1 and 5, with the duplicate dropped. Empty parts are skipped, so ",,"
        // yields no ids and is refused just like "1,x".
        const QStringList parts = v.split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (const QString& p : parts) {
            bool ok = false;
            const int id = p.trimmed().toInt(&ok);
            if (!ok) {
                *error = Fmt("errExpBadSensors", v);
                return false;
            }
            if (!o->sensors.contains(id))
                o->sensors.append(id);
        }
        if (o->sensors.isEmpty()) {
            *error = Fmt("errExpBadSensors", v);
            return false;
        }
    }
    o->withMoisture = args.contains(QStringLiteral("--with-moisture"));
    return true;
}

int ExportToFile(const QString& connectionString, const ExportCommandOptions& o, QTextStream& out,
                 QTextStream& err)
{
    ExportFormat format = DefaultExportFormat;
    // Falls back to the default format when the extension is unknown, since this function can be
    // called without ParseExportOptions.
    ExportFormatFromFileName(o.file, &format);
    TpSQLConnection c(QStringLiteral("conExport"));
    c.ConnectionString = connectionString;
    // Read from the replica when this computer has one configured and it is well.
    const ReplicaSettings replica = ReadReplicaSettings();
    if (!replica.connectionString.isEmpty()) {
        c.ReadRoute = std::make_shared<HistoryReadRoute>(processTime());
        c.ReadRoute->Configure(connectionString, replica.connectionString, replica.maxLagSeconds);
        // Waits on the route before the reader is opened.
        c.ReadRoute->CheckAndWait();
    }
    QString e;
    if (!OpenHistoryReader(c, &e)) {
        // The password in the connection string is masked before the error is printed.
        err << Fmt("errExpDatabase", MaskPassword(connectionString) + QStringLiteral(": ") + e) << Qt::endl;
        return 1;
    }
    const QString password = readDbPassword(c, &e);
    if (!e.isEmpty()) {
        err << Fmt("errReadingDBPasswdIs", e) << Qt::endl;
        return 1;
    }
    const QList<ExportSensor> loaded = ReadProbeList(c, &e);
    if (!e.isEmpty()) {
        err << Fmt("errExpDatabase", e) << Qt::endl;
        return 1;
    }
    const QDateTime now = QDateTime::currentDateTime();
    const StoredRange range = ReadStoredRange(c, now);
    ExportChoice choice;
    // Times and sensors not given on the command line default to the stored range and to every
    // probe in the database.
    choice.start = o.from.isValid() ? o.from : range.earliest;
    choice.end = o.to.isValid() ? o.to : range.latest;
    choice.withWoodMoisture = o.withMoisture;
    if (o.sensors.isEmpty()) {
        for (const ExportSensor& s : loaded)
            choice.sensorIds.append(s.id);
    } else {
        choice.sensorIds = o.sensors;
    }

    ExportCallbacks cb;
    int lastPercent = -1;
    if (o.progress) {
        cb.progress = [&](qint64 done, qint64 total) {
            // A line is written only when the whole percent changes. '\r' rewrites the same
            // terminal line, and a total of 0 or less shows 100%.
            const int percent = total > 0 ? int(done * 100 / total) : 100;
            if (percent == lastPercent)
                return;
            lastPercent = percent;
            err << '\r' << Msg("labExpProgress") << ' ' << percent << "% (" << done << '/' << qMax<qint64>(total, 0)
                << ')' << Qt::flush;
        };
    }
    cb.cancelRequested = [] { return interrupted.load(); };
    const ExportResult r = ExportMeasurements(c, choice, loaded, password, format, o.file, now, cb);
    if (o.progress)
        err << Qt::endl;
    switch (r.outcome) {
    case ExportOutcome::Done:
        out << Fmt("msgExpDone", int(r.rows), o.file) << Qt::endl;
        return 0;
    case ExportOutcome::Cancelled:
        err << Msg("msgExpCancelled") << Qt::endl;
        return 1;
    default:
        err << r.error << Qt::endl;
        return 1;
    }
}

int RunExportCommand(const QStringList& args)
{
    QTextStream out(stdout), err(stderr);
    if (!args.contains(QStringLiteral("--export"))) {
        // A modifier alone must not start the program as a master.
        for (const char* m : kModifiers) {
            if (args.contains(QLatin1String(m))) {
                err << "corvalux: " << m << " belongs to --export" << Qt::endl;
                return 2;
            }
        }
        // -1 tells the caller that no export was asked for, so the program starts normally.
        return -1;
    }
    Catalogue& cat = Catalogue::instance();
    cat.registerLanguageFiles(AppPaths::dataDir());
    cat.select(ReadStartupValues().languageId);
    ExportCommandOptions o;
    QString error;
    if (!ParseExportOptions(args, &o, &error)) {
        err << "corvalux: " << error << Qt::endl;
        return 2;
    }
    // Progress is shown only when standard error is a terminal.
    o.progress = ::isatty(STDERR_FILENO) == 1;
    shellState().LogFolder = AppPaths::logFolder();
    QDir().mkpath(shellState().LogFolder);
    const QString cs = ReadConnectionAndOthers(shellState());
    if (cs.isEmpty()) {
        err << Msg("errCfgNoConnection") << Qt::endl;
        return 1;
    }
    interrupted = false;
    // The previous handlers are kept and put back once the export returns.
    auto previousInt = std::signal(SIGINT, onInterrupt);
    auto previousTerm = std::signal(SIGTERM, onInterrupt);
    const int rc = ExportToFile(cs, o, out, err);
    std::signal(SIGINT, previousInt);
    std::signal(SIGTERM, previousTerm);
    return rc;
}

} // namespace cvx
