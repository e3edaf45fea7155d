#include "instance_lock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace cvx {

namespace {
QString g_folder;
QString g_fallback;

QString systemError(int code) { return QString::fromLocal8Bit(std::strerror(code)); }
} // namespace

void NamedInstanceLock::setLockFolder(const QString& folder) { g_folder = folder; }
void NamedInstanceLock::setFallbackFolder(const QString& folder) { g_fallback = folder; }

QString NamedInstanceLock::lockFolder()
{
    if (!g_folder.isEmpty())
        return g_folder;
    // Separate installations under test can be kept apart.
    const QString forced = qEnvironmentVariable("CORVALUX_LOCK_DIR");
    if (!forced.isEmpty())
        return forced;
    // A folder of this user's own: nobody else can leave a file in it. A shared folder
    // such as /tmp would let any user block the start with a file of the same name.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(runtime).exists())
        return runtime;
    if (!g_fallback.isEmpty())
        return g_fallback;
    return QDir::homePath();
}

NamedInstanceLock::NamedInstanceLock(QString name) : name_(std::move(name)) {}

NamedInstanceLock::~NamedInstanceLock() { release(); }

QString NamedInstanceLock::lockFilePath() const
{
    const QByteArray hash = QCryptographicHash::hash(name_.toUtf8(), QCryptographicHash::Sha1).toHex().left(16);
    return QDir(lockFolder()).filePath(QStringLiteral("corvalux-lock-%1").arg(QString::fromLatin1(hash)));
}

NamedInstanceLock::Outcome NamedInstanceLock::acquire()
{
    if (fd_ >= 0)
        return Outcome::Acquired;
    error_.clear();
    const QString file = lockFilePath();
    QDir().mkpath(QFileInfo(file).absolutePath());
    const QByteArray path = QFile::encodeName(file);
    for (int attempt = 0;; ++attempt) {
        int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        // Another user's file readable by everyone: a read-only descriptor locks as well.
        if (fd < 0 && (errno == EACCES || errno == EPERM))
            fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            const int code = errno;
            // Nobody can hold what nobody may open except its owner; unless /proc/locks
            // shows a holder, it is a leftover (or a trap) and goes.
            if (attempt == 0 && (code == EACCES || code == EPERM || code == ELOOP) && !FileIsLockedByAnyone(file)
                && ::unlink(path.constData()) == 0)
                continue;
            if ((code == EACCES || code == EPERM) && FileIsLockedByAnyone(file))
                return Outcome::Held;
            error_ = file + QStringLiteral(": ") + systemError(code);
            return Outcome::Failed;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int code = errno;
            ::close(fd);
            if (code == EWOULDBLOCK)
                return Outcome::Held;
            error_ = file + QStringLiteral(": ") + systemError(code);
            return Outcome::Failed;
        }
        fd_ = fd;
        return Outcome::Acquired;
    }
}

void NamedInstanceLock::release()
{
    if (fd_ < 0)
        return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

bool FileIsLockedByAnyone(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return false;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:02:131074 0 EOF": the file is MAJOR:MINOR:INODE,
    // the device numbers in hexadecimal. Lines of waiters start with "->".
    const QByteArray id = QString::asprintf("%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                                            static_cast<unsigned long long>(st.st_ino))
                              .toLatin1();
    for (const QByteArray& line : locks.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        for (const QByteArray& f : fields)
            if (f == id)
                return true;
    }
    return false;
}

} // namespace cvx
