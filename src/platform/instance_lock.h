#pragma once
// A named lock: the counterpart of a named system mutex. Held until release() or the end
// of the process (also when the process is killed), so a crashed instance never blocks
// the next start.
//
// The lock files live where no other user can plant one: CORVALUX_LOCK_DIR (the service
// sets its run folder), else XDG_RUNTIME_DIR, else the fallback folder the program gives
// (its working folder). A lock file that cannot be opened (another user's, made on
// purpose or left behind) and that no process holds is replaced.

#include <QString>

namespace cvx {

class NamedInstanceLock {
public:
    enum class Outcome { Acquired, Held, Failed };

    explicit NamedInstanceLock(QString name);
    ~NamedInstanceLock();
    NamedInstanceLock(const NamedInstanceLock&) = delete;
    NamedInstanceLock& operator=(const NamedInstanceLock&) = delete;

    // Held: another process has it. Failed: the lock file cannot be made (errorString()).
    Outcome acquire();
    // True only when this object holds the lock now.
    bool tryAcquire() { return acquire() == Outcome::Acquired; }
    void release();
    bool held() const { return fd_ >= 0; }
    QString lockFilePath() const;
    QString errorString() const { return error_; }

    // Folder of the lock files; tests point it at a private folder.
    static void setLockFolder(const QString& folder);
    // Used when neither CORVALUX_LOCK_DIR nor XDG_RUNTIME_DIR names a folder.
    static void setFallbackFolder(const QString& folder);
    // The folder the lock files go to now.
    static QString lockFolder();

private:
    QString name_;
    QString error_;
    int fd_ = -1;
};

// True when some process holds a lock (flock, POSIX or OFD) on the file: read from
// /proc/locks, so it works on files this process cannot open.
bool FileIsLockedByAnyone(const QString& path);

} // namespace cvx
