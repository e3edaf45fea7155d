/*
 * Turns the bytes of a connection file into its connection string. decode picks the text encoding,
 * and ConnectionStringOfUdl scans the lines from the end for one that is not blank, a comment or a
 * section header. ReadUdlFile wraps both with the file checks and the error texts, and UdlPath
 * places a named file in the home folder that AppPaths gives.
 */
#include "store/udl_file.h"

#include "shell/app_paths.h"

#include <QFile>
#include <QStringConverter>
#include <QStringDecoder>
#include <QRegularExpression>
#include <QStringList>

namespace cvx {

namespace {

QString decode(const QByteArray& content)
{
    // A byte-order mark names the encoding; without one the file is UTF-8 unless it is
    // not valid UTF-8, when it is an old single-byte file.
    if (auto enc = QStringConverter::encodingForData(content)) {
        // ConvertInitialBom makes the decoder keep a leading mark as U+FEFF instead of dropping
        // it, so it is removed by hand just below.
        QStringDecoder dec(*enc, QStringDecoder::Flag::ConvertInitialBom);
        QString text = dec.decode(content);
        if (text.startsWith(QChar(0xFEFF)))
            text.remove(0, 1);
        return text;
    }
    QStringDecoder utf8(QStringConverter::Utf8, QStringDecoder::Flag::Stateless);
    // One decode over the whole content, so hasError then tells whether any byte sequence in it
    // was not valid UTF-8.
    const QString text = utf8.decode(content);
    if (!utf8.hasError())
        return text;
    // The single-byte codepage is used when this Qt build knows it; otherwise Latin-1, which maps
    // every byte to a character and cannot fail.
    QStringDecoder cp1250("windows-1250");
    if (cp1250.isValid())
        return cp1250.decode(content);
    return QString::fromLatin1(content);
}

} // namespace

QString ConnectionStringOfUdl(const QByteArray& content)
{
    const QString text = decode(content);
    const QStringList lines = text.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")));
    // Scanning backward makes the last candidate line win, and a blank line after a final newline
    // is skipped like any other.
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QString line = it->trimmed();
        if (line.isEmpty() || line.startsWith(u';'))
            continue;
        if (line.startsWith(u'[') && line.endsWith(u']'))
            continue;
        return line;
    }
    return {};
}

bool ReadUdlFile(const QString& path, QString* connectionString, QString* error)
{
    QFile f(path);
    if (!f.exists()) {
        if (error)
            *error = QStringLiteral("%1: no such file").arg(path);
        return false;
    }
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, f.errorString());
        return false;
    }
    const QString cs = ConnectionStringOfUdl(f.readAll());
    if (cs.isEmpty()) {
        if (error)
            *error = QStringLiteral("%1: no connection string in the file").arg(path);
        return false;
    }
    if (connectionString)
        *connectionString = cs;
    return true;
}

QString UdlPath(const char* fileName)
{
    return AppPaths::inHome(QString::fromLatin1(fileName));
}

} // namespace cvx
