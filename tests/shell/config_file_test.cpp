/*
 * Tests of reading the program's ini file inside a temporary home. On a first start with no file,
 * every default key is written back into the file. A bad value is replaced by its default and
 * rewritten. Numbered interface and sensor entries are read from 1 up to the first missing name.
 * The language tests set LC_ALL, LC_MESSAGES and LANG per case and restore them afterwards. They
 * check both the rule in LanguageOfLocale and a real start through ReadStartupValues, which stores
 * the chosen LANGUAGE_ID and keeps it on later starts.
 */
#include "shell/config_file.h"
#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/interface_language.h"
#include "shell/ini_file.h"
#include "shell/shell_state.h"
#include "test_support.h"

#include <QFile>
#include <gtest/gtest.h>

#include <vector>

using namespace cvx;

TEST(ConfigFile, FirstStartWritesEveryDefault)
{
    test::TempHome home;
    test::CapturedMainLog log;
    const StartupValues sv = ReadStartupValues();
    EXPECT_TRUE(sv.oneInstanceAllowed);
    EXPECT_EQ(sv.languageId, 1038);
    EXPECT_FALSE(sv.clientMode);
    ShellState s;
    EXPECT_EQ(ReadConnectionAndOthers(s), "");
    ReadLogSwitches(s);
    EXPECT_EQ(ReadServiceStartDelaySecs(), 20);

    const QString text = test::readFile(home.iniPath());
    // Each key is matched with its trailing newline, so a longer value that merely begins the
    // same, such as TCPIP_PORT=111100, would not pass.
    for (const char* line :
         {"one_instance_allowed=1", "LANGUAGE_ID=1038", "CLIENTMODE=0", "INACTIVITY_FACTOR=2", "TCPIP_PORT=11110",
          "VALIDITY_CHECK=0", "CHANGE_POSTGRE_BSS=1", "Restart_everything_interval_minutes=3600000",
          "White_background_on_graphs=0", "UseVBTWAddresses=0", "DevHub_kliens=0", "LISTEN_ADDRESS=", "SERVER_HOST=",
          "JUST_INSTALLED=0", "ServiceStartDelaySecs=20", "CONNECTION_STRING=", "LOG_SQL=0",
          "LOG_SENSOR_SETTINGS=0", "LOG_EVENTS=0", "LOG_COMM=0", "LOG_POLL=0"})
        EXPECT_TRUE(text.contains(QString::fromLatin1(line) + "\n")) << line;
    EXPECT_EQ(s.TCPIP_PORT, 11110);
    EXPECT_TRUE(s.CHANGE_POSTGRE_BSS);
    EXPECT_EQ(s.Restart_everything_interval_minutes, 3600000);
    // The port read is also written to the main log, which CapturedMainLog collects.
    EXPECT_TRUE(log.contains("11110"));
}

TEST(ConfigFile, TheListenAddressOfTheClientPortAndStatusPageIsRead)
{
    test::TempHome home;
    test::writeFile(home.iniPath(), "[OTHERS]\nLISTEN_ADDRESS= 10.1.2.3 \n");
    // Spaces around the value are trimmed.
    EXPECT_EQ(ReadListenAddress(), QStringLiteral("10.1.2.3"));
    test::writeFile(home.iniPath(), "[OTHERS]\nTCPIP_PORT=11110\n");
    EXPECT_EQ(ReadListenAddress(), QString()) << "every address unless set";
}

TEST(ConfigFile, BadPortIsRewrittenAtNextStart)
{
    test::TempHome home;
    test::writeFile(home.iniPath(), "[OTHERS]\nTCPIP_PORT=abc\n");
    ShellState s;
    ReadConnectionAndOthers(s);
    // A non-numeric port falls back to 11110, both in memory and in the file.
    EXPECT_EQ(s.TCPIP_PORT, 11110);
    EXPECT_TRUE(test::readFile(home.iniPath()).contains("TCPIP_PORT=11110\n"));
}

TEST(ConfigFile, IniModeEntriesAreNumberedFromOneAndEndAtFirstMissingName)
{
    test::TempHome home;
    test::writeFile(home.iniPath(), "[INTERFACES]\nINTERFACE1_NAME=Szerver\nINTERFACE1_TIPUS=4\nINTERFACE1_IP=1.2.3.4\n"
                                    "INTERFACE2_NAME=Raktár\nINTERFACE2_PORT=1002\n"
                                    "[SENSORS]\nSENSOR1_NAME=T1\nSENSOR1_INTERFACE=2\nSENSOR2_NAME=\n");
    IniInterfaceEntry i1, i2, i3;
    ASSERT_TRUE(ReadIniInterface(1, &i1));
    ASSERT_TRUE(ReadIniInterface(2, &i2));
    EXPECT_FALSE(ReadIniInterface(3, &i3));
    EXPECT_EQ(i1.serverType, 4);
    EXPECT_EQ(i1.ip, ""); // a serial bridge has no host
    EXPECT_EQ(i2.name, QString::fromUtf8("Raktár"));
    EXPECT_EQ(i2.port, 1002);
    // interval and baud are absent for entry 2 and come back as the filled-in defaults 6000 and
    // 115200.
    EXPECT_EQ(i2.interval, 6000);
    EXPECT_EQ(i2.baud, 115200);
    IniSensorEntry s1, s2;
    ASSERT_TRUE(ReadIniSensor(1, &s1));
    EXPECT_EQ(s1.interfaceNumber, 2);
    // The sensor type is not in the file; 4 is its filled-in default.
    EXPECT_EQ(s1.type, 4);
    // A name key that is present but empty counts as missing, so sensor reading stops at entry 2.
    EXPECT_FALSE(ReadIniSensor(2, &s2));
    // The defaults of read entries were completed; no empty entry 3 was added.
    const QString text = test::readFile(home.iniPath());
    EXPECT_TRUE(text.contains("INTERFACE2_ADDRESS=1\n"));
    EXPECT_FALSE(text.contains("INTERFACE3"));
}

// ------------------------------------------------------------------ language of a new installation

namespace {

// One row of the language table: the three locale variables (nullptr means unset), whether an
// English language file is available, an optional LANGUAGE_ID already in the file, and the
// expected ID.
struct LocaleCase {
    const char* name;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    bool englishAvailable;
    const char* existing; // LANGUAGE_ID already in the file, or nullptr
    int expected;
};

// Parameterised over LocaleCase rows; each row's name field becomes the test name through the
// generator at the bottom.
class NewInstallationLanguage : public ::testing::TestWithParam<LocaleCase> {
protected:
    // The locale variables of the case, and those of the test run back afterwards.
    void SetUp() override
    {
        for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"})
            saved_.push_back({v, qgetenv(v), qEnvironmentVariableIsSet(v)});
        const LocaleCase& c = GetParam();
        set("LC_ALL", c.lcAll);
        set("LC_MESSAGES", c.lcMessages);
        set("LANG", c.lang);
    }
    void TearDown() override
    {
        for (const auto& s : saved_)
            s.wasSet ? qputenv(s.name, s.value) : qunsetenv(s.name);
    }
    // A null value unsets the variable, which is not the same as setting it empty.
    static void set(const char* name, const char* value) { value ? qputenv(name, value) : qunsetenv(name); }

private:
    struct Saved {
        const char* name;
        QByteArray value;
        bool wasSet;
    };
    std::vector<Saved> saved_;
};

} // namespace

TEST_P(NewInstallationLanguage, TheLocaleDecidesOnlyWhenNoLanguageWasChosen)
{
    const LocaleCase& c = GetParam();
    auto str = [](const char* v) { return QString::fromLatin1(v ? v : ""); };
    // The pure rule is checked only when no language is stored, since a stored one takes the place
    // of the locale.
    if (!c.existing) {
        EXPECT_EQ(LanguageOfLocale(str(c.lcAll), str(c.lcMessages), str(c.lang), c.englishAvailable), c.expected);
    }
    // The first start itself, where the program looks for en.lng: beside it.
    if (!c.englishAvailable)
        return; // the start would find the en.lng of the build; the rule above covers it
    ASSERT_TRUE(QFile::exists(AppPaths::besideProgram("en.lng"))) << "the build copies en.lng beside the tests";
    test::TempHome home;
    if (c.existing)
        test::writeFile(home.iniPath(), QByteArray("[others]\nLANGUAGE_ID=") + c.existing + "\n");
    EXPECT_EQ(ReadStartupValues().languageId, c.expected);
    // The choice is written back into the ini file.
    EXPECT_TRUE(test::readFile(home.iniPath()).contains(QStringLiteral("LANGUAGE_ID=%1\n").arg(c.expected)));
    // Chosen once, kept: a later start in another locale does not change it.
    set("LC_ALL", c.expected == 1038 ? "en_US.UTF-8" : "hu_HU.UTF-8");
    EXPECT_EQ(ReadStartupValues().languageId, c.expected);
}

// The rows show LC_ALL taking precedence over LC_MESSAGES, which takes precedence over LANG. A
// language other than the two named gives 1033 when English is available and 1038 when it is not.
// C, POSIX or nothing set all give 1038.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewInstallationLanguage,
    ::testing::Values(LocaleCase{"HungarianLang", nullptr, nullptr, "hu_HU.UTF-8", true, nullptr, 1038},
                      LocaleCase{"HungarianShort", nullptr, nullptr, "hu", true, nullptr, 1038},
                      LocaleCase{"EnglishLang", nullptr, nullptr, "en_US.UTF-8", true, nullptr, 1033},
                      LocaleCase{"GermanGetsEnglish", nullptr, nullptr, "de_DE.UTF-8", true, nullptr, 1033},
                      LocaleCase{"GermanWithoutEnglishFile", nullptr, nullptr, "de_DE.UTF-8", false, nullptr, 1038},
                      LocaleCase{"MessagesBeforeLang", nullptr, "en_GB.UTF-8", "hu_HU.UTF-8", true, nullptr, 1033},
                      LocaleCase{"HungarianMessages", nullptr, "hu_HU.UTF-8", "en_US.UTF-8", true, nullptr, 1038},
                      LocaleCase{"LcAllBeforeEverything", "hu_HU.UTF-8", "en_US.UTF-8", "en_US.UTF-8", true, nullptr, 1038},
                      LocaleCase{"HungarianWithModifier", nullptr, nullptr, "hu_HU@euro", true, nullptr, 1038},
                      LocaleCase{"CLocaleNamesNoLanguage", nullptr, nullptr, "C.UTF-8", true, nullptr, 1038},
                      LocaleCase{"PosixNamesNoLanguage", nullptr, nullptr, "POSIX", true, nullptr, 1038},
                      LocaleCase{"NothingSet", nullptr, nullptr, nullptr, true, nullptr, 1038},
                      LocaleCase{"ChosenHungarianKeptInEnglishLocale", nullptr, nullptr, "en_US.UTF-8", true, "1038", 1038},
                      LocaleCase{"ChosenEnglishKeptInHungarianLocale", nullptr, nullptr, "hu_HU.UTF-8", true, "1033", 1033}),
    [](const ::testing::TestParamInfo<LocaleCase>& info) { return std::string(info.param.name); });
