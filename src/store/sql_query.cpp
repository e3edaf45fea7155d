/*
 * Runs SQL text with named parameters against a TpSQLConnection. ParseNamedParameters turns each
 * :name into a positional ? once per text change, and SqlStatement keeps the values by lower-case
 * name and binds them in order of use on each run. SqlStatement registers itself as a client of
 * its connection, so a closing connection can drop its query and any prepared statement.
 * TpSQLQuery reads rows, either fetching them all at Open or walking forward once, while
 * TpSQLCommand runs statements without a cursor and finds repeated literal parameter names faster.
 * Both can write the text, the parameter values and the timing to the connection's log.
 */
#include "store/sql_query.h"

#include "platform/time_service.h"
#include "store/sql_private.h"

#include <QSqlField>
#include <QSqlRecord>

namespace cvx {

// ---------------------------------------------------------------- helpers

ParsedSql ParseNamedParameters(const QString& sql)
{
    // Scans once from left to right, copying every character into positional except each :name,
    // which becomes ?. Quoted text and comments are copied whole, so a colon inside them is never
    // taken for a parameter. Example: "select :Id, ':x' where b=:id" gives "select ?, ':x' where
    // b=?", with occurrences Id and id, keys id and id, and names holding only Id.
    ParsedSql out;
    out.positional.reserve(sql.size());
    const int n = sql.size();
    int i = 0;
    // A parameter name must start with a letter or underscore, so :1 or a lone colon is copied as
    // it is.
    auto isIdentStart = [](QChar c) { return c.isLetter() || c == u'_'; };
    auto isIdent = [](QChar c) { return c.isLetterOrNumber() || c == u'_'; };
    while (i < n) {
        const QChar c = sql[i];
        if (c == u'\'' || c == u'"') {
            // Literal or quoted identifier; a doubled quote stays inside.
            const QChar quote = c;
            // Stops on the closing quote and skips a doubled quote as a pair. With no closing
            // quote, j reaches n, the rest of the text is copied and i = n + 1 ends the scan.
            int j = i + 1;
            while (j < n) {
                if (sql[j] == quote) {
                    if (j + 1 < n && sql[j + 1] == quote) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            out.positional += sql.mid(i, j - i + 1);
            i = j + 1;
        } else if (c == u'-' && i + 1 < n && sql[i + 1] == u'-') {
            // Copies up to but not including the newline, which the next pass copies as an
            // ordinary character; without a newline the comment runs to the end.
            int j = sql.indexOf(u'\n', i);
            if (j < 0)
                j = n;
            out.positional += sql.mid(i, j - i);
            i = j;
        } else if (c == u'/' && i + 1 < n && sql[i + 1] == u'*') {
            int j = sql.indexOf(QStringLiteral("*/"), i + 2);
            j = j < 0 ? n : j + 2;
            out.positional += sql.mid(i, j - i);
            i = j;
        } else if (c == u':' && i + 1 < n && sql[i + 1] == u':') {
            // Copied whole so that its second colon is not read as the start of a parameter, as in
            // x::int.
            out.positional += QStringLiteral("::");
            i += 2;
        } else if (c == u':' && i + 1 < n && isIdentStart(sql[i + 1])) {
            int j = i + 1;
            while (j < n && isIdent(sql[j]))
                ++j;
            const QString name = sql.mid(i + 1, j - i - 1);
            out.occurrences.append(name);
            out.occurrenceKeys.append(name.toLower());
            // names keeps one entry per name regardless of case, in the spelling of its first use,
            // while occurrences and occurrenceKeys keep one entry per use, so a name used twice is
            // bound twice.
            bool known = false;
            for (const QString& k : std::as_const(out.names))
                if (k.compare(name, Qt::CaseInsensitive) == 0)
                    known = true;
            if (!known)
                out.names.append(name);
            out.positional += u'?';
            i = j;
        } else {
            out.positional += c;
            ++i;
        }
    }
    return out;
}

namespace {

// "yyyy-MM-dd HH:mm:ss.zzz" without QDateTime::toString's format parsing: every stored
// measurement's time goes through here. Years outside 0..9999 take Qt's own path.
QString DateTimeText(const QDateTime& dt)
{
    const QDate d = dt.date();
    const int year = d.year();
    if (year < 0 || year > 9999)
        return dt.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    const QTime t = dt.time();
    char16_t buf[23];
    // Writes value right to left into the given number of places, padding with zeros: put(11, 9,
    // 2) stores '0' and then '9'. The year check above keeps the year within four digits.
    auto put = [&buf](int at, int value, int digits) {
        for (int k = digits - 1; k >= 0; --k, value /= 10)
            buf[at + k] = char16_t(u'0' + value % 10);
    };
    put(0, year, 4);
    buf[4] = u'-';
    put(5, d.month(), 2);
    buf[7] = u'-';
    put(8, d.day(), 2);
    buf[10] = u' ';
    put(11, t.hour(), 2);
    buf[13] = u':';
    put(14, t.minute(), 2);
    buf[16] = u':';
    put(17, t.second(), 2);
    buf[19] = u'.';
    put(20, t.msec(), 3);
    // The steps above fill all 23 places, so the whole buffer is the text.
    return QString(reinterpret_cast<const QChar*>(buf), 23);
}

} // namespace

// Turns a value into what is bound to a placeholder. Dates and times become text in fixed formats,
// an invalid one becomes null, a bool becomes 1 or 0, and a null string becomes an empty string,
// so binding SQL NULL takes an invalid QVariant. Other types pass unchanged.
QVariant BindableValue(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::QDateTime: {
        const QDateTime dt = v.toDateTime();
        return dt.isValid() ? QVariant(DateTimeText(dt)) : QVariant();
    }
    case QMetaType::QDate: {
        const QDate d = v.toDate();
        return d.isValid() ? QVariant(d.toString(QStringLiteral("yyyy-MM-dd"))) : QVariant();
    }
    case QMetaType::QTime: {
        const QTime t = v.toTime();
        return t.isValid() ? QVariant(t.toString(QStringLiteral("HH:mm:ss.zzz"))) : QVariant();
    }
    case QMetaType::Bool:
        return QVariant(v.toBool() ? 1 : 0);
    case QMetaType::QString:
        return v.toString().isNull() ? QVariant(QStringLiteral("")) : v;
    default:
        return v;
    }
}

// Whether the connection writes no line for a statement with this text, whatever its
// parameters: no SQL log, or a filter line occurs in the text itself.
bool SqlLogSkips(const TpSQLConnection& c, const QString& text)
{
    if (c.SQLLoggingDisabled || !c.LogWriter())
        return true;
    // Each filter line is matched case-sensitively as a substring of the statement text alone.
    for (const QString& line : c.FilterLines())
        if (text.contains(line))
            return true;
    return false;
}

// Value text for log lines: null and invalid values give empty text, and dates and times are shown
// to the second, a date at the start of its day and a time on the fixed base date below.
QString DumpText(const QVariant& v)
{
    if (!v.isValid() || v.isNull())
        return QString();
    switch (v.typeId()) {
    case QMetaType::QDateTime:
        return v.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    case QMetaType::QDate:
        return v.toDate().startOfDay().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    case QMetaType::QTime:
        return QDateTime(QDate(1899, 12, 30), v.toTime()).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    default:
        return v.toString();
    }
}

// Writes each pair as name="text" followed by a comma and a space, then chops the last separator:
// (a, 1) and (b, null) give a="1", b="".
QString RenderNameValues(const QList<QPair<QString, QVariant>>& items)
{
    QString out;
    for (const auto& [name, value] : items) {
        out += name;
        out += QStringLiteral("=\"");
        out += DumpText(value);
        out += QStringLiteral("\", ");
    }
    if (!out.isEmpty())
        out.chop(2);
    return out;
}

// ---------------------------------------------------------------- private state

struct SqlStatementPrivate final : SqlClient {
    SqlStatement* owner = nullptr;
    TpSQLConnection* conn = nullptr;
    QString text;
    // Rebuilt by setText; run prepares its positional text and binds by its occurrenceKeys.
    ParsedSql parsed;
    QMap<QString, QVariant> values; // lower-case name -> value
    // Names a caller set parameters by, as it wrote them (its literals' text stays where
    // it is), with their values' places in the map; valid while the map is not replaced.
    std::vector<std::pair<const QChar*, QVariant*>> setBy;
    QSqlQuery q;
    // True only while q holds a prepared text with placeholders; statements without parameters
    // never set it and get a new QSqlQuery on every run.
    bool prepared = false;
    // The forward-only mode q was built with; run rebuilds q when a call asks for the other mode.
    bool forwardOnly = false;
    bool active = false;
    bool eof = true;
    // Cursor state kept by TpSQLQuery: row is the zero-based current row or -1 before the first,
    // and eof is true when there is no current row.
    int row = -1;
    // Millisecond tick taken by Open before the run, used for the elapsed time in its log line.
    qint64 openStart = 0;
    qint64 rowsAffected = 0;
    QString lastError;
    QString lastErrorCode;

    // Drops the query and any prepared statement, so the next run prepares again on a fresh query,
    // and leaves the cursor with no row.
    void connectionClosing() override
    {
        q = QSqlQuery();
        prepared = false;
        active = false;
        eof = true;
        row = -1;
    }
    // Also forgets the connection, so later runs report Not connected instead of using it.
    void connectionGone() override
    {
        connectionClosing();
        conn = nullptr;
    }
    // Moves the registration from the old connection's client set to the new one, dropping the old
    // query first. Attaching the same connection does nothing, and null only deregisters.
    void attach(TpSQLConnection* c)
    {
        if (conn == c)
            return;
        if (conn) {
            connectionClosing();
            conn->d()->clients.remove(this);
        }
        conn = c;
        if (conn)
            conn->d()->clients.insert(this);
    }
};

// ---------------------------------------------------------------- SqlStatement

SqlStatement::SqlStatement(TpSQLConnection* connection) : d_(std::make_unique<SqlStatementPrivate>())
{
    d_->owner = this;
    d_->attach(connection);
}

// Deregisters, so the connection's client set no longer holds this statement.
SqlStatement::~SqlStatement() { d_->attach(nullptr); }

TpSQLConnection* SqlStatement::Connection() const { return d_->conn; }
void SqlStatement::SetConnection(TpSQLConnection* connection) { d_->attach(connection); }

void SqlStatement::setText(const QString& text)
{
    // The same text keeps everything, including a prepared query.
    if (text == d_->text)
        return;
    d_->connectionClosing();
    d_->text = text;
    d_->parsed = ParseNamedParameters(text);
    // Values of parameters the new text still names are kept.
    QMap<QString, QVariant> kept;
    for (const QString& n : std::as_const(d_->parsed.names)) {
        const QString key = n.toLower();
        kept.insert(key, d_->values.value(key));
    }
    d_->values = kept;
    // setBy pointed into the map just replaced, so its entries are void. Every name of the new
    // text now has an entry, invalid unless it carried a value over, so HasParam is true for
    // exactly those names.
    d_->setBy.clear();
}

const QString& SqlStatement::text() const { return d_->text; }

QStringList SqlStatement::ParamNames() const { return d_->parsed.names; }

bool SqlStatement::HasParam(const QString& name) const { return d_->values.contains(name.toLower()); }

// An unknown name gives an invalid QVariant, as does a known name that was never set.
QVariant SqlStatement::Param(const QString& name) const { return d_->values.value(name.toLower()); }

// Keeps every name, so HasParam and SetParam still accept them; only the values become invalid.
void SqlStatement::ClearParams()
{
    for (auto it = d_->values.begin(); it != d_->values.end(); ++it)
        it.value() = QVariant();
}

// Inserts the name when it is absent; TpSQLQuery::SetParam checks HasParam first so that only the
// text's names are kept.
void SqlStatement::setParamValue(const QString& name, const QVariant& value)
{
    d_->values[name.toLower()] = value;
}

// Log suffix with each parameter in the order of its first use and its current value, such as "
// [a="1"]"; it is empty when the text has no parameters.
QString SqlStatement::ParamDump() const
{
    if (d_->parsed.names.isEmpty())
        return QString();
    QList<QPair<QString, QVariant>> items;
    for (const QString& n : std::as_const(d_->parsed.names))
        items.append({n, d_->values.value(n.toLower())});
    return QStringLiteral(" [") + RenderNameValues(items) + u']';
}

QString SqlStatement::LastError() const { return d_->lastError; }
QString SqlStatement::LastErrorCode() const { return d_->lastErrorCode; }

// Runs the current text once with the current values, preparing only when needed, and keeps the
// error text and native code for LastError and LastErrorCode.
bool SqlStatement::run(bool forwardOnly)
{
    d_->lastError.clear();
    d_->lastErrorCode.clear();
    TpSQLConnection* c = d_->conn;
    if (!c || !c->Connected()) {
        d_->lastError = QStringLiteral("Not connected");
        return false;
    }
    // The barrier is skipped when BypassBarrier is set; the connection is checked again
    // afterwards, so a lost connection after the barrier fails the same way as before it.
    if (!BypassBarrier)
        c->RunStatementBarrier();
    if (!c->Connected()) {
        d_->lastError = QStringLiteral("Not connected");
        return false;
    }
    const bool withParams = !d_->parsed.occurrences.isEmpty();
    // A prepared query is reused across runs while the mode stays the same; a change of mode
    // builds a new query on the connection's database.
    if (!d_->prepared || d_->forwardOnly != forwardOnly) {
        d_->q = QSqlQuery(c->d()->db);
        d_->q.setForwardOnly(forwardOnly);
        d_->forwardOnly = forwardOnly;
        if (withParams) {
            if (!d_->q.prepare(d_->parsed.positional)) {
                d_->lastError = SqlErrorText(d_->q.lastError());
                d_->lastErrorCode = d_->q.lastError().nativeErrorCode();
                // The failed query is dropped and prepared stays false, so the next run prepares
                // again.
                d_->q = QSqlQuery();
                return false;
            }
            d_->prepared = true;
        }
    }
    bool ok;
    if (withParams) {
        // Binds by position, one value per use, each looked up by its lower-case key, so a name
        // that was never set binds as an invalid QVariant, that is, NULL.
        for (int i = 0; i < d_->parsed.occurrences.size(); ++i)
            d_->q.bindValue(i, BindableValue(d_->values.value(d_->parsed.occurrenceKeys[i])));
        ok = d_->q.exec();
    } else {
        // Text without parameters runs as written, each time on the new query built above.
        ok = d_->q.exec(d_->text);
    }
    if (!ok) {
        d_->lastError = SqlErrorText(d_->q.lastError());
        d_->lastErrorCode = d_->q.lastError().nativeErrorCode();
        // A failed statement may leave a server's prepared statement unusable.
        d_->prepared = false;
        d_->q = QSqlQuery();
        d_->rowsAffected = 0;
        return false;
    }
    // Kept for ExecSQL, Execute and RowsAffected.
    d_->rowsAffected = d_->q.numRowsAffected();
    return true;
}

// ---------------------------------------------------------------- TpSQLQuery

TpSQLQuery::TpSQLQuery(TpSQLConnection* connection, const QString& sql) : SqlStatement(connection)
{
    setText(sql);
}

TpSQLQuery::~TpSQLQuery() = default;

void TpSQLQuery::SetSQL(const QString& sql) { setText(sql); }

void TpSQLQuery::SetParam(const QString& name, const QVariant& value)
{
    if (HasParam(name))
        setParamValue(name, value);
}

// Runs the statement and leaves the cursor on the first row, or at eof with row -1 when there is
// none. On failure the error text goes to error. When logged, the text and parameters are written
// before the run, and the elapsed time and the first row's fields after it.
bool TpSQLQuery::Open(QString* error)
{
    TpSQLConnection* c = d_->conn;
    d_->active = false;
    d_->eof = true;
    d_->row = -1;
    // Without a connection no tick is taken, and run then fails with Not connected.
    d_->openStart = c ? c->Time().tickMs() : 0;
    const bool log = Logged && c;
    if (log)
        c->WriteLogLine(text() + ParamDump());
    if (!run(ForwardOnly)) {
        if (error)
            *error = d_->lastError;
        return false;
    }
    d_->active = true;
    if (!ForwardOnly) {
        // Fetch every row now (a static cursor): on the local file an unfinished
        // statement would hold its read snapshot open, hiding later writes of other
        // connections and keeping the write-ahead log from being checkpointed.
        d_->q.last();
        d_->eof = !d_->q.first();
    } else {
        d_->eof = !d_->q.next();
    }
    // row counts from zero here, and Next increments it.
    d_->row = d_->eof ? -1 : 0;
    if (log) {
        const qint64 elapsed = c->Time().tickMs() - d_->openStart;
        // Runs of a second or more are flagged with an exclamation mark, and the number is padded
        // to five characters, so 42 ms is written as 42 and three spaces.
        const QString marker = elapsed < 1000 ? QStringLiteral(" T") : QStringLiteral("!T");
        c->WriteLogLine(QStringLiteral(" %1=%2 %3")
                            .arg(marker, QString::number(qMax<qint64>(0, elapsed)).leftJustified(5), FieldDump()),
                        text());
    }
    return true;
}

// Runs forward-only with no cursor to read: active stays false, so Next and Value give nothing
// afterwards. Unlike Open it writes no log line, and rowsAffected gets 0 on failure.
bool TpSQLQuery::ExecSQL(qint64* rowsAffected, QString* error)
{
    d_->active = false;
    const bool ok = run(true);
    if (!ok && error)
        *error = d_->lastError;
    if (rowsAffected)
        *rowsAffected = ok ? d_->rowsAffected : 0;
    return ok;
}

// Ends reading and releases the result but leaves prepared set, so a later Open reuses the
// prepared query.
void TpSQLQuery::Close()
{
    d_->active = false;
    d_->eof = true;
    d_->row = -1;
    if (d_->q.isActive())
        d_->q.finish();
}

bool TpSQLQuery::Active() const { return d_->active; }

bool TpSQLQuery::Requery(QString* error)
{
    Close();
    return Open(error);
}

bool TpSQLQuery::Eof() const { return d_->eof; }
// Empty when inactive or when Open found no first row. After Next runs past the last row, eof is
// true but row is not -1, so a query that had rows is not empty.
bool TpSQLQuery::IsEmpty() const { return !d_->active || (d_->eof && d_->row < 0); }

bool TpSQLQuery::Next()
{
    // Once at eof, further calls return false without touching the query.
    if (!d_->active || d_->eof)
        return false;
    if (d_->q.next()) {
        ++d_->row;
        return true;
    }
    d_->eof = true;
    // A one-way read ends its statement with its last row.
    if (ForwardOnly)
        d_->q.finish();
    return false;
}

bool TpSQLQuery::First()
{
    if (!d_->active)
        return false;
    // A one-way cursor cannot go back, so the statement runs again, and the result tells whether
    // it ran, not whether a row came back.
    if (ForwardOnly)
        return Open();
    d_->eof = !d_->q.first();
    d_->row = d_->eof ? -1 : 0;
    return !d_->eof;
}

// Gives -1 at eof even though row still holds the last index reached.
int TpSQLQuery::RecNo() const { return d_->eof ? -1 : d_->row; }

bool TpSQLQuery::Seek(int row)
{
    if (!d_->active || ForwardOnly || row < 0)
        return false;
    // A row past the end leaves row and eof as they were.
    if (!d_->q.seek(row))
        return false;
    d_->row = row;
    d_->eof = false;
    return true;
}

bool TpSQLQuery::Locate(const QString& field, const QVariant& value)
{
    if (!d_->active || ForwardOnly)
        return false;
    const int idx = FieldIndex(field);
    if (idx < 0)
        return false;
    const int keep = d_->row;
    const bool textual = value.typeId() == QMetaType::QString;
    for (bool more = d_->q.first(); more; more = d_->q.next()) {
        const QVariant v = d_->q.value(idx);
        const bool equal = textual ? v.toString() == value.toString()
                                   : (!v.isNull() && v.toDouble() == value.toDouble());
        if (equal) {
            d_->row = d_->q.at();
            d_->eof = false;
            return true;
        }
    }
    if (keep >= 0)
        d_->q.seek(keep);
    d_->row = keep;
    d_->eof = keep < 0;
    return false;
}

// Before any run the record is empty and the count is 0.
int TpSQLQuery::FieldCount() const { return d_->q.record().count(); }

QStringList TpSQLQuery::FieldNames() const
{
    QStringList out;
    const QSqlRecord r = d_->q.record();
    for (int i = 0; i < r.count(); ++i)
        out.append(r.fieldName(i));
    return out;
}

int TpSQLQuery::FieldIndex(const QString& name) const { return d_->q.record().indexOf(name); }

// No current row gives an invalid QVariant.
QVariant TpSQLQuery::Value(int index) const
{
    if (!d_->active || d_->eof)
        return QVariant();
    return d_->q.value(index);
}

QVariant TpSQLQuery::Value(const QString& field) const
{
    const int idx = FieldIndex(field);
    return idx < 0 ? QVariant() : Value(idx);
}

QString TpSQLQuery::AsString(const QString& field) const { return Value(field).toString(); }

// Tries an integer first, then a number cut toward zero, so the text "3.7" gives 3; a missing
// field, no current row or text that is not a number gives defaultValue.
qint64 TpSQLQuery::AsInteger(const QString& field, qint64 defaultValue) const
{
    bool ok = false;
    const QVariant v = Value(field);
    const qint64 r = v.toLongLong(&ok);
    if (ok)
        return r;
    const double dbl = v.toDouble(&ok);
    return ok ? qint64(dbl) : defaultValue;
}

double TpSQLQuery::AsFloat(const QString& field, double defaultValue) const
{
    bool ok = false;
    const double r = Value(field).toDouble(&ok);
    return ok ? r : defaultValue;
}

// A QDateTime value is returned as it is. Text is parsed as ISO 8601 with milliseconds first, then
// without them, and anything else gives an invalid QDateTime.
QDateTime TpSQLQuery::AsDateTime(const QString& field) const
{
    const QVariant v = Value(field);
    if (v.typeId() == QMetaType::QDateTime)
        return v.toDateTime();
    QString s = v.toString().trimmed();
    QDateTime dt = QDateTime::fromString(s, Qt::ISODateWithMs);
    if (!dt.isValid())
        dt = QDateTime::fromString(s, Qt::ISODate);
    return dt;
}

// Text that reads as a number is true when it is not zero, so "0.0" is false; other text is true
// only for "true" in any case. Values that are not text use QVariant::toBool.
bool TpSQLQuery::AsBoolean(const QString& field) const
{
    const QVariant v = Value(field);
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString().trimmed();
        bool ok = false;
        const double n = s.toDouble(&ok);
        return ok ? n != 0 : s.compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0;
    }
    return v.toBool();
}

// Values are read through Value, so at eof every field shows empty text; a query with no fields
// gives [empty].
QString TpSQLQuery::FieldDump() const
{
    const QSqlRecord r = d_->q.record();
    if (r.isEmpty())
        return QStringLiteral("[empty]");
    QList<QPair<QString, QVariant>> items;
    for (int i = 0; i < r.count(); ++i)
        items.append({r.fieldName(i), Value(i)});
    return u'[' + RenderNameValues(items) + u']';
}

qint64 TpSQLQuery::OpenStartTick() const { return d_->openStart; }
qint64 TpSQLQuery::RowsAffected() const { return d_->rowsAffected; }

int TpSQLQuery::AddChangeObserver(std::function<void(bool)> observer)
{
    // Each call takes the next handle value, and handles are not reused.
    const int h = nextObserver_++;
    observers_[h] = std::move(observer);
    return h;
}

void TpSQLQuery::RemoveChangeObserver(int handle) { observers_.erase(handle); }

void TpSQLQuery::NotifyChange(bool aboutToChange)
{
    // Calls a copy of the map, so an observer may add or remove observers during the call without
    // disturbing the loop; one removed during the loop still gets this notification.
    const auto copy = observers_;
    for (const auto& [h, fn] : copy)
        fn(aboutToChange);
}

// ---------------------------------------------------------------- TpSQLCommand

TpSQLCommand::TpSQLCommand(TpSQLConnection* connection, const QString& commandText) : SqlStatement(connection)
{
    setText(commandText);
}

TpSQLCommand::~TpSQLCommand() = default;

void TpSQLCommand::SetCommandText(const QString& text) { setText(text); }

// Sets a parameter the text names and throws SqlMisuse for any other name. It tries remembered
// literals first, by pointer identity, and then searches the map: up to 16 entries by a
// case-insensitive compare with the lower-case keys, and above that by the name as given and then
// lower-cased.
void TpSQLCommand::SetParam(const QString& name, const QVariant& value)
{
    // Found without making a lower-case copy of the name: the measurement writer sets
    // five parameters per row, by the same literals each time.
    for (const auto& [text, slot] : d_->setBy)
        if (text == name.constData()) {
            *slot = value;
            return;
        }
    auto it = d_->values.end();
    if (d_->values.size() <= 16) {
        for (auto i = d_->values.begin(); i != d_->values.end(); ++i)
            if (i.key().compare(name, Qt::CaseInsensitive) == 0) {
                it = i;
                break;
            }
    } else {
        it = d_->values.find(name);
        if (it == d_->values.end())
            it = d_->values.find(name.toLower());
    }
    if (it == d_->values.end())
        throw SqlMisuse("Parameter not found: " + name.toStdString());
    it.value() = value;
    // Only names whose text lives as long as the program (literals) are remembered.
    if (!name.data_ptr().isMutable() && d_->setBy.size() < 16)
        d_->setBy.emplace_back(name.constData(), &it.value());
}

bool TpSQLCommand::Execute(qint64* rowsAffected, QString* error)
{
    TpSQLConnection* c = d_->conn;
    // A statement whose text a filter line already matches is skipped before its
    // parameters are formatted (the measurement writes run thousands of times a second).
    if (Logged && c && !SqlLogSkips(*c, text()))
        c->WriteLogLine(text() + ParamDump());
    // Always forward-only; rowsAffected gets 0 on failure.
    const bool ok = run(true);
    if (!ok && error)
        *error = d_->lastError;
    if (rowsAffected)
        *rowsAffected = ok ? d_->rowsAffected : 0;
    return ok;
}

// Gives the first column of the first row of a select just run, stepping onto that row when the
// cursor has not moved yet; a statement that is not a select, or one with no rows, gives an
// invalid QVariant.
QVariant TpSQLCommand::ReturnedValue() const
{
    if (!d_->q.isActive() || !d_->q.isSelect())
        return QVariant();
    if (d_->q.at() < 0 && !d_->q.next())
        return QVariant();
    return d_->q.value(0);
}

// After a failed run has dropped q, this gives what a fresh query reports.
QVariant TpSQLCommand::LastInsertId() const { return d_->q.lastInsertId(); }

} // namespace cvx
