// The monitor watching a cluster of many shard nodes: a `server` bootstrap
// node and N `shard_listener` processes on 127.0.0.1 (default 100: ten
// holders of each shard of a 10-shard model, so 100 announcements), each in
// a temporary directory of its own (removed at the end), then one `monitor`.
// Prints:
//  1. how long the monitor took to show every announcement (polling
//     /api/pipeline);
//  2. the monitor's CPU (share of one core) and memory (resident, sampled
//     every second, and its peak) over a steady period while it keeps up with
//     the cluster: lookups, metrics requests, pings, the page's documents;
//  3. what the web view costs: each route's size and answer time, from the
//     live monitor;
//  4. the page in headless Chromium when Node.js, playwright-core and
//     Debian's chromium are present: the browser's load time, and the time
//     until the complete pipeline and every node are drawn. The page is
//     loaded after the cluster stopped, from a web server in this process
//     that serves the documents the live monitor last published (the same
//     server code, the same 100 announcements), so that the figure is the
//     page's and not that of a machine busy with a hundred nodes.
// Every wait is bounded; nothing here asserts a timing.
//
//   monitor_bench [--nodes N] [--shards S] [--measure-seconds T]
//                 [--server PATH] [--shard-listener PATH] [--monitor PATH] [--page-script PATH]
//                 [--screenshot PNG] [--work-dir DIR]

#include <httplib.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/roles/monitor_web.hpp"
#include "support/bench_process.hpp"

namespace {

using namespace corvane::bench;
using nlohmann::json;

constexpr const char* kCluster = "monitor-bench";
constexpr const char* kModel = "bench-model";

struct Programs {
  std::string server;
  std::string shard_listener;
  std::string monitor;
  std::string page_script;  // monitor_page.mjs; the browser part is skipped without it
  std::string screenshot;   // where the browser part saves the page, when given
};

// The CPU time (user + system) `pid` has used, in seconds.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold spaces.
  const auto close = text.rfind(')');
  if (close == std::string::npos) throw Failure("cannot read /proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> values;
  for (std::string v; fields >> v;) values.push_back(v);
  // utime and stime are fields 14 and 15 of the whole line, 12 and 13 here.
  if (values.size() < 13) throw Failure("short /proc/" + std::to_string(pid) + "/stat");
  const double ticks = static_cast<double>(std::stoull(values[11]) + std::stoull(values[12]));
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "Vm..." figure of /proc/<pid>/status, in MiB.
double process_memory_mib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  throw Failure("no " + field + " for process " + std::to_string(pid));
}

std::unique_ptr<Child> start_server(const Programs& programs, const fs::path& work, std::string& address) {
  fs::create_directories(work / "server");
  auto server = std::make_unique<Child>("server", programs.server,
                                        std::vector<std::string>{"--listen-addr", "127.0.0.1", "--port", "0"},
                                        work / "server", environment_with({}, {}));
  const auto deadline = SteadyClock::now() + 30s;
  auto id = server->after_prefix("Local peer id: ", deadline);
  auto listening = server->after_prefix("[SERVER] Listening on ", deadline);
  if (!id || !listening) throw server->failure("no peer id and listen address in time");
  address = *listening + "/p2p/" + *id;
  return server;
}

// Starts the nodes a batch at a time, each batch announced before the next
// starts, so that start-up on a small machine does not turn into a storm of
// time-outs.
std::vector<std::unique_ptr<Child>> start_nodes(const Programs& programs, const fs::path& work,
                                                const std::string& bootstrap, std::size_t count, std::size_t shards) {
  constexpr std::size_t kBatch = 10;
  std::vector<std::unique_ptr<Child>> nodes;
  for (std::size_t first = 0; first < count; first += kBatch) {
    const std::size_t end = std::min(count, first + kBatch);
    for (std::size_t i = first; i < end; ++i) {
      const std::string shard = std::to_string(i % shards);
      const fs::path dir = work / ("node-" + std::to_string(i));
      write_file(dir / "shards" / ("shard-" + shard + ".gguf"), "GGUF" + std::string(64, static_cast<char>('a' + i % 26)));
      nodes.push_back(std::make_unique<Child>(
          "node-" + std::to_string(i), programs.shard_listener,
          std::vector<std::string>{"--bootstrap", bootstrap, "--cluster", kCluster, "--total-shards",
                                   std::to_string(shards), "--total-layers", std::to_string(4 * shards),
                                   "--model-name", kModel, "--refresh-interval", "60", "--shards-dir", "shards",
                                   "--shard-id", shard},
          dir, environment_with({}, {"LLAMA_SHARD_ID"})));
    }
    const auto deadline = SteadyClock::now() + 60s;
    for (std::size_t i = first; i < end; ++i) {
      if (!nodes[i]->after_prefix("[SHARD] ✓ Announced shard", deadline)) {
        throw nodes[i]->failure("no announcement within 60 s");
      }
    }
  }
  return nodes;
}

struct Fetched {
  int status = 0;
  std::string body;
  double ms = 0;
};

Fetched fetch(httplib::Client& client, const std::string& path) {
  const auto start = SteadyClock::now();
  auto result = client.Get(path);
  Fetched out;
  out.ms = ms_of(SteadyClock::now() - start);
  if (result) {
    out.status = result->status;
    out.body = std::move(result->body);
  }
  return out;
}

// The announcements the monitor's pipelines hold, summed over shards.
std::size_t holders_shown(httplib::Client& client) {
  const Fetched pipeline = fetch(client, "/api/pipeline");
  if (pipeline.status != 200) return 0;
  const json doc = json::parse(pipeline.body, nullptr, false);
  if (!doc.is_array()) return 0;
  std::size_t count = 0;
  for (const json& p : doc) {
    for (const json& shard : p.value("shards", json::array())) count += shard.value("holders", json::array()).size();
  }
  return count;
}

void part_web_routes(httplib::Client& client) {
  std::printf("web view (each route fetched 50 times over one kept-alive connection):\n");
  for (const char* path : {"/", "/assets/monitor.js", "/assets/monitor.css", "/api/state", "/api/nodes",
                           "/api/pipeline"}) {
    std::vector<double> ms;
    std::size_t size = 0;
    for (int i = 0; i < 50; ++i) {
      Fetched f = fetch(client, path);
      if (f.status != 200) throw Failure(std::string("GET ") + path + " answered " + std::to_string(f.status));
      ms.push_back(f.ms);
      size = f.body.size();
    }
    std::printf("  %-22s %8zu bytes   p50 %7.3f ms   p99 %7.3f ms\n", path, size, percentile(ms, 50),
                percentile(ms, 99));
  }
}

// Runs the page script in headless Chromium against the monitor.
void part_browser(const Programs& programs, const fs::path& work, std::uint16_t port, std::size_t shards,
                  std::size_t node_rows) {
  const fs::path script = programs.page_script;
  const bool available = fs::exists(script) && fs::exists(script.parent_path() / "node_modules" / "playwright-core") &&
                         fs::exists("/usr/bin/chromium") && std::system("node --version >/dev/null 2>&1") == 0;
  if (!available) {
    std::printf("page in the browser: skipped (needs Node.js, playwright-core and chromium: run scripts/test.sh once)\n");
    return;
  }
  // The page opened twice: once in a browser that has just started, and
  // again as a person reopening it would.
  json steps = json::array({{{"viewport", {{"width", 1280}, {"height", 800}}}}});
  for (const char* visit : {"first", "second"}) {
    // Timed: the page draws the pipelines and the nodes in one pass, so the
    // last node row stands for the whole state. The checks after it only
    // confirm what was drawn.
    steps.push_back({{"goto", "/"}});
    steps.push_back({{"label", std::string(visit) + " visit: every node drawn"}, {"wait", "#node-rows tr[data-peer]"},
                     {"count", node_rows}, {"timeout_ms", 20000}});
    steps.push_back({{"label", "check"}, {"wait", "#pipelines .pipeline[data-complete=\"true\"]"}, {"count", 1}});
    steps.push_back({{"label", "check"}, {"wait", "#pipelines .shard[data-status=\"held\"]"}, {"count", shards}});
  }
  if (!programs.screenshot.empty()) {
    steps.push_back({{"screenshot", fs::absolute(programs.screenshot).string()}, {"full_page", false}});
  }
  const json script_text = {{"deadline_ms", 60000}, {"steps", steps}};
  Child page("browser", "/usr/bin/env",
             {"node", script.string(), "http://127.0.0.1:" + std::to_string(port), script_text.dump()}, work,
             environment_with({}, {}));
  if (!page.after_prefix("{\"event\":\"done\"", SteadyClock::now() + 90s)) {
    throw page.failure("the page script did not finish");
  }
  std::printf("page in headless Chromium at 1280x800 (times on the page's clock, from the navigation's start):\n");
  for (const std::string& line : page.lines()) {
    const json event = json::parse(line, nullptr, false);
    if (!event.is_object()) continue;
    const std::string kind = event.value("event", "");
    if (kind == "loaded") {
      std::printf("  page loaded: DOM ready %.1f ms, load event %.1f ms\n", event.value("dom_ready_ms", 0.0),
                  event.value("load_ms", 0.0));
    } else if (kind == "matched" && event.value("label", "") != "check") {
      std::printf("  %s (%zu rows) at %.1f ms", event.value("label", "").c_str(),
                  event.value("count", std::size_t{0}), event.value("page_ms", 0.0));
      for (const json& request : event.value("api", json::array())) {
        std::printf("   (%s asked at %.1f ms, answered at %.1f ms)", request.value("path", "").c_str(),
                    request.value("start_ms", 0.0), request.value("end_ms", 0.0));
      }
      std::printf("\n");
    } else if (kind == "done") {
      // The second visit cancels the first one's event stream, which the
      // browser counts as a failed request.
      std::printf("  console errors %zu, page errors %zu, failed requests %zu (the event stream the second visit "
                  "cut off counts as one)\n",
                  event["console_errors"].size(), event["page_errors"].size(), event["failed_requests"].size());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path build = fs::path(argv[0]).parent_path() / "..";
  Programs programs{(build / "server").lexically_normal().string(),
                    (build / "shard_listener").lexically_normal().string(),
                    (build / "monitor").lexically_normal().string(),
                    (fs::path(CORVANE_SOURCE_DIR) / "tests" / "interop" / "js" / "monitor_page.mjs").string()};
  std::size_t nodes = 100, shards = 10, measure_seconds = 60;
  std::string work_dir = fs::temp_directory_path().string();
  CLI::App app{"Monitor figures: CPU and memory with a cluster of many shard nodes, and its web view's costs",
               "monitor_bench"};
  app.add_option("--nodes", nodes, "shard nodes, each one announcement")->capture_default_str()->check(
      CLI::Range(std::size_t{1}, std::size_t{1000}));
  app.add_option("--shards", shards, "shards of the model the nodes share out")->capture_default_str()->check(
      CLI::Range(std::size_t{1}, std::size_t{100}));
  app.add_option("--measure-seconds", measure_seconds, "the steady period measured")->capture_default_str()->check(
      CLI::Range(std::size_t{5}, std::size_t{3600}));
  app.add_option("--server", programs.server, "path of the server executable")->capture_default_str();
  app.add_option("--shard-listener", programs.shard_listener, "path of the shard_listener executable")
      ->capture_default_str();
  app.add_option("--monitor", programs.monitor, "path of the monitor executable")->capture_default_str();
  app.add_option("--page-script", programs.page_script, "monitor_page.mjs, for the browser part")
      ->capture_default_str();
  app.add_option("--screenshot", programs.screenshot, "a PNG file for the page as the browser drew it");
  app.add_option("--work-dir", work_dir, "where the temporary directories go")->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  for (std::string* path : {&programs.server, &programs.shard_listener, &programs.monitor}) {
    *path = fs::absolute(*path).lexically_normal().string();
  }

  try {
    TempDir work(work_dir, "monitor-bench");
    std::string bootstrap;
    auto server = start_server(programs, work.path(), bootstrap);
    const auto nodes_started = SteadyClock::now();
    auto shard_nodes = start_nodes(programs, work.path(), bootstrap, nodes, shards);
    std::printf("cluster: server and %zu shard nodes (%zu shards of \"%s\", %zu holders each) on 127.0.0.1, "
                "all announced in %.1f s\n",
                nodes, shards, kModel, (nodes + shards - 1) / shards,
                ms_of(SteadyClock::now() - nodes_started) / 1000.0);

    fs::create_directories(work.path() / "monitor");
    const auto monitor_started = SteadyClock::now();
    Child monitor("monitor", programs.monitor,
                  {"--bootstrap", bootstrap, "--cluster", kCluster, "--listen-addr", "127.0.0.1", "--port", "0",
                   "--web-port", "0"},
                  work.path() / "monitor", environment_with({}, {}));
    auto url = monitor.after_prefix("[MONITOR] Web page on http://127.0.0.1:", SteadyClock::now() + 30s);
    if (!url) throw monitor.failure("no web page address in time");
    const auto port = static_cast<std::uint16_t>(std::stoi(*url));
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
    client.set_read_timeout(10, 0);

    // 1. Every announcement shown.
    std::size_t shown = 0;
    const auto show_deadline = SteadyClock::now() + 180s;
    while ((shown = holders_shown(client)) < nodes && SteadyClock::now() < show_deadline) {
      std::this_thread::sleep_for(250ms);
    }
    if (shown < nodes) throw monitor.failure("the page shows " + std::to_string(shown) + " of " + std::to_string(nodes) + " announcements after 180 s");
    std::printf("monitor: all %zu announcements shown %.1f s after it started (lookup rounds every 10 s)\n", nodes,
                ms_of(SteadyClock::now() - monitor_started) / 1000.0);

    // 2. A steady period: CPU and memory.
    const pid_t pid = monitor.pid();
    const double cpu_before = process_cpu_seconds(pid);
    const auto period_start = SteadyClock::now();
    std::vector<double> rss;
    while (SteadyClock::now() - period_start < std::chrono::seconds(measure_seconds)) {
      std::this_thread::sleep_for(1s);
      rss.push_back(process_memory_mib(pid, "VmRSS"));
    }
    const double wall = ms_of(SteadyClock::now() - period_start) / 1000.0;
    const double cpu = process_cpu_seconds(pid) - cpu_before;
    std::printf("monitor over %.0f s with %zu announcements (no browser open):\n", wall, shown);
    std::printf("  CPU %.2f %% of one core (%.2f s)\n", 100.0 * cpu / wall, cpu);
    std::printf("  resident memory: mean %.1f MiB, max %.1f MiB; peak since start %.1f MiB\n", mean(rss),
                *std::max_element(rss.begin(), rss.end()), process_memory_mib(pid, "VmHWM"));

    // 3. The live web view.
    part_web_routes(client);
    std::printf("monitor after the web routes: resident %.1f MiB\n", process_memory_mib(pid, "VmRSS"));

    // 4. The page in a browser, on a quiet machine.
    const Fetched state = fetch(client, "/api/state"), nodes_doc = fetch(client, "/api/nodes"),
                  pipeline = fetch(client, "/api/pipeline");
    if (state.status != 200 || nodes_doc.status != 200 || pipeline.status != 200) {
      throw monitor.failure("the documents could not be fetched");
    }
    monitor.stop();
    shard_nodes.clear();
    server.reset();
    auto snapshots = std::make_shared<corvane::monitor::MonitorSnapshots>();
    snapshots->publish(state.body, nodes_doc.body, pipeline.body);
    corvane::monitor::MonitorWebServer web(snapshots, corvane::monitor::WebSettings{"127.0.0.1", 0});
    auto web_port = web.start();
    if (!web_port) throw Failure("cannot serve the documents: " + web_port.error_message());
    const json node_list = json::parse(nodes_doc.body, nullptr, false);
    part_browser(programs, work.path(), *web_port, shards, node_list.is_array() ? node_list.size() : 0);
  } catch (const std::exception& e) {
    std::printf("FAILED: %s\n", e.what());
    return 1;
  }
  return 0;
}
