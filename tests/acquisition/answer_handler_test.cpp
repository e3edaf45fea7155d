// Answers into measurements on virtual time, with a store that remembers every write.

#include "acquisition_fixture.h"

#include "acquisition/measure_decode.h"
#include "shell/conventions.h"
#include "shell/warnings.h"

using namespace cvx;
using namespace cvx::test;

namespace {

// Fixture for the answer tests: one interface, number 1, and a temperature-and-humidity sensor at
// address 10 on it. The tests below show that this sensor starts a new set of rows once 60 000 ms
// have passed since its last recording, and only updates the newest rows before that.
class AnswerTest : public AcquisitionTest {
protected:
    AnswerTest()
    {
        iface = &addInterface(1);
        th = &addSensor(10, 1, stTempHumidity, 5, 60000);
    }
    // A nonzero code makes the answer count for nothing, as the errors test shows with code 5.
    void answer(TProbe& s, const QByteArray& a, quint16 code = 0) { acq->HandleAnswer(s, a, code); }

    TProbe* iface = nullptr;
    TProbe* th = nullptr;
};

TEST_F(AnswerTest, FirstAnswerIsStoredAtOnceAndASecondWithinTheRecordingRateUpdatesItsRows)
{
    const QDateTime t0 = now();
    answer(*th, aitgd({2245, 415}));
    // T, H, Ue, TAv, TMin, TMax: one row each.
    ASSERT_EQ(store.adds.size(), 6u);
    EXPECT_TRUE(store.updates.empty());
    const auto rowsT = store.rowsOf(10, mtT);
    ASSERT_EQ(rowsT.size(), 1u);
    EXPECT_EQ(rowsT[0].value, "2245");
    EXPECT_EQ(rowsT[0].time, t0);
    EXPECT_EQ(store.rowsOf(10, mtH)[0].value, "415");
    // LastRowIds keeps the id of each type's newest row, so a later answer in the same recording
    // period can update that row instead of adding one.
    EXPECT_EQ(th->LastRowIds[mtT], rowsT[0].id);
    EXPECT_EQ(th->LastRecordTime, t0);

    // At t0+30 s the period is not over. The same six rows take the new values and the time t1,
    // while LastRecordTime stays at t0. MeasureGap holds the 30 000 ms since the previous answer.
    time.advance(30'000);
    const QDateTime t1 = now();
    answer(*th, aitgd({2310, 420}));
    EXPECT_EQ(store.adds.size(), 6u) << "within the recording rate no new rows";
    EXPECT_EQ(store.updates.size(), 6u);
    const auto updatedT = store.rowsOf(10, mtT);
    ASSERT_EQ(updatedT.size(), 1u);
    EXPECT_EQ(updatedT[0].value, "2310");
    EXPECT_EQ(updatedT[0].time, t1) << "the newest row carries the latest time";
    EXPECT_EQ(store.rowsOf(10, mtH)[0].value, "420");
    EXPECT_EQ(th->LastRecordTime, t0);
    EXPECT_EQ(th->MeasureGap, 30'000);

    // At t0+60 s a full period has passed since LastRecordTime, so six new rows are added. The
    // first row keeps 2310, the value of its last update.
    time.advance(30'000);
    answer(*th, aitgd({2320, 421}));
    EXPECT_EQ(store.adds.size(), 12u) << "a full recording period later: new rows";
    EXPECT_EQ(store.rowsOf(10, mtT).size(), 2u);
    EXPECT_EQ(store.rowsOf(10, mtT)[0].value, "2310") << "the earlier row keeps its last update";
}

// The values cover zero, small values of both signs and large values of both signs. Each one is
// checked after it is added and again after its update.
TEST_F(AnswerTest, StoredTextsAndTheLastAnswerFollowEveryValue)
{
    // Each value twice (the second an update of the newest row), then the next one.
    const int temperatures[] = {2245, 0, 9, 10, -4000, -5, 7999, 2245, 8000};
    for (int t : temperatures) {
        for (int pass = 0; pass < 2; ++pass) {
            // The first pass is 60 s later, so a new row is added. The second pass is 1 s later,
            // so that row is updated. The humidity changes between the passes, so the update shows
            // in both types.
            time.advance(pass == 0 ? 60'000 : 1'000);
            const QByteArray a = aitgd({t, 415 + pass});
            answer(*th, a);
            const auto rows = store.rowsOf(10, mtT);
            ASSERT_FALSE(rows.empty());
            EXPECT_EQ(rows.back().value, QString::number(t)) << t << " pass " << pass;
            EXPECT_EQ(store.rowsOf(10, mtH).back().value, QString::number(415 + pass)) << t;
            EXPECT_EQ(th->LastAnswer, QString::fromLatin1(a)) << t;
        }
    }
    // A shorter answer after a longer one leaves nothing of the longer behind.
    answer(*th, QByteArray("AITGD"));
    EXPECT_EQ(th->LastAnswer, QStringLiteral("AITGD"));
}

// "AITGD" followed by eight 0xFF bytes gives no value for any measure type on two kinds of sensor.
// Nothing is stored, yet the answer still adds one entry to Recent.
TEST_F(AnswerTest, EightFFBytesGiveNoValidValueAndStoreNothing)
{
    TProbe& t1 = addSensor(11, 1, stCabledTemperature, 6);
    for (TProbe* s : {th, &t1}) {
        answer(*s, QByteArray("AITGD") + QByteArray(8, char(0xFF)));
        for (int l = 1; l <= MeasureTypeCount; ++l)
            EXPECT_FALSE(s->HasValue(l)) << s->Name.toStdString() << " measure type " << l;
        EXPECT_EQ(s->Values[mtT], NoValue);
    }
    EXPECT_TRUE(store.adds.empty());
    EXPECT_EQ(th->Recent.size(), 1u) << "the answer still counts as a measurement";
}

TEST_F(AnswerTest, EightFFBytesAfterGoodAnswersStoreNoAverageMinimumOrMaximum)
{
    // The window holds earlier temperatures: an empty answer must not turn them into
    // values of its own.
    answer(*th, aitgd({2100, 450}));
    time.advance(60'000);
    answer(*th, aitgd({2300, 460}));
    ASSERT_EQ(th->TempWindow.Count(), 2);
    ASSERT_TRUE(th->HasValue(mtTAv));
    // Clearing the store's record of writes leaves only the writes of the next answer to check.
    store.clear();
    time.advance(60'000);
    answer(*th, QByteArray("AITGD") + QByteArray(8, char(0xFF)));
    for (int l = 1; l <= MeasureTypeCount; ++l)
        EXPECT_FALSE(th->HasValue(l)) << "measure type " << l;
    EXPECT_TRUE(store.adds.empty());
    EXPECT_TRUE(store.updates.empty());
    EXPECT_EQ(th->TempWindow.Count(), 2) << "nothing entered the window";
}

TEST_F(AnswerTest, ImplausibleTemperatureIsNotStoredYetMovesTheWindow)
{
    answer(*th, aitgd({2000, 500}));
    store.clear();
    time.advance(60'000);
    // 130 °C gives no temperature value and no temperature row. It still enters the window, so the
    // average becomes (2000 + 13000) / 2 = 7500 raw, or 75.0. The minimum stays at 2000, and the
    // maximum is absent because 130 °C is out of range.
    answer(*th, aitgd({13000, 500})); // 130.00 °C
    EXPECT_FALSE(th->HasValue(mtT));
    EXPECT_TRUE(store.rowsOf(10, mtT).empty()) << "no temperature row for 130 °C";
    EXPECT_EQ(store.rowsOf(10, mtTAv).size(), 1u);
    EXPECT_EQ(th->TempWindow.Count(), 2);
    EXPECT_DOUBLE_EQ(th->Values[mtTAv], 75.0); // (20 + 130) / 2
    EXPECT_EQ(th->RawValues[mtTAv], 7500);
    EXPECT_FALSE(th->HasValue(mtTMax)) << "130 °C is out of range as a maximum too";
    EXPECT_EQ(th->RawValues[mtTMin], 2000);
    EXPECT_FALSE(th->HasValue(mtUe)) << "no moisture without a valid temperature";
}

TEST_F(AnswerTest, EquilibriumMoistureFollowsTheFormula)
{
    // The Wood Handbook's table gives about 9.2 % at 20 °C and 50 %.
    EXPECT_NEAR(EquilibriumMoisture(20, 50), 9.2721, 1e-4);
    EXPECT_NEAR(EquilibriumMoisture(-5, 80), 16.5145, 1e-4);
    answer(*th, aitgd({2000, 500}));
    // The moisture is kept in hundredths: 9.2721 % becomes the raw value 927, and that raw value
    // is the stored text.
    EXPECT_EQ(th->RawValues[mtUe], 927);
    EXPECT_NEAR(th->Values[mtUe], 9.2721, 1e-4);
    EXPECT_EQ(store.rowsOf(10, mtUe)[0].value, "927");
}

// One relay case: whether the relay is inverted, the byte reported after "ARLGS", and the state
// expected from that report.
struct RelayCase {
    bool invert;
    int reported;
    int state;
};
// Lets gtest print each parameter in a readable form in its test names and failures.
void PrintTo(const RelayCase& c, std::ostream* os)
{
    *os << (c.invert ? "inverted" : "plain") << " reports " << c.reported;
}

class RelayStates : public AnswerTest, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(RelayStates, ShowTheReportedStateOrItsInverse)
{
    TProbe& relay = addSensor(20, 1, stRelayPanel, 20);
    relay.InvertRelay = GetParam().invert;
    answer(relay, QByteArray("ARLGS") + char(GetParam().reported));
    EXPECT_EQ(relay.RawValues[mtRState], GetParam().state);
    EXPECT_EQ(relay.Values[mtRState], double(GetParam().state));
}

// Any nonzero report counts as on: 5 gives 1 when plain, and 7 gives 0 when inverted.
INSTANTIATE_TEST_SUITE_P(Table, RelayStates,
                         ::testing::Values(RelayCase{false, 0, 0}, RelayCase{false, 1, 1}, RelayCase{false, 5, 1},
                                           RelayCase{true, 0, 1}, RelayCase{true, 1, 0}, RelayCase{true, 7, 0}));

TEST_F(AnswerTest, RelayReportedOffWhileAnEventHoldsItIsSwitchedOnAgainWithCRLSO)
{
    TProbe& relay = addSensor(20, 1, stRelayPanel, 20);
    relay.RelayIndex = 2;
    // While the interface is not connected, a sent packet stays in its link's queue, where the
    // test can inspect it.
    acq->Activate(*iface, true); // not connected: packets wait in the link's queue
    answer(relay, QByteArray("ARLGS") + char(0));
    EXPECT_EQ(iface->Link->QueueCount(), 0) << "no lock, no latch";

    relay.RelayLocks.insert("7", {7, "Hőség"});
    answer(relay, QByteArray("ARLGS") + char(1));
    EXPECT_EQ(iface->Link->QueueCount(), 0) << "already on";
    // With a lock in RelayLocks, a report of off queues "CRLSO" followed by the relay index byte
    // (2), addressed to the relay (20). The packet expects no answer.
    answer(relay, QByteArray("ARLGS") + char(0));
    ASSERT_EQ(iface->Link->QueueCount(), 1);
    const TKuldendo* p = iface->Link->QueuedPacket(0);
    EXPECT_EQ(p->Data, QByteArray("CRLSO") + char(2));
    EXPECT_EQ(p->Address, 20u);
    EXPECT_TRUE(p->ExpectedAnswer.isEmpty());

    shellState().MasterMode = false;
    answer(relay, QByteArray("ARLGS") + char(0));
    EXPECT_EQ(iface->Link->QueueCount(), 1) << "a client never switches relays";
}

// A serial-bridge interface is loaded from an ini entry whose port 1 opens /dev/ttyS0, with relay
// control through the modem lines. The relay at index 1 is read and switched through DTR.
TEST_F(AnswerTest, SerialRelayControllerIsReadAndLatchedThroughTheModemLines)
{
    transports.devices[QStringLiteral("/dev/ttyS0")] = {};
    IniInterfaceEntry e;
    e.number = 2;
    e.name = QStringLiteral("serial");
    e.serverType = svSerialBridge;
    e.port = 1; // COM1
    e.interval = 1000;
    auto p = std::make_unique<TProbe>();
    ASSERT_TRUE(acq->LoadInterfaceFromIni(*p, e));
    p->Link->ReleVezerlesSorosPorton = true;
    TProbe& serial = *p;
    lists.Interfaces.push_back(std::move(p));
    TProbe& relay = addSensor(30, 2, stSerialRelay, 1);
    relay.RelayIndex = 1; // relay 2: the DTR line
    acq->StartAll();
    ASSERT_TRUE(serial.Link->Connected());
    ASSERT_TRUE(transports.serial);
    EXPECT_EQ(transports.serial->device, "/dev/ttyS0");

    // Each 1000 ms tick reads the line. The tick after the lock is added raises DTR, and the tick
    // after that reads state 1.
    time.advance(1000); // panel tick reads the line
    EXPECT_EQ(relay.RawValues[mtRState], 0);
    relay.RelayLocks.insert("3", {3, "A"});
    time.advance(1000);
    EXPECT_TRUE(transports.serial->dtr) << "latched on";
    EXPECT_TRUE(transports.serial->history.contains("dtr=1"));
    time.advance(1000);
    EXPECT_EQ(relay.RawValues[mtRState], 1);
}

// Three answers change nothing: one with a nonzero code, a "CSYAC", and an answer whose mnemonic
// is replaced by "ASYER". No observer hears of them, nothing is stored and LastMeasureTime stays
// invalid. An answer too short for the humidity still counts, with only T valid.
TEST_F(AnswerTest, ErrorsAcknowledgementsAndUnknownMnemonicsDoNothing)
{
    int notified = 0;
    acq->AddViewObserver([&](TProbe&, bool, qint64) { ++notified; });
    answer(*th, aitgd({2000, 500}), 5);
    answer(*th, "CSYAC");
    answer(*th, aitgd({2000, 500}).replace(0, 5, "ASYER"));
    EXPECT_EQ(notified, 0);
    EXPECT_TRUE(store.adds.empty());
    EXPECT_FALSE(th->LastMeasureTime.isValid());
    answer(*th, aitgd({2000})); // too short for the humidity
    EXPECT_TRUE(th->HasValue(mtT));
    EXPECT_FALSE(th->HasValue(mtH));
    EXPECT_EQ(notified, 1);
}

TEST_F(AnswerTest, RecentKeepsTheNewest99SetsNewestFirst)
{
    // 120 answers with temperatures from 2000 to 2119. Recent keeps 99 of them, newest first: the
    // front is 2119 (21.19) and the back is 2021 (20.21), from i = 21.
    for (int i = 0; i < 120; ++i) {
        answer(*th, aitgd({2000 + i, 500}));
        time.advance(1000);
    }
    ASSERT_EQ(th->Recent.size(), 99u);
    EXPECT_DOUBLE_EQ(th->Recent.front()[mtT], 21.19);
    EXPECT_DOUBLE_EQ(th->Recent.back()[mtT], 20.21);
}

TEST_F(AnswerTest, AveragesAreNotStoredBeforeTheWindowWasFilledFromTheDatabase)
{
    // With AveragesReady false, the temperature is stored but the average is not. The average is
    // still shown, and its row id stays 0.
    th->AveragesReady = false;
    answer(*th, aitgd({2000, 500}));
    EXPECT_EQ(store.rowsOf(10, mtT).size(), 1u);
    EXPECT_TRUE(store.rowsOf(10, mtTAv).empty());
    EXPECT_TRUE(th->HasValue(mtTAv)) << "shown, just not stored";
    EXPECT_EQ(th->LastRowIds[mtTAv], 0);
}

// A measurement clears Inactive and calls the close hook just once; a second answer does not call
// it again. With no previous answer, MeasureGap takes the interface's PollInterval.
TEST_F(AnswerTest, AMeasurementClearsInactiveAndClosesTheOutdatedAllSensorsWarning)
{
    int closes = 0;
    acq->Hooks.CloseOutdatedWarning = [&] { ++closes; };
    th->Inactive = true;
    answer(*th, aitgd({2000, 500}));
    EXPECT_FALSE(th->Inactive);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(th->MeasureGap, iface->PollInterval);
    answer(*th, aitgd({2000, 500}));
    EXPECT_EQ(closes, 1);
}

TEST_F(AnswerTest, DefaultWarningHookClosesThePanelWhenItShowsTheAllSensorsWarning)
{
    // Without its own hook the test uses the default one, which hides the panel when
    // AllSensorsDownShown is set. The panel is shared, so it is reset before and after the test.
    warningPanel().reset();
    ShowWarning(QStringLiteral("all down"));
    warningPanel().AllSensorsDownShown = true;
    ASSERT_TRUE(warningPanel().visible());
    th->Inactive = true;
    answer(*th, aitgd({2000, 500}));
    EXPECT_FALSE(warningPanel().visible());
    warningPanel().reset();
}

TEST_F(AnswerTest, ViewsEventsAndClientRepliesHearOfEveryMeasurementOnTheMaster)
{
    std::vector<std::pair<bool, qint64>> views;
    int events = 0, replies = 0;
    // Observers get a recorded flag and a period. The first answer is recorded and the second is
    // not; both report 2000.
    const int h = acq->AddViewObserver([&](TProbe& s, bool recorded, qint64 period) {
        EXPECT_EQ(&s, th);
        views.emplace_back(recorded, period);
    });
    acq->Hooks.EvaluateEvents = [&](TProbe& s) {
        EXPECT_EQ(&s, th);
        ++events;
    };
    acq->Hooks.StartClientReplyTimer = [&] { ++replies; };
    answer(*th, aitgd({2000, 500}));
    time.advance(2000);
    answer(*th, aitgd({2000, 500}));
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0], std::make_pair(true, qint64(2000)));
    EXPECT_EQ(views[1], std::make_pair(false, qint64(2000)));
    EXPECT_EQ(events, 2);
    EXPECT_EQ(replies, 2);

    // An observer that leaves while it is told.
    int second = 0;
    int h2 = 0;
    // The observer removes itself during its first call, so it hears only one of the two answers
    // that follow.
    h2 = acq->AddViewObserver([&](TProbe&, bool, qint64) {
        ++second;
        acq->RemoveViewObserver(h2);
    });
    answer(*th, aitgd({2000, 500}));
    answer(*th, aitgd({2000, 500}));
    EXPECT_EQ(second, 1);
    acq->RemoveViewObserver(h);

    shellState().MasterMode = false;
    answer(*th, aitgd({2000, 500}));
    // Events reached 4 on the master with the two answers above; the answer in client mode adds
    // none.
    EXPECT_EQ(events, 4) << "a client evaluates no events";
}

TEST_F(AnswerTest, AClientNeitherStoresNorUpdates)
{
    shellState().MasterMode = false;
    answer(*th, aitgd({2000, 500}));
    EXPECT_TRUE(store.adds.empty());
    EXPECT_TRUE(store.updates.empty());
    EXPECT_TRUE(th->HasValue(mtT));
}

TEST_F(AnswerTest, EncipheredRowsAreNeverRewrittenWithAPlainValue)
{
    // With enciphered rows, no row id is kept (LastRowIds stays 0), so an answer within the period
    // has no row to update.
    store.encrypt = true;
    answer(*th, aitgd({2000, 500}));
    EXPECT_EQ(store.adds.size(), 6u);
    EXPECT_EQ(th->LastRowIds[mtT], 0);
    time.advance(1000);
    answer(*th, aitgd({2100, 500}));
    EXPECT_TRUE(store.updates.empty());
}

TEST_F(AnswerTest, TheTextLogGetsOneLinePerRecordedMeasurement)
{
    QBuffer csv;
    csv.open(QIODevice::WriteOnly);
    acq->SetMeasurementLog(&csv);
    answer(*th, aitgd({2245, 415}));
    time.advance(1000);
    answer(*th, aitgd({2246, 415})); // not recorded: no line
    const QStringList lines = QString::fromUtf8(csv.data()).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1);
    // The line is tab-separated: the sensor name, the time, then each type with its value and a
    // decimal comma. The moisture has one decimal (7,9). The answer at +1 s is not recorded and
    // writes no line.
    EXPECT_EQ(lines[0], "s10\t2024.05.21. 10:00:00\tT22,45\tH41,5\tUe7,9\tTAv22,45\tTMin22,45\tTMax22,45");
}

// A row follows later answers only until the sensor's next recording, also for a
// measure type that the next recording lacks: otherwise the humidity row of the first
// line would carry a time after the second line, and belong to no line of the log.
TEST_F(AnswerTest, ARowStopsFollowingAtTheNextRecordingEvenWhenThatRecordingLacksItsType)
{
    QBuffer csv;
    csv.open(QIODevice::WriteOnly);
    acq->SetMeasurementLog(&csv);
    const QDateTime t0 = now();
    answer(*th, aitgd({2245, 415}));
    time.advance(60'000);
    const QDateTime t1 = now();
    // A humidity of 20000 gives the t1 recording no humidity and no moisture.
    answer(*th, aitgd({2250, 20000})); // recorded, without a humidity (nor a moisture)
    time.advance(30'000);
    const QDateTime t2 = now();
    answer(*th, aitgd({2260, 430}));   // between recordings, humidity valid again

    // The H and Ue rows of t0 stop following at t1 and their row ids are reset to 0. The valid
    // humidity at t2 therefore neither updates the t0 rows nor, being between recordings, adds a
    // row.
    for (int l : {mtH, mtUe}) {
        SCOPED_TRACE(l);
        const auto rows = store.rowsOf(10, l);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].time, t0) << "the row of the first line stays before the second line";
        EXPECT_EQ(th->LastRowIds[l], 0);
    }
    EXPECT_EQ(store.rowsOf(10, mtH)[0].value, "415");
    const auto rowsT = store.rowsOf(10, mtT);
    ASSERT_EQ(rowsT.size(), 2u);
    EXPECT_EQ(rowsT[1].time, t2) << "the types the second line has do follow";
    EXPECT_EQ(rowsT[1].value, "2260");
    const QStringList lines = QString::fromUtf8(csv.data()).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].contains("\tH41,5\t"));
    EXPECT_TRUE(lines[1].startsWith("s10\t" + FormatDateTimeText(t1) + "\tT22,5\t")) << lines[1].toStdString();
    EXPECT_FALSE(lines[1].contains("\tH"));
}

// An answer that stores nothing is no recording: it writes no line, and the next good
// answer is recorded with its values.
TEST_F(AnswerTest, AnAnswerWithoutAValueWritesNoLine)
{
    QBuffer csv;
    csv.open(QIODevice::WriteOnly);
    acq->SetMeasurementLog(&csv);
    // This answer stores nothing, so it is no recording. The good answer 1 s later is recorded
    // even though it falls within 60 s.
    answer(*th, QByteArray("AITGD") + QByteArray(8, char(0xFF)));
    EXPECT_TRUE(csv.data().isEmpty()) << csv.data().toStdString();
    time.advance(1000);
    answer(*th, aitgd({2245, 415}));
    const QStringList lines = QString::fromUtf8(csv.data()).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains("\tT22,45\tH41,5")) << lines[0].toStdString();
    EXPECT_EQ(store.rowsOf(10, mtT).size(), 1u);
}

TEST_F(AnswerTest, SetRemoteValueAppliesOneValueAndRecomputesTheMoisture)
{
    shellState().MasterMode = false;
    std::vector<bool> recorded;
    acq->AddViewObserver([&](TProbe&, bool r, qint64 period) {
        recorded.push_back(r);
        EXPECT_EQ(period, acq->ClientRefreshPeriodMs);
    });
    th->Inactive = true;
    th->RawValues[mtP] = 1000; // not carried: cleared
    th->Values[mtP] = 1;
    const QDateTime t = now().addSecs(-5);
    // In client mode SetRemoteValue sets one value at a time. It clears the types it does not
    // carry, such as mtP here. Its observers get ClientRefreshPeriodMs as the period.
    acq->SetRemoteValue(*th, mtT, t, 20.0, true, true, true);
    EXPECT_EQ(th->RawValues[mtT], 2000);
    EXPECT_FALSE(th->HasValue(mtP));
    EXPECT_FALSE(th->HasValue(mtUe)) << "no humidity yet";
    acq->SetRemoteValue(*th, mtH, t, 50.0, true, false, false);
    EXPECT_EQ(th->RawValues[mtH], 500);
    // With 20 °C and now 50 %, the moisture is recomputed to 927, as in the formula test.
    EXPECT_EQ(th->RawValues[mtUe], 927);
    EXPECT_TRUE(th->RemoteActive);
    EXPECT_FALSE(th->RemoteOnline);
    EXPECT_FALSE(th->Inactive);
    EXPECT_EQ(th->LastMeasureTime, t);
    EXPECT_EQ(recorded, (std::vector<bool>{true, false}));
    // NoValue clears the temperature. In client mode nothing reaches the store.
    acq->SetRemoteValue(*th, mtT, t, NoValue, true, true, false);
    EXPECT_FALSE(th->HasValue(mtT));
    EXPECT_TRUE(store.adds.empty());
}

TEST_F(AnswerTest, IsActiveIsOnlineAndValueTimeDependOnTheMode)
{
    th->IsUsed = true;
    th->RemoteActive = false;
    answer(*th, aitgd({2000, 500}));
    // On the master, IsActive holds here with IsUsed set even though RemoteActive is false.
    // IsOnline is false because the interface is not connected, and ValueTime is the time of the
    // answer.
    EXPECT_TRUE(th->IsActive());
    EXPECT_FALSE(th->IsOnline()) << "the interface is not connected";
    EXPECT_EQ(th->ValueTime(), now());
    shellState().MasterMode = false;
    th->RemoteOnline = true;
    th->RemoteTime = now().addSecs(-60);
    // In client mode the result follows RemoteActive, RemoteOnline and RemoteTime instead.
    EXPECT_FALSE(th->IsActive());
    EXPECT_TRUE(th->IsOnline());
    EXPECT_EQ(th->ValueTime(), now().addSecs(-60));
}

TEST(MeasureDecode, WidthsSignsAndPositions)
{
    TProbe s;
    s.SensorType = stTempHumidityPressure;
    qint64 raw = 0;
    double value = 0;
    // The fields are little-endian. The temperature is a signed 16-bit value in hundredths, so
    // -550 gives -5.5. The pressure is a 32-bit value at offset 4 in thousandths, so 101325 gives
    // 101.325.
    QByteArray data = le16(-550) + le16(415) + le32(101325);
    ASSERT_TRUE(DecodeValue(s, data, mtT, &raw, &value));
    EXPECT_EQ(raw, -550);
    EXPECT_DOUBLE_EQ(value, -5.5);
    ASSERT_TRUE(DecodeValue(s, data, mtP, &raw, &value));
    EXPECT_EQ(raw, 101325);
    EXPECT_DOUBLE_EQ(value, 101.325);
    // A type the sensor lacks returns false and leaves NoValueMarker in raw. Seven bytes are too
    // short for the four-byte pressure at offset 4.
    EXPECT_FALSE(DecodeValue(s, data, mtAV, &raw, &value)) << "absent for this sensor type";
    EXPECT_EQ(raw, NoValueMarker);
    EXPECT_FALSE(DecodeValue(s, data.left(7), mtP, &raw, &value)) << "too short";
    s.SensorType = stWeatherStation;
    QByteArray ws(31, '\0');
    // The wind direction is one signed byte at offset 14: 0xF3 read as signed is -13.
    ws[14] = char(0xF3); // wind direction, one signed byte
    ASSERT_TRUE(DecodeValue(s, ws, mtWndDir, &raw, &value));
    EXPECT_EQ(raw, -13);
    EXPECT_FALSE(DecodeValue(s, QByteArray(8, char(0xFF)), mtT, &raw, &value));
    QByteArray longData(300, '\0');
    s.SensorType = stVoltage;
    EXPECT_TRUE(DecodeValue(s, longData, mtU, &raw, &value));
    // RoundHalfEven rounds a tie to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -5.5 gives
    // -6.
    EXPECT_EQ(RoundHalfEven(2.5), 2);
    EXPECT_EQ(RoundHalfEven(3.5), 4);
    EXPECT_EQ(RoundHalfEven(-5.5), -6);
}

} // namespace
