#pragma once
// xml_tree: one XML element, parsed shallowly. It keeps the element's name,
// the attribute texts of its start tag as written and its raw body; children
// stay in the body as text and are cut off it one by one with get_segment and
// parsed when a reader needs them. Parsing never copies bytes: name,
// attributes and body are views of the parsed text.
//
// The accepted XML is a small subset that senders inside and outside the
// system are written against: attribute values in double quotes (values in
// apostrophes are decoded but not protected while scanning), five entity
// references (plus "&aquot;" on reading), no numeric references, no CDATA, no
// document type. Bytes from 128 up pass through unchanged.

#include <vector>

#include "foundation/str.h"

// The entity references, built at start-up.
extern str const r_apos; // "&apos;"
extern str const r_quot; // "&quot;"
extern str const r_amp;  // "&amp;"
extern str const r_lt;   // "&lt;"
extern str const r_gt;   // "&gt;"

class xml_tree {
public:
    // A start tag keeps at most this many attribute texts; further ones are
    // scanned over and dropped, so a hostile tag cannot blow up the list.
    static constexpr int max_attributes = 1024;

    // An empty element; `indent` makes add_tree put each child line on a new
    // line two blanks further in.
    explicit xml_tree(bool indent);
    // Parses text. With document false the text, without surrounding
    // whitespace, must be exactly one element. With document true, leading
    // segments that give no element name (declaration, comments, stray text)
    // are skipped; anything after the first element is ignored.
    xml_tree(str const& text, bool document);
    // An element holding text (escaped), no attributes.
    xml_tree(str const& name, str const& text);
    // A string literal would otherwise pick the bool overloads.
    xml_tree(str const& name, char const* text)
        : xml_tree(name, str(text))
    {
    }
    xml_tree(char const*) = delete;

    str get_name() const { return name; }
    void set_name(str const& n) { name = n; }
    str get_body() const { return body; }
    // The body with its references decoded; for an element with children,
    // their markup.
    str get_content() const;
    // The decoded value of the first attribute named exactly n; empty when
    // there is none.
    str get_attribute(str const& n) const;
    void add_attribute(str const& n, str const& v);
    // Appends escaped text to the body.
    void add_body(str const& text);
    // Appends the child's markup to the body.
    void add_tree(xml_tree const& child);
    // The element as text, optionally behind the XML declaration and CR LF;
    // empty for an element without a name. No line end follows.
    str serialize(bool declaration) const;

    // Child lookup by name: every child of the body is visited, and a child
    // whose name equals one of the names (the first that does) assigns its
    // output, so the last of repeated children wins. Outputs of names that
    // never occur keep their value. get_subtree assigns the raw body,
    // get_subelements the decoded content.
    void get_subtree(str const& n1, str& o1) const;
    void get_subtree(str const& n1, str& o1, str const& n2, str& o2) const;
    void get_subtree(str const& n1, str& o1, str const& n2, str& o2, str const& n3, str& o3) const;
    void get_subtree(
        str const& n1, str& o1, str const& n2, str& o2, str const& n3, str& o3, str const& n4, str& o4) const;
    void get_subtree(str const& n1, str& o1, str const& n2, str& o2, str const& n3, str& o3, str const& n4, str& o4,
        str const& n5, str& o5) const;
    void get_subelements(str const& n1, str& o1) const;
    void get_subelements(str const& n1, str& o1, str const& n2, str& o2) const;
    void get_subelements(str const& n1, str& o1, str const& n2, str& o2, str const& n3, str& o3) const;
    void get_subelements(
        str const& n1, str& o1, str const& n2, str& o2, str const& n3, str& o3, str const& n4, str& o4) const;
    void get_subelements(str const& n1, str& o1, str const& n2, str& o2, str const& n3, str& o3, str const& n4, str& o4,
        str const& n5, str& o5) const;

    // Cuts the next complete element (with any text before it) off the front
    // of text. Nesting is counted from '<' and '>' alone; quotes are not
    // considered. When no element is complete, get_segment returns all of the
    // text and empties it, get_first_segment returns an empty string and
    // leaves the text alone.
    static str get_segment(str& text);
    static str get_first_segment(str& text);
    // Each piece that get_segment would cut off text in turn, parsed as
    // xml_tree(piece, true) parses it: each(context, name, body) for every
    // piece with a name, both views of text. One scan of the text for the
    // cuts, and no copy of it: what the bus reads every message with.
    using element_fn = void (*)(void* context, str const& name, str const& body);
    static void for_each_element(str const& text, element_fn each, void* context);

    // ' " & < > as references. Each byte is replaced once.
    static str txt2xml(str const& text);
    // What txt2xml(text) takes, for writers that build their text in one
    // block: the bytes it has, and the bytes written into [w, end), or -1
    // with nothing written when they do not fit.
    static long long txt2xml_length(str const& text);
    static long long txt2xml_to(unsigned char* w, unsigned char const* end, str const& text);
    // The five references and "&aquot;" decoded in one pass; anything else,
    // numeric references included, stays as it is.
    static str xml2txt(str const& text);
    // An attribute value in double quotes with & < > " escaped.
    static str txt2att(str const& value);
    // An attribute value without its double quotes or apostrophes, decoded;
    // an unquoted value is returned as it is.
    static str att2txt(str const& value);

    str name;
    std::vector<str> attributes;
    str body;
    bool indent;
    bool has_children;

private:
    struct lookup_pair {
        str const* name;
        str* out;
    };
    // Parses [a, b) of text; attribute texts are kept only when asked for
    // (child lookups need the name and the body alone).
    void parse(str const& text, int a, int b, bool keep_attributes);
    void lookup(lookup_pair const* pairs, int count, bool content) const;
};
