/*
 * Builds one instance's networking: master and client links share a socket factory, Qt's when none
 * is given, and the status page and MQTT publisher read the same global settings. SetUpSockets
 * closes everything, then opens either the master's server or the client connection from shell
 * state. The client's hooks are adapted from this object's hooks so each reconnect reads the
 * master's address and key from the shared database.
 */
#include "net/instance_network.h"

#include "net/net_sockets.h"
#include "shell/config_file.h"
#include "shell/shell_state.h"
#include "store/schema_additions.h"
#include "store/settings.h"

namespace cvx {

namespace {

LinkCredentials readCredentials(const std::function<QString(const QString&)>& read)
{
    LinkCredentials c;
    // No reader gives an empty key and no legacy admission.
    if (!read)
        return c;
    // Surrounding whitespace is trimmed so a stored key with a stray space still matches the
    // peer's.
    c.key = read(InstallationKeySetting).trimmed().toLatin1();
    c.admitLegacyPeers = SettingAsBool(read(LegacyPeersSetting), false);
    return c;
}

TClientLink::Hooks clientHooks(const InstanceNetwork::Hooks& h)
{
    TClientLink::Hooks c;
    if (h.readGlobalSetting) {
        auto read = h.readGlobalSetting;
        auto holder = h.readLeaseHolder;
        c.readMasterHost = [read, holder] {
            // The lease names the master that records now, even before it registered.
            const QString leased = holder ? holder() : QString();
            return leased.isEmpty() ? read(QStringLiteral("Master_apps_IP")) : leased;
        };
        // Without readGlobalSetting neither hook is set, so the client keeps the stored host and
        // the SetCredentials values.
        c.readCredentials = [read] { return readCredentials(read); };
    }
    c.currentUser = h.currentUser;
    c.restartOrdered = h.restartOrdered;
    c.answerAwaited = h.answerAwaited;
    c.answerArrived = h.answerArrived;
    return c;
}

} // namespace

InstanceNetwork::InstanceNetwork(TimeService& time, ProbeLists& probes, Hooks hooks, NetAcquisitionHooks acquisition,
                                 NetSockets* sockets, TWebStatus::ServerFactory httpServers)
    : hooks_(std::move(hooks)),
      master_(time, probes, sockets ? *sockets : qtNetSockets(), acquisition),
      client_(time, probes, sockets ? *sockets : qtNetSockets(), acquisition, clientHooks(hooks_)),
      web_(time, probes, hooks_.readGlobalSetting, std::move(httpServers)),
      mqtt_(time, probes, hooks_.readGlobalSetting)
{
}

InstanceNetwork::~InstanceNetwork() = default;

void InstanceNetwork::setAcquisitionHooks(const NetAcquisitionHooks& hooks)
{
    master_.setHooks(hooks);
    client_.setAcquisitionHooks(hooks);
}

void InstanceNetwork::SetUpSockets()
{
    // Closing first means a switch between modes never leaves both master and client open.
    CloseSockets();
    const ShellState& s = shellState();
    const quint16 port = quint16(s.TCPIP_PORT);
    master_.ListenAddress = ReadListenAddress();
    if (s.MasterMode) {
        // The master's credentials are read once here; the client reads its own at each connection
        // attempt.
        master_.SetCredentials(readCredentials(hooks_.readGlobalSetting));
        master_.Open(port);
    }
    else if (s.DbConnected)
        client_.Open(s.RegisteredMasterHost, port);
}

void InstanceNetwork::SendRestartToClients() { master_.SendRestartToClients(); }

void InstanceNetwork::CloseSockets()
{
    master_.Close();
    client_.Close();
}

bool InstanceNetwork::ClientConnected() const { return client_.Connected(); }
void InstanceNetwork::SetUpWebServer()
{
    // The installation's outside interfaces, both set up from the shared settings.
    web_.ListenAddress = ReadListenAddress();
    web_.SetUpWebServer();
    mqtt_.SetUp();
}
void InstanceNetwork::ArmPush() { master_.ArmPush(); }

} // namespace cvx
