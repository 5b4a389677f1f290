/*
 * Checks how HandleWebCommand routes GET paths to pages, and the log and config pages read from
 * the program directory. FakeService records every reset, delete and wake-up argument and answers
 * by fixed rules, so each "Result:" line can be predicted. The fixture's get helper also asserts
 * that every request is answered with status 200 and text/html. The config tests check that the
 * web password, the webhook header value and the webhook URL path are masked, while the same keys
 * in other sections stay visible.
 */
#include "web/web_commands.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/fakes/temp_dir.h"
#include "web/file_server.h"

namespace hw::web {
namespace {

// The service as the pages see it: a program directory of the test's own, a small table of
// MACs, and a record of what was asked.
class FakeService final : public ServiceCommands {
 public:
  explicit FakeService(std::string dir) : dir_(std::move(dir)) {}
  // The host name and port make up the Home link held in home_.
  std::string LocalHostName() const override { return "watch"; }
  std::int32_t WebPort() const override { return 9090; }
  std::string ProgramDir() const override { return dir_; }
  // Counts reads and throws when read_error is set, so the /config failure can be tested.
  void ReadConfig() override {
    ++reads;
    if (!read_error.empty()) throw std::runtime_error(read_error);
  }
  bool ResetHostEntry(std::string_view mac) override {
    resets.emplace_back(mac);
    // True only for this exact text, so other spellings of the same MAC show whether the handler
    // passes the text on unchanged.
    return mac == "00A0C9-14C829";
  }
  bool DeleteHostEntry(std::string_view mac) override {
    deletes.emplace_back(mac);
    // True only for the first delete, so repeating the same delete yields Result:False.
    return mac == "00A0C9-14C829" && deletes.size() == 1;
  }
  bool SendWakeOnLan(std::string_view mac) override {
    wakeups.emplace_back(mac);
    return mac == "001122334455";
  }
  std::string BuildAdapterStatsPage() override { return "stats page"; }
  // Throws so that the test can see /speed's failure reach the caller.
  std::string BuildSpeedPage() override { throw std::runtime_error("no figures"); }
  std::string BuildConflictsPage() override { return "conflicts page"; }

  int reads = 0;
  std::string read_error;
  std::vector<std::string> resets, deletes, wakeups;

 private:
  std::string dir_;
};

class WebCommandsTest : public ::testing::Test {
 protected:
  WebResponse get(const std::string& path,
                  std::vector<std::pair<std::string, std::string>> params = {}) {
    WebRequest request;
    request.method = "GET";
    request.path = path;
    request.params = std::move(params);
    WebResponse response;
    // Starting at 0 means the 200 assertion proves the handler set the status itself.
    response.status = 0;
    HandleWebCommand(service_, request, response);
    EXPECT_TRUE(response.answered);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.content_type, "text/html");
    return response;
  }

  fakes::TempDir dir_;
  // Declared after dir_, so the directory exists before its path is read.
  FakeService service_{dir_.path().string()};
  const std::string home_ = "<a href=\"http://watch:9090/\">Home</a>";
};

TEST_F(WebCommandsTest, EachCommandPathGivesItsPage) {
  // "<b>" must come out escaped, and each CRLF line must end in "<br>".
  dir_.write("log.txt", "1:12/16/26 07:18:35:new entry added.\r\n2:12/16/26 07:18:36:a <b>\r\n");
  dir_.write("config.INI", "[web]\nport=9090\n");
  const std::string head =
      "<head><link rel=\"stylesheet\" type=\"text/css\" href=\"style.css\"/></head>";
  // Wakeup accepts "MAC" or "mac"; when both are present the MAC value is used, and with neither
  // an empty string is sent and shown. Paths match exactly and case-sensitively: "/Log", "/log/"
  // and "/" are not found.
  struct Case {
    const char* path;
    std::vector<std::pair<std::string, std::string>> params;
    std::string page;
  } cases[] = {
      {"/log",
       {},
       "<html><body>" + head + home_ +
           "<br><br>1:12/16/26 07:18:35:new entry added.<br>2:12/16/26 07:18:36:a "
           "&lt;b&gt;<br></body></html>"},
      {"/config",
       {},
       "<html><body>" + head + home_ + "<br><br>[web]<br>port=9090<br></body></html>"},
      {"/wakeup",
       {{"other", "x"}, {"MAC", "001122334455"}, {"mac", "second"}},
       "Sending wakeup call to 001122334455<br>Result:True<br>" + home_},
      {"/wakeup", {}, "Sending wakeup call to <br>Result:False<br>" + home_},
      {"/wakeup",
       {{"mac", "<script>alert(1)</script>"}},
       "Sending wakeup call to &lt;script&gt;alert(1)&lt;/script&gt;<br>Result:False<br>" + home_},
      {"/reset", {{"mac", "00A0C9-14C829"}}, "Result:True<br>" + home_},
      {"/reset", {{"mac", "00:A0:C9:14:C8:29"}}, "Result:False<br>" + home_},
      {"/reset", {{"mac", "00a0c9-14c829"}}, "Result:False<br>" + home_},
      {"/delete", {{"mac", "00A0C9-14C829"}}, "Result:True<br>" + home_},
      {"/delete", {{"mac", "00A0C9-14C829"}}, "Result:False<br>" + home_},
      {"/stats", {}, "stats page"},
      {"/conflicts", {}, "conflicts page"},
      {"/Log", {}, "Page not found.<br>" + home_},
      {"/log/", {}, "Page not found.<br>" + home_},
      {"/", {}, "Page not found.<br>" + home_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(get(c.path, c.params).body, c.page);
  }
  // Only /config reads the configuration.
  EXPECT_EQ(service_.reads, 1);
  EXPECT_EQ(service_.wakeups,
            (std::vector<std::string>{"001122334455", "", "<script>alert(1)</script>"}));
  // The MAC goes on as it came: no separator removed, no case changed.
  EXPECT_EQ(service_.resets,
            (std::vector<std::string>{"00A0C9-14C829", "00:A0:C9:14:C8:29", "00a0c9-14c829"}));
}

// A failing page throws out of HandleWebCommand rather than producing an error page.
TEST_F(WebCommandsTest, APageThatCannotBeBuiltFailsTheRequest) {
  WebRequest request;
  request.method = "GET";
  WebResponse response;
  request.path = "/log";  // no log.txt yet
  EXPECT_THROW(HandleWebCommand(service_, request, response), std::runtime_error);
  request.path = "/speed";
  EXPECT_THROW(HandleWebCommand(service_, request, response), std::runtime_error);
  // The file now exists, so the exception comes from ReadConfig's error.
  dir_.write("config.INI", "");
  service_.read_error = "options/dns: 'maybe' is not a valid boolean value";
  request.path = "/config";
  EXPECT_THROW(HandleWebCommand(service_, request, response), std::runtime_error);
}

// Only web/password's value is hidden: names in any case and with blanks, as the reader
// matches them; the same key in another section, a comment and an empty value stay.
TEST_F(WebCommandsTest, ConfigPageHidesTheWebPassword) {
  // " Password = \"open sesame\"" becomes " Password =********": everything after '=' is masked,
  // including the leading blank.
  dir_.write("config.INI",
             "[mail]\npassword=mailpw\n[ Web ]\nuser=admin\n; password=old\n"
             " Password = \"open sesame\"\r\npassword=\n[options]\npassword=shown\n");
  const std::string body = get("/config").body;
  EXPECT_NE(body.find("<br>[mail]<br>password=mailpw<br>[ Web ]<br>user=admin<br>; "
                      "password=old<br> Password =********<br>password=<br>[options]<br>"
                      "password=shown<br>"),
            std::string::npos)
      << body;
  // The secret must not appear anywhere in the page.
  EXPECT_EQ(body.find("sesame"), std::string::npos);
}

// The webhook's header line keeps its name; its value, a token, is hidden, and so is the path
// of its address, which is the secret of a chat service's hook.
TEST_F(WebCommandsTest, ConfigPageHidesTheWebhookHeadersValueAndPath) {
  dir_.write("config.INI",
             "[webhook]\nurl=http://10.0.0.2/\n Header = Authorization: Bearer tk:123\n"
             "[Webhook]\nheader=tk456\nURL = https://hooks.example:8443/services/tk789?x=1\n"
             "[mail]\nheader=shown\nurl=http://shown/path\n");
  const std::string body = get("/config").body;
  EXPECT_NE(body.find("url=http://10.0.0.2/<br> Header = Authorization: ********<br>"
                      "[Webhook]<br>header=********<br>"
                      "URL = https://hooks.example:8443/********<br>"
                      "[mail]<br>header=shown<br>url=http://shown/path<br>"),
            std::string::npos)
      << body;
  // No "tk" anywhere shows that all three token fragments were removed.
  EXPECT_EQ(body.find("tk"), std::string::npos);
}

}  // namespace
}  // namespace hw::web
