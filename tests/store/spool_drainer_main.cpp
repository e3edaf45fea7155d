// A recording process for the drain test: fills the spool of its working folder with
// rows that have no ids yet (when asked to), then connects and writes the spool out.
// Prints "draining" once connected and "drained" when the spool is empty. The test
// kills it with SIGKILL in the middle and starts it again.

#include "platform/qt_time_service.h"
#include "shell/app_paths.h"
#include "shell/shell_state.h"
#include "store/data_module.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: store_spool_drainer <connection string> <working folder> [rows to spool]\n");
        return 2;
    }
    cvx::AppPaths::setHome(args[2]);
    cvx::QtTimeService time;
    const QString dir = args[2] + QStringLiteral("/spool");
    if (args.size() > 3) {
        cvx::MeasureSpool spool(dir, time);
        if (!spool.Open())
            return 1;
        // Recent times: the spool drops what is older than its age limit.
        const QDateTime t0 = QDateTime::currentDateTime().addDays(-1);
        const int rows = args[3].toInt();
        for (int i = 0; i < rows; ++i) {
            cvx::SpoolRecord r;
            r.probeId = 1 + i % 50;
            r.measureTypeCode = 1;
            r.time = t0.addSecs(i / 50);
            r.value = QString::number(i);
            spool.Append(std::move(r));
            if (i % 10000 == 9999 && !spool.Sync())
                return 1;
        }
        if (!spool.Sync())
            return 1;
    }
    cvx::TfDM dm(time);
    dm.conMainConnection.SQLLoggingDisabled = true;
    if (!dm.AttachSpool(dir, {}))
        return 1;
    QString error;
    if (!dm.OpenMainConnection(args[1], &error)) {
        std::fprintf(stderr, "open: %s\n", qPrintable(error));
        return 1;
    }
    cvx::shellState().DbConnected = true;
    std::printf("draining %lld\n", static_cast<long long>(dm.Writer().UncommittedWrites()));
    std::fflush(stdout);
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (dm.Writer().UncommittedWrites() == 0) {
            std::printf("drained\n");
            std::fflush(stdout);
            app.quit();
        }
    });
    check.start(20);
    return app.exec();
}
