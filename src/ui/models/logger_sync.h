#pragma once
// What the settings window writes into a data logger's parameter block before it sends
// it: the sensors the logger polls on its own, and the events (a measured value crossing
// a threshold, answered by SMS) with their SMS tasks. Pure block edits; the window sends
// the block afterwards.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace cvx {

class ProbeLists;
class TEvent;
class TProbe;
class TTask;

// The polled sensors: addresses cleared, byte 122 the polling seconds (5 when the text
// is not a number), then the first 16 used non-relay sensors of the interface in list
// order with their type and address.
void SyncLoggerSensors(QByteArray& block, const QString& pollSecondsText, const ProbeLists& lists,
                       const TProbe* iface);

struct EventSyncResult {
    QStringList lines;        // the confirmation text, line by line
    QList<int> placedEvents;  // Event_id of every event written into the block
};

// Event records 1..15 and task records 1..7 rebuilt from the events; the events placed
// and the tasks' LoggerSlot / LoggerPhones are set. Skipped events are logged.
EventSyncResult SyncLoggerEvents(QByteArray& block, const std::vector<std::unique_ptr<TEvent>>& events,
                                 const std::vector<std::unique_ptr<TTask>>& tasks,
                                 const std::function<TTask*(int id)>& findTask, const ProbeLists& lists,
                                 const TProbe* iface);

// value x factor of the measure type, to the nearest integer, a half to the even one.
qint64 RoundedRaw(double value, int measureType);

} // namespace cvx
