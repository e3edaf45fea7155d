#pragma once
// The window "Felhasználók": every account as a row, and what an administrator does with
// them. Accounts are never deleted, only disabled, and the last administrator who can
// still sign in cannot be disabled or demoted, so the installation never locks itself out.

#include "store/accounts.h"

#include <QAbstractTableModel>

namespace cvx {

class UsersModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { NameColumn, FullNameColumn, RoleColumn, LastLoginColumn, StateColumn, ColumnCount };

    explicit UsersModel(Accounts& accounts, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    void Reload();
    const UserRecord& User(int row) const { return users_.at(row); }

    // Each gives the error text, empty on success, and reloads the rows.
    QString AddUser(const QString& name, const QString& fullName, Role role, const QString& password);
    QString SetRole(int row, Role role);
    QString ResetPassword(int row, const QString& password);
    QString SetDisabled(int row, bool disabled);
    QString Unlock(int row);

    // The display text of a role ("megfigyelő", "operátor", "mérnök", "adminisztrátor").
    static QString RoleText(Role role);

private:
    bool lastAdministrator(int row) const;
    QString done(bool ok, const QString& error);

    Accounts& accounts_;
    QList<UserRecord> users_;
};

} // namespace cvx
