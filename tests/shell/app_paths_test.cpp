// Where an installed program and a build find their files and their working folder.
#include "shell/app_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace cvx;

namespace {

// Each test points AppPaths at a fake program inside a temporary root, then restores HOME and
// XDG_DATA_HOME afterwards because the working folder is derived from them.
class AppPathsTest : public ::testing::Test {
protected:
    QTemporaryDir root;
    QByteArray savedXdg = qgetenv("XDG_DATA_HOME");
    QByteArray savedHome = qgetenv("HOME");

    // An empty home clears any home argument, so the default rule decides.
    void SetUp() override { AppPaths::setHome(QString()); }
    void TearDown() override
    {
        AppPaths::setProgram(QString());
        AppPaths::setHome(QString());
        restore("XDG_DATA_HOME", savedXdg);
        restore("HOME", savedHome);
    }
    static void restore(const char* name, const QByteArray& value)
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    // Creates binFolder under the root and, when withShare is set, the sibling share folder of an
    // installed layout. It then registers a program path there; the program file itself is never
    // created.
    QString makeProgram(const QString& binFolder, bool withShare)
    {
        QDir().mkpath(root.filePath(binFolder));
        if (withShare)
            QDir().mkpath(root.filePath(binFolder + "/../share/corvalux"));
        const QString program = root.filePath(binFolder + "/corvalux");
        AppPaths::setProgram(program);
        return program;
    }
};

} // namespace

TEST_F(AppPathsTest, InstalledProgramKeepsItsFilesInShareAndWritesInTheUsersDataFolder)
{
    makeProgram("usr/bin", true);
    qputenv("XDG_DATA_HOME", root.filePath("xdg").toUtf8());
    // A share folder beside the bin folder is what makes the program count as installed.
    EXPECT_TRUE(AppPaths::installed());
    EXPECT_EQ(AppPaths::dataDir(), QDir::cleanPath(root.filePath("usr/share/corvalux")));
    EXPECT_EQ(AppPaths::besideProgram("en.lng"), QDir::cleanPath(root.filePath("usr/share/corvalux")) + "/en.lng");
    EXPECT_EQ(AppPaths::homeDir(), QDir::cleanPath(root.filePath("xdg/corvalux")));
    EXPECT_EQ(AppPaths::iniPath(), QDir::cleanPath(root.filePath("xdg/corvalux")) + "/corvalux.ini");
    // An installed program's working folder lies outside its program folder.
    EXPECT_FALSE(AppPaths::homeDir().startsWith(AppPaths::programDir()));
}

TEST_F(AppPathsTest, InstalledProgramWithoutXdgDataHomeUsesDotLocalShare)
{
    makeProgram("usr/bin", true);
    qunsetenv("XDG_DATA_HOME");
    qputenv("HOME", root.filePath("home/anna").toUtf8());
    // Without XDG_DATA_HOME, the working folder is built under HOME's .local/share.
    EXPECT_EQ(AppPaths::homeDir(), QDir::cleanPath(root.filePath("home/anna/.local/share/corvalux")));
}

TEST_F(AppPathsTest, HomeArgumentWinsOverTheInstalledDefault)
{
    makeProgram("usr/bin", true);
    AppPaths::setHome(root.filePath("chosen"));
    EXPECT_EQ(AppPaths::homeDir(), root.filePath("chosen"));
    // A home argument moves only the working folder; data is still read from share.
    EXPECT_EQ(AppPaths::dataDir(), QDir::cleanPath(root.filePath("usr/share/corvalux")));
}

TEST_F(AppPathsTest, BuildTreeKeepsEverythingBesideTheProgram)
{
    makeProgram("build/bin", false);
    // With no share folder, the data and working folders are both the program's own folder.
    EXPECT_FALSE(AppPaths::installed());
    EXPECT_EQ(AppPaths::dataDir(), root.filePath("build/bin"));
    EXPECT_EQ(AppPaths::homeDir(), root.filePath("build/bin"));
    EXPECT_EQ(AppPaths::besideProgram("corvalux.sql"), root.filePath("build/bin/corvalux.sql"));
}
