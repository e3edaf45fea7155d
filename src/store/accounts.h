#pragma once
// Logging in and managing accounts: the password rules, the lockout after repeated
// failures, and the changes an administrator makes. The clock is handed in, so the
// lockout runs on virtual time in tests. No password and no hash ever reaches a log.

#include "platform/password_hash.h"
#include "store/audit_trail.h"
#include "store/users.h"

#include <functional>

namespace cvx {

class TpSQLConnection;

// Global_settings keys and their defaults.
struct AccountRules {
    int minPasswordLength = 10;   // "Password_min_length"
    int maxFailures = 5;          // "Login_max_failures"
    int lockoutMinutes = 15;      // "Login_lockout_minutes"
    int idleLockMinutes = 15;     // "Idle_lock_minutes"; 0: never
};
AccountRules ReadAccountRules(TpSQLConnection& connection);

enum class LoginResult {
    Ok,
    MustChangePassword,   // the password was right; a new one is needed before going on
    WrongPassword,        // also for a name nobody has
    Locked,
    Disabled,
};

struct LoginOutcome {
    LoginResult result = LoginResult::WrongPassword;
    std::optional<UserRecord> user;   // with Ok and MustChangePassword
    QDateTime lockedUntil;            // with Locked, and when this failure locked it
    bool lockedNow = false;           // this failure was the one too many
};

class Accounts {
public:
    Accounts(TpSQLConnection& connection, std::function<QDateTime()> nowUtc,
             password::Cost cost = password::DefaultCost());

    // The catalogue text of the first rule the password breaks; empty when it is fine.
    QString PasswordProblem(const QString& name, const QString& password) const;

    LoginOutcome Login(const QString& name, const QString& password);

    // Signing out, or the program locking itself after the idle time.
    void RecordLogout(const UserRecord& user, bool idle);

    bool AddUser(const QString& name, const QString& fullName, Role role, const QString& password,
                 bool mustChangePassword, QString* error);
    // A new password of the user's own choice: clears "must change".
    bool ChangePassword(const QString& name, const QString& newPassword, QString* error);
    // An administrator's reset: the user must choose another at the next login.
    bool ResetPassword(const QString& name, const QString& newPassword, QString* error);
    bool SetRole(const QString& name, Role role, QString* error);
    bool SetFullName(const QString& name, const QString& fullName, QString* error);
    bool SetDisabled(const QString& name, bool disabled, QString* error);
    bool Unlock(const QString& name, QString* error);

    // Through what the changes come (the desktop unless told): recorded with each row.
    void SetChannel(AuditChannel channel) { channel_ = channel; }
    AuditChannel Channel() const { return channel_; }
    // Where the person signs in from, when not this computer (a browser's address).
    void SetComputer(const QString& computer) { computer_ = computer; }

    const AccountRules& rules() const { return rules_; }
    UserTable& table() { return table_; }

private:
    std::optional<UserRecord> existing(const QString& name, QString* error);
    // Every change of an account is audited, made for the session's person.
    bool update(const UserRecord& user, QString* error);
    // Logins are recorded for the person who tried, not the one signed in.
    AuditActor loginActor(const QString& name, const std::optional<UserRecord>& user) const;
    void recordLogin(const QString& name, const std::optional<UserRecord>& user, const QString& action,
                     const QString& why);
    void storeLogin(const UserRecord& user, const QList<AuditEntry>& rows);

    TpSQLConnection& c_;
    UserTable table_;
    std::function<QDateTime()> now_;
    password::Cost cost_;
    AccountRules rules_;
    AuditChannel channel_ = AuditChannel::Desktop;
    QString computer_;
};

} // namespace cvx
