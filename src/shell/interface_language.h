#pragma once
// The language of everything the program shows beside the catalogue's texts, and the
// language a new installation starts in.

#include <QLocale>
#include <QString>

namespace cvx {

// The locale of a language id (dates, month names, decimal separator of the windows).
QLocale LocaleOfLanguage(int languageId);

// Makes the selected language the one of everything the program shows beside the
// catalogue: the process's default locale (dates and numbers of every window) and, with
// an application object, Qt's own translations (file dialogs, standard buttons) from
// Qt's translation folder. Call after every change of the selected language.
void ApplyInterfaceLanguage();

// The language of a new installation, from the locale environment as the C library
// reads it (LC_ALL before LC_MESSAGES before LANG): Hungarian when it names Hungarian,
// English (1033) when it names any other language and English is available, otherwise
// the built-in Hungarian. "C", "POSIX" or nothing at all names no language.
int LanguageOfLocale(const QString& lcAll, const QString& lcMessages, const QString& lang, bool englishAvailable);
// The same from this process's environment.
int LanguageOfEnvironment(bool englishAvailable);

} // namespace cvx
