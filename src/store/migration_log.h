#pragma once
// The log of one migration run: a file in the Log folder ("SQLMigrateLog.log",
// "MigrateLog.log") whose every line is also handed to a sink (the main window's log
// area, or the console when headless).

#include "shell/logs.h"

#include <QString>

#include <functional>

namespace cvx {

using MigrationLogSink = std::function<void(const QString& line)>;

inline constexpr const char* SqlMigrateLogName = "SQLMigrateLog.log";
inline constexpr const char* DevHubMigrateLogName = "MigrateLog.log";

class MigrationLog {
public:
    // Opens "<Log folder>/fileName"; a null sink echoes into the main log.
    MigrationLog(const QString& fileName, MigrationLogSink sink);
    ~MigrationLog();
    MigrationLog(const MigrationLog&) = delete;
    MigrationLog& operator=(const MigrationLog&) = delete;

    void Write(const QString& line);
    QString path() const { return naplo_.LogFile; }

private:
    TNaplo naplo_;
};

} // namespace cvx
