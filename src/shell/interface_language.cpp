/*
 * Turns the catalogue's selected language id into the process's default locale and into Qt's own
 * translations. It also picks the start language of a new installation from the locale
 * environment. LocaleOfLanguage maps ids to locales. ApplyInterfaceLanguage uses that mapping and
 * swaps a single translator kept in a function-local static. LanguageOfEnvironment passes the
 * environment variables to LanguageOfLocale.
 */
#include "interface_language.h"

#include "catalogue.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace cvx {

QLocale LocaleOfLanguage(int languageId)
{
    switch (languageId) {
    case 1029: return QLocale(QLocale::Czech, QLocale::CzechRepublic);
    case 1031: return QLocale(QLocale::German, QLocale::Germany);
    case 1036: return QLocale(QLocale::French, QLocale::France);
    case Catalogue::Hungarian: return QLocale(QLocale::Hungarian, QLocale::Hungary);
    case 1040: return QLocale(QLocale::Italian, QLocale::Italy);
    case 1045: return QLocale(QLocale::Polish, QLocale::Poland);
    case 1048: return QLocale(QLocale::Romanian, QLocale::Romania);
    case 1050: return QLocale(QLocale::Croatian, QLocale::Croatia);
    case 1051: return QLocale(QLocale::Slovak, QLocale::Slovakia);
    case 1060: return QLocale(QLocale::Slovenian, QLocale::Slovenia);
    case 2057: return QLocale(QLocale::English, QLocale::UnitedKingdom);
    // Any id not listed, 1033 included, gets US English.
    default: return QLocale(QLocale::English, QLocale::UnitedStates);
    }
}

void ApplyInterfaceLanguage()
{
    const QLocale locale = LocaleOfLanguage(Catalogue::instance().selectedId());
    // Set even when there is no application object, so locale-aware formatting follows the
    // language in that case too.
    QLocale::setDefault(locale);
    auto* app = QCoreApplication::instance();
    if (!app)
        return;
    // One translator of Qt's own texts at a time, replaced on every change; English is
    // Qt's source language, so English needs none.
    static QTranslator* qtTexts = nullptr;
    if (qtTexts) {
        QCoreApplication::removeTranslator(qtTexts);
        delete qtTexts;
        qtTexts = nullptr;
    }
    if (locale.language() == QLocale::English)
        return;
    // The translator is parented to the application, and it is also deleted here when replaced. A
    // failed load deletes it at once, leaving Qt's texts in English.
    auto* t = new QTranslator(app);
    if (t->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(t);
        qtTexts = t;
    } else {
        delete t;
    }
}

int LanguageOfLocale(const QString& lcAll, const QString& lcMessages, const QString& lang, bool englishAvailable)
{
    // The first one set decides, as for the C library's messages.
    QString name = !lcAll.isEmpty() ? lcAll : !lcMessages.isEmpty() ? lcMessages : lang;
    // For "hu_HU.UTF-8@euro" this leaves "hu_HU", whose part before the underscore is "hu", so
    // Hungarian is returned.
    name = name.section(u'.', 0, 0).section(u'@', 0, 0).trimmed();
    if (name.isEmpty() || name == QLatin1String("C") || name == QLatin1String("POSIX"))
        return Catalogue::Hungarian;
    if (name.section(u'_', 0, 0).compare(QLatin1String("hu"), Qt::CaseInsensitive) == 0)
        return Catalogue::Hungarian;
    return englishAvailable ? 1033 : Catalogue::Hungarian;
}

int LanguageOfEnvironment(bool englishAvailable)
{
    return LanguageOfLocale(qEnvironmentVariable("LC_ALL"), qEnvironmentVariable("LC_MESSAGES"),
                            qEnvironmentVariable("LANG"), englishAvailable);
}

} // namespace cvx
