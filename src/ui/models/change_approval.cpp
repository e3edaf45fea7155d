/*
 * Decides who a desktop save is recorded for, applying the installation's reason and signature
 * rules read from global settings. A single process-wide state holds the installed asker and the
 * name the session's first signature gave. ApproveDesktopChange builds a question from the rules,
 * hands it to the asker, checks the answer against the user table and password hash, and returns
 * the actor. RunDesktopChange runs the work through RunAudited only after approval succeeds.
 * ForgetSignature clears the remembered signer, so the next signature asks for the name again.
 */
#include "change_approval.h"

#include "platform/password_hash.h"
#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "store/settings.h"
#include "store/users.h"

namespace cvx {

namespace {

struct ApprovalState {
    ChangeAsker asker;
    // The name the session's first signature gave; empty until then.
    QString signer;
};

ApprovalState& state()
{
    // Function-local static, built on first use and shared by every caller in the process.
    static ApprovalState s;
    return s;
}

} // namespace

void SetChangeAsker(ChangeAsker asker) { state().asker = std::move(asker); }

void ForgetSignature() { state().signer.clear(); }

QDateTime AuditNow() { return processTime().localNow().toUTC(); }

ChangeRules ReadChangeRules(TpSQLConnection& c)
{
    ChangeRules r;
    r.reasonRequired = SettingAsBool(ReadGlobalSetting(c, ReasonRequiredKey), false);
    r.signatureRequired = SettingAsBool(ReadGlobalSetting(c, SignatureRequiredKey), false);
    // Blank lines are dropped and the rest are trimmed, so "A\n\n  B \n" gives the list ["A",
    // "B"].
    for (const QString& line : ReadGlobalSetting(c, ReasonChoicesKey).split(u'\n'))
        if (!line.trimmed().isEmpty())
            r.reasons << line.trimmed();
    return r;
}

bool ChangeRulesEditable(TpSQLConnection& c)
{
    return !UserTable(c).AnyUsers() || SessionActor().role == RoleName(Role::Administrator);
}

std::optional<AuditActor> ApproveDesktopChange(TpSQLConnection& c, QString* error)
{
    if (error)
        error->clear();
    AuditActor actor = SessionActor(AuditChannel::Desktop);
    const ChangeRules rules = ReadChangeRules(c);
    // With neither rule on, nothing is asked and the session actor is returned unchanged.
    if (!rules.reasonRequired && !rules.signatureRequired)
        return actor;
    ApprovalState& s = state();
    // With no asker installed the result is nullopt with an empty error, which callers cannot tell
    // from a cancel.
    if (!s.asker)
        return std::nullopt;
    ChangeQuestion q;
    q.askReason = rules.reasonRequired;
    q.reasons = rules.reasons;
    q.askSignature = rules.signatureRequired;
    // The name is asked only until a signature succeeds. After that the question is pre-filled
    // with the earlier signer instead of the session user.
    q.askName = rules.signatureRequired && s.signer.isEmpty();
    q.user = s.signer.isEmpty() ? actor.user : s.signer;
    if (q.askSignature)
        q.meanings = {MeaningApproved, MeaningModified};
    ChangeAnswer a;
    if (!s.asker(q, a))
        return std::nullopt;
    if (q.askReason) {
        actor.reason = a.reason.trimmed();
        if (actor.reason.isEmpty()) {
            if (error)
                *error = Msg("errReasonMissing");
            return std::nullopt;
        }
    }
    if (q.askSignature) {
        const QString name = (q.askName ? a.name : q.user).trimmed();
        const std::optional<UserRecord> u = UserTable(c).Find(name);
        // The signature is the signed-in person's; without accounts there is nobody to sign.
        const bool sameAsSession = !SessionActorSet() || name.compare(actor.user, Qt::CaseInsensitive) == 0;
        // An unknown name, a disabled account, another person's name or a wrong password are all
        // refused with the same message, and the name is logged.
        if (!u || u->disabled || !sameAsSession || !password::Verify(u->passwordHash, a.password)) {
            LogLine(Fmt("msgSignatureRefused", name), true);
            if (error)
                *error = Msg("errSignatureRefused");
            return std::nullopt;
        }
        // An empty meaning becomes MeaningModified below. A meaning that was not offered is
        // refused without a log line.
        if (!a.meaning.isEmpty() && !q.meanings.contains(a.meaning)) {
            if (error)
                *error = Msg("errSignatureRefused");
            return std::nullopt;
        }
        // The stored account name is kept, not the typed spelling, so later questions of the
        // session skip the name.
        s.signer = u->name;
        actor.user = u->name;
        actor.role = RoleName(u->role);
        actor.meaning = a.meaning.isEmpty() ? MeaningModified : a.meaning;
    }
    return actor;
}

bool RunDesktopChange(TpSQLConnection& c, const std::function<bool(AuditBatch&, QString*)>& work, QString* error)
{
    const std::optional<AuditActor> actor = ApproveDesktopChange(c, error);
    if (!actor)
        return false;
    return RunAudited(c, *actor, AuditNow(), work, error);
}

} // namespace cvx
