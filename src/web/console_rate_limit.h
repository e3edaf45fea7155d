#pragma once
// Sign-in attempts per client address as a token bucket: a burst of attempts at once,
// then one more every so many seconds. It goes by the console's clock, so a test moves
// it on virtual time, and it forgets addresses whose bucket filled up again, so a
// stream of forged addresses cannot grow it without bound.

#include <QDateTime>
#include <QHash>
#include <QString>

#include <mutex>

namespace cvx {

class SignInLimiter {
public:
    SignInLimiter(int burst, int refillSeconds);

    // Takes one attempt for the address at nowUtc. False when none is left; then the
    // seconds until the next one in *retryAfter.
    bool Take(const QString& address, const QDateTime& nowUtc, int* retryAfter = nullptr);
    // Addresses remembered (for the test of the forgetting).
    int Remembered() const;

    // Above this many addresses, the full buckets are forgotten at the next attempt.
    static constexpr int PruneAbove = 4096;

private:
    struct Bucket {
        double tokens = 0;
        QDateTime last;
    };
    double refill(Bucket& b, const QDateTime& nowUtc) const;
    void prune(const QDateTime& nowUtc);

    const int burst_;
    const int refillSeconds_;
    mutable std::mutex mutex_;
    QHash<QString, Bucket> buckets_;
};

} // namespace cvx
