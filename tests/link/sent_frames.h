#pragma once
// What a link wrote to an in-memory line, decoded frame by frame: for tests that check the
// requests a component sent (relay commands, watchdog and event task frames).

#include "fake_transport.h"
#include "link/vbt_protocol.h"

#include <QByteArray>

#include <vector>

namespace cvx::test {

struct SentFrame {
    quint32 to = 0;
    int serial = 0;
    TInfo info = nem_kerek_nyugtat;
    QByteArray data;
};

// The payloads written to the line, in order, with their addressees; none for no line.
inline std::vector<SentFrame> SentFrames(const FakeLine* line)
{
    std::vector<SentFrame> out;
    if (!line)
        return out;
    for (const auto& w : line->writes) {
        TVBTProtocol d;
        d.VBTMode = PMDecodeBothEncodeVBT;
        SentFrame f;
        f.data = d.DecodeFrame(w.bytes);
        f.to = d.Cimzett;
        f.serial = d.CsomagSorszam;
        f.info = d.Info;
        out.push_back(f);
    }
    return out;
}

} // namespace cvx::test
