#pragma once
// Where the program's files live. The working folder (configuration file, Log folder,
// CSV log, local database) is beside the program unless --home or CORVALUX_HOME moves
// it; language files, statement files and page templates come from beside the program.
//
// An installed program (bin/corvalux with share/corvalux beside bin, as the Debian
// package lays it out) never writes beside itself: its working folder defaults to the
// user's data folder ($XDG_DATA_HOME/corvalux, i.e. ~/.local/share/corvalux), and the
// files it looks for "beside itself" are taken from share/corvalux.

#include <QString>

namespace cvx {

class AppPaths {
public:
    static void setProgram(const QString& programFilePath);
    static void setHome(const QString& dir);       // empty: beside the program
    static QString programName();                  // lower case, without extension
    static QString programDir();
    static QString homeDir();
    static QString programFile();
    // Where the shipped files lie: <prefix>/share/corvalux when installed, else the
    // program's own folder.
    static QString dataDir();
    static bool installed();
    static QString iniPath();                      // <home>/<program>.ini
    static QString logFolder();                    // <home>/Log
    static QString csvPath();                      // <home>/<program>.csv
    static QString inHome(const QString& fileName);
    static QString besideProgram(const QString& fileName); // in dataDir()
    // --home DIR / --home=DIR on the command line, else CORVALUX_HOME, else empty.
    static QString homeFromArguments(const QStringList& args);
};

} // namespace cvx
