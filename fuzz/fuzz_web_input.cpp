// Bytes from a web port, fed whole and again in pieces: the cutting of HTTP
// requests and CSTA frames must not depend on how the stream was split. The
// first byte picks the piece size and whether the CSV reader is tried on
// the same bytes (what get_csv_value writes, get_csv_cell reads back).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "db/config.h"
#include "fuzz/fuzz_check.h"
#include "web/http.h"
#include "web/web_hooks.h"

namespace {

std::vector<str> calls;

void record(int service, str const& prefix, str const& body, int&, str&, str&, str&, str&, int)
{
    calls.push_back(str::sprintf("%d|%s|%s", str::arg_int(service), str::arg_str(prefix), str::arg_str(body)));
}

struct outcome {
    std::vector<str> calls;
    str input;
    bool close = false;
    int protocol = 0;
};

outcome feed(uint8_t const* data, size_t size, size_t piece)
{
    calls.clear();
    http_request r{tcp::connection()};
    str state;
    for (size_t at = 0; at < size && !r.close_after_reply; at += piece) {
        size_t const n = size - at < piece ? size - at : piece;
        r.on_input(str(data + at, int(n)), state, -1);
    }
    r.close_files();
    return outcome {calls, r.input, r.close_after_reply, r.protocol};
}

void csv_round_trip(str const& value)
{
    for (char sep : {';', ',', '\t'}) {
        str line = get_csv_value(value, sep) + str(sep, 1) + str("end");
        str const cell = get_csv_cell(line, sep);
        fuzz_expect(cell == value, "get_csv_cell(get_csv_value(v)) == v", value, cell);
        fuzz_expect(line == "end", "the next cell follows", value, line);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    // No connection thread writes held answers once a pause is over: the
    // pauses after a failure and before a redirect are off here.
    static bool const paced = [] {
        for (auto pause : {ctrl_settings::web_redirect_pause, ctrl_settings::web_failure_pause})
            ctrl_write_setting(pause, str("0"));
        return true;
    }();
    (void)paced;
    web_services.csta_request = record;
    size_t const piece = 1 + (data[0] >> 1);
    if (data[0] & 1) {
        csv_round_trip(str(data + 1, int(size - 1)));
        return 0;
    }
    // A stream that closes the connection part-way is cut differently by
    // design (nothing after the close is read): only whole runs compare.
    outcome const whole = feed(data + 1, size - 1, size);
    outcome const pieces = feed(data + 1, size - 1, piece);
    if (whole.close || pieces.close)
        return 0;
    fuzz_expect(whole.protocol == pieces.protocol, "the same protocol");
    fuzz_expect(whole.calls.size() == pieces.calls.size(), "the same number of CSTA requests");
    for (size_t i = 0; i < whole.calls.size() && i < pieces.calls.size(); i++)
        fuzz_expect(whole.calls[i] == pieces.calls[i], "the same CSTA request", whole.calls[i], pieces.calls[i]);
    if (!(whole.input == pieces.input)) fuzz_print("data", str(data, int(size)));
    fuzz_expect(whole.input == pieces.input, "the same bytes left over", whole.input, pieces.input);
    return 0;
}
