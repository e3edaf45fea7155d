/*
 * Provides eight seed measurements with the text each must export as, the two loaded sensors, a
 * fixed-format time parser and a lookup by id, so tests can state expected cells as seed ids.
 * SeedExportDatabase builds a fresh schema, three Probe rows and the Measure rows. With a password
 * it enciphers each value with that password and its row id and stores the password enciphered in
 * Global_settings. ReadExportedFile checks a written file through a separate Python reader and
 * turns its JSON into sheets of text cells.
 */
#include "export_fixture.h"

#include "store/measure_cipher.h"
#include "store/sql_query.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <stdexcept>

namespace cvx::test {

const std::vector<SeedMeasure>& SeedMeasures()
{
    // valueText is the stored value divided by 100 in shortest form: 2150 gives 21.5, -550 gives
    // -5.5, 1 gives 0.01, and "abc" gives 0. Seed 3 is the only type-17 row and seed 4 is on
    // sensor 3 with an empty name. Seed 6 falls one second before 2026-01-10 and seed 8 one second
    // after its noon.
    static const std::vector<SeedMeasure> rows = {
        {1, "2026-01-10 08:00:00", 1, 1, "2150", "Hűtőkamra ő/ű", "hőmérséklet", "21.5"},
        {2, "2026-01-10 08:00:01", 1, 2, "553", "Hűtőkamra ő/ű", "páratartalom", "55.3"},
        {3, "2026-01-10 08:00:02", 1, 17, "1234", "Hűtőkamra ő/ű", "egyensúlyi fanedvesség", "12.34"},
        {4, "2026-01-10 09:00:00", 3, 1, "1000", "", "hőmérséklet", "10"},
        {5, "2026-01-10 10:00:00", 2, 1, "abc", "Raktár, \"B\" oldal", "hőmérséklet", "0"},
        {6, "2026-01-09 23:59:59", 1, 1, "100", "Hűtőkamra ő/ű", "hőmérséklet", "1"},
        {7, "2026-01-10 12:00:00", 2, 1, "-550", "Raktár, \"B\" oldal", "hőmérséklet", "-5.5"},
        {8, "2026-01-10 12:00:01", 2, 1, "1", "Raktár, \"B\" oldal", "hőmérséklet", "0.01"},
    };
    return rows;
}

QList<ExportSensor> LoadedSensors()
{
    return {{1, QStringLiteral("Hűtőkamra ő/ű")}, {2, QStringLiteral("Raktár, \"B\" oldal")}};
}

QDateTime At(const char* text)
{
    // Any text not in exactly this form gives an invalid QDateTime.
    return QDateTime::fromString(QString::fromLatin1(text), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

void SeedExportDatabase(const TestDatabase& db, const QString& password)
{
    BuildFresh(db);
    // ASSERT_TRUE in a void helper only returns from this function, so a caller goes on after a
    // failed seed; the failure is still recorded in the test.
    auto c = db.open(QStringLiteral("conSeed"));
    ASSERT_TRUE(c);
    const char* names[] = {"Hűtőkamra ő/ű", "Raktár, \"B\" oldal", "Régi szonda"};
    for (int id = 1; id <= 3; ++id) {
        TpSQLCommand cmd(c.get(), QStringLiteral("INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, "
                                                 "Probe_address, Probe_is_used) VALUES (:id, :name, 1, :id2, 1)"));
        cmd.SetParam(QStringLiteral("id"), id);
        cmd.SetParam(QStringLiteral("id2"), id);
        cmd.SetParam(QStringLiteral("name"), QString::fromUtf8(names[id - 1]));
        QString e;
        ASSERT_TRUE(cmd.Execute(nullptr, &e)) << e.toStdString();
    }
    for (const SeedMeasure& m : SeedMeasures()) {
        TpSQLCommand cmd(c.get(), QStringLiteral("INSERT INTO Measure (Measure_id, Measure_value, Probe_id, "
                                                 "Measure_type_code, Measure_datetime) VALUES (:id, :v, :p, :t, :dt)"));
        cmd.SetParam(QStringLiteral("id"), m.id);
        const QString plain = QString::fromLatin1(m.value);
        // The row id is passed along with the password, so a value is deciphered with its own
        // Measure_id.
        cmd.SetParam(QStringLiteral("v"), password.isEmpty() ? plain : EncipherMeasureValue(password, m.id, plain));
        cmd.SetParam(QStringLiteral("p"), m.probe);
        cmd.SetParam(QStringLiteral("t"), m.type);
        cmd.SetParam(QStringLiteral("dt"), At(m.time));
        QString e;
        ASSERT_TRUE(cmd.Execute(nullptr, &e)) << e.toStdString();
    }
    if (!password.isEmpty()) {
        TpSQLCommand cmd(c.get(), QStringLiteral("UPDATE Global_settings SET cfg_value=:v WHERE Cfg_key='DBPasswd'"));
        cmd.SetParam(QStringLiteral("v"), TDESCipher(BuiltInPassPhrase()).Encipher(password));
        QString e;
        ASSERT_TRUE(cmd.Execute(nullptr, &e)) << e.toStdString();
    }
}

QStringList ExpectedCells(const SeedMeasure& m)
{
    return {At(m.time).toString(QStringLiteral("yyyy.MM.dd. hh:mm:ss")), QString::number(m.probe),
            QString::fromUtf8(m.name), QString::fromUtf8(m.typeText), QString::fromLatin1(m.valueText)};
}

QStringList ExpectedTitles()
{
    return {QStringLiteral("A mérés dátuma"), QStringLiteral("A szonda azonosítója"), QStringLiteral("A szonda neve"),
            QStringLiteral("A mérés típusa"), QStringLiteral("A mért érték")};
}

const SeedMeasure& SeedById(qint64 id)
{
    // An unknown id throws std::out_of_range, so a mistyped id in a case fails the test instead of
    // yielding a wrong row.
    for (const SeedMeasure& m : SeedMeasures())
        if (m.id == id)
            return m;
    throw std::out_of_range("no seed row");
}

bool ReadExportedFile(const QString& path, ReadBack* out, QString* error)
{
    // Waits up to two minutes; a timeout, crash or non-zero exit returns false with the reader's
    // standard error. Sheets are appended to out, so each call needs a fresh ReadBack, and cells
    // that are not strings become empty text.
    QProcess p;
    // Debian's interpreter, where python3-openpyxl and python3-docx are installed.
    p.start(QStringLiteral("/usr/bin/python3"), {sourceDir() + QStringLiteral("/tests/export/read_export.py"), path});
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = QString::fromUtf8(p.readAllStandardError());
        return false;
    }
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(p.readAllStandardOutput(), &pe);
    if (!doc.isObject()) {
        *error = pe.errorString();
        return false;
    }
    const QJsonObject o = doc.object();
    for (const QJsonValue& sheet : o.value(QStringLiteral("sheets")).toArray()) {
        std::vector<QStringList> rows;
        for (const QJsonValue& row : sheet.toArray()) {
            QStringList cells;
            for (const QJsonValue& c : row.toArray())
                cells.append(c.toString());
            rows.push_back(cells);
        }
        out->sheets.push_back(rows);
    }
    out->text = o.value(QStringLiteral("text")).toString();
    out->metaJson = QJsonDocument(QJsonObject{{QStringLiteral("meta"), o.value(QStringLiteral("meta"))}})
                        .toJson(QJsonDocument::Compact);
    return true;
}

} // namespace cvx::test
