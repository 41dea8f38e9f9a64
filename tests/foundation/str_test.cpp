// The str handle: rings of sharers, copy on write, views, raw access.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/str.h"
#include "tests/support/text.h"

namespace {
std::string str_s(str const& v) { return test_text::text(v); }

// Built before str's own statics in link order is not guaranteed either way;
// what matters is that a copy of an unbuilt static is a valid empty string.
str const early_copy = str::null;
}

TEST(StrRing, CopiesShareOneBlockAndLeaveIt)
{
    str a("abc");
    EXPECT_EQ(a.count_references(), 1);
    {
        str b(a);
        str c = b;
        EXPECT_EQ(a.count_references(), 3);
        EXPECT_EQ(c.count_references(), 3);
        EXPECT_EQ(a.cbuffer(), c.cbuffer()) << "copies must not copy bytes";
    }
    EXPECT_EQ(a.count_references(), 1);
    EXPECT_EQ(str_s(a), "abc");
}

TEST(StrRing, AppendToCopyIsIsolated)
{
    str a("abc");
    str b(a);
    b += 'd';
    EXPECT_EQ(str_s(a), "abc");
    EXPECT_EQ(str_s(b), "abcd");
    EXPECT_EQ(a.count_references(), 1);
    EXPECT_EQ(b.count_references(), 1);
    EXPECT_NE(a.bytes(), b.bytes());
}

TEST(StrRing, EveryWriteToASharedBlockCopiesFirst)
{
    // Each kind of write, applied to one sharer of a three-member ring.
    struct row {
        char const* name;
        void (*write)(str&);
        char const* expect;
    };
    row const rows[] = {
        {"append", [](str& x) { x += "!"; }, "hello!"},
        {"set_character", [](str& x) { x.set_character(0, 'J'); }, "Jello"},
        {"l_xor", [](str& x) { x.l_xor(0x20, 1); }, "Hello"},
        {"buffer", [](str& x) { x.buffer()[1] = 'a'; }, "hallo"},
        {"c_str", [](str& x) { x.c_str()[4] = '0'; }, "hell0"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        str a("hello");
        str b(a);
        str c(a);
        r.write(b);
        EXPECT_EQ(str_s(a), "hello");
        EXPECT_EQ(str_s(c), "hello");
        EXPECT_EQ(str_s(b), r.expect);
        EXPECT_EQ(a.count_references(), 2);
        EXPECT_EQ(b.count_references(), 1);
    }
}

TEST(StrRing, AssignmentJoinsAndLeaves)
{
    str a("first");
    str b("second");
    str a2(a);
    b = a;
    EXPECT_EQ(str_s(b), "first");
    EXPECT_EQ(a.count_references(), 3);
    b = b; // self-assignment keeps everything
    EXPECT_EQ(str_s(b), "first");
    EXPECT_EQ(a.count_references(), 3);
    b = str::null;
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(a.count_references(), 2);
    EXPECT_EQ(b.count_references(), 1);
}

TEST(StrRing, MoveTakesThePlaceInTheRing)
{
    str a("moving text");
    str b(a);
    str c(std::move(b));
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.count_references(), 1);
    EXPECT_EQ(str_s(c), "moving text");
    EXPECT_EQ(a.count_references(), 2);
    str d;
    d = std::move(c);
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(str_s(d), "moving text");
    EXPECT_EQ(a.count_references(), 2);
    std::vector<str> v;
    for (int i = 0; i < 100; i++)
        v.push_back(a); // reallocation moves every element
    EXPECT_EQ(a.count_references(), 102);
    for (auto const& x : v)
        EXPECT_EQ(str_s(x), "moving text");
    v.clear();
    EXPECT_EQ(a.count_references(), 2);
}

TEST(StrRing, ClearOfOneSharerLeavesTheOthers)
{
    str a("shared");
    str b(a);
    b.clear();
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.buffer_size(), 0);
    EXPECT_EQ(str_s(a), "shared");
    EXPECT_EQ(a.count_references(), 1);
    b += "again";
    EXPECT_EQ(str_s(b), "again");
}

TEST(StrRing, CountReferencesSpansTheViews)
{
    str text("0123456789");
    str v1 = text.substr(2, 3);
    str v2 = text.substr(6);
    int lo, hi;
    EXPECT_EQ(v1.count_references(lo, hi), 3);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 10);
    str solo("x");
    EXPECT_EQ(solo.count_references(lo, hi), 1);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 1);
}

TEST(StrViews, ViewsShareAndNeverAllocate)
{
    str text("GET /index.html HTTP/1.1");
    long long before = str::get_allocated_size();
    str method = text.get_field(0, ' ');
    str path = text.substr(4, 11);
    str proto = text.rightstr(8);
    EXPECT_EQ(str_s(method), "GET");
    EXPECT_EQ(str_s(path), "/index.html");
    EXPECT_EQ(str_s(proto), "HTTP/1.1");
    EXPECT_EQ(text.count_references(), 4);
    EXPECT_EQ(str::get_allocated_size(), before);
    EXPECT_EQ(path.cbuffer(), text.cbuffer() + 4);
}

TEST(StrViews, AssignViewJoinsTheSourceBlock)
{
    str text("Call-ID: abc@host\r\n");
    str rest = text.substr(9); // offsets are relative to the source's start

    // From another block: leaves it, joins the source's ring.
    str field("old value");
    str old_sharer(field);
    long long before = str::get_allocated_size();
    field.assign_view(rest, 0, 8);
    EXPECT_EQ(str_s(field), "abc@host");
    EXPECT_EQ(field.cbuffer(), text.cbuffer() + 9);
    EXPECT_EQ(text.count_references(), 3);
    EXPECT_EQ(old_sharer.count_references(), 1);
    EXPECT_EQ(str_s(old_sharer), "old value");

    // Already on the block: only the offsets move.
    field.assign_view(rest, 4, 8);
    EXPECT_EQ(str_s(field), "host");
    EXPECT_EQ(text.count_references(), 3);
    field.assign_view(field, 1, 3);
    EXPECT_EQ(str_s(field), "os");
    EXPECT_EQ(str::get_allocated_size(), before);

    // Empty ranges and empty sources leave the block.
    struct row {
        str const* source;
        int a, b;
    };
    str const none;
    row const rows[] = {{&rest, 3, 3}, {&rest, 5, 2}, {&none, 0, 4}};
    for (row const& r : rows) {
        str x;
        x.assign_view(text, 0, 4);
        ASSERT_EQ(str_s(x), "Call");
        ASSERT_EQ(text.count_references(), 4);
        x.assign_view(*r.source, r.a, r.b);
        EXPECT_TRUE(x.empty()) << r.a << " " << r.b;
        EXPECT_EQ(x.count_references(), 1);
        EXPECT_EQ(text.count_references(), 3);
    }
}

TEST(StrViews, WritingAViewCopiesOnlyTheView)
{
    str text("key=value; other");
    str v = text.substr(4, 5);
    v += "!";
    EXPECT_EQ(str_s(v), "value!");
    EXPECT_EQ(str_s(text), "key=value; other");
}

TEST(StrViews, ShortViewLeavesTheLongBlockWhenItsOwnerCutsIt)
{
    if (str::find_bin(1000) != 4)
        FAIL() << "bin layout changed";
    str view;
    {
        str text(std::string(1000, 'x').c_str());
        view = text.substr(10, 3);
        EXPECT_EQ(view.buffer_size(), 1964);
    }
    // The text is gone; the view still holds its block, alone.
    EXPECT_EQ(view.count_references(), 1);
    view = view.substr(0); // the owner cuts it again
    EXPECT_EQ(view.buffer_size(), 44);
    EXPECT_EQ(str_s(view), "xxx");
}

TEST(StrViews, ExposedBlockIsNeverMoved)
{
    str view;
    char const* raw;
    {
        str text(std::string(1000, 'y').c_str());
        view = text.substr(0, 3);
        raw = view.cbuffer();
    }
    view = view.substr(0);
    EXPECT_EQ(view.buffer_size(), 1964);
    EXPECT_EQ(view.cbuffer(), raw);
}

TEST(StrViews, SharedShortViewsStayOnTheirBlock)
{
    // Other sharers belong to other threads: nothing moves them.
    str text(std::string(1000, 'z').c_str());
    std::vector<str> views;
    for (int i = 0; i < 17; i++)
        views.push_back(text.substr(0, 10));
    text.clear();
    EXPECT_EQ(views[0].count_references(), 17);
    for (auto const& v : views) {
        EXPECT_EQ(v.buffer_size(), 1964);
        EXPECT_EQ(str_s(v), std::string(10, 'z'));
    }
}

TEST(StrRaw, CStrTerminatesWithoutChangingTheString)
{
    str e;
    EXPECT_EQ(e.c_str()[0], '\0');
    EXPECT_EQ(e.length(), 0);

    str ab("ab");
    char* p = ab.c_str();
    EXPECT_STREQ(p, "ab");
    EXPECT_EQ(ab.length(), 2);

    // A view in the middle of a shared text gets a terminated copy.
    str text("abcdef");
    str mid = text.substr(1, 2);
    EXPECT_STREQ(mid.c_str(), "bc");
    EXPECT_EQ(mid.length(), 2);
    EXPECT_EQ(str_s(text), "abcdef");
    mid += "x";
    EXPECT_EQ(str_s(mid), "bcx");
}

TEST(StrRaw, BufferOfStringWithoutBlockPointsToZeros)
{
    str e;
    char const* c = e.cbuffer();
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(c[i], 0);
    EXPECT_EQ(e.buffer_size(), 0);
}

TEST(StrStatics, ValuesAndEarlyCopies)
{
    EXPECT_TRUE(str::null.empty());
    EXPECT_EQ(str_s(str::lws), std::string(" \t\r\n"));
    EXPECT_EQ(str_s(str::crlf), "\r\n");
    EXPECT_EQ(str_s(str::space), " ");
    EXPECT_EQ(str_s(str::newline), "\n");
    EXPECT_EQ(str_s(str::t), "true");
    EXPECT_EQ(str_s(str::f), "false");
    EXPECT_EQ(str_s(str::x_00), std::string(1, '\0'));
    EXPECT_EQ(str_s(str::x_01), std::string(1, '\x01'));
    EXPECT_EQ(str_s(str::x_ff), std::string(1, '\xff'));
    EXPECT_EQ(str_s(str::c_file), "file");
    EXPECT_EQ(str_s(str::c_dir), "dir");
    EXPECT_TRUE(early_copy.empty());
    EXPECT_EQ(early_copy.count_references(), 1);
}

TEST(StrStatics, CopyOfAllZeroHandleIsEmpty)
{
    // A static that has not been constructed yet is all zero bytes.
    alignas(str) unsigned char raw[sizeof(str)];
    memset(raw, 0, sizeof raw);
    str const& unbuilt = *reinterpret_cast<str const*>(raw);
    str copy(unbuilt);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(copy.count_references(), 1);
    for (size_t i = 0; i < sizeof raw; i++)
        ASSERT_EQ(raw[i], 0) << "copying must not touch the unbuilt source";
}
