#pragma once
// The command-line face of the installation file:
//
//   corvalux [--home DIR] --export-config FILE [--with-secrets]
//   corvalux [--home DIR] --import-config FILE [--dry-run] [--prune]
//
// FILE "-" is standard output (export) or standard input (import). Both work on the
// database of the working folder's configuration file.

#include <QString>
#include <QStringList>

class QTextStream;

#include "store/audit_trail.h"

namespace cvx::config {

// Runs the command the arguments ask for and gives the exit status: 0 done, 1 refused
// or failed (problems listed), 2 the options are wrong. -1 when the arguments ask for
// none of these commands.
int RunConfigCommand(const QStringList& arguments);

struct ImportOptions {
    bool dryRun = false;
    bool prune = false;
    // Who imports, through what: the operating-system user on the command line unless told.
    AuditChannel channel = AuditChannel::CommandLine;
};

// The commands on one database. out gets the results, err the problems.
int ExportConfig(const QString& connectionString, const QString& file, bool withSecrets, QTextStream& out,
                 QTextStream& err);
int ImportConfig(const QString& connectionString, const QString& file, ImportOptions options, QTextStream& out,
                 QTextStream& err);

} // namespace cvx::config
