#include "text_order.h"

#include "shell/catalogue.h"

namespace cvx {

QLocale LocaleOfLanguage(int languageId)
{
    switch (languageId) {
    case 1029: return QLocale(QLocale::Czech, QLocale::CzechRepublic);
    case 1031: return QLocale(QLocale::German, QLocale::Germany);
    case 1033: return QLocale(QLocale::English, QLocale::UnitedStates);
    case 1036: return QLocale(QLocale::French, QLocale::France);
    case 1038: return QLocale(QLocale::Hungarian, QLocale::Hungary);
    case 1040: return QLocale(QLocale::Italian, QLocale::Italy);
    case 1045: return QLocale(QLocale::Polish, QLocale::Poland);
    case 1048: return QLocale(QLocale::Romanian, QLocale::Romania);
    case 1050: return QLocale(QLocale::Croatian, QLocale::Croatia);
    case 1051: return QLocale(QLocale::Slovak, QLocale::Slovakia);
    case 1060: return QLocale(QLocale::Slovenian, QLocale::Slovenia);
    case 2057: return QLocale(QLocale::English, QLocale::UnitedKingdom);
    default: return QLocale::system();
    }
}

QLocale InterfaceLocale() { return LocaleOfLanguage(Catalogue::instance().selectedId()); }

QCollator InterfaceCollator()
{
    QCollator c(InterfaceLocale());
    c.setCaseSensitivity(Qt::CaseInsensitive);
    c.setNumericMode(true);
    return c;
}

} // namespace cvx
