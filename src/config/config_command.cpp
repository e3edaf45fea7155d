/*
 * Turns command-line arguments into an export or import of the installation file, run against the
 * database named by the working folder's configuration. RunConfigCommand checks the option
 * combination, loads the message catalogue and reads the connection string, then hands off to
 * ExportConfig or ImportConfig. Both of those open the database through openDatabase, which
 * refuses any schema version other than CurrentDbVersion. Import parses and checks the whole file
 * before connecting and lists every problem, so any problem means nothing is written. Results go
 * to the out stream, problems to err, and each path returns a process exit status.
 */
#include "config/config_command.h"

#include "config/installation.h"
#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/config_file.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "store/connection_string.h"
#include "store/db_check.h"
#include "store/sql_connection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

#include <cstdio>

namespace cvx::config {

namespace {

// Opens the database and makes sure it has the schema this program writes.
std::unique_ptr<TpSQLConnection> openDatabase(const QString& connectionString, QTextStream& err)
{
    auto c = std::make_unique<TpSQLConnection>(QStringLiteral("conConfigFile"));
    c->ConnectionString = connectionString;
    QString e;
    if (!c->Open(&e)) {
        // A failed open is reported with the password masked in the connection string, and the
        // caller then exits with status 1.
        err << Fmt("errCfgDatabase", MaskPassword(connectionString) + QStringLiteral(": ") + e) << Qt::endl;
        return nullptr;
    }
    const int version = StoredDbVersion(*c);
    // A database at any other schema version, older or newer, is refused rather than read or
    // written.
    if (version != CurrentDbVersion) {
        err << Fmt("errCfgDatabaseVersion", version, CurrentDbVersion) << Qt::endl;
        return nullptr;
    }
    return c;
}

QString displayName(const QString& file)
{
    return file == QLatin1String("-") ? QStringLiteral("<stdin>") : file;
}

QString problemLine(const QString& file, const Problem& p)
{
    if (p.pos.line > 0)
        return QStringLiteral("%1:%2:%3: %4").arg(displayName(file)).arg(p.pos.line).arg(p.pos.column).arg(p.text);
    return QStringLiteral("%1: %2").arg(displayName(file), p.text);
}

// The value after an option, or empty when it is missing.
bool optionValue(const QStringList& args, const QString& option, QString* value)
{
    // Only the first occurrence counts. The return says whether the option was given at all, so
    // "--import-config --dry-run" yields true with an empty value. RunConfigCommand turns that
    // into its "needs a FILE" error. "-" is accepted as a value because it does not start with
    // "--".
    const int i = int(args.indexOf(option));
    if (i < 0)
        return false;
    *value = i + 1 < args.size() && !(args[i + 1].startsWith(QLatin1String("--"))) ? args[i + 1] : QString();
    return true;
}

void setUpCatalogue()
{
    Catalogue& cat = Catalogue::instance();
    cat.registerLanguageFiles(AppPaths::dataDir());
    // The language comes from the startup values, so this must run before any Msg or Fmt text is
    // produced.
    cat.select(ReadStartupValues().languageId);
    shellState().LogFolder = AppPaths::logFolder();
    // mkpath also creates missing parent folders and succeeds when the folder already exists.
    QDir().mkpath(shellState().LogFolder);
}

} // namespace

int ExportConfig(const QString& connectionString, const QString& file, bool withSecrets, QTextStream& out,
                 QTextStream& err)
{
    auto c = openDatabase(connectionString, err);
    if (!c)
        return 1;
    Installation inst;
    QString e;
    if (!ReadInstallation(*c, inst, withSecrets, &e)) {
        err << Fmt("errCfgDatabase", e) << Qt::endl;
        return 1;
    }
    const QByteArray text = EmitInstallation(inst, withSecrets);
    if (file == QLatin1String("-")) {
        // Pending text on out is flushed first, so it cannot land after the raw bytes written
        // straight to stdout.
        out.flush();
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        std::fflush(stdout);
        return 0;
    }
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed or
    // short write leaves any existing file as it was.
    QSaveFile f(file);
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size() || !f.commit()) {
        err << Fmt("errCfgCannotWrite", file, f.errorString()) << Qt::endl;
        return 1;
    }
    out << Fmt("msgCfgExported", file) << Qt::endl;
    return 0;
}

int ImportConfig(const QString& connectionString, const QString& file, ImportOptions options, QTextStream& out,
                 QTextStream& err)
{
    QByteArray text;
    if (file == QLatin1String("-")) {
        QFile in;
        // If stdin cannot be opened, text stays empty and is handed to the parser as an empty
        // file.
        if (in.open(stdin, QIODevice::ReadOnly))
            text = in.readAll();
    } else {
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly)) {
            err << Fmt("errCfgCannotRead", file, in.errorString()) << Qt::endl;
            return 1;
        }
        text = in.readAll();
    }
    Installation wanted;
    QList<Problem> problems;
    // Parsing comes before the database is opened, so a file with problems is refused without
    // connecting.
    ParseInstallation(text, wanted, problems);
    if (!problems.isEmpty()) {
        for (const Problem& p : problems)
            err << problemLine(file, p) << Qt::endl;
        err << Fmt("msgCfgNothingWritten", int(problems.size())) << Qt::endl;
        return 1;
    }
    auto c = openDatabase(connectionString, err);
    if (!c)
        return 1;
    const ImportResult r = ImportInstallation(*c, wanted, options.dryRun, options.prune, SessionActor(options.channel));
    if (!r.error.isEmpty()) {
        err << Fmt("errCfgDatabase", r.error) << Qt::endl;
        // A database error counts as one problem in the nothing-written message.
        err << Fmt("msgCfgNothingWritten", 1) << Qt::endl;
        return 1;
    }
    if (!r.problems.isEmpty()) {
        for (const Problem& p : r.problems)
            err << problemLine(file, p) << Qt::endl;
        err << Fmt("msgCfgNothingWritten", int(r.problems.size())) << Qt::endl;
        return 1;
    }
    int added = 0, modified = 0, removed = 0;
    for (const Change& ch : r.changes) {
        out << ChangeLine(ch) << Qt::endl;
        (ch.kind == Change::Add ? added : ch.kind == Change::Modify ? modified : removed)++;
    }
    // The summary is printed in every case, even with all three counts zero, before the no-change
    // or dry-run note.
    out << Fmt("msgCfgSummary", added, modified, removed) << Qt::endl;
    if (r.changes.isEmpty()) {
        out << Msg("msgCfgNoChange") << Qt::endl;
        return 0;
    }
    // A dry run lists the same changes and summary; it differs from a real import only in this
    // closing message.
    if (options.dryRun) {
        out << Msg("msgCfgDryRun") << Qt::endl;
        return 0;
    }
    out << Msg("msgCfgImported") << Qt::endl;
    return 0;
}

int RunConfigCommand(const QStringList& args)
{
    QString exportFile, importFile;
    const bool doExport = optionValue(args, QStringLiteral("--export-config"), &exportFile);
    const bool doImport = optionValue(args, QStringLiteral("--import-config"), &importFile);
    QTextStream out(stdout), err(stderr);
    if (!doExport && !doImport) {
        // A modifier alone must not start the program as a master.
        for (const char* o : {"--with-secrets", "--dry-run", "--prune"}) {
            if (args.contains(QLatin1String(o))) {
                // The third character tells the modifiers apart: only "--with-secrets" has 'w'
                // there, so the other two are pointed at --import-config.
                err << "corvalux: " << o << " belongs to " << (o[2] == 'w' ? "--export-config" : "--import-config")
                    << Qt::endl;
                return 2;
            }
        }
        // -1 means none of these commands was asked for, as distinct from 2 for misused options.
        return -1;
    }
    if (doExport && doImport) {
        err << "corvalux: --export-config and --import-config cannot be given together" << Qt::endl;
        return 2;
    }
    if ((doExport && (args.contains(QStringLiteral("--dry-run")) || args.contains(QStringLiteral("--prune"))))
        || (doImport && args.contains(QStringLiteral("--with-secrets")))) {
        err << "corvalux: --with-secrets goes with --export-config, --dry-run and --prune with --import-config"
            << Qt::endl;
        return 2;
    }
    if ((doExport && exportFile.isEmpty()) || (doImport && importFile.isEmpty())) {
        err << "corvalux: " << (doExport ? "--export-config" : "--import-config") << " needs a FILE" << Qt::endl;
        return 2;
    }
    // The usage errors above are fixed English text. From here on, messages come from the
    // catalogue, which is loaded only once the options are known to be valid.
    setUpCatalogue();
    QString cs = ReadConnectionAndOthers(shellState());
    // An empty result is taken as no database connection configured and is refused with status 1.
    if (cs.isEmpty()) {
        err << Msg("errCfgNoConnection") << Qt::endl;
        return 1;
    }
    if (doExport)
        return ExportConfig(cs, exportFile, args.contains(QStringLiteral("--with-secrets")), out, err);
    // channel keeps its default, so this import is recorded as coming through the command line.
    ImportOptions o;
    o.dryRun = args.contains(QStringLiteral("--dry-run"));
    o.prune = args.contains(QStringLiteral("--prune"));
    return ImportConfig(cs, importFile, o, out, err);
}

} // namespace cvx::config
