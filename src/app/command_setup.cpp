/*
 * Common first steps for the database commands that exit: the message catalogue in the configured
 * language, then the log folder, the attached main log and the connection string from the
 * configuration file.
 */
#include "command_setup.h"

#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/config_file.h"
#include "shell/logs.h"
#include "shell/shell_state.h"

#include <QDir>
#include <QTextStream>

namespace cvx {

void SelectCommandLanguage()
{
    Catalogue& cat = Catalogue::instance();
    // Language files are registered before selecting, so a language id found only among the data
    // folder's files can be chosen.
    cat.registerLanguageFiles(AppPaths::dataDir());
    cat.select(ReadStartupValues().languageId);
}

QString CommandConnectionString(QTextStream& err)
{
    ShellState& s = shellState();
    s.LogFolder = AppPaths::logFolder();
    // The folder is made before the log is attached, so the log has somewhere to write.
    QDir().mkpath(s.LogFolder);
    mainLog().setAttached(true);
    const QString cs = ReadConnectionAndOthers(s);
    if (cs.isEmpty())
        err << Msg("errCfgNoConnection") << Qt::endl;
    return cs;
}

} // namespace cvx
