#pragma once
// Accounts from the command line: "--add-user NAME --role ROLE [--full-name TEXT]
// [--password-stdin]". Whoever can run the program in its working folder can read the
// database credentials anyway, so the command needs no login; it is recorded with the
// operating-system user's name.

#include <QStringList>

namespace cvx {

// The exit status of the account command in args, or -1 when args hold none
// (0 done, 1 refused or failed, 2 a usage error).
int RunAccountCommand(const QStringList& args);

} // namespace cvx
