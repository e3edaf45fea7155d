#pragma once
// What the console's pages share: the person behind a request, HTML escaping, the page
// frame with its navigation, and the small conversions between httplib and Qt. Only
// the console's own files include it.

#include "store/alarm_store.h"
#include "store/users.h"
#include "store/web_sessions.h"
#include "web/web_console.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <string>

namespace cvx {

struct WebConsole::Caller {
    WebSession session;          // id 0: an API token
    UserRecord user;
    QString address;
    AuditActor actor() const
    {
        return AuditActor{user.name, RoleName(user.role), address, AuditChannel::Web, {}, {}};
    }
};

namespace console {

QString h(const QString& text);
QString q(const std::string& text);
std::string s(const QString& text);
// A stored UTC time as the pages show it, in local time.
QString timeText(const QDateTime& utc);
QString param(const httplib::Request& req, const char* name);
void redirectTo(httplib::Response& res, const std::string& path);
// The whole page: the navigation (signed in), the title and the body.
QString page(const QString& title, const QString& body, const WebSession* session, const UserRecord* user);
void html(httplib::Response& res, int status, const QString& text);
void json(httplib::Response& res, int status, const QJsonValue& value);

QString alarmStateText(AlarmState state);
QString ackText(const AlarmRecord& a);
QJsonObject alarmJson(const AlarmRecord& a);
// The alarms a person may still act on: not yet cleared, or cleared but waiting for
// the acknowledgement its event asks for; oldest first.
QList<AlarmRecord> activeAlarms(TpSQLConnection& c, QString* error);

} // namespace console
} // namespace cvx
