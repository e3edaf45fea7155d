#pragma once
// The console's graph page: a form (curves, range) that works without script, and a
// plot that the page's own script fills from /api/v1/history with uPlot, which the
// console serves from its built-in files (src/web/assets: uPlot's release files and its
// licence, pinned; see assets/README.md for how to refresh them).

#include <QDateTime>
#include <QJsonArray>
#include <QString>

#include <string>

namespace httplib {
struct Request;
} // namespace httplib

namespace cvx {

// At most this many curves on one graph.
constexpr int MaxGraphCurves = 10;

// The page's body for the sensors as the console publishes them (id, name, types),
// the request's choice and the present moment.
QString GraphPageBody(const httplib::Request& request, const QJsonArray& sensors, const QDateTime& nowUtc);

// The graph's files under "/static/graph/"; false when there is no such file.
bool GraphAsset(const std::string& path, std::string* content, std::string* contentType);

} // namespace cvx
