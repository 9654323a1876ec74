// Event sink: records every status event a Linux program sends, as one JSON
// line each, in the file given by --events and on the console.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "sim_core.h"

namespace rtos_sim {
namespace {

// Module that claims MSG_EVENT_SEND messages: each event becomes one JSON line, kept in lines_ for
// the ctl `events` verb, appended to the --events file when one is open, and echoed to the console
// through say.
class EventSink : public Module {
public:
    const char* name() const override { return "events"; }
    std::string usage() const override {
        return "  --events FILE     append every received event to FILE as JSON lines\n";
    }
    // Returns 0 when argv[i] is not --events, -1 when its FILE argument is missing, and 2 for the
    // two argv entries it consumes; main reports any value <= 0 as a bad option.
    int parse_option(int argc, char** argv, int i) override {
        if (std::strcmp(argv[i], "--events") != 0) return 0;
        if (i + 1 >= argc) return -1;
        path_ = argv[i + 1];
        return 2;
    }
    bool start() override {
        // Without --events no file is opened and events only reach lines_ and the console.
        if (path_.empty()) return true;
        // Append mode keeps the lines of earlier runs in the file.
        file_ = std::fopen(path_.c_str(), "a");
        if (!file_) {
            say("cannot open event file %s", path_.c_str());
            return false;
        }
        return true;
    }
    void stop() override {
        // Taking mu_ keeps a connection thread that is writing an event under the same lock from
        // seeing the file half closed.
        std::lock_guard<std::mutex> lk(mu_);
        if (file_) std::fclose(file_);
        file_ = nullptr;
    }
    bool handles(uint32_t type) const override { return type == simwire::MSG_EVENT_SEND; }

    bool on_message(const ConnPtr& c, simwire::Message& m) override {
        // The body must be exactly two 32-bit words (event number, length) followed by one
        // fixed-size block; any other size returns false, and serve_connection then ends the
        // connection.
        if (m.body.size() != 8 + simwire::kEventBlockSize) return false;
        uint32_t event = simwire::get_u32(m.body, 0);
        uint32_t len = simwire::get_u32(m.body, 4);
        const uint8_t* block = m.body.data() + 8;
        // The code is the block's first word; the rest of the block is
        // reported so a sender that leaves garbage behind the code shows up.
        int32_t code = static_cast<int32_t>(simwire::get_u32(m.body, 8));
        // Counts the nonzero bytes after the block's first 4-byte word.
        size_t nonzero_tail = 0;
        for (size_t i = 4; i < simwire::kEventBlockSize; i++)
            if (block[i] != 0) nonzero_tail++;
        // Eight hex digits plus the terminator: the first four block bytes in wire order.
        char head[9];
        std::snprintf(head, sizeof(head), "%02x%02x%02x%02x", block[0], block[1], block[2],
                      block[3]);
        char line[256];
        std::snprintf(line, sizeof(line),
                      "{\"t_ms\":%" PRId64 ",\"pid\":%u,\"event\":%u,\"code\":%d,\"len\":%u,"
                      "\"head\":\"%s\",\"block\":%zu,\"nonzero_tail\":%zu}",
                      now_ms(), c->pid, event, code, len, head, simwire::kEventBlockSize,
                      nonzero_tail);
        {
            std::lock_guard<std::mutex> lk(mu_);
            lines_.emplace_back(line);
            if (file_) {
                std::fprintf(file_, "%s\n", line);
                // Flushing after every line lets a test read the file while the simulator runs.
                std::fflush(file_);
            }
        }
        say("event %s", line);
        // Acknowledges with result 0; a failed send returns false and ends the connection.
        return c->send_result(0);
    }

    bool on_ctl(const std::vector<std::string>& args, int& status, std::string& out) override {
        // handle_ctl only calls on_ctl with a non-empty args, so args[0] exists.
        if (args[0] != "events") return false;
        std::lock_guard<std::mutex> lk(mu_);
        for (const std::string& l : lines_) out += l + "\n";
        status = 0;
        return true;
    }

private:
    std::string path_;
    std::FILE* file_ = nullptr;
    std::mutex mu_;
    std::vector<std::string> lines_;
};

EventSink g_sink;
Registrar g_reg(&g_sink);

}  // namespace
}  // namespace rtos_sim
