/*
 * Adds a user account from the command line. RunAccountCommand checks the options, reads the
 * password, checks the database as at start, and then calls Accounts::AddUser with the
 * operating-system user set as the shell's user id. It returns -1 when --add-user is absent so
 * other commands can be tried, 2 for option misuse, 1 for any failure and 0 on success.
 */
#include "account_command.h"

#include "command_setup.h"

#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/config_file.h"
#include "shell/dialogs.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "store/accounts.h"
#include "store/connection_string.h"
#include "store/db_check.h"
#include "store/sql_connection.h"

#include <QDateTime>
#include <QDir>
#include <QTextStream>

#include <pwd.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace cvx {

namespace {

// The argument after the first occurrence of option; empty when the option is missing or comes
// last.
QString valueOf(const QStringList& args, const QString& option)
{
    const qsizetype i = args.indexOf(option);
    return i >= 0 && i + 1 < args.size() ? args[i + 1] : QString();
}

// One line of standard input, without echo when it is a terminal.
QString readSecretLine(const QString& prompt, bool* ok)
{
    // On a terminal the prompt goes to stderr and echo is turned off for the read, then the saved
    // settings are restored; piped input is read plainly with no prompt.
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios saved{};
    if (terminal) {
        std::fputs(prompt.toLocal8Bit().constData(), stderr);
        std::fflush(stderr);
        ::tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    *ok = bool(std::getline(std::cin, line));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    // A trailing carriage return from CRLF input is dropped.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return QString::fromStdString(line);
}

// Name of the effective user from the password database, or the USER variable when there is no
// entry.
QString osUser()
{
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name)
        return QString::fromLocal8Bit(pw->pw_name);
    return qEnvironmentVariable("USER");
}

} // namespace

int RunAccountCommand(const QStringList& args)
{
    QTextStream err(stderr);
    // Without --add-user the command is not this one, unless one of its companion options was
    // given, which is a usage error.
    if (!args.contains(QStringLiteral("--add-user"))) {
        for (const char* m : {"--role", "--full-name", "--password-stdin"})
            if (args.contains(QLatin1String(m))) {
                err << "corvalux: " << m << " belongs to --add-user" << Qt::endl;
                return 2;
            }
        return -1;
    }
    SelectCommandLanguage();
    const QString name = valueOf(args, QStringLiteral("--add-user")).trimmed();
    const std::optional<Role> role = RoleFromName(valueOf(args, QStringLiteral("--role")));
    if (name.isEmpty() || !role) {
        err << "corvalux: --add-user NAME needs --role viewer, operator, engineer or administrator" << Qt::endl;
        return 2;
    }
    QString password;
    bool ok = false;
    // --password-stdin reads one line without confirmation. On a terminal the password is asked
    // twice and must match; otherwise there is no way to read it.
    if (args.contains(QStringLiteral("--password-stdin"))) {
        password = readSecretLine(QString(), &ok);
    } else if (::isatty(STDIN_FILENO) == 1) {
        password = readSecretLine(Msg("labPasswordPrompt") + u' ', &ok);
        bool again = false;
        const QString confirm = ok ? readSecretLine(Msg("labPasswordPromptAgain") + u' ', &again) : QString();
        // A failed second read counts as a mismatch; a failed first read falls through to the
        // check below.
        if (ok && (!again || confirm != password)) {
            err << Msg("errPasswordsDiffer") << Qt::endl;
            return 1;
        }
    } else {
        err << "corvalux: standard input is not a terminal; give the password with --password-stdin" << Qt::endl;
        return 2;
    }
    if (!ok) {
        err << "corvalux: no password was given" << Qt::endl;
        return 1;
    }

    // Set before the database check so that later steps and the log line see the operating-system
    // user.
    shellState().UserId = osUser();
    QString cs = CommandConnectionString(err);
    if (cs.isEmpty())
        return 1;
    // The database gets its additions (the Users table among them) as at any start.
    HeadlessDialogs dialogs;
    // CheckDatabase runs with the headless presenter installed; it is reset afterwards so no
    // pointer to the local remains.
    setDialogPresenter(&dialogs);
    const bool usable = CheckDatabase(cs);
    setDialogPresenter(nullptr);
    if (!usable) {
        // The password in the connection string is masked before it is printed.
        err << MaskPassword(cs) << ": not usable" << Qt::endl;
        return 1;
    }
    TpSQLConnection c(QStringLiteral("conAccounts"));
    c.ConnectionString = cs;
    c.LoginPrompt = false;
    QString error;
    if (!c.Open(&error)) {
        err << error << Qt::endl;
        return 1;
    }
    // Timestamps come from the current UTC time.
    Accounts accounts(c, [] { return QDateTime::currentDateTimeUtc(); });
    // Recorded with the operating-system user who ran the command.
    accounts.SetChannel(AuditChannel::CommandLine);
    if (!accounts.AddUser(name, valueOf(args, QStringLiteral("--full-name")), *role, password, false, &error)) {
        err << "corvalux: " << error << Qt::endl;
        return 1;
    }
    LogLine(Fmt("msgUserAddedFromCommandLine", name, RoleName(*role), shellState().UserId), true);
    return 0;
}

} // namespace cvx
