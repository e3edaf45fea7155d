#pragma once
// A file that tells everyone on the computer that a process is running: the process
// holds an exclusive lock on it for as long as it lives (the lock goes with the process,
// also when it is killed), and the file carries a few lines of text about it. Anyone
// who may read the file can tell a live holder from a stale file.

#include <QByteArray>
#include <QString>

#include <optional>

namespace cvx {

class ServiceMarker {
public:
    ServiceMarker() = default;
    ~ServiceMarker();
    ServiceMarker(const ServiceMarker&) = delete;
    ServiceMarker& operator=(const ServiceMarker&) = delete;

    // Creates (mode 0644) or takes over the file, locks it and writes content. False
    // with a reason when the folder is missing, the file cannot be made, or another
    // live process holds it.
    bool publish(const QString& path, const QByteArray& content, QString* error);
    void withdraw();
    bool published() const { return fd_ >= 0; }

    // The content of the file while a live process holds it; nothing when the file is
    // missing, unreadable or stale.
    static std::optional<QByteArray> readIfHeld(const QString& path);

private:
    int fd_ = -1;
    QString path_;
};

} // namespace cvx
