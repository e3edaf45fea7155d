/*
 * Keeps a chained digest of the Measure table in the audit trail and checks it later. Each run
 * hashes the rows it has not covered before, grouped by sensor and closed hour. It records its cut
 * hour, its highest id, the ids it holds open and where the next run must rescan. The next run
 * reads that record back and continues from it. A check recomputes a recorded run from the same
 * bounds on today's data and reports each sensor-hour whose count or SHA-256 differs, locating a
 * single added, changed or removed row through two sums modulo a prime.
 */
#include "store/measure_digest.h"

#include "store/audit_trail.h"
#include "store/measure_scan.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"

#include "store/sha256.h"

#include <QDateTime>
#include <QHash>

#include <algorithm>
#include <array>
#include <charconv>
#include <compare>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace cvx {

namespace {

// 2^61 − 1 is prime: the sum of two residues fits in 64 bits, and the product of two fits in the
// 128-bit type that mulMod widens to.
constexpr quint64 Prime = (quint64(1) << 61) - 1;

quint64 mulMod(quint64 a, quint64 b) { return quint64((unsigned __int128)a * b % Prime); }
quint64 addMod(quint64 a, quint64 b) { return (a + b) % Prime; }
// b is reduced first, so a + Prime − b never goes below zero; the result lies in [0, Prime).
quint64 subMod(quint64 a, quint64 b) { return (a + Prime - b % Prime) % Prime; }
// Square-and-multiply: for e = 5 (binary 101), r takes a and then a^4. With e = Prime − 2 it gives
// the inverse of a nonzero a by Fermat's little theorem, which is how CheckDigestRun divides.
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
    // A 19-character stored text gets ".000" and becomes 23 characters, and a T at index 10
    // becomes a blank, so every engine's form hashes the same as a printed date-time.
    if (v.typeId() == QMetaType::QDateTime)
        return v.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    QString s = v.toString();
    if (s.size() > 10 && s[10] == u'T')
        s[10] = u' ';
    if (s.size() == 19)
        s += QStringLiteral(".000");
    return s;
}

// "yyyy-MM-dd HH" as the stored bytes: a key that costs no allocation per row.
struct HourKey {
    // Thirteen bytes hold "yyyy-MM-dd HH"; n is smaller only when the stored time is shorter.
    std::array<char, 13> c{};
    quint8 n = 0;
    static HourKey of(QByteArrayView time)
    {
        HourKey k;
        k.n = quint8(std::min<qsizetype>(time.size(), 13));
        std::memcpy(k.c.data(), time.data(), k.n);
        return k;
    }
    static HourKey of(const QString& hour) { return of(QByteArrayView(hour.toUtf8())); }
    QString text() const { return QString::fromUtf8(c.data(), n); }
    // Compares bytes, then length; with the fixed-width form this is time order, which every
    // comparison against a cut relies on.
    auto operator<=>(const HourKey& o) const
    {
        const int d = std::memcmp(c.data(), o.c.data(), std::min(n, o.n));
        return d != 0 ? d <=> 0 : n <=> o.n;
    }
    bool operator==(const HourKey& o) const { return n == o.n && std::memcmp(c.data(), o.c.data(), n) == 0; }
};

// One Measure row: text is the line that gets hashed, and hour is its grouping key.
struct Row {
    qint64 id = 0;
    int probe = 0;
    HourKey hour;
    QByteArray text;
};

// Builds "id TAB probe TAB type TAB time TAB value NL". r.id and r.probe must already be set, as
// readRow and readLocalRow do. The 48 spare bytes cover the two numbers (at most 20 and 11
// characters) plus five separators.
void setRowText(Row& r, QByteArrayView type, QByteArrayView time, QByteArrayView value)
{
    r.hour = HourKey::of(time);
    // Written in place into the reused buffer: no allocation per row once it is large enough.
    r.text.resize(48 + type.size() + value.size() + time.size());
    char* const begin = r.text.data();
    char* p = begin;
    char* const end = begin + r.text.size();
    auto put = [&](QByteArrayView v) {
        if (!v.isEmpty())
            std::memcpy(p, v.data(), size_t(v.size()));
        p += v.size();
    };
    p = std::to_chars(p, end, r.id).ptr;
    *p++ = '\t';
    p = std::to_chars(p, end, r.probe).ptr;
    *p++ = '\t';
    put(type);
    *p++ = '\t';
    put(time);
    *p++ = '\t';
    put(value);
    *p++ = '\n';
    // Trimmed to what was written, so no spare bytes enter the hash.
    r.text.truncate(p - begin);
}

// Columns follow RowColumns: value is column 3 and time column 4, yet the text puts time before
// value.
void readRow(const TpSQLQuery& q, Row& r)
{
    r.id = q.Value(0).toLongLong();
    r.probe = q.Value(1).toInt();
    setRowText(r, q.Value(2).toString().toUtf8(), timeText(q.Value(4)).toUtf8(), q.Value(3).toString().toUtf8());
}

const QString RowColumns =
    QStringLiteral("SELECT Measure_id, Probe_id, Measure_type_code, Measure_value, Measure_datetime FROM Measure ");

// The same row from the local file's stored bytes: the text a query's variants give.
void readLocalRow(const LocalRow& l, Row& r)
{
    r.id = l.Int64(0);
    r.probe = int(l.Int64(1));
    const QByteArrayView time = l.Text(4);
    // Normalizes the raw bytes the same way timeText does, so a local scan and a query hash
    // identical text.
    if (time.size() == 19 || (time.size() > 10 && time[10] == 'T')) {
        char fixed[64];
        // A 19-byte time always fits on the stack, so the heap copy below only ever swaps the T of
        // a longer text.
        if (time.size() + 4 <= qsizetype(sizeof fixed)) {
            std::memcpy(fixed, time.data(), size_t(time.size()));
            qsizetype n = time.size();
            if (n > 10 && fixed[10] == 'T')
                fixed[10] = ' ';
            if (n == 19) {
                std::memcpy(fixed + n, ".000", 4);
                n += 4;
            }
            setRowText(r, l.Text(2), QByteArrayView(fixed, n), l.Text(3));
            return;
        }
        QByteArray t = time.toByteArray();
        if (t.size() > 10 && t[10] == 'T')
            t[10] = ' ';
        setRowText(r, l.Text(2), t, l.Text(3));
        return;
    }
    setRowText(r, l.Text(2), time, l.Text(3));
}

// Every row with from <= Measure_id <= to in Measure_id order; the row handed to sink
// is reused for the next one.
bool scanRange(TpSQLConnection& c, qint64 from, qint64 to, const std::function<void(const Row&)>& sink, QString* error)
{
    // An empty range, such as rescanFrom = top + 1 when nothing was deferred, reads nothing and
    // succeeds.
    if (from > to)
        return true;
    Row row;
    // On the local file straight through SQLite: a whole check reads every digested row.
    const std::optional<bool> local = SelectLocalRows(
        c, RowColumns + QStringLiteral("WHERE Measure_id >= :a AND Measure_id <= :b ORDER BY Measure_id"),
        {{QStringLiteral("a"), from}, {QStringLiteral("b"), to}},
        [&](const LocalRow& l) {
            readLocalRow(l, row);
            sink(row);
            return true;
        },
        error, false);
    // A value means the local path ran, and it carries that path's success; no value sends the
    // read through the generic query.
    if (local)
        return *local;
    TpSQLQuery q(&c, RowColumns + QStringLiteral("WHERE Measure_id >= :a AND Measure_id <= :b ORDER BY Measure_id"));
    q.Logged = false;
    q.ForwardOnly = true;
    q.SetParam(QStringLiteral("a"), from);
    q.SetParam(QStringLiteral("b"), to);
    if (!q.Open(error))
        return false;
    for (; !q.Eof(); q.Next()) {
        readRow(q, row);
        sink(row);
    }
    return true;
}

// row comes back empty when no row has that id, for instance after a deletion; only a failed query
// returns false.
bool fetchRow(TpSQLConnection& c, qint64 id, std::optional<Row>& row, QString* error)
{
    TpSQLQuery q(&c, RowColumns + QStringLiteral("WHERE Measure_id = :id"));
    q.Logged = false;
    q.SetParam(QStringLiteral("id"), id);
    if (!q.Open(error))
        return false;
    row.reset();
    if (!q.Eof())
        readRow(q, row.emplace());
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

// Turns a cut hour "yyyy-MM-dd HH" into the start of that hour.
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

// Empty text gives an empty list. *ok is only ever cleared, so the caller sets it true first.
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

// Hashers outlive a run: a year's check digests millions of one-row groups, and a
// fresh OpenSSL context for each costs more than its hash.
class HasherPool
{
public:
    // Hands out hashers in order and grows the pool when all are in use; giveAllBack frees them
    // all again. The pointers stay valid while the vector grows, because each hasher sits behind
    // its own unique_ptr.
    Sha256* take()
    {
        if (used_ == pool_.size())
            pool_.push_back(std::make_unique<Sha256>());
        Sha256* h = pool_[used_++].get();
        h->reset(); // a run that stopped on an error may have left it half fed
        return h;
    }
    void giveAllBack() { used_ = 0; }

private:
    std::vector<std::unique_ptr<Sha256>> pool_;
    size_t used_ = 0;
};

// One per sensor-hour group. The SHA-256 chains the row texts in arrival order, while sum and
// idSum add each row's fingerprint f and id·f modulo Prime; these two sums let a check recover the
// id of a single differing row.
struct Accumulator {
    qint64 count = 0;
    Sha256* sha = nullptr;
    quint64 sum = 0, idSum = 0;
    void add(const Row& r, HasherPool& pool)
    {
        if (!sha)
            sha = pool.take();
        ++count;
        sha->add(r.text);
        unsigned char h[32];
        Sha256::hash(r.text, h);
        // f is the first 8 bytes of the row's own hash, read big-endian and reduced below Prime.
        quint64 f = 0;
        for (int i = 0; i < 8; ++i)
            f = (f << 8) | h[i];
        f %= Prime;
        sum = addMod(sum, f);
        // Example: adding the row of id 42 raises sum by f and idSum by 42·f, so the quotient of
        // the two increases is 42.
        idSum = addMod(idSum, mulMod(quint64(r.id) % Prime, f));
    }
};

struct GroupKey {
    int probe;
    HourKey hour;
    bool operator==(const GroupKey&) const = default;
};
struct GroupKeyHash {
    size_t operator()(const GroupKey& k) const
    {
        return qHashBits(k.hour.c.data(), k.hour.n, size_t(k.probe));
    }
};

} // namespace

// Hours strictly before the hour of localNow minus the margin are closed, and those are what a run
// digests (r.hour < cut).
QString DigestCutAt(const QDateTime& localNow)
{
    const QDateTime t = localNow.addSecs(-60 * DigestMarginMinutes);
    return t.toString(QStringLiteral("yyyy-MM-dd HH"));
}

// Key=value lines, then one "probe;hour;count;sha;sum;idSum" line per entry; ParseDigestRun reads
// this exact form back, so the two must change together.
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

std::optional<DigestRun> ParseDigestRun(const QString& text) { return ParseDigestRun(QByteArrayView(text.toUtf8())); }

std::optional<DigestRun> ParseDigestRun(QByteArrayView text)
{
    // A year's check parses millions of entry lines: views, no string per field.
    DigestRun r;
    bool ok = true;
    QByteArray hourBytes;
    QString hour; // shared by the entries of one hour
    qsizetype at = 0;
    while (at < text.size()) {
        qsizetype end = text.indexOf('\n', at);
        if (end < 0)
            end = text.size();
        const QByteArrayView line = text.sliced(at, end - at);
        at = end + 1;
        if (line.isEmpty())
            continue;
        const qsizetype eq = line.indexOf('=');
        // Only a line with '=' after its first byte is a key line. Unknown keys are ignored, and a
        // number that does not parse clears ok.
        if (eq > 0) {
            const QByteArrayView key = line.first(eq), value = line.sliced(eq + 1);
            bool good = true;
            if (key == "base")
                r.base = value == "1";
            else if (key == "top")
                r.top = value.toLongLong(&good);
            else if (key == "prev top")
                r.prevTop = value.toLongLong(&good);
            else if (key == "cut")
                r.cut = QString::fromUtf8(value);
            else if (key == "prev cut")
                r.prevCut = QString::fromUtf8(value);
            else if (key == "rescan")
                r.rescanFrom = value.toLongLong(&good);
            else if (key == "next rescan")
                r.nextRescanFrom = value.toLongLong(&good);
            else if (key == "open")
                r.open = parseIds(QString::fromUtf8(value), &good);
            else if (key == "prev open")
                r.prevOpen = parseIds(QString::fromUtf8(value), &good);
            ok = ok && good;
            continue;
        }
        QByteArrayView f[6];
        int n = 0;
        // Splits on ';' into exactly six fields; a seventh field, or fewer than six, rejects the
        // whole text.
        for (qsizetype from = 0;;) {
            const qsizetype semi = line.indexOf(';', from);
            if (n == 6)
                return std::nullopt;
            f[n++] = line.sliced(from, (semi < 0 ? line.size() : semi) - from);
            if (semi < 0)
                break;
            from = semi + 1;
        }
        if (n != 6)
            return std::nullopt;
        DigestEntry e;
        bool a = true, b = true, c = true, d = true;
        e.probeId = f[0].toInt(&a);
        // The hour text is reused only while consecutive entries carry the same hour bytes.
        if (hourBytes.isNull() || QByteArrayView(hourBytes) != f[1]) {
            hourBytes = f[1].toByteArray();
            hour = QString::fromUtf8(hourBytes);
        }
        e.hour = hour;
        e.count = f[2].toLongLong(&b);
        e.sha256 = f[3].toByteArray();
        e.sum = f[4].toULongLong(&c);
        e.idSum = f[5].toULongLong(&d);
        ok = ok && a && b && c && d;
        r.entries.append(std::move(e));
    }
    // A bad number or a missing cut rejects the text. LastDigestRun then yields no previous run,
    // so the next MakeDigestRun starts a base run.
    if (!ok || r.cut.isEmpty())
        return std::nullopt;
    return r;
}

// Fills run.entries from the bounds already in run (top, cut, open, prevTop, prevCut, prevOpen,
// rescanFrom) and sets nextRescanFrom. MakeDigestRun calls it for a new run and CheckDigestRun for
// a recorded copy, so the same bounds select the same rows.
bool ComputeDigestRun(TpSQLConnection& c, DigestRun& run, QString* error)
{
    run.entries.clear();
    const QSet<qint64> open(run.open.begin(), run.open.end());
    const QSet<qint64> prevOpen(run.prevOpen.begin(), run.prevOpen.end());
    const HourKey cut = HourKey::of(run.cut), prevCut = HourKey::of(run.prevCut);
    // Kept per thread, so hashers are never shared across threads; each run reuses those of the
    // run before.
    thread_local HasherPool hashers;
    hashers.giveAllBack();
    std::unordered_map<GroupKey, Accumulator, GroupKeyHash> groups;
    // Starts at top + 1, so when no row sits in an open hour, the next run scans only new ids.
    qint64 deferredFrom = run.top + 1;
    // Rows arrive in Measure_id order, the order each group's hash runs in.
    auto consider = [&](const Row& r) {
        if (open.contains(r.id))
            return;
        // Rows the previous run already digested: at most its top, in an hour before its cut, and
        // not held open by it.
        const bool coveredBefore = r.id <= run.prevTop && r.hour < prevCut && !prevOpen.contains(r.id);
        if (coveredBefore)
            return;
        // A row in a still-open hour waits; the lowest such id becomes where the next run's scan
        // starts.
        if (r.hour < cut)
            groups[GroupKey{r.probe, r.hour}].add(r, hashers);
        else
            deferredFrom = std::min(deferredFrom, r.id);
    };
    // Rows the run before left open and this one sees closed, wherever they are now,
    // merged into the scan by Measure_id.
    std::vector<Row> released;
    // Only previously open ids outside the scanned range need fetching, since the scan already
    // meets the others; a deleted row is skipped.
    for (qint64 id : run.prevOpen) {
        if (open.contains(id) || (id >= run.rescanFrom && id <= run.top))
            continue;
        std::optional<Row> r;
        if (!fetchRow(c, id, r, error))
            return false;
        if (r)
            released.push_back(std::move(*r));
    }
    std::sort(released.begin(), released.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
    auto next = released.cbegin();
    // Released rows below rescanFrom go before the scan and the rest after it, which keeps each
    // group's hash in Measure_id order.
    for (; next != released.cend() && next->id < run.rescanFrom; ++next)
        consider(*next);
    if (!scanRange(c, run.rescanFrom, run.top, consider, error))
        return false;
    for (; next != released.cend(); ++next)
        consider(*next);
    std::vector<std::pair<const GroupKey, Accumulator>*> sorted;
    sorted.reserve(groups.size());
    for (auto& g : groups)
        sorted.push_back(&g);
    // Sorted by (probe, hour), the order CheckDigestRun's binary search expects and the stored
    // text keeps.
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
        return std::tie(a->first.probe, a->first.hour) < std::tie(b->first.probe, b->first.hour);
    });
    run.entries.reserve(qsizetype(sorted.size()));
    QHash<QByteArrayView, QString> hours; // one text per hour, shared by its entries
    for (auto* g : sorted) {
        const HourKey& h = g->first.hour;
        auto hour = hours.find(QByteArrayView(h.c.data(), h.n));
        if (hour == hours.end())
            hour = hours.insert(QByteArrayView(h.c.data(), h.n), h.text());
        // sha is set for every group, because a group exists only once add has taken a hasher.
        run.entries.append({g->first.probe, *hour, g->second.count, g->second.sha->result().toHex(), g->second.sum,
                            g->second.idSum});
    }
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
    // An empty table makes scalar give -1, stored here as top 0.
    run.top = std::max<qint64>(top, 0);
    run.cut = DigestCutAt(localNow);
    QList<qint64> open(openRows.begin(), openRows.end());
    // A base run has no entries, so hours before its cut are never digested. Its successor rescans
    // from the first row of the cut hour, or from top + 1 when there is none.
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
        // A deleted row drops out of open. A row at or after the cut hour stays open into this
        // run.
        if (r && r->hour >= HourKey::of(run.cut))
            open.append(id);
    }
    std::sort(open.begin(), open.end());
    run.open = open;
    return ComputeDigestRun(c, run, error);
}

// Stores the run text as the new value of an audit record under MeasureDigestAction. This is the
// record LastDigestRun reads back, so the chain continues from it.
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
    // Takes the newest record by Audit_id: SQL Server uses TOP 1, the other engines LIMIT 1.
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
    // A base run has no entries to compare.
    if (recorded.base)
        return true;
    // Recomputes with the recorded bounds, so only changes to the rows that run covered show up.
    DigestRun actual = recorded;
    if (!ComputeDigestRun(c, actual, error))
        return false;
    // Looked up by binary search: a map per run was most of a year's check.
    auto keyLess = [](const DigestEntry* a, const DigestEntry* b) {
        return std::tie(a->probeId, a->hour) < std::tie(b->probeId, b->hour);
    };
    std::vector<const DigestEntry*> now;
    now.reserve(size_t(actual.entries.size()));
    for (const DigestEntry& e : actual.entries)
        now.push_back(&e);
    if (!std::is_sorted(now.begin(), now.end(), keyLess))
        std::sort(now.begin(), now.end(), keyLess);
    std::vector<bool> matched(now.size());
    const DigestEntry none;
    // Returns false only when fetching the located row fails; any difference is appended as a
    // mismatch and the check goes on.
    auto compare = [&](const DigestEntry& was, const DigestEntry& is, int probe, const QString& hour) -> bool {
        if (was.count == is.count && was.sha256 == is.sha256)
            return true;
        DigestMismatch m{probe, hour, was.count, is.count, std::nullopt};
        const quint64 d1 = subMod(is.sum, was.sum), d2 = subMod(is.idSum, was.idSum);
        // Assumes a single differing row: k = d2/d1 mod Prime. Removing the row of id 42 lowers
        // sum by f and idSum by 42·f, so d2 = 42·d1 and k = 42. k is kept only if that row is
        // gone, or present in this sensor-hour when the count did not drop.
        if (d1 != 0 && std::abs(is.count - was.count) <= 1) {
            const quint64 k = mulMod(d2, powMod(d1, Prime - 2));
            std::optional<Row> row;
            if (k > 0 && !fetchRow(c, qint64(k), row, error))
                return false;
            // The located row must be where the difference says: present for a change or
            // an insertion in this sensor's hour, gone for a deletion.
            const bool there = row && row->probe == probe && row->hour == HourKey::of(hour);
            if (k > 0 && (is.count < was.count ? !there : there))
                m.measureId = qint64(k);
        }
        mismatches.append(m);
        return true;
    };
    for (const DigestEntry& was : recorded.entries) {
        if (skipProbes.contains(was.probeId))
            continue;
        const auto it = std::lower_bound(now.begin(), now.end(), &was, keyLess);
        // Found when the lower bound has the same probe and hour.
        const bool found = it != now.end() && !keyLess(&was, *it);
        // A group the recomputation lacks, for instance one whose rows were all deleted, is
        // compared with an empty entry of count 0.
        if (!compare(was, found ? **it : none, was.probeId, was.hour))
            return false;
        if (found)
            matched[size_t(it - now.begin())] = true;
    }
    // Rows in a sensor's hour where the run saw none.
    for (size_t i = 0; i < now.size(); ++i)
        if (!matched[i] && !skipProbes.contains(now[i]->probeId) && !compare(none, *now[i], now[i]->probeId, now[i]->hour))
            return false;
    return true;
}

} // namespace cvx
