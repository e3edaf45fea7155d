/*
 * Helpers shared by the configuration tests. RunExport and RunImport call the export and import
 * commands inside the test process and capture the return code and the text written to the two
 * streams. ConfigTest turns a database into its exported text and a string into a YAML file under
 * home. Each call gets a new numbered file name, so earlier files are never overwritten.
 * ConfigEngineTest adds the database engine as the test parameter.
 */
#pragma once
// Databases with the current schema and the commands run in process, their output
// captured.

#include "config/config_command.h"
#include "config/installation.h"
#include "store_fixture.h"

#include "store/sql_connection.h"
#include "store/sql_query.h"

#include <QFile>
#include <QTextStream>

namespace cvx::test {

struct CommandRun {
    // Stays -1 until the command has returned its code.
    int rc = -1;
    QString out, err;
};

inline CommandRun RunExport(const QString& cs, const QString& file, bool withSecrets = false)
{
    CommandRun r;
    QTextStream out(&r.out), err(&r.err);
    r.rc = config::ExportConfig(cs, file, withSecrets, out, err);
    return r;
}

inline CommandRun RunImport(const QString& cs, const QString& file, bool dryRun = false, bool prune = false)
{
    CommandRun r;
    QTextStream out(&r.out), err(&r.err);
    // The options are passed as {dryRun, prune}, in that order.
    r.rc = config::ImportConfig(cs, file, {dryRun, prune}, out, err);
    return r;
}

inline QString DemoFile()
{
    return sourceDir() + QStringLiteral("/scenarios/demo.yaml");
}

class ConfigTest : public StoreTest {
protected:
    // The export of a database as text (empty when it failed).
    QString exported(const TestDatabase& db, bool withSecrets = false)
    {
        const QString f = home.file(QStringLiteral("export-%1.yaml").arg(exports_++));
        const CommandRun r = RunExport(db.connectionString(), f, withSecrets);
        EXPECT_EQ(r.rc, 0) << r.err.toStdString();
        return readFile(f);
    }
    QString writeYaml(const QString& text)
    {
        const QString f = home.file(QStringLiteral("in-%1.yaml").arg(files_++));
        writeFile(f, text.toUtf8());
        return f;
    }
    int exports_ = 0, files_ = 0;
};

class ConfigEngineTest : public ConfigTest, public ::testing::WithParamInterface<DbEngine> {
protected:
    DbEngine engine() const { return GetParam(); }
};

} // namespace cvx::test
