/*
 * Implements Accounts on top of UserTable. Each administrative change loads the stored row, alters
 * it, and writes it back through update, which puts the table write and its per-field audit rows
 * into one RunAudited call. Login checks, in order, the name, the disabled flag, a running lockout
 * and the password, counting failures and locking the account once the count reaches the
 * configured limit. Every login attempt leaves an audit row, and a failure to write that row is
 * only logged. The rules are read from Global_settings once, when the object is built.
 */
#include "store/accounts.h"

#include "shell/catalogue.h"
#include "shell/logs.h"
#include "shell/warnings.h"
#include "store/audit_trail.h"
#include "store/settings.h"
#include "store/sql_connection.h"

namespace cvx {

namespace {

int positiveSetting(TpSQLConnection& c, const char* key, int defaultValue, int minimum)
{
    // Values under the minimum fall back to the default: a stored Login_max_failures of 0 gives 5,
    // while Idle_lock_minutes accepts 0 because its minimum is 0.
    const int v = SettingAsInt(ReadGlobalSetting(c, QString::fromLatin1(key)), defaultValue);
    return v < minimum ? defaultValue : v;
}

bool setError(QString* error, const QString& text)
{
    // Returns false so callers can set the error and fail in one return statement; with a null
    // pointer the text is dropped.
    if (error)
        *error = text;
    return false;
}

// One row per field the change touched; the hash only as "changed".
void recordUserFields(AuditBatch& b, const QString& action, const UserRecord& was, const UserRecord& now)
{
    const QString id = QString::number(now.id);
    // For an insert every field gets a row with an empty old value, even when it equals the
    // default; for an update only fields that differ produce rows.
    const bool insert = action == QLatin1String("insert");
    // A new account had no values before: its rows carry the new ones only.
    auto field = [&](const char* name, const QVariant& a, const QVariant& z) {
        if (insert)
            b.RecordField(action, QStringLiteral("User"), id, now.name, QString::fromLatin1(name), QVariant(), z);
        else if (a != z)
            b.RecordField(action, QStringLiteral("User"), id, now.name, QString::fromLatin1(name), a, z);
    };
    // An invalid time becomes a null value, so clearing a lockout is recorded as a change from the
    // stored text to nothing.
    auto time = [](const QDateTime& t) { return t.isValid() ? QVariant(StoredUtcText(t)) : QVariant(); };
    if (action == QLatin1String("insert"))
        field("User_name", QVariant(), now.name);
    field("Full_name", was.fullName, now.fullName);
    field("Role", RoleName(was.role), RoleName(now.role));
    // The hash never enters the trail: both values of this row are null, and the row only marks
    // that the password changed.
    if (was.passwordHash != now.passwordHash)
        b.RecordField(action, QStringLiteral("User"), id, now.name, QStringLiteral("Password_hash"), QVariant(),
                      QVariant());
    field("Must_change_password", was.mustChangePassword, now.mustChangePassword);
    field("Disabled", was.disabled, now.disabled);
    field("Failed_attempts", was.failedAttempts, now.failedAttempts);
    field("Locked_until", time(was.lockedUntil), time(now.lockedUntil));
}

} // namespace

AccountRules ReadAccountRules(TpSQLConnection& c)
{
    AccountRules r;
    r.minPasswordLength = positiveSetting(c, "Password_min_length", r.minPasswordLength, 1);
    r.maxFailures = positiveSetting(c, "Login_max_failures", r.maxFailures, 1);
    r.lockoutMinutes = positiveSetting(c, "Login_lockout_minutes", r.lockoutMinutes, 1);
    r.idleLockMinutes = positiveSetting(c, "Idle_lock_minutes", r.idleLockMinutes, 0);
    return r;
}

// The rules are read here once, so later edits to Global_settings take effect only for a new
// Accounts object.
Accounts::Accounts(TpSQLConnection& connection, std::function<QDateTime()> nowUtc, password::Cost cost)
    : c_(connection), table_(connection), now_(std::move(nowUtc)), cost_(cost), rules_(ReadAccountRules(connection))
{
}

QString Accounts::PasswordProblem(const QString& name, const QString& pw) const
{
    // Length is checked first, so a short password that also contains the name reports only the
    // length. The name check ignores case and surrounding spaces: for the name anna, the password
    // Anna-pass-2024 is refused.
    if (pw.size() < rules_.minPasswordLength)
        return Fmt("errPasswordTooShort", rules_.minPasswordLength);
    if (pw.compare(name.trimmed(), Qt::CaseInsensitive) == 0 || pw.contains(name.trimmed(), Qt::CaseInsensitive))
        return Msg("errPasswordIsUserName");
    return QString();
}

std::optional<UserRecord> Accounts::existing(const QString& name, QString* error)
{
    QString dbError;
    auto u = table_.Find(name, &dbError);
    if (!u)
        setError(error, dbError.isEmpty() ? Fmt("errNoSuchUser", name) : dbError);
    return u;
}

bool Accounts::update(const UserRecord& user, QString* error)
{
    // The stored row, not the caller's copy, is the before state that the audit rows compare
    // against.
    std::optional<UserRecord> was = table_.Find(user.name, error);
    if (!was)
        return false;
    return RunAudited(
        c_, SessionActor(channel_), now_(),
        [&](AuditBatch& b, QString* e) {
            // When the table write fails, no field rows are recorded and RunAudited gets false.
            if (!table_.Update(user, e))
                return false;
            recordUserFields(b, QStringLiteral("update"), *was, user);
            return true;
        },
        error);
}

AuditActor Accounts::loginActor(const QString& name, const std::optional<UserRecord>& user) const
{
    // Starts from the local actor for the channel, and replaces the computer only when SetComputer
    // gave one. The user is the name as typed, and the role is empty for names with no account.
    AuditActor a = LocalActor(channel_);
    if (!computer_.isEmpty())
        a.computer = computer_;
    a.user = name;
    a.role = user ? RoleName(user->role) : QString();
    return a;
}

void Accounts::recordLogin(const QString& name, const std::optional<UserRecord>& user, const QString& action,
                           const QString& why)
{
    QString error;
    // A failed audit write does not change the login's result; it only reaches the log.
    if (!RecordAudit(c_, loginActor(name, user), now_(),
                     {{action, QStringLiteral("User"), user ? QString::number(user->id) : QString(), name, {}, {}, why}},
                     &error))
        LogLine(Fmt("msgSQLErrorOccured", error), true);
}

void Accounts::RecordLogout(const UserRecord& user, bool idle)
{
    recordLogin(user.name, user, QStringLiteral("logout"), idle ? QStringLiteral("idle") : QString());
}

void Accounts::storeLogin(const UserRecord& user, const QList<AuditEntry>& rows)
{
    QString error;
    // The user's new counters and the given rows go into one batch. A failure is logged, and the
    // outcome the caller returns stands.
    const bool ok = RunAudited(
        c_, loginActor(user.name, user), now_(),
        [&](AuditBatch& b, QString* e) {
            if (!table_.Update(user, e))
                return false;
            for (const AuditEntry& r : rows)
                b.Record(r);
            return true;
        },
        &error);
    if (!ok)
        LogLine(Fmt("msgSQLErrorOccured", error), true);
}

LoginOutcome Accounts::Login(const QString& name, const QString& password)
{
    LoginOutcome out;
    const QDateTime now = now_();
    auto u = table_.Find(name);
    if (!u) {
        // As long as a wrong password takes, so the answer tells nothing about the name.
        static const QString dummy = password::Hash(QStringLiteral("no such account"), cost_);
        password::Verify(dummy, password);
        LogLine(Fmt("msgLoginFailedUnknown", name), true);
        ShowWarning(Fmt("msgLoginFailedUnknown", name));
        recordLogin(name, std::nullopt, QStringLiteral("login failed"), QString());
        return out;
    }
    // Disabled is checked before the lockout and the password, so attempts on a disabled account
    // never raise the failure count.
    if (u->disabled) {
        out.result = LoginResult::Disabled;
        LogLine(Fmt("msgLoginDisabled", u->name), true);
        recordLogin(u->name, u, QStringLiteral("login failed"), QStringLiteral("disabled"));
        return out;
    }
    // During a lockout the password is not checked, the count stays as it is, and out.user stays
    // empty.
    if (u->lockedUntil.isValid() && now < u->lockedUntil) {
        out.result = LoginResult::Locked;
        out.lockedUntil = u->lockedUntil;
        LogLine(Fmt("msgLoginWhileLocked", u->name, u->lockedUntil.toLocalTime().toString(QStringLiteral("HH:mm"))),
                true);
        recordLogin(u->name, u, QStringLiteral("login failed"), QStringLiteral("locked"));
        return out;
    }
    // An expired lockout is cleared only in memory here; the storeLogin of this same attempt
    // writes it back.
    if (u->lockedUntil.isValid()) {
        // The lockout is over: the count starts afresh.
        u->lockedUntil = QDateTime();
        u->failedAttempts = 0;
    }
    if (!password::Verify(u->passwordHash, password)) {
        ++u->failedAttempts;
        out.result = LoginResult::WrongPassword;
        LogLine(Fmt("msgLoginFailed", u->name, u->failedAttempts), true);
        ShowWarning(Fmt("msgLoginFailed", u->name, u->failedAttempts));
        // With maxFailures 5 and lockoutMinutes 15, the fifth wrong password at 10:00 sets
        // lockedUntil to 10:15 and lockedNow; a try before 10:15 is then answered Locked.
        if (u->failedAttempts >= rules_.maxFailures) {
            u->lockedUntil = now.addSecs(qint64(rules_.lockoutMinutes) * 60);
            out.lockedUntil = u->lockedUntil;
            out.lockedNow = true;
            const QString text = Fmt("msgAccountLocked", u->name, u->failedAttempts, rules_.lockoutMinutes);
            LogLine(text, true);
            ShowWarning(text);
        }
        // The count and the lockout are stored with their rows, in one change.
        QList<AuditEntry> rows{{QStringLiteral("login failed"), QStringLiteral("User"), QString::number(u->id), u->name,
                                QStringLiteral("Failed_attempts"), QString::number(u->failedAttempts - 1),
                                QString::number(u->failedAttempts)}};
        // The Failed_attempts row holds the count before and after as text, such as 4 and 5. A
        // Locked_until row is added only when this failure locked the account.
        if (out.lockedNow)
            rows.append({QStringLiteral("locked out"), QStringLiteral("User"), QString::number(u->id), u->name,
                         QStringLiteral("Locked_until"), QString(), StoredUtcText(u->lockedUntil)});
        storeLogin(*u, rows);
        return out;
    }
    // Success resets the count and stamps the time; both are written by the storeLogin below.
    u->failedAttempts = 0;
    u->lastLogin = now;
    // A hash made at a different cost is replaced with one at cost_, using the password that was
    // just proven right.
    if (password::NeedsRehash(u->passwordHash, cost_))
        u->passwordHash = password::Hash(password, cost_);
    storeLogin(*u, {{QStringLiteral("login"), QStringLiteral("User"), QString::number(u->id), u->name, {}, {},
                     RoleName(u->role)}});
    // MustChangePassword still returns the user, so the caller can ask for the new password.
    out.result = u->mustChangePassword ? LoginResult::MustChangePassword : LoginResult::Ok;
    out.user = *u;
    LogLine(Fmt("msgLoggedIn", u->name, RoleName(u->role)), true);
    return out;
}

bool Accounts::AddUser(const QString& name, const QString& fullName, Role role, const QString& password,
                       bool mustChangePassword, QString* error)
{
    const QString n = name.trimmed();
    // The trimmed name must have 1 to 64 characters, and the password rules are checked against
    // that trimmed name.
    if (n.isEmpty() || n.size() > 64)
        return setError(error, Msg("errUserNameInvalid"));
    if (const QString problem = PasswordProblem(n, password); !problem.isEmpty())
        return setError(error, problem);
    UserRecord u;
    u.name = n;
    u.fullName = fullName.trimmed();
    u.role = role;
    u.passwordHash = password::Hash(password, cost_);
    // An empty hash is treated as a failed hash.
    if (u.passwordHash.isEmpty())
        return setError(error, Msg("errPasswordHashFailed"));
    // The creation time and the audit time come from two calls of the clock and may differ
    // slightly.
    u.created = now_();
    u.mustChangePassword = mustChangePassword;
    return RunAudited(
        c_, SessionActor(channel_), now_(),
        [&](AuditBatch& b, QString* e) {
            if (!table_.Insert(u, e))
                return false;
            // Compared against an empty record, every field of the new account gets a row.
            recordUserFields(b, QStringLiteral("insert"), UserRecord{}, u);
            return true;
        },
        error);
}

bool Accounts::ChangePassword(const QString& name, const QString& newPassword, QString* error)
{
    auto u = existing(name, error);
    if (!u)
        return false;
    if (const QString problem = PasswordProblem(u->name, newPassword); !problem.isEmpty())
        return setError(error, problem);
    // The new password is verified against the stored hash, so reusing the current one is refused.
    if (password::Verify(u->passwordHash, newPassword))
        return setError(error, Msg("errPasswordUnchanged"));
    u->passwordHash = password::Hash(newPassword, cost_);
    u->mustChangePassword = false;
    return update(*u, error);
}

bool Accounts::ResetPassword(const QString& name, const QString& newPassword, QString* error)
{
    auto u = existing(name, error);
    if (!u)
        return false;
    if (const QString problem = PasswordProblem(u->name, newPassword); !problem.isEmpty())
        return setError(error, problem);
    // Unlike ChangePassword, a reset may set the same password again. It also clears the failure
    // count and any lockout, and it demands a change at the next login.
    u->passwordHash = password::Hash(newPassword, cost_);
    u->mustChangePassword = true;
    u->failedAttempts = 0;
    u->lockedUntil = QDateTime();
    return update(*u, error);
}

bool Accounts::SetRole(const QString& name, Role role, QString* error)
{
    auto u = existing(name, error);
    if (!u)
        return false;
    u->role = role;
    return update(*u, error);
}

bool Accounts::SetFullName(const QString& name, const QString& fullName, QString* error)
{
    auto u = existing(name, error);
    if (!u)
        return false;
    u->fullName = fullName.trimmed();
    return update(*u, error);
}

bool Accounts::SetDisabled(const QString& name, bool disabled, QString* error)
{
    auto u = existing(name, error);
    if (!u)
        return false;
    u->disabled = disabled;
    return update(*u, error);
}

bool Accounts::Unlock(const QString& name, QString* error)
{
    auto u = existing(name, error);
    if (!u)
        return false;
    u->failedAttempts = 0;
    u->lockedUntil = QDateTime();
    return update(*u, error);
}

} // namespace cvx
