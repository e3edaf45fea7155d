#pragma once
// A generated installation for load runs: many TCP interfaces, many sensors behind each
// (alternately type 4, T and H, and type 5, T, H and P), and the matching installation
// rows for the master, so that a run with any number of sensors needs no hand-written
// scenario.

#include <QByteArray>
#include <QMap>
#include <QString>

namespace cvx::vbtsim {

struct ScaleLayout {
    int sensors = 0;
    int perInterface = 200; // VBT addresses 1..249
    int basePort = 0;       // 0: every interface on a free port
    int pollMs = 2000;
    int recordingMs = 60'000;

    int interfaces() const { return perInterface > 0 ? (sensors + perInterface - 1) / perInterface : 0; }
    // The sensors behind interface i (the last one may hold fewer).
    int sensorsOn(int i) const;
    static QString interfaceName(int i) { return QStringLiteral("if%1").arg(i); }
};

// False with *error when the layout cannot be served (no sensors, or addresses beyond 249).
bool CheckScaleLayout(const ScaleLayout& layout, QString* error);

// The scenario (JSON) vbtsim serves.
QByteArray ScaleScenario(const ScaleLayout& layout);

// INSERT statements for Probe_type and Probe, one per line, each ending in ';'. The
// ports are basePort + i, or those in ports (by interface name) when given.
QByteArray ScaleInstallationSql(const ScaleLayout& layout, const QMap<QString, int>& ports = {});

} // namespace cvx::vbtsim
