// The interface and sensor settings model on a local database: type defaults, the
// refusals, new rows with their runtime objects, held edits and the save, sorting, the
// client's read-only view, the visibility rules and the SNMP identifier.

#include "probe_settings_fixture.h"
#include "text_order_cases.h"

#include "acquisition/snmp_poller.h"
#include "platform/snmp_client.h"
#include "ui/models/change_approval.h"

#include <QAbstractItemModelTester>
#include <QFile>

using namespace cvx;
using namespace cvx::test;

namespace {

// Before each test, seeds interface 1 'room' (server 2, protocol 1, port 1001, address 1) and
// interface 2 'cellar' (server 6, protocol 4, port 1, address 249). It also seeds sensors 10 and
// 11 of types 4 and 5 on interface 1, and sensor 12 of type 8 on interface 2. Tests call open
// themselves, after inserting any extra rows.
class ProbeSettingsTest : public ::testing::Test, public ProbeSettingsFixture {
protected:
    void SetUp() override
    {
        addInterface(1, QStringLiteral("room"));
        addInterface(2, QStringLiteral("cellar"), 6, 4, 1, 249);
        addSensor(10, 1, 5);
        addSensor(11, 1, 6, 5);
        addSensor(12, 2, 7, 8);
    }
    // Reads the stored row directly, so held edits in the model stay invisible here until Save
    // writes them.
    QVariant dbIface(int id, const QString& field)
    {
        return scalar(QStringLiteral("SELECT %1 FROM Probe_type WHERE Probe_type_id=%2").arg(field).arg(id));
    }
};

// The state expected on interface 9 after ChooseInterfaceType(type).
struct TypeCase {
    int type;
    int port;
    bool loggerDefaults; // protocol 4, address 249, Last_Rec and Pending_queries emptied
    // Whether the serial page shows; relay lines are expected enabled exactly when it does.
    bool serialPage;
};

// Lets gtest name a failing case by its type number.
void PrintTo(const TypeCase& c, std::ostream* os) { *os << "type " << c.type; }

class InterfaceTypeDefaults : public ProbeSettingsTest, public ::testing::WithParamInterface<TypeCase> {};

// Interface 9 starts as server 7, port 5555, protocol 1, address 1, Last_Rec 'x' and
// Pending_queries 'q'. Type 6 then gives port 1, protocol 4, address 249 and both texts emptied.
// Type 2 gives port 1001 and keeps protocol 1, address 1 and both texts.
TEST_P(InterfaceTypeDefaults, SetThePortAndForLoggersTheProtocolAddressAndRecordText)
{
    addInterface(9, QStringLiteral("spare"), 7, 1, 5555); // a type none of the cases has
    open();
    const TypeCase c = GetParam();
    model->SelectInterface(model->Interfaces().RowOfKey(9));
    model->ChooseInterfaceType(c.type);
    HeldTable& t = model->Interfaces();
    EXPECT_EQ(t.CurrentValue(QStringLiteral("Port")).toInt(), c.port);
    EXPECT_EQ(t.CurrentValue(QStringLiteral("Protocol_type_code")).toInt(), c.loggerDefaults ? 4 : 1);
    EXPECT_EQ(t.CurrentValue(QStringLiteral("Probe_type_address")).toInt(), c.loggerDefaults ? 249 : 1);
    EXPECT_EQ(t.CurrentValue(QStringLiteral("Last_Rec")).toString().trimmed(), c.loggerDefaults ? "" : "x");
    EXPECT_EQ(t.CurrentValue(QStringLiteral("Pending_queries")).toString(), c.loggerDefaults ? "" : "q");
    EXPECT_EQ(model->IView().vbtAddressVisible, c.loggerDefaults);
    EXPECT_EQ(model->IView().serialPage, c.serialPage);
    EXPECT_EQ(model->IView().relayLinesEnabled, c.serialPage);
    EXPECT_TRUE(model->SaveEnabled());
    // Held: the database still has the old row.
    EXPECT_EQ(dbIface(9, QStringLiteral("Port")).toInt(), 5555);
    EXPECT_EQ(dbIface(9, QStringLiteral("Server_type_code")).toInt(), 7);
}

// Interface 9 is already type 6 but has port 3 and address 12 instead of the type's 1 and 249.
// Choosing 6 again must neither overwrite them nor mark the row changed.
TEST_F(ProbeSettingsTest, ChoosingTheTypeAnInterfaceAlreadyHasChangesNothing)
{
    addInterface(9, QStringLiteral("logger"), 6, 4, 3, 12); // a saved port and address of its own
    open();
    HeldTable& t = model->Interfaces();
    model->SelectInterface(t.RowOfKey(9));
    model->ChooseInterfaceType(6);
    EXPECT_EQ(t.CurrentValue(QStringLiteral("Port")).toInt(), 3);
    EXPECT_EQ(t.CurrentValue(QStringLiteral("Probe_type_address")).toInt(), 12);
    EXPECT_EQ(t.CurrentValue(QStringLiteral("Last_Rec")).toString().trimmed(), "x") << "the logger's place kept";
    EXPECT_FALSE(model->SaveEnabled()) << "nothing to save";
    // A new interface's empty port still gets its type's default.
    exec(QStringLiteral("UPDATE Probe_type SET Port = NULL WHERE Probe_type_id = 9"));
    // Reopening builds the model from the database, so the held row starts with the NULL port. The
    // port then gets type 6's 1 while the stored address 12 stays, and filling the port counts as
    // an edit.
    open();
    HeldTable& reopened = model->Interfaces();
    model->SelectInterface(reopened.RowOfKey(9));
    model->ChooseInterfaceType(6);
    EXPECT_EQ(reopened.CurrentValue(QStringLiteral("Port")).toInt(), 1);
    EXPECT_EQ(reopened.CurrentValue(QStringLiteral("Probe_type_address")).toInt(), 12);
    EXPECT_TRUE(model->SaveEnabled());
}

// Types 6 and 3 take the logger defaults; 6 and 4 show the serial page and default to port 1, the
// others to 1001. The generator names the tests Type6, Type3 and so on.
INSTANTIATE_TEST_SUITE_P(Types, InterfaceTypeDefaults,
                         ::testing::Values(TypeCase{6, 1, true, true}, TypeCase{3, 1001, true, false},
                                           TypeCase{4, 1, false, true}, TypeCase{2, 1001, false, false},
                                           TypeCase{1, 1001, false, false}, TypeCase{5, 1001, false, false}),
                         [](const auto& info) { return "Type" + std::to_string(info.param.type); });

// Interface 1 starts at port 1001, address 1. After port 4001 and address 7 are typed, type 6
// fills only protocol 4, and a later type 1 still leaves 4001. Interface 2 has nothing typed, so
// type 1 replaces its port 1 with 1001. A single Save writes the held edits of both rows.
TEST_F(ProbeSettingsTest, ATypeChosenAfterTypingKeepsWhatWasTypedAndFillsTheRest)
{
    open();
    HeldTable& t = model->Interfaces();
    model->SelectInterface(t.RowOfKey(1));
    model->EditInterface(QStringLiteral("Port"), 4001);
    model->EditInterface(QStringLiteral("Probe_type_address"), 7);
    model->ChooseInterfaceType(6);
    EXPECT_EQ(t.CurrentValue(QStringLiteral("Server_type_code")).toInt(), 6);
    EXPECT_EQ(t.CurrentValue(QStringLiteral("Port")).toInt(), 4001) << "typed";
    EXPECT_EQ(t.CurrentValue(QStringLiteral("Probe_type_address")).toInt(), 7) << "typed";
    EXPECT_EQ(t.CurrentValue(QStringLiteral("Protocol_type_code")).toInt(), 4) << "not typed: the default";
    model->ChooseInterfaceType(1);
    EXPECT_EQ(t.CurrentValue(QStringLiteral("Port")).toInt(), 4001) << "still as typed";
    // Nothing typed into the other interface: its type's defaults fill it.
    model->SelectInterface(t.RowOfKey(2));
    model->ChooseInterfaceType(1);
    EXPECT_EQ(t.CurrentValue(QStringLiteral("Port")).toInt(), 1001);
    model->Save();
    EXPECT_EQ(dbIface(1, QStringLiteral("Server_type_code")).toInt(), 1);
    EXPECT_EQ(dbIface(1, QStringLiteral("Port")).toInt(), 4001);
    EXPECT_EQ(dbIface(1, QStringLiteral("Probe_type_address")).toInt(), 7);
    EXPECT_EQ(dbIface(2, QStringLiteral("Server_type_code")).toInt(), 1);
    EXPECT_EQ(dbIface(2, QStringLiteral("Port")).toInt(), 1001);
}

// Interface 1 is protocol 1 on server 2, so the interval shows until protocol 2 is chosen.
// Interface 2 (server 6, protocol 4) hides it anyway, and shows the VBT address and its device
// group on the Vbt page with the parameter panel disabled.
TEST_F(ProbeSettingsTest, ProtocolTwoHidesTheIntervalAndALoggerInterfaceHidesItToo)
{
    open();
    model->SelectInterface(model->Interfaces().RowOfKey(1));
    EXPECT_TRUE(model->IView().intervalVisible);
    model->ChooseProtocol(2);
    EXPECT_FALSE(model->IView().intervalVisible);
    model->ChooseProtocol(1);
    EXPECT_TRUE(model->IView().intervalVisible);
    model->SelectInterface(model->Interfaces().RowOfKey(2)); // type 6
    EXPECT_FALSE(model->IView().intervalVisible);
    EXPECT_TRUE(model->IView().vbtAddressVisible);
    EXPECT_TRUE(model->IView().deviceGroupVisible);
    EXPECT_EQ(model->IView().devicePage, ProbeSettingsModel::DevicePage::Vbt);
    EXPECT_FALSE(model->IView().paramPanelEnabled);
}

// Sensor 12 (type 8) shows the relay number and no device group; sensor 10 shows the group
// instead. OtherSensors leaves out the selected sensor, here giving 11 and 12. The message is
// expected before type 13 is chosen because choosing it raises the message; type 13 also shows the
// relay number again and hides the DAC field.
TEST_F(ProbeSettingsTest, SensorTypeRulesRelayNumberDacPanelDeviceGroupAndTheType13Reminder)
{
    open();
    model->SelectSensor(model->Sensors().RowOfKey(12));
    EXPECT_TRUE(model->SView().relayNumberVisible);
    EXPECT_FALSE(model->SView().deviceGroupVisible); // a relay panel
    model->SelectSensor(model->Sensors().RowOfKey(10));
    EXPECT_FALSE(model->SView().relayNumberVisible);
    EXPECT_TRUE(model->SView().deviceGroupVisible); // type 4 on a VBT interface, in use
    model->ChooseSensorType(14);
    EXPECT_TRUE(model->SView().dacVisible);
    QList<int> others;
    for (const auto& [id, name] : model->OtherSensors())
        others << id;
    EXPECT_EQ(others, (QList<int>{11, 12}));
    dialogs.expectMessage(QStringLiteral("Ne felejtse el a csatolót soros portira állítani"));
    model->ChooseSensorType(13);
    EXPECT_TRUE(model->SView().relayNumberVisible);
    EXPECT_FALSE(model->SView().dacVisible);
}

// One delete the model must refuse: which rows to seed, whether to delete an interface or the
// current sensor, and the refusal text expected.
struct RefusalCase {
    const char* name;
    bool onlyOneInterface;
    bool onlyOneSensor;
    bool deleteInterface;
    bool unloadedSensorRow; // the interface's sensor row exists but its object is not loaded
    const char* message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// An empty SetUp skips the shared seed, so each case inserts exactly the rows it needs.
class DeleteRefusals : public ProbeSettingsTest, public ::testing::WithParamInterface<RefusalCase> {
protected:
    void SetUp() override {}
};

TEST_P(DeleteRefusals, AreRefusedWithTheirMessageAndChangeNothing)
{
    const RefusalCase c = GetParam();
    addInterface(1, QStringLiteral("room"));
    if (!c.onlyOneInterface)
        addInterface(2, QStringLiteral("cellar"));
    addSensor(10, 1, 5);
    if (!c.onlyOneSensor)
        addSensor(11, 1, 6);
    if (c.unloadedSensorRow)
        addSensor(20, 2, 9, 4, false);
    open();
    if (c.unloadedSensorRow)
        exec(QStringLiteral("UPDATE Probe SET Probe_type_id=2 WHERE Probe_id=11"));
    // Counts taken before the attempt; a refusal must leave them, the table rows and
    // SettingsChanged unchanged.
    const int ifaces = int(lists.Interfaces.size()), sensors = int(lists.Sensors.size());
    // Only the case with two interfaces and two sensors asks for confirmation before refusing; the
    // single-row cases refuse straight away.
    if (!c.onlyOneInterface && !c.onlyOneSensor)
        dialogs.expectQuestion(QStringLiteral("Biztosan törli a csatolót?"), mrYes);
    dialogs.expectMessage(QString::fromUtf8(c.message));
    if (c.deleteInterface) {
        model->SelectInterface(model->Interfaces().RowOfKey(c.onlyOneInterface ? 1 : 2));
        model->DeleteInterface();
    } else {
        // With no SelectSensor, the delete acts on the sensor the model holds as current after
        // open.
        model->DeleteSensor();
    }
    dialogs.verify();
    EXPECT_EQ(int(lists.Interfaces.size()), ifaces);
    EXPECT_EQ(int(lists.Sensors.size()), sensors);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM Probe_type")).toInt(), model->Interfaces().RowCount());
    EXPECT_FALSE(model->SettingsChanged);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteRefusals,
    ::testing::Values(RefusalCase{"OnlyInterface", true, false, true, false, "Legalább egy csatolót"},
                      RefusalCase{"OnlySensor", false, true, false, false, "Legalább egy szenzort"},
                      RefusalCase{"InterfaceWithSensors", false, false, true, true, "Nem törölhet egy csatolót"}),
    [](const auto& info) { return std::string(info.param.name); });

// The seeded ids are 1 and 2, so a key above 2 shows a new id. The names come from the Hungarian
// catalogue, and the runtime objects exist right after creation, before any Save.
TEST_F(ProbeSettingsTest, ANewInterfaceAndANewSensorGetTheirNamesTheFirstInterfaceAndRuntimeObjects)
{
    open();
    const int monitorBefore = monitorRebuilds;
    model->NewInterface();
    EXPECT_TRUE(model->SettingsChanged);
    const int newIface = model->Interfaces().CurrentKey();
    EXPECT_GT(newIface, 2);
    EXPECT_EQ(model->Interfaces().CurrentValue(QStringLiteral("Probe_type_name")).toString(), "Új csatoló");
    ASSERT_NE(lists.FindInterface(newIface), nullptr);
    EXPECT_EQ(lists.FindInterface(newIface)->Name, "Új csatoló");

    model->NewSensor();
    const int newSensor = model->Sensors().CurrentKey();
    EXPECT_EQ(model->Sensors().CurrentValue(QStringLiteral("Probe_name")).toString(), "Új szenzor");
    // The interface the database lists first.
    EXPECT_EQ(model->Sensors().CurrentValue(QStringLiteral("Probe_type_id")).toInt(),
              scalar(QStringLiteral("SELECT Probe_type_id FROM Probe_type")).toInt());
    ASSERT_NE(lists.FindSensor(newSensor), nullptr);
    // Adding rows asks for a monitor rebuild through the context callback.
    EXPECT_GT(monitorRebuilds, monitorBefore);
}

// Registers a catalogue under id 4242 whose new-row labels hold apostrophes, a parenthesis, a
// statement separator and a comment marker. This checks that creating rows passes such labels to
// the database as plain text.
TEST_F(ProbeSettingsTest, TranslatedTextsWithApostrophesReachTheDatabaseIntact)
{
    QFile f(home.file(QStringLiteral("test.lng")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Language]\nId=4242\nName=Test\n[Messages]\nlabNewIntf=O'Brien's bridge\n"
            "labNewSensor=Rack 'A'); DROP TABLE Probe; --\n");
    f.close();
    ASSERT_TRUE(Catalogue::instance().registerLanguageFile(f.fileName()));
    ASSERT_TRUE(Catalogue::instance().select(4242));
    open();
    model->NewInterface();
    model->NewSensor();
    // The catalogue is restored right after the rows are created, before any check runs.
    Catalogue::instance().select(Catalogue::Hungarian);
    Catalogue::instance().clearRegistered();
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM Probe_type WHERE Probe_type_name='O''Brien''s bridge'"))
                  .toInt(),
              1);
    // Three seeded sensors plus the new one: the Probe table still exists and received exactly one
    // insert.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM Probe")).toInt(), 4);
    // An edited name with an apostrophe is saved as typed.
    model->EditSensor(QStringLiteral("Probe_name"), QStringLiteral("Joe's fridge"));
    model->Save();
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM Probe WHERE Probe_name='Joe''s fridge'")).toInt(), 1);
}

// Both edits stay held, and the database and loaded objects still show 's10' until Save. Save
// writes both tables, reloads the objects and keeps rows 10 and 1 current.
TEST_F(ProbeSettingsTest, EditsAreHeldUntilSavedAndTheSaveReloadsEveryObject)
{
    open();
    model->SelectSensor(model->Sensors().RowOfKey(10));
    model->EditSensor(QStringLiteral("Probe_name"), QStringLiteral("rack 1"));
    model->SelectInterface(model->Interfaces().RowOfKey(1));
    model->EditInterface(QStringLiteral("Probe_type_name"), QStringLiteral("big room"));
    EXPECT_TRUE(model->SaveEnabled());
    EXPECT_EQ(scalar(QStringLiteral("SELECT Probe_name FROM Probe WHERE Probe_id=10")).toString(), "s10");
    EXPECT_EQ(lists.FindSensor(10)->Name, "s10");
    model->Save();
    EXPECT_FALSE(model->SaveEnabled());
    EXPECT_TRUE(model->SettingsChanged);
    EXPECT_EQ(scalar(QStringLiteral("SELECT Probe_name FROM Probe WHERE Probe_id=10")).toString(), "rack 1");
    EXPECT_EQ(lists.FindSensor(10)->Name, "rack 1");
    EXPECT_EQ(lists.FindInterface(1)->Name, "big room");
    EXPECT_EQ(model->Sensors().CurrentKey(), 10);
    EXPECT_EQ(model->Interfaces().CurrentKey(), 1);
}

TEST_F(ProbeSettingsTest, LeavingAsksToSaveAndNoDiscardsBothTables)
{
    open();
    // One sensor edit and one interface edit are held on the current rows; answering No clears
    // both without writing.
    model->EditSensor(QStringLiteral("Probe_name"), QStringLiteral("changed"));
    model->EditInterface(QStringLiteral("IP"), QStringLiteral("10.0.0.9"));
    dialogs.expectQuestion(QStringLiteral("Menti a változtatásokat?"), mrNo);
    model->Leave();
    EXPECT_FALSE(model->Sensors().HasEdits());
    EXPECT_FALSE(model->Interfaces().HasEdits());
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM Probe WHERE Probe_name='changed'")).toInt(), 0);
}

TEST_F(ProbeSettingsTest, LeavingWithYesSaves)
{
    open();
    model->EditSensor(QStringLiteral("Probe_name"), QStringLiteral("kept"));
    dialogs.expectQuestion(QStringLiteral("Menti a változtatásokat?"), mrYes);
    model->Leave();
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM Probe WHERE Probe_name='kept'")).toInt(), 1);
}

TEST_F(ProbeSettingsTest, AYesWhoseSaveDidNotHappenKeepsTheWindowWithItsEdits)
{
    open();
    // With '-1' stored under ReasonRequiredKey, the save consults the change asker, which
    // declines, so a Yes answer saves nothing.
    exec(QStringLiteral("INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES ('%1', '-1')").arg(ReasonRequiredKey));
    SetChangeAsker([](const ChangeQuestion&, ChangeAnswer&) { return false; }); // the reason cancelled
    // The deleter resets the change asker to empty when the test's scope ends, whichever way the
    // test leaves it.
    const std::shared_ptr<void> noAsker(nullptr, [](void*) { SetChangeAsker({}); });
    model->EditSensor(QStringLiteral("Probe_name"), QStringLiteral("kept"));
    dialogs.expectQuestion(QStringLiteral("Menti a változtatásokat?"), mrYes);
    // Leave returns false while the window must stay open, and true once it may close.
    EXPECT_FALSE(model->Leave());
    EXPECT_TRUE(model->Sensors().HasEdits());
    EXPECT_TRUE(model->SaveEnabled());
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM Probe WHERE Probe_name='kept'")).toInt(), 0);
    // Leaving without saving is still a click away.
    dialogs.expectQuestion(QStringLiteral("Menti a változtatásokat?"), mrNo);
    EXPECT_TRUE(model->Leave());
    EXPECT_FALSE(model->Sensors().HasEdits());
}

// Sensor 11 first gets a measurement, so the delete must remove its Measure rows, its Probe row,
// its loaded object and its model row.
TEST_F(ProbeSettingsTest, DeletingASensorRemovesItsMeasurementsRowAndObject)
{
    open();
    exec(QStringLiteral("INSERT INTO Measure (Probe_id, Measure_type_code, Measure_value, Measure_datetime) VALUES "
                        "(11, 1, '21,5', '2024-01-01 00:00:00')"));
    model->SelectSensor(model->Sensors().RowOfKey(11));
    dialogs.expectQuestion(QStringLiteral("Biztosan törli a szenzort?"), mrYes);
    model->DeleteSensor();
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM Measure WHERE Probe_id=11")).toInt(), 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM Probe WHERE Probe_id=11")).toInt(), 0);
    EXPECT_EQ(lists.FindSensor(11), nullptr);
    EXPECT_EQ(model->Sensors().RowOfKey(11), -1);
    EXPECT_TRUE(model->SettingsChanged);
}

// Answering No keeps all three seeded sensor objects.
TEST_F(ProbeSettingsTest, AnswerNoKeepsTheSensor)
{
    open();
    dialogs.expectQuestion(QStringLiteral("Biztosan törli a szenzort?"), mrNo);
    model->DeleteSensor();
    EXPECT_EQ(lists.Sensors.size(), 3u);
}

// Interface 3 has no sensors, so its delete is allowed and the two seeded rows remain.
TEST_F(ProbeSettingsTest, DeletingAnEmptyInterfaceFreesItsObject)
{
    addInterface(3, QStringLiteral("spare"));
    open();
    ASSERT_NE(lists.FindInterface(3), nullptr);
    model->SelectInterface(model->Interfaces().RowOfKey(3));
    dialogs.expectQuestion(QStringLiteral("Biztosan törli a csatolót?"), mrYes);
    model->DeleteInterface();
    EXPECT_EQ(lists.FindInterface(3), nullptr);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM Probe_type")).toInt(), 2);
    EXPECT_TRUE(model->SettingsChanged);
}

// The tester checks the list model's signals and indexes while it re-sorts. Column 1 sorts by
// name, first ascending with 'cellar' on top, then descending with 'room' on top. Switching to
// column 0 starts again ascending by id.
TEST_F(ProbeSettingsTest, ColumnTitlesSortAscendingThenToggle)
{
    open();
    QAbstractItemModelTester tester(&model->InterfaceList());
    model->SortInterfaces(1); // name
    EXPECT_EQ(model->Interfaces().SortOrder(), "Probe_type_name ASC");
    EXPECT_EQ(model->InterfaceList().data(model->InterfaceList().index(0, 1), Qt::DisplayRole).toString(), "cellar");
    model->SortInterfaces(1);
    EXPECT_EQ(model->Interfaces().SortOrder(), "Probe_type_name DESC");
    EXPECT_EQ(model->InterfaceList().data(model->InterfaceList().index(0, 1), Qt::DisplayRole).toString(), "room");
    model->SortInterfaces(1);
    EXPECT_EQ(model->Interfaces().SortOrder(), "Probe_type_name ASC");
    model->SortInterfaces(0);
    EXPECT_EQ(model->Interfaces().SortOrder(), "Probe_type_id ASC");
}

class InterfaceListTextOrder : public ProbeSettingsTest, public ::testing::WithParamInterface<TextOrderCase> {};

// Names are inserted with ids from 20, past the seeded 1 and 2. InterfaceLanguage selects the
// case's language before sorting. The shown column goes through OnlyTextOrderNames before it is
// compared with the expected order.
TEST_P(InterfaceListTextOrder, NamesSortByTheLettersOfTheInterfaceLanguage)
{
    int id = 20;
    for (const QString& name : TextOrderNames())
        addInterface(id++, name);
    open();
    InterfaceLanguage language(GetParam().languageId);
    ASSERT_TRUE(language.selected());
    model->SortInterfaces(1); // name
    QStringList shown;
    for (int r = 0; r < model->InterfaceList().rowCount(); ++r)
        shown << model->InterfaceList().data(model->InterfaceList().index(r, 1), Qt::DisplayRole).toString();
    EXPECT_EQ(OnlyTextOrderNames(shown), GetParam().order);
}

INSTANTIATE_TEST_SUITE_P(Languages, InterfaceListTextOrder, ::testing::ValuesIn(TextOrderCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Interface 1 holds sensors 10 and 11 and interface 2 only sensor 12; column 3 shows the in-use
// flag as a yes/no word.
TEST_F(ProbeSettingsTest, TheInterfaceSensorListFollowsTheInterfaceAndShowsYesNo)
{
    open();
    QAbstractItemModelTester tester(&model->InterfaceSensorList());
    model->SelectInterface(model->Interfaces().RowOfKey(1));
    ASSERT_EQ(model->InterfaceSensorList().rowCount(), 2);
    EXPECT_EQ(model->InterfaceSensorList().data(model->InterfaceSensorList().index(0, 3), Qt::DisplayRole).toString(),
              "Igen");
    model->SelectInterface(model->Interfaces().RowOfKey(2));
    EXPECT_EQ(model->InterfaceSensorList().rowCount(), 1);
}

// With master mode off before open, the edit, type choice and new rows are all ignored: no held
// edits, nothing to save and still two interfaces. Interface 2 is server 6 with protocol 4, so it
// shows no device group, and the interval field is disabled.
TEST_F(ProbeSettingsTest, AClientShowsButChangesNothing)
{
    shellState().MasterMode = false;
    open();
    model->EditSensor(QStringLiteral("Probe_name"), QStringLiteral("x"));
    model->ChooseInterfaceType(6);
    model->NewInterface();
    model->NewSensor();
    EXPECT_FALSE(model->SaveEnabled());
    EXPECT_FALSE(model->Sensors().HasEdits());
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM Probe_type")).toInt(), 2);
    model->SelectInterface(model->Interfaces().RowOfKey(2));
    EXPECT_FALSE(model->IView().deviceGroupVisible); // a logger, not SNMP
    EXPECT_FALSE(model->IView().intervalEnabled);
    model->SelectSensor(model->Sensors().RowOfKey(10));
    EXPECT_FALSE(model->SView().deviceGroupVisible);
}

TEST_F(ProbeSettingsTest, AClientSeesTheDeviceGroupOfAnSnmpInterface)
{
    shellState().MasterMode = false;
    // Protocol 3 makes interface 3 an SNMP interface, whose device group and Snmp page show even
    // for a client.
    addInterface(3, QStringLiteral("agent"), 2, 3);
    open();
    model->SelectInterface(model->Interfaces().RowOfKey(3));
    EXPECT_TRUE(model->IView().deviceGroupVisible);
    EXPECT_EQ(model->IView().devicePage, ProbeSettingsModel::DevicePage::Snmp);
}

TEST_F(ProbeSettingsTest, TheSnmpIdentifierIsStoredAndHandedToThePoller)
{
    open();
    acq->CreateSnmpPoller();
    ASSERT_NE(acq->SnmpPoller(), nullptr);
    // The identifier contains an apostrophe, so the test sees it stored, read back and passed to
    // the poller unchanged; ShowInterface rereads it into the view.
    model->SetSnmpOidText(QStringLiteral("1.3.6.1.4.1.99'9"));
    model->SaveSnmpOid();
    EXPECT_EQ(dm->ReadGlobalSetting(QStringLiteral("SNMP_OID")), "1.3.6.1.4.1.99'9");
    EXPECT_EQ(acq->SnmpPoller()->OidPrefix, "1.3.6.1.4.1.99'9");
    model->ShowInterface();
    EXPECT_EQ(model->IView().snmpOid, "1.3.6.1.4.1.99'9");
    acq->DestroySnmpPoller();
}

TEST_F(ProbeSettingsTest, TheSaveButtonsStayOffWhileOnlyUntrackedFieldsChange)
{
    open();
    // Edits to Graph_shift and Relekezeles do not enable saving; an edit to Probe_address does.
    model->EditSensor(QStringLiteral("Graph_shift"), 4);
    model->EditInterface(QStringLiteral("Relekezeles"), 1);
    EXPECT_FALSE(model->SaveEnabled());
    model->EditSensor(QStringLiteral("Probe_address"), 9);
    EXPECT_TRUE(model->SaveEnabled());
}

} // namespace

namespace {

// The same steps on the local file and on PostgreSQL (lower-case column names, small
// integers for the flags, sequences for the new ids).
class ProbeSettingsEngines : public ::testing::TestWithParam<DbEngine> {};

TEST_P(ProbeSettingsEngines, NewEditSaveAndDeleteKeepTheDatabaseAndTheObjectsInStep)
{
    CVX_REQUIRE_ENGINE(GetParam());
    // Passing {} starts the clock at a null QDateTime instead of the default date. The seed
    // matches ProbeSettingsTest without sensor 12, plus one measurement for sensor 11.
    ProbeSettingsFixture f({}, GetParam());
    f.addInterface(1, QStringLiteral("room"));
    f.addInterface(2, QStringLiteral("cellar"), 6, 4, 1, 249);
    f.addSensor(10, 1, 5);
    f.addSensor(11, 1, 6, 5);
    f.exec(QStringLiteral("INSERT INTO Measure (Probe_id, Measure_type_code, Measure_value, Measure_datetime) "
                          "VALUES (11, 1, '2150', '2024-01-01 00:00:00')"));
    f.open();
    ProbeSettingsModel& m = *f.model;

    // The new interface is renamed with an apostrophe, set unused and given type 6, so the save
    // should store port 1, protocol 4 and address 249. The new sensor is moved onto it and marked
    // used.
    m.NewInterface();
    const int iface = m.Interfaces().CurrentKey();
    ASSERT_GT(iface, 2);
    m.EditInterface(QStringLiteral("Probe_type_name"), QStringLiteral("O'Brien's bridge"));
    m.EditInterface(QStringLiteral("Is_used"), 0);
    m.ChooseInterfaceType(6);
    m.NewSensor();
    const int sensor = m.Sensors().CurrentKey();
    ASSERT_GT(sensor, 11);
    m.EditSensor(QStringLiteral("Probe_name"), QStringLiteral("Joe's fridge"));
    m.EditSensor(QStringLiteral("Probe_type_id"), iface);
    m.EditSensor(QStringLiteral("Probe_is_used"), 1);
    m.Save();
    const auto ifaceValue = [&](const char* field) {
        return f.scalar(QStringLiteral("SELECT %1 FROM Probe_type WHERE Probe_type_id=%2")
                            .arg(QString::fromLatin1(field))
                            .arg(iface));
    };
    EXPECT_EQ(ifaceValue("Probe_type_name").toString(), "O'Brien's bridge");
    EXPECT_EQ(ifaceValue("Server_type_code").toInt(), 6);
    EXPECT_EQ(ifaceValue("Port").toInt(), 1);
    EXPECT_EQ(ifaceValue("Protocol_type_code").toInt(), 4);
    EXPECT_EQ(ifaceValue("Probe_type_address").toInt(), 249);
    EXPECT_EQ(ifaceValue("Is_used").toInt(), 0);
    EXPECT_EQ(f.scalar(QStringLiteral("SELECT Probe_type_id FROM Probe WHERE Probe_name='Joe''s fridge'")).toInt(),
              iface);
    ASSERT_NE(f.lists.FindSensor(sensor), nullptr);
    // After Save, the reloaded sensor object points at the reloaded interface object.
    EXPECT_EQ(f.lists.FindSensor(sensor)->ParentInterface, f.lists.FindInterface(iface));
    EXPECT_EQ(f.lists.FindInterface(iface)->Name, "O'Brien's bridge");

    // Two clicks on column 1 sort sensors by name descending, which puts s11 ahead of s10 and the
    // renamed new sensor.
    m.SortSensors(1);
    m.SortSensors(1);
    EXPECT_EQ(m.SensorList().data(m.SensorList().index(0, 1), Qt::DisplayRole).toString(), "s11");

    m.SelectSensor(m.Sensors().RowOfKey(11));
    f.dialogs.expectQuestion(QStringLiteral("Biztosan törli a szenzort?"), mrYes);
    m.DeleteSensor();
    EXPECT_EQ(f.scalar(QStringLiteral("SELECT COUNT(*) FROM Measure WHERE Probe_id=11")).toInt(), 0);
    // The new interface has a sensor: refused until the sensor goes.
    m.SelectInterface(m.Interfaces().RowOfKey(iface));
    // Unlike the single-interface refusal, this asks for confirmation first, then refuses because
    // a sensor remains.
    f.dialogs.expectQuestion(QStringLiteral("Biztosan törli a csatolót?"), mrYes);
    f.dialogs.expectMessage(QStringLiteral("Nem törölhet egy csatolót"));
    m.DeleteInterface();
    m.SelectSensor(m.Sensors().RowOfKey(sensor));
    f.dialogs.expectQuestion(QStringLiteral("Biztosan törli a szenzort?"), mrYes);
    m.DeleteSensor();
    m.SelectInterface(m.Interfaces().RowOfKey(iface));
    f.dialogs.expectQuestion(QStringLiteral("Biztosan törli a csatolót?"), mrYes);
    m.DeleteInterface();
    f.dialogs.verify();
    EXPECT_EQ(f.lists.FindInterface(iface), nullptr);
    EXPECT_EQ(f.lists.FindSensor(sensor), nullptr);
    // What remains is the two seeded interfaces and sensor 10.
    EXPECT_EQ(f.scalar(QStringLiteral("SELECT COUNT(*) FROM Probe_type")).toInt(), 2);
    EXPECT_EQ(f.scalar(QStringLiteral("SELECT COUNT(*) FROM Probe")).toInt(), 1);
}

// Runs once per engine, each test named by EngineName.
INSTANTIATE_TEST_SUITE_P(Engines, ProbeSettingsEngines,
                         ::testing::Values(DbEngine::LocalFile, DbEngine::PostgreSql),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

} // namespace
