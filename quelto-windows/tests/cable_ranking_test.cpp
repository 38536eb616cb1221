/*
 * Checks the cable-endpoint ranking helpers with table-driven cases: the rank of a single render
 * name, the filtering and ordering of a render endpoint list, and whether a capture list holds
 * exactly one cable output. Each table row pairs an input with its expected result. Each loop
 * streams the row's label or quoted name into the failure message so a failing row can be found.
 * Render rows come from one builder that also sets the worker's candidate flag, and an id
 * extractor turns ranked lists into vectors that also compare order.
 */
#include "quelto-windows/audio/cable_ranking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelto::windows {
namespace {

using model::AudioEndpointEntry;
using model::CaptureEndpoint;

// Only the two exact render names get a rank: 0 for the primary input and 1 for the 16-channel
// input. Changing the case, adding a leading or trailing space, dropping the closing bracket,
// truncating the name, adding a trailing NUL byte or passing the empty string all give no rank.
// The NUL row is built with an explicit length of 37, which is the 36 visible characters plus the
// NUL, so the byte stays in the string instead of ending the literal.
TEST(CableRankingTest, RenderRankIsExactByteEquality) {
  // The rank is an optional byte, so rows with no rank compare against std::nullopt directly.
  const struct {
    std::string name;
    std::optional<std::uint8_t> rank;
  } cases[] = {
      {"CABLE Input (VB-Audio Virtual Cable)", 0},
      {"CABLE In 16ch (VB-Audio Virtual Cable)", 1},
      {"CABLE Output (VB-Audio Virtual Cable)", std::nullopt},
      {"cable input (vb-audio virtual cable)", std::nullopt},
      {"CABLE Input (VB-Audio Virtual Cable) ", std::nullopt},
      {" CABLE Input (VB-Audio Virtual Cable)", std::nullopt},
      {"CABLE Input (VB-Audio Virtual Cable", std::nullopt},
      {"CABLE Input", std::nullopt},
      {std::string("CABLE Input (VB-Audio Virtual Cable)\0", 37), std::nullopt},
      {"", std::nullopt},
  };
  // The name is wrapped in quotes in the failure output so that stray spaces and the trailing NUL
  // show up.
  for (const auto& c : cases) EXPECT_EQ(cable_render_rank(c.name), c.rank) << '"' << c.name << '"';
}

// Every row from this builder carries is_virtual_cable_candidate = true. A row such as "Speakers"
// that still drops out therefore shows that the filter goes by the name alone.
AudioEndpointEntry render(std::string id, std::string name) {
  // The worker's flag is set on every row to show that ranking never reads it.
  return AudioEndpointEntry{.id = std::move(id), .name = std::move(name), .is_virtual_cable_candidate = true};
}

// Keeps the ids in list order, so each expected result also checks the ordering.
std::vector<std::string> ids(const std::vector<AudioEndpointEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.id);
  return out;
}

// The names come from the production constants, so the table follows any change to them. Each row
// also requires has_cable_render_endpoint to be true exactly when the ranked list is non-empty.
TEST(CableRankingTest, RankCandidatesFiltersAndOrders) {
  const std::string input(kCableInputName), in16(kCableIn16chName), output(kCableOutputName);
  // The five-row case shows a stable sort by rank with non-cable rows dropped. The input is
  // a(16ch), b(input), c(Speakers), d(input), e(16ch). The rank-0 rows b and d come first in list
  // order, then the rank-1 rows a and e, and c is removed, giving b, d, a, e.
  const struct {
    const char* what;
    std::vector<AudioEndpointEntry> list;
    std::vector<std::string> ranked;
  } cases[] = {
      {"empty", {}, {}},
      {"16ch alone", {render("a", in16)}, {"a"}},
      {"16ch listed first", {render("a", in16), render("b", input)}, {"b", "a"}},
      {"two primaries keep their order ahead of 16ch",
       {render("a", in16), render("b", input), render("c", "Speakers"), render("d", input), render("e", in16)},
       {"b", "d", "a", "e"}},
      {"capture name on the render side", {render("a", output)}, {}},
      {"near misses removed", {render("a", "cable input (vb-audio virtual cable)"), render("b", input + " ")}, {}},
      {"no cable", {render("a", "Speakers"), render("b", "Headphones")}, {}},
  };
  for (const auto& c : cases) {
    // The result is a list of whole entries, not ids, so it is reduced with ids() before
    // comparing.
    const auto ranked = rank_cable_candidates(c.list);
    EXPECT_EQ(ids(ranked), c.ranked) << c.what;
    EXPECT_EQ(has_cable_render_endpoint(c.list), !c.ranked.empty()) << c.what;
  }
}

// The Speakers row is dropped, and the survivor must equal a freshly built row field for field:
// id, name and candidate flag. Ranking must therefore keep each entry unchanged.
TEST(CableRankingTest, RankedRecordsTravelWhole) {
  const auto ranked =
      rank_cable_candidates({render("x", "Speakers"), render("{0.0.0}.{cable}", std::string(kCableInputName))});
  // ASSERT stops the test before ranked[0] is read if the size is wrong.
  ASSERT_EQ(ranked.size(), 1u);
  EXPECT_EQ(ranked[0], render("{0.0.0}.{cable}", std::string(kCableInputName)));
}

// The check is true only with exactly one entry named kCableOutputName. No match, two matches, the
// render name on the capture side or a lower-cased name all give false, and the is_default flag
// makes no difference.
TEST(CableRankingTest, CaptureMustBeUnique) {
  const std::string output(kCableOutputName);
  // is_default defaults to false, so most rows need only an id and a name.
  const auto cap = [](std::string id, std::string name, bool is_default = false) {
    return CaptureEndpoint{.id = std::move(id), .name = std::move(name), .is_default = is_default};
  };
  const struct {
    const char* what;
    std::vector<CaptureEndpoint> list;
    bool unique;
  } cases[] = {
      {"empty", {}, false},
      {"one", {cap("m", "Microphone", true), cap("c", output)}, true},
      {"one, default flag ignored", {cap("c", output, true)}, true},
      {"twice", {cap("c1", output), cap("c2", output)}, false},
      {"missing", {cap("m", "Microphone", true)}, false},
      {"render name on the capture side", {cap("c", std::string(kCableInputName))}, false},
      {"lower case", {cap("c", "cable output (vb-audio virtual cable)")}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_unique_cable_capture(c.list), c.unique) << c.what;
}

}  // namespace
}  // namespace quelto::windows
