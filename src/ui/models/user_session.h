#pragma once
// Who uses the desktop program. An installation without accounts works as it always
// did: nobody signs in and the role rules nothing. Once accounts exist the program asks
// for a login at start, enables the menus by the role of the person signed in, and locks
// itself after a time without input; unlocking is signing in again.

#include "store/accounts.h"

#include <QObject>

#include <functional>

#include <memory>
#include <optional>

namespace cvx {

class TimeService;
class Timer;

class UserSession : public QObject {
    Q_OBJECT
public:
    explicit UserSession(TimeService& time, QObject* parent = nullptr);
    ~UserSession() override;

    // Accounts exist: a login is needed before the program may be used.
    void SetRequired(bool required);
    bool Required() const { return required_; }
    // 0: never.
    void SetIdleLockMinutes(int minutes);

    // The result of one login attempt, its text for the dialog (empty on success).
    struct Attempt {
        LoginResult result = LoginResult::WrongPassword;
        QString message;
    };
    Attempt SignIn(Accounts& accounts, const QString& name, const QString& password);
    void SignOut();

    bool SignedIn() const { return user_.has_value(); }
    const std::optional<UserRecord>& User() const { return user_; }
    // What the menus go by: none without accounts, the viewer's rights while nobody is
    // signed in or the program is locked.
    std::optional<Role> EffectiveRole() const;
    // Locked: accounts exist and nobody is signed in (at start, after the idle time or
    // after signing out).
    bool Locked() const { return required_ && !user_; }

    // Input from the person at the desk: the idle time starts again.
    void Activity();

    // Where sign-outs and idle locks are recorded (the accounts of the current
    // database); none: not recorded.
    std::function<Accounts*()> AccountsOf;

Q_SIGNALS:
    void changed();

private:
    void idle();
    // Forgets the person: the audit trail no longer names them, the next signature asks again.
    void endSession(bool idle);

    TimeService& time_;
    std::unique_ptr<Timer> idleTimer_;
    bool required_ = false;
    int idleMinutes_ = 15;
    std::optional<UserRecord> user_;
};

} // namespace cvx
