// The stub's side of the remote protocol with a client of our own: framing
// and checksums (as pure functions), then over a socket malformed, wrong and
// oversized packets, and clients that go away, mid-packet or while the core
// is halted. Each gets a clear reply or a line in the log; the run goes on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "debug/gdb_packet.h"
#include "debug/process.h"

namespace nerk {
namespace {

using namespace std::chrono_literals;
using gdb::PacketEvent;
using Kind = PacketEvent::Kind;

TEST(GdbPacket, ReaderFramesChecksAndUnescapes) {
    const struct {
        std::string bytes;
        std::vector<Kind> kinds;
        std::string payload;  // of the last event
    } cases[] = {
        {"$g#67", {Kind::Packet}, "g"},
        {"+$?#3f", {Kind::Ack, Kind::Packet}, "?"},
        {"$g#68", {Kind::BadChecksum}, "g"},
        {"$g#zz", {Kind::BadChecksum}, "g"},
        {"\x03", {Kind::Interrupt}, ""},
        {"-", {Kind::Nack}, ""},
        {"junk$g#67", {Kind::Packet}, "g"},            // bytes outside a packet skipped
        {"$m0,4$g#67", {Kind::Packet}, "g"},           // a packet cut short by the next
        {"$X0,1:}\x03#9f", {Kind::Packet}, "X0,1:#"},  // '}' escapes the next byte
        {"$" + std::string(40, 'a') + "#88", {Kind::Oversized}, ""},
        {"$g#6", {}, ""},  // not finished yet
    };
    for (const auto& c : cases) {
        gdb::PacketReader reader(32);
        const auto events = reader.feed(c.bytes);
        std::vector<Kind> kinds;
        for (const auto& e : events) kinds.push_back(e.kind);
        EXPECT_EQ(kinds, c.kinds) << c.bytes;
        if (!events.empty()) {
            EXPECT_EQ(events.back().payload, c.payload) << c.bytes;
        }
    }
}

TEST(GdbPacket, FramingRoundTripsThroughTheReader) {
    for (const std::string& payload :
         std::vector<std::string>{"OK", "", "T05thread:1;", "a$b#c}d*e", std::string(3, '\0')}) {
        const std::string framed = gdb::frame_packet(payload);
        gdb::PacketReader reader(64);
        const auto events = reader.feed(framed);
        ASSERT_EQ(events.size(), 1u) << framed;
        EXPECT_EQ(events[0].kind, Kind::Packet) << framed;
        EXPECT_EQ(events[0].payload, payload);
    }
    EXPECT_EQ(gdb::frame_packet("OK"), "$OK#9a");
    EXPECT_EQ(gdb::hex_le32(0x0c100000), "0000100c");
    EXPECT_EQ(gdb::parse_le32("0000100c"), 0x0c100000u);
    EXPECT_FALSE(gdb::parse_hex32("123456789"));
    EXPECT_FALSE(gdb::parse_hex32("12g"));
    EXPECT_FALSE(gdb::hex_decode("abc"));
}

// A debugger of our own, byte by byte.
class RawClient {
  public:
    explicit RawClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { close(fd_); }
    bool connected() const { return connected_; }
    void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // The next reply packet's payload (acks skipped), or "(none)" after the deadline.
    std::string reply() {
        std::string seen;
        for (;;) {
            const size_t start = seen.find('$'), end = seen.find('#', start);
            if (start != std::string::npos && end != std::string::npos && seen.size() >= end + 3)
                return seen.substr(start + 1, end - start - 1);
            if (!read_some(seen)) return "(none)";
        }
    }
    // The next acknowledgement byte.
    char ack() {
        std::string seen;
        return read_some(seen) ? seen[0] : '?';
    }
    std::string packet(const std::string& payload) {
        send(gdb::frame_packet(payload));
        return reply();
    }

  private:
    bool read_some(std::string& into) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 60'000) <= 0) return false;
        char buf[4096];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        into.append(buf, static_cast<size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
};

class GdbStubTest : public ::testing::Test {
  protected:
    void SetUp() override {
        while (auto line = sim_.read_line(60s)) {
            std::smatch m;
            if (std::regex_search(*line, m, std::regex("port ([0-9]+)"))) {
                port_ = std::stoi(m[1]);
                break;
            }
        }
        ASSERT_NE(port_, 0);
    }
    testing::Process sim_{{NERK_SIM_PROGRAM, "--until", "1ms", "--gdb", "0", "--gdb-wait",
                           std::string(NERK_ARM_TEST_DIR) + "/trace.elf"}};
    int port_ = 0;
};

TEST_F(GdbStubTest, BadPacketsGetAClearReplyAndTheSessionGoesOn) {
    RawClient c(port_);
    ASSERT_TRUE(c.connected());
    c.send("$g#00");
    EXPECT_EQ(c.ack(), '-') << "a wrong checksum is asked again";
    const struct {
        std::string packet, reply;
    } cases[] = {
        {"m", "E01"},                 // no range
        {"mzz,4", "E01"},             // not hex
        {"m0,ffffffff", "E01"},       // longer than a packet can carry
        {"m123456789,4", "E01"},      // more than 32 bits
        {"m20000000,4", "E01"},       // nothing there: an access would abort
        {"M0c100000,4:00", "E01"},    // fewer bytes than it says
        {"Z9,0,4", ""},               // a kind of point the stub has not
        {"p99", "E01"},               // no such register
        {"vFlashErase:0,4", ""},      // a packet the stub does not know
        {"m0c100000,4", "80009fe5"},  // and the session goes on
    };
    for (const auto& k : cases) EXPECT_EQ(c.packet(k.packet), k.reply) << k.packet;
    // An oversized packet is dropped with an error reply.
    EXPECT_EQ(c.packet("M0c200000,8000:" + std::string(0x10000, '0')), "E01");
    EXPECT_EQ(c.packet("?").substr(0, 3), "T05");
    c.packet("D");
    const std::string log = sim_.rest(60s);
    EXPECT_EQ(sim_.wait(60s), 0) << log;
    EXPECT_NE(log.find("a packet with a wrong checksum"), std::string::npos) << log;
    EXPECT_NE(log.find("longer than 16384 bytes was dropped"), std::string::npos) << log;
}

// Extended mode's run and kill, at the edges gdb does not show: a run
// outside extended mode, one naming a program, a killed board that cannot
// go on until the next run, and a debugger leaving a killed board.
TEST_F(GdbStubTest, ExtendedModeRunsAndKills) {
    RawClient c(port_);
    ASSERT_TRUE(c.connected());
    const std::string held = c.packet("?");
    const struct {
        std::string packet, reply;
    } cases[] = {
        {"vRun;", ""},             // not in extended mode
        {"!", "OK"},               //
        {"vRun;6e65726b", "E01"},  // a program of its own: the board runs its image
        {"vRun;;2d76", "E01"},     // arguments
        {"vKill;1", "OK"},         //
        {"?", "W00"},              // no program now
        {"c", "E01"},              // nothing to run on
        {"bs", "E01"},             // nor back
        {"vKill;1", "OK"},         // again: still killed
        {"vRun;", held},           // the image afresh, held at its entry
        {"?", held},               //
        {"vKill;1", "OK"},         //
    };
    for (const auto& k : cases) EXPECT_EQ(c.packet(k.packet), k.reply) << k.packet;
    c.packet("D");
    const std::string log = sim_.rest(60s);
    EXPECT_EQ(sim_.wait(60s), 0) << log;
    EXPECT_NE(log.find("detached with the program killed; the run ends"), std::string::npos) << log;
    EXPECT_NE(log.find("run: the board runs the image it was started with"), std::string::npos)
        << log;
}

TEST_F(GdbStubTest, AClientThatVanishesLeavesTheRunGoingOn) {
    {
        RawClient c(port_);
        ASSERT_TRUE(c.connected());
        EXPECT_EQ(c.packet("Z0,c1000c8,2"), "OK");  // a breakpoint it will never hear of
        c.send("$m0c10");                           // and half a packet
    }
    // The core was halted: it goes on, without the breakpoint, to the run's end.
    const std::string log = sim_.rest(60s);
    EXPECT_EQ(sim_.wait(60s), 0) << log;
    EXPECT_NE(log.find("the debugger went away"), std::string::npos) << log;
}

}  // namespace
}  // namespace nerk
