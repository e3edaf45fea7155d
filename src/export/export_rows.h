#pragma once
// One exported row and where it comes from: the five fields of the export record,
// read from the export query one row at a time.

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace cvx {

class TpSQLQuery;
struct ExportSensor;

enum class ExportFieldType { DateTime, Integer, Text, Real };

struct ExportField {
    QString title;
    ExportFieldType type;
    int length = 255;
};

// The five fields in order, with their catalogue titles in the current language.
QList<ExportField> ExportFields();

struct ExportRow {
    QDateTime time;
    int probeId = 0;
    QString probeName;   // empty when no loaded sensor has the id
    QString typeText;    // catalogue text of the measure type
    double value = 0;    // stored value / factor of its type
    // A row of another table (the audit trail): one value per field of the document, a
    // date-time, an integer, a number or a text; the five fields above are then unused.
    QVariantList values;
};

// Turns rows of the export query into export rows: deciphers the value when the
// database has a password (a failure leaves the text as read), reads it as a number
// (0 when it is none) and divides by the factor of the measure type.
class ExportRowReader {
public:
    ExportRowReader(const QList<ExportSensor>& loaded, const QString& dbPassword);
    // The current row of the query (which stands on a row).
    ExportRow read(const TpSQLQuery& query);
    // The same from the raw fields.
    ExportRow make(qint64 measureId, const QVariant& time, int probeId, int typeCode, QString storedValue);

private:
    QHash<int, QString> names_;
    QString password_;
    QHash<int, QString> typeTexts_;
    int fId_ = -1, fTime_ = -1, fProbe_ = -1, fType_ = -1, fValue_ = -1;
};

// A stored value text as the number the export writes: 0 when it is not a number.
double ExportNumber(const QString& text);

} // namespace cvx
