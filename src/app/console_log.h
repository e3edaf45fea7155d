#pragma once
// The main log on the console of a program without windows. On a terminal every line
// carries its time; under systemd (JOURNAL_STREAM set) the journal stamps lines itself,
// so each line instead starts with its journald priority ("<3>" error, "<4>" warning,
// "<6>" information, "<7>" debugging), a message of several lines becomes as many
// lines with the same priority, and no control characters reach the journal.

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace cvx {

enum class LogPriority { Error = 3, Warning = 4, Info = 6, Debug = 7 };

// Priority of a main-log line: a warning-panel entry is a warning; a line that starts
// like an error text of the catalogue ("err..." keys, the fixed words before the first
// placeholder) is an error; everything else is information.
LogPriority PriorityOfLogLine(const QString& line);

// The console lines for one message. journal: the priority prefix form; otherwise the
// message after the time "hh:mm:ss.zzz ".
QStringList FormatConsoleLines(const QString& message, LogPriority priority, bool journal, const QDateTime& now);

// Whether standard output goes to the journal.
bool UnderJournal();

// Echoes the main log on standard output and routes Qt's own messages (qWarning, ...)
// to standard error in the same form.
void InstallConsoleLog();

} // namespace cvx
