#pragma once
// The program's command line: every option it knows, with its help text. Anything else
// is refused before the program touches a file, so a mistyped option cannot start a
// recorder with defaults nobody asked for.

#include <QHash>
#include <QString>
#include <QStringList>

namespace cvx {

struct CommandLineOption {
    QString name;       // "--home"; the service switches are given without prefix
    QString valueName;  // empty: a flag
    QString help;
    bool serviceSwitch = false; // "INSTALL": "-" or "/" prefix, any letter case
};

// Every option, in the order the usage text lists them.
const QList<CommandLineOption>& CommandLineOptions();

class CommandLine {
public:
    // args[0] is the program. False with error() set on an unknown option or a missing
    // value.
    bool parse(const QStringList& args);
    bool has(const QString& name) const { return values_.contains(name); }
    QString value(const QString& name) const { return values_.value(name); }
    const QString& error() const { return error_; }

private:
    QHash<QString, QString> values_;
    QString error_;
};

QString UsageText();

// Whether the arguments ask for a run without windows: the headless or service runs,
// and every command that does its work and exits (database check and upgrade, the
// installation file, the move, the export, help, version, the service switches). A
// command line that does not parse counts too: its usage text goes to the terminal.
bool WantsNoWindows(const QStringList& args);

// The command that upgrades the database of this working folder, for log lines.
QString UpgradeCommand();

// Exit status for a command line the program does not understand.
inline constexpr int UsageExitStatus = 2;

} // namespace cvx
