// Console lines of a program without windows: stamped on a terminal, journald priority
// prefixes under systemd, one line each, no control characters.
#include "app/console_log.h"
#include "test_support.h"

#include "shell/catalogue.h"
#include "shell/logs.h"
#include "shell/warnings.h"

#include <gtest/gtest.h>

using namespace cvx;

// One formatting case: the message, its priority, whether the journal form is wanted, and the
// lines expected; name is used only when a case is printed.
struct ConsoleCase {
    const char* name;
    QString message;
    LogPriority priority;
    bool journal;
    QStringList expected;
};

// Lets gtest show a failing case by its name rather than by the struct's raw bytes.
void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.name; }

class ConsoleLines : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleLines, AreFormatted)
{
    const ConsoleCase& c = GetParam();
    // The 78 ms show the stamp's form: hours, minutes, seconds and milliseconds padded to three
    // digits, with no date.
    const QDateTime at(QDate(2026, 12, 13), QTime(4, 5, 6, 78));
    EXPECT_EQ(FormatConsoleLines(c.message, c.priority, c.journal, at), c.expected);
}

// Journal lines get <6>, <3>, <4> or <7> for info, error, warning and debug; CRLF splits a message
// into lines with the same prefix, leading spaces inside are kept, blank edges are dropped, escape
// sequences and the bell vanish and a tab becomes a space. On a terminal a message stays one
// stamped entry with CRLF turned into \n.
INSTANTIATE_TEST_SUITE_P(
    Forms, ConsoleLines,
    ::testing::Values(
        ConsoleCase{"info_journal", "Kapcsolat lezárása...", LogPriority::Info, true, {"<6>Kapcsolat lezárása..."}},
        ConsoleCase{"error_journal", "Hiba", LogPriority::Error, true, {"<3>Hiba"}},
        ConsoleCase{"warning_journal", "Figyelem", LogPriority::Warning, true, {"<4>Figyelem"}},
        ConsoleCase{"debug_journal", "qt said", LogPriority::Debug, true, {"<7>qt said"}},
        ConsoleCase{"several_lines_keep_their_priority",
                    "A következő kapcsolatleíró sort állította be: \r\nProvider=QSQLITE\r\n Megpróbálok csatlakozni",
                    LogPriority::Error,
                    true,
                    {"<3>A következő kapcsolatleíró sort állította be: ", "<3>Provider=QSQLITE",
                     "<3> Megpróbálok csatlakozni"}},
        ConsoleCase{"blank_edges_dropped", "\r\nonly this\r\n", LogPriority::Info, true, {"<6>only this"}},
        ConsoleCase{"colour_and_controls_removed", "\x1b[31mred\x1b[0m\tand\x07 bell", LogPriority::Warning, true,
                    {"<4>red and bell"}},
        ConsoleCase{"terminal_is_stamped", "Kapcsolat lezárása...", LogPriority::Error, false,
                    {"04:05:06.078 Kapcsolat lezárása..."}},
        ConsoleCase{"terminal_keeps_one_entry", "a\r\nb", LogPriority::Info, false, {"04:05:06.078 a\nb"}}));

class LogLinePriority : public ::testing::Test {
protected:
    // Priorities depend on the selected catalogue and on what the warning panel shows, so both are
    // set before each test and the panel is emptied again afterwards.
    void SetUp() override
    {
        Catalogue::instance().select(Catalogue::Hungarian);
        warningPanel().reset();
    }
    void TearDown() override { warningPanel().reset(); }
};

TEST_F(LogLinePriority, CatalogueErrorTextsAreErrors)
{
    // Catalogue error texts count as errors even with their arguments filled in.
    EXPECT_EQ(PriorityOfLogLine(Fmt("errCreatingCSVIs", "Permission denied")), LogPriority::Error);
    EXPECT_EQ(PriorityOfLogLine(Fmt("errGettingLocalIPIs", "x")), LogPriority::Error);
    EXPECT_EQ(PriorityOfLogLine(Msg("errCheckingConnection")), LogPriority::Error);
}

TEST_F(LogLinePriority, OrdinaryMessagesAreInformation)
{
    EXPECT_EQ(PriorityOfLogLine(Msg("msgClosingConn")), LogPriority::Info);
    EXPECT_EQ(PriorityOfLogLine(Fmt("msgSocketPortNumberIs", 11110)), LogPriority::Info);
    // A text from outside the catalogue is information.
    EXPECT_EQ(PriorityOfLogLine("No master app registered - starting as master app."), LogPriority::Info);
}

TEST_F(LogLinePriority, WarningPanelEntriesAreWarnings)
{
    test::CapturedMainLog log;
    QList<LogPriority> seen;
    // The observer takes each line's priority while it is being logged, that is while the panel
    // still shows the warning.
    const int h = mainLog().addObserver([&](const QString& line) { seen.append(PriorityOfLogLine(line)); });
    warningPanel().ShowWarning(Msg("msgSrvClosedConn"), QDateTime::currentDateTime());
    mainLog().removeObserver(h);
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0], LogPriority::Warning);
    // The same text logged later, not through the panel, is no warning any more.
    warningPanel().Close();
    EXPECT_EQ(PriorityOfLogLine(Msg("msgSrvClosedConn")), LogPriority::Info);
}

TEST_F(LogLinePriority, EnglishErrorTextsAreErrorsWhenEnglishIsSelected)
{
    Catalogue& cat = Catalogue::instance();
    // English is registered and selected by its language number; Hungarian and an empty
    // registration list are restored at the end, so the tests that follow are unaffected.
    ASSERT_TRUE(cat.registerLanguageFile(test::sourceDir() + "/lang/en.lng"));
    ASSERT_TRUE(cat.select(1033));
    EXPECT_EQ(PriorityOfLogLine(Fmt("errCreatingCSVIs", "disk full")), LogPriority::Error);
    EXPECT_EQ(PriorityOfLogLine(Msg("msgClosingConn")), LogPriority::Info);
    cat.select(Catalogue::Hungarian);
    cat.clearRegistered();
}
