/*
 * Maps the Users table to UserRecord values and back, and fixes the text form in which each time
 * in it is stored. Reads select the Columns list, and fromRow turns a row into a record by
 * position. Writes bind the shared fields through bindFields: Insert adds the name and creation
 * time, and Update keys on the id. Roles travel as the lower-case names in RoleNames, whose order
 * matches the Role values. StoredUtcText and FromStoredUtcText form the round trip for every
 * stored time.
 */
#include "store/users.h"

#include "store/sql_connection.h"
#include "store/sql_query.h"

#include <cstdio>

namespace cvx {

namespace {

// Indexed by the Role value, so the order must stay viewer, operator, engineer, administrator;
// RoleFromName loops over these four.
const char* const RoleNames[] = {"viewer", "operator", "engineer", "administrator"};

// fromRow reads these by index, so a column added or moved here must move its Value index there
// too.
const QString Columns = QStringLiteral("User_id, User_name, Full_name, Role, Password_hash, Created, Last_login, "
                                       "Failed_attempts, Locked_until, Must_change_password, Disabled");

UserRecord fromRow(const TpSQLQuery& q)
{
    UserRecord u;
    u.id = q.Value(0).toInt();
    u.name = q.Value(1).toString();
    u.fullName = q.Value(2).toString();
    // An unknown or empty role name falls back to the lowest role, Viewer, rather than failing the
    // read.
    u.role = RoleFromName(q.Value(3).toString()).value_or(Role::Viewer);
    u.passwordHash = q.Value(4).toString();
    // An empty or unparsable stored time becomes an invalid QDateTime, which UserRecord reads as
    // never or not locked.
    u.created = FromStoredUtcText(q.Value(5).toString());
    u.lastLogin = FromStoredUtcText(q.Value(6).toString());
    u.failedAttempts = q.Value(7).toInt();
    u.lockedUntil = FromStoredUtcText(q.Value(8).toString());
    // Any non-zero stored value reads as true.
    u.mustChangePassword = q.Value(9).toInt() != 0;
    u.disabled = q.Value(10).toInt() != 0;
    return u;
}

// Binds the fields that Insert and Update share; the name and creation time are left out because
// Update never changes them and Insert binds them itself.
void bindFields(TpSQLCommand& cmd, const UserRecord& u)
{
    cmd.SetParam(QStringLiteral("full"), u.fullName);
    cmd.SetParam(QStringLiteral("role"), RoleName(u.role));
    cmd.SetParam(QStringLiteral("hash"), u.passwordHash);
    cmd.SetParam(QStringLiteral("last"), StoredUtcText(u.lastLogin));
    cmd.SetParam(QStringLiteral("failed"), u.failedAttempts);
    cmd.SetParam(QStringLiteral("locked"), StoredUtcText(u.lockedUntil));
    cmd.SetParam(QStringLiteral("must"), u.mustChangePassword ? 1 : 0);
    cmd.SetParam(QStringLiteral("disabled"), u.disabled ? 1 : 0);
}

} // namespace

QString RoleName(Role role) { return QString::fromLatin1(RoleNames[int(role)]); }

std::optional<Role> RoleFromName(const QString& name)
{
    // Ignores letter case and surrounding blanks, so " Engineer " gives Role::Engineer; an unknown
    // name gives nullopt.
    for (int i = 0; i < 4; ++i)
        if (name.trimmed().compare(QLatin1String(RoleNames[i]), Qt::CaseInsensitive) == 0)
            return Role(i);
    return std::nullopt;
}

// Both run for every row of a whole audit check; the stored form is fixed, so the
// common case is done by hand and Qt's general parser and formatter are the fallback.
QString StoredUtcText(const QDateTime& t)
{
    // An invalid time is stored as empty text, which FromStoredUtcText reads back as invalid.
    if (!t.isValid())
        return QString();
    const QDateTime u = t.timeSpec() == Qt::UTC ? t : t.toUTC();
    const QDate d = u.date();
    const QTime tm = u.time();
    // The fixed format holds four-digit years only, so other years go through Qt's formatter.
    if (d.year() < 1 || d.year() > 9999)
        return u.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
    char b[32];
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", d.year(), d.month(), d.day(), tm.hour(),
                  tm.minute(), tm.second(), tm.msec());
    // For years 1 to 9999 the format yields exactly 4+1+2+1+2+1+2+1+2+1+2+1+3+1 = 24 characters.
    return QString::fromLatin1(b, 24);
}

QDateTime FromStoredUtcText(const QString& text)
{
    // "yyyy-MM-ddTHH:mm:ss.zzzZ", as StoredUtcText writes it.
    if (text.size() == 24 && text[4] == u'-' && text[7] == u'-' && text[10] == u'T' && text[13] == u':'
        && text[16] == u':' && text[19] == u'.' && text[23] == u'Z') {
        // Reads n decimal digits starting at index at; any other character gives -1, which the
        // check below rejects.
        auto num = [&](int at, int n) {
            int v = 0;
            for (int i = at; i < at + n; ++i) {
                const char16_t c = text[i].unicode();
                if (c < u'0' || c > u'9')
                    return -1;
                v = v * 10 + (c - u'0');
            }
            return v;
        };
        const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), sec = num(17, 2),
                  ms = num(20, 3);
        // QDate and QTime then reject out-of-range parts, such as month 13 or hour 24, and such
        // text falls through to Qt's parser.
        if (y >= 1 && mo >= 0 && d >= 0 && h >= 0 && mi >= 0 && sec >= 0 && ms >= 0) {
            const QDate date(y, mo, d);
            const QTime time(h, mi, sec, ms);
            if (date.isValid() && time.isValid())
                return QDateTime(date, time, Qt::UTC);
        }
    }
    if (text.trimmed().isEmpty())
        return QDateTime();
    // Fallback for other ISO forms, such as a time with an offset; the result is converted to UTC,
    // so the callers get UTC either way.
    QDateTime t = QDateTime::fromString(text.trimmed(), Qt::ISODateWithMs);
    return t.isValid() ? t.toUTC() : QDateTime();
}

bool UserTable::AnyUsers(QString* error) const
{
    // A database from before the addition has no Users table; that counts as no users, not as an
    // error, and error is left untouched.
    if (!c_.Tables().contains(QStringLiteral("Users"), Qt::CaseInsensitive))
        return false;
    TpSQLQuery q(&c_, QStringLiteral("SELECT COUNT(*) FROM Users"));
    // Kept out of the SQL log, like every statement on this table, because rows carry password
    // hashes.
    q.Logged = false;
    return q.Open(error) && !q.Eof() && q.Value(0).toLongLong() > 0;
}

std::optional<UserRecord> UserTable::Find(const QString& name, QString* error) const
{
    // Both sides are lowered, which matches the case-blind uniqueness that Insert keeps; the name
    // is trimmed as Insert trims the stored one.
    TpSQLQuery q(&c_, QStringLiteral("SELECT %1 FROM Users WHERE LOWER(User_name)=LOWER(:name)").arg(Columns));
    q.Logged = false;
    q.SetParam(QStringLiteral("name"), name.trimmed());
    if (!q.Open(error) || q.Eof())
        return std::nullopt;
    return fromRow(q);
}

QList<UserRecord> UserTable::All(QString* error) const
{
    QList<UserRecord> out;
    TpSQLQuery q(&c_, QStringLiteral("SELECT %1 FROM Users ORDER BY User_name").arg(Columns));
    q.Logged = false;
    if (!q.Open(error))
        return out;
    for (; !q.Eof(); q.Next())
        out << fromRow(q);
    return out;
}

bool UserTable::Insert(UserRecord& user, QString* error)
{
    // Refuses a second user whose name differs only in letter case.
    if (Find(user.name)) {
        if (error)
            *error = QStringLiteral("a user named %1 exists").arg(user.name);
        return false;
    }
    auto cmd = c_.NewCommand(QStringLiteral(
        "INSERT INTO Users (User_name, Full_name, Role, Password_hash, Created, Last_login, Failed_attempts, "
        "Locked_until, Must_change_password, Disabled) VALUES (:name, :full, :role, :hash, :created, :last, :failed, "
        ":locked, :must, :disabled)"));
    // Password hashes stay out of the SQL log.
    cmd->Logged = false;
    cmd->SetParam(QStringLiteral("name"), user.name.trimmed());
    cmd->SetParam(QStringLiteral("created"), StoredUtcText(user.created));
    bindFields(*cmd, user);
    if (!cmd->Execute(nullptr, error))
        return false;
    // The database assigns the id, so the new row is read back by name to learn it; the method
    // gives false if that read fails.
    if (auto stored = Find(user.name, error)) {
        user.id = stored->id;
        return true;
    }
    return false;
}

bool UserTable::Update(const UserRecord& user, QString* error)
{
    auto cmd = c_.NewCommand(QStringLiteral(
        "UPDATE Users SET Full_name=:full, Role=:role, Password_hash=:hash, Last_login=:last, Failed_attempts=:failed, "
        "Locked_until=:locked, Must_change_password=:must, Disabled=:disabled WHERE User_id=:id"));
    cmd->Logged = false;
    cmd->SetParam(QStringLiteral("id"), user.id);
    bindFields(*cmd, user);
    qint64 rows = 0;
    if (!cmd->Execute(&rows, error))
        return false;
    // Execute reports the affected row count, and zero means no row had that id, which is reported
    // as an error.
    if (rows != 1) {
        if (error)
            *error = QStringLiteral("no user with id %1").arg(user.id);
        return false;
    }
    return true;
}

} // namespace cvx
