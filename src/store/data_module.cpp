/*
 * Holds the main database connection with its fixed queries and ties it to the measurement writer,
 * the on-disk spool, the write-ahead-log checkpointer and the history read route. The constructor
 * wires the writer's callbacks: a failed write leads to onWriteFailure and tryReset, which reopen
 * the connection through the reset handler and replay the writer, retrying on a timer with a
 * growing wait. OpenMainConnection and ResetConnection share afterOpen, which tells a local file
 * from a server, sets up the checkpointer and reopens the code tables; both refuse a database the
 * spool does not belong to.
 */
#include "store/data_module.h"

#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "store/code_tables.h"
#include "store/history_route.h"
#include "store/schema_additions.h"
#include "store/measure_cipher.h"
#include "store/settings.h"
#include "store/sql_ops.h"
#include "store/wal_checkpointer.h"

#include <QCryptographicHash>

namespace cvx {

// conMainConnection is declared before every query in the class, so it is built before they bind
// to it.
TfDM::TfDM(TimeService& time)
    : conMainConnection(QStringLiteral("conMainConnection"), &time),
      qProbe_type(&conMainConnection, QStringLiteral("SELECT * FROM Probe_type")),
      qProbe(&conMainConnection, QStringLiteral("SELECT * FROM Probe")),
      qProbe_detail(&conMainConnection, QStringLiteral("SELECT * FROM Probe WHERE Probe_type_id=:Probe_type_id")),
      qProbe2(&conMainConnection),
      qTask(&conMainConnection, QStringLiteral("SELECT * FROM Task")),
      qEvent(&conMainConnection,
             QStringLiteral("SELECT Event.*, T1.Threshold_value AS Threshold_value1, T1.Threshold_type_code AS "
                            "Threshold_type1, TT1.Treshold_type_code_as_str AS Threshold_type_str1, "
                            "T2.Threshold_value AS Threshold_value2, T2.Threshold_type_code AS Threshold_type2, "
                            "TT2.Treshold_type_code_as_str AS Threshold_type_str2 FROM (((Event LEFT JOIN Threshold "
                            "T1 ON Event.Threshold_id = T1.Threshold_id) LEFT JOIN Treshold_type_code_to_string TT1 "
                            "ON T1.Threshold_type_code = TT1.Treshold_type_code_as_int) LEFT JOIN Threshold T2 ON "
                            "Event.Threshold_id2 = T2.Threshold_id) LEFT JOIN Treshold_type_code_to_string TT2 ON "
                            "T2.Threshold_type_code = TT2.Treshold_type_code_as_int ORDER BY Event.Event_id")),
      qThreshold(&conMainConnection, QStringLiteral("select * from Threshold")),
      qThreshold_list(&conMainConnection, QStringLiteral("select * from Threshold_list")),
      qLastMeasureID(&conMainConnection, QStringLiteral("SELECT MAX(Measure_id)  FROM Measure")),
      qMeasureQuery(&conMainConnection),
      qWorkQuery2(&conMainConnection),
      tabMtc_to_Str(&conMainConnection, QStringLiteral("SELECT * FROM Measure_type_code_to_string")),
      tabTtc_to_Str(&conMainConnection, QStringLiteral("SELECT * FROM Treshold_type_code_to_string")),
      tabSrvTc_to_Str(&conMainConnection, QStringLiteral("SELECT * FROM Server_type_code_to_string")),
      tabSenTc_to_Str(&conMainConnection, QStringLiteral("SELECT * FROM Sensor_type_code_to_string")),
      tabProTc_to_Str(&conMainConnection, QStringLiteral("SELECT * FROM Protocol_type_code_to_string")),
      tabTatc_to_Str(&conMainConnection, QStringLiteral("SELECT * FROM Task_type_code_to_string")),
      time_(time),
      walLimitBytes_(WalCheckpointer::DefaultLimitBytes)
{
    conMainConnection.CommandTimeout = 1500;
    // A server connect blocks the event loop: fail fast and retry rather than wait.
    conMainConnection.ConnectionTimeout = 10;
    conMainConnection.LoginPrompt = false;
    // Starts on the local file provider until OpenMainConnection replaces the string.
    conMainConnection.ConnectionString = QStringLiteral("Provider=%1").arg(QLatin1String(LocalFileProvider));
    // The last-id query scans Measure and the other two carry SQL set later, so they get a longer
    // timeout than the fixed sets.
    for (TpSQLQuery* q : {&qLastMeasureID, &qMeasureQuery, &qWorkQuery2})
        q->CommandTimeout = 180;

    writer_ = std::make_unique<MeasureWriter>(conMainConnection, time_);
    // A failed write is logged, marks the start of the offline time and starts the reset-and-retry
    // cycle.
    writer_->SetFailureHandler([this](const char* key, const QString& error) { onWriteFailure(key, error); });
    // Between two transactions of the writer: the one moment its log can be rewound.
    writer_->AddCommitObserver([this](const QList<CommittedWrite>&) {
        // Without its own thread the writer commits on conMainConnection, whose checkpointer
        // afterOpen attached; with a thread, the thread commit hook below does this instead.
        if (checkpointer_ && !writer_->OwnThread())
            checkpointer_->AfterWriterCommit();
    });
    // With a thread of its own the writer commits on its own connection: the log is
    // watched and rewound there, on that thread. The main thread replaces the
    // checkpointer only while no batch is in flight.
    writer_->SetThreadConnectionHook([this](TpSQLConnection& writer) {
        // A successful AttachWriter moves the checkpointer to the thread's connection; afterOpen
        // sets the flag back to false on every open.
        if (checkpointer_ && checkpointer_->AttachWriter(writer))
            checkpointerOnThread_ = true;
    });
    writer_->SetThreadCommitHook([this](TpSQLConnection&) {
        if (checkpointer_ && checkpointerOnThread_)
            checkpointer_->AfterWriterCommit();
    });
    // Each time the connection invokes its statement barrier, the writer's open batch is flushed
    // first. The destructor clears it because writer_ is destroyed before conMainConnection.
    conMainConnection.SetStatementBarrier([this] { writer_->Flush(); });
    historyRoute_ = std::make_shared<HistoryReadRoute>(time_);
    conMainConnection.ReadRoute = historyRoute_;

    // Prepared once; AddTmpMeasure and UpdateFlashLast only change its parameters.
    cmdAddTmpMeasure_ = std::make_unique<TpSQLCommand>(
        &conMainConnection,
        QStringLiteral("INSERT INTO Tmp_Measure (Probe_type_id, Measure_value, Probe_id, Measure_type_code, "
                       "Measure_datetime) VALUES (:paramPRTID, :paramMV, :paramPID, :paramMTC, :paramDT)"));
    cmdUpdateFlashLast_ = std::make_unique<TpSQLCommand>(
        &conMainConnection, QStringLiteral("update Probe_type set Last_recID=:paramLast_rec_ID, "
                                           "Last_rec=:paramLast_rec where Probe_type_id=:paramProbe_type_id"));

    // The timer calls tryReset; tryReset starts it with the current retryDelayMs_ each time.
    retryTimer_ = time_.createTimer(RetryFirstMs, true, [this] { tryReset(); });
    // Clears the offline marker once the writer has drained, nothing is uncommitted and it is not
    // broken.
    writer_->SetDrainedHandler([this](qint64) {
        if (!writer_->Broken() && writer_->UncommittedWrites() == 0)
            offlineSince_ = QDateTime();
    });
    // Default handler; SetResetHandler restores it when given an empty function.
    resetHandler_ = [this] { return ResetConnection(); };
}

// Stopping the timer first keeps tryReset from firing during teardown. When connected,
// CloseMainConnection flushes and journals; otherwise only the uncommitted writes are journaled.
TfDM::~TfDM()
{
    retryTimer_->stop();
    if (conMainConnection.Connected())
        CloseMainConnection();
    else
        writer_->SpoolJournal();
    conMainConnection.SetStatementBarrier({});
    // spool_ is declared after writer_ and so destroyed before it; the writer must not keep its
    // pointer.
    writer_->SetSpool(nullptr);
}

// Same folder: only the limits change and the open spool stays. Otherwise the writer journals to
// the old spool and is detached before the new one replaces it; if the new one fails to open, the
// writer is left with no spool and false is returned.
bool TfDM::AttachSpool(const QString& dir, const MeasureSpool::Limits& limits)
{
    if (spool_ && spool_->Dir() == dir) {
        spool_->SetLimits(limits);
        return true;
    }
    writer_->SpoolJournal();
    writer_->SetSpool(nullptr);
    spool_ = std::make_unique<MeasureSpool>(dir, time_, limits);
    QString error;
    if (!spool_->Open(&error)) {
        LogLine(Fmt("errSpoolUnavailable", error), true);
        spool_.reset();
        return false;
    }
    writer_->SetSpool(spool_.get());
    LogLine(Fmt("msgSpoolOpened", dir, spool_->PendingRecords(), spool_->Bytes()), true);
    // Rows left from before are replayed at once only when connected with a writer that is not
    // broken; otherwise they wait for a later open or reset.
    if (spool_->HasPending() && conMainConnection.Connected() && !writer_->Broken())
        writer_->Replay();
    return true;
}

// The owner is the first 32 hex digits of the SHA-256 of the installation key, empty when the key
// is empty. Refusal needs rows waiting, a recorded owner and a different owner here, so an empty
// key refuses a spool that has an owner and rows. ownerRefused_ limits repeated refusals to one
// log line until an acceptance clears it. Accepting with a non-empty owner records it in the
// spool; a failure to record is logged but still accepts.
bool TfDM::SpoolBelongsTo(TpSQLConnection& connection)
{
    if (!spool_)
        return true;
    const QByteArray key = ReadInstallationKey(connection);
    // A digest: the key itself opens the instance link and stays in the database.
    const QByteArray owner =
        key.isEmpty() ? QByteArray() : QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(32);
    if (spool_->HasPending() && !spool_->Owner().isEmpty() && owner != spool_->Owner()) {
        if (!ownerRefused_)
            LogLine(Fmt("errSpoolOtherInstallation", MaskPassword(connection.ConnectionString),
                        spool_->PendingRecords()),
                    true);
        ownerRefused_ = true;
        return false;
    }
    ownerRefused_ = false;
    if (!owner.isEmpty() && !spool_->SetOwner(owner))
        LogLine(Fmt("errSpoolUnavailable", spool_->Dir() + QStringLiteral("/owner")), true);
    return true;
}

// Keeps the first moment; later calls while already offline do not move it.
void TfDM::MarkOffline()
{
    if (!offlineSince_.isValid())
        offlineSince_ = time_.localNow();
}

// Empty while online with a writer that is not broken. A broken writer with no recorded start
// shows the current time as the start.
QString TfDM::SpoolStatusLine() const
{
    if (!offlineSince_.isValid() && !writer_->Broken())
        return QString();
    const QDateTime since = offlineSince_.isValid() ? offlineSince_ : time_.localNow();
    return Fmt("msgSpooling", since.toString(QStringLiteral("yyyy.MM.dd. hh:mm:ss")), qint64(writer_->UncommittedWrites()),
               spool_ ? spool_->Bytes() : qint64(0));
}

// Only the last-id query and the six code tables; the other data sets are opened by their users.
void TfDM::reopenFixedSets()
{
    for (TpSQLQuery* q : {&qLastMeasureID, &tabMtc_to_Str, &tabTtc_to_Str, &tabSrvTc_to_Str, &tabSenTc_to_Str,
                          &tabProTc_to_Str, &tabTatc_to_Str})
        Reopen(*q);
}

// The writer's thread connection and the checkpointer are dropped before the close because both
// work on the connection being replaced. The spool check is skipped while the writer is offline;
// on a refusal the new connection is closed again and error gets errSpoolOwnerMismatch. The
// password is read only after the check passes.
bool TfDM::OpenMainConnection(const QString& connectionString, QString* error)
{
    writer_->CloseThreadConnection();
    checkpointer_.reset();
    conMainConnection.Close();
    conMainConnection.LoginPrompt = false;
    conMainConnection.ConnectionString = connectionString;
    if (!conMainConnection.Open(error))
        return false;
    afterOpen();
    // The copy made from the snapshot is no one's database: the spool waits for the real one.
    if (!writer_->Offline() && !SpoolBelongsTo(conMainConnection)) {
        if (error)
            *error = Msg("errSpoolOwnerMismatch");
        checkpointer_.reset();
        conMainConnection.Close();
        return false;
    }
    ReadDbPassword();
    // waiting is taken before ConnectionOpened is asked; the replay is logged only when that
    // returns true, rows waited and the writer is not draining.
    const int waiting = writer_->UncommittedWrites();
    if (writer_->ConnectionOpened() && waiting > 0 && !writer_->Draining())
        LogLine(Fmt("msgMeasurementsReplayed", waiting), true);
    if (!writer_->Broken() && writer_->UncommittedWrites() == 0)
        offlineSince_ = QDateTime();
    return true;
}

// Sets UsingJet from the connection string. A local file turns the automatic WAL checkpoint off
// and gets a checkpointer for its database path, attached to the main connection with the thread
// flag cleared; a server has none. The fixed sets are reopened last, on the new connection.
void TfDM::afterOpen()
{
    const bool local = IsLocalFile(conMainConnection.ConnectionString);
    shellState().UsingJet = local;
    if (local) {
        // Checkpoints run on their own thread, never inside a commit on the event loop.
        TpSQLQuery pragma(&conMainConnection, QStringLiteral("PRAGMA wal_autocheckpoint=0"));
        pragma.Logged = false;
        pragma.ExecSQL();
        // Both callers reset checkpointer_ before opening, so this normally makes a fresh one; the
        // limit is applied either way.
        if (!checkpointer_)
            checkpointer_ = std::make_unique<WalCheckpointer>(LocalDatabasePath(conMainConnection.ConnectionString));
        checkpointer_->SetLimitBytes(walLimitBytes_);
        checkpointer_->AttachWriter(conMainConnection);
        checkpointerOnThread_ = false;
    } else {
        checkpointer_.reset();
    }
    reopenFixedSets();
}

// Clamped to at least 1 (0 or -5 become 1) and kept for checkpointers created by later opens.
void TfDM::SetWalLimitBytes(qint64 bytes)
{
    walLimitBytes_ = qMax<qint64>(1, bytes);
    if (checkpointer_)
        checkpointer_->SetLimitBytes(walLimitBytes_);
}

// The batch is flushed while the connection is still open, and the thread connection and
// checkpointer are dropped before what is still uncommitted is journaled. A failed journal is
// logged as lost measurements with the uncommitted count.
void TfDM::CloseMainConnection()
{
    retryTimer_->stop();
    writer_->Flush();
    writer_->CloseThreadConnection();
    checkpointer_.reset();
    // What the database did not take waits in the spool for the next connection.
    if (!writer_->SpoolJournal())
        LogLine(Fmt("errMeasurementsLost", writer_->UncommittedWrites()), true);
    else if (writer_->UncommittedWrites() > 0)
        LogLine(Fmt("msgMeasurementsJournaled", writer_->UncommittedWrites()), true);
    conMainConnection.Close();
    // No checks of a replica while there is no primary; the next open configures again.
    historyRoute_->Clear();
}

// Reopens with the current connection string; DbConnected is set true before the attempt, whatever
// its outcome, and the password is not reread. Returns false when the open fails, the spool
// refuses the database, or the writer's ConnectionOpened returns false, in which last case the
// uncommitted count is logged as journaled.
bool TfDM::ResetConnection()
{
    LogLine(QStringLiteral("ResetConnection: ")
                + Fmt("msgConnStrIs", QStringLiteral("\n") + MaskPassword(conMainConnection.ConnectionString)
                                          + QStringLiteral("\n")),
            true);
    ShellState& s = shellState();
    s.DbConnected = true;
    writer_->CloseThreadConnection();
    checkpointer_.reset();
    conMainConnection.Close();
    QString error;
    if (!conMainConnection.Open(&error)) {
        LogLine(QStringLiteral("ResetConnection exception: ") + error, true);
        return false;
    }
    afterOpen();
    // Refused with one line (SpoolBelongsTo's); the retries go on quietly.
    if (!writer_->Offline() && !SpoolBelongsTo(conMainConnection)) {
        checkpointer_.reset();
        conMainConnection.Close();
        return false;
    }
    const int waiting = writer_->UncommittedWrites();
    if (!writer_->ConnectionOpened()) {
        LogLine(QStringLiteral("ResetConnection exception: ") + Fmt("msgMeasurementsJournaled", writer_->UncommittedWrites()),
                true);
        return false;
    }
    if (waiting > 0 && !writer_->Draining())
        LogLine(Fmt("msgMeasurementsReplayed", waiting), true);
    return true;
}

void TfDM::SetResetHandler(std::function<bool()> handler)
{
    // An empty handler restores the default, so resetHandler_ is never empty.
    resetHandler_ = handler ? std::move(handler) : std::function<bool()>([this] { return ResetConnection(); });
}

// Each failure starts the wait over at RetryFirstMs and tries a reset immediately.
void TfDM::onWriteFailure(const char* key, const QString& error)
{
    LogLine(Fmt(key, error), true);
    MarkOffline();
    retryDelayMs_ = RetryFirstMs;
    tryReset();
}

// With the shell stopping and no connection, retries end. Success needs both the reset handler and
// the writer's replay; then the timer stops, the wait returns to RetryFirstMs and the offline
// marker clears when nothing is left. Otherwise a wait is started only when none runs, so
// overlapping failures do not shorten it.
void TfDM::tryReset()
{
    if (shellState().Stopping && !conMainConnection.Connected()) {
        retryTimer_->stop();
        return;
    }
    if (resetHandler_() && writer_->Replay()) {
        retryTimer_->stop();
        retryDelayMs_ = RetryFirstMs;
        if (writer_->UncommittedWrites() == 0)
            offlineSince_ = QDateTime();
        return;
    }
    LogLine(Fmt("msgMeasurementsJournaled", writer_->UncommittedWrites()), true);
    // 1 s, 2 s, 4 s ... 30 s: a server back within seconds is found at once, one away
    // for hours is not hammered.
    if (!retryTimer_->isActive()) {
        retryTimer_->start(retryDelayMs_);
        // From 1000: 2000, 4000, 8000, 16000, then 32000 is capped to 30000, which stays.
        retryDelayMs_ = qMin(retryDelayMs_ * 2, int(RetryMs));
    }
}

// Local file: the name is the last '/' segment of the database path, e.g. data/site.db gives
// site.db, with Corvalux.db when no path is found. Server: the Initial Catalog of the string, or
// the connection's default database when that is empty.
void TfDM::SetUpNameStrs()
{
    ShellState& s = shellState();
    const QString cs = conMainConnection.ConnectionString;
    s.DataSourceName = DataSourceOf(cs);
    if (s.UsingJet) {
        s.DatabaseName = QStringLiteral("Corvalux.db");
        const QString path = LocalDatabasePath(cs);
        if (!path.isEmpty())
            s.DatabaseName = path.section(u'/', -1);
    } else {
        s.DatabaseName = InitialCatalogOf(cs);
        if (s.DatabaseName.isEmpty())
            s.DatabaseName = conMainConnection.DefaultDatabase();
    }
}

// The password is cleared first, so a failed read leaves encryption off and the writer gets an
// empty password. A missing row or a blank value also means no encryption. The stored value is
// trimmed, deciphered with the built-in pass phrase, and trailing whitespace of the result is
// removed.
bool TfDM::ReadDbPassword()
{
    dbPassword_.clear();
    TpSQLQuery q(&conMainConnection, QStringLiteral("SELECT Cfg_value FROM Global_settings WHERE Cfg_key=:key"));
    q.SetParam(QStringLiteral("key"), QStringLiteral("DBPasswd"));
    QString error;
    if (!q.Open(&error)) {
        LogLine(Fmt("errReadingDBPasswdIs", error));
        writer_->SetPassword(QString());
        return false;
    }
    const QString stored = q.Eof() ? QString() : q.Value(0).toString().trimmed();
    if (!stored.isEmpty()) {
        QString plain = TDESCipher(BuiltInPassPhrase()).Decipher(stored);
        while (!plain.isEmpty() && plain.back().isSpace())
            plain.chop(1);
        dbPassword_ = plain;
    }
    writer_->SetPassword(dbPassword_);
    return true;
}

QString TfDM::ReadGlobalSetting(const QString& key) { return cvx::ReadGlobalSetting(conMainConnection, key); }

void TfDM::WriteGlobalSetting(const QString& key, const QString& value)
{
    cvx::WriteGlobalSetting(conMainConnection, key, value);
}

QString TfDM::ReadUserSetting(const QString& key) { return cvx::ReadUserSetting(conMainConnection, key); }

void TfDM::WriteUserSetting(const QString& key, const QString& value, bool deleteFirst)
{
    cvx::WriteUserSetting(conMainConnection, key, value, deleteFirst);
}

// Only the first named parameter of the SQL is bound; with none, parameter is ignored. The default
// comes back on error (logged) and when there is no row.
QVariant TfDM::QueryValue(const QString& sql, const QVariant& parameter, const QVariant& defaultValue)
{
    TpSQLQuery q(&conMainConnection, sql);
    const QStringList names = q.ParamNames();
    if (!names.isEmpty())
        q.SetParam(names.first(), parameter);
    QString error;
    if (!q.Open(&error)) {
        LogLine(Fmt("msgSQLErrorOccured", error));
        return defaultValue;
    }
    return q.Eof() ? defaultValue : q.Value(0);
}

// While encryption is in use the writer still takes the row, but 0 is returned instead of its id.
qint64 TfDM::StoreMeasure(const QString& valueText, int probeId, int measureTypeCode, const QDateTime& time)
{
    if (shellState().RecordingSuspended)
        return 0;
    const bool encrypted = EncryptionInUse();
    const qint64 id = writer_->Add(valueText, probeId, measureTypeCode, time, encrypted);
    return encrypted ? 0 : id;
}

// Passes false for enciphering whatever EncryptionInUse says, and returns the writer's id.
qint64 TfDM::AddMeasureRow(const QString& valueText, int probeId, int measureTypeCode, const QDateTime& time)
{
    if (shellState().RecordingSuspended)
        return 0;
    return writer_->Add(valueText, probeId, measureTypeCode, time, false);
}

void TfDM::UpdateMeasureRow(qint64 measureId, const QString& valueText, int measureTypeCode, int probeId)
{
    if (shellState().RecordingSuspended)
        return;
    writer_->Update(measureId, valueText, measureTypeCode, probeId, nullptr);
}

void TfDM::UpdateMeasureRow(qint64 measureId, const QString& valueText, int measureTypeCode, int probeId,
                            const QDateTime& time)
{
    if (shellState().RecordingSuspended)
        return;
    writer_->Update(measureId, valueText, measureTypeCode, probeId, &time);
}

// Enciphered values need the row id and the database password; plain values only lose surrounding
// blanks and report ok.
QString TfDM::PlainMeasureValue(qint64 measureId, const QString& storedValue, bool* ok) const
{
    if (EncryptionInUse())
        return DecipherMeasureValue(dbPassword_, measureId, storedValue, ok);
    if (ok)
        *ok = true;
    return storedValue.trimmed();
}

// The prepared command's parameters are overwritten on each call; a failure is logged and returns
// false.
bool TfDM::AddTmpMeasure(int probeTypeId, const QString& valueText, int probeId, int measureTypeCode,
                         const QDateTime& time)
{
    cmdAddTmpMeasure_->SetParam(QStringLiteral("paramPRTID"), probeTypeId);
    cmdAddTmpMeasure_->SetParam(QStringLiteral("paramMV"), valueText);
    cmdAddTmpMeasure_->SetParam(QStringLiteral("paramPID"), probeId);
    cmdAddTmpMeasure_->SetParam(QStringLiteral("paramMTC"), measureTypeCode);
    cmdAddTmpMeasure_->SetParam(QStringLiteral("paramDT"), time);
    QString error;
    if (cmdAddTmpMeasure_->Execute(nullptr, &error))
        return true;
    LogLine(Fmt("msgSQLErrorOccured", error), true);
    return false;
}

bool TfDM::UpdateFlashLast(int probeTypeId, qint64 lastRecId, const QString& lastRec)
{
    cmdUpdateFlashLast_->SetParam(QStringLiteral("paramLast_rec_ID"), lastRecId);
    cmdUpdateFlashLast_->SetParam(QStringLiteral("paramLast_rec"), lastRec);
    cmdUpdateFlashLast_->SetParam(QStringLiteral("paramProbe_type_id"), probeTypeId);
    QString error;
    if (cmdUpdateFlashLast_->Execute(nullptr, &error))
        return true;
    LogLine(Fmt("msgSQLErrorOccured", error), true);
    return false;
}

// Locates the code in the first field and returns the second field's text without trailing blanks,
// e.g. "abc   " gives "abc". The cursor goes back to its former record when there was one, so a
// caller browsing the table keeps its place. An inactive or fieldless table gives an empty string.
QString TfDM::CodeText(TpSQLQuery& table, int code)
{
    if (!table.Active() || table.FieldCount() < 1)
        return QString();
    const int keep = table.RecNo();
    QString text;
    const QString intField = table.FieldNames().value(0);
    if (table.Locate(intField, code)) {
        text = table.Value(1).toString();
        while (!text.isEmpty() && text.back().isSpace())
            text.chop(1);
    }
    if (keep >= 0)
        table.Seek(keep);
    return text;
}

void TfDM::RequeryCodeTables()
{
    for (TpSQLQuery* q : {&tabMtc_to_Str, &tabTtc_to_Str, &tabSrvTc_to_Str, &tabSenTc_to_Str, &tabProTc_to_Str,
                          &tabTatc_to_Str})
        RequeryKeepingPosition(*q);
}

// The database texts are rewritten first; the requery then loads them into the six open sets,
// keeping their positions.
void TfDM::RelabelCodeTables()
{
    cvx::RelabelCodeTables(conMainConnection);
    RequeryCodeTables();
}

// False only when disconnected; otherwise the pointer is handed to the writer and true is
// returned.
bool TfDM::StoreLoggerRecordPointer(int probeTypeId, qint64 lastRecId)
{
    if (!conMainConnection.Connected())
        return false;
    writer_->SetRecordPointer(probeTypeId, lastRecId);
    return true;
}

} // namespace cvx
