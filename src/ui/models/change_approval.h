#pragma once
// What a save from the desktop needs before it may run: the person it is made for and,
// where the installation asks for them, a reason and an electronic signature. The
// asking itself (a dialog on the desktop, a fixed answer in a test) is handed in, so the
// rules are tested without widgets. A cancelled question saves nothing.

#include "store/audit_trail.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace cvx {

class TpSQLConnection;

// Global_settings keys: "-1"/"0", and the administrator's reasons one a line.
inline const QString ReasonRequiredKey = QStringLiteral("Reason_required");
inline const QString SignatureRequiredKey = QStringLiteral("Signature_required");
inline const QString ReasonChoicesKey = QStringLiteral("Reason_choices");

// What a signature means, as the trail records it.
inline const QString MeaningApproved = QStringLiteral("jóváhagyta");
inline const QString MeaningModified = QStringLiteral("módosította");

struct ChangeQuestion {
    bool askReason = false;
    QStringList reasons;    // the pick-list; free text is allowed too
    bool askSignature = false;
    bool askName = false;   // the first signature of the session asks the name as well
    QString user;           // who is expected to sign, when known
    QStringList meanings;   // MeaningApproved, MeaningModified
};
struct ChangeAnswer {
    QString reason;
    QString name;
    QString password;
    QString meaning;
};
// False: the person cancelled.
using ChangeAsker = std::function<bool(const ChangeQuestion&, ChangeAnswer&)>;

// The desktop installs its dialog; none installed means nobody can answer.
void SetChangeAsker(ChangeAsker asker);
// Sign-in and sign-out start a new session: the next signature asks the name again.
void ForgetSignature();

struct ChangeRules {
    bool reasonRequired = false;
    bool signatureRequired = false;
    QStringList reasons;
};
ChangeRules ReadChangeRules(TpSQLConnection& connection);

// Whether the person at the desk may change the reason and signature rules: anyone
// while the installation has no accounts, afterwards administrators only.
bool ChangeRulesEditable(TpSQLConnection& connection);

// The actor a desktop save is made for. nullopt when the person cancelled (error empty)
// or the signature did not hold (error says why).
std::optional<AuditActor> ApproveDesktopChange(TpSQLConnection& connection, QString* error);

// A desktop save: asks what the installation requires, then runs work with its audit
// rows in one transaction. False on cancel (error empty) or failure.
bool RunDesktopChange(TpSQLConnection& connection, const std::function<bool(AuditBatch&, QString*)>& work,
                      QString* error);

// The time audit rows are stamped with.
QDateTime AuditNow();

} // namespace cvx
