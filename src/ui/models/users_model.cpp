/*
 * UsersModel shows the accounts table in a grid and wraps each account change. Every edit checks
 * the row and the administrator rules, calls Accounts, then reloads the whole list through done.
 * The grid therefore shows the stored rows after each attempt, whether it worked or not. Edits
 * return an empty string on success or on a row out of range, else an error text for the dialog.
 */
#include "users_model.h"

#include "shell/catalogue.h"

namespace cvx {

UsersModel::UsersModel(Accounts& accounts, QObject* parent) : QAbstractTableModel(parent), accounts_(accounts)
{
    Reload();
}

// The table is flat: a valid parent has no children.
int UsersModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(users_.size()); }
int UsersModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QString UsersModel::RoleText(Role role)
{
    switch (role) {
    case Role::Viewer: return Msg("labRoleViewer");
    case Role::Operator: return Msg("labRoleOperator");
    case Role::Engineer: return Msg("labRoleEngineer");
    case Role::Administrator: return Msg("labRoleAdministrator");
    }
    // A role value outside the enum gets an empty text.
    return QString();
}

QVariant UsersModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= users_.size() || role != Qt::DisplayRole)
        return {};
    const UserRecord& u = users_[index.row()];
    switch (index.column()) {
    case NameColumn: return u.name;
    case FullNameColumn: return u.fullName;
    case RoleColumn: return RoleText(u.role);
    case LastLoginColumn:
        return u.lastLogin.isValid() ? u.lastLogin.toLocalTime().toString(QStringLiteral("yyyy.MM.dd. HH:mm")) : QString();
    case StateColumn:
        // Disabled wins over locked, and locked wins over must-change. A lock counts only while
        // lockedUntil is still ahead of the current UTC time, so an expired lock shows as active.
        if (u.disabled)
            return Msg("labUserDisabled");
        if (u.lockedUntil.isValid() && u.lockedUntil > QDateTime::currentDateTimeUtc())
            return Msg("labUserLocked");
        if (u.mustChangePassword)
            return Msg("labUserMustChange");
        return Msg("labUserActive");
    default: return {};
    }
}

QVariant UsersModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    // The keys are in column order. A section out of range gives an empty QVariant instead of
    // reading past the array.
    static const char* keys[] = {"labUserName", "labUserFullName", "labUserRole", "labUserLastLogin", "labUserState"};
    return section >= 0 && section < ColumnCount ? Msg(keys[section]) : QVariant();
}

void UsersModel::Reload()
{
    // The whole list is replaced inside a reset, so views read every row again.
    beginResetModel();
    users_ = accounts_.table().All();
    endResetModel();
}

// It reloads even on failure, so the grid matches what the store holds.
QString UsersModel::done(bool ok, const QString& error)
{
    Reload();
    return ok ? QString() : error;
}

// True only for an enabled administrator when no other enabled administrator exists. at() throws
// on a bad row, so callers check the range first.
bool UsersModel::lastAdministrator(int row) const
{
    const UserRecord& u = users_.at(row);
    if (u.role != Role::Administrator || u.disabled)
        return false;
    for (const UserRecord& o : users_)
        if (o.id != u.id && o.role == Role::Administrator && !o.disabled)
            return false;
    return true;
}

QString UsersModel::AddUser(const QString& name, const QString& fullName, Role role, const QString& password)
{
    // An account made by an administrator chooses its own password at its first login.
    QString error;
    // First means the list is empty as of the last Reload. The first account passes false to
    // AddUser, and every later one passes true.
    const bool first = users_.isEmpty();
    if (first && role != Role::Administrator)
        return Msg("errFirstUserAdministrator");
    const bool ok = accounts_.AddUser(name, fullName, role, password, !first, &error);
    return done(ok, error);
}

QString UsersModel::SetRole(int row, Role role)
{
    // A row out of range returns the same empty string as success.
    if (row < 0 || row >= users_.size())
        return QString();
    // Demoting the last enabled administrator is refused. Making someone an administrator always
    // passes this check.
    if (role != Role::Administrator && lastAdministrator(row))
        return Msg("errLastAdministrator");
    QString error;
    return done(accounts_.SetRole(users_[row].name, role, &error), error);
}

QString UsersModel::ResetPassword(int row, const QString& password)
{
    if (row < 0 || row >= users_.size())
        return QString();
    QString error;
    return done(accounts_.ResetPassword(users_[row].name, password, &error), error);
}

QString UsersModel::SetDisabled(int row, bool disabled)
{
    if (row < 0 || row >= users_.size())
        return QString();
    // Only disabling is checked; enabling always goes on to Accounts.
    if (disabled && lastAdministrator(row))
        return Msg("errLastAdministrator");
    QString error;
    return done(accounts_.SetDisabled(users_[row].name, disabled, &error), error);
}

QString UsersModel::Unlock(int row)
{
    if (row < 0 || row >= users_.size())
        return QString();
    QString error;
    return done(accounts_.Unlock(users_[row].name, &error), error);
}

} // namespace cvx
