#pragma once
// Exports without a window, for scheduled and automated use:
//
//   corvalux [--home DIR] --export FILE [--from "YYYY-MM-DD HH:MM:SS"] [--to ...]
//            [--sensors 1,5,7] [--with-moisture]
//
// The same rows, columns and titles as the export dialog; the format from the file's
// extension; by default every sensor and the whole stored range. Progress goes to a
// terminal on standard error; any failure exits non-zero with its reason, and never
// leaves a half-written file.

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

class QTextStream;

namespace cvx {

// Runs the export the arguments ask for and gives the exit status: 0 done, 1 failed or
// cancelled, 2 the options are wrong. -1 when the arguments ask for no export.
int RunExportCommand(const QStringList& arguments);

struct ExportCommandOptions {
    QString file;
    QDateTime from, to;         // invalid: the stored range's end
    QList<int> sensors;         // empty: every sensor
    bool withMoisture = false;
    bool progress = false;      // show a progress line (a terminal)
};

// Parses the options after the program name; false with the reason.
bool ParseExportOptions(const QStringList& arguments, ExportCommandOptions* options, QString* error);
// "YYYY-MM-DD HH:MM:SS" (also with "T", or a date alone: midnight).
QDateTime ParseCommandLineTime(const QString& text);

// The export on one database; out gets the result, err the problems.
int ExportToFile(const QString& connectionString, const ExportCommandOptions& options, QTextStream& out,
                 QTextStream& err);

} // namespace cvx
