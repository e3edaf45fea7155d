// The manual pages and the bash completions the package ships against the programs'
// own --help: every option --help prints must be in both, so they cannot drift apart.
#include "test_support.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

using namespace cvx;

namespace {

struct DocCase {
    const char* program;
    const char* file;   // under packaging/
    int fewestOptions;  // a --help the parser misread would give fewer
};

void PrintTo(const DocCase& c, std::ostream* os) { *os << c.program << " in " << c.file; }

// Every option --help names: "--word" and "-w" anywhere, and the bare upper-case
// switches (INSTALL) that start a line.
QStringList OptionsOfHelp(QString help)
{
    // Qt's parser lists the positional arguments (SCENARIO) after the options.
    const qsizetype arguments = help.indexOf(QStringLiteral("\nArguments:"));
    if (arguments >= 0)
        help.truncate(arguments);
    QSet<QString> found;
    static const QRegularExpression dashed(QStringLiteral("(?<![\\w-])(--?[A-Za-z][\\w-]*)"));
    for (const auto& m : dashed.globalMatch(help))
        found.insert(m.captured(1));
    static const QRegularExpression bare(QStringLiteral("^\\s+([A-Z]{4,})\\s"), QRegularExpression::MultilineOption);
    for (const auto& m : bare.globalMatch(help))
        found.insert(m.captured(1));
    QStringList out = found.values();
    out.sort();
    return out;
}

// A manual page's source as plain text: "\-" is a dash, font changes go.
QString Plain(QString roff)
{
    roff.replace(QStringLiteral("\\-"), QStringLiteral("-"));
    roff.remove(QRegularExpression(QStringLiteral("\\\\f(\\[[A-Z]*\\]|[A-Z])")));
    return roff;
}

class DocumentedOptions : public ::testing::TestWithParam<DocCase> {};

TEST_P(DocumentedOptions, EveryOptionOfHelpIsThere)
{
    const DocCase c = GetParam();
    QProcess p;
    p.start(test::binDir() + "/" + c.program, {"--help"});
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0);
    const QString help = QString::fromUtf8(p.readAllStandardOutput());
    const QStringList options = OptionsOfHelp(help);
    ASSERT_GE(options.size(), c.fewestOptions) << help.toStdString();

    const QString path = test::sourceDir() + "/packaging/" + c.file;
    const QString text = Plain(test::readFile(path));
    ASSERT_FALSE(text.isEmpty()) << path.toStdString();
    for (const QString& o : options) {
        const QRegularExpression word(QStringLiteral("(?<![\\w-])%1(?![\\w-])").arg(QRegularExpression::escape(o)));
        EXPECT_TRUE(word.match(text).hasMatch()) << o.toStdString() << " is missing from " << c.file;
    }
}

INSTANTIATE_TEST_SUITE_P(Package, DocumentedOptions,
                         ::testing::Values(DocCase{"corvalux", "man/corvalux.1", 21},
                                           DocCase{"corvalux", "completion/corvalux", 21},
                                           DocCase{"vbtsim", "man/vbtsim.1", 8},
                                           DocCase{"vbtsim", "completion/vbtsim", 8}));

TEST(DocumentedOptions, HelpParsingFindsDashedAndBareSwitches)
{
    EXPECT_EQ(OptionsOfHelp("Usage: x [option]...\n  --home DIR   the folder (see --with-x)\n  -h, --help  this\n"
                            "  INSTALL      enable; read-only words and - alone are no options\n"
                            "Arguments:\n  SCENARIO     a file\n"),
              QStringList({"--help", "--home", "--with-x", "-h", "INSTALL"}));
    EXPECT_EQ(Plain(".B \\-\\-home \\fIDIR\\fR"), ".B --home DIR");
}

} // namespace
