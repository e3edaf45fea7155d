#pragma once
// The connection files that point the migration tools at their target ("SQLServer.udl",
// "DevHub.udl" in the working folder). Two forms are read:
//   - a data-link file as older installations have it: an "[oledb]" header, comment
//     lines starting with ";", and the connection string on its last line; written as
//     UTF-16 with a byte-order mark or as UTF-8;
//   - a plain line holding this program's connection string.

#include <QString>

namespace cvx {

inline constexpr const char* SqlServerUdlName = "SQLServer.udl";
inline constexpr const char* DevHubUdlName = "DevHub.udl";

// The connection string of a connection file's bytes: the last line that is neither
// empty, nor a comment, nor a section header. Empty when there is none.
QString ConnectionStringOfUdl(const QByteArray& content);

// Reads the file. False (with the reason) when it is missing, unreadable or names no
// connection.
bool ReadUdlFile(const QString& path, QString* connectionString, QString* error = nullptr);

// Path of a connection file in the working folder.
QString UdlPath(const char* fileName);

} // namespace cvx
