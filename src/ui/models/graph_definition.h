#pragma once
// Graph definitions (table Grafikonok) and the few statements the graph set-up dialog
// runs: the first and last stored measurement times and the count of rows a graph would
// plot. Every value reaches SQL as a bound parameter.

#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariant>

#include <vector>

namespace cvx {

class TpSQLConnection;

// The persisted fields carry the column names of table Grafikonok.
struct TGraphProperties {
    qint32 ID = 0;                 // 0: not stored yet
    QString Nev;
    QDateTime KezdoDatum;
    QDateTime VegDatum;
    qint32 Lepeskoz = 1;
    bool MarkersShown = true;      // not stored
    bool BovuloGrafikon = true;
    QString Szenzorok;             // comma text of sensor ids
    QString Merestipusok;          // comma text of measure type codes
    QString ChannelColors;         // comma text, 8 hexadecimal digits each (BGR colour values)
    QString ChannelsSelected;      // stored and loaded unchanged
    QString ChannelStyles;         // stored and loaded unchanged
    double SpanX = -1, SpanY = -1, MinX = -1, MinY = -1; // time axis in days; -1 not set

    // A new definition: the last 16 hours up to now, growing.
    static TGraphProperties New(const QDateTime& now);
    QList<int> SensorIds() const;
    QList<int> MeasureTypes() const;
    // Colours in channel order; entries that are no hexadecimal number are left out.
    QList<quint32> Colors() const;
    bool HasSavedAxes() const { return MinY > 0 || SpanY > 0 || MinX > 0 || SpanX > 0; }
};

QString CommaText(const QList<int>& values);
QList<int> ParseCommaInts(const QString& text);
// "000000FF,00FF0000" from colours.
QString ColorCommaText(const QList<quint32>& colors);

// Day numbers counted from 1899-12-30 (the time axis' saved ranges) and seconds since
// the epoch (the plot's time axis); both in local time.
double DayNumberOf(const QDateTime& t);
QDateTime DateTimeOfDayNumber(double days);
double PlotSecondsOf(const QDateTime& t);
QDateTime DateTimeOfPlotSeconds(double seconds);

// "select * from grafikonok"; false with the error text.
bool LoadGraphDefinitions(TpSQLConnection& c, std::vector<TGraphProperties>* out, QString* error = nullptr);
// Updates the row named by ID, or inserts a row first (its ID written back).
bool StoreGraphDefinition(TpSQLConnection& c, TGraphProperties& def, QString* error = nullptr);
bool DeleteGraphDefinition(TpSQLConnection& c, qint32 id, QString* error = nullptr);

struct StoredTimes {
    QDateTime first;
    QDateTime last;
};
// min and max of Measure_datetime; a failure is logged ("errGrGettingFirstRecIs",
// "errGrGettingLastRecIs") and gives now.
StoredTimes ReadStoredTimes(TpSQLConnection& c, const QDateTime& now);

// The count statement with one parameter per sensor id and measure type.
QString GraphCountSql(int sensorCount, int typeCount);
// Rows between the two times of those sensors and types; -1 on failure (logged
// "errOpeningCounterDSet").
qint64 CountGraphRows(TpSQLConnection& c, const QList<int>& sensorIds, const QList<int>& types, const QDateTime& from,
                      const QDateTime& to);

// The start of a range as bound: without milliseconds, so rows stored at that second
// with or without them are both inside.
QVariant RangeStartParam(const QDateTime& t);

} // namespace cvx
