#include "db/tar.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "foundation/trace.h"
#include "foundation/timestamp.h"

str const tar_file::mime_type("application/x-tar");

namespace {

// Header fields: offset and length.
constexpr int name_at = 0;
constexpr int mode_at = 100;
constexpr int owner_at = 108;
constexpr int group_at = 116;
constexpr int size_at = 124;
constexpr int size_digits = 11;
constexpr int time_at = 136;
constexpr int sum_at = 148;
constexpr int sum_length = 8;
constexpr int type_at = 156;
constexpr int link_at = 157;

bool all_zero(unsigned char const* p, int n)
{
    for (int i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

int padding(long long n) { return tar_file::padding(n); }

// The value of the checksum field: octal digits after optional blanks, ended
// by a zero byte, a blank or the field's end. -1 when it holds anything else.
long long stored_checksum(unsigned char const* p)
{
    int i = 0;
    while (i < sum_length && p[i] == ' ')
        i++;
    long long v = 0;
    int digits = 0;
    for (; i < sum_length && p[i] >= '0' && p[i] <= '7'; i++, digits++)
        v = v * 8 + (p[i] - '0');
    if (digits == 0)
        return -1;
    for (; i < sum_length; i++)
        if (p[i] != 0 && p[i] != ' ')
            return -1;
    return v;
}

// Whether the header's bytes add up to its checksum field. The field counts
// as eight blanks; the sum is taken over unsigned bytes, or over signed ones
// as some old writers did.
bool checksum_matches(unsigned char const* h)
{
    long long const stored = stored_checksum(h + sum_at);
    if (stored < 0)
        return false;
    long long unsigned_sum = 0, signed_sum = 0;
    for (int i = 0; i < tar_file::block; i++) {
        bool const in_field = i >= sum_at && i < sum_at + sum_length;
        unsigned char const c = in_field ? ' ' : h[i];
        unsigned_sum += c;
        signed_sum += static_cast<signed char>(c);
    }
    return stored == unsigned_sum || stored == signed_sum;
}

// A ".." part, between slashes or at either end.
bool has_dotdot(str const& name)
{
    unsigned char const* p = name.bytes();
    int const n = name.length();
    for (int a = 0; a <= n;) {
        int b = a;
        while (b < n && p[b] != '/')
            b++;
        if (b - a == 2 && p[a] == '.' && p[a + 1] == '.')
            return true;
        a = b + 1;
    }
    return false;
}

} // namespace

tar_file::tar_file()
    : time(static_cast<unsigned int>(ntp_time()))
{
}

tar_file::~tar_file() { data.clear(); }

void tar_file::set_limit(int l) { limit = l; }

str tar_file::get_oct(unsigned int value, unsigned int digits)
{
    str r;
    if (digits == 0)
        return r;
    unsigned char* w = r.writable(int(digits));
    for (unsigned int i = digits; i-- > 0;) {
        w[i] = static_cast<unsigned char>('0' + (value & 7));
        value >>= 3;
    }
    return r;
}

str tar_file::checksum(str const& header)
{
    unsigned int sum = 0;
    unsigned char const* p = header.bytes();
    for (int i = 0; i < header.length(); i++)
        sum += p[i];
    return get_oct(sum, 6) + str('\0', 1);
}

void tar_file::place_into(str& block, str const& text, int offset)
{
    for (int i = 0; i < text.length() && offset + i < block.length(); i++)
        block.set_character(offset + i, static_cast<unsigned char>(text[i]));
}

long long tar_file::get_length(str const& field)
{
    long long v = 0;
    for (int i = 0; i < field.length(); i++) {
        int const c = field[i];
        if (c == ' ')
            v = v * 8;
        else if (c >= '0' && c <= '7')
            v = v * 8 + (c - '0');
        else
            return -1;
    }
    return v;
}

str tar_file::get_filename(str const& block)
{
    unsigned char const* p = block.bytes();
    int const n = block.length() < max_name + 1 ? block.length() : max_name + 1;
    for (int i = 0; i < n; i++) {
        if (p[i] == 0)
            return block.substr(0, i);
        if (p[i] < 33 || p[i] > 127)
            return str();
    }
    return str();
}

bool tar_file::storable(str const& name)
{
    bool ok = name.length() > 0 && name.length() <= max_name && name[0] != '/' && !has_dotdot(name);
    for (int i = 0; ok && i < name.length(); i++)
        ok = name[i] >= 33 && name[i] <= 127;
    return ok;
}

bool tar_file::name_storable(str const& name) const
{
    bool const ok = storable(name);
    if (!ok)
        log_msg(log_group::web, 2, str::sprintf("tar: Cannot add %s because its name cannot be stored", name));
    return ok;
}

bool tar_file::fits(long long more) const
{
    // Without a limit the archive still has to fit one str, padding and
    // closing blocks included.
    long long const cap = limit > 0 ? limit : str::max_length - 3 * block;
    return data.length() + more <= cap;
}

void tar_file::refuse_size() const
{
    log_msg(log_group::web, 5, str("tar: Cannot add file because it would exceed the total size"));
}

str tar_file::header(str const& name, unsigned int length, char type) const
{
    return make_header(name, length, type, time);
}

str tar_file::make_header(str const& name, long long length, char type, unsigned int time)
{
    str h('\0', block);
    place_into(h, name, name_at);
    // The archive holds every password: whoever unpacks it gets files for
    // their own user alone.
    place_into(h, str(type == '5' ? "0040700" : "0100600"), mode_at);
    place_into(h, get_oct(500, 7), owner_at);
    place_into(h, get_oct(100, 7), group_at);
    // Eleven octal digits hold 33 bits: two groups, as get_oct takes 32.
    place_into(h, get_oct(static_cast<unsigned int>(length >> 30), size_digits - 10) +
            get_oct(static_cast<unsigned int>(length & ((1LL << 30) - 1)), 10),
        size_at);
    place_into(h, get_oct(time, 11), time_at);
    h.set_character(type_at, static_cast<unsigned char>(type));
    place_into(h, str(' ', sum_length), sum_at);
    place_into(h, checksum(h), sum_at);
    return h;
}

void tar_file::add_file(str const& name)
{
    str const content = str::read_file(name);
    if (!content.empty())
        add_filecontent(name, content);
}

void tar_file::add_filecontent(str const& name, str const& content)
{
    // The padding is not counted: serialize has the last word.
    if (!fits(content.length() + 512LL)) {
        refuse_size();
        return;
    }
    if (!name_storable(name))
        return;
    data += header(name, static_cast<unsigned int>(content.length()), '0');
    data += content;
    int const pad = padding(content.length());
    if (pad)
        data += str('\0', pad);
}

void tar_file::add_dir(str const& name)
{
    if (!fits(block)) {
        refuse_size();
        return;
    }
    // The name with its "/" must be storable.
    str const entry = name + str("/");
    if (!name_storable(entry))
        return;
    data += header(entry, 0, '5');
}

str tar_file::serialize() const
{
    if (!fits(2 * block))
        return str();
    return data + str('\0', 2 * block);
}

// ---------------------------------------------------------------- reading

tar_reader::tar_reader(str const& archive)
    : rest(archive)
{
}

// One header block of a member: 1 and the member's fields when it is
// usable, 0 for a block of zeros, -1 with the fault otherwise. `after` is
// how many bytes of the archive follow the header.
int tar_reader::check_header(str const& h, long long after, bool long_name_pending, char& type, str& name,
    long long& length, str& length_field, fault& problem)
{
    unsigned char const* p = h.bytes();
    str const n = tar_file::get_filename(h);
    if (n.empty() && !long_name_pending) {
        if (all_zero(p, tar_file::block))
            return 0;
        problem = fault::not_tar;
        return -1;
    }
    length_field = h.substr(size_at, size_digits);
    length = tar_file::get_length(length_field);
    if (length < 0) {
        problem = fault::bad_length;
        return -1;
    }
    if (!checksum_matches(p)) {
        name = n;
        problem = fault::bad_checksum;
        return -1;
    }
    type = static_cast<char>(p[type_at]);
    name = n;
    if (length > after) {
        problem = fault::truncated;
        return -1;
    }
    if (tar_reader::is_dir(type) && name.length() > 0 && name[name.length() - 1] == '/')
        name = name.substr(0, name.length() - 1);
    return 1;
}

bool tar_reader::next()
{
    type = 0;
    name.clear();
    content.clear();
    named_elsewhere = false;
    length_field.clear();
    while (!rest.empty()) {
        unsigned char const* p = rest.bytes();
        int const available = rest.length();
        if (available < tar_file::block) {
            // A tail shorter than a block: zeros are padding, anything else
            // is a header cut short.
            if (all_zero(p, available)) {
                rest.clear();
                return false;
            }
            problem = fault::truncated;
            return false;
        }
        long long length = 0;
        int const found = check_header(rest.view(0, tar_file::block), available - tar_file::block, long_name_pending,
            type, name, length, length_field, problem);
        if (found < 0)
            return false;
        if (found == 0) {
            rest = rest.view(tar_file::block, available);
            continue;
        }
        int const len = int(length);
        content = rest.view(tar_file::block, tar_file::block + len);
        int const used = tar_file::block + len + padding(len);
        rest = used >= available ? str() : rest.view(used, available);
        named_elsewhere = long_name_pending;
        // A long name ('L', 'K') or extended header ('x') describes the
        // member after it; a global one ('g') describes none in particular.
        long_name_pending = type == 'L' || type == 'K' || type == 'x';
        return true;
    }
    return false;
}

tar_file_reader::tar_file_reader(int fd, long long offset, long long length)
    : fd(fd)
    , begin(offset)
    , at(offset)
    , end(offset + length)
{
}

bool tar_file_reader::read_at(long long where, char* into, long long n)
{
    while (n > 0) {
        ssize_t const got = ::pread(fd, into, size_t(n), off_t(where));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        into += got, where += got, n -= got;
    }
    return true;
}

bool tar_file_reader::next()
{
    type = 0;
    name.clear();
    size = 0;
    link_name.clear();
    named_elsewhere = false;
    length_field.clear();
    content_left = 0;
    for (;;) {
        long long const available = end - at;
        if (available <= 0)
            return false;
        char h[tar_file::block];
        int const n = available < tar_file::block ? int(available) : tar_file::block;
        if (!read_at(at, h, n)) {
            problem = tar_reader::fault::truncated;
            return false;
        }
        if (n < tar_file::block) {
            if (!all_zero(reinterpret_cast<unsigned char const*>(h), n))
                problem = tar_reader::fault::truncated;
            return false;
        }
        int const found = tar_reader::check_header(str(h, tar_file::block), available - tar_file::block,
            long_name_pending, type, name, size, length_field, problem);
        if (found < 0)
            return false;
        at += tar_file::block;
        if (found == 0)
            continue;
        if (type == '1' || type == '2')
            link_name = tar_file::get_filename(str(h + link_at, tar_file::block - link_at));
        content_at = at;
        content_left = size;
        at += size + tar_file::padding(size);
        named_elsewhere = long_name_pending;
        long_name_pending = type == 'L' || type == 'K' || type == 'x';
        return true;
    }
}

template <class F> bool tar_file_reader::each_piece(F take)
{
    std::string buffer;
    while (content_left > 0) {
        long long const n = content_left < piece ? content_left : piece;
        buffer.resize(size_t(n));
        if (!read_at(content_at, buffer.data(), n)) {
            problem = tar_reader::fault::truncated;
            return false;
        }
        if (!take(buffer.data(), n))
            return false;
        content_at += n, content_left -= n;
    }
    return true;
}

str tar_file_reader::read_content()
{
    str out;
    bool const whole = each_piece([&](char const* p, long long n) {
        out += str(p, int(n));
        return true;
    });
    return whole ? out : str();
}

bool tar_file_reader::copy_content(int out)
{
    return each_piece([&](char const* p, long long n) {
        for (long long done = 0; done < n;) {
            ssize_t const w = ::write(out, p + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            done += w;
        }
        return true;
    });
}

bool tar_file_reader::ends_with_zeros()
{
    if (end - begin < 2 * tar_file::block)
        return false;
    char tail[2 * tar_file::block];
    return read_at(end - 2 * tar_file::block, tail, 2 * tar_file::block) &&
        all_zero(reinterpret_cast<unsigned char const*>(tail), 2 * tar_file::block);
}

str tar_reader::describe(fault problem, str const& name, str const& length_field)
{
    switch (problem) {
    case fault::none:
        return str();
    case fault::bad_length:
        return str::sprintf("Configuration: Invalid length %s", length_field);
    case fault::bad_checksum:
        return str::sprintf("Configuration: Bad checksum in the tar header of %s", name);
    case fault::truncated:
        if (name.empty())
            return str("Configuration: The tar archive ends inside a header");
        return str::sprintf("Configuration: The tar member %s is larger than the rest of the archive", name);
    default:
        return str("Configuration: This is not a tar file");
    }
}

str tar_reader::describe() const { return describe(problem, name, length_field); }

str tar_file_reader::describe() const { return tar_reader::describe(problem, name, length_field); }

bool tar_file::disassemble(str const& archive, std::map<str, str>& files)
{
    tar_reader r(archive);
    while (r.next()) {
        if (!tar_reader::is_file(r.type) || r.named_elsewhere || r.content.empty()) {
            log_msg(log_group::general, 0, str("Configuration: Can not read tar file"));
            return false;
        }
        files[r.name] = r.content;
    }
    if (r.problem == tar_reader::fault::none)
        return true;
    log_msg(log_group::general, 0,
        r.problem == tar_reader::fault::bad_length ? str("Configuration: This is not a tar file") : r.describe());
    return false;
}
