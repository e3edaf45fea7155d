/*
 * Checks the printf-style formatter against a table in which each FormatCase pairs a format and
 * its arguments with the text FormatChecked must return, covering padding, precision, the decimal
 * comma, indexed and star arguments, and surplus arguments. Broken formats must give no value, and
 * SafeFormat must then return the format untouched and log it. Further tests pin the decimal and
 * date conventions, the text of stored integers for each measure type, and the shortest decimal
 * text of a double.
 */
#include "shell/catalogue.h"
#include "shell/safe_format.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace cvx;

struct FormatCase {
    const char* format;
    QVariantList args;
    const char* expected;
};

// gtest prints a failing parameter through this, so a failure is named by its format string rather
// than by raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << '"' << c.format << '"'; }

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, FormatsLikePrintfWithProcessConventions)
{
    const FormatCase& c = GetParam();
    // The format is read as UTF-8 so that cases with accented letters compare as text, and the
    // assertion stops the test before an empty optional is dereferenced.
    const auto r = FormatChecked(QString::fromUtf8(c.format), c.args);
    ASSERT_TRUE(r.has_value()) << c.format;
    EXPECT_EQ(*r, QString::fromUtf8(c.expected));
}

// Worked cases: "%30.30s" with a five-letter word pads 25 spaces on the left; "%3.3s" cuts
// "abcdef" to "abc"; "%f" of the integer 1 gives "1,00", two decimals by default; "%n" groups
// thousands with spaces; "%x" is upper case; the last case shows a surplus argument is ignored,
// not refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatTest,
    ::testing::Values(FormatCase{"%s", {QString("x")}, "x"}, FormatCase{"%d%%", {5}, "5%"},
                      FormatCase{"%.3d ", {7}, "007 "}, FormatCase{"%.3d", {-7}, "-007"},
                      FormatCase{"%6u: ", {123}, "   123: "}, FormatCase{"[%-4s]", {QString("ab")}, "[ab  ]"},
                      FormatCase{"%30.30s|", {QString("rövid")}, "                         rövid|"},
                      FormatCase{"%3.3s", {QString("abcdef")}, "abc"}, FormatCase{"%.2f", {23.456}, "23,46"},
                      FormatCase{"%f", {1}, "1,00"}, FormatCase{"%n", {1234567.5}, "1 234 567,50"},
                      FormatCase{"%x", {255}, "FF"}, FormatCase{"%1:s-%0:s", {QString("a"), QString("b")}, "b-a"},
                      FormatCase{"%*d", {4, 7}, "   7"}, FormatCase{"no args", {}, "no args"},
                      FormatCase{"%s és %d", {QString("a"), 3, QString("extra")}, "a és 3"}));

TEST(SafeFormat, BadTranslationFallsBackToTheFormatAndIsLogged)
{
    test::CapturedMainLog log;
    // A string given to %d, too few arguments, an unknown conversion and a lone trailing percent
    // each give no value.
    EXPECT_FALSE(FormatChecked("%d", {QString("abc")}).has_value());
    EXPECT_FALSE(FormatChecked("%s %s", {QString("one")}).has_value());
    EXPECT_FALSE(FormatChecked("%q", {1}).has_value());
    EXPECT_FALSE(FormatChecked("50%", {}).has_value());
    // SafeFormat falls back to the format text itself, with no argument put in.
    EXPECT_EQ(SafeFormat("Hiba: %d", QString("abc")), "Hiba: %d");
    ASSERT_FALSE(log.lines().isEmpty());
    // The logged entry is the catalogue message, CRLF, then the format that failed.
    EXPECT_EQ(log.lines().back(), Msg("msgBadTranslationString") + "\r\nHiba: %d");
}

#include "shell/conventions.h"

TEST(Conventions, WritesCommaAndDottedDatesReadsBothSeparators)
{
    EXPECT_EQ(FormatDecimal(23.456, 2), "23,46");
    // -0.001 rounds to zero and is written with no minus sign.
    EXPECT_EQ(FormatDecimal(-0.001, 2), "0,00");
    EXPECT_EQ(FormatDecimal(-5.5, 1), "-5,5");
    EXPECT_EQ(FormatShortDate(QDate(2024, 3, 1)), "2024.03.01.");
    EXPECT_EQ(FormatDateTimeText(QDateTime(QDate(2024, 3, 1), QTime(7, 5, 9))), "2024.03.01. 07:05:09");
    double v = 0;
    // Surrounding spaces are accepted, and both the comma and the dot are read as the decimal
    // separator.
    EXPECT_TRUE(ParseDecimal(" 23,45 ", &v));
    EXPECT_DOUBLE_EQ(v, 23.45);
    EXPECT_TRUE(ParseDecimal("-5.5", &v));
    EXPECT_DOUBLE_EQ(v, -5.5);
    EXPECT_FALSE(ParseDecimal("abc", &v));
}

#include "shell/measure_types.h"

struct StoredCase {
    qint64 raw;
    int measureType;
    const char* text;
};

void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.raw << " of type " << c.measureType; }

class StoredValues : public ::testing::TestWithParam<StoredCase> {};

// What a person reads (status page, reports, text log) is the stored integer over its
// factor: no binary noise, no exponent, no trailing zeros, the decimal comma.
TEST_P(StoredValues, ReadAsStored)
{
    // Worked cases: 1845 of mtUe reads "18,45" and 101325 of mtP reads "101,325", so the factors
    // differ by type; 2250 of mtT drops its trailing zero to "22,5"; type 99 has no factor and
    // prints the raw 7.
    EXPECT_EQ(StoredValueText(GetParam().raw, GetParam().measureType), QString::fromUtf8(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(Types, StoredValues,
                         ::testing::Values(StoredCase{1845, mtUe, "18,45"}, StoredCase{-1808, mtTAv, "-18,08"},
                                           StoredCase{2250, mtT, "22,5"}, StoredCase{2200, mtT, "22"},
                                           StoredCase{415, mtH, "41,5"}, StoredCase{101325, mtP, "101,325"},
                                           StoredCase{1, mtRState, "1"}, StoredCase{230, mtU, "230"},
                                           StoredCase{-5, mtT, "-0,05"}, StoredCase{0, mtT, "0"},
                                           StoredCase{123456789, mtRainTot, "1234567,89"}, StoredCase{7, 99, "7"}));

TEST(Conventions, ShortestDecimalTextHasNoNoiseAndNoExponent)
{
    // 0.1 + 0.2 is not exactly 0.3 in binary yet must print "0,3"; 1e16 must show all its digits,
    // and -0.0 prints as "0".
    EXPECT_EQ(ShortestDecimalText(0.1 + 0.2), "0,3");
    EXPECT_EQ(ShortestDecimalText(0.00001), "0,00001");
    EXPECT_EQ(ShortestDecimalText(1e16), "10000000000000000");
    EXPECT_EQ(ShortestDecimalText(-0.0), "0");
    EXPECT_EQ(ShortestDecimalText(25.5), "25,5");
}
