#include "db/webpages.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

#include "db/builtin_scramble.h"
#include "db/oem.h"
#include "db/tables.h"
#include "foundation/locks.h"
#include "foundation/trace.h"
#include "foundation/utils_text.h"

str http_root("html/");

str const c_indicator_utf8(
    static_cast<unsigned char>(0xef), static_cast<unsigned char>(0xbb), static_cast<unsigned char>(0xbf));

std::map<str, web_pages::dict_entry> web_pages::the_dict;
int web_pages::disk_settle_ms = 1000;

std::map<str, str> helplinks;
str help_root;
str help_default;
str const c_helplinks_file("helplinks.txt");

namespace {

// Names that have no content yet all point here, with size 0.
unsigned char no_bytes[1];

str without_bom(str const& text)
{
    if (text.length() >= 3 && memcmp(text.bytes(), c_indicator_utf8.bytes(), 3) == 0)
        return text.substr(3);
    return text;
}

void log_not_found(str const& name)
{
    log_msg(log_group::web, 5, str::sprintf("Web Server: File %s not found", str::arg_str(name)));
}

// The first row of a name under one more condition; its timestamp and
// content when there is one.
bool from_table(str const& name, str const& column, str const& value, str& timestamp, str& content)
{
    int const id = webpages.search(webpage_name, name, column, value);
    if (id == 0)
        return false;
    timestamp = webpages.get(id, webpage_timestamp);
    content = webpages.get(id, webpage_content);
    return true;
}

// The files of the web directory as last read, with what stat said of them
// then: a request for a file that did not change costs one stat, not an
// open, a read and a close and a copy of its bytes. A file rewritten in
// place or replaced by a rename changes its times or its inode, and is read
// again. Bounded: files above 1 MiB are not kept, and past 16 MiB in all the
// cache starts afresh. Its own leaf lock: the file store is read on more
// threads than the control one (the shipped files).
struct webpages_disk_entry {
    str content;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified {};
    timespec changed {};
};
constexpr off_t webpages_disk_file_limit = 1 << 20;
constexpr size_t webpages_disk_total_limit = 16 << 20;
std::mutex webpages_disk_mutex;
std::map<str, webpages_disk_entry> webpages_disk_cache;
size_t webpages_disk_bytes = 0;

bool webpages_same_time(timespec const& a, timespec const& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// A file changed within the last moment may change again within the same
// tick of the file system's clock, and show the same times: read each time
// until it has settled.
bool webpages_settled(struct stat const& st)
{
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    auto ms = [](timespec const& t) { return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000; };
    long long const last = std::max(ms(st.st_mtim), ms(st.st_ctim));
    return ms(now) - last >= web_pages::disk_settle_ms;
}

bool webpages_unchanged(webpages_disk_entry const& e, struct stat const& st)
{
    return e.device == st.st_dev && e.inode == st.st_ino && e.size == st.st_size &&
        webpages_same_time(e.modified, st.st_mtim) && webpages_same_time(e.changed, st.st_ctim);
}

// A disk file of zero bytes counts as missing.
str from_disk(str const& name)
{
    if (!valid_filename(name))
        return str();
    str path = http_root + name;
    // What read_file would turn into another name is left to it.
    bool const literal = path.length() < PATH_MAX && !memchr(path.bytes(), 0, size_t(path.length())) &&
        path.find(str("\\")) < 0;
    struct stat st;
    bool const found = literal && ::stat(path.c_str(), &st) == 0;
    bool const plain = found && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= webpages_disk_file_limit &&
        webpages_settled(st);
    std::lock_guard<std::mutex> hold(webpages_disk_mutex);
    auto const kept = webpages_disk_cache.find(path);
    if (plain && kept != webpages_disk_cache.end() && webpages_unchanged(kept->second, st))
        return kept->second.content;
    if (kept != webpages_disk_cache.end()) {
        webpages_disk_bytes -= size_t(kept->second.content.length());
        webpages_disk_cache.erase(kept);
    }
    if (literal && !found)
        return str();
    str const content = str::read_file(path, true);
    if (!plain || content.length() != st.st_size)
        return content;
    // Read after the stat: a file changed in between has other times by the
    // next stat, and is read again then.
    if (webpages_disk_bytes + size_t(content.length()) > webpages_disk_total_limit) {
        webpages_disk_cache.clear();
        webpages_disk_bytes = 0;
    }
    webpages_disk_entry& e = webpages_disk_cache[utils::own_copy(path)];
    e.content = content;
    e.device = st.st_dev;
    e.inode = st.st_ino;
    e.size = st.st_size;
    e.modified = st.st_mtim;
    e.changed = st.st_ctim;
    webpages_disk_bytes += size_t(content.length());
    return content;
}

bool from_builtin(str const& name, str& content)
{
    auto it = web_pages::the_dict.find(name);
    if (it == web_pages::the_dict.end())
        return false;
    content = str(it->second.data, it->second.size);
    return true;
}

} // namespace

builtin_blob const* find_builtin(char const* name)
{
    builtin_blob const* const first = builtin_blobs;
    builtin_blob const* const last = builtin_blobs + builtin_blob_count;
    builtin_blob const* it =
        std::lower_bound(first, last, name, [](builtin_blob const& b, char const* n) { return strcmp(b.name, n) < 0; });
    return it != last && strcmp(it->name, name) == 0 ? it : nullptr;
}

void add_builtin(char const* name)
{
    builtin_blob const* b = find_builtin(name);
    if (b)
        web_pages::add_file(name, b->data, b->size);
    else
        web_pages::add_file(name, no_bytes, 0);
}

void web_pages::init()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    load_email();
    load_usr();
    load_dom();
    load_reg();
    load_lang();
    load_img();
    load_pnp();
    post_process(str("pnp.xml"));
    post_process(str("ringtones.xml"));
}

void web_pages::add_file(char const* name, unsigned char* data, int size)
{
    the_dict[str(name)] = dict_entry {data, size};
    builtin_scramble(data, size);
}

void web_pages::post_process(str const&) { }

str web_pages::get_build_timestamp()
{
    // Built once: every disk and built-in file hands it out.
    static str const stamp = [] {
        str s(builtin_build_stamp);
        return s.leftstr(3) + str(",") + s.substr(3);
    }();
    return stamp;
}

str web_pages::get_file2(str const& name, str& timestamp, int domain, int user)
{
    ctrl_run_mutex.must_own("web_pages::get_file");
    str content;
    if (domain != 0 && user != 0 && from_table(name, webpage_user, decimal(user), timestamp, content))
        return content;
    if (domain != 0 && from_table(name, webpage_domain, decimal(domain), timestamp, content))
        return content;
    if (from_table(name, webpage_domain, str(), timestamp, content))
        return content;
    content = from_disk(name);
    if (!content.empty()) {
        timestamp = get_build_timestamp();
        return content;
    }
    if (from_builtin(name, content)) {
        timestamp = get_build_timestamp();
        return content;
    }
    log_not_found(name);
    timestamp = str();
    return str();
}

str web_pages::get_file(str const& name, str& timestamp, int domain, int user)
{
    return without_bom(get_file2(name, timestamp, domain, user));
}

str web_pages::get_file(str const& name)
{
    str timestamp;
    return get_file(name, timestamp, 0, 0);
}

str web_pages::get_file(str const& name, int domain)
{
    str timestamp;
    return get_file(name, timestamp, domain, 0);
}

str web_pages::get_default(str const& name)
{
    str content = from_disk(name);
    if (!content.empty())
        return content;
    if (from_builtin(name, content))
        return without_bom(content);
    log_not_found(name);
    return str();
}

bool valid_filename(str const& name)
{
    str const n = name.strip(str::lws);
    if (n.empty() || n[0] == '/' || n[0] == '\\' || n[0] == '.')
        return false;
    if (n.find(str("..")) >= 0)
        return false;
    int const colon = n.find(str(":"));
    return colon < 0 || colon == n.length() - 1;
}

void reload_helpfile()
{
    helplinks.clear();
    str const text = web_pages::get_file(c_helplinks_file);
    unsigned char const* const p = text.bytes();
    int const n = text.length();
    int a = 0;
    while (a < n) {
        int b = a;
        while (b < n && p[b] != '\r' && p[b] != '\n')
            b++;
        // A CR LF pair yields an empty line between the two, skipped below.
        str const line = text.view(a, b).strip(str::lws);
        a = b + 1;
        if (line.empty() || line[0] == '#')
            continue;
        int const colon = line.find(str(":"));
        str key = colon < 0 ? line : line.leftstr(colon).strip(str::lws);
        str value = colon < 0 ? str() : line.substr(colon + 1).strip(str::lws);
        if (key == "path")
            help_root = value;
        else if (!key.empty())
            helplinks[key] = value;
    }
    if (help_root.empty())
        help_root = oem::get_default(ctrl_settings::app_help);
}

str help_find(str const& key)
{
    auto it = helplinks.find(key);
    if (it == helplinks.end()) {
        reload_helpfile();
        it = helplinks.find(key);
    }
    if (it != helplinks.end())
        return help_root + it->second;
    if (help_default.empty())
        return str();
    return help_root + help_default;
}
