#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/codec_map.h"
#include "db/config.h"

namespace {

std::vector<int> pref() { return {local_codec_maping.preference.begin(), local_codec_maping.preference.end()}; }

class codec_registry : public ::testing::Test {
protected:
    void SetUp() override { init_codecs(); }
};

TEST_F(codec_registry, built_in_names_have_fixed_ids)
{
    struct row {
        char const* name;
        int id;
    } const rows[] = {
        {"telephone-event/8000", 1}, {"pcmu/8000", 2}, {"pcma/8000", 3}, {"gsm/8000", 4}, {"g726-32/8000", 5},
        {"l16/8000", 6}, {"g722/8000", 7}, {"g729/8000", 8}, {"cn/8000", 9},
        // Any case, the channel count dropped, g729a read as g729.
        {"PCMU/8000/1", 2}, {"PCMU/8000", 2}, {"G729A/8000", 8}, {"Telephone-Event/8000", 1},
    };
    for (row const& r : rows) {
        EXPECT_EQ(get_local_codec(str(r.name)), r.id) << r.name;
        EXPECT_EQ(find_local_codec(str(r.name)), r.id) << r.name;
    }
    EXPECT_EQ(get_codec_name(6), str("l16/8000"));
    EXPECT_TRUE(get_codec_name(0).empty());
    EXPECT_TRUE(get_codec_name(4711).empty());
}

TEST_F(codec_registry, payload_types_map_to_ids_and_back)
{
    struct row {
        int pt;
        int id;
    } const rows[] = {{0, 2}, {8, 3}, {3, 4}, {2, 5}, {9, 7}, {18, 8}, {13, 9}, {101, 1}, {6, -1}, {97, -1}};
    for (row const& r : rows)
        EXPECT_EQ(get_local_codec(r.pt), r.id) << r.pt;
    EXPECT_EQ(get_remote_codec(1), 101);
    EXPECT_EQ(get_remote_codec(2), 0);
    EXPECT_EQ(get_remote_codec(8), 18);
    EXPECT_EQ(get_remote_codec(6), -1); // l16 has no static payload type
}

TEST_F(codec_registry, preference_entries_resolve_without_registering)
{
    int const before = known_codecs_size();
    struct row {
        char const* entry;
        int id;
    } const rows[] = {{"8", 3}, {" 8 ", 3}, {"97", -1}, {"PCMA", 3}, {"ulaw", 2}, {"alaw", 3}, {"g729a", 8},
        {"gsm", 4}, {"g722", 7}, {"g726-32", 5}, {"cn", 9}, {"speex", -1}, {"opus", -1}};
    for (row const& r : rows)
        EXPECT_EQ(get_local_codec2(str(r.entry)), r.id) << r.entry;
    EXPECT_EQ(known_codecs_size(), before);
}

TEST_F(codec_registry, a_peers_unknown_name_is_never_registered)
{
    int const before = known_codecs_size();
    EXPECT_EQ(find_local_codec(str("opus/48000/2")), -1);
    EXPECT_EQ(find_local_codec(str("speex/8000")), -1);
    EXPECT_EQ(known_codecs_size(), before);
    EXPECT_EQ(get_local_codec2(str("opus")), -1);
}

TEST_F(codec_registry, preference_from_setting_text)
{
    struct row {
        char const* setting;
        std::vector<int> ids;
    } const rows[] = {
        {"0 8 9 18 2 3", {2, 3, 7, 8, 5, 4, 1}},
        {"", {1}},
        {"0 0 8", {2, 2, 3, 1}},
        {" \t8    0 \t", {3, 2, 1}},
        {"8\t0", {1}}, // a tab alone separates nothing
        {"pcma ulaw nonsense", {3, 2, 1}},
    };
    for (row const& r : rows) {
        refresh_local_codec_maping(str(r.setting));
        EXPECT_EQ(pref(), r.ids) << '"' << r.setting << '"';
    }
    // The setting itself, read back filtered to the offered payload types.
    ctrl_write_setting(ctrl_settings::codec_preference, str("8 0 gsm 97"));
    refresh_local_codec_maping();
    EXPECT_EQ(pref(), (std::vector<int> {3, 2, 4, 1}));
    ctrl_write_setting(ctrl_settings::codec_preference, str("0 8 9 18 2 3"));
    refresh_local_codec_maping();
    EXPECT_EQ(pref(), (std::vector<int> {2, 3, 7, 8, 5, 4, 1}));
}

TEST(codec_map_test, dynamic_payload_types_stay_at_or_below_127)
{
    codec_map m;
    EXPECT_EQ(m.get_dynamic(10), 96);
    EXPECT_EQ(m.get_dynamic(11), 97);
    EXPECT_EQ(m.find_local(97), 11);
    EXPECT_EQ(m.find_remote(10), 96);

    codec_map low;
    low.add(0, 2);
    low.add(8, 3);
    EXPECT_EQ(low.get_dynamic(10), 96);

    codec_map events;
    events.add(101, 1);
    EXPECT_EQ(events.get_dynamic(10), 102);

    // Past 127 the lowest free type is taken; when none is free, none is given.
    codec_map top;
    top.add(127, 1);
    EXPECT_EQ(top.get_dynamic(10), 96);
    codec_map full;
    for (int pt = 96; pt <= 127; pt++)
        full.add(pt, 100 + pt);
    EXPECT_EQ(full.get_dynamic(10), -1);
    EXPECT_EQ(full.find_remote(10), -1);
    EXPECT_EQ(full.pt_to_codec.rbegin()->first, 127);

    m.clear();
    EXPECT_TRUE(m.pt_to_codec.empty() && m.codec_to_pt.empty() && m.preference.empty());
}

TEST_F(codec_registry, valid_media_types)
{
    EXPECT_FALSE(valid_media_type(1));
    EXPECT_FALSE(valid_media_type(9));
    for (int id = 2; id <= 8; id++)
        EXPECT_TRUE(valid_media_type(id)) << id;
    EXPECT_FALSE(valid_media_type(-1));
    EXPECT_FALSE(valid_media_type(10));
}

} // namespace

#include "calllegs/callhandler.h"

namespace {

TEST(codec_preference_setting, writing_it_rebuilds_the_preference)
{
    ctrl_write_setting(ctrl_settings::codec_preference, str("0 8"));
    init_codecs();
    start_call_legs();
    EXPECT_EQ(pref(), (std::vector<int> {2, 3, 1}));
    ctrl_write_registry(ctrl_settings::codec_preference, str("8 18"), false);
    EXPECT_EQ(pref(), (std::vector<int> {3, 8, 1}));
    config_codec_preference_changed = nullptr;
}

} // namespace

// The lookups answer as the maps do, whatever was added, replaced, copied or
// cleared, including keys the quick tables do not cover.
TEST(codec_map_test, lookups_follow_the_maps_through_replacement_copy_and_clear)
{
    auto same_as_maps = [](codec_map const& m) {
        for (int pt = -2; pt < 300; pt++) {
            auto i = m.pt_to_codec.find(pt);
            ASSERT_EQ(m.find_local(pt), i == m.pt_to_codec.end() ? -1 : i->second) << "type " << pt;
        }
        for (int id = -2; id < 300; id++) {
            auto i = m.codec_to_pt.find(id);
            ASSERT_EQ(m.find_remote(id), i == m.codec_to_pt.end() ? -1 : i->second) << "id " << id;
        }
    };
    codec_map m;
    m.add(0, 2);
    m.add(8, 3);
    m.add(0, 7);     // the type moves to another codec; codec 2 keeps type 0
    m.add(101, 1);
    m.add(96, 70);   // an id beyond the quick table
    m.add(200, 9);   // a type beyond it
    m.add(18, -5);
    same_as_maps(m);
    EXPECT_EQ(m.find_local(0), 7);
    EXPECT_EQ(m.find_remote(2), 0);
    codec_map const copy = m;
    m.clear();
    same_as_maps(m);
    EXPECT_EQ(m.find_local(8), -1);
    same_as_maps(copy);
    EXPECT_EQ(copy.find_remote(70), 96);
}
