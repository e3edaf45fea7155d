/*
 * Keeps one token bucket per client address behind a mutex. Take refills the address's bucket for
 * the time passed, spends a token if a whole one is there, and otherwise reports the wait. New
 * buckets start full. Above PruneAbove addresses, every bucket that has refilled to the burst is
 * dropped.
 */
#include "web/console_rate_limit.h"

#include <algorithm>
#include <cmath>

namespace cvx {

SignInLimiter::SignInLimiter(int burst, int refillSeconds)
    : burst_(std::max(1, burst)), refillSeconds_(std::max(1, refillSeconds))
{
}

double SignInLimiter::refill(Bucket& b, const QDateTime& nowUtc) const
{
    // A clock set back gives nothing back, and takes nothing either.
    const qint64 ms = std::max<qint64>(0, b.last.msecsTo(nowUtc));
    // With refillSeconds 30 and 45 s passed, 45000 / 30000 adds 1.5 tokens, capped at the burst.
    b.tokens = std::min<double>(burst_, b.tokens + double(ms) / (1000.0 * refillSeconds_));
    b.last = std::max(b.last, nowUtc);
    return b.tokens;
}

void SignInLimiter::prune(const QDateTime& nowUtc)
{
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        if (refill(*it, nowUtc) >= burst_)
            it = buckets_.erase(it);
        else
            ++it;
    }
}

bool SignInLimiter::Take(const QString& address, const QDateTime& nowUtc, int* retryAfter)
{
    std::lock_guard lock(mutex_);
    if (buckets_.size() > PruneAbove)
        prune(nowUtc);
    auto it = buckets_.find(address);
    if (it == buckets_.end())
        it = buckets_.insert(address, Bucket{double(burst_), nowUtc});
    if (refill(*it, nowUtc) >= 1.0) {
        it->tokens -= 1.0;
        return true;
    }
    if (retryAfter)
        *retryAfter = std::max(1, int(std::ceil((1.0 - it->tokens) * refillSeconds_)));
    return false;
}

int SignInLimiter::Remembered() const
{
    std::lock_guard lock(mutex_);
    return int(buckets_.size());
}

} // namespace cvx
