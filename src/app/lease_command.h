#pragma once
// "--lease": which master records and which wait, from the database the configuration
// names. "--hand-over": asks the recording master to step down at its next renewal so
// that a standby takes over (planned maintenance).

#include <QStringList>

namespace cvx {

// The exit status of the command in args, or -1 when args ask for neither (0 done, 1 not).
int RunLeaseCommand(const QStringList& args);

} // namespace cvx
