// The recording lease on virtual time: masters with their keepers against a simulated
// database server whose clock can move on its own. The statements themselves are
// tested against PostgreSQL in lease_store_test.cpp.

#include "platform/manual_time_service.h"
#include "store/lease_keeper.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace cvx::test {
namespace {

// The lease row and its rules as the server keeps them; its clock is the virtual tick
// plus an offset that a case may move.
class SimServer {
public:
    explicit SimServer(TimeService& time) : time_(time) {}
    qint64 now() const { return time_.tickMs() + offset_; }
    void jump(qint64 ms) { offset_ += ms; }

    LeaseRow row;
    std::map<QString, bool> unreachable; // per master name
    std::vector<qint64> takes;           // virtual tick of each take
    qint64 offset_ = 1'700'000'000'000;

    LeaseSnapshot snap() const { return {row, now()}; }
    // The epoch guard: would a commit under epoch be accepted now?
    bool accepts(qint64 epoch) const { return epoch == row.epoch; }

private:
    TimeService& time_;
};

class SimStore : public LeaseStore {
public:
    explicit SimStore(SimServer& s) : s_(s) {}
    bool down(const MasterIdentity& me, QString* error) const
    {
        const auto it = s_.unreachable.find(me.name);
        if (it != s_.unreachable.end() && it->second) {
            *error = QStringLiteral("server unreachable");
            return true;
        }
        return false;
    }
    LeaseOutcome Renew(const MasterIdentity& me, qint64 epoch, LeaseSnapshot* seen, QString* error) override
    {
        if (down(me, error))
            return LeaseOutcome::Failed;
        ++renewals;
        if (!(s_.row.heldBy(me) && s_.row.epoch == epoch)) {
            *seen = s_.snap();
            return LeaseOutcome::Refused;
        }
        s_.row.renewedMs = s_.now();
        *seen = s_.snap();
        return LeaseOutcome::Done;
    }
    LeaseOutcome Watch(const MasterIdentity& me, LeaseSnapshot* seen, QString* error) override
    {
        if (down(me, error))
            return LeaseOutcome::Failed;
        ++watches;
        *seen = s_.snap();
        return LeaseOutcome::Done;
    }
    LeaseOutcome Take(const MasterIdentity& me, qint64 delayMs, qint64* epoch, QString* error) override
    {
        if (down(me, error))
            return LeaseOutcome::Failed;
        if (!LeaseFree(s_.snap(), delayMs))
            return LeaseOutcome::Refused;
        s_.row = {me.name, me.computer, me.process, me.address, me.port, s_.row.epoch + 1, s_.now(), false};
        s_.takes.push_back(s_.now());
        *epoch = s_.row.epoch;
        return LeaseOutcome::Done;
    }
    LeaseOutcome Release(const MasterIdentity& me, qint64 epoch, QString* error) override
    {
        if (down(me, error))
            return LeaseOutcome::Failed;
        if (!(s_.row.heldBy(me) && s_.row.epoch == epoch))
            return LeaseOutcome::Refused;
        s_.row.holder.clear();
        s_.row.computer.clear();
        s_.row.process = 0;
        s_.row.renewedMs = s_.now();
        s_.row.handOver = false;
        return LeaseOutcome::Done;
    }
    int renewals = 0;
    int watches = 0;

private:
    SimServer& s_;
};

using Role = LeaseMachine::Role;

struct Master {
    Master(ManualTimeService& time, SimServer& server, const QString& name, qint64 delayMs)
        : store(server), keeper(time, store, {name, QStringLiteral("pc-") + name, 100, QStringLiteral("127.0.0.1"), 1},
                                delayMs)
    {
        keeper.onRoleChanged = [this, &time](Role, Role to) { changes.push_back({time.tickMs(), to}); };
    }
    SimStore store;
    LeaseKeeper keeper;
    std::vector<std::pair<qint64, Role>> changes;
    // When it last became this role (-1: never).
    qint64 became(Role r) const
    {
        for (auto it = changes.rbegin(); it != changes.rend(); ++it)
            if (it->second == r)
                return it->first;
        return -1;
    }
};

// One case: master "a" starts first and takes the lease; "b" (and "c") wait. At failAt
// the server stops answering "a" (or "a" dies: it answers nothing again); the server's
// clock may jump; someone may ask for a hand-over.
struct LeaseCase {
    const char* name;
    qint64 delayMs;
    qint64 failAt = -1;     // "a" loses the server from here (ms after the start)
    qint64 recoverAt = -1;  // ... and gets it back here
    qint64 jumpAt = -1;     // the server's clock jumps by jumpMs here
    qint64 jumpMs = 0;
    qint64 handOverAt = -1;
    int standbys = 1;
    qint64 runMs = 120'000;
    // Expected: a standby took over (which one does not matter), within [earliest, latest]
    // ms after the start; "a" fenced itself before that.
    bool takeover;
    qint64 earliest = 0, latest = 0;
    Role aAtEnd;
    qint64 standbyStartMs = 0; // the standbys start this long after "a"
};

class LeaseTable : public ::testing::TestWithParam<LeaseCase> {};

TEST_P(LeaseTable, AtMostOneMasterRecordsUnderTheCurrentEpoch)
{
    const LeaseCase& k = GetParam();
    ManualTimeService time;
    SimServer server(time);
    const qint64 t0 = time.tickMs();
    std::vector<std::unique_ptr<Master>> masters;
    masters.push_back(std::make_unique<Master>(time, server, QStringLiteral("a"), k.delayMs));
    masters[0]->keeper.Start();
    time.runDue();
    ASSERT_EQ(masters[0]->keeper.role(), Role::Active) << "the first master takes a free lease at once";
    ASSERT_EQ(masters[0]->keeper.epoch(), 1);
    time.advance(k.standbyStartMs);
    for (int i = 0; i < k.standbys; ++i) {
        masters.push_back(std::make_unique<Master>(time, server, QString(QChar('b' + i)), k.delayMs));
        masters.back()->keeper.Start();
    }
    time.runDue();

    qint64 recordersMax = 0;
    qint64 firstTakeover = -1;
    for (qint64 t = time.tickMs() - t0; t <= k.runMs; t += 100) {
        if (t == k.failAt)
            server.unreachable[QStringLiteral("a")] = true;
        if (t == k.recoverAt)
            server.unreachable[QStringLiteral("a")] = false;
        if (t == k.jumpAt)
            server.jump(k.jumpMs);
        if (t == k.handOverAt)
            server.row.handOver = true;
        // Who would record now: active, and its commits accepted by the epoch guard.
        int recorders = 0;
        for (const auto& m : masters)
            if (m->keeper.role() == Role::Active && server.accepts(m->keeper.epoch()))
                ++recorders;
        recordersMax = qMax<qint64>(recordersMax, recorders);
        // Self-fencing: a holder that lost the server has stopped before anyone took over,
        // so not even for a moment do two masters believe they record.
        int active = 0;
        for (const auto& m : masters)
            active += m->keeper.role() == Role::Active;
        if (k.jumpAt < 0) {
            EXPECT_LE(active, 1) << "two active masters at " << t << " ms";
        }
        for (size_t i = 1; i < masters.size(); ++i)
            if (firstTakeover < 0 && masters[i]->keeper.role() == Role::Active)
                firstTakeover = time.tickMs() - t0;
        time.advance(100);
    }
    EXPECT_LE(recordersMax, 1) << "two masters recorded under the current epoch";

    int activeAtEnd = 0;
    for (size_t i = 1; i < masters.size(); ++i)
        activeAtEnd += masters[i]->keeper.role() == Role::Active;
    if (k.takeover) {
        ASSERT_GE(firstTakeover, 0) << "no standby took over";
        EXPECT_GE(firstTakeover, k.earliest);
        EXPECT_LE(firstTakeover, k.latest);
        EXPECT_EQ(activeAtEnd, 1) << "exactly one standby holds the lease";
        EXPECT_EQ(server.row.epoch, 2) << "one takeover, one epoch more";
        const qint64 fenced = masters[0]->became(Role::Fenced);
        const qint64 down = masters[0]->became(Role::Standby);
        if (k.failAt >= 0) {
            ASSERT_GE(fenced, 0) << "the holder that lost the server never fenced itself";
            EXPECT_LE(fenced - t0, firstTakeover - LeaseFenceMarginMs + 100)
                << "the holder must stop at least the margin before a standby may take over";
        } else {
            EXPECT_GE(down, 0);
        }
    } else {
        EXPECT_LT(firstTakeover, 0) << "a standby took a lease that was renewed";
        EXPECT_EQ(server.row.epoch, 1);
    }
    EXPECT_EQ(masters[0]->keeper.role(), k.aAtEnd);
}

// Start: "a" holds from 0, renews at 0, 5, 10, ... s.
const LeaseCase Cases[] = {
    // Renewals go on: nobody takes over, however long it runs.
    {"Renewed", 20'000, -1, -1, -1, 0, -1, 2, 300'000, false, 0, 0, Role::Active},
    // The holder loses the server at 12 s (last renewal sent at 10 s): it fences at 25 s
    // (10 + 20 − 5) and a standby takes at 30 s (the server saw it renewed at 10 s).
    {"Expired", 20'000, 12'000, -1, -1, 0, -1, 1, 60'000, true, 30'000, 30'200, Role::Fenced},
    {"ExpiredTwoStandbysOneTakes", 20'000, 12'000, -1, -1, 0, -1, 2, 60'000, true, 30'000, 30'200, Role::Fenced},
    {"LongestDelay", 900'000, 12'000, -1, -1, 0, -1, 1, 1'000'000, true, 910'000, 910'200, Role::Fenced},
    // The shortest delay: the fence falls on the moment of each renewal, and a renewal
    // on time keeps it off.
    {"ShortestDelayRenewed", 10'000, -1, -1, -1, 0, -1, 1, 120'000, false, 0, 0, Role::Active},
    // ... lost at 12 s (last renewal sent at 10 s): fenced at 15 s, taken at 20 s.
    {"ShortestDelayExpired", 10'000, 12'000, -1, -1, 0, -1, 1, 60'000, true, 20'000, 20'200, Role::Fenced},
    // Shorter than the margin: no fence, no takeover.
    {"ShortOutage", 20'000, 12'000, 20'000, -1, 0, -1, 1, 60'000, false, 0, 0, Role::Active},
    // Fenced at 25 s, back at 27 s before anyone took it (no standby): records again.
    {"FencedThenBack", 20'000, 12'000, 27'000, -1, 0, -1, 0, 60'000, false, 0, 0, Role::Active},
    // Fenced, then back after the takeover: its renewal is refused, it waits as a standby.
    {"BackAfterTakeover", 20'000, 12'000, 40'000, -1, 0, -1, 1, 60'000, true, 30'000, 30'200, Role::Standby},
    // The server's clock steps back an hour: nothing expires that was renewed.
    {"ServerClockBack", 20'000, -1, -1, 31'000, -3'600'000, -1, 1, 120'000, false, 0, 0, Role::Active},
    // ... and steps forward an hour: the standby (watching at 2.5, 7.5, ... s) sees an
    // old renewal at 32.5 s and takes; the holder's renewal at 35 s is refused, and what
    // it commits in between is refused by the epoch guard.
    {"ServerClockForward", 20'000, -1, -1, 31'000, 3'600'000, -1, 1, 120'000, true, 32'500, 32'700, Role::Standby,
     2'500},
    // Hand-over asked at 31 s: the holder sees it at its renewal at 35 s and gives the
    // lease back; the standby takes it within one more renewal interval.
    {"HandOver", 20'000, -1, -1, -1, 0, 31'000, 1, 120'000, true, 35'000, 40'100, Role::Standby},
};

TEST(LeaseMachine, FencesBeforeTheDelayByItsOwnClockFromWhenItSentTheRenewal)
{
    LeaseMachine m(20'000);
    LeaseSnapshot free;
    ASSERT_EQ(m.Next(0), LeaseMachine::Step::Watch);
    m.Watched(0, free);
    ASSERT_EQ(m.Next(0), LeaseMachine::Step::Take);
    m.Took(0, 7);
    EXPECT_EQ(m.role(), Role::Active);
    EXPECT_EQ(m.epoch(), 7);
    EXPECT_EQ(m.Next(4'999), LeaseMachine::Step::Wait);
    ASSERT_EQ(m.Next(5'000), LeaseMachine::Step::Renew);
    // The answer came 9 s late: the renewal counts from when it was sent.
    m.Renewed(5'000, free);
    EXPECT_EQ(m.Next(19'999), LeaseMachine::Step::Renew);
    m.RenewFailed(19'999);
    EXPECT_EQ(m.role(), Role::Active);
    m.Next(20'000);
    EXPECT_EQ(m.role(), Role::Fenced);
    EXPECT_EQ(m.NextDueMs() <= 21'000, true);
}

TEST(LeaseMachine, AtTheShortestDelayARenewalOnTimeKeepsTheHolderFromFencing)
{
    LeaseMachine m(10'000);
    LeaseSnapshot free;
    ASSERT_EQ(m.Next(0), LeaseMachine::Step::Watch);
    m.Watched(0, free);
    ASSERT_EQ(m.Next(0), LeaseMachine::Step::Take);
    m.Took(0, 1);
    for (qint64 t = 5'000; t <= 60'000; t += 5'000) {
        ASSERT_EQ(m.Next(t), LeaseMachine::Step::Renew) << t;
        EXPECT_EQ(m.role(), Role::Active) << "fenced at its renewal at " << t;
        m.Renewed(t, free);
    }
    // One that fails fences at once: the fence was due with it.
    ASSERT_EQ(m.Next(65'000), LeaseMachine::Step::Renew);
    m.RenewFailed(65'000);
    m.Next(65'000);
    EXPECT_EQ(m.role(), Role::Fenced);
}

TEST(LeaseMachine, WhileAHandOverIsAskedAStandbyLooksOftenAndTakesTheGivenBackLeaseAtOnce)
{
    LeaseMachine m(20'000);
    ASSERT_EQ(m.Next(0), LeaseMachine::Step::Watch);
    LeaseSnapshot seen;
    seen.row.holder = QStringLiteral("other");
    seen.row.renewedMs = 1'000'000;
    seen.serverNowMs = 1'001'000;
    seen.row.handOver = true;
    m.Watched(0, seen);
    EXPECT_EQ(m.NextDueMs(), LeaseMachine::HandOverWatchMs);
    ASSERT_EQ(m.Next(250), LeaseMachine::Step::Watch);
    seen.row = LeaseRow{}; // given back
    m.Watched(250, seen);
    EXPECT_EQ(m.Next(250), LeaseMachine::Step::Take);
}

TEST(LeaseMachine, LookingNowRenewsAtOnceAndARefusalMakesAStandby)
{
    LeaseMachine m(20'000);
    LeaseSnapshot free;
    ASSERT_EQ(m.Next(0), LeaseMachine::Step::Watch);
    m.Watched(0, free);
    ASSERT_EQ(m.Next(0), LeaseMachine::Step::Take);
    m.Took(0, 3);
    ASSERT_EQ(m.Next(1'000), LeaseMachine::Step::Wait) << "the next renewal is at 5 s";
    m.LookNow();
    ASSERT_EQ(m.Next(1'000), LeaseMachine::Step::Renew);
    m.RenewRefused(1'000);
    EXPECT_EQ(m.role(), Role::Standby);
}

TEST(LeaseMachine, AStandbyLooksAgainWhenTheLeaseWouldExpire)
{
    LeaseMachine m(20'000);
    ASSERT_EQ(m.Next(0), LeaseMachine::Step::Watch);
    LeaseSnapshot seen;
    seen.row.holder = QStringLiteral("other");
    seen.row.renewedMs = 1'000'000;
    seen.serverNowMs = 1'017'000; // renewed 17 s ago by the server's clock
    m.Watched(0, seen);
    EXPECT_EQ(m.NextDueMs(), 3'050);
    EXPECT_EQ(m.Next(3'049), LeaseMachine::Step::Wait);
    EXPECT_EQ(m.Next(3'050), LeaseMachine::Step::Watch);
    seen.serverNowMs = 1'020'050;
    m.Watched(3'050, seen);
    EXPECT_EQ(m.Next(3'050), LeaseMachine::Step::Take);
}

INSTANTIATE_TEST_SUITE_P(Cases, LeaseTable, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<LeaseCase>& info) { return std::string(info.param.name); });

TEST(LeaseKeeperCost, OneStatementPerRenewalIntervalPerMaster)
{
    ManualTimeService time;
    SimServer server(time);
    Master a(time, server, QStringLiteral("a"), 20'000);
    Master b(time, server, QStringLiteral("b"), 20'000);
    a.keeper.Start();
    time.runDue();
    b.keeper.Start();
    time.runDue();
    const int aBefore = a.store.renewals + a.store.watches;
    const int bBefore = b.store.renewals + b.store.watches;
    time.advance(600'000);
    EXPECT_LE(a.store.renewals + a.store.watches - aBefore, 120 + 1);
    EXPECT_LE(b.store.renewals + b.store.watches - bBefore, 120 + 1);
    EXPECT_GE(a.store.renewals - aBefore, 119);
}

} // namespace
} // namespace cvx::test
