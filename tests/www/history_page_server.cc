// The history pages on the real web server, fed by the fake history source: for the browser
// test of "/history" and "/station", and for measuring an export. Serves the page assets of
// the directory given, writes the bound port on a line of its own to standard output, and
// runs until standard input ends.
//
//   history-page-server ASSETS_DIR [GENERATED_ROWS]
//
// With GENERATED_ROWS, the MAC 02000A-000001 holds that many made-up addresses.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/fakes/fake_history_source.h"
#include "web/file_server.h"
#include "web/history_pages.h"
#include "web/http_server.h"
#include "web/station_list.h"
#include "web/station_page.h"

namespace {

class TableOfOne final : public hw::web::StationSource {
 public:
  std::shared_ptr<const hw::web::StationList> Stations() override { return list_; }
  std::vector<hw::web::ConflictLine> Conflicts() override { return {}; }
  std::string Heading() const override { return "Hostwarden <test>"; }
  std::string NowText() const override { return "now"; }
  hw::web::SpeedFigures Speed() override { return {}; }

 private:
  std::shared_ptr<const hw::web::StationList> list_ = std::make_shared<const hw::web::StationList>(
      std::vector<hw::web::Station>{{.mac = "00A0C9-14C829",
                                     .ip = "10.0.0.7",
                                     .vendor = "Intel",
                                     .host_name = "<b>printer</b>",
                                     .last_seen = "12/17/26 23:30:00"}},
      1);
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: history-page-server ASSETS_DIR [GENERATED_ROWS]\n";
    return 2;
  }
  const auto clock = hw::platform::make_system_clock();
  const std::int64_t now =
      std::chrono::floor<std::chrono::seconds>(clock->now()).time_since_epoch().count();
  const std::int64_t today = now - now % 86400;

  auto history = std::make_shared<hw::fakes::FakeHistorySource>();
  if (argc > 2) history->generated = std::strtoull(argv[2], nullptr, 10);
  // The printer held 10.0.0.5 for two days, then 10.0.0.7 until now; another station took
  // 10.0.0.5 after it. Ids above the made-up rows'.
  const std::int64_t base = static_cast<std::int64_t>(history->generated);
  history->holdings = {
      {base + 1, "00A0C9-14C829", "10.0.0.5", 0, today - 10 * 86400, today - 8 * 86400, false},
      {base + 2, "00A0C9-14C829", "10.0.0.7", 12, today - 8 * 86400 + 60, now, true},
      {base + 3, "001122-334455", "10.0.0.5", 0, today - 8 * 86400 + 120, now - 3600, false},
  };
  history->names_mac = "00A0C9-14C829";
  history->names = {{"dhcp", "<b>printer</b>", today - 10 * 86400, now}};
  history->events = {
      {1, today - 8 * 86400 + 60, "changed", "00A0C9-14C829", "10.0.0.7", "changed to 10.0.0.7"},
      {2, today - 8 * 86400 + 120, "new", "001122-334455", "10.0.0.5", "<script>x</script>"},
  };
  for (std::int64_t day = 0; day < 30; ++day) {
    history->days.push_back({today - day * 86400, static_cast<std::uint64_t>(2 + day % 5),
                             static_cast<std::uint64_t>(day % 3)});
  }

  TableOfOne stations;
  hw::web::HistoryPages pages(stations, *clock, history);
  hw::web::THttpd server(0, argv[1], "");
  server.set_OnCommand(
      [&pages](const hw::web::WebRequest& request, hw::web::WebResponse& response) {
        pages.Handle(request, response);
      });
  std::cout << server.BoundPort() << std::endl;
  char byte;
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
