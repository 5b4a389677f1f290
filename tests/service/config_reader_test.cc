#include "service/config_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alerts/activity_log.h"
#include "alerts/alert_filter.h"
#include "service/settings.h"
#include "tests/fakes/fake_system_info.h"
#include "tests/fakes/log_texts.h"
#include "tests/fakes/temp_dir.h"
#include "web/file_server.h"
#include "web/web_commands.h"

namespace hw::service {
namespace {

const std::string kBanner(51, '*');

class ConfigReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::setlocale(LC_TIME, "C");
    system_.program_dir_ = dir_.path().string();
  }

  std::shared_ptr<const Settings> settings() const { return store_.get(); }

  // The texts of the log lines, without thread id and time.
  std::vector<std::string> log_texts() const { return fakes::log_texts(dir_.read("log.txt")); }

  void read_config() { reader_.ReadConfig(); }

  fakes::TempDir dir_;
  fakes::FakeSystemInfo system_;
  alerts::ActivityLog log_{dir_.path() / "log.txt"};
  SettingsStore store_;
  ConfigReader reader_{store_, system_, log_};
};

TEST_F(ConfigReaderTest, WithoutConfigFileEverySettingStaysZero) {
  read_config();
  const std::vector<std::string> expected_log = {kBanner, "config_", "version: 1.0.0.17",
                                                 "CurrentExeDir: " + dir_.path().string(),
                                                 "localhostname: watcher"};
  EXPECT_EQ(log_texts(), expected_log);

  const auto s = settings();
  EXPECT_EQ(s->program_dir, dir_.path().string());
  EXPECT_EQ(s->version_text, "1.0.0.17");
  EXPECT_EQ(s->local_host_name, "watcher");
  EXPECT_EQ(s->capture_mode, 0);
  EXPECT_EQ(s->capture_index, 0);
  EXPECT_FALSE(s->web_start);
  EXPECT_EQ(s->web_port, 0);
  EXPECT_FALSE(s->dns);
  EXPECT_FALSE(s->capture_promisc);
  EXPECT_EQ(s->arp_maxdays, 0);
  EXPECT_EQ(s->syslog_host, "");
  EXPECT_EQ(s->mail_subject, "Hostwarden@watcher");
}

TEST_F(ConfigReaderTest, EmptyConfigFileGivesEveryDefault) {
  dir_.write("config.INI", "");
  read_config();
  const auto s = settings();
  EXPECT_FALSE(s->syslog);
  EXPECT_EQ(s->syslog_host, "127.0.0.1");
  EXPECT_TRUE(s->dns);
  EXPECT_FALSE(s->dns_retry);
  EXPECT_EQ(s->arp_maxdays, 30);
  EXPECT_EQ(s->capture_index, 0);
  EXPECT_EQ(s->capture_mode, 3);
  EXPECT_TRUE(s->capture_promisc);
  EXPECT_FALSE(s->capture_hsrp);
  EXPECT_FALSE(s->capture_stp);
  EXPECT_FALSE(s->capture_cdp);
  EXPECT_FALSE(s->mail_start);
  EXPECT_EQ(s->mail_from, "");
  EXPECT_EQ(s->mail_to, "");
  EXPECT_EQ(s->mail_server, "");
  EXPECT_EQ(s->mail_subject, "Hostwarden@watcher");
  EXPECT_TRUE(s->web_start);
  EXPECT_EQ(s->web_port, 9090);
  EXPECT_FALSE(s->script_new);
  EXPECT_EQ(s->script_daily, "");
  EXPECT_FALSE(s->monitor);
  EXPECT_FALSE(s->sensnetwork);
  EXPECT_FALSE(s->conflict);
  EXPECT_EQ(s->conflict_window, std::chrono::minutes(60));
  EXPECT_FALSE(s->learn_dhcp);
  EXPECT_FALSE(s->learn_ipv6);
  EXPECT_FALSE(s->learn_vlan);
}

TEST_F(ConfigReaderTest, ConvertsEachKindOfValue) {
  struct Case {
    const char* file;
    std::function<std::string(const Settings&)> field;
    std::string expected;
  };
  const auto mode = [](const Settings& s) { return std::to_string(s.capture_mode); };
  const auto port = [](const Settings& s) { return std::to_string(s.web_port); };
  const auto syslog = [](const Settings& s) { return std::string(s.syslog ? "on" : "off"); };
  const auto index = [](const Settings& s) { return std::to_string(s.capture_index); };
  const auto subject = [](const Settings& s) { return s.mail_subject; };
  const auto from = [](const Settings& s) { return s.mail_from; };
  const auto conflict = [](const Settings& s) { return std::string(s.conflict ? "on" : "off"); };
  const auto window = [](const Settings& s) { return std::to_string(s.conflict_window.count()); };
  const auto login = [](const Settings& s) { return s.web_user + "/" + s.web_password; };
  const auto quota = [](const Settings& s) { return std::to_string(s.conflict_per_station); };
  const auto learn = [](const Settings& s) {
    return std::to_string(s.learn_dhcp) + std::to_string(s.learn_ipv6) +
           std::to_string(s.learn_vlan);
  };
  const Case cases[] = {
      {"[options]\ndhcp=1", learn, "100"},
      {"[options]\nipv6=1", learn, "010"},
      {"[options]\nvlan=True", learn, "001"},
      {"[capture]\nmode=0", mode, "0"},
      {"[capture]\nmode=2", mode, "2"},
      {"[capture]\nmode=7", mode, "3"},
      {"[capture]\nmode=", mode, "3"},
      {"[capture]\nmode=x1", mode, "3"},
      {"[capture]\nmode=\"1\"", mode, "1"},
      {"[capture]\nindex=-1", index, "-1"},
      {"[capture]\nindex=-2", index, "-2"},
      {"[web]\nport=0x2382", port, "9090"},
      {"[web]\nport=$2382", port, "9090"},
      {"[web]\nport=abc", port, "9090"},
      {"[web]\nport=", port, "9090"},
      {"[web]\nport=8080", port, "8080"},
      {"[options]\nsyslog=2", syslog, "on"},
      {"[options]\nsyslog=true", syslog, "on"},
      {"[options]\nsyslog=TRUE", syslog, "on"},
      {"[options]\nsyslog=0", syslog, "off"},
      {"[options]\nsyslog=False", syslog, "off"},
      {"[OPTIONS]\r\nSysLog = 1\r\n", syslog, "on"},
      {"\xEF\xBB\xBF[options]\nsyslog=1", syslog, "on"},
      {"[mail]\nsubject=LAN alert", subject, "LAN alert"},
      {"[mail]\nsubject=", subject, "Hostwarden@watcher"},
      {"[mail]\nfrom=\"Watch <watch@example.org>\"", from, "Watch <watch@example.org>"},
      {"[options]\nconflict=1", conflict, "on"},
      {"[options]\nconflict_window=15", window, "15"},
      {"[options]\nconflict_window=0", window, "1"},
      {"[options]\nconflict_window=-5", window, "1"},
      {"[options]\nconflict_window=soon", window, "60"},
      {"[options]\nconflict=1", quota, "256"},
      {"[options]\nconflict_per_station=20", quota, "20"},
      {"[options]\nconflict_per_station=0", quota, "1"},
      {"[web]\nport=9090", login, "/"},
      {"[web]\nuser=admin\npassword=\"open sesame\"", login, "admin/open sesame"},
      {"[web]\npassword=sha256:41ef4bb0b23661e66301aac36066912dac037827b4ae63a7b1165a5aa93ed4eb",
       login, "/sha256:41ef4bb0b23661e66301aac36066912dac037827b4ae63a7b1165a5aa93ed4eb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    dir_.write("config.INI", c.file);
    read_config();
    EXPECT_EQ(c.field(*settings()), c.expected);
  }
}

TEST_F(ConfigReaderTest, FailsAtAValueThatCannotBeConverted) {
  struct Case {
    const char* file;
    const char* message;
  } cases[] = {
      {"[options]\nsyslog=yes", "options/syslog: 'yes' is not a valid boolean value"},
      {"[options]\nsyslog=", "options/syslog: '' is not a valid boolean value"},
      {"[web]\nstart=on", "web/start: 'on' is not a valid boolean value"},
      {"[capture]\nmode=2x", "capture/mode: '2x' is not a valid integer value"},
      {"[capture]\nmode=3.0", "capture/mode: '3.0' is not a valid integer value"},
      // The password stays out of the message, which goes to the log.
      {"[web]\npassword=sha256:beef", "web/password: not a valid sha256: or crypt hash"},
      {"[web]\npassword=$y$broken", "web/password: not a valid sha256: or crypt hash"},
      {"[alerts]\nrandomized=some", "alerts/randomized: 'some' is not a valid boolean value"},
      {"[alerts]\nrandomized_except=52:54:00, 2:42",
       "alerts/randomized_except: not an Ethernet address prefix of 1 to 6 bytes: '2:42'"},
      {"[alerts]\nignore=00:11:22, 10.0.0.0/40",
       "alerts/ignore: not an Ethernet address, vendor prefix, IPv4 address or CIDR block: "
       "'10.0.0.0/40'"},
      {"[alerts]\nignore=\"printer, 10.0.0.9\"",
       "alerts/ignore: not an Ethernet address, vendor prefix, IPv4 address or CIDR block: "
       "'printer'"},
      {"[webhook]\nstart=1", "webhook/url: empty"},
      {"[webhook]\nurl=ftp://10.0.0.2/x",
       "webhook/url: 'ftp://10.0.0.2' is not an http or https URL"},
      {"[webhook]\nstart=1\nurl=10.0.0.2", "webhook/url: not a valid URL"},
      // Credentials stay out of the message.
      {"[webhook]\nurl=http://u:secret@10.0.0.2/",
       "webhook/url: a user or password in the URL is refused; use webhook/header"},
      {"[webhook]\nheader=Bearer secret", "webhook/header: not a 'Name: value' line"},
      {"[webhook]\nformat=xml", "webhook/format: 'xml' is not json, ntfy or slack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    dir_.write("config.INI", c.file);
    try {
      read_config();
      ADD_FAILURE() << "ReadConfig succeeded";
    } catch (const ConfigError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// What the [alerts] keys make of a randomized station, an excepted one and an ordinary one.
TEST_F(ConfigReaderTest, AlertsKeysSetTheAlertFilter) {
  constexpr const char* kRandom = "0A0B0C-0D0E0F";
  constexpr const char* kVirtual = "525400-123456";
  constexpr const char* kOrdinary = "001122-334455";
  struct Case {
    const char* file;
    bool random_marked, random_quiet, virtual_marked, ordinary_quiet;
  } cases[] = {
      {"", true, false, true, false},
      {"[alerts]\nrandomized=0", true, false, true, false},
      {"[alerts]\nrandomized=1", true, true, true, false},
      {"[alerts]\nrandomized=1\nrandomized_except= 52:54:00 , 02:42", true, true, false, false},
      {"[alerts]\nrandomized_except=525400", true, false, false, false},
      {"[alerts]\nignore=10.0.0.0/8", true, false, true, true},
      {"[alerts]\nignore=\"0011.2233.4455\"", true, false, true, true},
      {"[ALERTS]\nIgnore=001122", true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    dir_.write("config.INI", c.file);
    read_config();
    const alerts::AlertFilter& filter = settings()->alert_filter;
    EXPECT_EQ(filter.is_randomized(kRandom), c.random_marked);
    EXPECT_EQ(filter.quiet(kRandom, "192.168.0.1"), c.random_quiet);
    EXPECT_EQ(filter.is_randomized(kVirtual), c.virtual_marked);
    EXPECT_FALSE(filter.is_randomized(kOrdinary));
    EXPECT_EQ(filter.quiet(kOrdinary, "10.1.2.3"), c.ordinary_quiet);
  }
}

// The sample the package ships reads as it says: its lists are valid.
TEST_F(ConfigReaderTest, TheSampleConfigurationReads) {
  std::filesystem::copy_file(HW_SOURCE_DIR "/resources/config.INI", dir_.path() / "config.INI");
  read_config();
  const auto s = settings();
  EXPECT_TRUE(s->conflict);
  EXPECT_EQ(s->web_port, 9090);
  EXPECT_FALSE(s->alert_filter.is_randomized("525400-123456"));  // QEMU/KVM
  EXPECT_FALSE(s->alert_filter.is_randomized("024200-AC1102"));  // Docker
  EXPECT_TRUE(s->alert_filter.is_randomized("0A0B0C-0D0E0F"));
  EXPECT_FALSE(s->alert_filter.quiet("0A0B0C-0D0E0F", "10.0.0.1"));
}

TEST_F(ConfigReaderTest, ReadsTheDigestsAndTheWebhook) {
  dir_.write("config.INI", "");
  read_config();
  EXPECT_EQ(settings()->mail_digest, 0u);
  EXPECT_FALSE(settings()->webhook_start);
  EXPECT_EQ(settings()->webhook_format, alerts::WebhookFormat::kJson);
  EXPECT_EQ(settings()->webhook_digest, 0u);

  dir_.write("config.INI",
             "[mail]\ndigest=10\n[webhook]\nstart=1\nurl=https://ntfy.example/hw\n"
             "header=Authorization: Bearer tk\nformat=NTFY\ndigest=-3\n");
  read_config();
  const auto s = settings();
  EXPECT_EQ(s->mail_digest, 10u);
  EXPECT_TRUE(s->webhook_start);
  EXPECT_EQ(s->webhook_url, "https://ntfy.example/hw");
  EXPECT_EQ(s->webhook_header, "Authorization: Bearer tk");
  EXPECT_EQ(s->webhook_format, alerts::WebhookFormat::kNtfy);
  EXPECT_EQ(s->webhook_digest, 0u) << "a negative count is off";
}

TEST_F(ConfigReaderTest, AFailedReadChangesNoSetting) {
  dir_.write("config.INI",
             "[options]\nsyslog=1\nsyslog_host=old-host\narp_maxdays=5\n"
             "[capture]\nindex=1\npromisc=0\n[web]\nport=8080\n[mail]\nsubject=\n"
             "[webhook]\nstart=1\nurl=https://hooks.example/old\n");
  system_.host_name_ = "first";
  read_config();
  const auto before = settings();
  ASSERT_EQ(before->mail_subject, "Hostwarden@first");

  struct Case {
    const char* why;
    const char* file;
  } cases[] = {
      // Bad in its last key: every key before it reads well.
      {"last key",
       "[options]\nsyslog=0\nsyslog_host=new-host\narp_maxdays=9\n"
       "[capture]\nindex=2\npromisc=1\n[web]\nport=9999\n"
       "[webhook]\nstart=1\nurl=htps://hooks.example/services/T0/B0/SECRET\n"},
      {"middle key",
       "[options]\nsyslog=0\nsyslog_host=new-host\narp_maxdays=9\n"
       "[capture]\nindex=2\nmode=2x\npromisc=1\n[web]\nport=9999\n"
       "[webhook]\nurl=https://hooks.example/new\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    dir_.write("config.INI", c.file);
    system_.host_name_ = "second";
    EXPECT_THROW(read_config(), ConfigError);

    const auto s = settings();
    EXPECT_TRUE(s->syslog);
    EXPECT_EQ(s->syslog_host, "old-host");
    EXPECT_EQ(s->arp_maxdays, 5);
    EXPECT_EQ(s->capture_index, 1);
    EXPECT_EQ(s->capture_mode, 3);
    EXPECT_FALSE(s->capture_promisc);
    EXPECT_EQ(s->web_port, 8080);
    EXPECT_TRUE(s->webhook_start);
    EXPECT_EQ(s->webhook_url, "https://hooks.example/old");
    EXPECT_EQ(s->local_host_name, "first");  // the host-name steps did not run
    EXPECT_EQ(s->mail_subject, "Hostwarden@first");
    EXPECT_EQ(s->program_dir, before->program_dir);
  }
  // Each failed read wrote its banner lines and stopped before "localhostname: ".
  const auto texts = log_texts();
  ASSERT_EQ(texts.size(), 5u + 4u + 4u);
  EXPECT_EQ(texts.back(), "CurrentExeDir: " + dir_.path().string());
}

// A mistyped hook address still holds the hook's secret path: the failure names the key, the
// scheme and the host, and neither the exception nor the log has the rest.
TEST_F(ConfigReaderTest, ARefusedWebhookUrlKeepsItsPathOutOfTheMessageAndTheLog) {
  dir_.write("config.INI", "[webhook]\nurl=htps://hooks.example/services/T0/B0/SECRET\n");
  try {
    read_config();
    FAIL() << "ReadConfig succeeded";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "webhook/url: 'htps://hooks.example' is not an http or https URL");
  }
  EXPECT_EQ(dir_.read("log.txt").find("SECRET"), std::string::npos);
}

// The reader's odd inputs, through the reader and through "/config"'s mask: whatever secret
// the reader takes from a file, the page never shows, and every other line shows unchanged.
TEST_F(ConfigReaderTest, ConfigPageHidesEverySecretTheReaderTakes) {
  const std::string secret = "s3cr3t";
  using Field = std::string (*)(const Settings&);
  const Field password = [](const Settings& s) { return s.web_password; };
  const Field header = [](const Settings& s) { return s.webhook_header; };
  const Field url = [](const Settings& s) { return s.webhook_url; };
  const Field server = [](const Settings& s) { return s.mail_server; };
  struct Case {
    const char* file;
    Field field;  // nullptr: the reader refuses the file
  } cases[] = {
      {"\xEF\xBB\xBF[web]\npassword=s3cr3t\n", password},
      {"[web]\n\vpassword\f=s3cr3t\n", password},
      {"[ Web ]\n\t Password \t= \fs3cr3t \n", password},
      {"[web]\n[mail\npassword=s3cr3t\n", password},
      {"[web]\r\npassword=s3cr3t\r\n", password},
      {"[web]\npassword=\"s3cr3t\"\n", password},
      {"[web]\npassword='s3cr3t'\n", password},
      {"[web]\npassword=s3cr3t\npassword=s3cr3t-again\n", password},
      {"[web]\npassword=s3cr3t\n[WEB]\npassword=s3cr3t-again\n", password},
      {"[WEBHOOK]\nHEADER=X-Token: s3cr3t\n", header},
      {"[webhook]\nheader=Authorization:Bearer s3cr3t\n", header},
      {"[webhook]\nheader=s3cr3t\n", nullptr},
      {"[webhook]\nurl=https://hooks.example?token=s3cr3t\n", url},
      {"[webhook]\nurl=https://hooks.example#s3cr3t\n", url},
      {"[webhook]\nurl=https://hooks.example:8443/services/T0/B0/s3cr3t\n", url},
      {"[webhook]\nURL = \"https://hooks.example/s3cr3t\"\r\n", url},
      {"[webhook]\nurl=https://bot:s3cr3t@hooks.example/x\n", nullptr},
      {"[webhook]\nurl=htps://hooks.example/s3cr3t\n", nullptr},
      {"[webhook]\nurl=hooks.example/s3cr3t\n", nullptr},
      {"[webhook]\nurl=https://bot:pa/s3cr3t@hooks.example/x\n", nullptr},
      {"[webhook]\nurl=https://hooks.example/a@s3cr3t/b\n", url},
      {"[mail]\nserver=smtp://bot:s3cr3t@mail.example\n", server},
      {"[mail]\nserver=smtp://bot:pa/s3cr3t@mail.example\n", server},
  };
  // Lines with nothing secret, shown as they are.
  const std::string rest =
      "[options]\nsyslog_host=\"h.example\"\n; password=old\n[mail]\nfrom=a@b.example\n"
      "subject=Hostwarden <x>\n[webhook]\nurl=https://shown.example/\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = c.file + rest;
    dir_.write("config.INI", file);
    if (c.field == nullptr) {
      EXPECT_THROW(read_config(), ConfigError);
    } else {
      read_config();
      EXPECT_NE(c.field(*settings()).find(secret), std::string::npos) << "the reader takes it";
    }

    const std::string page = web::ConfigPageLines(file);
    EXPECT_EQ(page.find(secret), std::string::npos) << page;
    std::vector<std::string> shown;
    for (std::size_t from = 0, br; (br = page.find("<br>", from)) != std::string::npos;
         from = br + 4) {
      shown.push_back(page.substr(from, br - from));
    }
    std::vector<std::string> lines;
    std::istringstream in(file.starts_with("\xEF\xBB\xBF") ? file.substr(3) : file);
    for (std::string line; std::getline(in, line);) {
      if (line.ends_with('\r')) line.pop_back();
      lines.push_back(line);
    }
    ASSERT_EQ(shown.size(), lines.size()) << page;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(secret) == std::string::npos) {
        EXPECT_EQ(shown[i], web::escape_html(lines[i]));
      } else {
        EXPECT_NE(shown[i].find("********"), std::string::npos) << shown[i];
      }
    }
  }
}

TEST_F(ConfigReaderTest, EmptyHostNameGivesBareSubject) {
  system_.host_name_ = "";
  dir_.write("config.INI", "");
  read_config();
  EXPECT_EQ(settings()->mail_subject, "Hostwarden@");
  EXPECT_EQ(log_texts().back(), "localhostname: ");
}

TEST_F(ConfigReaderTest, ConfigFileThatIsADirectoryFailsClearly) {
  std::filesystem::create_directory(dir_.path() / "config.INI");
  try {
    read_config();
    FAIL() << "ReadConfig succeeded";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot read " + (dir_.path() / "config.INI").string() + ": it is a directory");
  }
  EXPECT_EQ(settings()->web_port, 0);
}

TEST_F(ConfigReaderTest, UnwritableLogFailsTheReadAfterRecordingTheProgramFacts) {
  std::filesystem::create_directory(dir_.path() / "log.txt");
  EXPECT_THROW(read_config(), alerts::IoError);
  EXPECT_EQ(settings()->version_text, "1.0.0.17");
}

TEST_F(ConfigReaderTest, ConcurrentReadersSeeWholeSnapshots) {
  const std::string a(1000, 'a');
  const std::string b(1000, 'b');
  std::atomic<bool> done = false;
  std::atomic<int> torn = 0;
  std::thread reader([&] {
    while (!done) {
      const auto s = settings();
      if (s->mail_from != s->mail_to ||
          (s->mail_from != a && s->mail_from != b && !s->mail_from.empty())) {
        ++torn;
      }
    }
  });
  for (int i = 0; i < 200; ++i) {
    const std::string& v = i % 2 ? a : b;
    dir_.write("config.INI", "[mail]\nfrom=" + v + "\nto=" + v + "\n");
    read_config();
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace hw::service
