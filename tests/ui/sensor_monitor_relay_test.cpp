// Relays switched from the sensor monitor's relay column and the refresh 1500 ms after it
// opens: on the master through the interfaces' links (in-memory lines on virtual time,
// and vbtsim over real TCP), on a client as requests to its master (in-memory network).
#include "fake_net.h"
#include "fake_transport.h"
#include "link_wait.h"
#include "master_proof.h"
#include "sent_frames.h"
#include "test_support.h"
#include "vbtsim_process.h"

#include "acquisition/acquisition.h"
#include "acquisition/code_tables.h"
#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "devproto/commands.h"
#include "link/vbt_comms.h"
#include "link/vbt_protocol.h"
#include "net/client_link.h"
#include "platform/manual_time_service.h"
#include "shell/catalogue.h"
#include "shell/measure_types.h"
#include "shell/shell_state.h"
#include "shell/warnings.h"
#include "ui/models/monitor_actions.h"
#include "ui/models/sensor_monitor.h"
#include "ui/windows/sensor_monitor_window.h"

#include <QComboBox>
#include <QHeaderView>
#include <QCoreApplication>
#include <QPointer>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

using namespace cvx;

namespace {

// Drives the sensor monitor's relay column and its delayed refresh, checking what leaves on each
// wire. The MonitorRelays fixture sets a master-mode shell state and a manual clock, then builds
// interfaces and sensors in ProbeLists. openModel wires the model's switchRelay to
// SensorMonitorActions, so a pick in a relay cell goes from the model through the actions to the
// interface's TVBTComms link; relayCommands reads those frames back from the fake TCP.
// MonitorOnAClient reuses the fixture in client mode, with the actions routed through a
// TClientLink to an in-memory master. MonitorOnSimulator stands alone and talks over real TCP to a
// vbtsim process. Queued frames only go out when virtual time is advanced.
const int kRelayCol = MonitorColumnOfMeasureType(mtRState);

using test::SentFrames;
using Frame = test::SentFrame;

// Master-mode fixture: its interfaces share one fake transport set and one manual clock, so every
// frame any link sends can be read back from transports.tcp.
class MonitorRelays : public ::testing::Test {
protected:
    MonitorRelays()
    {
        // Shell state and the warning panel are process-wide, so they are reset first to keep one
        // test's flags and alerts out of the next.
        resetShellState();
        warningPanel().reset();
        // Hungarian is selected because every expected cell text and warning below is compared in
        // Hungarian.
        Catalogue::instance().select(Catalogue::Hungarian);
        // In master mode the actions switch relays on the links themselves instead of asking a
        // master.
        shellState().MasterMode = true;
        shellState().DbConnected = true;
    }
    ~MonitorRelays() override
    {
        // The window and model go before lists.Clear(), because they were built over those probes.
        window.reset();
        model.reset();
        lists.Clear();
        warningPanel().reset();
        resetShellState();
    }
    // Builds a VBT device-server interface whose link runs over the fake transports and the shared
    // clock, and appends it to lists.Interfaces.
    TProbe& addInterface(int id)
    {
        auto p = std::make_unique<TProbe>();
        p->Id = id;
        p->Name = QStringLiteral("csatoló %1").arg(id);
        p->SensorType = InterfaceSensorType;
        p->ServerType = svDeviceServer;
        p->ProtocolType = ptVBT;
        p->IsUsed = true;
        // Set before the link is made, so the fake transports accept its connection without a test
        // having to complete it.
        transports.autoConnect = true;
        p->Link = std::make_unique<TVBTComms>(time, &transports);
        p->Link->Host = QStringLiteral("devserver");
        p->Link->Port = 4001;
        // A fixed seed keeps the link's random choices the same on every run.
        p->Link->SeedRandom(3);
        p->Link->SetActive(true);
        // Gives the activated link one clock tick before any sensor is attached.
        time.advance(1);
        lists.Interfaces.push_back(std::move(p));
        return *lists.Interfaces.back();
    }
    // Appends a sensor under iface; relayIndex defaults to 0, and the returned reference remains
    // valid because the probe lives on the heap.
    TProbe& addSensor(int id, int type, TProbe& iface, int address, int relayIndex = 0)
    {
        auto p = std::make_unique<TProbe>();
        p->Id = id;
        p->Name = QStringLiteral("szenzor %1").arg(id);
        p->SensorType = type;
        p->IsUsed = true;
        p->Address = address;
        p->RelayIndex = relayIndex;
        p->ParentInterface = &iface;
        // Starts every measure without a value, so a cell shows only what a test sets in
        // RawValues.
        p->InvalidateValues();
        lists.Sensors.push_back(std::move(p));
        return *lists.Sensors.back();
    }
    // Every test here calls this after adding its sensors. Without the switchRelay hook, a picked
    // value would never reach the actions or any link.
    void openModel()
    {
        model = std::make_unique<SensorMonitorModel>(lists);
        model->switchRelay = [this](TProbe& s, bool on) { actions.SwitchRelay(s, on); };
    }
    // The user picks `value` in the relay cell of the row.
    void pick(int row, const QString& value) { model->setData(model->index(row, kRelayCol), value); }
    // Keeps only frames starting with "CRLS", so polls and other traffic on the same fake TCP do
    // not count as relay commands.
    std::vector<QByteArray> relayCommands()
    {
        std::vector<QByteArray> out;
        for (const Frame& f : SentFrames(transports.tcp))
            if (f.data.startsWith("CRLS"))
                out.push_back(f.data);
        return out;
    }

    // One clock drives the transports, the links and the queue ticks; tests advance it to let
    // queued frames go out.
    ManualTimeService time;
    test::FakeTransports transports{&time};
    ProbeLists lists;
    SensorMonitorActions actions{lists};
    // Held by pointer so the destructor can drop the window and model before the probe lists.
    std::unique_ptr<SensorMonitorModel> model;
    std::unique_ptr<SensorMonitorWindow> window;
};

// ------------------------------------------------------------------ the edit rule

struct EditCase {
    // The case name doubles as the gtest parameter name.
    const char* name;
    int sensorType;
    // Text the relay cell shows before the pick.
    QString current;
    QString chosen;
    // std::nullopt means no request at all; true asks for on, false for off.
    std::optional<bool> request;
};
// Lets gtest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class RelayEditRule : public ::testing::TestWithParam<EditCase> {};

TEST_P(RelayEditRule, WhatIsSent)
{
    // Parameterised cases skip the MonitorRelays constructor, so the catalogue language is
    // selected here.
    Catalogue::instance().select(Catalogue::Hungarian);
    const EditCase& c = GetParam();
    EXPECT_EQ(RelayEditRequest(c.sensorType, c.current, c.chosen), c.request);
}

// Per the cases, types 8 and 13 can be switched while 9 and 4 never are. A held-by-events text is
// not the off text, so choosing on still sends true. "kikapcsolva" is 11 characters long, so
// "kikapcsolva (x)" counts as already showing it. An empty cell has no shown value, so off is
// sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelayEditRule,
    ::testing::Values(EditCase{"panel_off_to_on", 8, "kikapcsolva", "bekapcsolva", true},
                      EditCase{"panel_on_to_off", 8, "bekapcsolva", "kikapcsolva", false},
                      EditCase{"panel_same_value", 8, "bekapcsolva", "bekapcsolva", std::nullopt},
                      EditCase{"held_by_events_to_on", 8, "Fagyvédelem,Szellőzés", "bekapcsolva", true},
                      EditCase{"only_eleven_characters_compared", 13, "kikapcsolva (x)", "kikapcsolva", std::nullopt},
                      EditCase{"empty_cell_to_off", 13, "", "kikapcsolva", false},
                      EditCase{"serial_relay_on", 13, "kikapcsolva", "bekapcsolva", true},
                      EditCase{"input_panel_never", 9, "kikapcsolva", "bekapcsolva", std::nullopt},
                      EditCase{"dashes_never", 8, "-----", "bekapcsolva", std::nullopt},
                      EditCase{"not_a_relay", 4, "kikapcsolva", "bekapcsolva", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MonitorRelays, OnlyRelayCellsOfSwitchableRelaysAreEditable)
{
    TProbe& iface = addInterface(1);
    // Row order follows insertion: rows 0–3 are sensors 1–4.
    addSensor(1, stRelayPanel, iface, 20).RawValues[mtRState] = 0;
    addSensor(2, stInputPanel, iface, 21).RawValues[mtRState] = 1;
    addSensor(3, stSerialRelay, iface, 0).RawValues[mtRState] = 0;
    // Only a temperature-humidity sensor with no relay state, which gives the dashes checked
    // below.
    addSensor(4, stTempHumidity, iface, 5);
    openModel();
    EXPECT_TRUE(model->flags(model->index(0, kRelayCol)) & Qt::ItemIsEditable);
    // An input panel shows a relay state but cannot be switched.
    EXPECT_FALSE(model->flags(model->index(1, kRelayCol)) & Qt::ItemIsEditable) << "type 9";
    EXPECT_TRUE(model->flags(model->index(2, kRelayCol)) & Qt::ItemIsEditable);
    EXPECT_EQ(model->index(3, kRelayCol).data().toString(), QStringLiteral("-----"));
    EXPECT_FALSE(model->flags(model->index(3, kRelayCol)) & Qt::ItemIsEditable) << "-----";
    // On a switchable row, only the relay column accepts edits.
    EXPECT_FALSE(model->flags(model->index(0, MonitorColumnOfMeasureType(mtT))) & Qt::ItemIsEditable);
    EXPECT_FALSE(model->flags(model->index(0, monitor_col::Name)) & Qt::ItemIsEditable);
}

// ------------------------------------------------------------------ on the master

TEST_F(MonitorRelays, PanelRelayCommandsAreQueuedOnTheInterfaceLink)
{
    TProbe& iface = addInterface(1);
    TProbe& panel = addSensor(1, stRelayPanel, iface, 20, 2);
    panel.RawValues[mtRState] = 0;
    TProbe& input = addSensor(2, stInputPanel, iface, 21, 1);
    input.RawValues[mtRState] = 0;
    openModel();
    // The cell already shows this value, so nothing may be queued.
    pick(0, QStringLiteral("kikapcsolva"));   // already shown
    pick(1, QStringLiteral("bekapcsolva"));   // type 9
    // 50 ms covers the link queue's send tick; nothing would be written without it.
    time.advance(50);
    EXPECT_TRUE(relayCommands().empty());

    pick(0, QStringLiteral("bekapcsolva"));
    time.advance(50);
    const std::vector<Frame> frames = SentFrames(transports.tcp);
    // Exactly one command, whose last byte is the sensor's RelayIndex of 2.
    ASSERT_EQ(relayCommands(), (std::vector<QByteArray>{QByteArray("CRLSO\x02", 6)}));
    // Addressed to the panel's own Address of 20, not to the interface.
    EXPECT_EQ(frames.back().to, 20u);
}

TEST_F(MonitorRelays, RelayHeldByEventsCanBeSwitchedOff)
{
    TProbe& iface = addInterface(1);
    TProbe& panel = addSensor(1, stRelayPanel, iface, 20, 0);
    panel.RawValues[mtRState] = 1;
    // A lock keyed "3" makes the cell show the event's name instead of the on text.
    panel.RelayLocks.insert(QStringLiteral("3"), {3, QStringLiteral("Fagyvédelem")});
    openModel();
    EXPECT_EQ(model->index(0, kRelayCol).data().toString(), QStringLiteral("Fagyvédelem"));
    pick(0, QStringLiteral("kikapcsolva"));
    time.advance(50);
    // Off is the "C" form; the last byte is RelayIndex 0.
    EXPECT_EQ(relayCommands(), (std::vector<QByteArray>{QByteArray("CRLSC\x00", 6)}));
}

// The interface is built by hand because addInterface always uses TCP; this link's relays are
// switched on a serial device's lines.
TEST_F(MonitorRelays, SerialRelayControllerSwitchesItsLine)
{
    // Registers the device so the fake transports can open it when the link activates.
    transports.devices[QStringLiteral("/dev/ttyRELAY")] = {};
    auto p = std::make_unique<TProbe>();
    p->Id = 100;
    p->SensorType = InterfaceSensorType;
    p->Link = std::make_unique<TVBTComms>(time, &transports);
    p->Link->SerialDevice = QStringLiteral("/dev/ttyRELAY");
    p->Link->ReleVezerlesSorosPorton = true;
    p->Link->SetActive(true);
    time.advance(1);
    lists.Interfaces.push_back(std::move(p));
    TProbe& relay = addSensor(30, stSerialRelay, *lists.Interfaces.back(), 0, 2); // relay 3: RTS
    relay.RawValues[mtRState] = 0;
    openModel();
    // Activation must have opened the serial port by now, or there is no line to watch.
    ASSERT_NE(transports.serial, nullptr);
    EXPECT_FALSE(transports.serial->rts);
    pick(0, QStringLiteral("bekapcsolva"));
    // The line changes at once, without advancing the clock.
    EXPECT_TRUE(transports.serial->rts);
    EXPECT_TRUE(transports.serial->writes.empty()) << "a line, not a command";
    // The shown state must follow the line. Otherwise "kikapcsolva" would match the cell and the
    // pick below would send nothing.
    relay.RawValues[mtRState] = 1;
    pick(0, QStringLiteral("kikapcsolva"));
    EXPECT_FALSE(transports.serial->rts);
}

TEST_F(MonitorRelays, AFailedCommandIsShownOnTheWarningPanel)
{
    TProbe& iface = addInterface(1);
    addSensor(1, stRelayPanel, iface, 20, 0).RawValues[mtRState] = 0;
    openModel();
    // Before any failure the alert menu item is ticked.
    ASSERT_TRUE(warningPanel().menuAlertsDisappear());
    pick(0, QStringLiteral("bekapcsolva"));
    // The panel never acknowledges.
    time.advance(20000);
    ASSERT_FALSE(relayCommands().empty());
    ASSERT_FALSE(warningPanel().memo().isEmpty());
    // The warning ends with error code 5, the code the link reports for this unanswered command.
    EXPECT_TRUE(warningPanel().memo().last().contains(
        QStringLiteral("Nem sikerült átkapcsolni a relét. Ellenőrizze a készüléket és kapcsolat beállításait! Hibakód: 5")))
        << warningPanel().memo().last().toStdString();
    EXPECT_FALSE(warningPanel().menuAlertsDisappear()) << "the menu item is unticked";
}

// Uses the real window and table view rather than calling setData on the model.
TEST_F(MonitorRelays, TheDropDownOfTheGridSendsThePickedValue)
{
    TProbe& iface = addInterface(1);
    addSensor(1, stRelayPanel, iface, 20, 4).RawValues[mtRState] = 0;
    // The window needs a temporary home directory while it exists.
    test::TempHome home;
    window = std::make_unique<SensorMonitorWindow>(lists, time);
    // Empty services leave the actions on the master path through the interface links.
    window->actions().SetServices({});
    window->show();
    QTableView* grid = window->grid();
    const QModelIndex cell = grid->model()->index(0, kRelayCol);
    grid->setCurrentIndex(cell);
    grid->edit(cell);
    // The relay column's editor is a combo box named "RelayEditor".
    QPointer<QComboBox> box = grid->findChild<QComboBox*>(QStringLiteral("RelayEditor"));
    ASSERT_NE(box, nullptr);
    // The editor opens on the value the cell shows.
    EXPECT_EQ(box->currentText(), QStringLiteral("kikapcsolva"));
    box->setCurrentIndex(box->findText(QStringLiteral("bekapcsolva")));
    // QComboBox emits activated only on a user's choice, so the test emits it after
    // setCurrentIndex.
    Q_EMIT box->activated(box->currentIndex());
    time.advance(50);
    EXPECT_EQ(relayCommands(), (std::vector<QByteArray>{QByteArray("CRLSO\x04", 6)}));
    // The closed editor goes through deferred deletion; flushing those events is what nulls the
    // QPointer.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(box.isNull()) << "the edit ended";
}

// ------------------------------------------------------------------ refresh

TEST_F(MonitorRelays, MasterPollsEverySensorOneAndAHalfSecondsAfterOpening)
{
    TProbe& iface = addInterface(1);
    TProbe& th = addSensor(1, stTempHumidity, iface, 5);
    // Each polled sensor gets its own link that shares the interface's port through PortOwner.
    th.Link = std::make_unique<TVBTComms>(time, &transports);
    th.Link->VBTAddress = 5;
    th.Link->PollCmd = cmd::Poll;
    th.Link->PollAns = cmd::AITGD;
    th.Link->PortOwner = iface.Link.get();
    th.Link->SetActive(true);
    TProbe& panel = addSensor(2, stRelayPanel, iface, 20, 1);
    panel.Link = std::make_unique<TVBTComms>(time, &transports);
    panel.Link->VBTAddress = 20;
    panel.Link->PollCmd = CmdRelay(cmd::CRLGS, 1);
    panel.Link->PollAns = cmd::ARLGS;
    // The panel's link does not open a port of its own.
    panel.Link->NoPortOpen = true;
    TProbe& unusedPanel = addSensor(3, stRelayPanel, iface, 21, 0);
    // This panel has a link and a poll command but is not in use; the refresh must skip it.
    unusedPanel.IsUsed = false;
    unusedPanel.Link = std::make_unique<TVBTComms>(time, &transports);
    unusedPanel.Link->VBTAddress = 21;
    unusedPanel.Link->PollCmd = CmdRelay(cmd::CRLGS, 0);
    test::TempHome home;
    int answers = 0;
    MonitorServices services;
    services.handleAnswer = [&](TProbe&, const QByteArray&, quint16) { ++answers; };
    // On a master, a call here would mean the refresh asked a master instead of polling the
    // devices.
    services.sendCurrentValuesRequest = [] {
        ADD_FAILURE() << "a master polls itself";
        return false;
    };
    // Frames sent while the interfaces connected are counted first, so only the refresh's frames
    // are checked.
    const size_t before = SentFrames(transports.tcp).size();
    window = std::make_unique<SensorMonitorWindow>(lists, time, services);
    // One millisecond before the delay, nothing new may have gone out.
    time.advance(SensorMonitorWindow::RefreshDelayMs - 1);
    EXPECT_EQ(SentFrames(transports.tcp).size(), before);
    time.advance(1);
    time.advance(5); // the queue's send tick
    std::vector<std::pair<quint32, QByteArray>> sent;
    const auto frames = SentFrames(transports.tcp);
    // Only frames after the snapshot taken before the window opened belong to the refresh.
    for (size_t i = before; i < frames.size(); ++i)
        sent.emplace_back(frames[i].to, frames[i].data);
    // Only once.
    time.advance(10000);
    ASSERT_GE(sent.size(), 1u);
    // The first refresh frame is the temperature sensor's poll command, sent to its VBT address 5.
    EXPECT_EQ(sent[0], std::make_pair(5u, QByteArray("c")));
    bool panelPolled = false, unusedPolled = false;
    for (const auto& f : SentFrames(transports.tcp)) {
        // The panel is matched by address and by its relay-1 status command.
        panelPolled = panelPolled || (f.to == 20 && f.data == CmdRelay(cmd::CRLGS, 1));
        unusedPolled = unusedPolled || f.to == 21;
    }
    EXPECT_TRUE(panelPolled);
    EXPECT_FALSE(unusedPolled) << "a panel not in use is not polled";
}

// ------------------------------------------------------------------ on a client

class MonitorOnAClient : public MonitorRelays {
protected:
    // Listening port of the in-memory master server.
    static constexpr quint16 Port = 11110;
    // The base constructor runs first and sets master mode; this then switches the shell to client
    // mode, so relay picks and refreshes become requests to a master.
    MonitorOnAClient()
    {
        shellState().MasterMode = false;
        shellState().DbConnected = true;
        master = net.createServer();
        // Every byte the master receives from an accepted client is appended to fromClient.
        master->setAcceptHandler([this](std::unique_ptr<TcpConnection> c) {
            c->setEvents({[this](const QByteArray& b) { fromClient += b; }, {}, {}});
            connections.push_back(std::move(c));
        });
        EXPECT_TRUE(master->listen({}, Port, nullptr));
        TClientLink::Hooks hooks;
        hooks.answerAwaited = [this] { ++awaited; };
        // The client link connects through the in-memory network, not the fake device transports.
        link = std::make_unique<TClientLink>(time, lists, net, NetAcquisitionHooks{}, hooks);
        const QByteArray key("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
        link->SetCredentials({key, false});
        shellState().UserId = QStringLiteral("kovacs.anna");
        link->Open(QStringLiteral("10.0.0.1"), Port);
        // Delivers the pending connection so the accept handler runs before the checks.
        net.deliver();
        EXPECT_TRUE(link->Connected());
        // Runs the master side of the handshake with the same key; MasterProven must hold before
        // the link can send requests.
        EXPECT_FALSE(ProveAsMaster(net, *connections.back(), fromClient, key).isEmpty());
        EXPECT_TRUE(link->MasterProven());
        // Relay switches and refreshes are routed to the client link; any handleAnswer call fails
        // the test, since a client polls no devices itself.
        services.sendRelayRequest = [this](int id, bool on) { return link->SendRelaySwitch(id, on); };
        services.sendCurrentValuesRequest = [this] { return link->SendPollAllNow(); };
        services.handleAnswer = [](TProbe&, const QByteArray&, quint16) { ADD_FAILURE() << "a client polls nothing"; };
        actions.SetServices(services);
    }
    // The window and link go before the derived members they use (net, connections) are destroyed
    // and before the base clears the lists.
    ~MonitorOnAClient() override
    {
        window.reset();
        link.reset();
    }

    test::FakeNet net{&time};
    std::unique_ptr<TcpServer> master;
    std::vector<std::unique_ptr<TcpConnection>> connections;
    std::unique_ptr<TClientLink> link;
    MonitorServices services;
    QByteArray fromClient;
    // Counts how often the link starts waiting for an answer from the master.
    int awaited = 0;
};

TEST_F(MonitorOnAClient, RelayEditSendsTheRelayRequestToTheMaster)
{
    TProbe& iface = addInterface(1);
    addSensor(20, stRelayPanel, iface, 20, 2).RawValues[mtRState] = 0;
    // The fake TCP may not exist in client mode, so its write count is taken with a null guard.
    const size_t linkWrites = transports.tcp ? transports.tcp->writes.size() : 0;
    openModel();
    pick(0, QStringLiteral("kikapcsolva"));
    net.deliver();
    EXPECT_TRUE(fromClient.isEmpty()) << "the value already shown";
    pick(0, QStringLiteral("bekapcsolva"));
    net.deliver();
    // The request carries packet type 5, the sensor Id as prid, TRUE for on and the shell's user
    // id.
    EXPECT_EQ(fromClient, QByteArray("*\"PckType=5\",\"prid=20\",\"rsta=TRUE\",\"user=kovacs.anna\"#"));
    time.advance(100);
    // Advancing 100 ms gives the interface link time to send anything; its write count must stay
    // unchanged.
    EXPECT_EQ(transports.tcp ? transports.tcp->writes.size() : 0, linkWrites) << "the client's own link stays silent";
}

TEST_F(MonitorOnAClient, ARoleBelowOperatorSwitchesNoRelay)
{
    TProbe& iface = addInterface(1);
    addSensor(20, stRelayPanel, iface, 20, 2).RawValues[mtRState] = 0;
    test::CapturedMainLog log;
    bool allowed = false;
    // The permission check is read at each pick, so flipping allowed later takes effect without
    // rewiring.
    services.relaySwitchAllowed = [&] { return allowed; };
    int recordedHere = 0;
    services.relaySwitched = [&recordedHere](TProbe&, bool) { ++recordedHere; };
    actions.SetServices(services);
    openModel();
    pick(0, QStringLiteral("bekapcsolva"));
    net.deliver();
    EXPECT_TRUE(fromClient.isEmpty()) << "a viewer's choice goes nowhere";
    // A refused switch is logged rather than sent.
    EXPECT_TRUE(log.contains(QStringLiteral("operátori vagy magasabb szerepkör kell")));
    allowed = true;
    // This is the value the cell already shows, so it sends nothing; only the following pick
    // reaches the master.
    pick(0, QStringLiteral("kikapcsolva"));
    pick(0, QStringLiteral("bekapcsolva"));
    net.deliver();
    EXPECT_TRUE(fromClient.contains("PckType=5")) << "an operator's goes to the master";
    // relaySwitched is never called on a client.
    EXPECT_EQ(recordedHere, 0) << "the master records what it switched for a client";
}

TEST_F(MonitorOnAClient, RefreshAsksTheMasterForCurrentValuesAndAwaitsThem)
{
    TProbe& iface = addInterface(1);
    addSensor(20, stTempHumidity, iface, 5);
    test::TempHome home;
    window = std::make_unique<SensorMonitorWindow>(lists, time, services);
    // No request and no awaited answer before the refresh delay has passed.
    time.advance(SensorMonitorWindow::RefreshDelayMs - 1);
    net.deliver();
    EXPECT_TRUE(fromClient.isEmpty());
    EXPECT_EQ(awaited, 0);
    time.advance(1);
    net.deliver();
    // The current-values request is packet type 2 with no fields.
    EXPECT_EQ(fromClient, QByteArray("*\"PckType=2\"#"));
    EXPECT_EQ(awaited, 1);
}

// ------------------------------------------------------------------ against vbtsim

class MonitorOnSimulator : public ::testing::Test {
protected:
    // Points the log folder at the temp home; home is the first member, so it exists before this
    // body runs.
    MonitorOnSimulator()
    {
        resetShellState();
        warningPanel().reset();
        Catalogue::instance().select(Catalogue::Hungarian);
        shellState().MasterMode = true;
        shellState().LogFolder = home.path();
    }
    // Window and acquisition go before the lists they observe, and the simulator is stopped only
    // after the links are gone.
    ~MonitorOnSimulator() override
    {
        window.reset();
        acq.reset();
        lists.Clear();
        sim.quit();
        warningPanel().reset();
        resetShellState();
    }
    // Advances virtual time until done() holds, for at most 30000. onTheLine tells the pump
    // whether any interface link is waiting on the device. Returns whether done became true.
    bool pump(const std::function<bool()>& done)
    {
        const auto onTheLine = [this] {
            for (const auto& i : lists.Interfaces)
                if (test::waitingOnDevice(i->Link.get()))
                    return true;
            return false;
        };
        return test::pumpVirtualTime(time, onTheLine, done, 30000);
    }
    // Asks the simulator for its status and returns the second field of the line starting with
    // "relays", e.g. "0100"; it returns an empty string if there is no such line.
    QString relayStates()
    {
        for (const QString& line : sim.control(QStringLiteral("status")))
            if (line.trimmed().startsWith(QStringLiteral("relays ")))
                return line.trimmed().section(u' ', 1, 1);
        return QString();
    }

    // Members are destroyed in reverse order, so the sim process outlives the acquisition and the
    // window.
    test::TempHome home;
    test::CapturedMainLog log;
    ManualTimeService time{QDateTime::currentDateTime()};
    test::VbtsimProcess sim;
    ProbeLists lists;
    std::unique_ptr<Acquisition> acq;
    std::unique_ptr<SensorMonitorWindow> window;
};

TEST_F(MonitorOnSimulator, RelaySwitchedFromTheGridChangesTheDeviceAndIsReadBack)
{
    // One panel at address 20, of type 8, with four relays, all initially off ("0000").
    ASSERT_TRUE(sim.start(R"({"name": "monitor", "interfaces": [
      {"name": "srv", "protocol": "VBT", "devices": [
        {"name": "panel", "address": 20, "type": 8, "relays": 4}]}]})"))
        << sim.stderrText().toStdString();
    auto iface = std::make_unique<TProbe>();
    iface->Id = 100;
    iface->Name = QStringLiteral("srv");
    iface->SensorType = InterfaceSensorType;
    iface->ServerType = svDeviceServer;
    iface->ProtocolType = ptVBT;
    iface->IsUsed = true;
    iface->PollInterval = 60000;
    // No fake transports here: the link talks over real TCP to the simulator's port.
    iface->Link = std::make_unique<TVBTComms>(time);
    iface->Link->Host = QStringLiteral("127.0.0.1");
    iface->Link->Port = sim.port(QStringLiteral("srv"));
    iface->Link->SetActive(true);
    TVBTComms* link = iface->Link.get();
    TProbe* parent = iface.get();
    lists.Interfaces.push_back(std::move(iface));
    // Nothing is attached until the interface link is connected.
    ASSERT_TRUE(pump([link] { return link->Connected(); }));

    auto relay = std::make_unique<TProbe>();
    relay->Id = 7;
    relay->Name = QStringLiteral("ventilátor");
    relay->SensorType = stRelayPanel;
    relay->IsUsed = true;
    relay->Address = 20;
    // RelayIndex 1 is the second relay, so switching it on should turn "0000" into "0100".
    relay->RelayIndex = 1;
    relay->ParentInterface = parent;
    relay->InvalidateValues();
    relay->RawValues[mtRState] = 0;
    // Both raw and scaled values start at 0 so the cell opens on the off text.
    relay->Values[mtRState] = 0;
    relay->Link = std::make_unique<TVBTComms>(time);
    relay->Link->VBTAddress = 20;
    relay->Link->PollCmd = CmdRelay(cmd::CRLGS, 1);
    relay->Link->PollAns = cmd::ARLGS;
    relay->Link->NoPortOpen = true;
    TProbe& fan = *relay;
    lists.Sensors.push_back(std::move(relay));

    // The acquisition decodes the read-back answer and reports the sensor to the grid.
    acq = std::make_unique<Acquisition>(time, lists);
    MonitorServices services;
    // Answers polled by the window are decoded by the acquisition, which updates the probe.
    services.handleAnswer = [this](TProbe& s, const QByteArray& a, quint16 code) { acq->HandleAnswer(s, a, code); };
    // What the desk records for the person who switched it.
    QList<QPair<int, bool>> recorded;
    services.relaySwitched = [&recorded](TProbe& s, bool on) { recorded.append({s.Id, on}); };
    window = std::make_unique<SensorMonitorWindow>(lists, time, services);
    // Every sensor the acquisition changes is passed on to the window, so the grid can follow the
    // device.
    acq->AddViewObserver([this](TProbe& s, bool, qint64) { window->SensorChanged(s); });
    ASSERT_EQ(relayStates(), QStringLiteral("0000"));
    QAbstractItemModel* grid = window->grid()->model();
    const QModelIndex cell = grid->index(0, kRelayCol);
    EXPECT_EQ(cell.data().toString(), QStringLiteral("kikapcsolva"));

    ASSERT_TRUE(grid->flags(cell) & Qt::ItemIsEditable);
    // setData on the window's own model takes the same route as a pick in the grid.
    grid->setData(cell, QStringLiteral("bekapcsolva"));
    ASSERT_TRUE(pump([&] { return relayStates() == QStringLiteral("0100"); })) << relayStates().toStdString();
    // On a master, the switch is recorded once with the sensor Id and the new state.
    EXPECT_EQ(recorded, (QList<QPair<int, bool>>{{7, true}}));

    // Read back: the refresh polls the panel and the cell follows the device.
    window->Refresh();
    ASSERT_TRUE(pump([&] {
        // Row updates are posted, so events must be processed for the cell text to catch up.
        QCoreApplication::processEvents();
        return fan.RawValues[mtRState] == 1 && grid->index(0, kRelayCol).data().toString() == QStringLiteral("bekapcsolva");
    })) << fan.RawValues[mtRState];
    // A non-acknowledgement or timeout would have left a line in the memo.
    EXPECT_TRUE(warningPanel().memo().isEmpty()) << "the panel acknowledged the command";
}

} // namespace

namespace {

// The column was fitted before any event held the relay; the names that hold it show whole.
TEST_F(MonitorRelays, TheRelayColumnGrowsToTheNamesOfTheEventsHoldingIt)
{
    TProbe& iface = addInterface(1);
    TProbe& panel = addSensor(1, stRelayPanel, iface, 20, 0);
    panel.RawValues[mtRState] = 0;
    // The window fits the relay column now, while the cell still shows only the off text.
    window = std::make_unique<SensorMonitorWindow>(lists, time);
    panel.RawValues[mtRState] = 1;
    // Two locks make the cell list both event names, a much longer text than the fitted one.
    panel.RelayLocks.insert(QStringLiteral("3"), {3, QString::fromUtf8("Szerverterem túlmelegedés")});
    panel.RelayLocks.insert(QStringLiteral("4"), {4, QString::fromUtf8("Tartalék klíma bekapcsolva tartása")});
    // Tells the window about the change; it fires the relay text signal the window resizes on, and
    // processEvents then delivers the posted row update.
    window->SensorChanged(panel);
    QCoreApplication::processEvents();
    const QString text = window->model().index(0, kRelayCol).data().toString();
    ASSERT_TRUE(text.contains(QString::fromUtf8("Szerverterem túlmelegedés"))) << text.toStdString();
    // Allows an 8-pixel margin beyond the text's width in the grid's font.
    EXPECT_GE(window->grid()->horizontalHeader()->sectionSize(kRelayCol),
              window->grid()->fontMetrics().horizontalAdvance(text) + 8);
}

} // namespace
