#pragma once
// The six document formats of the export. A writer gets the field titles once, then
// the rows one at a time, and keeps nothing of them: memory does not grow with the row
// count. Each writes the header row of field titles, a header line above the rows and a
// footer line with the creation date below them; dates, times and numbers follow the
// export's fixed formats, numbers right-aligned, texts and dates left-aligned.

#include "export/export_rows.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace cvx {

enum class ExportFormat { Html, Excel, Word, Text, Csv, Rtf };

inline constexpr int ExportFormatCount = 6;
// The format the dialog preselects.
inline constexpr ExportFormat DefaultExportFormat = ExportFormat::Excel;

// Catalogue text of the format's name ("HTML dokumentum", ...).
QString ExportFormatName(ExportFormat format);
// ".html", ".xlsx", ".docx", ".txt", ".csv", ".rtf".
QString ExportFormatExtension(ExportFormat format);
// The format of a file name by its extension (any letter case; ".htm" is HTML).
bool ExportFormatFromFileName(const QString& fileName, ExportFormat* format);

struct ExportDocument {
    QList<ExportField> fields;
    QString headerLine;
    QString footerLine;   // "Létrehozva: <date>"
    QDateTime created;
};

// The document texts in the current language for an export created at the time given.
ExportDocument MakeExportDocument(const QDateTime& created);

// Texts of the fields as the text formats write them.
QString ExportDateTimeText(const QDateTime& time);
QString ExportRealText(double value);
void AppendExportDateTime(QByteArray& out, const QDateTime& time);
void AppendExportReal(QByteArray& out, double value);

class ExportWriter {
public:
    virtual ~ExportWriter() = default;
    // Creates the file (replacing one that exists) and writes what precedes the rows.
    virtual bool begin(const QString& path, const ExportDocument& document) = 0;
    virtual bool row(const ExportRow& row) = 0;
    // A row of other tables (the alarm history): one text per field of the document,
    // aligned by the field's type; the spreadsheet stores numeric fields as numbers.
    virtual bool cells(const QStringList& cells) = 0;
    // Writes what follows the rows and closes the file.
    virtual bool finish() = 0;
    // Closes without finishing (the caller removes the file).
    virtual void abandon() = 0;
    const QString& error() const { return error_; }

protected:
    QString error_;
};

// The spreadsheet's rows per sheet, header row included; more rows go on to a next
// sheet with the same header row.
inline constexpr qint64 SpreadsheetMaxRows = 1048576;

std::unique_ptr<ExportWriter> MakeExportWriter(ExportFormat format);
// The CSV writer handing its bytes to `sink` as it makes them, not to a file (begin's
// path is not used): an answer streamed while the rows are read.
std::unique_ptr<ExportWriter> MakeCsvStreamWriter(std::function<bool(const QByteArray&)> sink);
// The spreadsheet writer with a smaller sheet (for tests of the sheet change).
std::unique_ptr<ExportWriter> MakeSpreadsheetWriter(qint64 rowsPerSheet);

} // namespace cvx
