#pragma once
// "--verify-audit": the audit trail checked whole from the command line (its chain, the
// master's hourly measurement digests, its end against the remembered last row).

#include <QStringList>

namespace cvx {

// The exit status of the check in args, or -1 when args ask for none (0 whole, 1 broken
// or not checked).
int RunAuditCommand(const QStringList& args);

} // namespace cvx
