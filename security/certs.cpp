#include "security/certs.h"

#include "foundation/trace.h"
#include "foundation/utils.h"

std::map<str, root_certificate> root_ca;

namespace {

str const oid_common_name("\x55\x04\x03", 3);

} // namespace

void get_tlv(str& buffer, int& tag, str& value)
{
    tag = 0;
    value = str();
    int const len = buffer.length();
    if (len < 2) {
        log_add_message(log_group::web, 4, str("Certificate: Cannot read certificate"));
        buffer = str();
        return;
    }
    unsigned char const* p = buffer.bytes();
    unsigned long long l = p[1];
    int header = 2;
    if (l >= 0x80) {
        int const n = int(l & 0x7f);
        l = 0;
        // More length bytes than a length can need, or than the buffer has,
        // cannot describe an element that is there.
        if (n > 4 || 2 + n > len) {
            log_add_message(log_group::web, 4, str("Certificate: Cannot read certificate"));
            buffer = str();
            return;
        }
        for (int i = 0; i < n; i++)
            l = (l << 8) | p[2 + i];
        header = 2 + n;
    }
    if (static_cast<unsigned long long>(len - header) < l) {
        log_add_message(log_group::web, 4, str::sprintf("Certificate: Cannot read %d bytes of certificate", int(l)));
        buffer = str();
        return;
    }
    tag = p[0];
    value = buffer.substr(header, int(l));
    buffer = buffer.substr(header + int(l));
}

str set_tlv(int tag, str const& value)
{
    int const n = value.length();
    str out;
    out += static_cast<unsigned char>(tag);
    if (n < 128) {
        out += static_cast<unsigned char>(n);
    } else if (n < 65536) {
        out += static_cast<unsigned char>(0x82);
        out += static_cast<unsigned char>(n >> 8);
        out += static_cast<unsigned char>(n);
    } else {
        out += static_cast<unsigned char>(0x83);
        out += static_cast<unsigned char>(n >> 16);
        out += static_cast<unsigned char>(n >> 8);
        out += static_cast<unsigned char>(n);
    }
    out += value;
    return out;
}

void parse_certificate(str der, str& name, str& common_name)
{
    name = str();
    common_name = str();
    while (!der.empty()) {
        int tag;
        str certificate;
        get_tlv(der, tag, certificate);
        if (tag != 0x30)
            continue;
        while (!certificate.empty()) {
            str part;
            get_tlv(certificate, tag, part);
            if (tag != 0x30)
                continue;
            for (int position = 0; !part.empty(); position++) {
                str element;
                get_tlv(part, tag, element);
                if (position != 3 || tag != 0x30)
                    continue;
                name = set_tlv(0x30, element);
                while (!element.empty()) {
                    str set;
                    get_tlv(element, tag, set);
                    if (tag != 0x31)
                        continue;
                    while (!set.empty()) {
                        str attribute;
                        get_tlv(set, tag, attribute);
                        if (tag != 0x30)
                            continue;
                        str printable, oid;
                        while (!attribute.empty()) {
                            str v;
                            get_tlv(attribute, tag, v);
                            if (tag == 0x13 || tag == 0x0c)
                                printable = v;
                            else if (tag == 0x06)
                                oid = v;
                        }
                        if (oid == oid_common_name)
                            common_name = printable;
                    }
                }
            }
        }
    }
}

void load_certs()
{
    str const dir("certs");
    str const listing = str::get_dir(dir);
    int pos = 0;
    int const len = listing.length();
    while (pos < len) {
        int end = pos;
        while (end < len && listing[end] != '\r' && listing[end] != '\n')
            end++;
        str const line = listing.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty())
            continue;
        str file = line;
        int const blank = line.find(str(" "));
        if (blank >= 0)
            file = line.leftstr(blank);
        if (file.length() < 4 || !file.rightstr(4).icmp(".cer"))
            continue;
        str const text = str::read_file(str::sprintf("%s/%s", dir, file), true);
        // Every certificate block of the file goes into one buffer.
        str buffer;
        bool collecting = false;
        int p = 0;
        int const tl = text.length();
        while (p < tl) {
            int e = p;
            while (e < tl && text[e] != '\n')
                e++;
            str l = text.substr(p, e - p);
            p = e + 1;
            while (!l.empty() && (l[l.length() - 1] == '\r'))
                l = l.leftstr(l.length() - 1);
            if (l.length() >= 4 && l.leftstr(4) == "----") {
                str const words = l.strip('-');
                str const first = words.get_field(0, ' ').toupper();
                str const second = words.get_field(1, ' ').toupper();
                if (second == "CERTIFICATE")
                    collecting = first == "BEGIN";
                continue;
            }
            if (collecting)
                buffer += l;
        }
        if (buffer.empty())
            continue;
        str name, common_name;
        parse_certificate(utils::decode64(buffer), name, common_name);
        if (!common_name.empty())
            root_ca[common_name] = root_certificate {name};
    }
}
