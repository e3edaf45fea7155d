#include "conventions.h"

#include <QLocale>

namespace cvx {

QString FormatShortDate(const QDate& d) { return d.toString(QStringLiteral("yyyy.MM.dd.")); }

QString FormatLongTime(const QTime& t) { return t.toString(QStringLiteral("hh:mm:ss")); }

QString FormatDateTimeText(const QDateTime& dt)
{
    return FormatShortDate(dt.date()) + u' ' + FormatLongTime(dt.time());
}

QString ShortestDecimalText(double value)
{
    // 15 significant digits drop the binary noise of a quotient (18.45 instead of
    // 18.449999999999999); large and tiny values are written out, never as 1e-05.
    QString s = QString::number(value, 'g', 15);
    if (s.contains(u'e'))
        s = QString::number(QString::number(value, 'g', 15).toDouble(), 'f', QLocale::FloatingPointShortest);
    if (s == QLatin1String("-0"))
        s = QStringLiteral("0");
    s.replace(u'.', DecimalSeparator);
    return s;
}

QString FormatDecimal(double value, int decimals)
{
    QString s = QString::number(value, 'f', decimals);
    if (s.startsWith(u'-')) {
        // "-0,00" reads as a sign error to users.
        bool allZero = true;
        for (QChar c : s.mid(1))
            if (c != u'0' && c != u'.')
                allZero = false;
        if (allZero)
            s.remove(0, 1);
    }
    s.replace(u'.', DecimalSeparator);
    return s;
}

bool ParseDecimal(const QString& text, double* out)
{
    QString t = text.trimmed();
    t.replace(u',', u'.');
    bool ok = false;
    const double v = t.toDouble(&ok);
    if (ok && out)
        *out = v;
    return ok;
}

} // namespace cvx
