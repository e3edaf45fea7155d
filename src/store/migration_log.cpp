#include "store/migration_log.h"

#include "shell/app_paths.h"
#include "shell/shell_state.h"

#include <QDir>

namespace cvx {

MigrationLog::MigrationLog(const QString& fileName, MigrationLogSink sink)
{
    QString folder = shellState().LogFolder;
    if (folder.isEmpty())
        folder = AppPaths::logFolder();
    QDir().mkpath(folder);
    naplo_.LogFile = QDir(folder).filePath(fileName);
    naplo_.Logging = true;
    // The lines are the program's own texts (accented letters included), never device bytes.
    naplo_.ConvertToPrintable = false;
    if (sink)
        naplo_.LogMemo = std::move(sink);
    else
        naplo_.LogMemo = [](const QString& line) { LogLine(line); };
}

MigrationLog::~MigrationLog()
{
    naplo_.CloseFile();
}

void MigrationLog::Write(const QString& line)
{
    naplo_.Write(line);
}

} // namespace cvx
