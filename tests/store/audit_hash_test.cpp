// The hashing and the stored time text under the audit trail's chain and the
// measurement digests. Trails already written must keep verifying, so each is held
// against Qt's own implementation (what wrote them) and against fixed texts.

#include "store/audit_trail.h"
#include "store/sha256.h"
#include "store/users.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace cvx::test {
namespace {

// Qt's digest is the reference, since Qt wrote the trails that already exist.
QByteArray qtSha(const QByteArray& data) { return QCryptographicHash::hash(data, QCryptographicHash::Sha256); }

struct HashCase {
    const char* name;
    QByteArray data;
};

class Sha256Cases : public ::testing::TestWithParam<HashCase> {};

TEST_P(Sha256Cases, EqualsQtsHashWholeAndInPiecesAndAfterReuse)
{
    const QByteArray& data = GetParam().data;
    EXPECT_EQ(Sha256::hash(data), qtSha(data));
    Sha256 h;
    h.add("left over from a run that stopped");
    h.reset();
    for (qsizetype at = 0; at < data.size(); at += 37)
        h.add(QByteArrayView(data).sliced(at, std::min<qsizetype>(37, data.size() - at)));
    EXPECT_EQ(h.result(), qtSha(data));
    // The hasher starts over after a result.
    h.add(data);
    EXPECT_EQ(h.result(), qtSha(data));
}

QByteArray randomBytes(int n)
{
    QByteArray b(n, Qt::Uninitialized);
    // A fixed seed gives the same binary case on every run.
    QRandomGenerator gen(4711);
    for (char& c : b)
        c = char(gen.bounded(256));
    return b;
}

// 55 bytes is the most that fits in one 64-byte block together with padding (55 + 1 + 8 = 64), and
// exactly 64 bytes pushes the padding into a second block.
INSTANTIATE_TEST_SUITE_P(Audit, Sha256Cases,
                         ::testing::Values(HashCase{"empty", QByteArray()}, HashCase{"abc", QByteArray("abc")},
                                           HashCase{"one_block_less_padding", QByteArray(55, 'x')},
                                           HashCase{"exactly_one_block", QByteArray(64, 'y')},
                                           HashCase{"a_digest_run", QByteArray(100000, ';')},
                                           HashCase{"binary", randomBytes(1000)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sha256Known, TheStandardsTestVectors)
{
    EXPECT_EQ(Sha256::hash("").toHex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256::hash("abc").toHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// What the stored time text was before it was done by hand: Qt's formatter and parser.
QString qtStoredText(const QDateTime& t)
{
    // An invalid time gives an empty string; any other is converted to UTC and written with
    // milliseconds and a Z.
    return t.isValid() ? t.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ")) : QString();
}
QDateTime qtFromStored(const QString& text)
{
    // Blank text reads as invalid. Surrounding spaces are trimmed, and a moment with an offset is
    // converted to UTC.
    if (text.trimmed().isEmpty())
        return QDateTime();
    const QDateTime t = QDateTime::fromString(text.trimmed(), Qt::ISODateWithMs);
    return t.isValid() ? t.toUTC() : QDateTime();
}

class StoredTimeText : public ::testing::TestWithParam<QString> {};

TEST_P(StoredTimeText, ReadsAsQtReadsItAndWritesBackAsQtWritesIt)
{
    const QString text = GetParam();
    // The two readers must agree on validity and value, and writing back must give Qt's text.
    const QDateTime ours = FromStoredUtcText(text), qts = qtFromStored(text);
    EXPECT_EQ(ours.isValid(), qts.isValid());
    EXPECT_EQ(ours, qts);
    EXPECT_EQ(StoredUtcText(ours), qtStoredText(qts));
}

// The first four strings are well-formed, including the year boundaries; the rest are malformed or
// not in the stored form, and only agreement with Qt is required for them.
INSTANTIATE_TEST_SUITE_P(
    Audit, StoredTimeText,
    ::testing::Values(QStringLiteral("2026-03-02T10:00:00.123Z"), QStringLiteral("2024-02-29T23:59:59.999Z"),
                      QStringLiteral("0999-01-01T00:00:00.000Z"), QStringLiteral("9999-12-31T23:59:59.999Z"),
                      // not the stored form, or not a valid moment: Qt decides
                      QStringLiteral("2026-02-30T10:00:00.000Z"), QStringLiteral("2026-03-02T24:00:00.000Z"),
                      QStringLiteral("2026-03-02T10:61:00.000Z"), QStringLiteral("0000-01-01T00:00:00.000Z"),
                      QStringLiteral("2026-03-02T10:00:00Z"), QStringLiteral("2026-03-02T10:00:00.000+02:00"),
                      QStringLiteral(" 2026-03-02T10:00:00.000Z "), QStringLiteral("2026-03-0xT10:00:00.000Z"),
                      QStringLiteral(""), QStringLiteral("yesterday")));

TEST(StoredTimeTextOf, AnyMomentAsQtWritesIt)
{
    // A zoned time, UTC, local time, year 12 and an invalid time must all be written as Qt writes
    // them.
    const QDateTime cases[] = {
        QDateTime(QDate(2026, 7, 1), QTime(12, 30, 5, 7), QTimeZone(QByteArray("Europe/Budapest"))),
        QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC), QDateTime(QDate(2026, 1, 1), QTime(0, 30), Qt::LocalTime),
        QDateTime(QDate(12, 5, 6), QTime(1, 2, 3), Qt::UTC), QDateTime()};
    for (const QDateTime& t : cases)
        EXPECT_EQ(StoredUtcText(t), qtStoredText(t)) << t.toString(Qt::ISODateWithMs).toStdString();
}

TEST(AuditCanonical, TheTextAndHashOfARowAreFixed)
{
    AuditRow r;
    r.id = 7;
    r.time = QDateTime(QDate(2026, 3, 2), QTime(10, 0, 0, 123), Qt::UTC);
    r.user = QStringLiteral("anna");
    r.role = QStringLiteral("");
    r.channel = QStringLiteral("desktop");
    r.action = QStringLiteral("update");
    r.objectKind = QStringLiteral("Probe");
    r.objectId = QStringLiteral("12");
    r.objectName = QString::fromUtf8("H\xc5\xb1t\xc5\x91 1");
    r.field = QStringLiteral("Recording_rate");
    r.oldValue = QStringLiteral("60");
    r.newValue = QStringLiteral("30");
    r.reason = QString::fromUtf8("\xf0\x9f\x98\x80 ok");
    // After the id line, each field is its length in UTF-8 bytes, a colon, the value and a
    // newline. The object name counts 8 because two of its letters take two bytes each, and the
    // reason counts 7 because a four-byte character precedes " ok".
    const QByteArray expected("7\n24:2026-03-02T10:00:00.123Z\n4:anna\n0:\n0:\n7:desktop\n6:update\n5:Probe\n2:12\n"
                              "8:H\xc5\xb1t\xc5\x91 1\n14:Recording_rate\n2:60\n2:30\n7:\xf0\x9f\x98\x80 ok\n0:\n");
    EXPECT_EQ(AuditCanonicalText(r), expected);
    const QByteArray prev = "ab12";
    // A row's hash is the hex SHA-256 of the previous hash, a newline and the row's canonical
    // text.
    EXPECT_EQ(AuditRowHash(prev, r), qtSha(prev + '\n' + expected).toHex());
    // Long values, ASCII or not, as a digest run's text is.
    r.newValue = QString(300, u'z');
    // 299 'a' plus one two-byte letter make 300 characters but 301 bytes, so the length prefix
    // counts bytes.
    r.oldValue = QString(299, u'a') + QChar(0x171);
    QByteArray longer = expected;
    longer.replace("2:60\n2:30\n", "301:" + QByteArray(299, 'a') + "\xc5\xb1\n300:" + QByteArray(300, 'z') + "\n");
    EXPECT_EQ(AuditCanonicalText(r), longer);
}

} // namespace
} // namespace cvx::test
