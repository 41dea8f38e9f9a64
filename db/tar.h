#pragma once
// Tar archives built and read in memory: configuration backups and domain
// exports. The writer produces classic 512-byte blocks without the POSIX
// extension fields, which every tar program reads. The readers take archives
// from outside (uploads, default files), so every header is checked (its
// checksum, its length against the bytes that follow) before its member is
// used, and nothing is read past the end of the archive. Entries are written
// with the modes 0600 and 0700, as the system keeps its own files.

#include <map>

#include "foundation/str.h"

class tar_file {
public:
    // The content type of a downloaded archive.
    static str const mime_type; // "application/x-tar"
    static constexpr int block = 512;
    // The longest name a header keeps so that the readers take it back: its
    // terminating zero byte must lie within the first 99 bytes.
    static constexpr int max_name = 98;

    // Empty, the time of every entry taken now, no limit.
    tar_file();
    ~tar_file();
    tar_file(tar_file const&) = delete;
    tar_file& operator=(tar_file const&) = delete;

    // Largest archive in bytes; 0 or less: none (beyond what one str holds).
    void set_limit(int limit);
    // The file's content under its name; an empty or unreadable file adds
    // nothing.
    void add_file(str const& name);
    // A file entry; refused, with a log line, when it would take the archive
    // over its limit or when its name could not be read back (longer than
    // max_name, bytes outside 33 to 127, absolute, or with ".." parts).
    void add_filecontent(str const& name, str const& content);
    // A directory entry, the name followed by "/"; refused as above.
    void add_dir(str const& name);
    // The finished archive: the entries and two zero blocks; empty when that
    // would exceed the limit.
    str serialize() const;

    // The regular files of an archive, name to content; a later entry of a
    // name replaces an earlier one. The reading stops, with a log line, at a
    // directory, an empty file or any other kind of entry, and at the first
    // header it cannot use (not a tar header, a bad checksum, a length the
    // archive does not hold); what was read before stays in files. True when
    // the whole archive was read.
    static bool disassemble(str const& archive, std::map<str, str>& files);

    // Exactly that many octal digits of value, leading zeros, higher digits
    // dropped.
    static str get_oct(unsigned int value, unsigned int digits);
    // The checksum of a header (its eight checksum bytes taken as blanks by
    // the caller): six octal digits of the unsigned byte sum and a zero byte.
    static str checksum(str const& header);
    // Overwrites the bytes of block from offset on with text.
    static void place_into(str& block, str const& text, int offset);
    // The value of an octal field: every byte a blank (read as 0) or a digit
    // 0 to 7; -1 for any other byte.
    static long long get_length(str const& field);
    // The name at the start of a header: the bytes before the first zero
    // byte, when that lies within the first 99 bytes and every byte before
    // it lies between 33 and 127; otherwise empty.
    static str get_filename(str const& block);
    // Whether the readers take the name back: relative, at most max_name
    // bytes, each between 33 and 127, no ".." part.
    static bool storable(str const& name);
    // A header of the kind ('0' a file, '5' a directory) for a storable name:
    // lengths up to 8 GiB - 1 (eleven octal digits).
    static str make_header(str const& name, long long length, char type, unsigned int time);
    static constexpr long long max_member = (1LL << 33) - 1;
    // The zero bytes that follow a member of that length.
    static int padding(long long length)
    {
        return int((block - length % block) % block);
    }

private:
    str header(str const& name, unsigned int length, char type) const;
    bool name_storable(str const& name) const;
    bool fits(long long more) const;
    void refuse_size() const;

    str data;
    unsigned int time;
    int limit = 0;
};

// The member-by-member walk that both readers share. Each call to next()
// checks one header and hands out its member as views of the archive.
class tar_reader {
public:
    enum class fault {
        none,
        not_tar,      // a block that is neither a header nor zeros
        bad_length,   // the length field is no octal number
        bad_checksum, // the header's checksum does not match its bytes
        truncated,    // the member is longer than the rest of the archive
    };

    explicit tar_reader(str const& archive);
    // False at the end of the archive or at a fault (then `problem` says
    // which). Blocks of zeros are skipped wherever they stand.
    bool next();

    // The member next() found. A directory's name keeps no "/" at its end.
    char type = 0;
    str name;
    str content;
    // The member follows a long-name or extended header: the name in its own
    // header is not its real name.
    bool named_elsewhere = false;
    fault problem = fault::none;
    // The header's eleven length bytes, for the message of bad_length.
    str length_field;

    // The log line for the problem.
    str describe() const;
    static str describe(fault problem, str const& name, str const& length_field);

    static bool is_file(char type) { return type == '0' || type == 0; }
    static bool is_dir(char type) { return type == '5'; }
    // One header block: 1 with the member's fields when it is usable, 0 for
    // a block of zeros, -1 with the problem otherwise. `after`: the bytes of
    // the archive that follow the header. Both readers check with it.
    static int check_header(str const& header, long long after, bool long_name_pending, char& type, str& name,
        long long& length, str& length_field, fault& problem);

private:
    str rest;
    bool long_name_pending = false;
};

// The same walk over an archive in a file (an upload of any size), from
// offset for length bytes: next() checks a header, and the member's content
// is then read in pieces, into memory (read_content, for small members) or
// into another file (copy_content), or skipped by the next next(). Memory
// stays a piece however large a member is.
class tar_file_reader {
public:
    tar_file_reader(int fd, long long offset, long long length);
    bool next();
    char type = 0;
    str name;
    long long size = 0;
    // The member a hard link ('1') or symbolic link ('2') names.
    str link_name;
    bool named_elsewhere = false;
    tar_reader::fault problem = tar_reader::fault::none;
    str length_field;
    // The member's content whole; empty with `problem` set when it cannot be read.
    str read_content();
    // The member's content written to out; false when it cannot be read
    // (`problem` set) or written.
    bool copy_content(int out);
    // Whether the archive ends in two blocks of zeros (one cut off on the
    // way at the end of a member does not).
    bool ends_with_zeros();
    str describe() const;

private:
    bool read_at(long long where, char* into, long long n);
    // The member's unread content a piece at a time to take(bytes, n),
    // which says whether to go on.
    template <class F> bool each_piece(F take);
    static constexpr long long piece = 1 << 20;
    int fd;
    long long begin;
    long long at;  // the next header
    long long end;
    long long content_at = 0;   // where the member's unread content begins
    long long content_left = 0; // its bytes not read yet
    bool long_name_pending = false;
};
