/*
 * Builds the locale and collator of the catalogue's current language, read afresh on each call.
 */
#include "text_order.h"

#include "shell/catalogue.h"

namespace cvx {

QLocale InterfaceLocale() { return LocaleOfLanguage(Catalogue::instance().selectedId()); }

QCollator InterfaceCollator()
{
    QCollator c(InterfaceLocale());
    c.setCaseSensitivity(Qt::CaseInsensitive);
    c.setNumericMode(true);
    return c;
}

} // namespace cvx
