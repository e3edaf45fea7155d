#pragma once
// What every command that works on the database and exits does first.

#include <QString>

class QTextStream;

namespace cvx {

// The catalogue in the language the working folder's configuration names.
void SelectCommandLanguage();

// The log folder made and the main log attached, then the connection string of the
// configuration file; empty, with "errCfgNoConnection" written to err, when there is none.
QString CommandConnectionString(QTextStream& err);

} // namespace cvx
