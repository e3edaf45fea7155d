#include "store/audit_verify.h"

#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "store/measure_retention.h"
#include "store/measure_scan.h"
#include "store/sql_connection.h"
#include "store/sql_ops.h"
#include "store/sql_query.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QSaveFile>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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

// As UTF-8: a digest run's text is large, and parsed straight from the bytes.
bool readAuditValue(TpSQLConnection& c, qint64 id, QByteArray* value, QString* error)
{
    const QString sql = QStringLiteral("SELECT New_value FROM Audit_trail WHERE Audit_id = :id");
    value->clear();
    const std::optional<bool> local = SelectLocalRows(
        c, sql, {{QStringLiteral("id"), id}},
        [&](const LocalRow& l) {
            *value = l.Text(0).toByteArray();
            return false;
        },
        error, false);
    if (local)
        return *local;
    TpSQLQuery q(&c, sql);
    q.Logged = false;
    q.SetParam(QStringLiteral("id"), id);
    if (!q.Open(error))
        return false;
    if (!q.Eof())
        *value = q.Value(0).toString().toUtf8();
    return true;
}

// The local file read through memory mapping: a whole check reads every digested row,
// and copying each page out of the page cache was a tenth of its time.
void mapLocalFile(TpSQLConnection& c)
{
    if (c.Engine() == DbEngine::LocalFile)
        ExecuteSql(c, QStringLiteral("PRAGMA mmap_size = 1073741824"), QString());
}

// Checks one recorded digest run; its mismatches appended, tagged with the run.
struct RunCheck {
    QList<std::pair<qint64, DigestMismatch>> mismatches;
    qint64 runs = 0;
    qint64 entries = 0;
    std::optional<std::pair<qint64, QString>> failed; // the run that could not be read
};

bool checkRun(TpSQLConnection& c, qint64 id, const QSet<int>& skip, RunCheck& out)
{
    QByteArray text;
    QString error;
    if (!readAuditValue(c, id, &text, &error)) {
        out.failed = {id, error};
        return false;
    }
    const std::optional<DigestRun> run = ParseDigestRun(QByteArrayView(text));
    if (!run)
        return true; // a row that holds in the chain was written so by the program
    ++out.runs;
    out.entries += run->entries.size();
    QList<DigestMismatch> found;
    if (!CheckDigestRun(c, *run, found, skip, &error)) {
        out.failed = {id, error};
        return false;
    }
    for (DigestMismatch& m : found)
        out.mismatches.append({id, std::move(m)});
    return true;
}

// Run ids handed from the chain's walk to the checking threads as the walk finds them.
class RunQueue
{
public:
    void push(qint64 id)
    {
        {
            std::lock_guard lock(m_);
            ids_.push_back(id);
        }
        cv_.notify_one();
    }
    void close()
    {
        {
            std::lock_guard lock(m_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    std::optional<qint64> pop()
    {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return closed_ || !ids_.empty(); });
        if (ids_.empty())
            return std::nullopt;
        const qint64 id = ids_.front();
        ids_.pop_front();
        return id;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<qint64> ids_;
    bool closed_ = false;
};

} // namespace

bool VerifyAudit(TpSQLConnection& c, const std::optional<AuditAnchor>& anchor, AuditVerifyReport& report,
                 QString* error, int threads)
{
    report = {};
    mapLocalFile(c);
    if (threads <= 0)
        threads = std::max(1, QThread::idealThreadCount());
    // A sensor deleted with its measurements through the program takes its digests
    // with it: the digests written before the deletion are not checked.
    QMap<int, qint64> deletedAt;
    // Rows removed by the retention settings, recorded before they went.
    QList<RetentionStep> retention;
    bool anchorSeen = false;
    QList<qint64> runs;
    // With threads, the digests are checked on connections of their own while the
    // chain is still being walked: a year of a thousand sensors' digests is most of
    // the work. Deletions found later in the walk are applied to the findings after.
    RunQueue queue;
    std::vector<RunCheck> checks(size_t(threads > 1 ? threads : 0));
    std::vector<std::thread> workers;
    for (size_t i = 0; i < checks.size(); ++i)
        workers.emplace_back([&, i] {
            std::unique_ptr<TpSQLConnection> own = c.Clone();
            own->Name = QStringLiteral("conAuditVerify%1").arg(i);
            QString openError;
            if (!own->Open(&openError)) {
                checks[i].failed = {0, openError};
                return;
            }
            mapLocalFile(*own);
            while (const std::optional<qint64> id = queue.pop())
                if (!checkRun(*own, *id, {}, checks[i]))
                    break;
            own->Close();
        });
    const bool walked = VerifyAuditChain(c, report.chain, error, [&](const AuditRow& r) {
        report.last = AuditAnchor{r.id, r.hash};
        if (anchor && r.id == anchor->id)
            anchorSeen = r.hash == anchor->hash;
        if (r.action == MeasureDigestAction && r.objectKind == MeasureDigestKind) {
            if (workers.empty())
                runs.append(r.id);
            else
                queue.push(r.id);
        } else if (const std::optional<RetentionStep> step = ParseRetentionStep(r)) {
            retention.append(*step);
        } else if (r.action == QLatin1String("delete")
                   && (r.objectKind == QLatin1String("Probe") || r.objectKind == MeasureDigestKind)) {
            bool ok = false;
            const int probe = r.objectId.toInt(&ok);
            if (ok && !deletedAt.contains(probe))
                deletedAt.insert(probe, r.id);
        }
    });
    queue.close();
    for (std::thread& t : workers)
        t.join();
    if (!walked)
        return false;
    // A break inside the chain says more than the anchor; the anchor matters when the
    // chain holds as far as it goes.
    if (anchor && !report.chain.firstBreak && !anchorSeen)
        report.lostAnchor = anchor;
    auto skipped = [&](qint64 run, int probe) {
        const auto it = deletedAt.constFind(probe);
        return it != deletedAt.cend() && it.value() > run;
    };
    RunCheck all;
    if (workers.empty()) {
        for (qint64 id : runs) {
            QSet<int> skip;
            for (auto it = deletedAt.cbegin(); it != deletedAt.cend(); ++it)
                if (it.value() > id)
                    skip.insert(it.key());
            if (!checkRun(c, id, skip, all))
                break;
        }
    } else {
        for (RunCheck& r : checks) {
            all.runs += r.runs;
            all.entries += r.entries;
            all.mismatches += r.mismatches;
            if (r.failed && (!all.failed || r.failed->first < all.failed->first))
                all.failed = r.failed;
        }
        // In the order of the trail, as one thread finds them.
        std::stable_sort(all.mismatches.begin(), all.mismatches.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    if (all.failed) {
        if (error)
            *error = all.failed->second;
        return false;
    }
    report.digestRuns = all.runs;
    report.digestEntries = all.entries;
    for (const auto& [run, m] : std::as_const(all.mismatches)) {
        if (skipped(run, m.probeId))
            continue;
        (RetentionExplains(retention, run, m) ? report.retained : report.mismatches).append(m);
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
    if (!r.retained.isEmpty())
        out << Fmt("msgAuditMeasureRetained", QString::number(r.retained.size()));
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
