#pragma once
// The master's side of the link handshake for tests whose master is a bare server
// socket on the in-memory network: a challenge, the client's response read back, the
// master's proof.

#include "fake_net.h"

#include "devproto/instance_codec.h"
#include "net/link_auth.h"

namespace cvx::test {

// Challenges the client over toClient; fromClient collects what the client writes.
// Returns the client's nonce (empty when it did not answer); fromClient is emptied.
inline QByteArray ProveAsMaster(FakeNet& net, TcpConnection& toClient, QByteArray& fromClient, const QByteArray& key)
{
    fromClient.clear();
    const QByteArray mnonce = link_auth::NewNonce();
    TCorvaluxProtocol challenge;
    challenge.FieldByName(link_auth::fMasterNonce).SetAsString(QString::fromLatin1(mnonce));
    toClient.write(challenge.EncodeWire(link_auth::Challenge), nullptr);
    net.deliver();
    TCorvaluxProtocol rx;
    rx.AppendReceived(fromClient);
    QByteArray cnonce;
    for (QString t = rx.ExtractReceived(); !t.isEmpty(); t = rx.ExtractReceived()) {
        rx.Decode(t);
        if (rx.PckType == link_auth::Response)
            cnonce = rx.FieldByName(link_auth::fClientNonce).GetAsString().toLatin1();
    }
    if (cnonce.isEmpty())
        return cnonce;
    TCorvaluxProtocol proof;
    proof.FieldByName(link_auth::fProof)
        .SetAsString(QString::fromLatin1(link_auth::MasterProofOf(key, mnonce, cnonce)));
    toClient.write(proof.EncodeWire(link_auth::MasterProof), nullptr);
    net.deliver();
    fromClient.clear();
    return cnonce;
}

} // namespace cvx::test
