/*
 * Sends main log lines to standard output and Qt messages to standard error. On a terminal each
 * message is one line with a time stamp. Under the systemd journal each part of a message gets its
 * own line with a numeric priority prefix. A log line counts as a warning when the warning panel's
 * latest entry ends with it, and as an error when it starts with the fixed opening of an error
 * text. Otherwise it is info. A mutex keeps the lines of one message together.
 */
#include "console_log.h"

#include "shell/catalogue.h"
#include "shell/logs.h"
#include "shell/warnings.h"

#include <QRegularExpression>
#include <QTextStream>

#include <cstdio>
#include <mutex>

namespace cvx {

namespace {

// The fixed opening words of every error text of the selected language, longest first.
QStringList errorOpenings()
{
    // The cache is rebuilt only when the selected language id changes; the mutex covers log lines
    // arriving from several threads.
    static std::mutex mutex;
    static int cachedFor = -1;
    static QStringList cached;
    const std::lock_guard lock(mutex);
    Catalogue& cat = Catalogue::instance();
    if (cachedFor == cat.selectedId())
        return cached;
    cached.clear();
    // Only text before the first placeholder is fixed. "Cannot open the file %1" gives "Cannot
    // open the file" (20 characters, kept), while "Cannot open %1" gives 11 characters and is
    // dropped.
    for (const QString& key : cat.builtIn().keysInOrder) {
        if (!key.startsWith(QLatin1String("err"), Qt::CaseInsensitive))
            continue;
        QString text = cat.text(key);
        const qsizetype pct = text.indexOf(u'%');
        if (pct >= 0)
            text.truncate(pct);
        text = text.trimmed();
        // Too short an opening ("Hiba:") would make ordinary lines errors.
        if (text.size() >= 12)
            cached << text;
    }
    std::sort(cached.begin(), cached.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    cachedFor = cat.selectedId();
    return cached;
}

QString oneLine(QString text)
{
    // Tabs become blanks; other control characters (colour sequences among them) go.
    text.replace(u'\t', u' ');
    // Removes ESC-[ sequences and control characters except tab and line feed. Tabs are already
    // blanks here, and line feeds survive inside the terminal form's joined text.
    static const QRegularExpression controls(QStringLiteral("\\x1b\\[[0-9;]*[A-Za-z]|[\\x00-\\x08\\x0b-\\x1f\\x7f]"));
    text.remove(controls);
    return text;
}

void writeLines(FILE* stream, const QStringList& lines)
{
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    for (const QString& l : lines) {
        const QByteArray bytes = l.toUtf8();
        // The UTF-8 bytes go out, then the newline; the flush after the batch keeps one message's
        // lines in one piece.
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
        std::fputc('\n', stream);
    }
    std::fflush(stream);
}

void qtMessages(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    LogPriority p = LogPriority::Info;
    switch (type) {
    case QtDebugMsg: p = LogPriority::Debug; break;
    case QtInfoMsg: p = LogPriority::Info; break;
    case QtWarningMsg: p = LogPriority::Warning; break;
    case QtCriticalMsg:
    case QtFatalMsg: p = LogPriority::Error; break;
    }
    // Qt's own messages go to standard error, log lines to standard output.
    writeLines(stderr, FormatConsoleLines(message, p, UnderJournal(), QDateTime::currentDateTime()));
}

} // namespace

LogPriority PriorityOfLogLine(const QString& line)
{
    // ShowWarning adds its entry to the panel and then logs the text, on the main thread.
    if (onMainThread()) {
        const QStringList& memo = warningPanel().memo();
        // The warning just added to the panel ends with a CRLF followed by the logged text.
        if (!memo.isEmpty() && memo.last().endsWith(QStringLiteral("\r\n") + line))
            return LogPriority::Warning;
    }
    const QString trimmed = line.trimmed();
    for (const QString& opening : errorOpenings()) {
        if (trimmed.startsWith(opening))
            return LogPriority::Error;
    }
    return LogPriority::Info;
}

QStringList FormatConsoleLines(const QString& message, LogPriority priority, bool journal, const QDateTime& now)
{
    QString text = message;
    // CRLF and lone CR both become LF before splitting.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
    QStringList parts = text.split(u'\n');
    // Line breaks around a message (the connection string line has them) carry nothing.
    while (parts.size() > 1 && parts.last().trimmed().isEmpty())
        parts.removeLast();
    while (parts.size() > 1 && parts.first().trimmed().isEmpty())
        parts.removeFirst();
    QStringList out;
    if (!journal) {
        // The terminal form stamps the whole message once, for example "14:03:07.250 text", with
        // the parts joined back by line feeds.
        out << now.toString(QStringLiteral("hh:mm:ss.zzz ")) + oneLine(parts.join(u'\n'));
        return out;
    }
    // The journal reads a leading "<N>" on a line as that line's level, so every part carries it.
    const QString prefix = u'<' + QString::number(int(priority)) + u'>';
    for (const QString& part : std::as_const(parts))
        out << prefix + oneLine(part);
    return out;
}

// systemd sets JOURNAL_STREAM when standard output or error is connected to the journal.
bool UnderJournal() { return !qEnvironmentVariableIsEmpty("JOURNAL_STREAM"); }

void InstallConsoleLog()
{
    // Every line of the main log reaches standard output, classified by PriorityOfLogLine.
    mainLog().addObserver([](const QString& line) {
        writeLines(stdout, FormatConsoleLines(line, PriorityOfLogLine(line), UnderJournal(),
                                              QDateTime::currentDateTime()));
    });
    qInstallMessageHandler(qtMessages);
}

} // namespace cvx
