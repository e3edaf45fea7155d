#pragma once
// The people who may use the desktop program, stored in the shared database (table
// Users, an addition after schema version 27). Accounts are never deleted, only
// disabled, so the names in the audit trail keep meaning someone.

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace cvx {

class TpSQLConnection;

// Each role may do what the one before it may, and more.
enum class Role { Viewer = 0, Operator = 1, Engineer = 2, Administrator = 3 };

// "viewer", "operator", "engineer", "administrator".
QString RoleName(Role role);
std::optional<Role> RoleFromName(const QString& name);

struct UserRecord {
    int id = 0;
    QString name;
    QString fullName;
    Role role = Role::Viewer;
    QString passwordHash;
    QDateTime created;       // UTC
    QDateTime lastLogin;     // UTC; invalid: never
    int failedAttempts = 0;
    QDateTime lockedUntil;   // UTC; invalid: not locked
    bool mustChangePassword = false;
    bool disabled = false;
};

// Rows of the Users table. Every operation reports failure with the database's text.
class UserTable {
public:
    explicit UserTable(TpSQLConnection& connection) : c_(connection) {}

    // False also when the table does not exist yet (a database before the addition).
    bool AnyUsers(QString* error = nullptr) const;
    std::optional<UserRecord> Find(const QString& name, QString* error = nullptr) const;
    QList<UserRecord> All(QString* error = nullptr) const;
    // The id is given by the database; names are unique without regard to letter case.
    bool Insert(UserRecord& user, QString* error = nullptr);
    // Every field but the name and the creation time, by id.
    bool Update(const UserRecord& user, QString* error = nullptr);

private:
    TpSQLConnection& c_;
};

// Times are stored as ISO-8601 UTC text with milliseconds, the same on every engine.
QString StoredUtcText(const QDateTime& t);
QDateTime FromStoredUtcText(const QString& text);

} // namespace cvx
