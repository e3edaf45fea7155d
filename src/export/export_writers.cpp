/*
 * Writes an export document in six formats behind the ExportWriter interface. Each writer is
 * driven in the same order: begin() with the path and document, then row() or cells() once per
 * data row, then finish(), or abandon() to give up. HTML, CSV, text and RTF stream through
 * OutFile, the spreadsheet goes through libxlsxwriter, and the Word document goes through a
 * temporary body file that libzip packs at the end. Shared helpers give every format one date-time
 * and number text, and MakeExportWriter picks the writer for a format.
 */
#include "export/export_writers.h"

#include "shell/catalogue.h"

#include <QFile>
#include <QHash>
#include <QStringDecoder>
#include <QFileInfo>
#include <QTemporaryFile>

#include <xlsxwriter.h>
#include <zip.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace cvx {

// Each format's name is a catalogue text; a value outside the enumeration falls through to an
// empty name.
QString ExportFormatName(ExportFormat format)
{
    switch (format) {
    case ExportFormat::Html: return Msg("labExpFormatHtml");
    case ExportFormat::Excel: return Msg("labExpFormatExcel");
    case ExportFormat::Word: return Msg("labExpFormatWord");
    case ExportFormat::Text: return Msg("labExpFormatText");
    case ExportFormat::Csv: return Msg("labExpFormatCsv");
    case ExportFormat::Rtf: return Msg("labExpFormatRtf");
    }
    return {};
}

// The extension includes its leading dot, and a value outside the enumeration gives an empty one.
QString ExportFormatExtension(ExportFormat format)
{
    switch (format) {
    case ExportFormat::Html: return QStringLiteral(".html");
    case ExportFormat::Excel: return QStringLiteral(".xlsx");
    case ExportFormat::Word: return QStringLiteral(".docx");
    case ExportFormat::Text: return QStringLiteral(".txt");
    case ExportFormat::Csv: return QStringLiteral(".csv");
    case ExportFormat::Rtf: return QStringLiteral(".rtf");
    }
    return {};
}

bool ExportFormatFromFileName(const QString& fileName, ExportFormat* format)
{
    // The suffix is compared in lower case, so "Report.HTM" maps to Html; when nothing matches,
    // *format is left unchanged.
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    static const struct {
        const char* suffix;
        ExportFormat format;
    } table[] = {{"html", ExportFormat::Html}, {"htm", ExportFormat::Html}, {"xlsx", ExportFormat::Excel},
                 {"docx", ExportFormat::Word}, {"txt", ExportFormat::Text},  {"csv", ExportFormat::Csv},
                 {"rtf", ExportFormat::Rtf}};
    for (const auto& t : table) {
        if (suffix == QLatin1String(t.suffix)) {
            *format = t.format;
            return true;
        }
    }
    return false;
}

ExportDocument MakeExportDocument(const QDateTime& created)
{
    ExportDocument d;
    d.fields = ExportFields();
    d.headerLine = Msg("labExpHeaderLine");
    // The footer reads the created label, a space and the creation time in the export date-time
    // form.
    d.footerLine = Msg("labExpCreated") + QLatin1Char(' ') + ExportDateTimeText(created);
    d.created = created;
    return d;
}

namespace {

// Writes exactly width digits, zero-padded on the left, with higher digits dropped: 7 at width 2
// gives "07" and 12345 at width 4 gives "2345". width must not exceed the 8-byte buffer.
inline void appendDigits(QByteArray& out, int value, int width)
{
    char buf[8];
    for (int i = width - 1; i >= 0; --i) {
        buf[i] = char('0' + value % 10);
        value /= 10;
    }
    out.append(buf, width);
}

} // namespace

// Written by hand: QDateTime::toString costs more than the rest of a row together.
void AppendExportDateTime(QByteArray& out, const QDateTime& time)
{
    // An invalid time appends nothing, so its cell stays empty; seconds are the finest unit
    // written.
    if (!time.isValid())
        return;
    const QDate d = time.date();
    const QTime t = time.time();
    appendDigits(out, d.year(), 4);
    out += '.';
    appendDigits(out, d.month(), 2);
    out += '.';
    appendDigits(out, d.day(), 2);
    out += ". ";
    appendDigits(out, t.hour(), 2);
    out += ':';
    appendDigits(out, t.minute(), 2);
    out += ':';
    appendDigits(out, t.second(), 2);
}

void AppendExportReal(QByteArray& out, double value)
{
    // The shortest fixed-point text that reads back as the same number, decimal point.
    if (value == 0 || !std::isfinite(value)) {
        // Zero, negative zero, the infinities and NaN are all written as a single 0.
        out += '0';
        return;
    }
    // std::to_chars in fixed format without a precision gives the shortest digits that round-trip,
    // so 0.1 gives "0.1" and 1e20 gives "100000000000000000000". 400 bytes hold the longest fixed
    // form of any finite double.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    out.append(buf, int(r.ptr - buf));
}

QString ExportDateTimeText(const QDateTime& time)
{
    QByteArray b;
    AppendExportDateTime(b, time);
    // The bytes are only ASCII digits and separators, so Latin-1 decoding is exact.
    return QString::fromLatin1(b);
}

QString ExportRealText(double value)
{
    QByteArray b;
    AppendExportReal(b, value);
    return QString::fromLatin1(b);
}

namespace {

bool isNumeric(ExportFieldType t)
{
    // Integer and real columns are right-aligned in every format that aligns cells.
    return t == ExportFieldType::Integer || t == ExportFieldType::Real;
}

QString valueCellText(const QVariant& v)
{
    // Date-times are shown in local time and doubles in the export number form; anything else uses
    // QVariant's own text.
    switch (v.typeId()) {
    case QMetaType::QDateTime: return ExportDateTimeText(v.toDateTime().toLocalTime());
    case QMetaType::Double:
    case QMetaType::Float: return ExportRealText(v.toDouble());
    default: return v.toString();
    }
}

// A measurement row always has five cells; a row with values has one cell per value.
int cellCount(const ExportRow& r) { return r.values.isEmpty() ? 5 : int(r.values.size()); }

QString cellText(const ExportRow& r, int i)
{
    // Past the end of values the cell is empty, so a writer that loops over the document's fields
    // never reads out of range.
    if (!r.values.isEmpty())
        return i < r.values.size() ? valueCellText(r.values[i]) : QString();
    // For a measurement row, index 4 and any higher index give the value.
    switch (i) {
    case 0: return ExportDateTimeText(r.time);
    case 1: return QString::number(r.probeId);
    case 2: return r.probeName;
    case 3: return r.typeText;
    default: return ExportRealText(r.value);
    }
}

// A buffered output file with its error text.
class OutFile {
public:
    ~OutFile() { close(); }
    bool open(const QString& path, QString* error)
    {
        // "wb" truncates an existing file, such as the empty temporary file made to reserve the
        // name.
        f_ = std::fopen(QFile::encodeName(path).constData(), "wb");
        if (!f_) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        // A 64 KiB buffer collects the many small row writes before they reach the file.
        std::setvbuf(f_, nullptr, _IOFBF, 1 << 16);
        return true;
    }
    // Writes to `sink` instead of a file; a false from it fails the writer.
    void toSink(std::function<bool(const QByteArray&)> sink) { sink_ = std::move(sink); }
    void put(const QByteArray& b)
    {
        // In sink mode, the first false from the sink marks the output failed and later data is
        // dropped.
        if (sink_) {
            if (!failed_ && !sink_(b))
                failed_ = true;
            return;
        }
        // A short fwrite marks the file failed; the error surfaces only when close() is called.
        if (f_ && std::fwrite(b.constData(), 1, size_t(b.size()), f_) != size_t(b.size()))
            failed_ = true;
    }
    void put(const QString& s) { put(s.toUtf8()); }
    void put(const char* s)
    {
        if (sink_) {
            put(QByteArray(s));
            return;
        }
        if (f_ && std::fputs(s, f_) < 0)
            failed_ = true;
    }
    bool close(QString* error = nullptr)
    {
        // Without an open file (sink mode, or already closed), close only reports whether a write
        // failed.
        if (!f_)
            return !failed_;
        const bool ok = std::fclose(f_) == 0 && !failed_;
        // errno is taken right after fclose. When an earlier write failed but fclose succeeded,
        // errno may be 0, and EIO's message is used instead.
        const int e = errno;
        // Clearing f_ makes a second close, such as the destructor's, do nothing.
        f_ = nullptr;
        if (!ok && error)
            *error = QString::fromLocal8Bit(std::strerror(e ? e : EIO));
        return ok;
    }

private:
    std::FILE* f_ = nullptr;
    bool failed_ = false;
    std::function<bool(const QByteArray&)> sink_;
};

QString xmlEscape(const QString& s)
{
    QString out;
    out.reserve(s.size());
    // An apostrophe passes unchanged; the escaped text here goes only into element content and
    // double-quoted attributes.
    for (QChar c : s) {
        switch (c.unicode()) {
        case '&': out += QLatin1String("&amp;"); break;
        case '<': out += QLatin1String("&lt;"); break;
        case '>': out += QLatin1String("&gt;"); break;
        case '"': out += QLatin1String("&quot;"); break;
        default:
            // Control characters are not allowed in XML 1.0.
            if (c.unicode() < 0x20 && c != u'\t' && c != u'\n' && c != u'\r')
                out += QLatin1Char(' ');
            else
                out += c;
        }
    }
    return out;
}

// --- HTML
class HtmlWriter final : public ExportWriter {
public:
    bool begin(const QString& path, const ExportDocument& d) override
    {
        // The fields are kept because every row is written as one cell per field, whatever the row
        // holds.
        if (!out_.open(path, &error_))
            return false;
        fields_ = d.fields;
        footer_ = d.footerLine;
        // The header line fills both the page title and the first paragraph; both %1 take the same
        // escaped text.
        QString h = QStringLiteral("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>%1</title>\n"
                                   "<style>table{border-collapse:collapse}td,th{border:1px solid #888;"
                                   "padding:2px 6px}</style>\n</head>\n<body>\n<p class=\"header\">%1</p>\n"
                                   "<table>\n<thead>\n<tr>")
                        .arg(xmlEscape(d.headerLine));
        for (const ExportField& f : d.fields)
            h += QStringLiteral("<th align=\"%1\">%2</th>")
                     .arg(isNumeric(f.type) ? QLatin1String("right") : QLatin1String("left"), xmlEscape(f.title));
        h += QStringLiteral("</tr>\n</thead>\n<tbody>\n");
        out_.put(h);
        return true;
    }
    bool row(const ExportRow& r) override
    {
        QString s = QStringLiteral("<tr>");
        // row() always returns true: write errors are kept in OutFile and reported by finish().
        for (int i = 0; i < fields_.size(); ++i) {
            s += isNumeric(fields_[i].type) ? QLatin1String("<td align=\"right\">") : QLatin1String("<td>");
            s += xmlEscape(cellText(r, i));
            s += QLatin1String("</td>");
        }
        s += QLatin1String("</tr>\n");
        out_.put(s);
        return true;
    }
    bool cells(const QStringList& c) override
    {
        QString s = QStringLiteral("<tr>");
        // Missing cells come out empty and extra cells are dropped, since exactly one cell per
        // field is written.
        for (int i = 0; i < fields_.size(); ++i) {
            s += isNumeric(fields_[i].type) ? QLatin1String("<td align=\"right\">") : QLatin1String("<td>");
            s += xmlEscape(c.value(i));
            s += QLatin1String("</td>");
        }
        s += QLatin1String("</tr>\n");
        out_.put(s);
        return true;
    }
    bool finish() override
    {
        out_.put(QStringLiteral("</tbody>\n</table>\n<p class=\"footer\">%1</p>\n</body>\n</html>\n")
                     .arg(xmlEscape(footer_)));
        // Closing flushes the buffer, so a full disk shows up here as the error.
        return out_.close(&error_);
    }
    // abandon closes without collecting an error; writeExportRows then removes the file.
    void abandon() override { out_.close(); }

private:
    OutFile out_;
    QList<ExportField> fields_;
    QString footer_;
};

// --- CSV: the header row and the rows only, so any CSV reader takes the file as a
// table; UTF-8 with a byte-order mark so spreadsheet programs detect the encoding.
QString csvField(const QString& s)
{
    // A field is quoted only when it holds a comma, a quote or a line break. Inner quotes are
    // doubled, so a"b becomes "a""b".
    if (!s.contains(QLatin1Char(',')) && !s.contains(QLatin1Char('"')) && !s.contains(QLatin1Char('\n'))
        && !s.contains(QLatin1Char('\r')))
        return s;
    QString q = s;
    q.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

class CsvWriter final : public ExportWriter {
public:
    CsvWriter() = default;
    // A streaming writer sends every byte to the sink and never opens a file. begin ignores its
    // path, and finish reports only whether the sink refused data.
    explicit CsvWriter(std::function<bool(const QByteArray&)> sink) { out_.toSink(std::move(sink)); streaming_ = true; }
    bool begin(const QString& path, const ExportDocument& d) override
    {
        if (!streaming_ && !out_.open(path, &error_))
            return false;
        out_.put("\xEF\xBB\xBF");
        QStringList titles;
        for (const ExportField& f : d.fields)
            titles.append(csvField(f.title));
        // Every line, titles included, ends in CR LF.
        out_.put(titles.join(QLatin1Char(',')) + QLatin1String("\r\n"));
        return true;
    }
    bool row(const ExportRow& r) override
    {
        // line_ is reused across rows, so its buffer is not reallocated for each row.
        line_.clear();
        // Rows from other tables take the general path; measurement rows are built straight into
        // bytes below.
        if (!r.values.isEmpty()) {
            for (int i = 0; i < r.values.size(); ++i) {
                if (i)
                    line_ += ',';
                line_ += csvField(cellText(r, i)).toUtf8();
            }
            line_ += "\r\n";
            out_.put(line_);
            return true;
        }
        // An invalid time appends nothing, leaving the first cell empty.
        AppendExportDateTime(line_, r.time);
        line_ += ',';
        line_ += QByteArray::number(r.probeId);
        line_ += ',';
        line_ += csvBytes(r.probeName);
        line_ += ',';
        line_ += csvBytes(r.typeText);
        line_ += ',';
        AppendExportReal(line_, r.value);
        line_ += "\r\n";
        out_.put(line_);
        return true;
    }
    bool cells(const QStringList& c) override
    {
        QStringList quoted;
        for (const QString& t : c)
            quoted.append(csvField(t));
        out_.put(quoted.join(QLatin1Char(',')) + QLatin1String("\r\n"));
        return true;
    }
    bool finish() override { return out_.close(&error_); }
    void abandon() override { out_.close(); }

private:
    // Names and type texts repeat on every row: converted once.
    const QByteArray& csvBytes(const QString& s)
    {
        auto it = cache_.constFind(s);
        if (it == cache_.constEnd()) {
            // Once more than 10000 texts are cached, the whole cache is dropped, which bounds
            // memory when texts do not repeat.
            if (cache_.size() > 10000)
                cache_.clear();
            it = cache_.insert(s, csvField(s).toUtf8());
        }
        // The caller appends the returned bytes at once, before any later insert could move them.
        return *it;
    }
    OutFile out_;
    bool streaming_ = false;
    QByteArray line_;
    QHash<QString, QByteArray> cache_;
};

// --- plain text: tab-separated columns under a header line, the footer line after.
class TextWriter final : public ExportWriter {
public:
    bool begin(const QString& path, const ExportDocument& d) override
    {
        if (!out_.open(path, &error_))
            return false;
        footer_ = d.footerLine;
        QStringList titles;
        for (const ExportField& f : d.fields)
            titles.append(f.title);
        // The layout is the header line, an empty line, the tab-separated titles, and then one
        // line per row.
        out_.put(clean(d.headerLine) + QLatin1String("\n\n") + titles.join(QLatin1Char('\t')) + QLatin1Char('\n'));
        return true;
    }
    bool row(const ExportRow& r) override
    {
        QString s;
        // cellCount makes rows of other tables print all their values, not only five.
        for (int i = 0, n = cellCount(r); i < n; ++i) {
            if (i)
                s += QLatin1Char('\t');
            s += clean(cellText(r, i));
        }
        s += QLatin1Char('\n');
        out_.put(s);
        return true;
    }
    bool cells(const QStringList& c) override
    {
        QStringList cleaned;
        for (const QString& t : c)
            cleaned.append(clean(t));
        out_.put(cleaned.join(QLatin1Char('\t')) + QLatin1Char('\n'));
        return true;
    }
    bool finish() override
    {
        // The footer follows an empty line after the last row.
        out_.put(QLatin1Char('\n') + clean(footer_) + QLatin1Char('\n'));
        return out_.close(&error_);
    }
    void abandon() override { out_.close(); }

private:
    // A tab or line break inside a value would shift the columns.
    static QString clean(QString s)
    {
        for (QChar& c : s)
            if (c == u'\t' || c == u'\n' || c == u'\r')
                c = u' ';
        return s;
    }
    OutFile out_;
    QString footer_;
};

// --- RTF: a table with a repeated header row, in the Central European code page (what
// RTF readers map most reliably); characters outside it as \uN.
const QHash<ushort, uchar>& cp1250Bytes()
{
    // Built once: each byte from 0x80 to 0xFF is decoded with the code page, and every byte that
    // gives one real character is stored under that character.
    static const QHash<ushort, uchar> map = [] {
        QHash<ushort, uchar> m;
        QStringDecoder decode("windows-1250");
        for (int b = 0x80; b <= 0xFF; ++b) {
            const QString c = decode.decode(QByteArray(1, char(b)));
            if (c.size() == 1 && c[0] != QChar::ReplacementCharacter)
                m.insert(c[0].unicode(), uchar(b));
        }
        return m;
    }();
    return map;
}

QByteArray rtfText(const QString& s)
{
    static const char hex[] = "0123456789abcdef";
    const QHash<ushort, uchar>& cp = cp1250Bytes();
    QByteArray out;
    out.reserve(s.size() + 8);
    for (QChar c : s) {
        const ushort u = c.unicode();
        // RTF's special characters are escaped with a backslash; line breaks and tabs become
        // spaces so a cell stays on one line.
        if (u == '\\' || u == '{' || u == '}') {
            out += '\\';
            out += char(u);
        } else if (u == '\n' || u == '\r' || u == '\t') {
            out += ' ';
        } else if (u < 0x80) {
            out += char(u);
        } else if (auto b = cp.constFind(u); b != cp.constEnd()) {
            out += "\\'";
            out += hex[*b >> 4];
            out += hex[*b & 15];
        } else {
            out += "\\u";
            out += QByteArray::number(qint16(u));
            out += '?';
        }
    }
    return out;
}

class RtfWriter final : public ExportWriter {
public:
    bool begin(const QString& path, const ExportDocument& d) override
    {
        if (!out_.open(path, &error_))
            return false;
        fields_ = d.fields;
        footer_ = d.footerLine;
        // rowDef holds the row start and one bordered cell per field. Cell right edges fall at
        // 2000, 4000 and so on in twips, so five fields end at 10000.
        QByteArray rowDef = "\\trowd\\trgaph70";
        // Column width 20 characters (about 1.2 inches each).
        for (int i = 0; i < fields_.size(); ++i)
            rowDef += "\\clbrdrt\\brdrs\\clbrdrl\\brdrs\\clbrdrb\\brdrs\\clbrdrr\\brdrs\\cellx"
                      + QByteArray::number((i + 1) * 2000);
        rowDef_ = rowDef + "\n";
        // The font table declares Arial with the Central European character set, and the footer
        // group prints the page number centred.
        QByteArray h = "{\\rtf1\\ansi\\ansicpg1250\\uc1\\deff0{\\fonttbl{\\f0\\fswiss\\fcharset238 Arial;}}\\fs20\n"
                       "{\\footer\\pard\\qc\\chpgn\\par}\n";
        h += "\\pard\\plain\\fs20 " + rtfText(d.headerLine) + "\\par\n";
        // The header row reuses the cell definitions with \trhdr inserted after \trowd, which
        // makes readers repeat it on every page; mid() strips rowDef's leading \trowd\trgaph70 so
        // the marker can go in.
        h += "\\trowd\\trhdr\\trgaph70" + rowDef.mid(int(qstrlen("\\trowd\\trgaph70"))) + "\n";
        for (const ExportField& f : fields_)
            h += QByteArray("\\pard\\intbl") + (isNumeric(f.type) ? "\\qr" : "\\ql") + "{\\b " + rtfText(f.title)
                 + "}\\cell\n";
        h += "\\row\n";
        out_.put(h);
        return true;
    }
    bool row(const ExportRow& r) override
    {
        // Every data row repeats the cell definitions, as each RTF table row needs its own.
        QByteArray s = rowDef_;
        for (int i = 0; i < fields_.size(); ++i)
            s += QByteArray("\\pard\\intbl") + (isNumeric(fields_[i].type) ? "\\qr " : "\\ql ")
                 + rtfText(cellText(r, i)) + "\\cell\n";
        s += "\\row\n";
        out_.put(s);
        return true;
    }
    bool cells(const QStringList& c) override
    {
        QByteArray s = rowDef_;
        for (int i = 0; i < fields_.size(); ++i)
            s += QByteArray("\\pard\\intbl") + (isNumeric(fields_[i].type) ? "\\qr " : "\\ql ")
                 + rtfText(c.value(i)) + "\\cell\n";
        s += "\\row\n";
        out_.put(s);
        return true;
    }
    bool finish() override
    {
        // The closing brace ends the group opened by \rtf1 in begin().
        out_.put("\\pard\\plain\\fs20 " + rtfText(footer_) + "\\par\n}\n");
        return out_.close(&error_);
    }
    void abandon() override { out_.close(); }

private:
    OutFile out_;
    QList<ExportField> fields_;
    QString footer_;
    QByteArray rowDef_;
};

// --- Excel (.xlsx) through libxlsxwriter in constant-memory mode: each row goes to a
// temporary file as it is written.
QByteArray headerFooterText(const QString& s)
{
    QString t = s;
    // An ampersand starts a code in spreadsheet headers and footers, so it is doubled to print as
    // itself; the text is then cut to its first 200 UTF-8 bytes.
    t.replace(QLatin1Char('&'), QLatin1String("&&"));
    return t.toUtf8().left(200);
}

// The spreadsheet's limit on the characters of one cell.
constexpr int MaxCellText = 32767;

class XlsxWriter final : public ExportWriter {
public:
    // rowsPerSheet counts the header row, so a minimum of 2 keeps room for one data row on each
    // sheet.
    explicit XlsxWriter(qint64 rowsPerSheet) : rowsPerSheet_(rowsPerSheet < 2 ? 2 : rowsPerSheet) {}
    // The destructor closes an unfinished workbook, because closing is how libxlsxwriter frees it.
    ~XlsxWriter() override { abandon(); }

    bool begin(const QString& path, const ExportDocument& d) override
    {
        path_ = QFile::encodeName(path);
        // In constant-memory mode, the temporary files go into the target's directory.
        tmpDir_ = QFile::encodeName(QFileInfo(path).absolutePath());
        lxw_workbook_options options = {};
        options.constant_memory = LXW_TRUE;
        options.tmpdir = tmpDir_.data();
        wb_ = workbook_new_opt(path_.constData(), &options);
        if (!wb_) {
            error_ = QStringLiteral("cannot create the workbook");
            return false;
        }
        doc_ = d;
        // &C centres the header; in the footer, &L puts the text on the left and &R&P puts the
        // page number on the right.
        header_ = "&C" + headerFooterText(d.headerLine);
        footer_ = "&L" + headerFooterText(d.footerLine) + "&R&P";
        bold_ = workbook_add_format(wb_);
        format_set_bold(bold_);
        boldRight_ = workbook_add_format(wb_);
        format_set_bold(boldRight_);
        format_set_align(boldRight_, LXW_ALIGN_RIGHT);
        date_ = workbook_add_format(wb_);
        format_set_num_format(date_, "yyyy.mm.dd. hh:mm:ss");
        format_set_align(date_, LXW_ALIGN_LEFT);
        return newSheet();
    }

    bool row(const ExportRow& r) override
    {
        // A sheet holds rowsPerSheet_ rows, its header row included. With 3, data rows go to rows
        // 1 and 2, and the third data row starts a new sheet.
        if (row_ >= rowsPerSheet_ && !newSheet())
            return false;
        const lxw_row_t n = lxw_row_t(row_);
        if (!r.values.isEmpty())
            return valuesRow(n, r.values);
        const QDate dt = r.time.date();
        const QTime tm = r.time.time();
        // Milliseconds go into the fraction of the seconds, so the cell keeps sub-second time
        // although its format shows whole seconds.
        lxw_datetime when = {dt.year(), dt.month(), dt.day(), tm.hour(), tm.minute(), double(tm.second()) + tm.msec() / 1000.0};
        lxw_error e = worksheet_write_datetime(ws_, n, 0, &when, date_);
        // Cells are written in column order, and the first error stops the rest; the row counter
        // then does not advance.
        if (e == LXW_NO_ERROR)
            e = worksheet_write_number(ws_, n, 1, r.probeId, nullptr);
        if (e == LXW_NO_ERROR)
            e = writeString(n, 2, r.probeName);
        if (e == LXW_NO_ERROR)
            e = writeString(n, 3, r.typeText);
        if (e == LXW_NO_ERROR)
            e = worksheet_write_number(ws_, n, 4, r.value, nullptr);
        if (e != LXW_NO_ERROR) {
            error_ = QString::fromUtf8(lxw_strerror(e));
            return false;
        }
        ++row_;
        return true;
    }

    bool cells(const QStringList& c) override
    {
        if (row_ >= rowsPerSheet_ && !newSheet())
            return false;
        const lxw_row_t n = lxw_row_t(row_);
        lxw_error e = LXW_NO_ERROR;
        for (int i = 0; i < doc_.fields.size() && e == LXW_NO_ERROR; ++i) {
            bool number = false;
            const double v = c.value(i).toDouble(&number);
            e = isNumeric(doc_.fields[i].type) && number ? worksheet_write_number(ws_, n, lxw_col_t(i), v, nullptr)
                                                        : writeString(n, lxw_col_t(i), c.value(i));
        }
        if (e != LXW_NO_ERROR) {
            error_ = QString::fromUtf8(lxw_strerror(e));
            return false;
        }
        ++row_;
        return true;
    }
    bool finish() override
    {
        // wb_ is cleared before closing, so the destructor's abandon() never closes the workbook a
        // second time, even when closing fails.
        lxw_workbook* wb = wb_;
        wb_ = nullptr;
        const lxw_error e = workbook_close(wb);
        if (e != LXW_NO_ERROR) {
            error_ = QString::fromUtf8(lxw_strerror(e));
            return false;
        }
        return true;
    }

    void abandon() override
    {
        if (wb_) {
            // Closing is the only way to free the workbook; the caller removes the file.
            workbook_close(wb_);
            wb_ = nullptr;
        }
    }

private:
    bool valuesRow(lxw_row_t n, const QVariantList& values)
    {
        lxw_error e = LXW_NO_ERROR;
        for (int i = 0; i < values.size() && e == LXW_NO_ERROR; ++i) {
            const QVariant& v = values[i];
            const lxw_col_t c = lxw_col_t(i);
            switch (v.typeId()) {
            case QMetaType::QDateTime: {
                const QDateTime t = v.toDateTime().toLocalTime();
                lxw_datetime when = {t.date().year(), t.date().month(), t.date().day(), t.time().hour(),
                                     t.time().minute(), double(t.time().second()) + t.time().msec() / 1000.0};
                // An invalid date-time leaves its cell empty.
                e = t.isValid() ? worksheet_write_datetime(ws_, n, c, &when, date_) : LXW_NO_ERROR;
                break;
            }
            case QMetaType::Int:
            case QMetaType::LongLong:
            case QMetaType::Double:
                e = worksheet_write_number(ws_, n, c, v.toDouble(), nullptr);
                break;
            default: {
                // A cell holds at most 32,767 characters; longer texts (the master's
                // measurement digests) are cut there. Long texts are not cached.
                const QString s = v.toString().left(MaxCellText);
                if (s.size() > 256)
                    e = worksheet_write_string(ws_, n, c, s.toUtf8().constData(), nullptr);
                else
                    e = writeString(n, c, s);
            }
            }
        }
        if (e != LXW_NO_ERROR) {
            error_ = QString::fromUtf8(lxw_strerror(e));
            return false;
        }
        ++row_;
        return true;
    }

    lxw_error writeString(lxw_row_t n, lxw_col_t c, const QString& s)
    {
        if (s.isEmpty())
            return LXW_NO_ERROR; // an empty cell, as a reader expects for "no name"
        // Names and type texts repeat on every row: converted once.
        auto it = utf8_.constFind(s);
        if (it == utf8_.constEnd()) {
            // As in the CSV writer, the cache is dropped whole past 10000 entries.
            if (utf8_.size() > 10000)
                utf8_.clear();
            it = utf8_.insert(s, s.toUtf8());
        }
        return worksheet_write_string(ws_, n, c, it->constData(), nullptr);
    }

    bool newSheet()
    {
        // Each new sheet gets libxlsxwriter's default name.
        ws_ = workbook_add_worksheet(wb_, nullptr);
        if (!ws_) {
            error_ = QStringLiteral("cannot add a worksheet");
            return false;
        }
        // Every field column gets a width of 20.
        worksheet_set_column(ws_, 0, lxw_col_t(doc_.fields.size() - 1), 20, nullptr);
        worksheet_set_margins(ws_, 0.3, 0.3, 0.3, 0.3);
        worksheet_set_header(ws_, header_.constData());
        worksheet_set_footer(ws_, footer_.constData());
        // Row 0, the titles, repeats at the top of every printed page.
        worksheet_repeat_rows(ws_, 0, 0);
        for (int i = 0; i < doc_.fields.size(); ++i) {
            const QByteArray t = doc_.fields[i].title.toUtf8();
            if (worksheet_write_string(ws_, 0, lxw_col_t(i), t.constData(),
                                       isNumeric(doc_.fields[i].type) ? boldRight_ : bold_)
                != LXW_NO_ERROR) {
                error_ = QStringLiteral("cannot write the header row");
                return false;
            }
        }
        // The next data row goes just below the titles.
        row_ = 1;
        return true;
    }

    QHash<QString, QByteArray> utf8_;
    qint64 rowsPerSheet_;
    QByteArray path_, tmpDir_, header_, footer_;
    ExportDocument doc_;
    lxw_workbook* wb_ = nullptr;
    lxw_worksheet* ws_ = nullptr;
    lxw_format *bold_ = nullptr, *boldRight_ = nullptr, *date_ = nullptr;
    qint64 row_ = 0;
};

// --- Word (.docx): WordprocessingML. The body is written to a temporary file as the
// rows come and packed with the fixed parts by libzip at the end.
const char* kContentTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/word/footer1.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml\"/>"
    "</Types>";
const char* kRootRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/></Relationships>";
const char* kDocumentRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/footer\" "
    "Target=\"footer1.xml\"/></Relationships>";
const char* kFooter =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<w:ftr xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr><w:fldSimple w:instr=\" PAGE \"><w:r><w:t>1</w:t></w:r>"
    "</w:fldSimple></w:p></w:ftr>";

// 20 characters of 10-point text, in twentieths of a point.
constexpr int kDocxColumnTwips = 2000;

class DocxWriter final : public ExportWriter {
public:
    ~DocxWriter() override { abandon(); }

    bool begin(const QString& path, const ExportDocument& d) override
    {
        path_ = path;
        // The body goes to a temporary file beside the target. open() creates it to fix its unique
        // name, and it is closed again so OutFile can reopen the path for buffered writing.
        body_ = std::make_unique<QTemporaryFile>(QFileInfo(path).absolutePath() + QStringLiteral("/.docx-body-XXXXXX"));
        if (!body_->open()) {
            error_ = body_->errorString();
            return false;
        }
        body_->close();
        if (!out_.open(body_->fileName(), &error_))
            return false;
        fields_ = d.fields;
        footer_ = d.footerLine;
        QString h = QStringLiteral(
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
            "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><w:body>");
        h += paragraph(d.headerLine, false, false);
        h += QStringLiteral("<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/><w:tblBorders>"
                            "<w:top w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
                            "<w:left w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
                            "<w:bottom w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
                            "<w:right w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
                            "<w:insideH w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
                            "<w:insideV w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
                            "</w:tblBorders></w:tblPr><w:tblGrid>");
        for (int i = 0; i < fields_.size(); ++i)
            h += QStringLiteral("<w:gridCol w:w=\"%1\"/>").arg(kDocxColumnTwips);
        h += QStringLiteral("</w:tblGrid><w:tr><w:trPr><w:tblHeader/></w:trPr>");
        for (const ExportField& f : fields_)
            h += cell(f.title, isNumeric(f.type), true);
        h += QStringLiteral("</w:tr>");
        out_.put(h);
        return true;
    }

    bool row(const ExportRow& r) override
    {
        QString s = QStringLiteral("<w:tr>");
        for (int i = 0; i < fields_.size(); ++i)
            s += cell(cellText(r, i), isNumeric(fields_[i].type), false);
        s += QLatin1String("</w:tr>");
        out_.put(s);
        return true;
    }

    bool cells(const QStringList& c) override
    {
        QString s = QStringLiteral("<w:tr>");
        for (int i = 0; i < fields_.size(); ++i)
            s += cell(c.value(i), isNumeric(fields_[i].type), false);
        s += QLatin1String("</w:tr>");
        out_.put(s);
        return true;
    }
    bool finish() override
    {
        // The section properties after the footer paragraph attach footer part rId1 to the pages
        // and set the page size and margins in twips.
        out_.put(QStringLiteral("</w:tbl>") + paragraph(footer_, false, false)
                 + QStringLiteral("<w:sectPr><w:footerReference w:type=\"default\" r:id=\"rId1\"/>"
                                  "<w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"432\" w:right=\"432\" "
                                  "w:bottom=\"432\" w:left=\"432\" w:header=\"288\" w:footer=\"288\" w:gutter=\"0\"/>"
                                  "</w:sectPr></w:body></w:document>"));
        if (!out_.close(&error_))
            return false;
        const bool ok = pack();
        // Resetting body_ deletes the temporary body file, because QTemporaryFile removes its file
        // by default.
        body_.reset();
        return ok;
    }

    void abandon() override
    {
        out_.close();
        body_.reset();
    }

private:
    // xml:space="preserve" keeps leading and trailing spaces of the text.
    static QString paragraph(const QString& text, bool right, bool bold)
    {
        QString p = QStringLiteral("<w:p>");
        if (right)
            p += QStringLiteral("<w:pPr><w:jc w:val=\"right\"/></w:pPr>");
        p += QStringLiteral("<w:r>");
        if (bold)
            p += QStringLiteral("<w:rPr><w:b/></w:rPr>");
        p += QStringLiteral("<w:t xml:space=\"preserve\">") + xmlEscape(text) + QStringLiteral("</w:t></w:r></w:p>");
        return p;
    }
    static QString cell(const QString& text, bool right, bool bold)
    {
        // Every cell has the same fixed width in twips, matching the grid columns declared in
        // begin().
        return QStringLiteral("<w:tc><w:tcPr><w:tcW w:w=\"%1\" w:type=\"dxa\"/></w:tcPr>").arg(kDocxColumnTwips)
               + paragraph(text, right, bold) + QStringLiteral("</w:tc>");
    }

    bool addBuffer(zip_t* z, const char* name, const char* data)
    {
        // The data are static string literals, so libzip is told not to free them. On success the
        // archive owns the source; otherwise it is freed here.
        zip_source_t* src = zip_source_buffer(z, data, std::strlen(data), 0);
        if (!src || zip_file_add(z, name, src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
            if (src)
                zip_source_free(src);
            error_ = QString::fromUtf8(zip_strerror(z));
            return false;
        }
        return true;
    }

    bool pack()
    {
        int ze = 0;
        // The temporary target made by writeExportRows is removed first, and ZIP_TRUNCATE starts
        // an empty archive.
        QFile::remove(path_);
        zip_t* z = zip_open(QFile::encodeName(path_).constData(), ZIP_CREATE | ZIP_TRUNCATE, &ze);
        if (!z) {
            zip_error_t err;
            zip_error_init_with_code(&err, ze);
            error_ = QString::fromUtf8(zip_error_strerror(&err));
            zip_error_fini(&err);
            return false;
        }
        // The four fixed parts come from the constant texts above; the body follows from its
        // temporary file, read whole.
        bool ok = addBuffer(z, "[Content_Types].xml", kContentTypes) && addBuffer(z, "_rels/.rels", kRootRels)
                  && addBuffer(z, "word/_rels/document.xml.rels", kDocumentRels)
                  && addBuffer(z, "word/footer1.xml", kFooter);
        if (ok) {
            const QByteArray bodyPath = QFile::encodeName(body_->fileName());
            // libzip reads the body file only when zip_close writes the archive, so the file must
            // stay until then; finish() resets body_ only after pack().
            zip_source_t* src = zip_source_file(z, bodyPath.constData(), 0, -1);
            if (!src || zip_file_add(z, "word/document.xml", src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
                if (src)
                    zip_source_free(src);
                error_ = QString::fromUtf8(zip_strerror(z));
                ok = false;
            }
        }
        if (!ok) {
            // zip_discard frees the archive without writing it.
            zip_discard(z);
            return false;
        }
        if (zip_close(z) < 0) {
            error_ = QString::fromUtf8(zip_strerror(z));
            // A failed zip_close leaves the archive open, so it is discarded to free it.
            zip_discard(z);
            return false;
        }
        return true;
    }

    QString path_;
    std::unique_ptr<QTemporaryFile> body_;
    OutFile out_;
    QList<ExportField> fields_;
    QString footer_;
};

} // namespace

std::unique_ptr<ExportWriter> MakeCsvStreamWriter(std::function<bool(const QByteArray&)> sink)
{
    // The stream writer has no file; its sink receives every byte.
    return std::make_unique<CsvWriter>(std::move(sink));
}

std::unique_ptr<ExportWriter> MakeSpreadsheetWriter(qint64 rowsPerSheet)
{
    return std::make_unique<XlsxWriter>(rowsPerSheet);
}

std::unique_ptr<ExportWriter> MakeExportWriter(ExportFormat format)
{
    switch (format) {
    case ExportFormat::Html: return std::make_unique<HtmlWriter>();
    // Excel output is split into sheets of SpreadsheetMaxRows rows each.
    case ExportFormat::Excel: return std::make_unique<XlsxWriter>(SpreadsheetMaxRows);
    case ExportFormat::Word: return std::make_unique<DocxWriter>();
    case ExportFormat::Text: return std::make_unique<TextWriter>();
    case ExportFormat::Csv: return std::make_unique<CsvWriter>();
    case ExportFormat::Rtf: return std::make_unique<RtfWriter>();
    }
    // A value outside the enumeration gives no writer.
    return nullptr;
}

} // namespace cvx
