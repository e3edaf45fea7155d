#pragma once
// "--partition-measure": converts the configured PostgreSQL database's Measure table to
// monthly partitions while the recording master goes on (resumable: run it again after
// an interruption). "--retention-days DAYS" (with "--sensors IDS" for some sensors
// only): sets how long measurements are kept, 0 for ever; the recording master applies
// it once a day.

#include <QStringList>

namespace cvx {

class TimeService;

// The exit status of the command in args, or -1 when args ask for neither (0 done,
// 1 failed, 3 refused: not a PostgreSQL database).
int RunPartitionCommand(const QStringList& args, TimeService& time);

} // namespace cvx
