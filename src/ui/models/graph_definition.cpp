/*
 * Reads, writes and deletes rows of table grafikonok as TGraphProperties, and converts the values
 * the graph set-up works with: comma text of ids and colours, day numbers and epoch seconds.
 * LoadGraphDefinitions fills one TGraphProperties per row. StoreGraphDefinition first makes sure a
 * row exists, then overwrites all stored columns in one update. CountGraphRows builds its
 * statement with GraphCountSql and binds the numbered placeholders itself, so both must use the
 * same pid and mtc prefixes.
 */
#include "graph_definition.h"

#include "shell/catalogue.h"
#include "shell/logs.h"
#include "store/measure_reader.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"

#include <QStringList>

#include <cmath>

namespace cvx {

namespace {

const QDate DayZero(1899, 12, 30);

// Gives -1 when the value is NULL or not numeric, so unset axis fields load as the -1 that
// TGraphProperties treats as not set.
double nullable(const QVariant& v)
{
    bool ok = false;
    const double d = v.toDouble(&ok);
    return (v.isNull() || !ok) ? -1.0 : d;
}

// Builds n numbered placeholders, e.g. prefix pid and n 3 give ":pid0,:pid1,:pid2".
QString idList(const QString& prefix, int n)
{
    QStringList p;
    for (int i = 0; i < n; ++i)
        p.append(QStringLiteral(":%1%2").arg(prefix).arg(i));
    // An empty list would be a syntax error; no id or type is -1.
    return p.isEmpty() ? QStringLiteral("-1") : p.join(QLatin1Char(','));
}

} // namespace

// Covers the 16 hours before now; ID stays 0, so the first store inserts a row.
TGraphProperties TGraphProperties::New(const QDateTime& now)
{
    TGraphProperties p;
    p.Nev = Msg("labNewGraph");
    p.KezdoDatum = now.addSecs(-16 * 3600);
    p.VegDatum = now;
    return p;
}

QList<int> TGraphProperties::SensorIds() const { return ParseCommaInts(Szenzorok); }
QList<int> TGraphProperties::MeasureTypes() const { return ParseCommaInts(Merestipusok); }

// Each entry may carry a $ or 0x prefix, e.g. " $00FF0000" gives 0x00FF0000 and "0xff" gives 255.
// Bad entries are dropped rather than kept as placeholders, so the colours after one move up a
// channel.
QList<quint32> TGraphProperties::Colors() const
{
    QList<quint32> out;
    for (QString part : ChannelColors.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        part = part.trimmed();
        if (part.startsWith(QLatin1Char('$')))
            part.remove(0, 1);
        else if (part.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
            part.remove(0, 2);
        bool ok = false;
        const quint32 c = part.toUInt(&ok, 16);
        if (ok)
            out.append(c);
    }
    return out;
}

QString CommaText(const QList<int>& values)
{
    QStringList parts;
    for (int v : values)
        parts.append(QString::number(v));
    return parts.join(QLatin1Char(','));
}

// Entries that are not integers are skipped, e.g. "3, x,7" gives 3 and 7.
QList<int> ParseCommaInts(const QString& text)
{
    QList<int> out;
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int v = part.trimmed().toInt(&ok);
        if (ok)
            out.append(v);
    }
    return out;
}

// Eight upper-case hexadecimal digits with leading zeros, e.g. 255 gives "000000FF", which Colors
// reads back.
QString ColorCommaText(const QList<quint32>& colors)
{
    QStringList parts;
    for (quint32 c : colors)
        parts.append(QStringLiteral("%1").arg(c, 8, 16, QLatin1Char('0')).toUpper());
    return parts.join(QLatin1Char(','));
}

// Whole local days since DayZero plus the fraction of the day, e.g. local 1900-01-01 12:00 gives 2
// + 0.5 = 2.5.
double DayNumberOf(const QDateTime& t)
{
    const QDateTime local = t.toLocalTime();
    return double(DayZero.daysTo(local.date())) + double(local.time().msecsSinceStartOfDay()) / 86400000.0;
}

// Splitting at the floor keeps the fraction in 0..1 for negative numbers too: -0.25 gives day -1
// (1899-12-29) plus 0.75 of a day, i.e. 18:00. The milliseconds are rounded, so 2.5 gives exactly
// 12:00:00.000.
QDateTime DateTimeOfDayNumber(double days)
{
    const qint64 whole = qint64(std::floor(days));
    const qint64 ms = qint64(std::llround((days - double(whole)) * 86400000.0));
    return QDateTime(DayZero.addDays(whole), QTime(0, 0)).addMSecs(ms);
}

double PlotSecondsOf(const QDateTime& t) { return double(t.toMSecsSinceEpoch()) / 1000.0; }

QDateTime DateTimeOfPlotSeconds(double seconds)
{
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000.0)));
}

QVariant RangeStartParam(const QDateTime& t) { return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")); }

// The vector is cleared first, so after a failed open it is empty rather than holding stale
// definitions.
bool LoadGraphDefinitions(TpSQLConnection& c, std::vector<TGraphProperties>* out, QString* error)
{
    out->clear();
    TpSQLQuery q(&c, QStringLiteral("select * from grafikonok"));
    if (!q.Open(error))
        return false;
    for (; !q.Eof(); q.Next()) {
        TGraphProperties p;
        p.ID = qint32(q.AsInteger(QStringLiteral("ID")));
        p.Nev = q.AsString(QStringLiteral("Nev")).trimmed();
        p.KezdoDatum = ParseStoredDateTime(q.Value(QStringLiteral("KezdoDatum")));
        p.VegDatum = ParseStoredDateTime(q.Value(QStringLiteral("VegDatum")));
        // A stored step of 0 or below loads as 1.
        p.Lepeskoz = qMax<qint32>(1, qint32(q.AsInteger(QStringLiteral("Lepeskoz"), 1)));
        p.BovuloGrafikon = q.AsInteger(QStringLiteral("BovuloGrafikon")) != 0;
        p.Szenzorok = q.AsString(QStringLiteral("Szenzorok"));
        p.Merestipusok = q.AsString(QStringLiteral("Merestipusok"));
        p.ChannelColors = q.AsString(QStringLiteral("ChannelColors"));
        p.ChannelsSelected = q.AsString(QStringLiteral("ChannelsSelected"));
        p.ChannelStyles = q.AsString(QStringLiteral("ChannelStyles"));
        p.SpanX = nullable(q.Value(QStringLiteral("SpanX")));
        p.SpanY = nullable(q.Value(QStringLiteral("SpanY")));
        p.MinX = nullable(q.Value(QStringLiteral("MinX")));
        p.MinY = nullable(q.Value(QStringLiteral("MinY")));
        // MarkersShown is not read, so every loaded definition has it true.
        out->push_back(p);
    }
    return true;
}

// def is changed in place. When no row has its ID (ID 0 or below, or the row is gone), a row
// holding only a name is inserted. Its ID is read back as max(ID) and written into def before the
// update fills every column. def.ID keeps the new value even if the update then fails.
bool StoreGraphDefinition(TpSQLConnection& c, TGraphProperties& def, QString* error)
{
    bool exists = false;
    if (def.ID > 0) {
        TpSQLQuery q(&c, QStringLiteral("select * from grafikonok where id = :id"));
        q.SetParam(QStringLiteral("id"), def.ID);
        if (!q.Open(error))
            return false;
        exists = !q.Eof();
    }
    if (!exists) {
        TpSQLCommand insert(&c, QStringLiteral("insert into grafikonok (nev) values (:nev)"));
        insert.SetParam(QStringLiteral("nev"), Msg("labNewGraph"));
        if (!insert.Execute(nullptr, error))
            return false;
        TpSQLQuery q(&c, QStringLiteral("select max(ID) from grafikonok"));
        if (!q.Open(error))
            return false;
        def.ID = q.Eof() ? 0 : qint32(q.Value(0).toLongLong());
        if (def.ID <= 0) {
            if (error)
                *error = QStringLiteral("no row in grafikonok after the insert");
            return false;
        }
    }
    TpSQLCommand update(&c, QStringLiteral(
        "update grafikonok set Nev=:Nev, KezdoDatum=:KezdoDatum, VegDatum=:VegDatum, Lepeskoz=:Lepeskoz, "
        "BovuloGrafikon=:BovuloGrafikon, Szenzorok=:Szenzorok, Merestipusok=:Merestipusok, "
        "ChannelColors=:ChannelColors, ChannelsSelected=:ChannelsSelected, ChannelStyles=:ChannelStyles, "
        "SpanX=:SpanX, SpanY=:SpanY, MinX=:MinX, MinY=:MinY where ID=:ID"));
    // Nev is cut to 50 characters; the flag is bound as 0 or 1.
    update.SetParam(QStringLiteral("Nev"), def.Nev.left(50));
    update.SetParam(QStringLiteral("KezdoDatum"), def.KezdoDatum);
    update.SetParam(QStringLiteral("VegDatum"), def.VegDatum);
    update.SetParam(QStringLiteral("Lepeskoz"), def.Lepeskoz);
    update.SetParam(QStringLiteral("BovuloGrafikon"), def.BovuloGrafikon ? 1 : 0);
    update.SetParam(QStringLiteral("Szenzorok"), def.Szenzorok);
    update.SetParam(QStringLiteral("Merestipusok"), def.Merestipusok);
    update.SetParam(QStringLiteral("ChannelColors"), def.ChannelColors);
    update.SetParam(QStringLiteral("ChannelsSelected"), def.ChannelsSelected);
    update.SetParam(QStringLiteral("ChannelStyles"), def.ChannelStyles);
    update.SetParam(QStringLiteral("SpanX"), def.SpanX);
    update.SetParam(QStringLiteral("SpanY"), def.SpanY);
    update.SetParam(QStringLiteral("MinX"), def.MinX);
    update.SetParam(QStringLiteral("MinY"), def.MinY);
    update.SetParam(QStringLiteral("ID"), def.ID);
    return update.Execute(nullptr, error);
}

bool DeleteGraphDefinition(TpSQLConnection& c, qint32 id, QString* error)
{
    TpSQLCommand del(&c, QStringLiteral("delete from grafikonok where id = :id"));
    del.SetParam(QStringLiteral("id"), id);
    return del.Execute(nullptr, error);
}


StoredTimes ReadStoredTimes(TpSQLConnection& c, const QDateTime& now)
{
    return {ReadStoredMeasureTime(c, false, "errGrGettingFirstRecIs", now),
            ReadStoredMeasureTime(c, true, "errGrGettingLastRecIs", now)};
}

// Both ends of the time range are inclusive through BETWEEN, e.g. 2 sensors and 1 type give in
// (:pid0,:pid1) and in (:mtc0).
QString GraphCountSql(int sensorCount, int typeCount)
{
    return QStringLiteral("SELECT Count(*) FROM Measure WHERE (Measure_datetime BETWEEN :dt1 AND :dt2) AND "
                          "(Probe_id in (%1)) AND (Measure_type_code in (%2))")
        .arg(idList(QStringLiteral("pid"), sensorCount), idList(QStringLiteral("mtc"), typeCount));
}

qint64 CountGraphRows(TpSQLConnection& c, const QList<int>& sensorIds, const QList<int>& types, const QDateTime& from,
                      const QDateTime& to)
{
    TpSQLQuery q(&c, GraphCountSql(int(sensorIds.size()), int(types.size())));
    // Only the start goes through RangeStartParam; dt2 is bound as the QDateTime itself.
    q.SetParam(QStringLiteral("dt1"), RangeStartParam(from));
    q.SetParam(QStringLiteral("dt2"), to);
    for (int i = 0; i < sensorIds.size(); ++i)
        q.SetParam(QStringLiteral("pid%1").arg(i), sensorIds[i]);
    for (int i = 0; i < types.size(); ++i)
        q.SetParam(QStringLiteral("mtc%1").arg(i), types[i]);
    QString error;
    // A failed open and an empty result both log the message, followed by the error text when
    // there is one. Both give -1, which no real count can be.
    if (!q.Open(&error) || q.Eof()) {
        LogLine(Msg("errOpeningCounterDSet") + (error.isEmpty() ? QString() : QStringLiteral(" ") + error), true);
        return -1;
    }
    return q.Value(0).toLongLong();
}

} // namespace cvx
