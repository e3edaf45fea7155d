/*
 * Holds the option table that the parser, the usage text and the no-window test all read, so an
 * option exists only once. The table order is both the order of the help listing and the order in
 * which an argument is matched. parse turns arguments into a name-to-value map and stops at the
 * first unknown option or missing value. The remaining functions format the help, decide whether a
 * run needs windows, and build the upgrade command line for log lines.
 */
#include "command_line.h"

#include "shell/app_paths.h"

#include <QDir>

namespace cvx {

const QList<CommandLineOption>& CommandLineOptions()
{
    // A function-local static, built on the first call and shared by every later call.
    static const QList<CommandLineOption> options = {
        {QStringLiteral("--home"), QStringLiteral("DIR"),
         QStringLiteral("working folder for the configuration file, the Log folder, the CSV log and the local "
                        "database (the environment variable CORVALUX_HOME does the same)")},
        {QStringLiteral("--headless"), {}, QStringLiteral("run without windows, log lines on standard output")},
        {QStringLiteral("--service"), {}, QStringLiteral("run as the service host (what the service manager starts)")},
        {QStringLiteral("--check-database"), {},
         QStringLiteral("check the configured database, give a missing local file or an empty database the "
                        "schema, then exit (0: the database is ready; an older database is reported, not upgraded)")},
        {QStringLiteral("--upgrade-database"), {},
         QStringLiteral("upgrade the configured database to the version this program needs, then exit "
                        "(0: the database is ready)")},
        {QStringLiteral("--export-config"), QStringLiteral("FILE"),
         QStringLiteral("write the installation (interfaces, sensors, thresholds, tasks, events, graphs, global "
                        "settings) as a YAML file; - : standard output")},
        {QStringLiteral("--with-secrets"), {},
         QStringLiteral("with --export-config: include the mail password and the database password hash")},
        {QStringLiteral("--import-config"), QStringLiteral("FILE"),
         QStringLiteral("check FILE whole and make the database say exactly what it says, in one transaction; a "
                        "running master reloads within seconds")},
        {QStringLiteral("--dry-run"), {}, QStringLiteral("with --import-config: list the differences, write nothing")},
        {QStringLiteral("--prune"), {},
         QStringLiteral("with --import-config: also remove sensors that have stored measurements (their "
                        "measurements go with them)")},
        {QStringLiteral("--migrate-to"), QStringLiteral("CS"),
         QStringLiteral("move the installation (configuration and measurements) to the PostgreSQL database of the "
                        "connection string CS, verify it, then exit")},
        {QStringLiteral("--switch"), {}, QStringLiteral("with --migrate-to: afterwards use the new database")},
        {QStringLiteral("--export"), QStringLiteral("FILE"),
         QStringLiteral("export stored measurements to FILE and exit; the format follows the extension: .html, "
                        ".xlsx, .docx, .txt, .csv or .rtf (by default every sensor and the whole stored range)")},
        {QStringLiteral("--from"), QStringLiteral("TIME"),
         QStringLiteral("with --export: the first time included, \"YYYY-MM-DD HH:MM:SS\"")},
        {QStringLiteral("--to"), QStringLiteral("TIME"),
         QStringLiteral("with --export: the last time included, \"YYYY-MM-DD HH:MM:SS\"")},
        {QStringLiteral("--sensors"), QStringLiteral("IDS"),
         QStringLiteral("with --export: only these sensor ids, separated by commas (1,5,7)")},
        {QStringLiteral("--with-moisture"), {},
         QStringLiteral("with --export: also export the equilibrium wood moisture with the temperature and "
                        "humidity values")},
        {QStringLiteral("--add-user"), QStringLiteral("NAME"),
         QStringLiteral("add a desktop user to the database and exit; the password is asked twice without echo "
                        "(from then on the desktop program asks for a login)")},
        {QStringLiteral("--role"), QStringLiteral("ROLE"),
         QStringLiteral("with --add-user: viewer, operator, engineer or administrator")},
        {QStringLiteral("--full-name"), QStringLiteral("TEXT"), QStringLiteral("with --add-user: the person's full name")},
        {QStringLiteral("--password-stdin"), {},
         QStringLiteral("with --add-user: read the password from the first line of standard input")},
        {QStringLiteral("--verify-audit"), {},
         QStringLiteral("check the audit trail's chain and the hourly measurement digests in it, then exit (0: whole, "
                        "with the row count; 1: the first broken or missing row and every changed measurement hour)")},
        {QStringLiteral("--lease"), {},
         QStringLiteral("print which master records (the lease holder) and which masters stand by, then exit")},
        {QStringLiteral("--build-rollups"), {},
         QStringLiteral("build the hourly rollups that long-range graphs read for the measurements already stored, "
                        "then exit; an interrupted build goes on where it stopped")},
        {QStringLiteral("--hand-over"), {},
         QStringLiteral("ask the recording master to step down at its next renewal so that a standby takes over, "
                        "then exit")},
        {QStringLiteral("--partition-measure"), {},
         QStringLiteral("convert the PostgreSQL database's Measure table to monthly partitions while recording goes "
                        "on, verify it, then exit (run it again to continue an interrupted conversion)")},
        {QStringLiteral("--retention-days"), QStringLiteral("DAYS"),
         QStringLiteral("keep measurements for DAYS days (0: keep everything, the default), for every sensor or, with "
                        "--sensors, for those only; the recording master deletes older ones once a day")},
        {QStringLiteral("--version"), {}, QStringLiteral("print the program version and exit")},
        {QStringLiteral("--help"), {}, QStringLiteral("this text")},
        {QStringLiteral("INSTALL"), {},
         QStringLiteral("enable the systemd service srvCVXService: the Debian package's unit when the package is "
                        "installed, else a unit written for this program"),
         true},
        {QStringLiteral("UNINSTALL"), {},
         QStringLiteral("stop and disable the service and remove the unit INSTALL wrote (the package's unit stays)"),
         true},
    };
    return options;
}

bool CommandLine::parse(const QStringList& args)
{
    // Cleared first, so a CommandLine can be parsed again. A repeated option keeps its last value
    // because insert replaces.
    values_.clear();
    error_.clear();
    const QList<CommandLineOption>& options = CommandLineOptions();
    // Starts at 1: args[0] is the program.
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("-h")) {
            values_.insert(QStringLiteral("--help"), QString());
            continue;
        }
        bool known = false;
        for (const CommandLineOption& o : options) {
            // "INSTALL", "install", "-Install", "--install" and "/INSTALL" all match, and each is
            // stored under the table's own name.
            if (o.serviceSwitch) {
                // Bare, or after "-", "--" or "/", in any letter case.
                QString bare = a;
                if (bare.startsWith(QLatin1String("--")))
                    bare = bare.mid(2);
                else if (bare.startsWith(u'-') || bare.startsWith(u'/'))
                    bare = bare.mid(1);
                if (bare.compare(o.name, Qt::CaseInsensitive) == 0) {
                    values_.insert(o.name, QString());
                    known = true;
                }
            } else if (a == o.name) {
                if (!o.valueName.isEmpty()) {
                    // "--import-config --dry-run" lacks its file: the next option is no value.
                    if (i + 1 >= args.size() || args[i + 1].startsWith(QLatin1String("--"))) {
                        error_ = QStringLiteral("%1 needs a %2").arg(o.name, o.valueName);
                        return false;
                    }
                    // ++i consumes the value, so the loop does not read it again as an option.
                    values_.insert(o.name, args[++i]);
                } else {
                    values_.insert(o.name, QString());
                }
                known = true;
            } else if (!o.valueName.isEmpty() && a.startsWith(o.name + u'=')) {
                // The "--home=/srv/cvx" form: everything after the first "=" is the value, here
                // "/srv/cvx".
                values_.insert(o.name, a.mid(o.name.size() + 1));
                known = true;
            }
            if (known)
                break;
        }
        // Stray words such as a value without its option end the parse here.
        if (!known) {
            error_ = QStringLiteral("unknown option: %1").arg(a);
            return false;
        }
    }
    return true;
}

QString UsageText()
{
    QString out = QStringLiteral("Usage: corvalux [option]...\n");
    for (const CommandLineOption& o : CommandLineOptions()) {
        QString left = QStringLiteral("  ") + o.name;
        if (!o.valueName.isEmpty())
            left += u' ' + o.valueName;
        // Wrap the help text beside a fixed column so that long lines stay readable.
        const int column = 24;
        // The name and value are padded to 23 characters plus a blank, so the help starts at
        // column 24. "  --home DIR" (12 characters) is padded that way. A left part longer than 23
        // characters puts the help on the next line, indented 24.
        left = left.leftJustified(column - 1) + u' ';
        if (left.size() > column)
            left += u'\n' + QString(column, u' ');
        QString line = left;
        int width = column;
        for (const QString& word : o.help.split(u' ')) {
            // Breaks before a word that would pass column 79, but only when the line already holds
            // a word. A single over-long word still goes on its line.
            if (width + word.size() > 79 && width > column) {
                line += u'\n' + QString(column, u' ');
                width = column;
            }
            line += word + u' ';
            width += int(word.size()) + 1;
        }
        // trimmed drops the trailing blank after the last word and the two leading blanks of left;
        // prepend puts those two back.
        out += line.trimmed().prepend(QStringLiteral("  ")) + u'\n';
    }
    out += QStringLiteral("Signals: SIGINT and SIGTERM stop the program; SIGHUP restarts everything\n"
                          "(database, devices, events; clients are told to restart too).\n"
                          "An unknown option prints this text and exits with status 2.\n");
    return out;
}

// "-h" parses as "--help", so it asks for no windows too.
bool WantsNoWindows(const QStringList& args)
{
    CommandLine c;
    if (!c.parse(args))
        return true;
    for (const char* name : {"--headless", "--service", "--check-database", "--upgrade-database", "--export-config",
                             "--import-config", "--migrate-to", "--export", "--add-user", "--verify-audit", "--lease", "--hand-over", "--build-rollups",
                             "--partition-measure", "--retention-days", "--help", "--version", "INSTALL",
                             "UNINSTALL"})
        if (c.has(QLatin1String(name)))
            return true;
    return false;
}

QString UpgradeCommand()
{
    // The folder is quoted in native separators, so a path with spaces pastes as one argument.
    return QStringLiteral("%1 --home \"%2\" --upgrade-database")
        .arg(AppPaths::programName(), QDir::toNativeSeparators(AppPaths::homeDir()));
}

} // namespace cvx
