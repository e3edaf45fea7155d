// Data-logger records on virtual time: the sequence check, empty records, the record
// downloader started by a gap and fed by a device on an in-memory line.

#include "acquisition_fixture.h"

#include "devproto/binary_params.h"
#include "devproto/flash_manager.h"
#include "link/vbt_comms.h"

using namespace cvx;
using namespace cvx::test;

namespace {

// Fixture for the logger tests: interface 1 is a bridge with a data logger on VBT, polled every 60
// 000 ms, with a temperature and humidity sensor at address 5. The PC's last record identifier is
// set to 10, so record 11 is the next one in sequence, 15 leaves a gap (11–15 is asked for), and 3
// lies below what the PC holds.
class LoggerTest : public AcquisitionTest {
protected:
    LoggerTest()
    {
        transports.autoConnect = true;
        // autoConnect is switched on before the interface is added, and StartAll comes last. The
        // in-memory line and the logger link are therefore live when each test begins, which the
        // frame checks rely on.
        logger = &addInterface(1, svBridgeWithLogger, ptVBT, 60'000);
        th = &addSensor(2, 1, stTempHumidity, 5, 60'000);
        flash().SetLastRecIDOnPC(10);
        acq->StartAll();
    }
    TFlashManager& flash() { return *logger->FlashManager; }

    // Builds one record: a 4-byte identifier, the packed time stamp, a kind byte, the sensor
    // address, a zero byte and 8 data bytes, then pads or cuts the result to 21 bytes. The tests
    // treat bytes 4 to 9 as the time stamp (4 + 6 + 1 + 1 + 1 + 8 = 21), and HandleLoggerEvent
    // ignores a record of any other length.
    static QByteArray record(qint64 id, const QDateTime& t, int address, const QByteArray& data8, char type = 'g')
    {
        QByteArray r = IntToParam4(id) + EncodePackedDateTime(t) + type + char(address) + char(0) + data8;
        r.resize(21, '\0');
        return r;
    }
    // Eight data bytes: the raw temperature and humidity through le16, then four zero bytes. A raw
    // 1950 reads back as a value of 19.5.
    static QByteArray climate(int t, int h) { return le16(t) + le16(h) + QByteArray(4, '\0'); }
    // Prefixes the logger's "EELDL" event code and hands the frame straight to HandleLoggerEvent,
    // bypassing the line.
    void event(const QByteArray& rec) { acq->HandleLoggerEvent(*logger, QByteArray("EELDL") + rec, 0); }
    // The logger answers the last request on the line.
    void loggerAnswers(const QByteArray& payload)
    {
        const auto sent = framesOn(*transports.tcp);
        // ASSERT_FALSE in a void helper leaves only this helper; the calling test keeps running
        // and fails on its own checks.
        ASSERT_FALSE(sent.empty());
        TVBTProtocol device;
        device.VBTMode = PMVBTOnly;
        device.Cimzett = 250;
        device.Felado = sent.back().to;
        device.Felado_rovid_cim = quint8(sent.back().to);
        device.CsomagSorszam = quint8(sent.back().serial);
        transports.tcp->feed(device.EncodeFrame(payload));
        time.advance(3);
    }
    // The frame the link sends next (waiting at most a second of virtual time).
    SentFrame lastSent()
    {
        // Steps virtual time 1 ms at a time, at most 1000 times, until a new frame appears. If
        // none does, an empty SentFrame is returned, so the caller's comparison fails instead of
        // reading an old frame.
        const size_t before = framesOn(*transports.tcp).size();
        for (int i = 0; i < 1000 && framesOn(*transports.tcp).size() == before; ++i)
            time.advance(1);
        const auto sent = framesOn(*transports.tcp);
        return sent.size() > before ? sent.back() : SentFrame{};
    }

    TProbe* logger = nullptr;
    TProbe* th = nullptr;
};

TEST_F(LoggerTest, TheNextRecordInSequenceIsProcessedAtItsOwnTime)
{
    ASSERT_TRUE(logger->LoggerLink->Active());
    EXPECT_FALSE(logger->Link->Pollingolo);
    // The record is stamped 30 s in the past. The stored row and LastMeasureTime must carry that
    // stamp, not the current time.
    const QDateTime at = now().addSecs(-30);
    event(record(11, at, 5, climate(2150, 455)));
    EXPECT_TRUE(logger->InSync);
    EXPECT_EQ(flash().LastRecIDOnPC(), 11);
    EXPECT_EQ(flash().LastRecIDInFlash(), 11);
    EXPECT_EQ(th->RawValues[mtT], 2150);
    EXPECT_EQ(th->RawValues[mtH], 455);
    EXPECT_EQ(th->LastMeasureTime, at.addMSecs(0));
    ASSERT_EQ(store.rowsOf(2, mtT).size(), 1u);
    EXPECT_EQ(store.rowsOf(2, mtT)[0].time, at);

    // Records of other kinds and other addresses move the sequence on without a measurement.
    event(record(12, at, 5, climate(2150, 455), 'x'));
    EXPECT_EQ(flash().LastRecIDOnPC(), 11) << "a record of another kind is not handled here";
    event(record(12, at, 77, climate(2150, 455)));
    EXPECT_EQ(flash().LastRecIDOnPC(), 11) << "no sensor at that address";
    event(record(12, at.addSecs(60), 5, climate(2160, 455)));
    EXPECT_EQ(flash().LastRecIDOnPC(), 12);
    EXPECT_EQ(th->RawValues[mtT], 2160);
    // Fifteen bytes is not the 21-byte record length.
    event(QByteArray(15, 'x'));
    EXPECT_EQ(flash().LastRecIDOnPC(), 12) << "a record of a wrong length is ignored";
}

TEST_F(LoggerTest, AGapStartsTheDownloaderWhichFetchesTheMissingRecords)
{
    const QDateTime at = now().addSecs(-300);
    // The PC holds 10, so record 15 leaves a gap. It is not processed; the downloader turns busy
    // instead and first asks the logger's status (CELST) at address 249.
    event(record(15, at.addSecs(240), 5, climate(2300, 500)));
    EXPECT_FALSE(logger->InSync);
    EXPECT_EQ(th->Recent.size(), 0u) << "out of sequence: not processed";
    EXPECT_TRUE(flash().Busy());
    SentFrame q = lastSent();
    EXPECT_EQ(q.data, "CELST");
    EXPECT_EQ(q.to, 249u);

    // The status reply says the flash holds records 1 to 15. Only 11 to 15 are new to the PC, so
    // the download request asks for 5 records starting at 11.
    loggerAnswers(QByteArray("AELST") + IntToParam4(1) + IntToParam4(15));
    EXPECT_TRUE(log.contains(QStringLiteral("if1 - új adatok: 11-15")));
    q = lastSent();
    EXPECT_EQ(q.data, QByteArray("CELDL") + IntToParam4(11) + char(5));
    QByteArray records;
    // Five records one minute apart, with temperatures 2000, 2010, 2020, 2030 and 2040.
    for (int i = 0; i < 5; ++i)
        records += record(11 + i, at.addSecs(60 * i), 5, climate(2000 + 10 * i, 500));
    loggerAnswers(QByteArray("AELDL") + records);

    EXPECT_TRUE(logger->InSync);
    EXPECT_FALSE(flash().Busy());
    EXPECT_EQ(flash().LastRecIDOnPC(), 15);
    EXPECT_TRUE(log.contains(QStringLiteral("if1 - 5 új rekord letöltve.")));
    const auto rows = store.rowsOf(2, mtT);
    // At a 60 000 ms recording rate, each record one minute apart gives its own row, stamped with
    // the logger's time.
    ASSERT_EQ(rows.size(), 5u) << "one recorded row per minute of logger time";
    EXPECT_EQ(rows[0].time, at);
    EXPECT_EQ(rows[0].value, "2000");
    EXPECT_EQ(rows[4].time, at.addSecs(240));
    EXPECT_EQ(rows[4].value, "2040");
    EXPECT_EQ(th->LastLoggerRecordTime, at.addSecs(240));
    EXPECT_FALSE(th->LastRecordTime.isValid()) << "live recording keeps its own clock";
    EXPECT_EQ(th->LastRowIds[mtT], 0) << "downloaded rows are never rewritten";
    EXPECT_TRUE(store.updates.empty());
    EXPECT_EQ(logger->Progress, 100);

    // Back in sequence: the next event is processed at once.
    event(record(16, now(), 5, climate(2100, 500)));
    EXPECT_EQ(flash().LastRecIDOnPC(), 16);
    EXPECT_EQ(th->RawValues[mtT], 2100);
}

TEST_F(LoggerTest, EmptyRecordsInSequenceMarkTheSensorInactiveWithoutStoring)
{
    // With INACTIVITY_FACTOR 2, the second empty record in a row marks the sensor inactive. A
    // record whose 8 data bytes are all 0xFF counts as empty.
    shellState().INACTIVITY_FACTOR = 2;
    event(record(11, now(), 5, climate(2000, 500)));
    // Clears the row from record 11, so the checks below see only what the empty records stored.
    store.clear();
    event(record(12, now(), 5, QByteArray(8, char(0xFF))));
    EXPECT_FALSE(th->Inactive);
    EXPECT_EQ(th->EmptyRecordCount, 1);
    event(record(13, now(), 5, QByteArray(8, char(0xFF))));
    EXPECT_TRUE(th->Inactive);
    EXPECT_TRUE(store.adds.empty());
    EXPECT_TRUE(store.updates.empty());
    EXPECT_EQ(th->RawValues[mtT], 2000) << "the last values stay";
    // A normal record clears the inactive state and resets the empty-record count to zero.
    event(record(14, now(), 5, climate(2010, 500)));
    EXPECT_FALSE(th->Inactive);
    EXPECT_EQ(th->EmptyRecordCount, 0);
}

TEST_F(LoggerTest, DownloadedRecordsDifferFromLiveOnes)
{
    // The hooks count live event evaluation and client reply timers, and the view observer
    // collects the recorded flag of each record. Together they show how a downloaded record
    // differs from a live one.
    int events = 0;
    acq->Hooks.EvaluateEvents = [&](TProbe&) { ++events; };
    int replies = 0;
    acq->Hooks.StartClientReplyTimer = [&] { ++replies; };
    th->RelayLocks.insert("1", {1, "x"}); // no latch from records
    std::vector<bool> recorded;
    acq->AddViewObserver([&](TProbe&, bool r, qint64) { recorded.push_back(r); });
    // Out of sync stands for a download in progress; these records are handed to
    // HandleLoggerRecord directly.
    logger->InSync = false;
    const QDateTime at = now().addSecs(-3600);
    ASSERT_TRUE(acq->HandleLoggerRecord(*th, record(5, at, 5, climate(1950, 400))));
    ASSERT_TRUE(acq->HandleLoggerRecord(*th, record(6, at.addSecs(10), 5, climate(1960, 400))));
    // The record's data is turned into an AITGD answer: "AITGD", the 8 data bytes and two zero
    // bytes.
    EXPECT_EQ(th->LastAnswer.toLatin1(), QByteArray("AITGD") + climate(1960, 400) + QByteArray(2, '\0'));
    EXPECT_EQ(events, 0) << "out of sync: no event evaluation";
    EXPECT_EQ(replies, 0);
    EXPECT_EQ(recorded, (std::vector<bool>{true, true})) << "always shown as recorded";
    EXPECT_EQ(store.rowsOf(2, mtT).size(), 1u) << "the second is within the recording rate";
    EXPECT_TRUE(store.rowsOf(2, mtTAv).empty()) << "averages stay out of records";
    EXPECT_FALSE(th->HasValue(mtTAv));
    EXPECT_TRUE(th->HasValue(mtUe));
    EXPECT_EQ(th->Recent.size(), 2u);
    logger->InSync = true;
    // With InSync set again, the record goes through live event evaluation, so the count goes from
    // 0 to 1.
    acq->HandleLoggerRecord(*th, record(7, at.addSecs(120), 5, climate(1970, 400)));
    EXPECT_EQ(events, 1);
    // Empty records count only while in sync.
    logger->InSync = false;
    acq->HandleLoggerRecord(*th, record(8, at.addSecs(180), 5, QByteArray(8, char(0xFF))));
    EXPECT_EQ(th->EmptyRecordCount, 0);
    EXPECT_FALSE(th->HasValue(mtT));
    // A record without a readable time stamp is left out.
    QByteArray noTime = record(9, at, 5, climate(1980, 400));
    // Zeroes the six time stamp bytes. HandleLoggerRecord still returns true, but the record is
    // left out.
    noTime.replace(4, 6, QByteArray(6, '\0'));
    EXPECT_TRUE(acq->HandleLoggerRecord(*th, noTime));
    EXPECT_EQ(th->Recent.size(), 4u);
}

TEST_F(LoggerTest, RecordsDownloadedOutOfSyncAreJudgedLateAtTheirOwnTime)
{
    int live = 0;
    std::vector<std::pair<QDateTime, double>> late;
    std::vector<const TProbe*> ended;
    acq->Hooks.EvaluateEvents = [&](TProbe&) { ++live; };
    // Late evaluation receives each record's own time stamp and its converted temperature: 1950
    // gives 19.5 and 3150 gives 31.5.
    acq->Hooks.EvaluateLate = [&](TProbe& s, const QDateTime& t) { late.emplace_back(t, s.Values[mtT]); };
    acq->Hooks.LateRecordsEnded = [&](TProbe& iface) { ended.push_back(&iface); };
    logger->InSync = false;
    const QDateTime at = now().addSecs(-3600);
    ASSERT_TRUE(acq->HandleLoggerRecord(*th, record(5, at, 5, climate(1950, 400))));
    ASSERT_TRUE(acq->HandleLoggerRecord(*th, record(6, at.addSecs(600), 5, climate(3150, 400))));
    EXPECT_EQ(live, 0) << "the live state never sees them";
    ASSERT_EQ(late.size(), 2u);
    EXPECT_EQ(late[0].first, at);
    EXPECT_EQ(late[0].second, 19.5);
    EXPECT_EQ(late[1].first, at.addSecs(600));
    EXPECT_EQ(late[1].second, 31.5);
    EXPECT_TRUE(ended.empty());

    // The download ends: once, for the logger.
    QByteArray odd = record(11, now(), 5, climate(2000, 400), 'e');
    odd.resize(24, '\0');
    bool canContinue = true;
    acq->OnFlashRecord(*logger, FRecOK, 11, odd, 100, canContinue);
    ASSERT_TRUE(logger->InSync);
    EXPECT_EQ(ended, (std::vector<const TProbe*>{logger}));

    // In sync, a record is as good as a live answer.
    acq->HandleLoggerRecord(*th, record(12, now(), 5, climate(2000, 400)));
    EXPECT_EQ(live, 1);
    EXPECT_EQ(late.size(), 2u);
}

TEST_F(LoggerTest, DownloaderOutcomesAreLoggedAndUnknownRecordKindsSkipped)
{
    bool canContinue = true;
    // A VBT error and an empty range each abort the query; the tests check only the log line each
    // one writes.
    acq->OnFlashRecord(*logger, FRecErrVBTError, 11, {}, 0, canContinue);
    EXPECT_TRUE(log.contains(QStringLiteral("if1 - Kommunikációs hiba. A lekérdezés megszakadt.")));
    acq->OnFlashRecord(*logger, FRecNoRecords, 11, {}, 0, canContinue);
    EXPECT_TRUE(log.contains(QStringLiteral("if1 - A kért tartomány üres. A lekérdezés megszakadt.")));

    QByteArray odd = record(11, now(), 5, climate(2000, 400), 'e');
    odd.resize(24, '\0');
    canContinue = true;
    // The 'e' record (kind 101, the character code of 'e') is logged as an unimplemented event
    // type. Its identifier still advances the PC to 11, canContinue stays true, and at progress 50
    // the download is not yet over.
    acq->OnFlashRecord(*logger, FRecOK, 11, odd, 50, canContinue);
    EXPECT_TRUE(canContinue);
    EXPECT_TRUE(log.contains(QStringLiteral("if1 - Nem implementált eseménytípus: 101 FlashID/tartalom: 11 / ")));
    EXPECT_EQ(flash().LastRecIDOnPC(), 11);
    EXPECT_EQ(logger->Progress, 50);
    EXPECT_FALSE(logger->InSync) << "the download is not over";
    canContinue = true;
    // Identifier 11 again is older than nothing new, so it is skipped. Progress 100 ends the
    // download.
    acq->OnFlashRecord(*logger, FRecOK, 11, odd, 100, canContinue);
    EXPECT_TRUE(logger->InSync) << "an old record is skipped, and the download ends";
    EXPECT_TRUE(log.contains(QStringLiteral("új rekord letöltve.")));
}

TEST_F(LoggerTest, AnErasedLoggerIsReadFromItsFirstRecord)
{
    // A record numbered below the PC's 10 counts as a sign of an erased logger and starts a status
    // query.
    event(record(3, now(), 5, climate(2000, 400))); // the PC holds 10: the logger was erased
    EXPECT_FALSE(logger->InSync);
    EXPECT_EQ(lastSent().data, "CELST");
    // The flash holds 1 to 3, which is below the PC's 10. It is read from record 1, so the request
    // asks for 3 records from identifier 1.
    loggerAnswers(QByteArray("AELST") + IntToParam4(1) + IntToParam4(3));
    EXPECT_TRUE(log.contains(QStringLiteral("if1 - törölt flash; PC: 10 Flash: 1-3")));
    EXPECT_TRUE(log.contains(QStringLiteral("if1 - törlés utáni új adatok: 1-3")));
    const SentFrame q = lastSent();
    EXPECT_EQ(q.data, QByteArray("CELDL") + IntToParam4(1) + char(3));
    QByteArray records;
    for (int i = 1; i <= 3; ++i)
        records += record(i, now().addSecs(-300 + 100 * i), 5, climate(1900 + i, 400));
    loggerAnswers(QByteArray("AELDL") + records);
    EXPECT_EQ(flash().LastRecIDOnPC(), 3);
    EXPECT_TRUE(logger->InSync);
    EXPECT_EQ(store.rowsOf(2, mtT).size(), 3u) << "100 s apart: each one recorded";
}

TEST_F(LoggerTest, ADisconnectTakesTheInterfaceOutOfSync)
{
    event(record(11, now(), 5, climate(2000, 400)));
    ASSERT_TRUE(logger->InSync);
    // When the peer drops the line, the interface leaves sync, so the next record is checked
    // against the flash again.
    transports.tcp->dropByPeer();
    EXPECT_FALSE(logger->InSync);
}

TEST_F(LoggerTest, LoggerEventsArriveThroughTheLoggerLink)
{
    TVBTProtocol device;
    device.VBTMode = PMVBTOnly;
    device.Cimzett = 250;
    device.Felado = 249;
    device.Felado_rovid_cim = 249;
    device.CsomagSorszam = 77;
    // kerek_nyugtat in the info field makes the device's frame ask for an acknowledgement. The
    // check below expects a pozitiv_nyugta frame sent back to 249.
    device.Info = kerek_nyugtat;
    transports.tcp->feed(device.EncodeFrame(QByteArray("EELDL") + record(11, now(), 5, climate(2222, 400))));
    time.advance(3);
    EXPECT_EQ(th->RawValues[mtT], 2222);
    EXPECT_EQ(flash().LastRecIDOnPC(), 11);
    const auto sent = framesOn(*transports.tcp);
    ASSERT_FALSE(sent.empty());
    const SentFrame ack = sent.back();
    EXPECT_EQ(ack.info, pozitiv_nyugta) << "the logger's report is acknowledged";
    EXPECT_EQ(ack.to, 249u);
}

TEST_F(LoggerTest, TheClockIsSetEveryFiveMinutes)
{
    // 300 000 ms of virtual time is five minutes; the last frame must be CRTSC carrying the
    // current packed time.
    time.advance(300'000);
    const auto sent = framesOn(*transports.tcp);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().data, QByteArray("CRTSC") + EncodePackedDateTime(now()));
}

} // namespace

namespace {

TEST_F(LoggerTest, AnOverrunIsLoggedAndNoDownloadStartsWhileAModalDialogIsOpen)
{
    // The flash reports 120 records. With the PC at 10 and an overrun warning, the range logged is
    // 1–120 and the new data 11–120.
    flash().SetLastRecIDInFlash(120);
    shellState().ModalOpen = true;
    acq->OnFlashStatus(*logger, FStOkNewRecordsAvailable, TFMFlashWarnings{FWrFlashOverrun});
    EXPECT_TRUE(log.contains(QStringLiteral("if1 - körbefordulás; PC: 10 Flash: 1-120")));
    EXPECT_TRUE(log.contains(QStringLiteral("if1 - új adatok: 11-120")));
    // The download does not start while a modal dialog is open. A later FStOkNewRecordsAvailable
    // with the dialog closed starts it.
    EXPECT_FALSE(flash().Busy()) << "a modal dialog is open";
    shellState().ModalOpen = false;
    acq->OnFlashStatus(*logger, FStOkNewRecordsAvailable, {});
    EXPECT_TRUE(flash().Busy());
    // Although 110 records are new, the first request asks for 5 records starting at 11.
    EXPECT_EQ(lastSent().data, QByteArray("CELDL") + IntToParam4(11) + char(5));
    // Any other status leaves the running download as it is.
    acq->OnFlashStatus(*logger, FStOkNoNewRecords, {});
    EXPECT_TRUE(flash().Busy()) << "nothing to do for other statuses";
}

} // namespace
