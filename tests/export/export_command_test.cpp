// The command-line export as a real process on a real database: the rows of the dialog's
// export, clear failures with a non-zero status, and never a half-written file.

#include "export/export_command.h"
#include "export/export_run.h"
#include "export_fixture.h"
#include "store/sql_query.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace cvx::test {
namespace {

// Fixture that runs the built program as its own process on a fresh test database. Each test gets
// a home folder whose settings file names that database, and a separate empty folder that receives
// only the export targets.
class ExportCommandTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        CVX_REQUIRE_ENGINE(engine());
        db_ = std::make_unique<TestDatabase>(engine());
        ASSERT_TRUE(db_->ok()) << db_->error().toStdString();
        // Written before any run, since every run is started with --home on this folder and takes
        // its connection string from here.
        writeFile(home_.filePath(QStringLiteral("corvalux.ini")),
                  ("[others]\none_instance_allowed=0\n[CONNECTION]\nCONNECTION_STRING=" + db_->connectionString()
                   + "\n")
                      .toUtf8());
    }
    // Returns the exit code. It returns -100 when the process does not end within two minutes and
    // -200 when it does not exit normally, so a failed check shows which happened. out_ and err_
    // then hold the run's output; after a timeout they still hold the previous run's.
    int run(const QStringList& args)
    {
        QProcess p;
        p.setProgram(binDir() + QStringLiteral("/corvalux"));
        p.setArguments(QStringList{QStringLiteral("--home"), home_.path()} + args);
        p.start();
        if (!p.waitForFinished(120000))
            return -100;
        out_ = QString::fromUtf8(p.readAllStandardOutput());
        err_ = QString::fromUtf8(p.readAllStandardError());
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -200;
    }
    QString out(const QString& name) const { return outDir_.filePath(name); }
    // Hidden files are listed too, so a dot-named leftover beside the target also counts.
    QStringList outFiles() const { return QDir(outDir_.path()).entryList(QDir::Files | QDir::Hidden); }

    std::unique_ptr<TestDatabase> db_;
    QTemporaryDir home_, outDir_;
    QString out_, err_;
};

// Range 08:00:00 to 12:00:00 with sensors 1 and 3 and wood moisture keeps seeds 1, 2, 3 and 4.
// Seeds 5 and 7 are on sensor 2, seed 6 is before the start and seed 8 is after the end. The two
// files must then be byte-equal.
TEST_P(ExportCommandTest, GivesTheSameRowsAsTheDialogsExportOfTheSameChoice)
{
    SeedExportDatabase(*db_);
    const QString cli = out(QStringLiteral("cli.csv"));
    ASSERT_EQ(run({QStringLiteral("--export"), cli, QStringLiteral("--from"), QStringLiteral("2026-01-10 08:00:00"),
                   QStringLiteral("--to"), QStringLiteral("2026-01-10 12:00:00"), QStringLiteral("--sensors"),
                   QStringLiteral("1,3"), QStringLiteral("--with-moisture")}),
              0)
        << err_.toStdString();
    EXPECT_TRUE(out_.contains(cli)) << out_.toStdString();

    // The same choice through the dialog's path. The command line loads the sensors from
    // table Probe, as the program does; sensor 3 is in it, so its name is given there.
    // Give the dialog the same list (read before the export query holds the connection).
    auto c = db_->open();
    QString e;
    const QList<ExportSensor> probes = ReadProbeList(*c, &e);
    ASSERT_EQ(probes.size(), 3);
    TpSQLQuery q;
    ASSERT_TRUE(PrepareExport(*c, q, LoadedSensors(), At("2030-01-01 00:00:00"), [](ExportDialogModel& m) {
        m.startDate = QDate(2026, 1, 10);
        m.startTime = QTime(8, 0, 0);
        m.endDate = QDate(2026, 1, 10);
        m.endTime = QTime(12, 0, 0);
        m.withWoodMoisture = true;
        m.sensors().setChecked(1, false); // sensor 2 off
        ExportChoice choice = m.accept();
        choice.sensorIds.append(3);       // stored, not loaded
        return std::optional<ExportChoice>(choice);
    }));
    auto writer = MakeExportWriter(ExportFormat::Csv);
    const QString dialog = out(QStringLiteral("dialog.csv"));
    // Names come from the full Probe list, so the row of sensor 3 gets its stored name here as in
    // the command line's file.
    ExportRowReader probeReader(probes, QString());
    ASSERT_EQ(WriteExport(q, -1, probeReader, *writer, dialog, MakeExportDocument(At("2030-01-01 00:00:00")), {})
                  .outcome,
              ExportOutcome::Done);
    EXPECT_EQ(readFile(cli), readFile(dialog));
    ReadBack back;
    ASSERT_TRUE(ReadExportedFile(cli, &back, &e)) << e.toStdString();
    ASSERT_EQ(back.sheets[0].size(), 5u); // titles + 1, 2, 3, 4
    EXPECT_EQ(back.sheets[0][0], ExpectedTitles());
    EXPECT_EQ(back.sheets[0][1], ExpectedCells(SeedById(1)));
    // Seed 4's own name is empty, so this cell can only have come from table Probe.
    EXPECT_EQ(back.sheets[0][4][2], QStringLiteral("Régi szonda"));
}

// With no range or sensor options, every stored sensor and the whole stored range are exported, in
// Excel form because of the extension. The values are stored enciphered, so the cells only match
// once the process deciphers them.
TEST_P(ExportCommandTest, DefaultsToEverySensorAndTheWholeRangeAndDecipheres)
{
    SeedExportDatabase(*db_, QStringLiteral("jelszó"));
    const QString file = out(QStringLiteral("all.xlsx"));
    ASSERT_EQ(run({QStringLiteral("--export"), file}), 0) << err_.toStdString();
    ReadBack back;
    QString e;
    ASSERT_TRUE(ReadExportedFile(file, &back, &e)) << e.toStdString();
    ASSERT_EQ(back.sheets.size(), 1u);
    std::vector<QStringList> expected{ExpectedTitles()};
    // Time order of every seed except 3, the only type-17 row. Seed 6 leads because it is the
    // evening before.
    for (qint64 id : {6, 1, 2, 4, 5, 7, 8}) { // no wood moisture without the option
        QStringList cells = ExpectedCells(SeedById(id));
        if (id == 4)
            cells[2] = QStringLiteral("Régi szonda");
        expected.push_back(cells);
    }
    EXPECT_EQ(back.sheets[0], expected);
    EXPECT_EQ(outFiles(), QStringList{QStringLiteral("all.xlsx")});
}

struct BadCommand {
    std::string name;
    QStringList args;       // "@" is replaced by the output folder
    int status;
    const char* message;    // part of standard error
};

class ExportCommandFailureTest : public ExportCommandTest {};

// Argument errors give status 2; the missing folder is found only when writing and gives 1. The
// output folder is shared by all cases, so a file left by one case also fails every later one.
TEST_P(ExportCommandTest, FailuresExitNonZeroWithTheReasonAndWriteNothing)
{
    SeedExportDatabase(*db_);
    const std::vector<BadCommand> cases = {
        {"UnknownExtension", {"--export", "@/a.pdf"}, 2, "a.pdf"},
        {"BadFrom", {"--export", "@/a.csv", "--from", "tegnap"}, 2, "tegnap"},
        {"BadSensors", {"--export", "@/a.csv", "--sensors", "1,x"}, 2, "1,x"},
        {"MissingFile", {"--export"}, 2, "--export needs a FILE"},
        {"ModifierAlone", {"--sensors", "1"}, 2, "--sensors belongs to --export"},
        {"FolderMissing", {"--export", "@/no/such/folder/a.csv"}, 1, "no/such/folder/a.csv"},
    };
    for (const BadCommand& bc : cases) {
        QStringList args;
        for (const QString& a : bc.args)
            args.append(QString(a).replace(QLatin1Char('@'), outDir_.path()));
        EXPECT_EQ(run(args), bc.status) << bc.name;
        EXPECT_TRUE(err_.contains(QString::fromUtf8(bc.message))) << bc.name << ": " << err_.toStdString();
        EXPECT_TRUE(outFiles().isEmpty()) << bc.name << ": " << outFiles().join(',').toStdString();
    }
}

// Status 1, as for the missing folder, and not the 2 of argument errors: the arguments are right
// and only the database is unusable.
TEST_P(ExportCommandTest, UnusableDatabaseExitsNonZero)
{
    // The configured database has no tables.
    const QString file = out(QStringLiteral("a.csv"));
    EXPECT_EQ(run({QStringLiteral("--export"), file}), 1);
    EXPECT_FALSE(err_.isEmpty());
    EXPECT_TRUE(outFiles().isEmpty());
}

CVX_BOTH_ENGINES(ExportCommandTest);

struct TimeCase {
    const char* text;
    const char* expected; // ISO, or "" for invalid
};
class CommandLineTimeTest : public ::testing::TestWithParam<TimeCase> {};
// An empty expected text means the parser must reject the input; otherwise the result is compared
// in ISO form.
TEST_P(CommandLineTimeTest, Parses)
{
    const QDateTime t = ParseCommandLineTime(QString::fromLatin1(GetParam().text));
    if (*GetParam().expected)
        EXPECT_EQ(t.toString(Qt::ISODate), QString::fromLatin1(GetParam().expected));
    else
        EXPECT_FALSE(t.isValid());
}
// Date and time may be split by a space or "T", seconds may be left out and a date alone gives
// midnight. Month 13, a word and an empty text are rejected.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLineTimeTest,
                         ::testing::Values(TimeCase{"2026-01-10 08:00:00", "2026-01-10T08:00:00"},
                                           TimeCase{"2026-01-10T08:00:05", "2026-01-10T08:00:05"},
                                           TimeCase{"2026-01-10 08:30", "2026-01-10T08:30:00"},
                                           TimeCase{"2026-01-10", "2026-01-10T00:00:00"},
                                           TimeCase{"2026-13-10 08:00:00", ""}, TimeCase{"tegnap", ""},
                                           TimeCase{"", ""}));

} // namespace
} // namespace cvx::test
