#pragma once
// A small set of stored measurements for the export's tests, the same on the local file
// and on PostgreSQL: two loaded sensors with Hungarian names, a third that is stored but
// no longer loaded, temperature, humidity and wood-moisture rows, a value that is no
// number, and rows just outside a chosen range.

#include "export/export_model.h"
#include "export/export_rows.h"
#include "store_fixture.h"
#include "store_test_support.h"

#include <QDateTime>
#include <QStringList>

#include <map>
#include <vector>

namespace cvx::test {

struct SeedMeasure {
    qint64 id;
    const char* time; // "yyyy-MM-dd HH:mm:ss"
    int probe;
    int type;
    const char* value;
    // What the export shows for it.
    const char* name;
    const char* typeText;
    const char* valueText;
};

const std::vector<SeedMeasure>& SeedMeasures();
// The sensors the program has loaded (3 is stored but not loaded).
QList<ExportSensor> LoadedSensors();
QDateTime At(const char* text);

// Fills a fresh database: schema, Probe rows 1..3, the measurements. With a password
// the values are stored enciphered and "DBPasswd" is set.
void SeedExportDatabase(const TestDatabase& db, const QString& password = QString());

// The exported cells of a seed row as text: date-time, id, name, type, value.
QStringList ExpectedCells(const SeedMeasure& m);
QStringList ExpectedTitles();
const SeedMeasure& SeedById(qint64 id);

// Runs the independent reader on a file; false with the reason.
struct ReadBack {
    std::vector<std::vector<QStringList>> sheets;
    QString text;
    QByteArray metaJson;
};
bool ReadExportedFile(const QString& path, ReadBack* out, QString* error);

} // namespace cvx::test
