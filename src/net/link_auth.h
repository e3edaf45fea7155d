#pragma once
// Proof of the installation key on the instance link. Both ends send a fresh random
// nonce; each proves knowledge of the key with HMAC-SHA-256 over a label naming its
// side, both nonces and (for the client) the user it speaks for. A recorded handshake
// is worthless on another connection because the other side's nonce differs, and a
// proof cannot be reflected back because the labels differ.

#include <QByteArray>
#include <QString>

namespace cvx {

namespace link_auth {

// Message types of the handshake, after the link's own types 0..5.
constexpr int Challenge = 6;     // master -> client: "mnonce"
constexpr int Response = 7;      // client -> master: "cnonce", "user", "proof"
constexpr int MasterProof = 8;   // master -> client: "proof"

inline const QString fMasterNonce = QStringLiteral("mnonce");
inline const QString fClientNonce = QStringLiteral("cnonce");
inline const QString fUser = QStringLiteral("user");
inline const QString fProof = QStringLiteral("proof");

// A peer that has not proved the key within this time is disconnected (or, where
// older peers are admitted, kept for values only).
constexpr int DeadlineMs = 5000;

constexpr int NonceBytes = 32;
constexpr int KeyBytes = 32;

// Random bytes from the system's generator, as lower-case hex.
QByteArray NewNonce();
QByteArray NewInstallationKey();

// Hex HMAC-SHA-256 of the client's and the master's proof.
QByteArray ClientProof(const QByteArray& key, const QByteArray& masterNonce, const QByteArray& clientNonce,
                       const QString& user);
QByteArray MasterProofOf(const QByteArray& key, const QByteArray& masterNonce, const QByteArray& clientNonce);

// Constant-time comparison; false for different lengths or empty text.
bool SameProof(const QByteArray& a, const QByteArray& b);

// A nonce as the other side must send it: NonceBytes in lower-case hex.
bool IsWellFormedNonce(const QByteArray& nonce);

} // namespace link_auth

// What an end of the link needs to authenticate its peer.
struct LinkCredentials {
    // The installation key (Global_settings "Installation_key"); empty: nobody can be
    // proven, so only older peers admitted below get anything.
    QByteArray key;
    // Older, unauthenticated peers get values (never relays or polls).
    bool admitLegacyPeers = false;
};

} // namespace cvx
