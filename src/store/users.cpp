#include "store/users.h"

#include "store/sql_connection.h"
#include "store/sql_query.h"

namespace cvx {

namespace {

const char* const RoleNames[] = {"viewer", "operator", "engineer", "administrator"};

const QString Columns = QStringLiteral("User_id, User_name, Full_name, Role, Password_hash, Created, Last_login, "
                                       "Failed_attempts, Locked_until, Must_change_password, Disabled");

UserRecord fromRow(const TpSQLQuery& q)
{
    UserRecord u;
    u.id = q.Value(0).toInt();
    u.name = q.Value(1).toString();
    u.fullName = q.Value(2).toString();
    u.role = RoleFromName(q.Value(3).toString()).value_or(Role::Viewer);
    u.passwordHash = q.Value(4).toString();
    u.created = FromStoredUtcText(q.Value(5).toString());
    u.lastLogin = FromStoredUtcText(q.Value(6).toString());
    u.failedAttempts = q.Value(7).toInt();
    u.lockedUntil = FromStoredUtcText(q.Value(8).toString());
    u.mustChangePassword = q.Value(9).toInt() != 0;
    u.disabled = q.Value(10).toInt() != 0;
    return u;
}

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
    for (int i = 0; i < 4; ++i)
        if (name.trimmed().compare(QLatin1String(RoleNames[i]), Qt::CaseInsensitive) == 0)
            return Role(i);
    return std::nullopt;
}

QString StoredUtcText(const QDateTime& t)
{
    return t.isValid() ? t.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ")) : QString();
}

QDateTime FromStoredUtcText(const QString& text)
{
    if (text.trimmed().isEmpty())
        return QDateTime();
    QDateTime t = QDateTime::fromString(text.trimmed(), Qt::ISODateWithMs);
    return t.isValid() ? t.toUTC() : QDateTime();
}

bool UserTable::AnyUsers(QString* error) const
{
    if (!c_.Tables().contains(QStringLiteral("Users"), Qt::CaseInsensitive))
        return false;
    TpSQLQuery q(&c_, QStringLiteral("SELECT COUNT(*) FROM Users"));
    q.Logged = false;
    return q.Open(error) && !q.Eof() && q.Value(0).toLongLong() > 0;
}

std::optional<UserRecord> UserTable::Find(const QString& name, QString* error) const
{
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
    if (rows != 1) {
        if (error)
            *error = QStringLiteral("no user with id %1").arg(user.id);
        return false;
    }
    return true;
}

} // namespace cvx
