#include "media/dtmf.h"

#include <atomic>
#include <cstring>

#include "db/config.h"
#include "foundation/trace.h"
#include "media/goertzel.h"

std::atomic<int> dtmf_gain_value {0};

namespace {

// 2 cos(2 pi f / 8000) times 32768: 697, 770, 852, 941, 1100 (fax), 1209,
// 1336, 1477, 1633 Hz.
int32_t const coef[9] = {55959, 53913, 51403, 48438, 42562, 38145, 32649, 26169, 18630};

char const key_grid[4][4] = {{'1', '2', '3', 'A'}, {'4', '5', '6', 'B'}, {'7', '8', '9', 'C'}, {'*', '0', '#', 'D'}};

// Whole periods of a sine of peak 2000, so that each table repeats without
// a seam.
int16_t const freq_697[23] = {0, 1039, 1775, 1995, 1633, 796, -272, -1262, -1884, -1958, -1461, -539, 539, 1461, 1958,
    1884, 1262, 272, -796, -1633, -1995, -1775, -1039};
int16_t const freq_770[52] = {0, 1136, 1870, 1941, 1326, 241, -929, -1770, -1985, -1497, -478, 709, 1645, 1999, 1645,
    709, -478, -1497, -1985, -1770, -929, 241, 1326, 1941, 1870, 1136, 0, -1136, -1870, -1941, -1326, -241, 929, 1770,
    1985, 1497, 478, -709, -1645, -1999, -1645, -709, 478, 1497, 1985, 1770, 929, -241, -1326, -1941, -1870, -1136};
int16_t const freq_852[47] = {0, 1239, 1945, 1814, 902, -398, -1527, -1998, -1610, -528, 780, 1753, 1972, 1341, 133,
    -1131, -1910, -1866, -1019, 266, 1437, 1989, 1685, 656, -656, -1685, -1989, -1437, -266, 1019, 1866, 1910, 1131,
    -133, -1341, -1972, -1753, -780, 528, 1610, 1998, 1527, 398, -902, -1814, -1945, -1239};
int16_t const freq_941[17] = {
    0, 1347, 1991, 1596, 367, -1052, -1923, -1790, -722, 722, 1790, 1923, 1052, -367, -1596, -1991, -1347};
int16_t const freq_1209[53] = {0, 1624, 1894, 584, -1213, -1999, -1117, 696, 1929, 1553, -118, -1691, -1853, -469, 1305,
    1992, 1017, -806, -1957, -1475, 236, 1751, 1805, 353, -1393, -1978, -913, 913, 1978, 1393, -353, -1805, -1751, -236,
    1475, 1957, 806, -1017, -1992, -1305, 469, 1853, 1691, 118, -1553, -1929, -696, 1117, 1999, 1213, -584, -1894,
    -1624};
int16_t const freq_1336[6] = {0, 1732, 1732, 0, -1732, -1732};
int16_t const freq_1477[65] = {0, 1833, 1464, -663, -1994, -929, 1252, 1929, 288, -1698, -1645, 384, 1952, 1175, -1013,
    -1985, -571, 1528, 1792, -96, -1870, -1397, 754, 1999, 842, -1326, -1902, -193, 1747, 1589, -478, -1971, -1096,
    1096, 1971, 478, -1589, -1747, 193, 1902, 1326, -842, -1999, -754, 1397, 1870, 96, -1792, -1528, 571, 1985, 1013,
    -1175, -1952, -384, 1645, 1698, -288, -1929, -1252, 929, 1994, 663, -1464, -1833};

// Row tone first; key index as RFC 4733 codes it.
int16_t const* const dtmf_freq[12][2] = {
    {freq_941, freq_1336},
    {freq_697, freq_1209},
    {freq_697, freq_1336},
    {freq_697, freq_1477},
    {freq_770, freq_1209},
    {freq_770, freq_1336},
    {freq_770, freq_1477},
    {freq_852, freq_1209},
    {freq_852, freq_1336},
    {freq_852, freq_1477},
    {freq_941, freq_1209},
    {freq_941, freq_1477},
};
int const dtmf_len[12][2] = {
    {17, 6},
    {23, 53},
    {23, 6},
    {23, 65},
    {52, 53},
    {52, 6},
    {52, 65},
    {47, 53},
    {47, 6},
    {47, 65},
    {17, 53},
    {17, 65},
};

int gain()
{
    int g = dtmf_gain_value.load(std::memory_order_relaxed);
    if (g == 0) {
        g = ctrl_read_registry(ctrl_settings::dtmf_gain).value();
        dtmf_gain_value.store(g, std::memory_order_relaxed);
    }
    return g;
}

} // namespace

dtmf_recognition::dtmf_recognition() { clear(); }

void dtmf_recognition::clear()
{
    history[0] = history[1] = history[2] = '?';
    count = 0;
    digits.clear();
}

void dtmf_recognition::calc_dtmf(str const& samples_in)
{
    int n = samples_in.length() / 2;
    unsigned char const* p = samples_in.bytes();
    int16_t buf[160];
    for (int done = 0; done < n; done += 160) {
        int k = n - done < 160 ? n - done : 160;
        std::memcpy(buf, p + 2 * done, 2 * k);
        calc_dtmf(buf, k);
    }
}

void dtmf_recognition::calc_dtmf(int16_t const* in, int n)
{
    int g = gain();
    for (int i = 0; i < n; ++i) {
        samples[count++] = in[i] * g / 256;
        if (count < 160)
            continue;
        char c = decode();
        count = 0;
        history[0] = history[1];
        history[1] = history[2];
        history[2] = c;
        if (history[1] == history[2] && history[0] != history[1])
            digits += c;
        if (quiet && quiet_until_no_key && (c == ' ' || c == 'F')) {
            // Heard from the next block on: this one may hold the tail.
            quiet = quiet_until_no_key = false;
            continue;
        }
        if (c != '?' && !quiet && log_check_condition(log_group::media, 9)) {
            str text = "DTMF: Power:";
            for (int32_t v : power)
                text += str::sprintf(" %d", static_cast<int>(v));
            log_add_message(log_group::media, 9, text);
        }
    }
}

void dtmf_recognition::hide_keys(bool on)
{
    if (on)
        quiet = true;
    quiet_until_no_key = !on && quiet;
}

void dtmf_recognition::calc_power() { goertzel_powers(samples, 160, coef, power); }

char dtmf_recognition::decode()
{
    calc_power();
    int32_t m = 0;
    for (int32_t v : power)
        if (v > m)
            m = v;
    if (m <= 49)
        return ' ';
    int present = 0;
    int row = -1, col = -1;
    bool fax = false;
    for (int k = 0; k < 9; ++k) {
        if (power[k] <= m / 10)
            continue;
        ++present;
        if (k < 4) {
            if (row < 0)
                row = k;
        } else if (k == 4) {
            fax = true;
        } else if (col < 0) {
            col = k - 5;
        }
    }
    if (present == 1)
        return fax ? 'F' : '?';
    if (present == 2 && row >= 0 && col >= 0)
        return key_grid[row][col];
    return '?';
}

str dtmf_recognition::get_dtmf_nums()
{
    str r = digits;
    digits.clear();
    return r;
}

char dtmf_recognition::get_current_tone() const
{
    return history[0] == history[1] && history[1] == history[2] ? history[0] : '?';
}

int dtmf_recognition::count_history(char c) const { return (history[0] == c) + (history[1] == c) + (history[2] == c); }

void dtmf_synthesizer::clear() { pos_low = pos_high = 0; }

void dtmf_synthesizer::get_samples(int k, int16_t* out)
{
    if (k < 0 || k > 11) {
        std::memset(out, 0, 160);
        return;
    }
    if (k != key) {
        pos_low = pos_high = 0;
        key = k;
    }
    int16_t const* low = dtmf_freq[k][0];
    int16_t const* high = dtmf_freq[k][1];
    int const nl = dtmf_len[k][0], nh = dtmf_len[k][1];
    for (int i = 0; i < 80; ++i) {
        out[i] = static_cast<int16_t>(low[pos_low] + high[pos_high]);
        if (++pos_low == nl)
            pos_low = 0;
        if (++pos_high == nh)
            pos_high = 0;
    }
}

str dtmf_synthesizer::get_samples(int k)
{
    int16_t buf[80];
    get_samples(k, buf);
    return str(reinterpret_cast<unsigned char const*>(buf), 160);
}
