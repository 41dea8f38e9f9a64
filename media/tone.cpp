#include "media/tone.h"

#include <cstring>

#include "db/config.h"
#include "foundation/trace.h"
#include "media/goertzel.h"

std::atomic<int> tone_gain_value {0};

namespace {

// 2 cos(2 pi f / 8000) times 32768: 350, 400, 425, 440, 450, 480, 620 Hz.
int32_t const tone_coef[7] = {63075, 62328, 61919, 61662, 61485, 60934, 57918};

int tone_input_gain()
{
    int g = tone_gain_value.load(std::memory_order_relaxed);
    if (g == 0) {
        g = ctrl_read_registry(ctrl_settings::tone_gain).value();
        tone_gain_value.store(g, std::memory_order_relaxed);
    }
    return g;
}

// Blocks a tone or a pause of a cadence may last: 160 to 640 ms.
constexpr int cadence_min_blocks = 2;
constexpr int cadence_max_blocks = 8;
// One tone for this many blocks in a row is a steady tone (about 3 s).
constexpr int steady_blocks = 37;

} // namespace

tone_detection::tone_detection() { clear(); }

void tone_detection::clear()
{
    count = 0;
    last_class = 'n';
    run_length = 0;
    cadence_count = 0;
    detected = false;
    repeat = 5;
    threshold = 50;
}

void tone_detection::set_parameters(int thres, int rep)
{
    threshold = thres;
    repeat = rep;
}

void tone_detection::calc_tone(str const& in)
{
    int n = in.length() / 2;
    unsigned char const* p = in.bytes();
    int16_t buf[160];
    for (int done = 0; done < n && !detected; done += 160) {
        int k = n - done < 160 ? n - done : 160;
        std::memcpy(buf, p + 2 * done, 2 * k);
        calc_tone(buf, k);
    }
}

void tone_detection::calc_tone(int16_t const* in, int n)
{
    if (detected)
        return;
    int g = tone_input_gain();
    for (int i = 0; i < n; ++i) {
        samples[count++] = in[i] * g / 256;
        if (count < 640)
            continue;
        char c = decode();
        count = 0;
        cadence_step(c);
    }
}

void tone_detection::cadence_step(char c)
{
    if (c == 'n') {
        // One odd block between two periods leaves the earlier period
        // standing; a second one in a row ends the cadence.
        if (last_class == 'n')
            run_length = cadence_count = 0;
    } else if (c == last_class) {
        ++run_length;
        if (c != 's' && run_length > steady_blocks && !detected) {
            log_msg(log_group::media, 8, "Tone: Constant tone detected");
            detected = true;
        }
    } else {
        if (run_length >= cadence_min_blocks && run_length <= cadence_max_blocks) {
            if (c != 's')
                ++cadence_count;
            if (cadence_count > repeat)
                detected = true;
        } else {
            cadence_count = 0;
        }
        run_length = 1;
    }
    last_class = c;
}

void tone_detection::calc_power() { goertzel_powers(samples, 640, tone_coef, power); }

char tone_detection::decode()
{
    calc_power();
    int32_t m = 0;
    for (int32_t v : power)
        if (v > m)
            m = v;
    if (log_check_condition(log_group::media, 9)) {
        char digits[8];
        for (int k = 0; k < 7; ++k)
            digits[k] =
                static_cast<char>('0' + (m > 0 && power[k] > 0 ? static_cast<int>(int64_t(power[k]) * 9 / m) : 0));
        digits[7] = 0;
        log_add_message(log_group::media, 9,
            str::sprintf("Tone %s %d %d %d", str(digits), static_cast<int>(m), run_length, cadence_count));
    }
    if (m < threshold)
        return 's';
    int present = 0, first = -1, second = -1;
    for (int k = 0; k < 7; ++k) {
        if (power[k] <= m / 4)
            continue;
        if (present == 0)
            first = k;
        else if (present == 1)
            second = k;
        ++present;
    }
    if (present == 1)
        return first < 5 ? static_cast<char>('0' + first) : 'n';
    if (present == 2 && first == 5 && second == 6)
        return 'd';
    return 'n';
}
