// The window "Napló (audit)" and its model, on both engines: the filters as a table of
// cases, paging through a trail longer than a page, the exported rows and the window's
// fields and export button.

#include "store_fixture.h"

#include "export/export_audit.h"
#include "platform/manual_time_service.h"
#include "store/db_check.h"
#include "store/sql_connection.h"
#include "ui/models/audit_log.h"
#include "ui/windows/audit_window.h"

#include <QCheckBox>
#include <QFile>
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace cvx::test {
namespace {

// The base instant of every row written here, given in UTC; filters and expected cells turn it
// into local time, so the tests pass in any time zone.
const QDateTime T0(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC);

// Each test gets a freshly built database on the engine under test. The database is checked and
// opened, and the audit table must exist before SetUp writes five rows by two users. Those rows
// cover updates, a login and a relay switch.
class AuditLog : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        CVX_REQUIRE_ENGINE(engine());
        db = std::make_unique<TestDatabase>(engine());
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
        // CheckDatabase gets the connection string rather than the open connection, so the schema
        // is checked before this test holds any connection.
        ASSERT_TRUE(CheckDatabase(db->connectionString()));
        c = db->open();
        ASSERT_TRUE(HasAuditTable(*c));
        // Ids 1..5, an hour apart.
        record(QStringLiteral("anna"), 0, {QStringLiteral("update"), QStringLiteral("Probe"), QStringLiteral("7"),
                                           QStringLiteral("Raktár 1"), QStringLiteral("Probe_name"),
                                           QStringLiteral("A"), QStringLiteral("B")});
        // The only row of kind "Event", which is id 2; the paging test filters on this kind after
        // the long trail.
        record(QStringLiteral("bela"), 1, {QStringLiteral("update"), QStringLiteral("Event"), QStringLiteral("3"),
                                           QStringLiteral("Hűtő riasztás"), QStringLiteral("Limit"),
                                           QStringLiteral("5"), QStringLiteral("8")});
        record(QStringLiteral("anna"), 2, {QStringLiteral("login"), QStringLiteral("User"), QStringLiteral("2"),
                                           QStringLiteral("anna"), {}, {}, {}});
        // Id 4 carries the rows the display tests look at: an object id of 12, a name with a
        // literal percent sign, and an old value of two lines.
        record(QStringLiteral("anna"), 3, {QStringLiteral("update"), QStringLiteral("Probe"), QStringLiteral("12"),
                                           QStringLiteral("Labor 50%"), QStringLiteral("Comment"),
                                           QStringLiteral("first\nsecond"), QStringLiteral("x")});
        // Id 5 has no field name, so it shows that a row with an empty field still passes every
        // filter that doesn't name a field.
        record(QStringLiteral("bela"), 4, {QStringLiteral("relay switched"), QStringLiteral("Probe"),
                                           QStringLiteral("7"), QStringLiteral("Raktár 1"), {}, QStringLiteral("0"),
                                           QStringLiteral("1")});
    }

    // Every row gets the same role, computer and reason, and the time T0 plus the given hours. An
    // ASSERT inside this void helper only leaves the helper, so a failed write is reported but
    // SetUp goes on.
    void record(const QString& user, int hour, const AuditEntry& entry)
    {
        AuditActor a;
        a.user = user;
        a.role = QStringLiteral("engineer");
        a.computer = QStringLiteral("desk-1");
        a.reason = QStringLiteral("audit test");
        QString error;
        // The entry goes in as a one-element list, so each call adds exactly one row and the ids
        // follow the call order.
        ASSERT_TRUE(RecordAudit(*c, a, T0.addSecs(3600 * hour), {entry}, &error)) << error.toStdString();
    }

    // Only rows the model has already fetched are counted. A list that ends early can mean a page
    // is still unfetched, which is why callers also check canFetchMore.
    static QList<qint64> ids(const AuditLogModel& m)
    {
        QList<qint64> out;
        for (int i = 0; i < m.rowCount(); ++i)
            out << m.Row(i).id;
        return out;
    }

    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<TpSQLConnection> c;
};
CVX_BOTH_ENGINES(AuditLog);

// One filter case: a trace name, the filter, and the ids it must show.
struct FilterCase {
    const char* name;
    AuditFilter filter;
    QList<qint64> expected; // newest first
};

QList<FilterCase> filterCases()
{
    // A negative hour leaves that bound unset and an empty string leaves that text filter unset.
    // For example, f(1, 3, ...) sets from to T0+1h and until to T0+3h, giving ids 2 and 3. Id 4,
    // written at exactly T0+3h, falls out because until is exclusive.
    auto f = [](int fromHour, int untilHour, const char* user, const char* kind, const char* text) {
        AuditFilter a;
        if (fromHour >= 0)
            a.from = T0.addSecs(3600 * fromHour).toLocalTime();
        if (untilHour >= 0)
            a.until = T0.addSecs(3600 * untilHour).toLocalTime();
        a.user = QString::fromUtf8(user);
        a.objectKind = QString::fromUtf8(kind);
        a.objectText = QString::fromUtf8(text);
        return a;
    };
    // "RAKT" finds "Raktár 1" (ids 1 and 5) regardless of case. "12" matches id 4's object id. "%"
    // must match only the literal percent in "Labor 50%", not every row as an unescaped LIKE
    // wildcard would. "ann" matches nothing because user names are compared whole.
    return {
        {"everything", f(-1, -1, "", "", ""), {5, 4, 3, 2, 1}},
        {"from an hour on", f(1, -1, "", "", ""), {5, 4, 3, 2}},
        {"until is exclusive", f(-1, 2, "", "", ""), {2, 1}},
        {"a time range", f(1, 3, "", "", ""), {3, 2}},
        {"one user", f(-1, -1, "anna", "", ""), {4, 3, 1}},
        {"a user is matched whole", f(-1, -1, "ann", "", ""), {}},
        {"one kind", f(-1, -1, "", "Probe", ""), {5, 4, 1}},
        {"a name in any letter case", f(-1, -1, "", "", "RAKT"), {5, 1}},
        {"an object id", f(-1, -1, "", "", "12"), {4}},
        {"LIKE's own characters match themselves", f(-1, -1, "", "", "%"), {4}},
        {"user and kind together", f(-1, -1, "bela", "Probe", ""), {5}},
        {"all at once", f(0, 4, "anna", "Probe", "labor"), {4}},
    };
}

TEST_P(AuditLog, FiltersSelectTheRowsNewestFirst)
{
    AuditLogModel model(*c);
    // One model is reused for every case, so each SetFilter must fully replace the previous filter
    // and reload. All five rows fit in one page, so nothing is left to fetch after any case.
    for (const FilterCase& fc : filterCases()) {
        SCOPED_TRACE(fc.name);
        EXPECT_TRUE(model.SetFilter(fc.filter)) << model.LastError().toStdString();
        EXPECT_EQ(ids(model), fc.expected);
        EXPECT_FALSE(model.canFetchMore({}));
    }
}

TEST_P(AuditLog, ShowsEveryFieldWithTheTimeInLocalTimeAndChangesNothing)
{
    AuditLogModel model(*c);
    ASSERT_TRUE(model.SetFilter({}));
    // Column 0 is the time and column 13 the last header; the cells below walk columns 0 to 12 of
    // one row.
    EXPECT_EQ(model.columnCount(), 14);
    EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Időpont"));
    EXPECT_EQ(model.headerData(13, Qt::Horizontal).toString(), QStringLiteral("Jelentés"));
    // Row of id 4: newest first, so the second.
    auto cell = [&](int col) { return model.data(model.index(1, col)).toString(); };
    // The stored UTC instant is shown in local time in the dotted Hungarian format, to the second.
    EXPECT_EQ(cell(0), T0.addSecs(3 * 3600).toLocalTime().toString(QStringLiteral("yyyy.MM.dd. HH:mm:ss")));
    EXPECT_EQ(cell(1), QStringLiteral("anna"));
    // Role, channel and action are shown translated: "engineer" as "mérnök", and "update" as
    // "módosítás". Record never set a channel, so this row shows "asztali program".
    EXPECT_EQ(cell(2), QStringLiteral("mérnök"));
    EXPECT_EQ(cell(3), QStringLiteral("desk-1"));
    EXPECT_EQ(cell(4), QStringLiteral("asztali program"));
    EXPECT_EQ(cell(5), QStringLiteral("módosítás"));
    EXPECT_EQ(cell(6), QStringLiteral("Probe"));
    EXPECT_EQ(cell(7), QStringLiteral("12"));
    EXPECT_EQ(cell(8), QStringLiteral("Labor 50%"));
    EXPECT_EQ(cell(9), QStringLiteral("Comment"));
    // A value of many lines shows its first line, and whole as the tooltip.
    EXPECT_EQ(cell(10), QStringLiteral("first …"));
    EXPECT_EQ(model.data(model.index(1, 10), Qt::ToolTipRole).toString(), QStringLiteral("first\nsecond"));
    EXPECT_EQ(cell(11), QStringLiteral("x"));
    EXPECT_EQ(cell(12), QStringLiteral("audit test"));
    // The model is read-only: no cell is editable and removeRows refuses. The stored count of five
    // shows that nothing was deleted behind the view.
    EXPECT_FALSE(model.flags(model.index(1, 10)) & Qt::ItemIsEditable);
    EXPECT_FALSE(model.removeRows(0, 1));
    qint64 count = 0;
    QString error;
    ASSERT_TRUE(CountAuditRows(*c, {}, &count, &error));
    EXPECT_EQ(count, 5);
}

// Role, channel and action are stored as identifiers and shown in the interface
// language; one a newer program wrote shows as stored.
TEST_P(AuditLog, StoredIdentifiersShowInTheInterfaceLanguage)
{
    // The two entries at hour 6 become ids 6 and 7, so the newest row is the action the catalogue
    // doesn't know, and the failed login comes second.
    AuditActor a;
    a.user = QStringLiteral("root");
    a.role = QStringLiteral("operator");
    a.computer = QStringLiteral("desk-2");
    a.channel = AuditChannel::CommandLine;
    QString error;
    ASSERT_TRUE(RecordAudit(*c, a, T0.addSecs(3600 * 6),
                            {{QStringLiteral("login failed"), QStringLiteral("User"), QStringLiteral("9"),
                              QStringLiteral("root"), {}, {}, {}},
                             {QStringLiteral("future action"), QStringLiteral("User"), QStringLiteral("9"),
                              QStringLiteral("root"), {}, {}, {}}},
                            &error))
        << error.toStdString();
    struct Shown {
        int language;
        const char *role, *channel, *action;
    };
    // The English file is registered before the loop. The first pass checks the Hungarian texts,
    // and the second selects language 1033 and expects the English texts.
    ASSERT_TRUE(Catalogue::instance().registerLanguageFile(test::sourceDir() + QStringLiteral("/lang/en.lng")));
    for (const Shown& want : {Shown{Catalogue::Hungarian, "operátor", "parancssor", "sikertelen bejelentkezés"},
                              Shown{1033, "operator", "command line", "failed sign-in"}}) {
        ASSERT_TRUE(Catalogue::instance().select(want.language));
        // A new model is built after each select, and the cells are read from it.
        AuditLogModel model(*c);
        ASSERT_TRUE(model.SetFilter({}));
        // Newest first: the unknown action, then the failed login.
        auto cell = [&](int row, int col) { return model.data(model.index(row, col)).toString(); };
        EXPECT_EQ(cell(0, 5), QStringLiteral("future action"));
        EXPECT_EQ(cell(1, 2), QString::fromUtf8(want.role));
        EXPECT_EQ(cell(1, 4), QString::fromUtf8(want.channel));
        EXPECT_EQ(cell(1, 5), QString::fromUtf8(want.action));
    }
    // The Hungarian catalogue is selected again, so tests run later in the same process see it
    // rather than English.
    Catalogue::instance().select(Catalogue::Hungarian);
}

TEST_P(AuditLog, ALongTrailComesAPageAtATime)
{
    // The 1200 rows go in one batch, one day after T0, on top of the five from SetUp. That makes
    // 1205 rows, with id 1205 the newest and shown first.
    QList<AuditEntry> many;
    for (int i = 0; i < 1200; ++i)
        many.append({QStringLiteral("update"), QStringLiteral("Probe"), QString::number(i), QStringLiteral("Rack"),
                     QStringLiteral("Recording_rate"), QStringLiteral("60"), QStringLiteral("30")});
    QString error;
    ASSERT_TRUE(RecordAudit(*c, LocalActor(AuditChannel::Desktop), T0.addDays(1), many, &error));
    AuditLogModel model(*c);
    ASSERT_TRUE(model.SetFilter({}));
    // The first fetch stops at one page. Reaching all 1205 rows in exactly three pages needs a
    // page size between 402 and 602.
    EXPECT_EQ(model.rowCount(), AuditLogModel::PageSize);
    EXPECT_EQ(model.Row(0).id, 1205);
    int pages = 1;
    while (model.canFetchMore({})) {
        model.fetchMore({});
        ++pages;
    }
    EXPECT_EQ(pages, 3);
    ASSERT_EQ(model.rowCount(), 1205);
    // Consecutive ids that fall by exactly one show that no row is lost or repeated where one page
    // ends and the next begins.
    for (int i = 1; i < model.rowCount(); ++i)
        ASSERT_EQ(model.Row(i).id, model.Row(i - 1).id - 1) << i;
    // The filter starts again from the newest.
    AuditFilter kind;
    // Changing the filter throws away the fetched pages; only id 2 is of kind "Event".
    kind.objectKind = QStringLiteral("Event");
    ASSERT_TRUE(model.SetFilter(kind));
    EXPECT_EQ(ids(model), QList<qint64>({2}));
}

TEST_P(AuditLog, TheExportHoldsTheFilteredRowsOldestFirst)
{
    AuditLogModel model(*c);
    AuditFilter anna;
    anna.user = QStringLiteral("anna");
    ASSERT_TRUE(model.SetFilter(anna));
    QTemporaryDir out;
    const QString csv = out.filePath(QStringLiteral("audit.csv"));
    // The export takes the model's current filter, so only anna's rows 1, 3 and 4 are written.
    const ExportResult r = model.Export(ExportFormat::Csv, csv, T0.toLocalTime());
    ASSERT_EQ(r.outcome, ExportOutcome::Done) << r.error.toStdString();
    EXPECT_EQ(r.rows, 3);
    QFile file(csv);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // The CSV starts with the UTF-8 byte order mark, and the check needs it. The rest is split on
    // CRLF, so the bare newline inside the two-line value doesn't split a record.
    ASSERT_TRUE(bytes.startsWith("\xEF\xBB\xBF"));
    const QString text = QString::fromUtf8(bytes.mid(3));
    const QStringList lines = text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    // A header line plus anna's three rows; the rows go oldest first, the reverse of the model.
    ASSERT_GE(lines.size(), 4);
    EXPECT_EQ(lines[0], AuditColumnTitles().join(u','));
    // Id 1's line: local time, then user, translated role, computer, translated channel and
    // action, the object and field, the old and new values, and the reason. Another column follows
    // the reason.
    EXPECT_TRUE(lines[1].startsWith(T0.toLocalTime().toString(QStringLiteral("yyyy.MM.dd. HH:mm:ss"))
                                    + QStringLiteral(",anna,mérnök,desk-1,asztali program,módosítás,Probe,7,Raktár 1,"
                                                     "Probe_name,A,B,audit test,")))
        << lines[1].toStdString();
    // The second data line is the login row, id 3, with its action translated.
    EXPECT_TRUE(lines[2].contains(QStringLiteral(",bejelentkezés,User,2,anna,"))) << lines[2].toStdString();
    // A value of two lines stays one field.
    EXPECT_TRUE(text.contains(QStringLiteral(",\"first\nsecond\",x,"))) << text.toStdString();
    // The filter also holds for the export: none of bela's rows is written.
    EXPECT_FALSE(text.contains(QStringLiteral("bela")));

    // The text format has every column too.
    const QString txt = out.filePath(QStringLiteral("audit.txt"));
    // The text format starts with the window title, a blank line and the tab-joined headers. Its
    // cells join a multi-line value with a space, and each row ends with a tab before the newline.
    ASSERT_EQ(model.Export(ExportFormat::Text, txt, T0.toLocalTime()).outcome, ExportOutcome::Done);
    const QString plain = readFile(txt);
    EXPECT_TRUE(plain.startsWith(QStringLiteral("Napló (audit)\n\n") + AuditColumnTitles().join(u'\t')))
        << plain.toStdString();
    EXPECT_TRUE(plain.contains(QStringLiteral("\tLabor 50%\tComment\tfirst second\tx\taudit test\t\n")))
        << plain.toStdString();
}

TEST_P(AuditLog, TheWindowFiltersByItsFieldsAndExportsWhatItShows)
{
    // The export callbacks always pick CSV to a file and return the temporary path, so ExportRows
    // runs without any dialog.
    ManualTimeService time;
    QTemporaryDir out;
    const QString target = out.filePath(QStringLiteral("window.csv"));
    ExportUi ui;
    ui.chooseFormat = [] { return std::optional<ExportFormatChoice>(ExportFormatChoice{ExportFormat::Csv, ExportTarget::File}); };
    ui.chooseFile = [&](ExportFormat) { return target; };
    AuditWindow w(*c, time, ui);
    // The window loads the unfiltered trail when it is built, and the status label counts its
    // rows.
    EXPECT_EQ(w.Model().rowCount(), 5);
    EXPECT_EQ(w.StatusLabel()->text(), QStringLiteral("5 sor"));
    w.UserEdit()->setText(QStringLiteral("bela"));
    w.KindEdit()->setText(QStringLiteral("Probe"));
    // Edited fields take effect only when the filter button is clicked.
    w.FilterButton()->click();
    EXPECT_EQ(ids(w.Model()), QList<qint64>({5}));
    w.UserEdit()->clear();
    w.KindEdit()->clear();
    w.FromBox()->setChecked(true);
    w.FromEdit()->setDateTime(T0.addSecs(3600).toLocalTime());
    w.UntilBox()->setChecked(true);
    // The end is the whole minute shown.
    w.UntilEdit()->setDateTime(T0.addSecs(3 * 3600).toLocalTime());
    // Unlike the model's exclusive until, the window's end covers the whole shown minute. So id 4,
    // written at T0+3h, is included: ids 4, 3 and 2.
    w.FilterButton()->click();
    EXPECT_EQ(ids(w.Model()), QList<qint64>({4, 3, 2}));
    const WindowExportResult r = w.ExportRows();
    ASSERT_EQ(r.result.outcome, ExportOutcome::Done) << r.result.error.toStdString();
    EXPECT_EQ(r.result.rows, 3);
    // The file holds four CRLFs: one after the header and one after each of the three rows.
    EXPECT_EQ(readFile(target).count(QStringLiteral("\r\n")), 4);
}

} // namespace
} // namespace cvx::test
