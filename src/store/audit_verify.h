#pragma once
// Checking the audit trail whole: its hash chain, the measurement digests the master
// wrote into it, and its tail against the last link someone remembered (a chain cut
// short at its end is still a valid chain).

#include "store/audit_trail.h"
#include "store/measure_digest.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace cvx {

// The last link a check found whole: kept in the working folder, so deleting the
// newest rows shows.
struct AuditAnchor {
    qint64 id = 0;
    QByteArray hash;
};
std::optional<AuditAnchor> ReadAuditAnchor(const QString& path);
bool WriteAuditAnchor(const QString& path, const AuditAnchor& anchor);
// The anchor's file in the working folder.
QString AuditAnchorPath();

struct AuditVerifyReport {
    AuditChainResult chain;
    std::optional<AuditAnchor> last;      // the last row that holds
    qint64 digestRuns = 0;
    qint64 digestEntries = 0;
    QList<DigestMismatch> mismatches;
    // Digested hours whose rows the retention settings removed (not counted against it).
    QList<DigestMismatch> retained;
    // The remembered last link is gone (rows cut off the end) or is another row now.
    std::optional<AuditAnchor> lostAnchor;
    bool whole() const { return !chain.firstBreak && mismatches.isEmpty() && !lostAnchor; }
};

// False only when the database could not be read (error set). The digests are
// checked on that many threads of their own (0: one per processor; 1: on this
// connection, after the chain).
bool VerifyAudit(TpSQLConnection& connection, const std::optional<AuditAnchor>& anchor, AuditVerifyReport& report,
                 QString* error, int threads = 0);

// What the report says, one line per finding (from the catalogue).
QStringList AuditReportLines(const AuditVerifyReport& report);

} // namespace cvx
