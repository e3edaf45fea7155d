// Data loggers: records reported with EELDL are kept in sequence; a gap starts the
// record downloader, whose records become measurements as well.

#include "acquisition.h"

#include "devproto/binary_params.h"
#include "devproto/commands.h"
#include "devproto/flash_manager.h"
#include "store/measure_store.h"
#include "link/vbt_comms.h"
#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "shell/safe_format.h"
#include "shell/shell_state.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"

#include <exception>

namespace cvx {

namespace {

// MnemonicLength bytes are skipped, so byte 0 of the record is the first byte after the mnemonic.
constexpr qsizetype RecordOffset = MnemonicLength; // the record follows "EELDL"
constexpr int TypeByte = 10;
constexpr int AddressByte = 11;
constexpr int DataOffset = 13;
constexpr int DataBytes = 8;

// Only records of exactly these lengths are processed. Any other length is ignored by
// HandleLoggerEvent and loggerSequenceCheck.
bool validRecordLength(qsizetype n) { return n == 17 || n == 21 || n == 24; }

qint64 recordId(const QByteArray& record)
{
    const auto* b = reinterpret_cast<const quint8*>(record.constData());
    // Bytes 0 to 3 are read as a little-endian 32-bit number and sign-extended through qint32. For
    // example, bytes 2A 00 00 00 give 42, while a value with the top bit set comes out negative,
    // and callers treat a negative identifier as unusable.
    return qint32(quint32(b[0]) | (quint32(b[1]) << 8) | (quint32(b[2]) << 16) | (quint32(b[3]) << 24));
}

} // namespace

// The manager is created only once per interface and is then reused. Each call stops any transfer
// in progress, attaches the manager to the logger link and seeds the PC-side pointer with the
// value the database holds. It also clears InSync, so the next live record goes through the
// sequence check.
void Acquisition::wireFlashManager(TProbe& iface, qint64 lastRecId)
{
    if (!iface.FlashManager)
        iface.FlashManager = std::make_shared<TFlashManager>();
    TFlashManager& f = *iface.FlashManager;
    f.Stop();
    f.SetVBTPort(iface.LoggerLink.get());
    f.SetFirmwareType(FMFWCorvalux);
    f.SetLastRecIDOnPC(lastRecId);
    iface.SavedLastRecID = lastRecId;
    iface.InSync = false;
    TProbe* self = &iface;
    f.OnStatus = [this, self](TFlashManager&, TFMFlashStatus status, TFMFlashWarnings warnings) {
        OnFlashStatus(*self, status, warnings);
    };
    f.OnRecord = [this, self](TFlashManager&, TFMRecordInfo info, TFMRecordWarnings, qint64 recId, const QByteArray&,
                              const QByteArray& record, int percentDone, bool& canContinue) {
        OnFlashRecord(*self, info, recId, record, percentDone, canContinue);
    };
}

void Acquisition::SaveLastRecID(TProbe& iface)
{
    if (!iface.isInterface() || !iface.FlashManager)
        return;
    const qint64 id = iface.FlashManager->LastRecIDOnPC();
    // Nothing is written when there is no database or when the pointer already matches the saved
    // value.
    if (!db_ || id == iface.SavedLastRecID)
        return;
    // Through the measurement writer the pointer commits with the record's rows.
    if (store_ && store_->StoreLoggerRecordPointer(iface.Id, id)) {
        iface.SavedLastRecID = id;
        return;
    }
    // A direct update is the fallback when there is no measurement writer or it did not take the
    // pointer. SavedLastRecID changes only when the update succeeds, so a failed save is retried
    // on the next call.
    auto c = db_->NewCommand(QStringLiteral("update probe_type set Last_RecID = :rid where Probe_type_id = :id"));
    c->SetParam(QStringLiteral("rid"), id);
    c->SetParam(QStringLiteral("id"), iface.Id);
    if (c->Execute())
        iface.SavedLastRecID = id;
}

void Acquisition::SetLoggerPointersKnown(bool known)
{
    // Only a change of state does anything. Clearing loggerWaitLogged_ lets the waiting message be
    // logged once more for each interface.
    if (known == loggerPointersKnown_)
        return;
    loggerPointersKnown_ = known;
    loggerWaitLogged_.clear();
    if (!known || !db_)
        return;
    std::map<int, qint64> stored;
    TpSQLQuery q(db_, QStringLiteral("SELECT Probe_type_id, Last_RecID FROM Probe_type"));
    if (!q.Open()) {
        LogLine(Fmt("errLoggerPointersUnread", q.LastError()), true);
        return;
    }
    for (; !q.Eof(); q.Next())
        stored[int(q.AsInteger(QStringLiteral("Probe_type_id")))] = q.AsInteger(QStringLiteral("Last_RecID"), 0);
    for (const auto& owned : lists_.Interfaces) {
        TProbe& iface = *owned;
        if (!iface.FlashManager)
            continue;
        const auto it = stored.find(iface.Id);
        // An interface with no row in Probe_type keeps the pointer it already has.
        if (it == stored.end())
            continue;
        TFlashManager& f = *iface.FlashManager;
        f.Stop();
        f.SetLastRecIDOnPC(it->second);
        iface.SavedLastRecID = it->second;
        // The logger's next record finds itself out of step and asks for the gap.
        iface.InSync = false;
    }
}

void Acquisition::logFlash(const TProbe& iface, const QString& message)
{
    LogLine(SafeFormat(QStringLiteral("%s - %s"), iface.Name, message));
}

// ------------------------------------------------------------------- logger events

void Acquisition::HandleLoggerEvent(TProbe& iface, const QByteArray& answer, quint16 code)
{
    // Only EELDL events are handled. Among them, only 'g' records of an accepted length are passed
    // on, to the sensor whose address is in byte 11. Records for an unknown address are dropped.
    if (!answer.startsWith(QByteArrayView(cmd::EELDL, MnemonicLength)))
        return;
    const QByteArray record = answer.mid(RecordOffset);
    if (!validRecordLength(record.size()) || record[TypeByte] != 'g')
        return;
    if (TProbe* sensor = lists_.FindSensorByAddress(&iface, quint8(record[AddressByte])))
        HandleAnswer(*sensor, answer, code);
}

// Returns true, and fills data and time, only for a 'g' record whose identifier is exactly one
// past the PC pointer. For example, with the pointer at 41, record 42 is accepted and the pointer
// moves to 42 and is saved. Record 45 instead marks the interface out of sync, records 45 as the
// flash's last identifier and asks the logger for its status, and OnFlashStatus then starts the
// download of the gap.
bool Acquisition::loggerSequenceCheck(TProbe& sensor, const QByteArray& answer, QByteArray* data, QDateTime* time)
{
    const QByteArray record = answer.mid(RecordOffset);
    TProbe* iface = sensor.ParentInterface;
    if (!validRecordLength(record.size()) || !iface || !iface->FlashManager)
        return false;
    TFlashManager& f = *iface->FlashManager;
    const qint64 r = recordId(record);
    // With the pointer unknown, a record that seems to follow it may be one the
    // database holds already: it comes down with the gap later.
    if (!loggerPointersKnown_) {
        iface->InSync = false;
        if (r >= 0)
            f.SetLastRecIDInFlash(r);
        if (loggerWaitLogged_.insert(iface->Id).second)
            logFlash(*iface, Msg("msgLoggerWaitsForDatabase"));
        return false;
    }
    if (r < 0 || r != f.LastRecIDOnPC() + 1) {
        iface->InSync = false;
        if (r >= 0)
            f.SetLastRecIDInFlash(r);
        // A status query is not started while the manager is busy. A transfer already under way
        // delivers its own status.
        if (!f.Busy()) {
            try {
                f.QueryStatus();
            } catch (const std::exception& e) {
                logFlash(*iface, QString::fromUtf8(e.what()));
            }
        }
        return false;
    }
    // The pointer is advanced and saved before the type is checked, so a non-'g' record in
    // sequence moves the pointer without producing a measurement and does not look like a gap next
    // time.
    iface->InSync = true;
    f.SetLastRecIDInFlash(r);
    f.SetLastRecIDOnPC(r);
    SaveLastRecID(*iface);
    if (record[TypeByte] != 'g')
        return false;
    *data = record.mid(DataOffset, DataBytes);
    *time = DecodePackedDateTime(record, 4);
    // A logger reports a record as it stores it: without a readable time stamp, now is
    // the best time it has.
    if (!time->isValid())
        *time = currentTime();
    return true;
}

// ---------------------------------------------------------------- downloaded records

bool Acquisition::HandleLoggerRecord(TProbe& sensor, const QByteArray& record)
{
    // At least DataOffset + DataBytes (21) bytes are needed to cut out the data. A shorter record
    // returns false, which OnFlashRecord turns into the end of the download.
    if (record.size() < DataOffset + DataBytes)
        return false;
    const QByteArray data = record.mid(DataOffset, DataBytes);
    const QDateTime time = DecodePackedDateTime(record, 4);
    if (!time.isValid()) {
        // Storing it at some other time would falsify the history; it is left out.
        LogLine(Fmt("msgLoggerBadTimestamp", sensor.Name, DecimalDump(record)));
        // Returning true counts the record as handled, so processFlashRecord still moves the
        // pointer past it.
        return true;
    }
    // The data is prefixed with AITGD so measure receives it in the same shape as a live answer,
    // marked Source::LoggerRecord and stamped with the logger's own time.
    measure(sensor, QByteArray(cmd::AITGD) + data, data, time, Source::LoggerRecord);
    return true;
}

// The caller must make sure FlashManager exists. While a modal dialog is open, the manager is busy
// or the pointers are not yet known, nothing is started; the gap is asked for again on a later
// status.
void Acquisition::startDownload(TProbe& iface)
{
    TFlashManager& f = *iface.FlashManager;
    if (shellState().ModalOpen || f.Busy())
        return;
    if (!loggerPointersKnown_) {
        if (loggerWaitLogged_.insert(iface.Id).second)
            logFlash(iface, Msg("msgLoggerWaitsForDatabase"));
        return;
    }
    try {
        f.DownloadNew();
    } catch (const std::exception& e) {
        logFlash(iface, QString::fromUtf8(e.what()));
    }
}

void Acquisition::OnFlashStatus(TProbe& iface, TFMFlashStatus status, TFMFlashWarnings warnings)
{
    if (!iface.FlashManager)
        return;
    TFlashManager& f = *iface.FlashManager;
    // The flash holds fewer records than the PC has seen. A download starts only if the flash
    // still has a non-empty range, that is, a non-zero last identifier at or above the first.
    if (status == FStErrLastRecIDLessThanOnPC) {
        logFlash(iface, Fmt("msgFlashErased", f.LastRecIDOnPC(), f.FirstRecIDInFlash(),
                                   f.LastRecIDInFlash()));
        if (f.LastRecIDInFlash() != 0 && f.LastRecIDInFlash() >= f.FirstRecIDInFlash()) {
            logFlash(iface, Fmt("msgFlashNewAfterErase", f.FirstRecIDInFlash(), f.LastRecIDInFlash()));
            startDownload(iface);
        }
    } else if (status == FStOkNewRecordsAvailable) {
        if (warnings.contains(FWrFlashOverrun))
            logFlash(iface, Fmt("msgFlashWrapped", f.LastRecIDOnPC(), f.FirstRecIDInFlash(),
                                       f.LastRecIDInFlash()));
        // The new range starts one past the PC pointer. For example, with the pointer at 100 and
        // the flash's last record at 130, records 101 to 130 are reported.
        logFlash(iface, Fmt("msgFlashNewData", f.LastRecIDOnPC() + 1, f.LastRecIDInFlash()));
        startDownload(iface);
    }
}

void Acquisition::OnFlashRecord(TProbe& iface, TFMRecordInfo info, qint64 recId, const QByteArray& record,
                                int percentDone, bool& canContinue)
{
    if (!iface.FlashManager)
        return;
    TFlashManager& f = *iface.FlashManager;
    if (info != FRecOK) {
        f.Stop();
        logFlash(iface, Fmt("msgFlashQueryBroken", FlashRecordInfoText(info)));
        return;
    }
    // While the interface is in sync the progress shows 100. Otherwise it follows the download's
    // percentage.
    iface.Progress = iface.InSync ? 100 : percentDone;
    // A last flash identifier below the PC pointer means the flash was erased. In that case
    // records are taken even though their identifiers are not above the pointer.
    const bool erased = f.LastRecIDInFlash() != 0 && f.LastRecIDInFlash() < f.LastRecIDOnPC();
    // A record at or below the pointer, outside an erase, is skipped, and canContinue keeps the
    // value the manager passed in.
    if ((recId >= 0 && recId > f.LastRecIDOnPC()) || erased)
        canContinue = processFlashRecord(iface, recId, record);
    // The download is finished when a record could not be stored or the manager reports 100
    // percent. Only then is the count logged, InSync set, the pointer saved and LateRecordsEnded
    // called on the master.
    if (canContinue && percentDone < 100)
        return;
    logFlash(iface, Fmt("msgFlashRecordsDownloaded", f.ReceivedCount()));
    iface.InSync = true;
    SaveLastRecID(iface);
    if (master() && Hooks.LateRecordsEnded)
        Hooks.LateRecordsEnded(iface);
}

bool Acquisition::processFlashRecord(TProbe& iface, qint64 recId, const QByteArray& record)
{
    try {
        // The write group is held for the whole record, so the record's rows and the pointer saved
        // by SaveLastRecID are written inside the same group.
        AtomicWriteGroup atomic(store_);
        bool ok = true;
        // A record too short to hold the type and address bytes returns false, which stops the
        // download.
        if (record.size() <= AddressByte)
            return false;
        const char type = record[TypeByte];
        // A record of an unknown type is logged, but ok stays true, so the pointer moves past it
        // and the download goes on.
        if (type == 'g') {
            try {
                // If no sensor has this address, ok stays true and the record is passed over.
                if (TProbe* sensor = lists_.FindSensorByAddress(&iface, quint8(record[AddressByte])))
                    ok = HandleLoggerRecord(*sensor, record);
            } catch (const std::exception& e) {
                logFlash(iface, Fmt("msgFlashEventStoreError", QString::fromUtf8(e.what())));
                ok = false;
            }
        } else {
            logFlash(iface, Fmt("msgFlashUnknownEventType", int(quint8(type)), recId,
                                       DecimalDump(record)));
        }
        if (ok) {
            // The pointer is taken from the record's own identifier bytes rather than from recId.
            iface.FlashManager->SetLastRecIDOnPC(recordId(record));
            // Every stored record moves the stored pointer with it: a download cut short
            // by a crash resumes after the last record whose rows are in the database.
            SaveLastRecID(iface);
        }
        return ok;
    } catch (const std::exception& e) {
        logFlash(iface, Fmt("msgFlashRecordError", QString::fromUtf8(e.what())));
        return false;
    }
}

} // namespace cvx
