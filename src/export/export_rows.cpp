/*
 * Builds export rows from stored measurement records. ExportRowReader keeps the loaded sensors'
 * names by id and a cache of measure-type texts. read() takes one row of the export query, and
 * make() turns its raw fields into an ExportRow by trimming, optionally deciphering, parsing and
 * scaling the value. ExportFields gives the matching five column titles and types, in the order
 * the rows fill them.
 */
#include "export/export_rows.h"

#include "export/export_model.h"
#include "shell/catalogue.h"
#include "shell/measure_types.h"
#include "store/measure_cipher.h"
#include "store/measure_reader.h"
#include "store/sql_query.h"

#include <cmath>

namespace cvx {

// This order is the cell order every writer uses: time, sensor id, sensor name, type text, value.
QList<ExportField> ExportFields()
{
    return {
        {Msg("labExpMeasureDateCaption"), ExportFieldType::DateTime},
        {Msg("labProbeIDExpCaption"), ExportFieldType::Integer},
        {Msg("labProbeNameExpCaption"), ExportFieldType::Text},
        {Msg("labExpMeasureTypeCaption"), ExportFieldType::Text},
        {Msg("labExpMeasureValueCaption"), ExportFieldType::Real},
    };
}

double ExportNumber(const QString& text)
{
    // Whitespace around the text is ignored. A dot-decimal number is tried first, then the same
    // text with commas turned to dots, so "12,5" reads as 12.5; text that is a number in neither
    // form, or that gives infinity or NaN, yields 0.
    QString t = text.trimmed();
    bool ok = false;
    double v = t.toDouble(&ok);
    if (!ok) {
        // Values written with a decimal comma read the same.
        t.replace(QLatin1Char(','), QLatin1Char('.'));
        v = t.toDouble(&ok);
    }
    return ok && std::isfinite(v) ? v : 0.0;
}

ExportRowReader::ExportRowReader(const QList<ExportSensor>& loaded, const QString& dbPassword)
    : password_(dbPassword)
{
    // When two loaded sensors share an id, the first one keeps its name.
    for (const ExportSensor& s : loaded)
        if (!names_.contains(s.id))
            names_.insert(s.id, s.name);
}

ExportRow ExportRowReader::make(qint64 measureId, const QVariant& time, int probeId, int typeCode,
                                QString storedValue)
{
    // Trailing blanks are stripped before deciphering, so a padded stored value deciphers as the
    // unpadded text.
    while (!storedValue.isEmpty() && storedValue.back().isSpace())
        storedValue.chop(1);
    // Without a database password the value is used as stored; a failed decipher also keeps the
    // stored text, which ExportNumber then reads as it stands.
    if (!password_.isEmpty()) {
        bool ok = false;
        const QString plain = DecipherMeasureValue(password_, measureId, storedValue, &ok);
        if (ok)
            storedValue = plain;
    }
    ExportRow r;
    r.time = ParseStoredDateTime(time);
    r.probeId = probeId;
    r.probeName = names_.value(probeId);
    // Each type code's catalogue text is looked up once and kept for the later rows.
    auto t = typeTexts_.find(typeCode);
    if (t == typeTexts_.end())
        t = typeTexts_.insert(typeCode, Msg(QStringLiteral("labMeasureTypeCode%1").arg(typeCode)));
    r.typeText = *t;
    // The number is divided by its type's factor, so a stored 250 with factor 10 exports as 25.
    r.value = ExportNumber(storedValue) / double(measureType(typeCode).factor);
    return r;
}

ExportRow ExportRowReader::read(const TpSQLQuery& q)
{
    // Column positions are found on the first row only and then reused, so one reader serves a
    // single query layout.
    if (fId_ < 0) {
        fId_ = q.FieldIndex(QStringLiteral("Measure_id"));
        fTime_ = q.FieldIndex(QStringLiteral("Measure_datetime"));
        fProbe_ = q.FieldIndex(QStringLiteral("Probe_id"));
        fType_ = q.FieldIndex(QStringLiteral("Measure_type_code"));
        fValue_ = q.FieldIndex(QStringLiteral("Measure_value"));
    }
    return make(q.Value(fId_).toLongLong(), q.Value(fTime_), int(q.Value(fProbe_).toLongLong()),
                int(q.Value(fType_).toLongLong()), q.Value(fValue_).toString());
}

} // namespace cvx
