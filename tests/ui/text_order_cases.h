#pragma once
// Names whose order differs by code point, in English and in Hungarian, and the order each
// interface language gives them. Every list of the windows that sorts texts is tested
// with these, in both languages.

#include "test_support.h"

#include "shell/catalogue.h"

#include <QStringList>

#include <ostream>

namespace cvx::test {

struct TextOrderCase {
    const char* name;
    int languageId;
    QStringList order; // ascending
};
inline void PrintTo(const TextOrderCase& c, std::ostream* os) { *os << c.name; }

// The names as they are stored, in no order.
inline QStringList TextOrderNames()
{
    return {QString::fromUtf8("zebra"), QString::fromUtf8("össz"), QString::fromUtf8("alma"),
            QString::fromUtf8("ozon"), QString::fromUtf8("átlag")};
}

// Hungarian: "á" is an "a", "ö" a letter after "o". English: both are their base letters.
// By code point both would come after "zebra".
inline std::vector<TextOrderCase> TextOrderCases()
{
    return {
        {"Hungarian", Catalogue::Hungarian,
         {QString::fromUtf8("alma"), QString::fromUtf8("átlag"), QString::fromUtf8("ozon"),
          QString::fromUtf8("össz"), QString::fromUtf8("zebra")}},
        {"English", 1033,
         {QString::fromUtf8("alma"), QString::fromUtf8("átlag"), QString::fromUtf8("össz"),
          QString::fromUtf8("ozon"), QString::fromUtf8("zebra")}},
    };
}

// The interface language of one test (English from its file); Hungarian again afterwards.
class InterfaceLanguage {
public:
    explicit InterfaceLanguage(int languageId)
    {
        Catalogue& c = Catalogue::instance();
        if (languageId != Catalogue::Hungarian)
            c.registerLanguageFile(sourceDir() + QStringLiteral("/lang/en.lng"));
        selected_ = c.select(languageId);
    }
    ~InterfaceLanguage()
    {
        Catalogue::instance().select(Catalogue::Hungarian);
        Catalogue::instance().clearRegistered();
    }
    bool selected() const { return selected_; }

private:
    bool selected_ = false;
};

// The entries of a list that are among the test names, in the list's order.
inline QStringList OnlyTextOrderNames(const QStringList& list)
{
    QStringList out;
    for (const QString& s : list)
        if (TextOrderNames().contains(s))
            out << s;
    return out;
}

} // namespace cvx::test
