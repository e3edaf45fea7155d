/*
 * Resolves every folder and file location the program uses from two process-wide settings: the
 * program file and an optional home folder, both empty until set. programFile feeds programDir and
 * programName. installed() looks for a share/corvalux folder beside bin, and its answer steers
 * both dataDir and homeDir. Nothing is cached: each lookup recomputes from the current settings
 * and environment, so setProgram and setHome take effect for every later call.
 */
#include "app_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace cvx {

namespace {
QString g_program;
QString g_home;
}

void AppPaths::setProgram(const QString& programFilePath) { g_program = programFilePath; }

void AppPaths::setHome(const QString& dir)
{
    // The path is made absolute at once, so a later change of working folder does not move the
    // home. An empty dir clears it, and homeDir then falls back to its defaults.
    g_home = dir.isEmpty() ? QString() : QDir(dir).absolutePath();
}

QString AppPaths::programFile()
{
    if (!g_program.isEmpty())
        return g_program;
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    return QDir::current().absoluteFilePath(QStringLiteral("corvalux"));
}

QString AppPaths::programName() { return QFileInfo(programFile()).completeBaseName().toLower(); }

QString AppPaths::programDir() { return QFileInfo(programFile()).absolutePath(); }

static QString installedDataDir()
{
    // For /usr/bin/corvalux this yields /usr/share/corvalux, because cleanPath folds the bin/..
    // step away.
    return QDir::cleanPath(AppPaths::programDir() + QStringLiteral("/../share/corvalux"));
}

bool AppPaths::installed() { return QFileInfo(installedDataDir()).isDir(); }

QString AppPaths::dataDir() { return installed() ? installedDataDir() : programDir(); }

QString AppPaths::homeDir()
{
    if (!g_home.isEmpty())
        return g_home;
    if (!installed())
        return programDir();
    // An installed program's folder belongs to the system, not to whoever runs it.
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, as the XDG base directory specification requires.
    if (data.isEmpty() || !QDir::isAbsolutePath(data))
        data = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir::cleanPath(data + QStringLiteral("/corvalux"));
}

QString AppPaths::iniPath() { return inHome(programName() + QStringLiteral(".ini")); }

QString AppPaths::logFolder() { return inHome(QStringLiteral("Log")); }

QString AppPaths::csvPath() { return inHome(programName() + QStringLiteral(".csv")); }

QString AppPaths::inHome(const QString& fileName) { return QDir(homeDir()).filePath(fileName); }

QString AppPaths::besideProgram(const QString& fileName) { return QDir(dataDir()).filePath(fileName); }

QString AppPaths::homeFromArguments(const QStringList& args)
{
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // A trailing --home with no value is skipped and the scan goes on. "--home=" returns an
        // empty string, which setHome treats as beside the program.
        if (a == QLatin1String("--home") && i + 1 < args.size())
            return args[i + 1];
        if (a.startsWith(QLatin1String("--home=")))
            return a.mid(7);
    }
    return qEnvironmentVariable("CORVALUX_HOME");
}

} // namespace cvx
