// The media relay's own sockets, fed raw bytes through the relay's real connection code
// (relay_feed_connections): the HTTP request and WebSocket upgrade, frame heads, masking,
// fragments, control frames, UTF-8, and whatever messages get through to the rooms. The input is
// up to three connections' bytes split at "\n--next--\n"; when the first byte is odd, each
// connection starts with a valid upgrade request (so the fuzzer spends its time on frames).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/log.h"
#include "server/media/media_relay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        vq::set_log_sink([](vq::LogLevel, std::string_view) {});
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    const bool upgrade = (data[0] & 1) != 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string_view separator = "\n--next--\n";
    std::vector<std::string> inputs;
    while (inputs.size() < 3) {
        size_t at = rest.find(separator);
        std::string conn = upgrade ? "GET /rtc?room=lobby HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n"
                                     "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                     "Sec-WebSocket-Version: 13\r\n\r\n"
                                   : "";
        conn.append(rest.substr(0, at));
        inputs.push_back(std::move(conn));
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + separator.size());
    }
    vq::server::MediaRelayOptions options;
    options.api_key = "fuzzkey";
    options.api_secret = "fuzz-secret-0123456789abcdef0123456789";
    options.max_message_bytes = 4096;  // small limits, so that the fuzzer reaches them
    options.max_queue_bytes = 64 * 1024;
    options.max_unjoined_queue_bytes = 2048;
    std::vector<std::string_view> views(inputs.begin(), inputs.end());
    (void)vq::server::relay_feed_connections(options, views);
    return 0;
}
