/*
 * Runs a real MonitorWebServer on a loopback port and checks what HTTP clients get from it. The
 * tests publish documents into the shared MonitorSnapshots and read them back, either with plain
 * requests or through EventStreamReader, which follows the event stream on its own thread and
 * queues what it parses. The fixture starts a server with short time-outs before each test, and a
 * test that needs other settings calls start again. Waits on streams and answers have limits, so a
 * stalled server shows as a failed check and not as a hang.
 */
#include "cluster/roles/monitor_web.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane::monitor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Port 0 lets the system pick a free port, which start() returns, so tests can run side by side.
// The 200 ms keep-alive is short enough for the tests to see idle comments, and for the server to
// notice a closed client, well within their waits of some seconds.
WebSettings test_settings() {
  WebSettings s;
  s.port = 0;
  s.event_keepalive = 200ms;
  s.read_timeout = 2s;
  s.write_timeout = 2s;
  s.keep_alive_timeout = 1s;
  return s;
}

// Opened in binary because the caller compares byte for byte with what the server sends. A file
// that cannot be opened gives an empty string, which the asset test rejects before comparing.
std::string asset_source(const std::string& name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/src/cluster/roles/monitor_web/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The time-outs are in seconds. The read time-out of 10 s must stay well above the server's
// keep-alive interval, or an idle event stream would end on the client's side.
httplib::Client client_for(std::uint16_t port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  client.set_write_timeout(5);
  return client;
}

void expect_security_headers(const httplib::Response& res, const std::string& what) {
  EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff") << what;
  auto csp = res.get_header_value("Content-Security-Policy");
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << what << ": " << csp;
  // Catches every source keyword of that kind, such as 'unsafe-inline' and 'unsafe-eval', wherever
  // it stands in the policy.
  EXPECT_EQ(csp.find("unsafe"), std::string::npos) << what << ": " << csp;
}

// A failed ASSERT here leaves only this helper, not the calling test, so a caller that goes on to
// use the result must check it again.
void expect_json_error(const httplib::Result& res, int status, const std::string& what) {
  ASSERT_TRUE(res) << what << ": " << httplib::to_string(res.error());
  EXPECT_EQ(res->status, status) << what;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << what;
  auto body = json::parse(res->body, nullptr, false);
  // Also fails for a body that is no JSON, since a discarded value is not an object.
  ASSERT_TRUE(body.is_object()) << what << ": " << res->body;
  EXPECT_TRUE(body["error"].is_string()) << what << ": " << res->body;
  expect_security_headers(*res, what);
}

// One server-sent event as a browser reads it: data lines joined by "\n".
struct SseEvent {
  std::string type;
  std::string data;
};

// Reads /api/events on a thread of its own and parses the stream as a
// browser does; the test waits for events with time-outs.
class EventStreamReader {
 public:
  explicit EventStreamReader(std::uint16_t port) : thread_([this, port] { run(port); }) {}
  // The join waits until the client sees the cancel flag, which it reads only when a chunk
  // arrives; on an idle stream that is the next keep-alive comment.
  ~EventStreamReader() {
    cancel();
    thread_.join();
  }

  // Makes the client close the stream at its next chunk.
  void cancel() { cancelled_ = true; }

  // Takes the oldest queued event, even after the stream has ended. Gives nullopt on a time-out,
  // or as soon as the request ends with nothing queued, so a refused stream does not use up the
  // whole wait.
  std::optional<SseEvent> next_event(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !events_.empty() || finished_; })) return std::nullopt;
    if (events_.empty()) return std::nullopt;
    auto event = events_.front();
    events_.pop_front();
    return event;
  }

  // The count is never reset, so a comment that came in before the call satisfies it at once.
  bool wait_for_comment(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return comments_ > 0; });
  }

  // Waits for the request to end; true when it did within `timeout`.
  bool wait_finished(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return finished_; });
  }

  // After the end: the status (-1 when no answer came) and the client's
  // verdict (Success only for a stream that ended with its closing chunk).
  int status() {
    std::lock_guard lock(mutex_);
    return status_;
  }
  httplib::Error error() {
    std::lock_guard lock(mutex_);
    return error_;
  }
  httplib::Headers headers() {
    std::lock_guard lock(mutex_);
    return headers_;
  }

 private:
  // Get blocks for as long as the stream lives and calls both handlers on this thread. The status
  // and error are known only when it returns, so they are stored together with finished_ under one
  // lock, and a waiter that sees finished_ sees them too.
  void run(std::uint16_t port) {
    auto client = client_for(port);
    auto res = client.Get(
        "/api/events",
        [&](const httplib::Response& response) {
          // Stored before any body data is fed, so a test that has received an event can already
          // read the headers.
          std::lock_guard lock(mutex_);
          headers_ = response.headers;
          return true;
        },
        [&](const char* data, std::size_t length) {
          feed(std::string_view(data, length));
          // Returning false makes the client give up the request; the chunk in hand has been
          // parsed by then.
          return !cancelled_.load();
        });
    std::lock_guard lock(mutex_);
    finished_ = true;
    status_ = res ? res->status : -1;
    error_ = res.error();
    changed_.notify_all();
  }

  // Chunks may break anywhere, so an unfinished line stays in buffer_ for the next call: after
  // "data: a\nda" the first line is parsed and "da" waits. The body of a refusal passes through
  // here too, but without data lines it yields no event.
  void feed(std::string_view chunk) {
    std::lock_guard lock(mutex_);
    buffer_ += chunk;
    std::size_t end;
    while ((end = buffer_.find('\n')) != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      // A blank line closes the event. Without a data line nothing is queued, and the type falls
      // back to "message"; type and data are cleared either way so that nothing leaks into the
      // next event.
      if (line.empty()) {
        if (has_data_) events_.push_back({type_.empty() ? "message" : type_, data_});
        type_.clear();
        data_.clear();
        has_data_ = false;
      } else if (line[0] == ':') {
        ++comments_;
      } else if (line.rfind("event: ", 0) == 0) {
        // Drops the 7 characters of "event: "; the data branch drops the 6 of "data: ".
        type_ = line.substr(7);
      } else if (line.rfind("data: ", 0) == 0) {
        // Tests the flag and not data_ itself, so that an empty first data line still counts and
        // gets its line break.
        if (has_data_) data_ += '\n';
        data_ += line.substr(6);
        has_data_ = true;
      }
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<SseEvent> events_;
  std::string buffer_, type_, data_;
  bool has_data_ = false;
  int comments_ = 0;
  bool finished_ = false;
  int status_ = 0;
  httplib::Error error_ = httplib::Error::Unknown;
  httplib::Headers headers_;
  // Atomic because the reader thread checks it without holding mutex_.
  std::atomic<bool> cancelled_{false};
  // Must stay the last member: the thread starts in the constructor and uses the members above,
  // which are initialised in declaration order.
  std::thread thread_;
};

class MonitorWebTest : public ::testing::Test {
 protected:
  void SetUp() override { start(test_settings()); }

  // Can be called again within a test: the old server is destroyed before its replacement is
  // built, port_ moves to the new port, and snapshots_ carries over. Clients made earlier still
  // point at the old port.
  void start(WebSettings settings) {
    server_.reset();
    server_ = std::make_unique<MonitorWebServer>(snapshots_, std::move(settings));
    auto port = server_->start();
    ASSERT_TRUE(port.ok()) << port.error_message();
    ASSERT_NE(*port, 0);
    port_ = *port;
  }

  httplib::Client client() { return client_for(port_); }

  std::shared_ptr<MonitorSnapshots> snapshots_ = std::make_shared<MonitorSnapshots>();
  std::unique_ptr<MonitorWebServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(MonitorWebTest, ApiServesAPlaceholderBeforeTheFirstPublishThenTheDocumentsAsPublished) {
  const std::vector<std::string> paths{"/api/state", "/api/nodes", "/api/pipeline"};
  auto c = client();
  for (const auto& path : paths) {
    auto res = c.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << path;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << path;
    auto body = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << path << ": " << res->body;
    EXPECT_EQ(body["status"], "waiting") << path;
    EXPECT_TRUE(body["message"].is_string()) << path;
    expect_security_headers(*res, path);
  }

  // Served byte for byte, whatever their layout; a second publish replaces them.
  for (int round = 0; round < 2; ++round) {
    // The uneven spacing, the non-ASCII name and the final newline would not all survive parsing
    // and writing out again, so an equal body shows that the text was passed through untouched.
    const std::string state = R"({"cluster": "llama-cluster", "round": )" + std::to_string(round) + ", \"name\": \"zürich ✓\"}\n";
    const std::string nodes = "[{\"peer_id\":\"12D3KooWA\",\"round\":" + std::to_string(round) + "}]";
    const std::string pipeline = "[ {\"model_name\": \"tiny\"} ]";
    snapshots_->publish(state, nodes, pipeline);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"/api/state", state}, {"/api/nodes", nodes}, {"/api/pipeline", pipeline}};
    for (const auto& [path, body] : expected) {
      auto res = c.Get(path);
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 200) << path;
      EXPECT_EQ(res->body, body) << path << " in round " << round;
    }
  }
}

TEST_F(MonitorWebTest, PageAndAssetsAreServedFromTheProgramAsTheirSourceFiles) {
  struct Case {
    std::string path, file, content_type;
  };
  const std::vector<Case> cases{
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/assets/monitor.css", "monitor.css", "text/css; charset=utf-8"},
      {"/assets/monitor.js", "monitor.js", "text/javascript; charset=utf-8"},
      {"/assets/favicon.svg", "favicon.svg", "image/svg+xml"},
  };
  auto c = client();
  for (const auto& [path, file, type] : cases) {
    auto source = asset_source(file);
    ASSERT_FALSE(source.empty()) << file;
    auto res = c.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), type) << path;
    // Ties the bytes in the running program to the files in the source tree, so an asset edited
    // without a rebuild fails here.
    EXPECT_EQ(res->body, source) << path << " differs from " << file;
    expect_security_headers(*res, path);
    auto head = c.Head(path);
    ASSERT_TRUE(head) << "HEAD " << path;
    EXPECT_EQ(head->status, 200) << "HEAD " << path;
    EXPECT_TRUE(head->body.empty()) << "HEAD " << path;
  }

  // Everything the page loads comes from the monitor itself.
  for (const std::string file : {"index.html", "monitor.css", "monitor.js"}) {
    auto text = asset_source(file);
    EXPECT_EQ(text.find("http://"), std::string::npos) << file;
    EXPECT_EQ(text.find("https://"), std::string::npos) << file;
    EXPECT_EQ(text.find("innerHTML"), std::string::npos) << file;
  }
  auto page = asset_source("index.html");
  int references = 0;
  for (const std::string attribute : {"src=\"", "href=\""}) {
    // Finds each quoted value after the attribute: for src="/assets/monitor.js" the match is 5
    // characters long, so start is the slash and the text up to the next quote is the URL.
    // Searching on from at + 1 moves past the present match.
    for (auto at = page.find(attribute); at != std::string::npos; at = page.find(attribute, at + 1)) {
      auto start = at + attribute.size();
      auto url = page.substr(start, page.find('"', start) - start);
      ++references;
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(url.rfind("/assets/", 0), 0u) << url;
      auto res = c.Get(url);
      ASSERT_TRUE(res) << url;
      EXPECT_EQ(res->status, 200) << url;
    }
  }
  EXPECT_GE(references, 3) << "the page loads its script, its style sheet and its icon";
}

TEST_F(MonitorWebTest, UnknownPathsWrongMethodsAndOverlongRequestsGetJsonErrors) {
  struct Case {
    std::string method, path;
    int status;
  };
  // Long enough to be over the limit both as a query and as a path; the last two cases try each.
  const std::string long_query(9000, 'q');
  // An unknown path wins over a wrong method: POST to /nope is 404, while POST to /api/state is
  // 405 because that path exists.
  const std::vector<Case> cases{
      {"GET", "/nope", 404},
      {"GET", "/api", 404},
      {"GET", "/api/state/extra", 404},
      {"GET", "/assets/", 404},
      {"GET", "/assets/missing.js", 404},
      {"GET", "/assets/../index.html", 404},
      {"POST", "/nope", 404},
      {"POST", "/api/state", 405},
      {"PUT", "/", 405},
      {"DELETE", "/api/events", 405},
      {"PATCH", "/assets/monitor.js", 405},
      {"OPTIONS", "/api/nodes", 405},
      {"GET", "/api/state?q=" + long_query, 414},
      {"GET", "/" + long_query, 414},
  };
  for (const auto& [method, path, status] : cases) {
    // A new connection for each case, so that one refusal cannot affect the next request.
    auto c = client();
    const std::string what = method + " " + path.substr(0, 40);
    // OPTIONS is the fallback, so a case with a method not named here would be sent as OPTIONS.
    httplib::Result res = method == "GET"      ? c.Get(path)
                          : method == "POST"   ? c.Post(path, "{}", "application/json")
                          : method == "PUT"    ? c.Put(path, "x", "text/plain")
                          : method == "DELETE" ? c.Delete(path)
                          : method == "PATCH"  ? c.Patch(path, "x", "text/plain")
                                               : c.Options(path);
    expect_json_error(res, status, what);
    // Checks res again because a failed ASSERT in expect_json_error does not end this test.
    if (status == 405 && res) {
      EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD") << what;
    }
  }

  // A refused request's body is never read; the connection that carried it
  // must not be read as the next request.
  auto c = client();
  c.set_keep_alive(true);
  snapshots_->publish(R"({"ok":true})", "[]", "[]");
  // If these 3000 bytes were taken for the start of another request, the GET that follows on the
  // same client would not get its document.
  expect_json_error(c.Post("/api/state", std::string(3000, 'b'), "text/plain"), 405, "POST with a body");
  auto after = c.Get("/api/state");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, R"({"ok":true})");
}

TEST_F(MonitorWebTest, EventStreamSendsTheStateAtConnectAndAfterEachChange) {
  EventStreamReader reader(port_);
  auto first = reader.next_event(5s);
  ASSERT_TRUE(first) << "no event at connect";
  EXPECT_EQ(first->type, "state");
  // Nothing has been published yet, so the event sent at connect carries the placeholder.
  EXPECT_EQ(first->data, MonitorSnapshots::kPlaceholder);
  auto headers = reader.headers();
  auto header = [&](const std::string& name) {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  };
  EXPECT_EQ(header("Content-Type"), "text/event-stream");
  EXPECT_EQ(header("Cache-Control"), "no-store");
  EXPECT_EQ(header("Content-Encoding"), "") << "a compressed stream would reach a browser only in large pieces";

  const std::string a = R"({"cluster":"a"})";
  snapshots_->publish(a, "[]", "[]");
  auto second = reader.next_event(5s);
  ASSERT_TRUE(second) << "no event after a publish";
  EXPECT_EQ(second->type, "state");
  EXPECT_EQ(second->data, a);

  // The same state with other node and pipeline documents is no change.
  snapshots_->publish(a, R"([{"peer_id":"x"}])", "[1]");
  // A state laid out over several lines arrives whole.
  const std::string b = "{\n  \"cluster\": \"b\",\r\n  \"list\": [1, 2]\n}";
  snapshots_->publish(b, "[]", "[]");
  auto third = reader.next_event(5s);
  ASSERT_TRUE(third);
  // Compared as JSON because the reader joins data lines with "\n", so the "\r\n" in b need not
  // come back as it was. An event for the unchanged state would stand here and parse as a.
  EXPECT_EQ(json::parse(third->data), json::parse(b)) << third->data;

  EXPECT_TRUE(reader.wait_for_comment(5s)) << "no keep-alive comment on an idle stream";
  // The 300 ms wait is longer than one keep-alive interval, so it also shows that a comment is not
  // taken for an event.
  EXPECT_FALSE(reader.next_event(300ms)) << "an event without a change";
}

TEST_F(MonitorWebTest, StopEndsOpenStreamsCleanlyAndPromptly) {
  EventStreamReader first(port_), second(port_);
  // Waiting for the first event of each reader makes sure both streams are open when stop() is
  // called.
  ASSERT_TRUE(first.next_event(5s));
  ASSERT_TRUE(second.next_event(5s));

  server_->stop();
  for (auto* reader : {&first, &second}) {
    ASSERT_TRUE(reader->wait_finished(3s)) << "a stream outlived stop()";
    EXPECT_EQ(reader->status(), 200);
    // Success needs the closing chunk, so merely dropping the connection would not pass.
    EXPECT_EQ(reader->error(), httplib::Error::Success) << "the stream was cut instead of ended";
  }
  auto c = client();
  c.set_connection_timeout(2);
  EXPECT_FALSE(c.Get("/api/state")) << "still answering after stop()";
  server_->stop();  // a second stop does nothing
}

TEST_F(MonitorWebTest, EventStreamsBeyondTheLimitAreRefusedAndTheirPlacesComeBack) {
  auto settings = test_settings();
  // Four threads with two streams leave two for ordinary requests, which the GET of the state
  // relies on while both streams are open.
  settings.worker_threads = 4;
  settings.max_event_streams = 2;
  start(settings);
  // Held by pointer so that it can be closed in the middle of the test, which second is not.
  auto first = std::make_unique<EventStreamReader>(port_);
  EventStreamReader second(port_);
  ASSERT_TRUE(first->next_event(5s));
  ASSERT_TRUE(second.next_event(5s));

  auto c = client();
  expect_json_error(c.Get("/api/events"), 503, "a third stream");
  auto state = c.Get("/api/state");
  ASSERT_TRUE(state) << "streams took every thread";
  EXPECT_EQ(state->status, 200);

  // A client that goes away gives its place back once the server notices
  // (at the next keep-alive at the latest).
  first.reset();
  bool admitted = false;
  // Has no step expression: it tries anew until a stream is admitted or 5 s have passed.
  for (auto deadline = std::chrono::steady_clock::now() + 5s; !admitted && std::chrono::steady_clock::now() < deadline;) {
    EventStreamReader again(port_);
    // An admitted stream sends the state at once. A refused one ends without an event, so this
    // returns early and the status below must be 503.
    if (again.next_event(2s)) {
      admitted = true;
    } else {
      ASSERT_TRUE(again.wait_finished(2s));
      EXPECT_EQ(again.status(), 503);
      std::this_thread::sleep_for(50ms);  // the server notices at its next write
    }
  }
  EXPECT_TRUE(admitted) << "the place of a closed stream never came back";
}

TEST_F(MonitorWebTest, SixtyFourParallelClientsAreAllAnsweredWhileTheLoopPublishes) {
  std::vector<std::string> published;
  for (int i = 0; i < 50; ++i) published.push_back(R"({"version":)" + std::to_string(i) + R"(,"pad":")" + std::string(2000, 'x') + "\"}");
  snapshots_->publish(published[0], "[]", "[]");
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    // Cycles through 1 to 49: after 49 comes 49 % 49 + 1 = 1. Document 0 was published before the
    // clients started and stays a valid answer.
    for (std::size_t i = 1; !done; i = i % (published.size() - 1) + 1) {
      snapshots_->publish(published[i], "[]", "[]");
      std::this_thread::yield();
    }
  });

  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 64; ++i) {
    // Each client gets its own thread and returns an empty string for success or a description of
    // the problem, which the main thread then checks.
    answers.push_back(std::async(std::launch::async, [this, i, &published]() -> std::string {
      auto c = client();
      auto res = c.Get(i % 2 ? "/api/state" : "/");
      if (!res) return "no answer: " + httplib::to_string(res.error());
      if (res->status != 200) return "status " + std::to_string(res->status);
      if (i % 2 == 0) return res->body == asset_source("index.html") ? "" : "a different page";
      // Matches only a complete published document, so a body mixed from two versions is caught.
      // The vector is not changed after the threads start, so they read it without a lock.
      bool whole = std::find(published.begin(), published.end(), res->body) != published.end();
      return whole ? "" : "not a document as published: " + res->body.substr(0, 60);
    }));
  }
  int answered = 0;
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << "a client got no answer in time";
    auto problem = answer.get();
    EXPECT_EQ(problem, "");
    if (problem.empty()) ++answered;
  }
  done = true;
  publisher.join();
  EXPECT_EQ(answered, 64);
}

TEST_F(MonitorWebTest, ClientsThatNeverSendARequestAreDroppedAndDoNotStallTheServer) {
  auto settings = test_settings();
  settings.worker_threads = 4;
  settings.max_event_streams = 1;
  start(settings);
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> silent;
  // Twelve connections are three times the worker threads. Even if each held a thread for the 2 s
  // read time-out, three rounds would take 6 s, within the client's 10 s.
  for (int i = 0; i < 12; ++i) {
    silent.emplace_back(io);
    silent.back().connect({asio::ip::make_address("127.0.0.1"), port_});
  }
  auto res = client().Get("/api/state");
  ASSERT_TRUE(res) << "silent clients stalled the server";
  EXPECT_EQ(res->status, 200);
}

TEST(MonitorWebServerTest, StartReportsATakenPortABadAddressAndBadSettings) {
  auto snapshots = std::make_shared<MonitorSnapshots>();
  WebSettings settings = test_settings();
  MonitorWebServer first(snapshots, settings);
  auto port = first.start();
  ASSERT_TRUE(port.ok()) << port.error_message();
  auto twice = first.start();
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(twice.error_message().find("runs already"), std::string::npos) << twice.error_message();

  // Asks for the very port the first server holds, which makes the clash certain.
  settings.port = *port;
  MonitorWebServer second(snapshots, settings);
  auto taken = second.start();
  ASSERT_FALSE(taken.ok()) << "two servers share port " << *port;
  EXPECT_NE(taken.error_message().find("127.0.0.1:" + std::to_string(*port)), std::string::npos) << taken.error_message();
  EXPECT_NE(taken.error_message().find("already in use"), std::string::npos) << taken.error_message();

  // Once the first one stops, the port is free again.
  first.stop();
  // The same object that failed to start must be able to start later.
  auto rebound = second.start();
  ASSERT_TRUE(rebound.ok()) << rebound.error_message();
  EXPECT_EQ(*rebound, *port);
  second.stop();

  struct Case {
    std::string what;
    std::function<void(WebSettings&)> change;
    std::string message;
  };
  const std::vector<Case> cases{
      {"a host name", [](WebSettings& s) { s.address = "localhost"; }, "is not an IPv4 or IPv6 address"},
      {"a bad address", [](WebSettings& s) { s.address = "300.1.2.3"; }, "is not an IPv4 or IPv6 address"},
      {"an address of no interface here", [](WebSettings& s) { s.address = "192.0.2.1"; }, "cannot listen on 192.0.2.1:0"},
      {"streams as many as threads", [](WebSettings& s) { s.max_event_streams = s.worker_threads; }, "event streams"},
      {"one thread", [](WebSettings& s) { s.worker_threads = 1; }, "worker threads"},
      {"no read time-out", [](WebSettings& s) { s.read_timeout = 0s; }, "time-outs"},
  };
  for (const auto& c : cases) {
    WebSettings bad = test_settings();
    c.change(bad);
    MonitorWebServer server(snapshots, bad);
    auto result = server.start();
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_NE(result.error_message().find(c.message), std::string::npos) << c.what << ": " << result.error_message();
  }
}

}  // namespace
}  // namespace corvane::monitor
