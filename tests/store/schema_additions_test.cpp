// The additions after schema version 27, each under its own version key, made by the
// same check that upgrades the base schema, on both engines.

#include "store/db_check.h"
#include "store/schema_additions.h"
#include "store/settings.h"
#include "store_fixture.h"

#include <QRegularExpression>

namespace cvx::test {
namespace {

// Builds a fresh base-schema database per engine without checking it, so each test chooses whether
// CheckDatabase or UpgradeAdditions runs first and what is inserted beforehand.
class Additions : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        CVX_REQUIRE_ENGINE(engine());
        db = std::make_unique<TestDatabase>(engine());
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
    }
    // Opens a new connection for each read, so it sees whatever the preceding check wrote.
    QString setting(const QString& key) { return ReadGlobalSetting(*db->open(), key); }

    std::unique_ptr<TestDatabase> db;
};

// A check of a fresh database writes a 64-character lowercase hex key, legacy peers "0" and link
// auth version "1", leaves DB_Version at 27, and logs the new key.
TEST_P(Additions, ANewInstallationGetsARandomKeyAndAdmitsNoOlderClients)
{
    ASSERT_TRUE(CheckDatabase(db->connectionString()));
    const QString key = setting(InstallationKeySetting);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(key).hasMatch()) << key.toStdString();
    EXPECT_EQ(setting(LegacyPeersSetting), QStringLiteral("0"));
    EXPECT_EQ(setting(LinkAuthVersionKey), QStringLiteral("1"));
    EXPECT_EQ(setting(QStringLiteral("DB_Version")), QStringLiteral("27")) << "the base version is left alone";
    EXPECT_TRUE(log.contains(QStringLiteral("Az adatbázis új telepítési kulcsot kapott")));

    // The next check keeps it; another installation gets another one.
    ASSERT_TRUE(CheckDatabase(db->connectionString()));
    EXPECT_EQ(setting(InstallationKeySetting), key);
    TestDatabase other(engine());
    BuildFresh(other);
    ASSERT_TRUE(CheckDatabase(other.connectionString()));
    // The second database's key, read as bytes, must differ from the first key's Latin-1 bytes.
    EXPECT_NE(ReadInstallationKey(*other.open()), key.toLatin1());
}

// A recorded master host equal to the configured host makes the check write legacy peers "-1"
// instead of "0"; a 64-character key is still written.
TEST_P(Additions, ADatabaseAnOlderMasterRecordedIntoKeepsItsOlderClientsForValues)
{
    db->exec(QStringLiteral("INSERT INTO Global_settings (Cfg_key, cfg_value) VALUES ('Master_apps_IP', '192.0.2.7')"));
    shellState().ConfiguredHost = QStringLiteral("192.0.2.7");
    ASSERT_TRUE(CheckDatabase(db->connectionString()));
    EXPECT_EQ(setting(LegacyPeersSetting), QStringLiteral("-1"));
    EXPECT_EQ(setting(InstallationKeySetting).size(), 64);
}

// Values present before UpgradeAdditions stay as they are, no new-key line is logged, and the link
// auth version is still stored as current.
TEST_P(Additions, WhatTheInstallerSetIsKept)
{
    db->exec(QStringLiteral("INSERT INTO Global_settings (Cfg_key, cfg_value) VALUES ('Installation_key', "
                            "'00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff');"
                            "INSERT INTO Global_settings (Cfg_key, cfg_value) VALUES ('Link_legacy_peers', '-1')"));
    ASSERT_TRUE(UpgradeAdditions(*db->open()));
    EXPECT_EQ(setting(InstallationKeySetting),
              QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"));
    EXPECT_EQ(setting(LegacyPeersSetting), QStringLiteral("-1"));
    EXPECT_EQ(StoredAdditionVersion(*db->open(), LinkAuthVersionKey), CurrentLinkAuthVersion);
    EXPECT_FALSE(log.contains(QStringLiteral("új telepítési kulcsot")));
}

CVX_BOTH_ENGINES(Additions);

} // namespace
} // namespace cvx::test
