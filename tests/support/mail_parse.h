#pragma once
// A received message as Python's email package reads it (the system's
// python3, policy "default"): the decoded header words, the content type,
// the defects it found, and each leaf part with its payload decoded.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/runtime/child_process.h"

namespace test_support {

struct mail_part {
    std::string type, filename, encoding, bytes;
};

struct parsed_mail {
    std::string error; // why it could not be read; empty when it could
    std::string subject, from, to, type, top_encoding;
    int defects = 0;
    std::vector<mail_part> parts;
};

inline parsed_mail parse_mail(std::string const& raw)
{
    static constexpr char const* script = R"py(
import sys, email
from email import policy
with open(sys.argv[1], 'rb') as f:
    m = email.message_from_binary_file(f, policy=policy.default)
defects = len(m.defects)
print('subject\t' + str(m['subject'] or '').replace('\n', ' '))
print('from\t' + str(m['from'] or ''))
print('to\t' + str(m['to'] or ''))
print('type\t' + m.get_content_type())
print('top_encoding\t' + str(m.get('Content-Transfer-Encoding', '')))
for p in m.walk():
    defects += len(p.defects) if p is not m else 0
    if p.is_multipart():
        continue
    payload = p.get_payload(decode=True) or b''
    print('part\t%s\t%s\t%s\t%s' % (p.get_content_type(), p.get_filename() or '',
                                     p.get('Content-Transfer-Encoding', ''), payload.hex()))
print('defects\t%d' % defects)
)py";
    parsed_mail out;
    char path[] = "/tmp/tolmund-mail-XXXXXX";
    int const fd = mkstemp(path);
    if (fd < 0) {
        out.error = "no temporary file";
        return out;
    }
    close(fd);
    std::ofstream(path, std::ios::binary) << raw;
    child_result const r = run_child("/usr/bin/python3", {"-c", script, path}, "/tmp", std::chrono::seconds(20));
    unlink(path);
    if (!r.error.empty() || r.exit_code != 0) {
        out.error = r.error + r.err;
        return out;
    }
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');)
            f.push_back(cell);
        if (f.empty())
            continue;
        std::string const value = f.size() > 1 ? f[1] : std::string();
        if (f[0] == "subject")
            out.subject = value;
        else if (f[0] == "from")
            out.from = value;
        else if (f[0] == "to")
            out.to = value;
        else if (f[0] == "type")
            out.type = value;
        else if (f[0] == "top_encoding")
            out.top_encoding = value;
        else if (f[0] == "defects")
            out.defects = std::stoi(value);
        else if (f[0] == "part") {
            f.resize(5);
            mail_part p {f[1], f[2], f[3], std::string()};
            for (size_t i = 0; i + 1 < f[4].size(); i += 2)
                p.bytes += char(std::stoi(f[4].substr(i, 2), nullptr, 16));
            out.parts.push_back(p);
        }
    }
    return out;
}

} // namespace test_support
