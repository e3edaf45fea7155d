#pragma once
// What a person does that is no row change of the configuration, as audit rows: a relay
// switched, a logger erased or its clock set, the database upgraded, moved, compacted or
// the connection changed. The callers record these through RecordAudit; the rows are
// built here so every path writes them alike.

#include "store/audit_trail.h"

#include <QDateTime>
#include <QString>

namespace cvx {

// Through what this program acts for a person when nobody says otherwise: the desktop
// program sets the desktop; the command line and the service keep the command line.
void SetProgramChannel(AuditChannel channel);
AuditChannel ProgramChannel();
// The session's person (or the operating-system user) through the program's channel.
AuditActor ProgramActor();

// The person a client instance named in its request: their role from the accounts when
// they have one, the client's address as the computer.
AuditActor ClientPersonActor(TpSQLConnection& connection, const QString& user, const QString& peer);

// A sensor's measurements, deleted as part of deleting the sensor (its Probe row's
// delete names it in the trail).
bool DeleteSensorMeasurements(AuditBatch& batch, int sensorId, QString* error);

// "relay switched": field "Relay", new value "1" (on) or "0" (off).
AuditEntry RelaySwitchEntry(int sensorId, const QString& sensorName, bool on);
// "logger erased": the interface whose logger lost its records.
AuditEntry LoggerEraseEntry(int interfaceId, const QString& interfaceName);
// "logger clock set": field "Clock", the logger's time before (empty when unknown) and
// the time sent, as local times "yyyy-MM-dd HH:mm:ss".
AuditEntry LoggerClockEntry(int interfaceId, const QString& interfaceName, const QDateTime& before,
                            const QDateTime& set);
// "database upgraded": field "Version", the version found and the one reached.
AuditEntry DatabaseUpgradeEntry(const QString& connectionString, int fromVersion, int toVersion);
// "database moved": field "Connection", the source and the target with their passwords
// masked.
AuditEntry DatabaseMoveEntry(const QString& from, const QString& to);
// "database compacted": field "Size", the file's bytes before and after.
AuditEntry DatabaseCompactEntry(const QString& connectionString, qint64 bytesBefore, qint64 bytesAfter);
// "connection changed": field "Connection", the old and the new string, passwords masked.
AuditEntry ConnectionChangeEntry(const QString& from, const QString& to);

// The rows above written in a transaction of their own on a connection of their own to
// connectionString; the failure is logged and given back.
bool RecordAuditAt(const QString& connectionString, const AuditActor& actor, const QList<AuditEntry>& entries,
                   QString* error = nullptr);

} // namespace cvx
