/*
 * Builds an EventEngine on a manually advanced clock and hands it an EventPlatform of recording
 * fakes, so a test controls every input. Tests add interfaces, sensors, relays, tasks and events,
 * push values with setValue or measure, and move time with advanceMinutes. The constructor resets
 * the global shell state and warning panel, sends event logs to the temporary home and builds the
 * engine. rebuildEngine lets a test put a real SMTP client or launcher in place of a fake. Results
 * are read back from the fakes, the captured main log, each event's log file and the frames
 * written to the fake lines.
 */
#pragma once
// The event engine on virtual time with fakes for everything outside: an SMTP client
// that records, a launcher that records when it was asked, a sound player, settings in a
// map, sensors built by hand, and interface links over the in-memory transport.

#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "events/event_engine.h"
#include "events/mail_sender.h"
#include "fake_transport.h"
#include "sent_frames.h"
#include "link/vbt_comms.h"
#include "link/vbt_protocol.h"
#include "platform/manual_time_service.h"
#include "platform/process_launcher.h"
#include "platform/smtp_client.h"
#include "platform/sound_player.h"
#include "shell/catalogue.h"
#include "shell/shell_state.h"
#include "shell/warnings.h"
#include "test_support.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>

// gtest finds this PrintTo overload when it prints a QString in a failure message, so the text
// appears in quotes.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace cvx::test {

// Stores each message instead of sending it and returns the preset result. It reports one
// connected status first, so the log shows the same status line a real client would produce. send
// and taken() share sent under the mutex.
class FakeSmtp final : public SmtpClient {
public:
    SmtpResult send(const SmtpSettings& settings, const SmtpMessage& message, const StatusSink& onStatus,
                    const std::atomic<bool>*) override
    {
        if (onStatus)
            onStatus(SmtpStatus{QStringLiteral("hsConnected"), QStringLiteral("Connected.")});
        std::lock_guard lock(mutex);
        sent.push_back({settings, message});
        return result;
    }
    struct Sent {
        SmtpSettings settings;
        SmtpMessage message;
    };
    // Returns a copy taken under the lock, so the caller can iterate it while later sends append.
    std::vector<Sent> taken()
    {
        std::lock_guard lock(mutex);
        return sent;
    }
    std::mutex mutex;
    std::vector<Sent> sent;
    // A test sets this before a send to make it fail. The default is success with no error text.
    SmtpResult result{true, QString()};
};

// Stores each launch with the virtual time it happened at, which firingTimes() formats. The
// default result carries 4242, which shows up as the result code in a command task's log line.
class FakeLauncher final : public ProcessLauncher {
public:
    explicit FakeLauncher(TimeService& time) : time_(time) {}
    LaunchResult startDetached(const QString& program, const QStringList& arguments) override
    {
        calls.push_back({time_.localNow(), program, arguments});
        return result;
    }
    struct Call {
        QDateTime at;
        QString program;
        QStringList arguments;
    };
    std::vector<Call> calls;
    LaunchResult result{true, 4242, QString()};

private:
    TimeService& time_;
};

// Stores each file it is asked to play. A non-empty fail is passed back through error and play
// returns false without setting playing. After one successful play, isPlaying stays true until a
// test clears playing.
class FakeSound final : public SoundPlayer {
public:
    bool isPlaying() const override { return playing; }
    bool play(const QString& file, QString* error) override
    {
        played << file;
        if (!fail.isEmpty()) {
            *error = fail;
            return false;
        }
        playing = true;
        return true;
    }
    bool playing = false;
    QString fail;
    QStringList played;
};

class EventTest : public ::testing::Test {
protected:
    // A Monday.
    static QDateTime startTime() { return QDateTime(QDate(2024, 5, 20), QTime(10, 0, 0)); }

    // time is declared before launcher, so it already exists when launcher stores a reference to
    // it. The shell state is global, so it is reset here and again in the destructor.
    EventTest() : time(startTime()), launcher(time)
    {
        resetShellState();
        warningPanel().reset();
        // The Hungarian catalogue is selected so the engine's messages match the expected texts in
        // the tests.
        Catalogue::instance().select(Catalogue::Hungarian);
        shellState().MasterMode = true;
        shellState().DbConnected = false;
        shellState().LOG_EVENTS = true;
        shellState().LogFolder = home.path();
        rebuildEngine(&smtp, &launcher);
    }
    // A new engine over the given SMTP client and launcher (the real ones in some tests).
    void rebuildEngine(SmtpClient* smtpClient, ProcessLauncher* processLauncher, TfDM* dm = nullptr)
    {
        // The old engine is destroyed before the new one is created, so two engines never share
        // the probes and fakes at the same moment.
        engine.reset();
        EventPlatform p;
        p.smtp = smtpClient;
        p.launcher = processLauncher;
        p.sound = &sound;
        // A missing key reads as an empty string. The lambda reads settings on every call, so a
        // value a test changes after the engine is built is seen on the next read.
        p.readSetting = [this](const QString& key) { return settings.count(key) ? settings.at(key) : QString(); };
        engine = std::make_unique<EventEngine>(time, probes, dm, p);
    }
    ~EventTest() override
    {
        // The engine was built over probes, so it goes before the probe lists are cleared.
        engine.reset();
        probes.Clear();
        warningPanel().reset();
        resetShellState();
    }

    // With connectedLink, the interface gets a link over the fake transports with autoConnect on
    // and a fixed random seed. Without it the interface has no link at all, like the logger used
    // by the retro tests.
    TProbe& addInterface(int id, bool connectedLink = true)
    {
        auto p = std::make_unique<TProbe>();
        p->Id = id;
        p->Name = QStringLiteral("iface%1").arg(id);
        p->SensorType = InterfaceSensorType;
        p->ServerType = svDeviceServer;
        p->IsUsed = true;
        p->PollInterval = 2000;
        if (connectedLink) {
            transports.autoConnect = true;
            p->Link = std::make_unique<TVBTComms>(time, &transports);
            p->Link->Host = QStringLiteral("devserver");
            p->Link->Port = 4001;
            p->Link->SeedRandom(3);
            p->Link->SetActive(true);
            time.advance(1);
        }
        probes.Interfaces.push_back(std::move(p));
        return *probes.Interfaces.back();
    }

    // Address equals id. iface may stay null for a sensor with no parent interface.
    TProbe& addSensor(int id, int sensorType = stTempHumidity, TProbe* iface = nullptr)
    {
        auto p = std::make_unique<TProbe>();
        p->Id = id;
        p->Name = QStringLiteral("sensor%1").arg(id);
        p->SensorType = sensorType;
        p->IsUsed = true;
        p->Address = id;
        p->ParentInterface = iface;
        probes.Sensors.push_back(std::move(p));
        return *probes.Sensors.back();
    }

    // The relay's state starts at 0 in both raw and scaled values, so it has a known state before
    // the first command.
    TProbe& addRelay(int id, TProbe& iface, int relayIndex = 0, int sensorType = stRelayPanel)
    {
        TProbe& r = addSensor(id, sensorType, &iface);
        r.RelayIndex = relayIndex;
        r.RawValues[mtRState] = 0;
        r.Values[mtRState] = 0;
        return r;
    }

    // A measured value; it also becomes the newest set of Recent.
    void setValue(TProbe& s, int mt, double value)
    {
        // A NaN makes the measure invalid instead of storing it.
        if (std::isnan(value)) {
            s.SetInvalid(mt);
        } else {
            s.Values[mt] = value;
            // RawValues holds the integer form. With a factor of 10, for example, 31.5 would be
            // stored as 315.
            s.RawValues[mt] = qRound64(value * measureType(mt).factor);
        }
        // Recent keeps snapshots newest first. Once it holds more than RecentLimit, the oldest is
        // dropped.
        s.Recent.push_front(s.Values);
        while (s.Recent.size() > size_t(TProbe::RecentLimit))
            s.Recent.pop_back();
    }
    void measure(TProbe& s, int mt, double value)
    {
        setValue(s, mt, value);
        // measure evaluates the sensor's events at once. setValue alone leaves evaluation to the
        // caller, which is how the late-record path uses it.
        engine->EvaluateAll(s);
    }

    template <typename F>
    TEvent& addEvent(int id, F configure)
    {
        // The limit is off unless configure turns it on. configure runs before AddEvent, so
        // Prepare, which is given home for the log, and RebuildIndex both see the configured
        // fields.
        auto e = std::make_unique<TEvent>(*engine);
        e->Event_id = id;
        e->Event_name = QStringLiteral("event%1").arg(id);
        e->Limit_enabled = false;
        configure(*e);
        TEvent& added = engine->AddEvent(std::move(e));
        added.Prepare(home.path());
        engine->RebuildIndex();
        return added;
    }
    TTask& addTask(int id, int type, std::function<void(TTask&)> configure = {})
    {
        auto t = std::make_unique<TTask>();
        t->Task_id = id;
        t->Task_name = QStringLiteral("task%1").arg(id);
        t->Task_type_code = type;
        if (configure)
            configure(*t);
        return engine->AddTask(std::move(t));
    }
    // An event whose activation starts a program: the fake launcher records the times.
    TTask& markerTask(int id = 900) { return addTask(id, ttCommand, [](TTask& t) { t.exec_cmd = "/bin/marker"; }); }

    // The payloads written to the interface line, in order, with their addressees.
    using Frame = SentFrame;
    static std::vector<Frame> framesOf(const FakeLine* line) { return SentFrames(line); }
    // Answers every request on the line that asks for an acknowledgement (a relay panel).
    static void acknowledgeAll(FakeTcpClient* line, size_t& answered)
    {
        // answered carries over between calls, so each frame is acknowledged only once even when
        // this is called again after more frames have been sent.
        auto frames = framesOf(line);
        for (; answered < frames.size(); ++answered) {
            const Frame& f = frames[answered];
            // Frames that ask for no acknowledgement are skipped but still counted as handled.
            if (f.info != kerek_nyugtat)
                continue;
            // The reply is addressed to vbt::PcAddress. Its sender fields come from f.to and it
            // repeats f.serial cut to quint8, so it pairs with the request it answers.
            TVBTProtocol enc;
            enc.Cimzett = vbt::PcAddress;
            enc.Felado = f.to;
            enc.Felado_rovid_cim = quint8(f.to);
            enc.CsomagSorszam = quint8(f.serial);
            enc.Info = pozitiv_nyugta;
            line->feed(enc.EncodeFrame(QByteArray()));
        }
    }

    // Minutes become milliseconds on the virtual clock; 1.5 minutes is 90000 ms.
    void advanceMinutes(double minutes) { time.advance(qint64(minutes * 60000)); }
    // Counts lines, not occurrences: a line that contains the fragment twice counts once.
    int logCount(const QString& fragment) const
    {
        int n = 0;
        for (const QString& l : log.lines())
            if (l.contains(fragment))
                ++n;
        return n;
    }
    QStringList eventLogLines(const TEvent& e) const
    {
        QFile f(e.Log_->file());
        // A log file that cannot be opened yields an empty list.
        if (!f.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        // Removes a leading timestamp of the form dd.dd.dd dd:dd:dd.ddd and the two spaces after
        // it, so the tests can compare fixed text.
        static const QRegularExpression stamp(QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d  "));
        for (QString& l : lines)
            l.remove(stamp);
        return lines;
    }
    // Each launch becomes "d<weekday> HH:mm:ss", with weekday 1 for Monday through 7 for Sunday. A
    // launch at 10:00 on a Monday reads "d1 10:00:00".
    QStringList firingTimes() const
    {
        QStringList out;
        for (const auto& c : launcher.calls)
            out << QStringLiteral("d%1 ").arg(c.at.date().dayOfWeek()) + c.at.toString(QStringLiteral("HH:mm:ss"));
        return out;
    }

    TempHome home;
    ManualTimeService time;
    CapturedMainLog log;
    ProbeLists probes;
    // The transports are built over time, so the fake lines run on the same virtual clock as the
    // engine.
    FakeTransports transports{&time};
    FakeSmtp smtp;
    FakeLauncher launcher;
    FakeSound sound;
    std::map<QString, QString> settings;
    std::unique_ptr<EventEngine> engine;
};

} // namespace cvx::test
