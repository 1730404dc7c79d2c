// The board page's server on a fake board: what it serves, what it refuses,
// and who controls the board when several pages are open.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/uart.h"
#include "model/web_fake_board.h"
#include "run/firmware_board.h"
#include "scenario/scenario.h"
#include "web/protocol.h"
#include "web/server.h"
#include "web/session.h"

namespace nerk {
namespace {

using namespace std::chrono_literals;
using testing::FakeBoard;

// One page's event stream, read in a thread of its own.
class Stream {
  public:
    explicit Stream(int port) : client_("127.0.0.1", port) {
        thread_ = std::thread([this] {
            client_.Get("/api/events", [this](const char* data, size_t size) {
                std::lock_guard lock(mutex_);
                text_.append(data, size);
                return !closing_;
            });
        });
    }
    ~Stream() { close(); }
    void close() {
        closing_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    // Waits until the stream holds `fragment` (or 5 s pass).
    bool wait_for(const std::string& fragment, size_t from = 0) const {
        for (int i = 0; i < 500; ++i) {
            if (text().find(fragment, from) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    size_t count(const std::string& fragment) const {
        const std::string t = text();
        size_t n = 0;
        for (size_t at = t.find(fragment); at != std::string::npos; at = t.find(fragment, at + 1))
            ++n;
        return n;
    }

  private:
    httplib::Client client_;
    std::atomic<bool> closing_{false};
    mutable std::mutex mutex_;
    std::string text_;
    std::thread thread_;
};

// A client on a bare socket: sends what a test says, byte for byte.
class RawClient {
  public:
    explicit RawClient(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(port));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    }
    ~RawClient() { close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // What arrives until `until` is in it (empty: until the server closes),
    // the server closes, or `timeout` passes.
    std::string receive(const std::string& until, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while ((until.empty() || received_.find(until) == std::string::npos) && !closed_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char chunk[4096];
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) closed_ = true;
            if (n > 0) received_.append(chunk, static_cast<size_t>(n));
        }
        return received_;
    }
    // True once the server has closed the connection (waits up to `timeout`).
    bool closed_by_server(std::chrono::milliseconds timeout) {
        receive("", timeout);
        return closed_;
    }

  private:
    int fd_;
    bool connected_ = false;
    bool closed_ = false;
    std::string received_;
};

class WebServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto board = std::make_unique<FakeBoard>();
        fake_ = board.get();
        auto log = [this](const std::string& line) {
            std::lock_guard lock(log_mutex_);
            log_.push_back(line);
        };
        session_ = std::make_unique<Session>(std::move(board), log);
        session_->set_speed(10);
        server_ = std::make_unique<WebServer>(*session_, log, limits_);
        std::string error;
        ASSERT_TRUE(server_->start("127.0.0.1", 0, error)) << error;
        session_->start();
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    }
    void TearDown() override {
        server_->stop();
        session_->stop();
    }

    httplib::Result post(const std::string& body, const char* type = "application/json") {
        return client_->Post("/api/input", body, type);
    }
    // A line typed on the console by page `id` (the fake board's commands).
    httplib::Result type_line(const std::string& id, const std::string& line) {
        return post("{\"client\":\"" + id + "\",\"type\":\"serial\",\"text\":\"" + line + "\\r\"}");
    }
    std::string last_log() {
        std::lock_guard lock(log_mutex_);
        return log_.empty() ? "" : log_.back();
    }
    size_t log_lines() {
        std::lock_guard lock(log_mutex_);
        return log_.size();
    }
    // Opens a stream and waits for its id.
    std::unique_ptr<Stream> open_page(std::string& id) {
        auto stream = std::make_unique<Stream>(server_->port());
        EXPECT_TRUE(stream->wait_for("event: hello"));
        const std::string t = stream->text();
        const size_t at = t.find("\"client\":\"") + 10;
        id = t.substr(at, t.find('"', at) - at);
        return stream;
    }

    bool logged(const std::string& fragment) {
        std::lock_guard lock(log_mutex_);
        return std::any_of(log_.begin(), log_.end(), [&](const std::string& line) {
            return line.find(fragment) != std::string::npos;
        });
    }

    WebServer::Limits limits_;
    FakeBoard* fake_ = nullptr;
    std::unique_ptr<Session> session_;
    std::unique_ptr<WebServer> server_;
    std::unique_ptr<httplib::Client> client_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

TEST_F(WebServerTest, DropsMalformedAndOutOfRangeMessagesWithALogLine) {
    std::string id;
    auto page = open_page(id);
    const std::string c = "\"client\":\"" + id + "\",";
    struct Case {
        std::string body;
        int status;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"", 400, "not a JSON object"},
        {"{\"type\":", 400, "not a JSON object"},
        {"[1,2]", 400, "not a JSON object"},
        {"{" + c + "\"type\":\"jump\"}", 400, "unknown message type 'jump'"},
        {"{" + c + "\"key\":3,\"down\":true}", 400, "'type' must be a string"},
        {"{" + c + "\"type\":\"key\",\"key\":16,\"down\":true}", 400,
         "'key' out of range 0..15: 16"},
        {"{" + c + "\"type\":\"key\",\"key\":-1,\"down\":true}", 400, "'key' out of range"},
        {"{" + c + "\"type\":\"key\",\"key\":\"3\",\"down\":true}", 400,
         "'key' must be an integer"},
        {"{" + c + "\"type\":\"key\",\"key\":2.5,\"down\":true}", 400, "'key' must be an integer"},
        {"{" + c + "\"type\":\"key\",\"key\":99999999999999999999,\"down\":true}", 400, "'key'"},
        {"{" + c + "\"type\":\"key\",\"key\":3}", 400, "'down' must be true or false"},
        {"{" + c + "\"type\":\"key\",\"key\":3,\"down\":1}", 400, "'down' must be true or false"},
        {"{" + c + "\"type\":\"key\",\"key\":3,\"down\":true,\"x\":1}", 400, "unknown field 'x'"},
        {"{" + c + "\"type\":\"touch\",\"x\":320,\"y\":0,\"down\":true}", 400,
         "'x' out of range 0..319"},
        {"{" + c + "\"type\":\"touch\",\"x\":0,\"y\":240,\"down\":true}", 400,
         "'y' out of range 0..239"},
        {"{" + c + "\"type\":\"touch\",\"x\":5,\"down\":true}", 400, "'y' must be an integer"},
        {"{" + c + "\"type\":\"button\",\"button\":\"middle\",\"down\":true}", 400,
         "\"left\" or \"right\""},
        {"{" + c + "\"type\":\"serial\",\"text\":\"\"}", 400, "'text' must hold 1 to 256 bytes"},
        {"{" + c + "\"type\":\"serial\",\"text\":\"" + std::string(257, 'a') + "\"}", 400,
         "'text' must hold"},
        {"{" + c + "\"type\":\"serial\",\"text\":\"a\\u0001\"}", 400, "printable ASCII"},
        {"{" + c + "\"type\":\"speed\",\"speed\":3}", 400, "'speed' must be 1, 2, 10 or \"max\""},
        {"{" + c + "\"type\":\"record\",\"action\":\"rewind\"}", 400, "'action' must be"},
        {"{" + c + "\"type\":\"pause\",\"now\":true}", 400, "unknown field 'now'"},
        {"{\"client\":7,\"type\":\"pause\"}", 400, "'client' must be a string"},
        {"{" + c + "\"type\":\"serial\",\"text\":\"" + std::string(3000, 'a') + "\"}", 413,
         "message too long (3"},
    };
    // Each says why in its answer; the log has the first of each kind (the
    // rest of that second's are counted into the next line).
    for (const Case& k : cases) {
        const auto res = post(k.body);
        ASSERT_TRUE(res) << k.body;
        EXPECT_EQ(res->status, k.status) << k.body;
        if (k.status == 400) {
            EXPECT_NE(res->body.find(k.logged), std::string::npos) << res->body;
        }
    }
    EXPECT_TRUE(logged("web: message dropped: not a JSON object"));
    EXPECT_TRUE(logged("web: message dropped: message too long (3"));
    const auto res = post("{" + c + "\"type\":\"pause\"}", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 415);
    // A body of no stated length is refused before it is read (it could be
    // of any size).
    const size_t lines = log_lines();
    const auto chunked = client_->Post(
        "/api/input",
        [](size_t offset, httplib::DataSink& sink) {
            const std::string part(1000, 'a');
            if (offset < 1000000) return sink.write(part.data(), part.size());
            sink.done();
            return true;
        },
        "application/json");
    if (chunked) {
        EXPECT_EQ(chunked->status, 411);  // or the connection was closed while it sent
    }
    EXPECT_GT(log_lines(), lines);
    EXPECT_NE(last_log().find("a body without a length"), std::string::npos) << last_log();
    EXPECT_TRUE(fake_->applied().empty());

    // The server still works after all of them.
    EXPECT_EQ(post("{" + c + "\"type\":\"key\",\"key\":15,\"down\":true}")->status, 204);
}

// Every log line a client can cause comes at most once a second for each
// kind, however fast the requests come: the rest are counted into the next.
TEST_F(WebServerTest, LogLinesThatClientsCauseAreBounded) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    const auto post_body = [&](const std::string& body) {
        return "POST /api/input HTTP/1.1\r\n" + host + json +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::vector<std::string> kinds = {
        "GET / HTTP/1.1\r\nHost: rebound.example\r\n\r\n",
        "GET /api/events HTTP/1.1\r\n" + host + "Origin: http://rebound.example\r\n\r\n",
        "POST /api/input HTTP/1.1\r\n" + host + json + "Content-Length: 3000\r\n\r\n",
        "POST /api/input HTTP/1.1\r\n" + host + json + "Transfer-Encoding: chunked\r\n\r\n",
        post_body("not json"),
        post_body("{\"type\":\"pause\",\"x\":" + std::string(1500, '1') + "}"),
        "POST /api/input HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}",
        post_body("{\"client\":\"1\",\"type\":\"pause\"}"),
        "GET /api/text?x=319&y=239&size=2&count=40 HTTP/1.1\r\n" + host + "\r\n",
        "GET /api/screen.png?scale=9 HTTP/1.1\r\n" + host + "\r\n",
    };
    const size_t before = log_lines();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 500; ++i) {
        for (const std::string& request : kinds) {
            const std::string out = server_->answer(request);
            ASSERT_EQ(out.rfind("HTTP/1.1 4", 0), 0u) << request << "\n" << out.substr(0, 200);
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(log_lines() - before, kinds.size() * (seconds + 2));
    std::lock_guard lock(log_mutex_);
    for (const std::string& line : log_) EXPECT_LT(line.size(), 400u) << line.substr(0, 400);
}

TEST_F(WebServerTest, AppliesInputsInOrderAtTheModelsVirtualTime) {
    std::string id;
    auto page = open_page(id);
    const std::string c = "{\"client\":\"" + id + "\",";
    for (const std::string& body : std::vector<std::string>{
             c + "\"type\":\"key\",\"key\":0,\"down\":true}",
             c + "\"type\":\"key\",\"key\":0,\"down\":false}",
             c + "\"type\":\"touch\",\"x\":319,\"y\":239,\"down\":true}",
             c + "\"type\":\"touch\",\"down\":false}",
             c + "\"type\":\"button\",\"button\":\"right\",\"down\":true}",
             c + "\"type\":\"serial\",\"text\":\"go\\r\"}",
         }) {
        const auto res = post(body);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 204) << body << ": " << res->body;
    }
    for (int i = 0; i < 200 && fake_->applied().size() < 6; ++i) std::this_thread::sleep_for(5ms);
    const auto applied = fake_->applied();
    ASSERT_EQ(applied.size(), 6u);
    using K = PageInput::Kind;
    EXPECT_EQ(applied[0].input.kind, K::Key);
    EXPECT_TRUE(applied[0].input.down);
    EXPECT_FALSE(applied[1].input.down);
    EXPECT_EQ(applied[2].input.kind, K::Touch);
    EXPECT_EQ(applied[2].input.x, 319);
    EXPECT_EQ(applied[2].input.y, 239);
    EXPECT_EQ(applied[4].input.button, Button::Right);
    EXPECT_EQ(applied[5].input.text, "go\r");
    for (size_t i = 0; i < applied.size(); ++i) {
        if (i > 0) {
            EXPECT_LE(applied[i - 1].at, applied[i].at);
        }
        // On the scenario runner's grid, so that a recording replays the same slices.
        EXPECT_EQ(applied[i].at % ms(1), 0u) << applied[i].at;
    }

    // What the inputs did comes back on the stream: a new frame, the LED,
    // the console.
    EXPECT_TRUE(page->wait_for("\"leds\":[true,false]"));
    EXPECT_TRUE(page->wait_for("echo: go\\r"));
}

TEST_F(WebServerTest, SendsAFrameOnlyWhenThePictureChanged) {
    std::string id;
    auto page = open_page(id);
    ASSERT_TRUE(page->wait_for("\"frame\":"));
    std::this_thread::sleep_for(300ms);  // many panel refreshes of the same picture
    EXPECT_EQ(page->count("\"frame\":"), 1u);

    ASSERT_EQ(post("{\"client\":\"" + id + "\",\"type\":\"key\",\"key\":3,\"down\":true}")->status,
              204);
    for (int i = 0; i < 300 && page->count("\"frame\":") < 2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(page->count("\"frame\":"), 2u);
    // Row 3 went black: 160 bytes of 0xff, in base64 "////".
    const std::string t = page->text();
    const size_t last = t.rfind("\"frame\":\"");
    const std::vector<uint8_t> row_dark(kPanelWidth / 2, 0xff);
    EXPECT_NE(t.find(base64_encode(row_dark).substr(0, 200), last), std::string::npos);
}

// A click made while the run is paused (or while a busy host lets the
// press and its release arrive together) still holds the key on the board
// as long as the rider held it, so the firmware's debounce sees it.
TEST_F(WebServerTest, APressKeepsItsLengthWhenItReachesTheModelWithItsRelease) {
    std::string id;
    auto page = open_page(id);
    const std::string c = "{\"client\":\"" + id + "\",\"type\":";
    ASSERT_EQ(post(c + "\"pause\"}")->status, 204);
    ASSERT_EQ(post(c + "\"key\",\"key\":5,\"down\":true}")->status, 204);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(post(c + "\"key\",\"key\":5,\"down\":false}")->status, 204);
    ASSERT_EQ(post(c + "\"resume\"}")->status, 204);
    for (int i = 0; i < 400 && fake_->applied().size() < 2; ++i) std::this_thread::sleep_for(5ms);
    const auto applied = fake_->applied();
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_GE(applied[1].at - applied[0].at, ms(100) - Session::kSpacingSlack);
    EXPECT_LE(applied[1].at - applied[0].at, Session::kKeptSpacing + ms(25));
}

// ... and when the model keeps up, an input is never held back: a rider
// clicking away at real time gets each click at once, the last as the first.
TEST_F(WebServerTest, AnInputWaitsForNothingWhenTheModelKeepsUp) {
    session_->set_speed(1);
    const auto first = std::chrono::steady_clock::now();
    PageInput key;
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(10ms);
        key.key = i % 2 ? 7 : 6;
        key.down = true;
        session_->submit(key);
        key.down = false;
        session_->submit(key);
    }
    const auto last = std::chrono::steady_clock::now();
    for (int i = 0; i < 400 && fake_->applied().size() < 200; ++i) std::this_thread::sleep_for(5ms);
    const auto applied = fake_->applied();
    ASSERT_EQ(applied.size(), 200u);
    // The model runs at most a slice ahead of the wall clock: had the inputs
    // waited, the last ones would come well after the clicks' own span.
    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(last - first).count();
    EXPECT_LE(applied.back().at - applied.front().at, static_cast<Picos>(wall) * 1000 + ms(20));
}

TEST_F(WebServerTest, OnePageControlsAndTheOthersWatchUntilItLeaves) {
    std::string first_id, second_id;
    auto first = open_page(first_id);
    auto second = open_page(second_id);
    EXPECT_NE(first->text().find("\"control\":true"), std::string::npos);
    EXPECT_NE(second->text().find("\"control\":false"), std::string::npos);
    EXPECT_EQ(server_->clients(), (std::vector<std::string>{first_id, second_id}));

    const std::string key = "\"type\":\"key\",\"key\":1,\"down\":true}";
    auto res = post("{\"client\":\"" + second_id + "\"," + key);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_NE(last_log().find("only watches"), std::string::npos);
    EXPECT_EQ(post("{" + key)->status, 403);  // no client named at all
    EXPECT_TRUE(fake_->applied().empty());
    // Both see the same board.
    EXPECT_TRUE(second->wait_for("\"frame\":"));

    first->close();
    EXPECT_TRUE(second->wait_for("\"control\":true"));
    EXPECT_EQ(server_->clients(), std::vector<std::string>{second_id});
    EXPECT_EQ(post("{\"client\":\"" + second_id + "\"," + key)->status, 204);
}

// The controlling page saves the whole board and loads it back, its
// credential in a header; a watcher may not; bytes that are no snapshot are
// refused with the model's line; more than any snapshot is refused unread.
TEST_F(WebServerTest, TheControllerSavesAndLoadsTheWholeBoard) {
    std::string controller, watcher;
    auto first = open_page(controller);
    auto second = open_page(watcher);
    auto save = [&](const std::string& id) {
        return client_->Post(kSnapshotSavePath, {{kClientHeader, id}}, "", "text/plain");
    };
    auto load = [&](const std::string& id, const std::string& bytes) {
        return client_->Post(kSnapshotLoadPath, {{kClientHeader, id}}, bytes,
                             "application/octet-stream");
    };
    EXPECT_EQ(save(watcher)->status, 403);
    EXPECT_EQ(save("")->status, 403);
    const auto saved = save(controller);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200);
    EXPECT_GT(saved->body.size(), kMaxPageMessageBytes);
    const Picos at = std::stoull(saved->body.substr(5));

    EXPECT_EQ(load(watcher, saved->body)->status, 403);
    EXPECT_TRUE(fake_->loaded().empty());
    EXPECT_EQ(load(controller, saved->body)->status, 204);
    EXPECT_EQ(fake_->loaded(), std::vector<Picos>{at});
    const auto refused = load(controller, "PNG, not a snapshot");
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, "not a snapshot file of this model\n");
    EXPECT_TRUE(logged("web: snapshot not loaded: not a snapshot file of this model"));
    // Answered 413 at its header: the client may see the answer, or only the
    // connection closed while it still sends.
    const auto too_big = load(controller, std::string(kMaxSnapshotUploadBytes + 1, 'x'));
    if (too_big) {
        EXPECT_EQ(too_big->status, 413);
    }
    EXPECT_EQ(fake_->loaded().size(), 1u);
    EXPECT_EQ(save(controller)->status, 200);
    // The other routes keep the page messages' limit.
    EXPECT_EQ(post(std::string(kMaxPageMessageBytes + 1, ' '))->status, 413);
}

// A page's credential is 128 random bits, told only on its own stream: a
// watcher cannot guess or learn the controller's, and sequential or
// near-miss ids are refused.
TEST_F(WebServerTest, AControllersCredentialCannotBeGuessedOrSeen) {
    std::string controller, watcher;
    auto first = open_page(controller);
    auto second = open_page(watcher);
    for (const std::string& id : {controller, watcher}) {
        EXPECT_EQ(id.size(), 32u) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
    EXPECT_NE(controller, watcher);
    ASSERT_TRUE(second->wait_for("\"frame\":"));
    EXPECT_EQ(second->text().find(controller), std::string::npos);

    std::string near_miss = controller;
    near_miss.back() = near_miss.back() == '0' ? '1' : '0';
    const std::string key = "\"type\":\"key\",\"key\":1,\"down\":true}";
    for (const std::string& guess :
         {std::string("1"), std::string("2"), std::string("0"), watcher, near_miss,
          controller.substr(0, 31), controller + "0", std::string()}) {
        const auto res = post("{\"client\":\"" + guess + "\"," + key);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403) << guess;
    }
    EXPECT_TRUE(fake_->applied().empty());
    EXPECT_EQ(post("{\"client\":\"" + controller + "\"," + key)->status, 204);

    // When control passes, the leaving page's credential is worth nothing.
    first->close();
    ASSERT_TRUE(second->wait_for("\"control\":true"));
    const std::string release = "\"type\":\"key\",\"key\":2,\"down\":true}";
    EXPECT_EQ(post("{\"client\":\"" + controller + "\"," + release)->status, 403);
    EXPECT_EQ(post("{\"client\":\"" + watcher + "\"," + release)->status, 204);
}

// Pages beyond the streams the server keeps take the place of the oldest
// watcher, never the controller's: eight streams that another process holds
// do not lock the controlling page out, and the one that lost its place is
// told so and ends.
TEST_F(WebServerTest, StreamsThatOthersHoldDoNotLockTheControllerOut) {
    std::string controller;
    auto page = open_page(controller);
    std::vector<std::unique_ptr<Stream>> hostile;
    std::vector<std::string> ids;
    for (size_t i = 0; i < WebServer::kMaxStreams + 8; ++i) {
        std::string id;
        hostile.push_back(open_page(id));
        ids.push_back(id);
        ASSERT_LE(server_->clients().size(), WebServer::kMaxStreams);
        ASSERT_EQ(server_->clients().front(), controller);
    }
    // The first nine hostile streams lost their places, in order of age.
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_TRUE(hostile[i]->wait_for("event: replaced")) << i;
    }
    EXPECT_EQ(hostile[9]->count("event: replaced"), 0u);
    EXPECT_TRUE(logged("to make room for a new page"));
    const size_t seen = page->text().size();
    for (int k = 0; k < 4; ++k) {
        const auto res = post("{\"client\":\"" + controller + "\",\"type\":\"key\",\"key\":" +
                              std::to_string(k) + ",\"down\":" + (k % 2 ? "false" : "true") + "}");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 204);
    }
    EXPECT_TRUE(page->wait_for("\"frame\":", seen)) << "the controller's stream goes on";
}

TEST_F(WebServerTest, APageThatLeavesLetsGoOfWhatItHeld) {
    std::string first_id, second_id;
    auto first = open_page(first_id);
    auto second = open_page(second_id);
    const std::string c = "{\"client\":\"" + first_id + "\",";
    for (const std::string& body : std::vector<std::string>{
             c + "\"type\":\"key\",\"key\":4,\"down\":true}",
             c + "\"type\":\"key\",\"key\":9,\"down\":true}",
             c + "\"type\":\"key\",\"key\":9,\"down\":false}",
             c + "\"type\":\"button\",\"button\":\"right\",\"down\":true}",
             c + "\"type\":\"touch\",\"x\":10,\"y\":20,\"down\":true}",
         }) {
        ASSERT_EQ(post(body)->status, 204) << body;
    }
    first->close();
    ASSERT_TRUE(second->wait_for("\"control\":true"));
    for (int i = 0; i < 200 && fake_->applied().size() < 8; ++i) std::this_thread::sleep_for(5ms);
    const auto applied = fake_->applied();
    ASSERT_EQ(applied.size(), 8u);
    using K = PageInput::Kind;
    EXPECT_EQ(applied[5].input.kind, K::Key);
    EXPECT_EQ(applied[5].input.key, 4);
    EXPECT_EQ(applied[6].input.kind, K::Button);
    EXPECT_EQ(applied[6].input.button, Button::Right);
    EXPECT_EQ(applied[7].input.kind, K::Touch);
    for (size_t i = 5; i < 8; ++i) EXPECT_FALSE(applied[i].input.down) << i;

    // The new controller starts with nothing held: it leaves with nothing to let go.
    second->close();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fake_->applied().size(), 8u);
}

TEST_F(WebServerTest, ServesOnlyItsOwnPageAndApi) {
    auto page = client_->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<canvas id=\"lcd\""), std::string::npos);
    EXPECT_EQ(client_->Get("/board.js")->status, 200);
    EXPECT_EQ(client_->Get("/board.js")->get_header_value("Content-Type"),
              "text/javascript; charset=utf-8");
    for (const char* path : {"/../../etc/passwd", "/etc/passwd", "/index.html", "/assets/board.js",
                             "/%2e%2e/CMakeLists.txt", "/api/nothing", "/boardXjs",
                             "/api/screenXpng", "/api/console/"}) {
        const auto res = client_->Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
    }
    // A page of another site reaching the loopback server by a name of its own.
    const auto foreign = client_->Get(
        "/", {{"Host", std::string("attacker.example:") + std::to_string(server_->port())}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    // A page of another site that the browser lets reach the board.
    const std::string own = "http://127.0.0.1:" + std::to_string(server_->port());
    EXPECT_EQ(client_->Get("/api/events", {{"Origin", "http://attacker.example"}})->status, 403);
    EXPECT_EQ(
        client_
            ->Post("/api/input", {{"Origin", "null"}}, "{\"type\":\"pause\"}", "application/json")
            ->status,
        403);
    EXPECT_TRUE(logged("request refused: from a page of another origin"));
    EXPECT_EQ(client_->Get("/", {{"Origin", own}})->status, 200);
    // A picture or script of another site, as the browser says it is.
    for (const auto& [site, status] : std::vector<std::pair<std::string, int>>{
             {"cross-site", 403}, {"same-site", 403}, {"same-origin", 200}, {"none", 200}}) {
        EXPECT_EQ(client_->Get("/api/console", {{"Sec-Fetch-Site", site}})->status, status) << site;
    }

    auto text = client_->Get("/api/text?x=20&y=144&size=1&count=23");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->body, "20,144,1,23");
    for (const char* query :
         {"x=320&y=0&size=1&count=1", "x=0&y=0&size=3&count=1", "x=0&y=0&size=1&count=41",
          "x=-1&y=0&size=1&count=1", "x=1e2&y=0&size=1&count=1", "y=0&size=1&count=1"}) {
        const auto res = client_->Get(std::string("/api/text?") + query);
        ASSERT_TRUE(res) << query;
        EXPECT_EQ(res->status, 400) << query;
    }
    const auto png = client_->Get("/api/screen.png?scale=2");
    ASSERT_TRUE(png);
    EXPECT_EQ(png->status, 200);
    EXPECT_EQ(png->body.substr(1, 3), "PNG");
    for (const char* scale : {"0", "5", "2x", ""}) {
        EXPECT_EQ(client_->Get(std::string("/api/screen.png?scale=") + scale)->status, 400)
            << scale;
    }
    EXPECT_EQ(client_->Get("/api/recording.yaml")->status, 404);
    EXPECT_EQ(client_->Get("/api/console")->body, "boot\r\n");
}

TEST_F(WebServerTest, PauseHoldsVirtualTimeAndResumeGoesOn) {
    std::string id;
    auto page = open_page(id);
    const std::string c = "{\"client\":\"" + id + "\",\"type\":";
    ASSERT_EQ(post(c + "\"pause\"}")->status, 204);
    EXPECT_TRUE(page->wait_for("\"paused\":true"));
    const Picos held = session_->snapshot().now;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(session_->snapshot().now, held);
    EXPECT_EQ(session_->snapshot().ratio, 0);

    ASSERT_EQ(post(c + "\"speed\",\"speed\":\"max\"}")->status, 204);
    ASSERT_EQ(post(c + "\"resume\"}")->status, 204);
    EXPECT_TRUE(page->wait_for("\"speed\":0"));
    for (int i = 0; i < 200 && session_->snapshot().now <= held; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_GT(session_->snapshot().now, held);
}

// While a debugger holds the core the page says so and its clock stands;
// afterwards the pacing starts from there rather than racing to catch up.
TEST_F(WebServerTest, AHaltForTheDebuggerShowsAndIsNotCaughtUpAfter) {
    std::string id;
    auto page = open_page(id);
    ASSERT_EQ(type_line(id, "halt")->status, 204);
    ASSERT_TRUE(page->wait_for("\"halted\":true"));
    const Picos held = session_->snapshot().now;
    std::this_thread::sleep_for(200ms);  // the debugger's look: 2 s of virtual time at 10x
    EXPECT_EQ(session_->snapshot().now, held);
    fake_->resume();
    ASSERT_TRUE(page->wait_for("\"halted\":false"));
    // The first step on after the halt: paced, it is a short one.
    Session::Snapshot after = session_->snapshot();
    for (int i = 0; i < 100 && after.now == held; ++i)
        after = session_->wait_for_change(after.version, 100ms);
    EXPECT_GT(after.now, held);
    EXPECT_LT(after.now, held + ms(1000)) << "the halt's 2 s were caught up";
}

TEST_F(WebServerTest, AModelThatCannotGoOnIsReportedAndTheServerStaysUp) {
    std::string id;
    auto page = open_page(id);
    ASSERT_EQ(type_line(id, "break")->status, 204);
    EXPECT_TRUE(page->wait_for("\"failure\":\"the core met an undefined instruction\""));
    EXPECT_NE(last_log().find("the model stopped"), std::string::npos);
    // The board can still be looked at.
    EXPECT_EQ(client_->Get("/")->status, 200);
    EXPECT_EQ(client_->Get("/api/text?x=0&y=0&size=1&count=1")->body, "0,0,1,1");
    EXPECT_EQ(client_->Get("/api/screen.png")->status, 200);
    // Inputs have nothing to go to: refused, not queued for ever.
    const auto late = post("{\"client\":\"" + id + "\",\"type\":\"key\",\"key\":1,\"down\":true}");
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 503);
}

// A stuck or hostile page sends inputs faster than anyone can press keys:
// past the first few, they are refused with a log line (one a second), and
// a release always goes through, so that no key stays held.
TEST_F(WebServerTest, AFloodOfInputsIsRefusedAndNothingStaysHeld) {
    std::string id;
    auto page = open_page(id);
    const auto key = [&](int k, bool down) {
        const auto res =
            post("{\"client\":\"" + id + "\",\"type\":\"key\",\"key\":" + std::to_string(k) +
                 ",\"down\":" + (down ? "true" : "false") + "}");
        return res ? res->status : -1;
    };
    ASSERT_EQ(key(1, true), 204);
    const auto start = std::chrono::steady_clock::now();
    int taken = 0, refused = 0;
    for (int i = 0; i < 300; ++i) {
        const int k = 2 + i % 14;
        const int status = key(k, true);
        ASSERT_TRUE(status == 204 || status == 429) << status;
        (status == 204 ? taken : refused)++;
        ASSERT_EQ(key(k, false), 204);  // its release, or nothing to let go
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(refused, 0);
    EXPECT_LE(taken, WebServer::kInputBurst + WebServer::kInputsPerSecond * seconds + 1);
    EXPECT_TRUE(logged("faster than a person"));
    EXPECT_LE(log_lines(), 2 + 2 * seconds + 3) << "a line a second for each kind";
    EXPECT_EQ(key(1, false), 204);  // let go even now

    // What the board was given: every press it took, and its release.
    for (int i = 0; i < 500 && fake_->applied().size() < 2u * (taken + 1); ++i)
        std::this_thread::sleep_for(5ms);
    std::array<int, 16> down{};
    for (const auto& a : fake_->applied()) down[a.input.key] += a.input.down ? 1 : -1;
    EXPECT_EQ(down, (std::array<int, 16>{}));
    EXPECT_EQ(fake_->applied().size(), 2u * (taken + 1));
}

TEST_F(WebServerTest, ASecondServerCannotTakeThePortInUse) {
    WebServer second(*session_, [](const std::string&) {});
    std::string error;
    EXPECT_FALSE(second.start("127.0.0.1", server_->port(), error));
    EXPECT_NE(error.find("port in use"), std::string::npos) << error;
}

TEST_F(WebServerTest, RecordingComesBackAsADownload) {
    std::string id;
    auto page = open_page(id);
    const std::string c = "{\"client\":\"" + id + "\",\"type\":\"record\",\"action\":";
    EXPECT_EQ(client_->Get("/api/recording.yaml")->status, 404);
    ASSERT_EQ(post(c + "\"start\"}")->status, 204);
    EXPECT_TRUE(page->wait_for("\"recording\":true"));
    // Where it grows on disk, and what it holds so far.
    EXPECT_TRUE(page->wait_for("\"recording_file\":\"/recordings/fake.yaml\""));
    EXPECT_TRUE(logged("recording the page's inputs to /recordings/fake.yaml"));
    const auto so_far = client_->Get("/api/recording.yaml");
    ASSERT_TRUE(so_far);
    EXPECT_EQ(so_far->status, 200);
    EXPECT_EQ(so_far->body, "steps:\n  - wait: 0ms\n");
    ASSERT_EQ(post(c + "\"stop\"}")->status, 204);
    EXPECT_TRUE(page->wait_for("\"recording\":false"));
    const auto yaml = client_->Get("/api/recording.yaml");
    ASSERT_TRUE(yaml);
    EXPECT_EQ(yaml->status, 200);
    EXPECT_EQ(yaml->body, "steps:\n  - wait: 1ms\n");
    EXPECT_NE(yaml->get_header_value("Content-Disposition").find("attachment"), std::string::npos);
}

// A download is saved wherever the rider's browser puts it: its replay from
// another folder runs the image the page ran, the build's firmware (however
// its path was given) as the replaying model's default, any other image by
// its absolute path.
TEST(FirmwareBoardTest, ARecordingNamesItsImageSoThatItReplaysFromAnyFolder) {
    namespace fs = std::filesystem;
    const fs::path other = fs::path(NERK_ARM_TEST_DIR) / "devices.elf";
    const struct {
        std::string image;  // as given on the command line
        std::string replayed;
    } cases[] = {
        {"", ""},
        {fs::relative(NERK_FIRMWARE_ELF).string(), ""},  // as `make run` gives it
        {fs::relative(other).string(), fs::absolute(other).lexically_normal().string()},
    };
    const fs::path dir = fs::current_path() / ("downloads-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        RunOptions options;
        options.files.image = c.image;
        options.files.log_file = "/dev/null";
        options.out_dir = dir.string();
        std::string error;
        const std::unique_ptr<WebBoard> board = make_firmware_board(options, error);
        ASSERT_TRUE(board) << error;
        board->run_until(ms(1));
        board->start_recording();
        const std::string yaml = board->stop_recording();
        ScenarioError parse_error;
        const auto replay =
            parse_scenario(yaml, "/home/rider/Downloads", "recording.yaml", &parse_error);
        ASSERT_TRUE(replay) << parse_error.what() << "\n" << yaml;
        EXPECT_EQ(replay->image, c.replayed) << yaml;
    }
    fs::remove_all(dir);
}

// The text read-back on the real board: only cells wholly on the panel are
// read (a query past its edge once read beyond the picture and crashed the
// model); the firmware's own calibration prompt reads back.
TEST(FirmwareBoardTest, TextQueriesReadOnlyCellsOnThePanel) {
    RunOptions options;
    options.files.log_file = "/dev/null";
    std::string error;
    std::unique_ptr<WebBoard> board = make_firmware_board(options, error);
    ASSERT_TRUE(board) << error;
    board->run_until(ms(3000));
    Session session(std::move(board), [](const std::string&) {});
    WebServer server(session, [](const std::string&) {});
    const struct {
        std::string query;
        int status;
        std::string text;  // for a 200: what it reads, or how many cells
    } cases[] = {
        {"x=319&y=239&size=2&count=40", 400, ""},
        {"x=319&y=239&size=2&count=40", 400, ""},
        {"x=0&y=239&size=1&count=1", 400, ""},
        {"x=0&y=225&size=1&count=1", 400, ""},
        {"x=8&y=0&size=2&count=20", 400, ""},
        {"x=10&y=216&size=1&count=39", 400, ""},
        {"x=10&y=216&size=1&count=36", 200, "Pulse la esquina superior izquierda:"},
        {"x=312&y=224&size=1&count=1", 200, " "},
        {"x=0&y=208&size=2&count=20", 200, "20 cells"},
    };
    for (const auto& c : cases) {
        const std::string out =
            server.answer("GET /api/text?" + c.query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_EQ(out.rfind("HTTP/1.1 ", 0), 0u) << c.query;
        EXPECT_EQ(std::stoi(out.substr(9, 3)), c.status) << c.query << "\n" << out;
        if (c.status != 200) continue;
        const std::string read = out.substr(out.find("\r\n\r\n") + 4);
        if (c.text == "20 cells") {
            EXPECT_EQ(read.size(), 20u) << c.query;
        } else {
            EXPECT_EQ(read, c.text) << c.query;
        }
    }
}

// A firmware that talks without end: the board keeps the console's last
// bytes and counts the rest, every byte still reaches the console's file,
// and the page's session keeps a tail too: a new page gets only that, and
// its stream goes on from there without a gap.
TEST(FirmwareBoardTest, AChattyConsoleIsKeptAsABoundedTail) {
    RunOptions options;
    options.files.image = std::string(NERK_ARM_TEST_DIR) + "/chatty.elf";
    options.files.log_file = "/dev/null";
    uint64_t to_file = 0;
    std::string error;
    std::unique_ptr<WebBoard> board =
        make_firmware_board(options, error, [&to_file](uint8_t) { ++to_file; });
    ASSERT_TRUE(board) << error;
    WebBoard& b = *board;
    Session session(std::move(board), [](const std::string&) {});
    session.set_speed(0);
    WebServer server(session, [](const std::string&) {});
    ASSERT_TRUE(server.start("127.0.0.1", 0, error)) << error;
    session.start();
    // 8 s of virtual time, however long a slow build takes to run them.
    for (int i = 0; i < 12000 && session.snapshot().now < 8 * kPicosPerSecond; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(session.snapshot().console_size, 3'000'000u) << "4 Mbaud: 400 KB a virtual second";

    Stream page(server.port());
    ASSERT_TRUE(page.wait_for("\"console\":"));
    ASSERT_TRUE(page.wait_for("\"console\":", page.text().find("\"console\":") + 1));
    httplib::Client client("127.0.0.1", server.port());
    const auto res = client.Get("/api/console");
    ASSERT_TRUE(res);
    session.stop();
    server.stop();

    EXPECT_LE(b.console().size(), 2 * Uart::kKeptTranscript);
    EXPECT_GE(b.console().size(), Uart::kKeptTranscript);
    EXPECT_EQ(b.console_start() + b.console().size(), to_file);
    EXPECT_LE(res->body.size(), Session::kConsoleTail);
    EXPECT_GE(res->body.size(), Session::kConsoleTail - 100);
    // The page's console: the first event's tail, then every byte after it.
    std::string seen;
    const std::string text = page.text();
    for (size_t at = text.find("\"console\":\""); at != std::string::npos;
         at = text.find("\"console\":\"", at + 1)) {
        const size_t from = at + 11, to = text.find('"', from);
        const std::string part = text.substr(from, to - from);
        if (seen.empty()) {
            EXPECT_LE(part.size(), Session::kConsoleTail + 2 * 1024) << "\\n escaped";
        }
        seen += part;
    }
    // Numbered lines, each one more than the one before.
    std::vector<long> numbers;
    for (size_t at = seen.find("\\n"); at != std::string::npos && at + 2 < seen.size();
         at = seen.find("\\n", at + 2)) {
        const std::string rest = seen.substr(at + 2, 12);
        if (rest.find(':') != std::string::npos) numbers.push_back(std::stol(rest));
    }
    ASSERT_GT(numbers.size(), 100u);
    for (size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << i;
}

// The page's recording is on disk as it grows: at any moment (a kill) the
// file is a scenario with every input so far; when it stops, the file is
// the tidy scenario that the download gives.
TEST(FirmwareBoardTest, ARecordingGrowsOnDiskAsAScenarioUpToItsLastInput) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::current_path() / ("recordings-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    RunOptions options;
    options.files.log_file = "/dev/null";
    options.out_dir = dir.string();
    std::string error;
    const std::unique_ptr<WebBoard> board = make_firmware_board(options, error);
    ASSERT_TRUE(board) << error;
    PageInput key;
    key.key = 5;
    PageInput touch;
    touch.kind = PageInput::Kind::Touch;
    touch.x = 10;
    touch.y = 20;
    const auto press_and_release = [&](PageInput input, Picos at) {
        board->run_until(at);
        board->apply(input);
        board->run_until(at + ms(100));
        input.down = false;
        board->apply(input);
    };
    press_and_release(key, ms(1000));  // before the recording: in it all the same
    const std::string path = board->start_recording();
    ASSERT_EQ(fs::path(path).parent_path(), dir) << path;
    EXPECT_EQ(fs::path(path).filename().string().rfind("board-recording-", 0), 0u) << path;
    press_and_release(touch, ms(1500));
    board->run_until(ms(2000));

    // As a kill would leave it.
    const auto file_text = [&] {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string grown = file_text();
    ScenarioError parse_error;
    const auto replay = parse_scenario(grown, dir.string(), "recording.yaml", &parse_error);
    ASSERT_TRUE(replay) << parse_error.what() << "\n" << grown;
    for (const char* step :
         {"  - wait: 1s\n  - key-down: 5\n", "  - wait: 100ms\n  - key-up: 5\n",
          "  - wait: 400ms\n  - touch-down: {x: 10, y: 20}\n", "  - wait: 100ms\n  - touch-up:\n"})
        EXPECT_NE(grown.find(step), std::string::npos) << step << "\n" << grown;
    EXPECT_NE(board->recording().find("touch: {x: 10, y: 20, hold: 100ms}"), std::string::npos);

    const std::string yaml = board->stop_recording();
    EXPECT_EQ(file_text(), yaml);
    EXPECT_NE(yaml.find("  - wait: 400ms\n"), std::string::npos) << yaml;  // to the end
    fs::remove_all(dir);
}

// At power-on the console's receiver is off: text waits on the line, up to
// 4 KiB of it; more is dropped with a log line, and not recorded either.
TEST(FirmwareBoardTest, ConsoleTextBeyondWhatWaitsIsDroppedAndNotRecorded) {
    std::string error;
    const auto board = make_firmware_board(RunOptions{}, error);
    ASSERT_TRUE(board) << error;
    PageInput line;
    line.kind = PageInput::Kind::Serial;
    line.text = std::string(255, 'a') + "\r";
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 100; ++i) board->apply(line);
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string yaml = board->stop_recording();
    size_t recorded = 0;
    for (size_t at = yaml.find("- uart-input:"); at != std::string::npos;
         at = yaml.find("- uart-input:", at + 1))
        ++recorded;
    EXPECT_EQ(recorded, 16u);
    // One line: the other 83 are counted into the next such line, a second on.
    EXPECT_EQ(log, "web: console text dropped: 4096 bytes wait for the firmware already\n");
}

// Several requests in one stream of bytes, as a connection sends them: each
// is answered in turn, and a body of no length or too long ends the
// connection (what follows it could be read as a request of its own).
TEST_F(WebServerTest, FramesEachRequestOfAConnection) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
    const std::string get_console = "GET /api/console HTTP/1.1\r\n" + host + "\r\n";
    struct Case {
        std::string bytes;
        std::vector<int> statuses;  // the answers, in order
    };
    const std::vector<Case> cases = {
        {get_console + get_console, {200, 200}},
        // A GET's body is its own, not the next request.
        {"GET /api/console HTTP/1.1\r\n" + host +
             "Content-Length: 21\r\n\r\nGET /nothing HTTP/1.1" + get_console,
         {200, 200}},
        {"POST /api/input HTTP/1.1\r\n" + host +
             "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n" +
             get_console,
         {411}},
        {"POST /api/input HTTP/1.1\r\n" + host +
             "Content-Type: application/json\r\nContent-Length: 3000\r\n\r\n" + get_console,
         {413}},
        {"POST /api/input HTTP/1.1\r\n" + host +
             "Content-Length: 2\r\ncontent-length: 3\r\n\r\n{}" + get_console,
         {400}},
        {"POST /api/input HTTP/1.1\r\n" + host + "Content-Length: 0x10\r\n\r\n" + get_console,
         {400}},
        {"GET / HTTP/1.1\r\nX-Long: " + std::string(20000, 'a') + "\r\n\r\n" + get_console, {431}},
        {get_console + "GET /api/console HTTP/1.1\r\n" + host, {200}},  // the second never ends
        {"GET /api/console HTTP/1.0\r\n" + host + "\r\n" + get_console, {200}},  // no keep-alive
    };
    for (const Case& c : cases) {
        const std::string out = server_->answer(c.bytes);
        std::vector<int> statuses;
        for (size_t at = out.find("HTTP/1.1 "); at != std::string::npos;
             at = out.find("HTTP/1.1 ", at + 1))
            statuses.push_back(std::stoi(out.substr(at + 9, 3)));
        EXPECT_EQ(statuses, c.statuses) << c.bytes.substr(0, 200) << "\n" << out.substr(0, 400);
    }
}

// A short answer goes out in one write, so a kept-alive connection does not
// wait for the client's delayed acknowledgement (about 40 ms a request).
TEST_F(WebServerTest, KeptAliveRequestsDoNotWaitForTheClientsAcknowledgement) {
    httplib::Client kept("127.0.0.1", server_->port());
    kept.set_keep_alive(true);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        const auto res = kept.Get("/api/console");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
    }
    // About 10 ms in all when it works, 4.4 s when every answer waits.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The listening socket holds a burst of connections: none is dropped to be
// retried by its client a second or more later.
TEST_F(WebServerTest, ABurstOfConnectionsIsAcceptedWhole) {
    int backlog = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename());
        sockaddr_in at{};
        socklen_t size = sizeof at;
        int listening = 0;
        socklen_t flag_size = sizeof listening;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0 ||
            at.sin_family != AF_INET || ntohs(at.sin_port) != server_->port() ||
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_size) != 0 || !listening)
            continue;
        tcp_info info{};
        socklen_t info_size = sizeof info;
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_size), 0);
        backlog = static_cast<int>(info.tcpi_sacked);  // a listening socket's backlog
    }
    EXPECT_GE(backlog, 256);

    std::vector<std::unique_ptr<RawClient>> burst;
    for (int i = 0; i < 200; ++i) burst.push_back(std::make_unique<RawClient>(server_->port()));
    const std::string get =
        "GET /api/console HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
        "\r\n\r\n";
    for (auto& c : burst) ASSERT_TRUE(c->connected() && c->send(get));
    for (auto& c : burst)
        EXPECT_NE(c->receive("boot\r\n", 30s).find("boot\r\n"), std::string::npos);
}

// Clients that each open a connection a request, as fast as they can: every
// one is answered (new connections never keep the server from closing the
// ones it has answered, which would fill its room for a client).
TEST_F(WebServerTest, ManyShortConnectionsAreAllAnswered) {
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c) {
        clients.emplace_back([&] {
            httplib::Client client("127.0.0.1", server_->port());
            client.set_keep_alive(false);
            for (int i = 0; i < 200; ++i) {
                const auto res = client.Get("/api/console");
                if (res && res->status == 200) ++answered;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered, 16 * 200);
}

// A connection closes after as many requests as its answers' Keep-Alive
// header says it may carry, and the last answer says so.
class WebServerFewRequestsTest : public WebServerTest {
  protected:
    WebServerFewRequestsTest() { limits_.max_requests = 3; }
};

TEST_F(WebServerFewRequestsTest, AConnectionCarriesTheRequestsItsAnswersAdvertise) {
    RawClient raw(server_->port());
    const std::string get =
        "GET /api/console HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
        "\r\n\r\n";
    ASSERT_TRUE(raw.send(get + get + get + get));
    const std::string out = raw.receive("", 5s);
    std::vector<std::string> answers;
    for (size_t at = out.find("HTTP/1.1 "); at != std::string::npos;
         at = out.find("HTTP/1.1 ", at + 1))
        answers.push_back(out.substr(at, out.find("\r\n\r\n", at) - at));
    ASSERT_EQ(answers.size(), 3u) << out;
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_NE(answers[i].find("Keep-Alive: timeout=5, max=3"), std::string::npos) << answers[i];
    }
    EXPECT_NE(answers[2].find("Connection: close"), std::string::npos) << answers[2];
    EXPECT_TRUE(raw.closed_by_server(5s));
}

// The Host a request names must be one the connection was really made to:
// the address it reached, "localhost" for a loopback one, or a name the
// server was given; so a page of another site that points a name of its
// own at this machine is refused, whatever address the server listens on.
TEST(WebServerHostTest, HostsFollowTheAddressTheServerListensOn) {
    Session session(std::make_unique<FakeBoard>(), [](const std::string&) {});
    session.start();
    const struct {
        std::string bind, connect, host;  // host: "NAME" or "NAME:" (the server's port follows)
        int status;
    } cases[] = {
        {"127.0.0.2", "127.0.0.2", "127.0.0.2:", 200},
        {"127.0.0.2", "127.0.0.2", "127.0.0.2", 200},
        {"127.0.0.2", "127.0.0.2", "localhost:", 200},
        {"127.0.0.2", "127.0.0.2", "LocalHost:", 200},
        {"127.0.0.2", "127.0.0.2", "127.0.0.1:", 403},
        {"127.0.0.2", "127.0.0.2", "rebound.example:", 403},
        {"127.0.0.2", "127.0.0.2", "127.0.0.2:1", 403},
        {"127.0.0.2", "127.0.0.2", "", 403},
        {"0.0.0.0", "127.0.0.1", "127.0.0.1:", 200},
        {"0.0.0.0", "127.0.0.1", "localhost:", 200},
        {"0.0.0.0", "127.0.0.3", "127.0.0.3:", 200},
        {"0.0.0.0", "127.0.0.1", "rebound.example:", 403},
        {"0.0.0.0", "127.0.0.1", "0.0.0.0:", 403},
        {"0.0.0.0", "127.0.0.1", "trip-computer.lan:", 200},
        {"0.0.0.0", "127.0.0.1", "Trip-Computer.LAN", 200},
        // The client resolves the name as the server did: ::1 first where the
        // hosts file says so, 127.0.0.1 elsewhere.
        {"localhost", "localhost", "localhost:", 200},
        {"localhost", "localhost", "rebound.example:", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bind + " " + c.connect + " " + c.host);
        WebServer server(session, [](const std::string&) {});
        server.allow_host("trip-computer.lan");
        std::string error;
        ASSERT_TRUE(server.start(c.bind, 0, error)) << error;
        httplib::Client client(c.connect, server.port());
        std::string host = c.host;
        if (!host.empty() && host.back() == ':') host += std::to_string(server.port());
        const auto res = client.Get("/api/console", {{"Host", host}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        server.stop();
    }
    // The address printed is one that works.
    for (const auto& [bind, url] : std::vector<std::pair<std::string, std::string>>{
             {"0.0.0.0", "http://127.0.0.1:"}, {"127.0.0.2", "http://127.0.0.2:"}}) {
        WebServer server(session, [](const std::string&) {});
        std::string error;
        ASSERT_TRUE(server.start(bind, 0, error)) << error;
        EXPECT_EQ(server.url(), url + std::to_string(server.port()) + "/");
        httplib::Client client(server.url().substr(0, server.url().size() - 1));
        const auto res = client.Get("/api/console");
        ASSERT_TRUE(res) << server.url();
        EXPECT_EQ(res->status, 200);
    }
    session.stop();
}

// The server with deadlines short enough for a test.
class WebServerLoadTest : public WebServerTest {
  protected:
    WebServerLoadTest() {
        limits_.request_deadline = 1s;
        limits_.idle_timeout = 1s;
        limits_.max_per_client = 40;
    }
    // The controlling page still works: its event stream opens, its inputs
    // are taken, the page itself comes.
    void expect_the_page_served() {
        std::string id;
        auto page = open_page(id);
        for (int key = 0; key < 4; ++key) {
            const auto res =
                post("{\"client\":\"" + id + "\",\"type\":\"key\",\"key\":" + std::to_string(key) +
                     ",\"down\":" + (key % 2 ? "false" : "true") + "}");
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 204);
        }
        const auto res = client_->Get("/");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
    }
};

TEST_F(WebServerLoadTest, ClientsThatDribbleTheirHeaderLockNobodyOut) {
    std::vector<std::unique_ptr<RawClient>> slow;
    const std::string header = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ";
    for (int i = 0; i < 24; ++i) {
        slow.push_back(std::make_unique<RawClient>(server_->port()));
        ASSERT_TRUE(slow.back()->send(header));
    }
    std::atomic<bool> dribbling{true};
    std::thread dribble([&] {
        while (dribbling) {
            for (auto& c : slow) c->send("a");  // a byte each, every 50 ms: never a whole header
            std::this_thread::sleep_for(50ms);
        }
    });
    expect_the_page_served();
    // Each one has a second for its whole request, however it trickles in.
    for (auto& c : slow) {
        EXPECT_NE(c->receive("\r\n\r\n", 10s).find("HTTP/1.1 408"), std::string::npos);
        EXPECT_TRUE(c->closed_by_server(10s));
    }
    dribbling = false;
    dribble.join();
    EXPECT_TRUE(logged("request refused: a request not whole after 1000 ms"));
}

TEST_F(WebServerLoadTest, KeptAliveConnectionsAreBoundedAndServed) {
    // 64 clients, each with a connection it keeps open between requests.
    std::vector<std::unique_ptr<httplib::Client>> kept;
    for (int i = 0; i < 64; ++i) {
        kept.push_back(std::make_unique<httplib::Client>("127.0.0.1", server_->port()));
        kept.back()->set_keep_alive(true);
        const auto res = kept.back()->Get("/board.js");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
    }
    expect_the_page_served();
    // Past 40 from one client, a new connection took the place of an idle one.
    EXPECT_TRUE(logged("127.0.0.1 holds 40 connections, the most one client may"));
    // Idle connections close after their second; the clients open new ones.
    std::this_thread::sleep_for(1500ms);
    for (auto& client : kept) {
        const auto res = client->Get("/board.js");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
    }
    RawClient idle(server_->port());
    EXPECT_TRUE(idle.closed_by_server(10s));
}

}  // namespace
}  // namespace nerk
