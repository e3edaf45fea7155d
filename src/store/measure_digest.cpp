#include "store/measure_digest.h"

#include "store/audit_trail.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QMap>

#include <algorithm>
#include <map>
#include <vector>

namespace cvx {

namespace {

constexpr quint64 Prime = (quint64(1) << 61) - 1;

quint64 mulMod(quint64 a, quint64 b) { return quint64((unsigned __int128)a * b % Prime); }
quint64 addMod(quint64 a, quint64 b) { return (a + b) % Prime; }
quint64 subMod(quint64 a, quint64 b) { return (a + Prime - b % Prime) % Prime; }
quint64 powMod(quint64 a, quint64 e)
{
    quint64 r = 1;
    for (; e; e >>= 1, a = mulMod(a, a))
        if (e & 1)
            r = mulMod(r, a);
    return r;
}

// Engines hand the time back as a date-time or as the stored text ("T" or blank,
// with or without milliseconds); the digest covers one fixed form of it.
QString timeText(const QVariant& v)
{
    if (v.typeId() == QMetaType::QDateTime)
        return v.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    QString s = v.toString();
    if (s.size() > 10 && s[10] == u'T')
        s[10] = u' ';
    if (s.size() == 19)
        s += QStringLiteral(".000");
    return s;
}

struct Row {
    qint64 id = 0;
    int probe = 0;
    QString hour;
    QByteArray text;
};

Row readRow(const TpSQLQuery& q)
{
    Row r;
    r.id = q.Value(0).toLongLong();
    r.probe = q.Value(1).toInt();
    const QString time = timeText(q.Value(4));
    r.hour = time.left(13);
    r.text = QByteArray::number(r.id) + '\t' + QByteArray::number(r.probe) + '\t' + q.Value(2).toString().toUtf8()
        + '\t' + time.toUtf8() + '\t' + q.Value(3).toString().toUtf8() + '\n';
    return r;
}

const QString RowColumns =
    QStringLiteral("SELECT Measure_id, Probe_id, Measure_type_code, Measure_value, Measure_datetime FROM Measure ");

bool scanRange(TpSQLConnection& c, qint64 from, qint64 to, const std::function<void(Row&&)>& sink, QString* error)
{
    if (from > to)
        return true;
    TpSQLQuery q(&c, RowColumns + QStringLiteral("WHERE Measure_id >= :a AND Measure_id <= :b ORDER BY Measure_id"));
    q.Logged = false;
    q.ForwardOnly = true;
    q.SetParam(QStringLiteral("a"), from);
    q.SetParam(QStringLiteral("b"), to);
    if (!q.Open(error))
        return false;
    for (; !q.Eof(); q.Next())
        sink(readRow(q));
    return true;
}

bool fetchRow(TpSQLConnection& c, qint64 id, std::optional<Row>& row, QString* error)
{
    TpSQLQuery q(&c, RowColumns + QStringLiteral("WHERE Measure_id = :id"));
    q.Logged = false;
    q.SetParam(QStringLiteral("id"), id);
    if (!q.Open(error))
        return false;
    row.reset();
    if (!q.Eof())
        row = readRow(q);
    return true;
}

bool scalar(TpSQLConnection& c, const QString& sql, const QList<QPair<QString, QVariant>>& params, qint64* out,
            QString* error)
{
    TpSQLQuery q(&c, sql);
    q.Logged = false;
    for (const auto& [n, v] : params)
        q.SetParam(n, v);
    if (!q.Open(error))
        return false;
    *out = q.Eof() || q.Value(0).isNull() ? -1 : q.Value(0).toLongLong();
    return true;
}

QDateTime hourStart(const QString& hour)
{
    return QDateTime::fromString(hour + QStringLiteral(":00:00"), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString idList(const QList<qint64>& ids)
{
    QStringList out;
    for (qint64 id : ids)
        out << QString::number(id);
    return out.join(u',');
}

QList<qint64> parseIds(const QString& text, bool* ok)
{
    QList<qint64> out;
    for (const QString& s : text.split(u',', Qt::SkipEmptyParts)) {
        bool good = false;
        out << s.toLongLong(&good);
        *ok = *ok && good;
    }
    return out;
}

struct Accumulator {
    qint64 count = 0;
    QCryptographicHash sha{QCryptographicHash::Sha256};
    quint64 sum = 0, idSum = 0;
    void add(const Row& r)
    {
        ++count;
        sha.addData(r.text);
        const QByteArray h = QCryptographicHash::hash(r.text, QCryptographicHash::Sha256);
        quint64 f = 0;
        for (int i = 0; i < 8; ++i)
            f = (f << 8) | quint8(h[i]);
        f %= Prime;
        sum = addMod(sum, f);
        idSum = addMod(idSum, mulMod(quint64(r.id) % Prime, f));
    }
};

} // namespace

QString DigestCutAt(const QDateTime& localNow)
{
    const QDateTime t = localNow.addSecs(-60 * DigestMarginMinutes);
    return t.toString(QStringLiteral("yyyy-MM-dd HH"));
}

QString DigestRunText(const DigestRun& r)
{
    QString out;
    out += QStringLiteral("base=%1\ntop=%2\nprev top=%3\ncut=%4\nprev cut=%5\nrescan=%6\nnext rescan=%7\n")
               .arg(r.base ? 1 : 0)
               .arg(r.top)
               .arg(r.prevTop)
               .arg(r.cut, r.prevCut)
               .arg(r.rescanFrom)
               .arg(r.nextRescanFrom);
    out += QStringLiteral("open=%1\nprev open=%2\n").arg(idList(r.open), idList(r.prevOpen));
    for (const DigestEntry& e : r.entries)
        out += QStringLiteral("%1;%2;%3;%4;%5;%6\n")
                   .arg(e.probeId)
                   .arg(e.hour)
                   .arg(e.count)
                   .arg(QString::fromLatin1(e.sha256))
                   .arg(e.sum)
                   .arg(e.idSum);
    return out;
}

std::optional<DigestRun> ParseDigestRun(const QString& text)
{
    DigestRun r;
    bool ok = true;
    for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts)) {
        const qsizetype eq = line.indexOf(u'=');
        if (eq > 0) {
            const QString key = line.left(eq), value = line.mid(eq + 1);
            bool good = true;
            if (key == QLatin1String("base"))
                r.base = value == QLatin1String("1");
            else if (key == QLatin1String("top"))
                r.top = value.toLongLong(&good);
            else if (key == QLatin1String("prev top"))
                r.prevTop = value.toLongLong(&good);
            else if (key == QLatin1String("cut"))
                r.cut = value;
            else if (key == QLatin1String("prev cut"))
                r.prevCut = value;
            else if (key == QLatin1String("rescan"))
                r.rescanFrom = value.toLongLong(&good);
            else if (key == QLatin1String("next rescan"))
                r.nextRescanFrom = value.toLongLong(&good);
            else if (key == QLatin1String("open"))
                r.open = parseIds(value, &good);
            else if (key == QLatin1String("prev open"))
                r.prevOpen = parseIds(value, &good);
            ok = ok && good;
            continue;
        }
        const QStringList f = line.split(u';');
        if (f.size() != 6)
            return std::nullopt;
        DigestEntry e;
        bool a = true, b = true, c = true, d = true;
        e.probeId = f[0].toInt(&a);
        e.hour = f[1];
        e.count = f[2].toLongLong(&b);
        e.sha256 = f[3].toLatin1();
        e.sum = f[4].toULongLong(&c);
        e.idSum = f[5].toULongLong(&d);
        ok = ok && a && b && c && d;
        r.entries.append(e);
    }
    if (!ok || r.cut.isEmpty())
        return std::nullopt;
    return r;
}

bool ComputeDigestRun(TpSQLConnection& c, DigestRun& run, QString* error)
{
    run.entries.clear();
    const QSet<qint64> open(run.open.begin(), run.open.end());
    const QSet<qint64> prevOpen(run.prevOpen.begin(), run.prevOpen.end());
    std::vector<Row> assigned;
    qint64 deferredFrom = run.top + 1;
    auto consider = [&](Row&& r) {
        if (open.contains(r.id))
            return;
        const bool coveredBefore = r.id <= run.prevTop && r.hour < run.prevCut && !prevOpen.contains(r.id);
        if (coveredBefore)
            return;
        if (r.hour < run.cut)
            assigned.push_back(std::move(r));
        else
            deferredFrom = std::min(deferredFrom, r.id);
    };
    if (!scanRange(c, run.rescanFrom, run.top, consider, error))
        return false;
    // Rows the run before left open and this one sees closed, wherever they are now.
    for (qint64 id : run.prevOpen) {
        if (open.contains(id) || (id >= run.rescanFrom && id <= run.top))
            continue;
        std::optional<Row> r;
        if (!fetchRow(c, id, r, error))
            return false;
        if (r)
            consider(std::move(*r));
    }
    std::sort(assigned.begin(), assigned.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
    std::map<std::pair<int, QString>, Accumulator> groups;
    for (const Row& r : assigned)
        groups[{r.probe, r.hour}].add(r);
    for (auto& [key, acc] : groups)
        run.entries.append({key.first, key.second, acc.count, acc.sha.result().toHex(), acc.sum, acc.idSum});
    run.nextRescanFrom = deferredFrom;
    return true;
}

bool MakeDigestRun(TpSQLConnection& c, const std::optional<DigestRun>& prev, const QDateTime& localNow,
                   const QSet<qint64>& openRows, DigestRun& run, QString* error)
{
    run = {};
    // The measurement writer's open batch first: the run sees what was measured.
    c.RunStatementBarrier();
    qint64 top = 0;
    if (!scalar(c, QStringLiteral("SELECT MAX(Measure_id) FROM Measure"), {}, &top, error))
        return false;
    run.top = std::max<qint64>(top, 0);
    run.cut = DigestCutAt(localNow);
    QList<qint64> open(openRows.begin(), openRows.end());
    if (!prev) {
        run.base = true;
        qint64 from = 0;
        if (!scalar(c, QStringLiteral("SELECT MIN(Measure_id) FROM Measure WHERE Measure_datetime >= :t"),
                    {{QStringLiteral("t"), hourStart(run.cut)}}, &from, error))
            return false;
        run.nextRescanFrom = from < 0 ? run.top + 1 : from;
        std::sort(open.begin(), open.end());
        run.open = open;
        return true;
    }
    run.prevTop = prev->top;
    run.prevCut = prev->cut;
    run.rescanFrom = prev->nextRescanFrom;
    run.prevOpen = prev->open;
    // A clock set back never takes back a digested hour.
    if (run.cut < prev->cut)
        run.cut = prev->cut;
    // A released row in an hour still open stays out until that hour closes.
    for (qint64 id : prev->open) {
        if (openRows.contains(id))
            continue;
        std::optional<Row> r;
        if (!fetchRow(c, id, r, error))
            return false;
        if (r && r->hour >= run.cut)
            open.append(id);
    }
    std::sort(open.begin(), open.end());
    run.open = open;
    return ComputeDigestRun(c, run, error);
}

bool AppendDigestRun(TpSQLConnection& c, const AuditActor& actor, const QDateTime& localNow,
                     const QSet<qint64>& openRows, DigestRun* made, QString* error)
{
    std::optional<DigestRun> prev;
    DigestRun run;
    if (!LastDigestRun(c, prev, error) || !MakeDigestRun(c, prev, localNow, openRows, run, error))
        return false;
    if (!RecordAudit(c, actor, localNow.toUTC(),
                     {{MeasureDigestAction, MeasureDigestKind, QString(), run.cut, QString(), QString(),
                       DigestRunText(run)}},
                     error))
        return false;
    if (made)
        *made = std::move(run);
    return true;
}

bool LastDigestRun(TpSQLConnection& c, std::optional<DigestRun>& run, QString* error)
{
    run.reset();
    const QString sql = c.Engine() == DbEngine::SqlServer
        ? QStringLiteral("SELECT TOP 1 New_value FROM Audit_trail WHERE Action = :a ORDER BY Audit_id DESC")
        : QStringLiteral("SELECT New_value FROM Audit_trail WHERE Action = :a ORDER BY Audit_id DESC LIMIT 1");
    TpSQLQuery q(&c, sql);
    q.Logged = false;
    q.SetParam(QStringLiteral("a"), MeasureDigestAction);
    if (!q.Open(error))
        return false;
    if (!q.Eof())
        run = ParseDigestRun(q.Value(0).toString());
    return true;
}

bool CheckDigestRun(TpSQLConnection& c, const DigestRun& recorded, QList<DigestMismatch>& mismatches,
                    const QSet<int>& skipProbes, QString* error)
{
    if (recorded.base)
        return true;
    DigestRun actual = recorded;
    if (!ComputeDigestRun(c, actual, error))
        return false;
    std::map<std::pair<int, QString>, const DigestEntry*> now;
    for (const DigestEntry& e : actual.entries)
        now[{e.probeId, e.hour}] = &e;
    const DigestEntry none;
    auto compare = [&](const DigestEntry& was, const DigestEntry& is, int probe, const QString& hour) -> bool {
        if (was.count == is.count && was.sha256 == is.sha256)
            return true;
        DigestMismatch m{probe, hour, was.count, is.count, std::nullopt};
        const quint64 d1 = subMod(is.sum, was.sum), d2 = subMod(is.idSum, was.idSum);
        if (d1 != 0 && std::abs(is.count - was.count) <= 1) {
            const quint64 k = mulMod(d2, powMod(d1, Prime - 2));
            std::optional<Row> row;
            if (k > 0 && !fetchRow(c, qint64(k), row, error))
                return false;
            // The located row must be where the difference says: present for a change or
            // an insertion in this sensor's hour, gone for a deletion.
            const bool there = row && row->probe == probe && row->hour == hour;
            if (k > 0 && (is.count < was.count ? !there : there))
                m.measureId = qint64(k);
        }
        mismatches.append(m);
        return true;
    };
    for (const DigestEntry& was : recorded.entries) {
        if (skipProbes.contains(was.probeId))
            continue;
        const auto it = now.find({was.probeId, was.hour});
        const DigestEntry& is = it == now.end() ? none : *it->second;
        if (!compare(was, is, was.probeId, was.hour))
            return false;
        if (it != now.end())
            now.erase(it);
    }
    // Rows in a sensor's hour where the run saw none.
    for (const auto& [key, is] : now)
        if (!skipProbes.contains(key.first) && !compare(none, *is, key.first, key.second))
            return false;
    return true;
}

} // namespace cvx
