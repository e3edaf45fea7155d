// The marker a running service holds: readable by anyone while its holder lives,
// nothing once the holder is gone or when the file was left behind.
#include "platform/service_marker.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace cvx;

namespace {

// Each test gets its own temporary folder, so the marker path is fresh for every test and is
// removed with the fixture.
class ServiceMarkerTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath("srvCVXService.lock"); }
};

} // namespace

TEST_F(ServiceMarkerTest, HeldMarkerIsReadWithItsContent)
{
    ServiceMarker marker;
    QString error;
    ASSERT_TRUE(marker.publish(path(), "pid=42\nhome=/var/lib/corvalux\n", &error)) << error.toStdString();
    const auto content = ServiceMarker::readIfHeld(path());
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(*content, QByteArray("pid=42\nhome=/var/lib/corvalux\n"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &st), 0);
    // Only the permission bits are compared: 0644 lets every user read the marker while only its
    // owner can write it.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "every user must be able to see the service";
}

TEST_F(ServiceMarkerTest, WithdrawnMarkerIsGone)
{
    ServiceMarker marker;
    ASSERT_TRUE(marker.publish(path(), "pid=1\n", nullptr));
    marker.withdraw();
    EXPECT_FALSE(QFile::exists(path()));
    // After withdraw, both the file and the held state are gone.
    EXPECT_FALSE(ServiceMarker::readIfHeld(path()).has_value());
}

TEST_F(ServiceMarkerTest, FileLeftBehindWithoutHolderIsNotAService)
{
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("pid=99999\nhome=/nowhere\n");
    f.close();
    // A file with content but no live holder reads as absent, because readIfHeld goes by whether
    // the file is held, not by what it says.
    EXPECT_FALSE(ServiceMarker::readIfHeld(path()).has_value());
    // And a new service takes the stale file over.
    ServiceMarker marker;
    ASSERT_TRUE(marker.publish(path(), "pid=7\n", nullptr));
    EXPECT_EQ(ServiceMarker::readIfHeld(path()).value_or(QByteArray()), QByteArray("pid=7\n"));
}

TEST_F(ServiceMarkerTest, SecondPublisherIsRefusedWhileTheFirstLives)
{
    ServiceMarker first;
    ASSERT_TRUE(first.publish(path(), "pid=1\n", nullptr));
    ServiceMarker second;
    QString error;
    EXPECT_FALSE(second.publish(path(), "pid=2\n", &error));
    EXPECT_FALSE(error.isEmpty());
    // The refused publisher leaves the first publisher's content untouched.
    EXPECT_EQ(ServiceMarker::readIfHeld(path()).value_or(QByteArray()), QByteArray("pid=1\n"));
}

TEST_F(ServiceMarkerTest, MarkerOfAKilledProcessIsStale)
{
    // The child reports over the pipe whether it published, then pauses so that it keeps holding
    // the marker until the parent kills it.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ServiceMarker m;
        const bool ok = m.publish(path(), "pid=child\n", nullptr);
        const char c = ok ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    // This blocks until the child has written its one byte, so the checks below run only after the
    // child's publish has finished.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(c, 'y');
    // While the child lives, its marker reads as held from this process too.
    EXPECT_TRUE(ServiceMarker::readIfHeld(path()).has_value());
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The file stays, the lock went with the process.
    EXPECT_TRUE(QFile::exists(path()));
    EXPECT_FALSE(ServiceMarker::readIfHeld(path()).has_value());
}

TEST_F(ServiceMarkerTest, MissingFolderIsReportedNotCrashed)
{
    ServiceMarker marker;
    QString error;
    EXPECT_FALSE(marker.publish(dir.filePath("no/such/folder/x.lock"), "pid=1\n", &error));
    EXPECT_FALSE(error.isEmpty());
    // A failed publish leaves published() false.
    EXPECT_FALSE(marker.published());
}
