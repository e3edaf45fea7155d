/*
 * Publishes this process's marker file and reads other processes' markers, with the lock on the
 * open file as the proof of life. publish drops any earlier marker, opens or creates the file,
 * takes a non-blocking exclusive flock, empties it and writes the content, then keeps the
 * descriptor open so the lock lasts until withdraw or process exit. withdraw unlinks the file
 * before closing the descriptor, and the destructor calls it. readIfHeld probes with a
 * non-blocking shared lock: if that lock is granted, nobody holds the file; if it fails with
 * EWOULDBLOCK, a holder exists and the text is read.
 */
#include "service_marker.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cvx {

ServiceMarker::~ServiceMarker() { withdraw(); }

bool ServiceMarker::publish(const QString& path, const QByteArray& content, QString* error)
{
    // A second publish replaces the first: the old file is unlinked and its lock released before
    // the new path is tried, even when the new path then fails.
    withdraw();
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // LOCK_NB makes a held file fail at once instead of waiting for its holder to exit.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return false;
    }
    // Readable by every user whatever the umask: the marker holds nothing secret.
    ::fchmod(fd, 0644);
    // Emptied first, because a file left behind by an earlier holder may be longer than the new
    // content; pwrite at offset done does not depend on the file position.
    bool ok = ::ftruncate(fd, 0) == 0;
    qint64 done = 0;
    while (ok && done < content.size()) {
        const ssize_t n = ::pwrite(fd, content.constData() + done, size_t(content.size() - done), done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes ends the loop as a failure rather than retrying forever.
        ok = n > 0;
        if (ok)
            done += n;
    }
    if (!ok) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return false;
    }
    // The descriptor must stay open: closing it would release the lock and make the marker look
    // stale.
    fd_ = fd;
    path_ = path;
    return true;
}

void ServiceMarker::withdraw()
{
    if (fd_ < 0)
        return;
    // Removed while still locked, so nobody sees a stale file in between.
    ::unlink(QFile::encodeName(path_).constData());
    ::close(fd_);
    fd_ = -1;
    path_.clear();
}

std::optional<QByteArray> ServiceMarker::readIfHeld(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        // Nobody holds it: left behind by a process that is gone.
        ::close(fd);
        return std::nullopt;
    }
    // Any failure other than EWOULDBLOCK counts as unreadable, not as held.
    if (errno != EWOULDBLOCK) {
        ::close(fd);
        return std::nullopt;
    }
    QByteArray content;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        content.append(buf, n);
        // The check comes after the append, so up to 65536 + 4095 bytes can be returned.
        if (content.size() > 65536)
            break;
    }
    ::close(fd);
    return content;
}

} // namespace cvx
