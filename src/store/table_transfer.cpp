/*
 * Moves and compares table rows between connections. It lists the configuration tables in copy
 * order, copies one table's rows through an insert matched to the target's columns, and moves
 * PostgreSQL serial sequences past the copied ids. For comparison, CanonicalText and
 * CanonicalValue give one text per value, RowHash hashes one row's texts, and ChecksumTable and
 * CopyLineHash feed it from a query or from a COPY text line, so the same data from different
 * engines hashes alike.
 */
#include "store/table_transfer.h"

#include "store/sql_connection.h"
#include "store/sql_ops.h"
#include "store/sql_query.h"

#include <QDateTime>

#include <cmath>

namespace cvx {

const QStringList& ConfigurationTables()
{
    // Migration copies in this order and deletes in reverse.
    static const QStringList tables = {
        QStringLiteral("Measure_type_code_to_string"), QStringLiteral("Measure_type_precisions"),
        QStringLiteral("Protocol_type_code_to_string"), QStringLiteral("Sensor_type_code_to_string"),
        QStringLiteral("Server_type_code_to_string"),   QStringLiteral("Task_type_code_to_string"),
        QStringLiteral("Treshold_type_code_to_string"), QStringLiteral("Probe_type"),
        QStringLiteral("Probe"),                        QStringLiteral("Global_settings"),
        QStringLiteral("Threshold"),                    QStringLiteral("Task"),
        QStringLiteral("Event"),                        QStringLiteral("Grafikonok"),
    };
    return tables;
}

QStringList TableColumns(TpSQLConnection& c, const QString& table, QString* error)
{
    // The condition is false for every row, so no rows come back but the column names still do.
    // They are lower-cased for comparison, and any failure gives an empty list.
    auto q = NewPlainQuery(c, QStringLiteral("select * from %1 where 1=0").arg(table));
    QString err;
    if (!q->Open(&err)) {
        if (error)
            *error = err;
        return {};
    }
    QStringList out;
    for (const QString& n : q->FieldNames())
        out << n.toLower();
    return out;
}

TableCopyOutcome CopyTableRows(TpSQLConnection& source, TpSQLConnection& target, const QString& table,
                               const std::function<void(const QString& error)>& onInsertError,
                               const QString& condition)
{
    TableCopyOutcome out;
    auto src = source.NewQuery(condition.isEmpty()
                                   ? QStringLiteral("select * from %1").arg(table)
                                   : QStringLiteral("select * from %1 where %2").arg(table, condition));
    // One pass is enough, and a one-way read does not fetch every row at Open.
    src->ForwardOnly = true;
    if (!src->Open(&out.error))
        return out;
    out.sourceRead = true;

    // Source field i goes to the target column of the same name (case aside); columns
    // only one side has (the server's code tables carry an extra key) stay out.
    const QStringList sourceFields = src->FieldNames();
    const QStringList targetColumns = TableColumns(target, table);
    QList<int> fieldIndex;
    QStringList names;
    for (int i = 0; i < sourceFields.size(); ++i) {
        const QString lower = sourceFields[i].toLower();
        // When the target's columns could not be read, every source field is copied under its own
        // name.
        if (!targetColumns.isEmpty() && !targetColumns.contains(lower))
            continue;
        fieldIndex << i;
        names << SqlIdentifier(targetColumns.isEmpty() ? sourceFields[i] : lower);
    }
    QStringList params;
    // Placeholders are numbered by kept field, so :p0 takes the first copied field whatever its
    // index in the source.
    for (int k = 0; k < fieldIndex.size(); ++k)
        params << QStringLiteral(":p%1").arg(k);
    auto insert = target.NewCommand(QStringLiteral("insert into %1 (%2) values (%3)")
                                        .arg(table, names.join(QStringLiteral(", ")), params.join(QStringLiteral(", "))));
    // Open already stands on the first row, so the loop starts there; a failed insert is counted
    // and reported, and the copy goes on.
    for (; !src->Eof(); src->Next()) {
        ++out.sourceRows;
        for (int k = 0; k < fieldIndex.size(); ++k) {
            const QVariant v = src->Value(fieldIndex[k]);
            // A null stays null (a bound null text would otherwise arrive empty).
            insert->SetParam(QStringLiteral("p%1").arg(k), v.isNull() ? QVariant() : v);
        }
        QString err;
        if (!insert->Execute(nullptr, &err)) {
            ++out.failedRows;
            if (onInsertError)
                onInsertError(err);
        }
    }
    return out;
}

bool SetSequencesPastIds(TpSQLConnection& target, const QString& table, QString* error)
{
    // Other engines report success without a query.
    if (target.Engine() != DbEngine::PostgreSql)
        return true;
    // :t is used twice and bound at both places; the lookup takes the lower-cased table name.
    auto cols = NewPlainQuery(target, QStringLiteral(
        "select a.attname from pg_attribute a where a.attrelid = to_regclass(:t) and a.attnum > 0 "
        "and not a.attisdropped and pg_get_serial_sequence(:t, a.attname) is not null"));
    cols->SetParam(QStringLiteral("t"), table.toLower());
    QString err;
    if (!cols->Open(&err)) {
        if (error)
            *error = err;
        return false;
    }
    QStringList serial;
    for (; !cols->Eof(); cols->Next())
        serial << cols->Value(0).toString();
    // Ends this read before the setval queries run on the same connection.
    cols->Close();
    for (const QString& col : serial) {
        // setval with false makes the next generated value exactly the one given: a highest id of
        // 41 gives 42 next, and an empty table gives 1.
        auto set = NewPlainQuery(target, QStringLiteral(
            "select setval(pg_get_serial_sequence(:t, :c), coalesce((select max(%1) from %2), 0) + 1, false)")
                                              .arg(SqlIdentifier(col), table));
        set->SetParam(QStringLiteral("t"), table.toLower());
        set->SetParam(QStringLiteral("c"), col);
        if (!set->Open(&err)) {
            if (error)
                *error = err;
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- comparison

namespace {

// Whole numbers smaller than 9e15 print as integers, so 3.0 gives 3 and matches an integer column
// holding 3. Other values print with 17 significant digits, so 0.1 gives 0.10000000000000001.
QString formatDouble(double d)
{
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15)
        return QString::number(qint64(d));
    return QString::number(d, 'g', 17);
}

} // namespace

QString CanonicalText(const QString& text)
{
    // Trailing spaces are dropped, and the date-time check ignores them.
    qsizetype n = text.size();
    while (n > 0 && text.at(n - 1) == u' ')
        --n;
    // "yyyy-MM-dd HH:mm:ss" (or with "T"), optionally with 1 to 9 fraction digits: the
    // date-time as every engine writes it, to the millisecond.
    const QChar* c = text.constData();
    auto digits = [c](qsizetype from, qsizetype count) {
        for (qsizetype i = from; i < from + count; ++i)
            if (c[i] < u'0' || c[i] > u'9')
                return false;
        return true;
    };
    const bool dateTime = n >= 19 && n <= 29 && digits(0, 4) && c[4] == u'-' && digits(5, 2) && c[7] == u'-'
        && digits(8, 2) && (c[10] == u' ' || c[10] == u'T') && digits(11, 2) && c[13] == u':' && digits(14, 2)
        && c[16] == u':' && digits(17, 2) && (n == 19 || (n >= 21 && c[19] == u'.' && digits(20, n - 20)));
    if (!dateTime)
        return n == text.size() ? text : text.left(n);
    if (n == 23 && c[10] == u' ')
        return text.left(n);
    // Normalises to a space separator and exactly three fraction digits, cutting or padding: a
    // time of 10:20:30.123456 becomes 10:20:30.123, 10:20:30.5 becomes 10:20:30.500, and no
    // fraction gives .000.
    QString out = text.left(19);
    out[10] = u' ';
    out += u'.';
    for (qsizetype i = 20; i < 23; ++i)
        out += i < n ? c[i] : u'0';
    return out;
}

QString CanonicalValue(const QVariant& value)
{
    // A fixed marker that differs from the empty text.
    if (value.isNull())
        return QStringLiteral("\x01N");
    // Integers of any width and sign give plain decimal text, so the same number read as int, long
    // long or text gives one string. A date gets midnight with milliseconds, the same form a
    // date-time takes.
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::Long:
    case QMetaType::LongLong:
        return QString::number(value.toLongLong());
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::UChar:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        return QString::number(value.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return formatDouble(value.toDouble());
    case QMetaType::QDateTime:
        return value.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    case QMetaType::QDate:
        return value.toDate().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" 00:00:00.000");
    case QMetaType::QByteArray:
        return QString::fromLatin1(value.toByteArray().toHex());
    default:
        return CanonicalText(value.toString());
    }
}

quint64 RowHash(const QStringList& canonicalValues)
{
    // FNV-1a over the values and their separators, then a final mix so that the sum of
    // many row hashes keeps every bit in play.
    quint64 h = 0xcbf29ce484222325ULL;
    // Each UTF-16 unit goes in as two bytes, low byte first.
    auto feed = [&h](char16_t c) {
        h ^= quint64(c & 0xff);
        h *= 0x100000001b3ULL;
        h ^= quint64(c >> 8);
        h *= 0x100000001b3ULL;
    };
    for (const QString& v : canonicalValues) {
        for (QChar c : v)
            feed(c.unicode());
        // The separator after each value keeps [ab, c] and [a, bc] apart.
        feed(0x1f);
    }
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return h;
}

namespace {

// The canonical text of one field of COPY's text format.
QString copyField(QByteArrayView raw)
{
    // COPY writes a null as a backslash and N, which canonicalises like a null read through a
    // query.
    if (raw == "\\N")
        return CanonicalValue(QVariant());
    if (!raw.contains('\\'))
        return CanonicalText(QString::fromUtf8(raw));
    QByteArray out;
    out.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        char c = raw.at(i);
        if (c == '\\' && i + 1 < raw.size()) {
            const char e = raw.at(++i);
            // Escapes for control characters become those characters, and any other character
            // after a backslash stands for itself, so a doubled backslash gives one; a backslash
            // at the very end is kept.
            c = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'b' ? '\b' : e == 'f' ? '\f'
                : e == 'v' ? '\v' : e;
        }
        out.append(c);
    }
    return CanonicalText(QString::fromUtf8(out));
}

} // namespace

// Splits on every tab, so an empty line gives one empty field and a trailing tab adds one. The
// line must not hold its line ending, or it would become part of the last field.
quint64 CopyLineHash(QByteArrayView line)
{
    QStringList values;
    qsizetype from = 0;
    for (;;) {
        const qsizetype tab = line.indexOf('\t', from);
        const qsizetype end = tab < 0 ? line.size() : tab;
        values << copyField(line.sliced(from, end - from));
        if (tab < 0)
            break;
        from = tab + 1;
    }
    return RowHash(values);
}

// Reads the given columns and adds one RowHash per row. Each entry of params is set by name and
// dropped when the condition does not use it, and out is written only when the read succeeds.
bool ChecksumTable(TpSQLConnection& c, const QString& table, const QStringList& columns, TableChecksum* out,
                   QString* error, const QString& condition, const QList<QPair<QString, QVariant>>& params)
{
    QStringList quoted;
    for (const QString& col : columns)
        quoted << SqlIdentifier(col);
    QString sql = QStringLiteral("select %1 from %2").arg(quoted.join(QStringLiteral(", ")), table);
    if (!condition.isEmpty())
        sql += QStringLiteral(" where ") + condition;
    auto q = NewPlainQuery(c, sql);
    q->ForwardOnly = true;
    for (const auto& p : params)
        q->SetParam(p.first, p.second);
    QString err;
    if (!q->Open(&err)) {
        if (error)
            *error = err;
        return false;
    }
    TableChecksum sum;
    QStringList values;
    for (; !q->Eof(); q->Next()) {
        values.clear();
        for (int i = 0; i < columns.size(); ++i)
            values << CanonicalValue(q->Value(i));
        sum.add(RowHash(values));
    }
    *out = sum;
    return true;
}

} // namespace cvx
