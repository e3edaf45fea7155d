/*
 * Tests of NamedInstanceLock, a per-name lock held through a file in a lock folder. Each test
 * redirects the folder with setLockFolder or setFallbackFolder and resets it with an empty string
 * at the end, so later tests see the default again. The tests check four things: a second holder
 * of the same name is refused until release, a different name does not conflict, release leaves
 * the file in place but unlocked, and the folder comes from XDG_RUNTIME_DIR, else from the
 * fallback.
 */
#include "platform/instance_lock.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace cvx;

TEST(NamedInstanceLock, SecondHolderIsRefusedUntilRelease)
{
    QTemporaryDir dir;
    NamedInstanceLock::setLockFolder(dir.path());
    NamedInstanceLock first(QStringLiteral("Corvalux for Windows"));
    NamedInstanceLock second(QStringLiteral("Corvalux for Windows"));
    // A different name gets its own lock file, so it is acquired even while first holds the other
    // name.
    NamedInstanceLock other(QStringLiteral("Corvalux klímafelügyelő program"));
    EXPECT_TRUE(first.tryAcquire());
    EXPECT_FALSE(second.tryAcquire());
    EXPECT_TRUE(other.tryAcquire());
    first.release();
    // After first releases, the same second object that was refused can now acquire.
    EXPECT_TRUE(second.tryAcquire());
    NamedInstanceLock::setLockFolder(QString());
}

TEST(NamedInstanceLock, ProcLocksShowsWhetherSomeoneHoldsTheFile)
{
    QTemporaryDir dir;
    NamedInstanceLock::setLockFolder(dir.path());
    NamedInstanceLock lock(QStringLiteral("Corvalux for Windows"));
    ASSERT_EQ(lock.acquire(), NamedInstanceLock::Outcome::Acquired);
    EXPECT_TRUE(FileIsLockedByAnyone(lock.lockFilePath()));
    lock.release();
    EXPECT_TRUE(QFile::exists(lock.lockFilePath()));
    // The file outlives the release and only the lock on it ends, so the file's existence alone
    // cannot tell whether an instance is running.
    EXPECT_FALSE(FileIsLockedByAnyone(lock.lockFilePath()));
    NamedInstanceLock::setLockFolder(QString());
}

TEST(NamedInstanceLock, GoesToTheRuntimeFolderElseTheFallbackNeverTmp)
{
    QTemporaryDir runtime, home;
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedForced = qgetenv("CORVALUX_LOCK_DIR");
    // CORVALUX_LOCK_DIR is cleared so that only XDG_RUNTIME_DIR and the fallback decide the folder
    // below; both variables are put back at the end, but only if they were set before.
    qunsetenv("CORVALUX_LOCK_DIR");
    NamedInstanceLock::setFallbackFolder(home.path());
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    EXPECT_EQ(NamedInstanceLock::lockFolder(), runtime.path());
    qunsetenv("XDG_RUNTIME_DIR");
    // With XDG_RUNTIME_DIR unset, the fallback folder is chosen.
    EXPECT_EQ(NamedInstanceLock::lockFolder(), home.path());
    // A working folder that does not exist yet is made for the lock.
    NamedInstanceLock::setFallbackFolder(home.filePath("new/corvalux"));
    NamedInstanceLock lock(QStringLiteral("Corvalux for Windows"));
    EXPECT_EQ(lock.acquire(), NamedInstanceLock::Outcome::Acquired);
    EXPECT_TRUE(lock.lockFilePath().startsWith(home.filePath("new/corvalux/")));
    lock.release();
    NamedInstanceLock::setFallbackFolder(QString());
    if (!savedRuntime.isNull())
        qputenv("XDG_RUNTIME_DIR", savedRuntime);
    if (!savedForced.isNull())
        qputenv("CORVALUX_LOCK_DIR", savedForced);
}

TEST(NamedInstanceLock, AFileNobodyCanOpenButNobodyHoldsIsReplaced)
{
    QTemporaryDir dir;
    NamedInstanceLock::setLockFolder(dir.path());
    NamedInstanceLock lock(QStringLiteral("Corvalux for Windows"));
    // A symbolic link where the lock file belongs (a trap laid in a shared folder) is not
    // followed: it is replaced by a plain file.
    QFile::link(dir.filePath("elsewhere"), lock.lockFilePath());
    ASSERT_EQ(lock.acquire(), NamedInstanceLock::Outcome::Acquired) << lock.errorString().toStdString();
    EXPECT_FALSE(QFileInfo(lock.lockFilePath()).isSymLink());
    // The link's target must not have been created by writing through the link.
    EXPECT_FALSE(QFile::exists(dir.filePath("elsewhere")));
    lock.release();
    NamedInstanceLock::setLockFolder(QString());
}
