// A conversion of Measure to monthly partitions for the test that kills it mid-way:
// prints a line per committed batch,
//   B <rows copied> <last Measure_id>
// and "DONE" at the end.

#include "platform/qt_time_service.h"
#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/shell_state.h"
#include "store/measure_partitions.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4) {
        std::fprintf(stderr, "usage: store_partition_converter <connection string> <working folder> <batch rows>\n");
        return 2;
    }
    cvx::AppPaths::setHome(args[2]);
    cvx::shellState().LogFolder = cvx::AppPaths::logFolder();
    cvx::Catalogue::instance().select(cvx::Catalogue::Hungarian);
    cvx::QtTimeService time;
    cvx::PartitionOptions options;
    options.batchRows = args[3].toInt();
    options.afterBatch = [](qint64 copied, qint64 lastId) {
        std::printf("B %lld %lld\n", static_cast<long long>(copied), static_cast<long long>(lastId));
        std::fflush(stdout);
    };
    cvx::MeasurePartitioning run(time, [](const QString& line) { std::fprintf(stderr, "%s\n", qPrintable(line)); });
    const cvx::PartitionOutcome out = run.Run(args[1], options);
    std::printf(out.ok ? "DONE\n" : "FAILED %s\n", qPrintable(out.error));
    return out.ok ? 0 : 1;
}
