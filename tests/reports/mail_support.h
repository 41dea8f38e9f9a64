#pragma once
// Shared by the mail tests: the spool's record files in the working
// directory read back, and Base64 bodies decoded.

#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/utils.h"
#include "reports/email.h"
#include "tests/support/text.h"

namespace mail_test {

inline std::string slurp(std::string const& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The record files of "spool", oldest first.
inline std::vector<std::string> spool_files()
{
    std::vector<std::string> r;
    std::error_code ec;
    for (auto const& e : std::filesystem::directory_iterator("spool", ec))
        if (e.path().extension() == ".msg")
            r.push_back("spool/" + e.path().filename().string());
    std::sort(r.begin(), r.end());
    return r;
}

inline std::vector<email> spool_records()
{
    std::vector<email> r;
    for (auto const& f : spool_files()) {
        std::string const text = slurp(f);
        r.emplace_back(str(text.data(), int(text.size())));
    }
    return r;
}

// Seconds since 1970 of a GMT wall time.
inline long long utc(int year, int month, int day, int hour, int minute, int second = 0)
{
    tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<long long>(timegm(&t));
}

inline void clear_spool()
{
    std::error_code ec;
    std::filesystem::remove_all("spool", ec);
}

// Base64 in lines, decoded.
inline std::string decoded(std::string const& base64)
{
    std::string b;
    for (char c : base64)
        if (c != '\r' && c != '\n')
            b += c;
    return test_text::text(utils::decode64(str(b.data(), int(b.size()))));
}

} // namespace mail_test
