/*
 * Polls the shared database on a timer for the stored configuration generation and calls the
 * changed callback once it differs from the baseline. TakeBaseline records the generation when the
 * configuration is loaded, and Check, run by the timer, compares each later read against it.
 */
#include "config/config_watch.h"

#include "config/config_schema.h"
#include "platform/time_service.h"
#include "store/sql_connection.h"
#include "store/sql_ops.h"
#include "store/sql_query.h"

namespace cvx::config {

ConfigChangeWatcher::ConfigChangeWatcher(TimeService& time, std::function<TpSQLConnection*()> connection,
                                         std::function<void()> changed, int intervalMs)
    : connection_(std::move(connection)), changed_(std::move(changed))
{
    timer_ = time.createTimer([this] { Check(); });
    timer_->setInterval(intervalMs);
    timer_->start();
}

ConfigChangeWatcher::~ConfigChangeWatcher() = default;

bool ConfigChangeWatcher::read(TpSQLConnection& c, QString& value) const
{
    // A plain query: asked every few seconds, it stays out of the SQL log.
    auto q = NewPlainQuery(c, QStringLiteral("SELECT Cfg_value FROM Global_settings WHERE Cfg_key = :k"));
    q->SetParam(QStringLiteral("k"), QLatin1String(ConfigGenerationKey));
    if (!q->Open())
        return false;
    value = q->Eof() ? QString() : q->Value(0).toString();
    return true;
}

void ConfigChangeWatcher::TakeBaseline(TpSQLConnection& connection)
{
    known_ = read(connection, baseline_);
}

void ConfigChangeWatcher::Check()
{
    TpSQLConnection* c = connection_ ? connection_() : nullptr;
    QString now;
    if (!c || !read(*c, now))
        return;
    // When the baseline was never read, for example because TakeBaseline's query failed, the first
    // good read becomes the baseline without reporting a change.
    if (!known_) {
        baseline_ = now;
        known_ = true;
        return;
    }
    // An absent row reads as an empty string, so a row that appears later counts as a move.
    if (now == baseline_)
        return;
    baseline_ = now;
    if (changed_)
        changed_();
}

} // namespace cvx::config
