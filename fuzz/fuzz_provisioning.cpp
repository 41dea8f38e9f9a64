// A phone's configuration file through the provisioning template engine,
// with account values an administrator or a user could type: the input's
// first lines are the account's name, its domain's name, its display name,
// its SIP password and the file name the phone asked for; the rest is the
// template (as a web page row), XML-escaped when its first byte is odd.
// Properties: the file stays within a bound of the template's and the
// values' sizes; in an XML file no value comes with its "<" unescaped; the copy
// of the file that tftp_log keeps is written below "generated" and
// nowhere else, and is the same whatever the password (it holds none).

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "db/config.h"
#include "db/tables.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_tables.h"
#include "provisioning/config_file.h"
#include "provisioning/pnp.h"

namespace {

str const entry("fuzz.cfg");

struct provisioning_rows {
    int account = 0, alias = 0, extension = 0, page = 0;
    std::set<std::string> outer, inner;
};

// Every file below a folder, with its content.
void provisioning_files(std::string const& folder, std::vector<std::pair<std::string, str>>& out)
{
    for (std::string const& name : fuzz_names_in(folder.c_str())) {
        if (name == "." || name == "..")
            continue;
        std::string const path = folder + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            provisioning_files(path, out);
        else
            out.emplace_back(path, str::read_file(str(path.c_str()), true));
    }
}

void provisioning_remove(std::vector<std::pair<std::string, str>> const& files)
{
    for (auto const& f : files)
        unlink(f.first.c_str());
}

provisioning_rows& rows()
{
    static provisioning_rows r;
    if (!fuzz_tables("fuzz_provisioning"))
        return r;
    if (mkdir("inner", 0700) != 0 || chdir("inner") != 0)
        abort();
    ctrl_write_setting(ctrl_settings::tftp_log, str("true"));
    r.account = users.add_row(false);
    users.set(r.account, users_domain, str("1"), false, false);
    users.set(r.account, users_type_name, str("extensions"), false, false);
    r.extension = extensions.add_row(false);
    users.set(r.account, users_type_index, str::sprintf("%d", str::arg_int(r.extension)), false, false);
    r.alias = user_alias.add_row(false);
    user_alias.set(r.alias, user_alias_user, str::sprintf("%d", str::arg_int(r.account)), false, false);
    user_alias.set(r.alias, user_alias_domain, str("1"), false, false);
    users.set(r.account, users_alias, str::sprintf("%d", str::arg_int(r.alias)), false, false);
    r.page = webpages.add_row(false);
    webpages.set(r.page, webpage_name, entry, false, false);
    r.outer = fuzz_names_in("..");
    r.inner = fuzz_names_in(".");
    r.inner.insert("generated");
    return r;
}

str next_line(str const& in, int& at)
{
    int end = at;
    while (end < in.length() && in[end] != '\n')
        end++;
    str const line = in.substr(at, end - at);
    at = end < in.length() ? end + 1 : end;
    return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 8192)
        return 0;
    provisioning_rows& r = rows();
    str const in(data, int(size));
    int at = 0;
    str const name = next_line(in, at), domain = next_line(in, at), display = next_line(in, at),
              password = next_line(in, at), filename = next_line(in, at);
    str const text = in.substr(at);
    bool const xml = !text.empty() && (text[0] & 1);

    user_alias.set(r.alias, user_alias_name, name, false, false);
    domains.set(1, domains_name, domain, false, false);
    user_alias.set(r.alias, user_alias_display_name, display, false, false);
    extensions.set(r.extension, extensions_sip_password, password, false, false);
    webpages.set(r.page, webpage_content, text, false, false);
    pnp_entries[entry].encoding = xml ? c_xml_encoding : str();

    std::map<str, str> attributes;
    attributes[str("filename")] = filename;
    attributes[str("ip")] = str(static_cast<unsigned char>(127), 0, 0, 1);
    std::vector<int> const accounts = {r.account};
    str const out = tftp_get_config(accounts, entry, attributes);

    int const values = name.length() + domain.length() + display.length() + password.length() + filename.length();
    fuzz_expect(out.length() <= 64 * (text.length() + values) + 65536, "the file stays within a bound", in);
    if (xml)
        for (str const* v : {&name, &domain, &display, &password})
            if (v->contains_char('<') && text.find(*v) < 0)
                fuzz_expect(out.find(*v) < 0, "a value brought a tag into an XML file", in, out);
    fuzz_expect(fuzz_names_in("..") == r.outer, "a file written beside the working folder", in);
    std::set<std::string> inner = fuzz_names_in(".");
    inner.insert("generated");
    fuzz_expect(inner == r.inner, "a file written outside generated", in);
    // The copy masks every secret: made again with another password it is
    // the same file. (A password may well be a piece of what the engine
    // writes itself, an outbound proxy's URI say: finding its text in the
    // copy proves nothing.)
    std::vector<std::pair<std::string, str>> copies, again;
    provisioning_files("generated", copies);
    provisioning_remove(copies);
    // Letters and digits changed, the rest kept: no encoding writes the
    // other password longer or shorter, so both files are as long.
    std::string other(reinterpret_cast<char const*>(password.bytes()), size_t(password.length()));
    for (char& c : other)
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            c = c == 'x' ? 'y' : 'x';
    extensions.set(r.extension, extensions_sip_password, str(other.data(), int(other.size())), false, false);
    std::map<str, str> attributes_again;
    attributes_again[str("filename")] = filename;
    attributes_again[str("ip")] = attributes[str("ip")];
    tftp_get_config(accounts, entry, attributes_again);
    provisioning_files("generated", again);
    provisioning_remove(again);
    fuzz_expect(copies.size() == again.size(), "a copy made with one password only", in);
    for (size_t i = 0; i < copies.size() && i < again.size(); i++)
        fuzz_expect(copies[i] == again[i], "the copy holds something of the password", copies[i].second,
            again[i].second);
    return 0;
}
