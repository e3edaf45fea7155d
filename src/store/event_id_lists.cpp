/*
 * Formats task ids with at least three digits and builds or rewrites comma lists of them.
 * NormaliseTaskIdList splits on commas, trims each piece, drops empty pieces and re-pads numeric
 * ones.
 */
#include "event_id_lists.h"

#include <QStringList>

namespace cvx {

QString TaskIdText(int id) { return QString::asprintf("%.3d", id); }

QString TaskIdListText(const QList<int>& ids)
{
    QStringList out;
    for (int id : ids)
        out << TaskIdText(id);
    return out.join(QLatin1Char(','));
}

QString NormaliseTaskIdList(const QString& commaText)
{
    QStringList out;
    for (const QString& raw : commaText.split(QLatin1Char(','))) {
        const QString piece = raw.trimmed();
        if (piece.isEmpty())
            continue;
        bool ok = false;
        const int id = piece.toInt(&ok);
        // A piece " 8" becomes "008"; "abc" stays as it is.
        out << (ok ? TaskIdText(id) : piece);
    }
    return out.join(QLatin1Char(','));
}

} // namespace cvx
