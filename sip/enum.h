#pragma once
// The rule matcher of dial plans, IVR and redirection rules, and of the
// regular expressions in NAPTR answers, plus ENUM domain names.
//
// The matcher has semantics of its own that stored dial plans rely on: a
// repeated unit stops as soon as the rest of its pattern (or group content)
// matches, a decided count is never revised, an alternation takes the first
// alternative that matches, and groups are numbered in the order they are
// tried. A group may match the empty text; the case-insensitive flag folds
// letters wherever they are compared.
//
// The subject is seen as cells: a start cell, one cell per byte, an end cell.
// Cell k (1..n) is byte k-1 of the text; cell 0 is the start, n+1 the end.
//
// Patterns come from outside (DNS), so one evaluation is bounded: at most
// ere_max_depth nested sequence matches and ere_max_steps units of work.
// Past either bound the evaluation is undecided: logged, and no match to
// every caller but those that ask (a blocking rule blocks).

#include <map>

#include "foundation/str.h"

constexpr int ere_max_depth = 100;
constexpr long ere_max_steps = 2000000;

// The groups of one evaluation. Slots are kept as cell runs of the subject and
// turned into text only at the end, so matching never allocates.
struct match_set {
    int from[10] = {};
    int to[10] = {};
    int next = 0;
    // The text of slot i (empty when no group took it).
    str slot(str const& text, int i) const;
};

using naptr_variables = std::map<unsigned char, str>;

// The leftmost non-empty match of pattern in text, or empty.
str ere_match(str const& text, str const& pattern, bool case_insensitive);
// Whether pattern matches text, an evaluation past the bounds told apart.
enum class ere_result { no_match, match, undecided };
ere_result ere_test(str const& text, str const& pattern, bool case_insensitive);
// Applies a rule "<d>regexp<d>replacement<d>flags" (or a bare expression);
// "\1".."\9" insert groups, "\c" the variable c or else c. Empty: no match.
str eval_naptr_enum(str const& text, str const& rule, naptr_variables const& variables);
str eval_naptr_enum(str const& text, str const& rule);
// "+49 (30) 1234", "e164.arpa" -> "4.3.2.1.0.3.9.4.e164.arpa"; empty when the
// number holds a letter.
str convert_tel_to_enum(str const& number, str const& suffix);

// The matcher's building blocks.
str get_unit(str const& pattern);        // empty: malformed there
str ere_get_multiplier(str const& rest); // empty: none
void get_times(str const& multiplier, int& minimum, int& maximum);
bool match_bracket(unsigned char byte, str const& set, bool flag); // set: "[...]"
unsigned char case_insensitive(unsigned char byte, bool flag);
// The text bytes of cells from..to-1 of the marked text.
str conv_ascii(str const& text, int from, int to);
void parse_input(str const& rule, str& regexp, str& replacement, str& flags);
