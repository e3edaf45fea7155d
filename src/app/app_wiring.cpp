/*
 * Builds the acquisition, the watchdog and the event engine over the shell's time service and
 * probes, then plugs them into the shell's subsystem callbacks and the acquisition's hooks. The
 * shell drives loading, starting and teardown through those callbacks, and each measured sensor
 * flows from the acquisition into the engine's evaluation. The watchdog reads global settings
 * through the data module, and the engine is handed the watchdog. The destructor empties the
 * callbacks first, then destroys the engine, the watchdog and the acquisition in that order.
 */
#include "app_wiring.h"

#include "shell_controller.h"

#include "acquisition/acquisition.h"
#include "platform/snmp_client.h"
#include "events/event_engine.h"
#include "events/watchdog.h"
#include "shell/shell_state.h"
#include "store/data_module.h"

namespace cvx {

AppWiring::AppWiring(TimeService& time, ShellController& shell) : time_(time), shell_(shell)
{
    // Taken once as a raw pointer so the lambdas below can capture it by value instead of going
    // through shell_ each time.
    TfDM* dm = &shell_.DataModule();
    acquisition_ = std::make_unique<Acquisition>(time_, shell_.Probes());
    watchdog_ = std::make_unique<WatchdogDevice>(time_, shell_.Probes(),
                                                 [dm](const QString& key) { return dm->ReadGlobalSetting(key); });
    events_ = std::make_unique<EventEngine>(time_, shell_.Probes(), dm);
    // The engine keeps only a raw pointer to the watchdog, which is why the destructor resets
    // events_ before watchdog_.
    events_->SetWatchdog(watchdog_.get());

    ShellSubsystems& sub = shell_.subsystems();
    sub.reloadEvents = [this] { events_->ReloadEvents(); };
    // Before the probes go: the engine reaches into their relay holds and names.
    sub.destroyEventsAndTasks = [this] {
        events_->FreeAll();
        watchdog_->TearDown();
    };
    sub.setUpWatchdog = [this] { watchdog_->SetUpWatchdog(); };
    sub.evaluateEvents = [this](TProbe& sensor) { events_->EvaluateAll(sensor); };

    sub.createSnmpPoller = [this] { acquisition_->CreateSnmpPoller(); };
    sub.destroySnmpPoller = [this] { acquisition_->DestroySnmpPoller(); };
    // The acquisition gets the main connection and the data module only while the shell state says
    // the database is connected; otherwise both are passed as nullptr before LoadAll runs.
    sub.loadAll = [this, dm] {
        if (shellState().DbConnected)
            acquisition_->SetDatabase(&dm->conMainConnection, dm);
        else
            acquisition_->SetDatabase(nullptr, nullptr);
        acquisition_->LoadAll();
    };
    sub.startAll = [this] { acquisition_->StartAll(); };
    sub.loggerPointersKnown = [this](bool known) { acquisition_->SetLoggerPointersKnown(known); };
    sub.csvLogChanged = [this](QIODevice* device) { acquisition_->SetMeasurementLog(device); };
    sub.notifyViews = [this](TProbe& sensor) { acquisition_->NotifyViews(sensor, false); };
    // The same route as the shell's evaluateEvents callback: every sensor the acquisition measures
    // is evaluated by the engine.
    acquisition_->Hooks.EvaluateEvents = [this](TProbe& sensor) { events_->EvaluateAll(sensor); };
    acquisition_->Hooks.EvaluateLate = [this](TProbe& sensor, const QDateTime& measuredAt) {
        events_->EvaluateLate(sensor, measuredAt);
    };
    acquisition_->Hooks.LateRecordsEnded = [this](TProbe& iface) { events_->LateRecordsEnded(iface); };
    acquisition_->Hooks.PurgeTaskRelayLists = [this] { events_->PurgeTaskRelayLists(); };
}

AppWiring::~AppWiring()
{
    // Every callback captures this, so the shell's callbacks are emptied before any of the objects
    // they call is destroyed.
    shell_.subsystems() = ShellSubsystems{};
    // The engine and the watchdog reach into the probes; the model empties the lists.
    events_.reset();
    watchdog_.reset();
    acquisition_.reset();
}

} // namespace cvx
