#pragma once
// The order of texts that people read: by the letters of the interface language, so that
// in Hungarian "átlag" stands beside "alma" and "össz" after "ozon", not after "z".
// Every sort over text in the windows takes its collator from here, made when it sorts,
// so a change of language applies to the next sort.

#include "shell/interface_language.h"

#include <QCollator>
#include <QLocale>
#include <QString>

namespace cvx {

// The locale of the language the catalogue speaks now.
QLocale InterfaceLocale();
// Compares as people of the interface language expect: letters of the language, case
// ignored, runs of digits by their value ("Rack 2" before "Rack 10").
QCollator InterfaceCollator();

} // namespace cvx
