// Compaction of the local database file: the copy replaces the original only when it is
// whole, and every failure leaves the original file, with every row, where it was.

#include "store_fixture.h"

#include "store/db_check.h"
#include "store/sql_query.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace cvx::test {
namespace {

// A fingerprint of the Measure table: row count, sum of ids, and the value of the highest id. The
// -1 defaults never match a real count or sum.
struct Contents {
    qint64 rows = -1;
    qint64 idSum = -1;
    QString lastValue;
    bool operator==(const Contents& o) const { return rows == o.rows && idSum == o.idSum && lastValue == o.lastValue; }
};

// Opens its own named connection, which is closed when con goes out of scope on return.
Contents contentsOf(const TestDatabase& db)
{
    Contents c;
    auto con = db.open(QStringLiteral("conContents"));
    c.rows = Scalar(*con, QStringLiteral("SELECT COUNT(*) FROM Measure")).toLongLong();
    c.idSum = Scalar(*con, QStringLiteral("SELECT COALESCE(SUM(Measure_id), 0) FROM Measure")).toLongLong();
    c.lastValue = Scalar(*con, QStringLiteral("SELECT Measure_value FROM Measure ORDER BY Measure_id DESC LIMIT 1"))
                      .toString();
    return c;
}

// Gives 0 when stat fails. A file replaced by another gets a new inode, so an unchanged inode
// shows the original file was left in place.
ino_t inodeOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// A database with rows, half of them deleted, so that a compaction has pages to free.
void fillAndThinOut(const TestDatabase& db, int rows)
{
    // The recursive query numbers rows from 1 up to the given count. Each value carries 40 random
    // bytes in hex, so the rows take real space. Deleting the even ids leaves half: 20000 rows
    // become 10000, and the freed pages are what compaction can give back.
    BuildFresh(db);
    db.execOne(QStringLiteral("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < %1) "
                              "INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) "
                              "SELECT 'érték ' || i || ' ' || hex(randomblob(40)), i % 7, 1, "
                              "datetime('2024-01-01', '+' || i || ' minutes') FROM s")
                   .arg(rows));
    db.exec(QStringLiteral("DELETE FROM Measure WHERE Measure_id % 2 = 0"));
}

TEST_F(StoreTest, CompactingAfterDeletingHalfTheRowsShrinksTheFileAndKeepsEveryRow)
{
    TestDatabase db(DbEngine::LocalFile);
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    fillAndThinOut(db, 20000);
    const Contents before = contentsOf(db);
    ASSERT_EQ(before.rows, 10000);
    const qint64 sizeBefore = QFileInfo(db.path()).size();

    QString error;
    ASSERT_TRUE(CompactLocalDatabase(db.connectionString(), &error)) << error.toStdString();

    // The file must shrink below three quarters of its size. The rows must be unchanged, the
    // integrity check must pass, no temporary *.compacting* file may be left, and the program must
    // still be able to write to the file.
    EXPECT_LT(QFileInfo(db.path()).size(), sizeBefore * 3 / 4) << "half the rows were free pages";
    EXPECT_EQ(contentsOf(db), before);
    EXPECT_EQ(Scalar(*db.open(), QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
    const QStringList left = QFileInfo(db.path()).dir().entryList({QStringLiteral("*.compacting*")}, QDir::Files);
    EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
    // The program opens the compacted file as before and writes on.
    db.exec(QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id) VALUES ('2150', 1)"));
    EXPECT_EQ(contentsOf(db).rows, before.rows + 1);
}

// How a compaction can fail before the copy would replace the original.
enum class Failure { TempFolderMissing, OpenElsewhere, TempNameTaken };

// Parameterised by the way compaction fails before the copy would replace the original.
class CompactionFailureTest : public StoreTest, public ::testing::WithParamInterface<Failure> {};

// For every failure: the call returns false with a reason, the file keeps its inode, its rows and
// its integrity, and no copy is left behind. The exception is TempNameTaken, where the test itself
// made the folder at the temporary path.
TEST_P(CompactionFailureTest, LeavesTheOriginalFileAndItsRowsUntouched)
{
    TestDatabase db(DbEngine::LocalFile);
    fillAndThinOut(db, 2000);
    const Contents before = contentsOf(db);
    const ino_t inode = inodeOf(db.path());
    ASSERT_NE(inode, ino_t(0));

    QString tempPath;
    std::unique_ptr<TpSQLConnection> elsewhere;
    switch (GetParam()) {
    case Failure::TempFolderMissing:
        // The copy is directed into a folder that does not exist.
        tempPath = QFileInfo(db.path()).dir().filePath(QStringLiteral("no-such-folder/copy.db"));
        break;
    case Failure::OpenElsewhere:
        // The recording service on this computer, say.
        elsewhere = db.open(QStringLiteral("conElsewhere"));
        break;
    case Failure::TempNameTaken: {
        // A folder holding a file occupies the temporary path, so the old temporary file cannot be
        // removed.
        const QString temp = CompactionTempPath(db.path());
        ASSERT_TRUE(QDir().mkpath(temp));
        writeFile(QDir(temp).filePath(QStringLiteral("keep")), "x");
        break;
    }
    }

    QString error;
    EXPECT_FALSE(CompactLocalDatabase(db.connectionString(), &error, tempPath));
    EXPECT_FALSE(error.isEmpty()) << "the message names the reason";
    // The message must contain the reason that matches the failure.
    const char* reason = GetParam() == Failure::TempFolderMissing ? "unable to open"
        : GetParam() == Failure::OpenElsewhere                    ? "in use by another program"
                                                                  : "Cannot remove the old temporary file";
    EXPECT_TRUE(error.contains(QLatin1String(reason))) << error.toStdString();
    EXPECT_EQ(inodeOf(db.path()), inode) << "the original file was not replaced";
    // The other connection is released before the checks, which open connections of their own.
    elsewhere.reset();
    EXPECT_EQ(contentsOf(db), before);
    EXPECT_EQ(Scalar(*db.open(), QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
    if (GetParam() != Failure::TempNameTaken) {
        EXPECT_FALSE(QFileInfo::exists(CompactionTempPath(db.path()))) << "no half-made copy is left";
    }
}

// Gives each case a readable test name. "?" covers a value outside the enum.
INSTANTIATE_TEST_SUITE_P(Compaction, CompactionFailureTest,
                         ::testing::Values(Failure::TempFolderMissing, Failure::OpenElsewhere, Failure::TempNameTaken),
                         [](const ::testing::TestParamInfo<Failure>& info) {
                             switch (info.param) {
                             case Failure::TempFolderMissing: return std::string("TempFolderMissing");
                             case Failure::OpenElsewhere: return std::string("OpenElsewhere");
                             case Failure::TempNameTaken: return std::string("TempNameTaken");
                             }
                             return std::string("?");
                         });

} // namespace
} // namespace cvx::test
