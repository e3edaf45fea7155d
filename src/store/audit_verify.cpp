#include "store/audit_verify.h"

#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QSaveFile>

namespace cvx {

QString AuditAnchorPath() { return QDir(AppPaths::homeDir()).filePath(QStringLiteral("audit-anchor")); }

std::optional<AuditAnchor> ReadAuditAnchor(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QList<QByteArray> parts = f.readAll().trimmed().split(' ');
    bool ok = false;
    AuditAnchor a;
    if (parts.size() == 2)
        a.id = parts[0].toLongLong(&ok);
    if (!ok || a.id <= 0 || parts[1].size() != 64)
        return std::nullopt;
    a.hash = parts[1];
    return a;
}

bool WriteAuditAnchor(const QString& path, const AuditAnchor& anchor)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write(QByteArray::number(anchor.id) + ' ' + anchor.hash + '\n');
    return f.commit();
}

namespace {

bool readAuditValue(TpSQLConnection& c, qint64 id, QString* value, QString* error)
{
    TpSQLQuery q(&c, QStringLiteral("SELECT New_value FROM Audit_trail WHERE Audit_id = :id"));
    q.Logged = false;
    q.SetParam(QStringLiteral("id"), id);
    if (!q.Open(error))
        return false;
    *value = q.Eof() ? QString() : q.Value(0).toString();
    return true;
}

} // namespace

bool VerifyAudit(TpSQLConnection& c, const std::optional<AuditAnchor>& anchor, AuditVerifyReport& report,
                 QString* error)
{
    report = {};
    QList<qint64> runs;
    // A sensor deleted with its measurements through the program takes its digests
    // with it: the digests written before the deletion are not checked.
    QMap<int, qint64> deletedAt;
    bool anchorSeen = false;
    if (!VerifyAuditChain(c, report.chain, error, [&](const AuditRow& r) {
            report.last = AuditAnchor{r.id, r.hash};
            if (anchor && r.id == anchor->id)
                anchorSeen = r.hash == anchor->hash;
            if (r.action == MeasureDigestAction && r.objectKind == MeasureDigestKind)
                runs.append(r.id);
            else if (r.action == QLatin1String("delete")
                     && (r.objectKind == QLatin1String("Probe") || r.objectKind == MeasureDigestKind)) {
                bool ok = false;
                const int probe = r.objectId.toInt(&ok);
                if (ok && !deletedAt.contains(probe))
                    deletedAt.insert(probe, r.id);
            }
        }))
        return false;
    // A break inside the chain says more than the anchor; the anchor matters when the
    // chain holds as far as it goes.
    if (anchor && !report.chain.firstBreak && !anchorSeen)
        report.lostAnchor = anchor;
    for (qint64 id : runs) {
        QString text;
        if (!readAuditValue(c, id, &text, error))
            return false;
        const std::optional<DigestRun> run = ParseDigestRun(text);
        if (!run)
            continue; // a row that holds in the chain was written so by the program
        QSet<int> skip;
        for (auto it = deletedAt.cbegin(); it != deletedAt.cend(); ++it)
            if (it.value() > id)
                skip.insert(it.key());
        ++report.digestRuns;
        report.digestEntries += run->entries.size();
        if (!CheckDigestRun(c, *run, report.mismatches, skip, error))
            return false;
    }
    return true;
}

QStringList AuditReportLines(const AuditVerifyReport& r)
{
    QStringList out;
    if (r.chain.firstBreak) {
        const AuditBreak& b = *r.chain.firstBreak;
        const char* key = b.kind == AuditBreak::Changed ? "msgAuditRowChanged"
            : b.kind == AuditBreak::Missing             ? "msgAuditRowMissing"
                                                        : "msgAuditRowUnlinked";
        out << Fmt(key, QString::number(b.id));
    }
    if (r.lostAnchor)
        out << Fmt("msgAuditTailLost", QString::number(r.lostAnchor->id),
                   QString::number(r.last ? r.last->id : 0));
    for (const DigestMismatch& m : r.mismatches) {
        const QString sensor = QString::number(m.probeId);
        if (m.recordedCount > m.actualCount)
            out << (m.measureId ? Fmt("msgAuditMeasureDeletedRow", sensor, m.hour, QString::number(*m.measureId))
                                : Fmt("msgAuditMeasureDeleted", sensor, m.hour,
                                      QString::number(m.recordedCount - m.actualCount)));
        else if (m.recordedCount < m.actualCount)
            out << (m.measureId ? Fmt("msgAuditMeasureInsertedRow", sensor, m.hour, QString::number(*m.measureId))
                                : Fmt("msgAuditMeasureInserted", sensor, m.hour,
                                      QString::number(m.actualCount - m.recordedCount)));
        else
            out << (m.measureId ? Fmt("msgAuditMeasureChangedRow", sensor, m.hour, QString::number(*m.measureId))
                                : Fmt("msgAuditMeasureChanged", sensor, m.hour));
    }
    return out;
}

} // namespace cvx
