/*
 * UserSession holds the signed-in account and an idle timer whose expiry ends the session. SignIn,
 * SignOut and the timer each set the audit actor and forget the stored signature together, then
 * emit changed. Activity restarts the timer while someone is signed in.
 */
#include "user_session.h"

#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "change_approval.h"

#include <QSysInfo>

namespace cvx {

UserSession::UserSession(TimeService& time, QObject* parent) : QObject(parent), time_(time)
{
    // The interval starts at the default idleMinutes_ in milliseconds: 15 minutes is 900000 ms.
    idleTimer_ = time_.createTimer(idleMinutes_ * 60000, true, [this] { idle(); });
}

UserSession::~UserSession() = default;

// changed is emitted only on a real change. Dropping the requirement ends a session without
// recording a logout through AccountsOf.
void UserSession::SetRequired(bool required)
{
    if (required_ == required)
        return;
    required_ = required;
    if (!required_) {
        if (user_) {
            user_.reset();
            SetSessionActor(std::nullopt);
            ForgetSignature();
        }
        idleTimer_->stop();
    }
    Q_EMIT changed();
}

void UserSession::SetIdleLockMinutes(int minutes)
{
    // Negative minutes clamp to 0, which leaves the timer stopped. Five minutes gives 300000 ms,
    // and the timer restarts only if someone is signed in.
    idleMinutes_ = std::max(0, minutes);
    idleTimer_->stop();
    if (idleMinutes_ > 0) {
        idleTimer_->setInterval(idleMinutes_ * 60000);
        if (user_)
            idleTimer_->start();
    }
}

UserSession::Attempt UserSession::SignIn(Accounts& accounts, const QString& name, const QString& password)
{
    Attempt a;
    const LoginOutcome out = accounts.Login(name, password);
    a.result = out.result;
    switch (out.result) {
    case LoginResult::Ok:
    // A login that must change its password still signs in; only the message differs.
    case LoginResult::MustChangePassword:
        user_ = out.user;
        // From now on every change is made for this person.
        SetSessionActor(AuditActor{user_->name, RoleName(user_->role), QSysInfo::machineHostName(),
                                   AuditChannel::Desktop, {}, {}});
        ForgetSignature();
        if (idleMinutes_ > 0)
            idleTimer_->start();
        if (out.result == LoginResult::MustChangePassword)
            a.message = Msg("msgMustChangePassword");
        Q_EMIT changed();
        break;
    case LoginResult::WrongPassword:
        // lockedNow means this wrong attempt started the lockout, so the text gives the lockout
        // length from the account rules.
        a.message = out.lockedNow ? Fmt("errLoginLockedMinutes", accounts.rules().lockoutMinutes)
                                  : Msg("errLoginWrong");
        break;
    case LoginResult::Locked:
        // The lock's end is shown in local time as hours and minutes.
        a.message = Fmt("errLoginLocked", out.lockedUntil.toLocalTime().toString(QStringLiteral("HH:mm")));
        break;
    case LoginResult::Disabled:
        a.message = Msg("errLoginDisabled");
        break;
    }
    return a;
}

void UserSession::SignOut()
{
    if (!user_)
        return;
    LogLine(Fmt("msgLoggedOut", user_->name), true);
    endSession(false);
    idleTimer_->stop();
    Q_EMIT changed();
}

std::optional<Role> UserSession::EffectiveRole() const
{
    if (!required_)
        return std::nullopt;
    return user_ ? user_->role : Role::Viewer;
}

void UserSession::Activity()
{
    if (user_ && idleMinutes_ > 0)
        idleTimer_->start();
}

void UserSession::idle()
{
    // The timer may fire after a sign-out; with nobody signed in there is nothing to lock.
    if (!user_)
        return;
    LogLine(Fmt("msgIdleLocked", user_->name, idleMinutes_), true);
    endSession(true);
    Q_EMIT changed();
}

// It dereferences user_, so callers must check that someone is signed in, as SignOut and idle do.
// The logout is recorded only when AccountsOf is set and returns an Accounts.
void UserSession::endSession(bool idle)
{
    if (Accounts* a = AccountsOf ? AccountsOf() : nullptr)
        a->RecordLogout(*user_, idle);
    user_.reset();
    SetSessionActor(std::nullopt);
    ForgetSignature();
}

} // namespace cvx
