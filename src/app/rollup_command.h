#pragma once
// "--build-rollups": the hourly rollups built for the measurements already stored, by
// the same steps the recording master takes, each step committed, so an interrupted
// build goes on where it stopped when the command runs again.

#include <QStringList>

namespace cvx {

// The exit status of the build in args, or -1 when args ask for none (0: every stored row
// is rolled up, or the database is enciphered and keeps none; 1: it failed).
int RunRollupCommand(const QStringList& args);

} // namespace cvx
